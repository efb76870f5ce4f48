// Symbol export macro of the tarvolk-vexl shared library.
#pragma once

// The library is built with hidden default visibility; what is marked here is its interface.
#define TARVOLK_VEXL_EXPORT __attribute__((visibility("default")))

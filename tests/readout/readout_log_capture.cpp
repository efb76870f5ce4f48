// The log capture of the controller tests, built into the readout suite as well.
#include "controller/log_capture.cpp"

#!/usr/bin/env bash
# Builds the library and the controller and readout tests under ThreadSanitizer in build/tsan and runs
# them.
# Arguments are passed to ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${TSAN_BUILD_DIR:-build/tsan}
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DTARVOLK_VEXL_WERROR=ON \
  -DTARVOLK_VEXL_SANITIZE=thread \
  -DTARVOLK_VEXL_BUILD_EXAMPLES=OFF \
  -DTARVOLK_VEXL_TEST_SUITES="controller;readout"
cmake --build "$build" -j "$jobs" --target test-controller test-readout

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L "controller|readout" "$@"

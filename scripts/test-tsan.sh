#!/usr/bin/env bash
# Builds the library and the suites whose code runs threads (controller, readout, event_builder,
# stream_client: those that exist) under ThreadSanitizer in build/tsan and runs them.
# Arguments are passed to ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${TSAN_BUILD_DIR:-build/tsan}
jobs=${JOBS:-$(nproc)}
# Many tests spend most of their time waiting (idle read steps, time-outs): two per core keep the cores busy.
test_jobs=${TEST_JOBS:-$((jobs * 2))}

suites=()
for suite in controller readout event_builder stream_client; do
  if compgen -G "tests/$suite/*.cpp" >/dev/null; then
    suites+=("$suite")
  fi
done
suite_list=$(IFS=';'; echo "${suites[*]}")
label_regex="^($(IFS='|'; echo "${suites[*]}"))\$"

# Line tables only, as in scripts/test.sh.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DTARVOLK_VEXL_WERROR=ON \
  -DTARVOLK_VEXL_SANITIZE=thread \
  -DTARVOLK_VEXL_BUILD_EXAMPLES=OFF \
  "-DTARVOLK_VEXL_TEST_SUITES=$suite_list"
cmake --build "$build" -j "$jobs" --target "${suites[@]/#/test-}"

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" -L "$label_regex" "$@"

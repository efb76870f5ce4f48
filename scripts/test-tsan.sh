#!/usr/bin/env bash
# Builds the library, the example programs and every test suite optimised (RelWithDebInfo) under
# ThreadSanitizer in build/tsan, source by source, and runs all their tests there: the optimised build of
# the tests, the race check of every thread they start and the check that every source compiles alone, in
# one build. "--build-only" as the first argument only builds; other arguments are passed to ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${TSAN_BUILD_DIR:-build/tsan}
jobs=${JOBS:-$(nproc)}
# Many tests spend most of their time waiting (idle read steps, time-outs): two per core keep the cores busy.
test_jobs=${TEST_JOBS:-$((jobs * 2))}

# Line tables only, as in scripts/test.sh, but no unity batches: every source is compiled on its own, as
# in the default build, so that one which builds only beside the others of its batch (it uses what they
# include or declare) fails here. It costs about half as much compile time again; scripts/test.sh builds
# this while its tests run.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DTARVOLK_VEXL_WERROR=ON \
  -DTARVOLK_VEXL_UNITY_BUILD=OFF \
  -DTARVOLK_VEXL_SANITIZE=thread \
  -DTARVOLK_VEXL_TEST_SUITES=
cmake --build "$build" -j "$jobs"
if [ "${1:-}" = "--build-only" ]; then
  exit 0
fi

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
exclude=(-LE large)
[ "${VEXL_TEST_LARGE:-0}" = 1 ] && exclude=()
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" "${exclude[@]}" "$@"

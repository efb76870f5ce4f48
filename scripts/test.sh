#!/usr/bin/env bash
# Installs the dependencies, builds the library and its tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test with CTest (the fuzz targets on their checked-in corpora
# among them, label fuzz). Without arguments it afterwards runs every test again, optimised, under
# ThreadSanitizer (scripts/test-tsan.sh); with arguments they are passed to ctest (e.g. -L core) and only
# that run is made. The random searches of scripts/fuzz.sh are not part of it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

./scripts/install-deps.sh

build=${BUILD_DIR:-build/test}
jobs=${JOBS:-$(nproc)}
# Many tests spend most of their time waiting (idle read steps, time-outs): two per core keep the cores busy.
test_jobs=${TEST_JOBS:-$((jobs * 2))}

# Line tables only (-g1): stack traces keep their files and lines; the largest sources compile a fifth faster.
# UndefinedBehaviorSanitizer's vptr check (the dynamic type behind every member access and call) is left
# out: it makes each source compile half as long again, and AddressSanitizer sees most of what a wrong
# dynamic type does to memory.
# The unity build (sources compiled in batches of eight) costs about a third less compile time. A source
# that leans on what another source of its batch includes or declares builds here; the ThreadSanitizer
# build below compiles every source on its own and fails on it.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DTARVOLK_VEXL_WERROR=ON \
  -DTARVOLK_VEXL_UNITY_BUILD=ON \
  -DTARVOLK_VEXL_SANITIZE=address,undefined \
  -DTARVOLK_VEXL_NO_SANITIZE=vptr
cmake --build "$build" -j "$jobs"

# The full run builds the optimised ThreadSanitizer build (scripts/test-tsan.sh) while the tests below
# run: most of them mostly wait, and at the lowest priority the build takes only the time they leave.
# That build has no unity batches, as the default build, so every source is compiled alone once per run.
tsan_build=
if [ $# -eq 0 ]; then
  mkdir -p build
  # In a process group of its own (job control on for the start), so that an early end of this script
  # ends the whole build.
  set -m
  nice -n 19 ./scripts/test-tsan.sh --build-only >build/tsan-build.log 2>&1 &
  tsan_build=$!
  set +m
  trap 'kill -- -"$tsan_build" 2>/dev/null || true' EXIT
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests labelled "large" (GiBs of data) run only with VEXL_TEST_LARGE=1.
exclude=(-LE large)
[ "${VEXL_TEST_LARGE:-0}" = 1 ] && exclude=()
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" "${exclude[@]}" "$@"

# The full run then runs every test again in the optimised ThreadSanitizer build.
if [ -n "$tsan_build" ]; then
  if ! wait "$tsan_build"; then
    tail -n 60 build/tsan-build.log
    echo "the ThreadSanitizer build failed (build/tsan-build.log)" >&2
    exit 1
  fi
  trap - EXIT
  ./scripts/test-tsan.sh
fi

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a given number of seconds (default 60).
# Usage: scripts/fuzz.sh [seconds] [target-name-substring]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${1:-60}
filter=${2:-}
build=$(realpath -m "${FUZZ_BUILD_DIR:-build/fuzz}")

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  -DTARVOLK_VEXL_BUILD_TESTS=OFF -DTARVOLK_VEXL_BUILD_EXAMPLES=OFF -DTARVOLK_VEXL_BUILD_FUZZ=ON \
  -DTARVOLK_VEXL_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
jobs=${JOBS:-$(nproc)}
cmake --build "$build" -j "$jobs" --target fuzz-targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

# Runs one target from its corpus (seeded from tests/fuzz/corpus); its output goes to its log.
run_target() {
  local exe=$1 name target corpus seeds
  name=$(basename "$exe")
  target=${name#fuzz_}
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  seeds="$top/tests/fuzz/corpus/$target"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  (cd "$build" && "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -artifact_prefix="$build/$name-" -print_final_stats=1 "$corpus" 2>"$build/$name.log")
}

# One target per core at a time; the results are reported in the targets' order.
targets=()
for exe in "$build"/tests/fuzz/fuzz_*; do
  name=$(basename "$exe")
  [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
  targets+=("$exe")
  rm -f "$build/$name.failed"
  echo "fuzz: $name for ${seconds}s"
  (run_target "$exe" || touch "$build/$name.failed") &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
wait

status=0
for exe in "${targets[@]}"; do
  name=$(basename "$exe")
  if [ -e "$build/$name.failed" ]; then
    echo "fuzz: $name FAILED (see $build/$name.log)"
    tail -n 40 "$build/$name.log"
    status=1
  else
    echo "fuzz: $name"
    grep -E 'stat::number_of_executed_units|stat::new_units_added|cov:' "$build/$name.log" | tail -n 3
  fi
done
exit $status

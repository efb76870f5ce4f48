#!/usr/bin/env bash
# Installs the dependencies, builds and installs the library (into build/install) together with the
# example programs and the controller emulator, builds the examples against the installed library and
# runs a readout: vexl-info lists the crate's modules, vexl-readout reads the crate of a YAML crate
# configuration (default examples/crate.yaml) out for a few seconds into an archive under build/run,
# vexl-replay replays that archive, and the script checks that both saw the same events. A readout that
# lost packets on the data pipe (status 3) is reported, and the comparison goes on over the recording.
#
# The crate is that of a real controller when one is given (a controller URL as the first argument, or
# the environment variable VEXL_ADDRESS), else an emulated one (vexl-emulator on a loopback address)
# whose modules and triggers match examples/crate.yaml.
#
# Environment: CRATE_CONFIG (crate configuration), RUN_SECONDS (default 3), RUN_DIR (default
# build/run), BUILD_DIR, PREFIX, JOBS. "--skip-build" as the first argument runs the programs found in
# VEXL_EXAMPLES_DIR and VEXL_EMULATOR instead of building (used by the test suite).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [ "${1:-}" = "--skip-build" ]; then
  shift
  examples_dir=${VEXL_EXAMPLES_DIR:?VEXL_EXAMPLES_DIR must name the folder of the example programs}
  emulator=${VEXL_EMULATOR:-}
else
  ./scripts/install-deps.sh

  build=${BUILD_DIR:-build/release}
  jobs=${JOBS:-$(nproc)}
  prefix=${PREFIX:-$top/build/install}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOLK_VEXL_BUILD_TESTS=OFF \
    -DTARVOLK_VEXL_BUILD_EXAMPLES=ON -DTARVOLK_VEXL_BUILD_EMULATOR=ON
  cmake --build "$build" -j "$jobs"
  cmake --install "$build" --prefix "$prefix"
  echo "tarvolk-vexl installed into $prefix"

  # The examples again, this time only from what was installed.
  examples_dir="$build/examples-installed"
  cmake -S examples -B "$examples_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix"
  cmake --build "$examples_dir" -j "$jobs"
  emulator="$build/tests/support/vexl-emulator"
fi

config=${CRATE_CONFIG:-$top/examples/crate.yaml}
seconds=${RUN_SECONDS:-3}
run_dir=${RUN_DIR:-$top/build/run}
mkdir -p "$run_dir"
work=$(mktemp -d)
emulator_pid=
stop_emulator() {
  if [ -n "$emulator_pid" ]; then
    kill -TERM "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
    emulator_pid=
  fi
}
trap 'stop_emulator; rm -rf "$work"' EXIT

# The emulated crate of examples/crate.yaml: the module at 0x01000000 gives events of 0-40 words to the
# stack on timer 0 (500 per second), the one at 0x02000000 events of 12 words on IRQ 2 (200 per second).
start_emulator() {
  if [ -z "$emulator" ] || [ ! -x "$emulator" ]; then
    echo "vexl-emulator not found (${emulator:-VEXL_EMULATOR not set})" >&2
    exit 1
  fi
  "$emulator" --modules 0x01000000:0x5002:0x0101,0x02000000:0x5007:0x2104,0x40000000:0x5009:0x0011 \
    --events 0x01000000:40:random,0x02000000:12:fixed:2:200 --timers 500 \
    </dev/null >"$work/emulator.out" 2>"$work/emulator.log" &
  emulator_pid=$!

  # The emulator prints the loopback address it took once its ports are bound.
  local address=
  for _ in $(seq 100); do
    address=$(sed -n 's/^listening on //p' "$work/emulator.out")
    [ -n "$address" ] && break
    kill -0 "$emulator_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$address" ]; then
    echo "vexl-emulator did not start:" >&2
    cat "$work/emulator.log" >&2
    exit 1
  fi
  echo "vexl-emulator listening on $address"
  url="eth://$address"
}

url=${1:-${VEXL_ADDRESS:-}}
if [ -n "$url" ]; then
  echo "reading out the controller at $url with the crate of $config"
  # Each run of a real crate gets an archive of its own.
  archive="$run_dir/run_$(date +%Y%m%d_%H%M%S).zip"
  overwrite=()
else
  start_emulator
  archive="$run_dir/emulated_run.zip"
  overwrite=(--overwrite)
fi

echo "== vexl-info --vexl $url"
"$examples_dir/vexl-info" --vexl "$url"

echo "== vexl-readout: $seconds s into $archive"
readout_status=0
"$examples_dir/vexl-readout" --vexl "$url" --config "$config" --seconds "$seconds" --archive "$archive" \
  "${overwrite[@]}" 2>"$work/readout.log" | tee "$work/readout.txt" || readout_status=$?
# Status 3: the run went to its end but lost packets on the data pipe, which a loaded machine can do
# even on loopback. The live view and the replay both see the recording with its gaps.
loss_note=
if [ "$readout_status" -eq 3 ]; then
  loss_note=" ($(sed -n 's/^\(lost [0-9]* packets\) on the data pipe.*/\1/p' "$work/readout.txt") on the data pipe)"
  echo "vexl-readout$loss_note: the recording lacks their data; comparing what it holds" >&2
elif [ "$readout_status" -ne 0 ]; then
  echo "vexl-readout failed:" >&2
  tail -n 20 "$work/readout.log" >&2
  exit 1
fi
stop_emulator

echo "== vexl-replay $archive"
"$examples_dir/vexl-replay" "$archive" | tee "$work/replay.txt"

# The replay also shows the preamble's system events, which the live parser never sees; the events
# must be the same.
grep '^  event index' "$work/readout.txt" >"$work/readout.events" || true
grep '^  event index' "$work/replay.txt" >"$work/replay.events" || true
if [ ! -s "$work/readout.events" ]; then
  echo "FAILED: the readout saw no events" >&2
  exit 1
fi
if ! diff -u "$work/readout.events" "$work/replay.events" >&2; then
  echo "FAILED: the replay of $archive differs from what the readout saw" >&2
  echo "(a crate that sends faster than the readout's consumer takes the events passes part of the" >&2
  echo "data to the recording only; lower the trigger rates to compare)" >&2
  exit 1
fi
echo "OK: readout and replay of $archive saw the same events$loss_note"

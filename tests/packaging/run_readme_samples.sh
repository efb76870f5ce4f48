#!/usr/bin/env bash
# Runs the README's samples, built against the installed library, against the emulated crate of
# examples/crate.yaml: record_run records a run and counts its events live, count_events counts the
# events of the recording; both counts must agree.
# Usage: run_readme_samples.sh SAMPLES_BIN_DIR VEXL_EMULATOR CRATE_CONFIG WORK_DIR
set -euo pipefail
bin=$1
emulator=$2
config=$3
work=$4

# The emulator's standard input is the coprocess pipe: it ends when this script does. It prints the
# loopback address it took once its ports are bound.
coproc emu { exec "$emulator" --events 0x01000000:40:random,0x02000000:12:fixed:2:200 --timers 500 2>"$work/emulator.log"; }
emulator_pid=$emu_PID
trap 'kill -TERM "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true' EXIT
if ! read -r -t 60 line <&"${emu[0]}" || [[ "$line" != "listening on "* ]]; then
  echo "vexl-emulator did not start:" >&2
  cat "$work/emulator.log" >&2
  exit 1
fi
url="eth://${line#listening on }"

archive="$work/sample_run.zip"
"$bin/record_run" "$url" "$config" "$archive" 2 | tee "$work/record.txt"
"$bin/count_events" "$archive" | tee "$work/count.txt"

recorded=$(sed -n 's/^recorded \([0-9]*\) events into .*/\1/p' "$work/record.txt")
counted=$(sed -n 's/^\([0-9]*\) events, [0-9]* system events$/\1/p' "$work/count.txt")
if [ -z "$recorded" ] || [ "$recorded" -eq 0 ] || [ "$recorded" != "$counted" ]; then
  echo "FAILED: record_run counted '${recorded}' events, count_events '${counted}'" >&2
  exit 1
fi
grep -q '^[0-9]* events$' "$work/record.txt" || { echo "FAILED: no live count" >&2; exit 1; }
echo "OK: both samples saw $recorded events"

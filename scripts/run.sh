#!/usr/bin/env bash
# Installs the dependencies, builds and installs the library (into build/install) together with the
# example programs and the controller emulator, builds the example vexl-info against the installed
# library and runs it: against a real controller when one is given (a controller URL as the first
# argument, or the environment variable VEXL_ADDRESS), else against vexl-emulator on a loopback address.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

./scripts/install-deps.sh

build=${BUILD_DIR:-build/release}
jobs=${JOBS:-$(nproc)}
prefix=${PREFIX:-$top/build/install}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOLK_VEXL_BUILD_TESTS=OFF \
  -DTARVOLK_VEXL_BUILD_EXAMPLES=ON -DTARVOLK_VEXL_BUILD_EMULATOR=ON
cmake --build "$build" -j "$jobs"
cmake --install "$build" --prefix "$prefix"
echo "tarvolk-vexl installed into $prefix"

# The example again, this time only from what was installed.
examples_build="$build/examples-installed"
cmake -S examples -B "$examples_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$examples_build" -j "$jobs"
example="$examples_build/vexl-info"

if [ $# -gt 0 ]; then
  echo "running vexl-info against the controller at $1"
  exec "$example" --vexl "$1"
fi
if [ -n "${VEXL_ADDRESS:-}" ]; then
  echo "running vexl-info against the controller at VEXL_ADDRESS=$VEXL_ADDRESS"
  exec "$example"
fi

# No controller given: an emulated one with a few modules in its crate.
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

"$build/tests/support/vexl-emulator" --no-data \
  --modules 0x00100000:0x5002:0x0101,0x01000000:0x5007:0x2104,0x40000000:0x5009:0x0011 \
  </dev/null >"$work/emulator.out" 2>"$work/emulator.log" &
emulator_pid=$!

# The emulator prints the loopback address it took once its ports are bound.
address=
for _ in $(seq 100); do
  address=$(sed -n 's/^listening on //p' "$work/emulator.out")
  [ -n "$address" ] && break
  if ! kill -0 "$emulator_pid" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if [ -z "$address" ]; then
  echo "vexl-emulator did not start:" >&2
  cat "$work/emulator.log" >&2
  exit 1
fi

echo "vexl-emulator listening on $address; running vexl-info --vexl eth://$address"
status=0
"$example" --vexl "eth://$address" || status=$?
stop_emulator
exit "$status"

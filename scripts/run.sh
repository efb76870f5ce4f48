#!/usr/bin/env bash
# Installs the dependencies, builds and installs the library into build/install.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

./scripts/install-deps.sh

build=${BUILD_DIR:-build/release}
prefix=${PREFIX:-$top/build/install}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOLK_VEXL_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" --prefix "$prefix"
echo "tarvolk-vexl installed into $prefix"

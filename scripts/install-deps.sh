#!/usr/bin/env bash
# Installs the Debian packages that building, testing and fuzzing tarvolk-vexl need (idempotent).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libfmt-dev libspdlog-dev libyaml-cpp-dev nlohmann-json3-dev libasio-dev
  liblz4-dev zlib1g-dev libargh-dev
  libzip-dev libdeflate-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zip unzip p7zip-full lz4 python3
  clang libclang-rt-14-dev lld ccache
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

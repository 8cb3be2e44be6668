#!/usr/bin/env bash
# One-step set-up on Debian 12: installs what is missing, builds, then either
# diagnoses a file (`diagnose [FILE...]`, the built-in damaged sample when none)
# or runs the whole test suite (`test`).
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev libgl-dev libgtest-dev
  zlib1g-dev ffmpeg libavcodec-dev libavformat-dev libavutil-dev libswscale-dev fonts-dejavu-core
  libplist-utils python3
)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --parallel >&2
}

command="${1:-diagnose}"
[ $# -gt 0 ] && shift
case "$command" in
  diagnose)
    install_missing
    build
    exec build/bin/kestrova diagnose "$@"
    ;;
  test)
    install_missing
    build
    exec ctest --test-dir build --output-on-failure --parallel "$(nproc)" "$@"
    ;;
  *)
    echo "usage: $0 diagnose [FILE...] | test" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# One-step set-up on Debian 12: installs what is missing, builds, then either
# diagnoses a file (`diagnose [FILE...]`, the built-in damaged sample when none),
# runs the whole test suite (`test`), or builds again with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the suite there and each fuzz target for a
# bounded time (`sanitize`; FUZZ_SECONDS per target, default 30).
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev libgl-dev libgtest-dev libbenchmark-dev
  zlib1g-dev ffmpeg libavcodec-dev libavformat-dev libavutil-dev libswscale-dev fonts-dejavu-core
  libplist-utils python3
  qt6-webengine-dev qt6-webchannel-dev libqt6svg6 xvfb xauth openbox
  dosfstools mtools e2fsprogs
  libqt6sql6-sqlite xdotool
  dbus-daemon dbus-bin python3-dbus python3-gi
  libarchive-dev curl python3-pyftpdlib
)

install_missing() {
  local missing=()
  for p in "${packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# KESTROVA_WERROR=1 (as CI sets it) makes the project's own warnings errors.
werror="-DKESTROVA_WERROR=${KESTROVA_WERROR:-0}"

build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" >/dev/null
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
  sanitize)
    install_missing clang libclang-rt-14-dev
    # One fixture in three end to end, spread over the whole corpus: a third of the time.
    # -O1, as the sanitizers are meant to run: their checks stay whole, and our code
    # runs faster (the slow tests spend most of their time in FFmpeg, which is not
    # rebuilt: 5-13 % less, 9 % over four of the slowest). The benchmarks are not built.
    CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTROVA_FUZZ=ON "$werror" \
      -DKESTROVA_E2E_SHARE=3 -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DKESTROVA_BENCH=OFF \
      -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
    cmake --build build-asan --parallel >&2
    # The corpus does not depend on the compiler: the suite's, when it was made, is
    # taken rather than encoded a second time (its stamps say it is current).
    if [ -d build/fixtures ] && [ ! -e build-asan/fixtures ]; then
      cp -a build/fixtures build-asan/fixtures
    fi
    # Qt and FFmpeg keep allocations for the life of the process: leaks are not
    # what this run looks for.
    export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    seconds="${FUZZ_SECONDS:-30}"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    bash tests/fuzz/make-seeds.sh build-asan "$work"
    # The four targets run side by side, each for its budget. Under the sanitizers
    # the parsers' target runs about 2,000 inputs a second here (300 s: about
    # 600,000) and the tools' about 400 (300 s: about 100,000).
    # bench/fuzz-parsers-rate.sh measures the parsers' rate, parser by parser.
    pids=()
    for target in plist movie parsers tools; do
      limit=()
      budget="$seconds"
      case "$target" in
        # One parser of the table per input: 4 KiB inputs hold a key frame and its
        # slices, or an audio gap.
        parsers) limit=(-max_len=4096); budget=$(( seconds > 300 ? seconds : 300 )) ;;
        # A whole-file tool reads its input several times: a megabyte at most.
        tools) limit=(-max_len=1048576); budget=$(( seconds > 300 ? seconds : 300 )) ;;
      esac
      echo "fuzzing $target for ${budget} s" >&2
      build-asan/fuzz/fuzz_$target -max_total_time="$budget" "${limit[@]}" -rss_limit_mb=2048 \
        -artifact_prefix="$work/$target-" "$work/$target" 2> "$work/fuzz_$target.log" &
      pids+=("$!")
    done
    failed=0
    for i in "${!pids[@]}"; do
      target=$(echo plist movie parsers tools | cut -d' ' -f$((i + 1)))
      if wait "${pids[$i]}"; then
        echo "fuzz_$target: $(grep -E '^#[0-9]+.*DONE' "$work/fuzz_$target.log" | tail -n 1)" >&2
      else
        tail -n 40 "$work/fuzz_$target.log" >&2
        failed=1
      fi
    done
    [ "$failed" -eq 0 ] || exit 1
    # The long tests (a movie of more than 4 GiB) ran in the suite; under the
    # sanitizers they would only walk the same code over more bytes.
    exec ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --label-exclude long "$@"
    ;;
  *)
    echo "usage: $0 diagnose [FILE...] | test | sanitize" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Times the bundle tools that read a whole file against `cat FILE > /dev/null`
# on the same file in the same run, with the page cache warm, and prints the
# ratios (1.0: as fast as reading the file).
#
#   bench/tools-vs-cat.sh [FILE]          # without FILE: makes a 4 GB test file
#   SIZE_MB=1024 bench/tools-vs-cat.sh    # a smaller made file
#   TOOLS=build/libexec/kestrova RUNS=3   # where the tools are; best of RUNS
#
# The made file is three parts random data to one part zeros, in 64 MiB
# stretches, written for real (a sparse file would read faster than a disk can).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
tools="${TOOLS:-$here/build/libexec/kestrova}"
runs="${RUNS:-3}"
size_mb="${SIZE_MB:-4096}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for t in zipTest checkContainer parseStructure; do
  [ -x "$tools/$t" ] || { echo "missing $tools/$t (build first, or set TOOLS)" >&2; exit 1; }
done

file="${1:-}"
if [ -z "$file" ]; then
  command -v openssl >/dev/null || { echo "openssl is needed to make the test file" >&2; exit 1; }
  file="$work/bench.bin"
  echo "making a ${size_mb} MB test file (random data and zeros)..." >&2
  : > "$file"
  stretch=$((64 << 20))
  for ((i = 0; i < size_mb / 64; i++)); do
    if ((i % 4 == 3)); then
      head -c "$stretch" /dev/zero >> "$file"
    else
      openssl rand "$stretch" >> "$file"
    fi
  done
fi
bytes=$(stat -c %s "$file")
mkdir -p "$work/tmp"

now() { date +%s.%N; }
# Best wall time of $runs runs of the command.
best() {
  local best="" start end t
  for ((r = 0; r < runs; r++)); do
    start=$(now)
    "$@" > /dev/null
    end=$(now)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}
read_file() { cat "$file" > /dev/null; }

cat "$file" > /dev/null  # warm the page cache
cat "$file" > /dev/null
cat_time=$(best read_file)
printf '%-16s %8s %10s %7s\n' "reader" "seconds" "MB/s" "x cat"
report() {
  awk -v name="$1" -v t="$2" -v c="$cat_time" -v n="$bytes" \
    'BEGIN { printf "%-16s %8.3f %10.0f %7.2f\n", name, t, n / t / 1e6, t / c }'
}
report "cat" "$cat_time"
for t in zipTest checkContainer parseStructure; do
  report "$t" "$(best "$tools/$t" "$file" "$work/tmp")"
done
echo "file: $bytes bytes; $(nproc) cores; best of $runs runs, page cache warm" >&2

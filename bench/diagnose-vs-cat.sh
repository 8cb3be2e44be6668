#!/usr/bin/env bash
# Times whole headless diagnostics against `cat FILE > /dev/null` on the same
# file in the same run (page cache warm), for files of several sizes, and prints
# the ratios. A made file is the media data of an H.264 recording by ffmpeg
# repeated to the size (its index lost), so every stage runs as on a damaged
# camera file.
#
#   bench/diagnose-vs-cat.sh                 # 10 MB, 100 MB, 1 GB, 4 GB
#   SIZES_MB="10 100" bench/diagnose-vs-cat.sh
#   KESTROVA=build/bin/kestrova RUNS=3
#   CODEC=hevc bench/diagnose-vs-cat.sh      # a camera-like HEVC recording instead
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
kestrova="${KESTROVA:-$here/build/bin/kestrova}"
runs="${RUNS:-3}"
sizes="${SIZES_MB:-10 100 1024 4096}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ -x "$kestrova" ] || { echo "missing $kestrova (build first, or set KESTROVA)" >&2; exit 1; }

# A camera-like recording (key frames twice a second, grain, stereo sound); the
# damaged file is its media data over and over, the index never written.
case "${CODEC:-h264}" in
  h264) video="-c:v libx264 -preset veryfast" ;;
  hevc) video="-c:v libx265 -preset ultrafast -x265-params log-level=none:repeat-headers=1 -tag:v hvc1" ;;
  *) echo "CODEC is h264 or hevc" >&2; exit 2 ;;
esac
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1280x720:rate=30" -f lavfi -i "sine=sample_rate=48000" \
  -t 10 -vf noise=alls=24:allf=u $video -crf 23 -g 15 -c:a aac -ac 2 -f mov "$work/clip.mov"
python3 - "$work" <<'EOF'
import sys
work = sys.argv[1]
clip = open(f"{work}/clip.mov", "rb").read()
mdat = clip.find(b"mdat") + 4
open(f"{work}/head.bin", "wb").write(clip[:mdat])
open(f"{work}/media.bin", "wb").write(clip[mdat:clip.rfind(b"moov") - 4])
EOF

best() {  # best wall time of $runs runs of the command, in seconds
  local best=""
  for ((r = 0; r < runs; r++)); do
    local start end t
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || true
    end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

printf '%-10s %10s %12s %8s\n' "size" "cat s" "diagnose s" "x cat"
for mb in $sizes; do
  file="$work/damaged-$mb.mov"
  cp "$work/head.bin" "$file"
  while [ "$(stat -c %s "$file")" -lt $((mb << 20)) ]; do cat "$work/media.bin" >> "$file"; done
  truncate -s $((mb << 20)) "$file"
  mkdir -p "$work/k"
  cat "$file" > /dev/null
  c=$(best cat "$file")
  d=$(best "$kestrova" diagnose --folder "$work/k" "$file")
  printf '%-10s %10.3f %12.3f %8.2f\n' "${mb} MB" "$c" "$d" "$(awk -v d="$d" -v c="$c" 'BEGIN { print d / c }')"
  rm -f "$file"
done
echo "$(nproc) cores; best of $runs runs; page cache warm" >&2

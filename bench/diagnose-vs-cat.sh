#!/usr/bin/env bash
# Times whole headless diagnostics against `cat FILE > /dev/null` on the same
# file in the same run (page cache warm), for files of several sizes, and prints
# the ratios. A made file is the media data of a recording by ffmpeg repeated to
# the size (its index lost), so every stage runs as on a damaged camera file.
#
#   bench/diagnose-vs-cat.sh                 # 10 MB, 100 MB, 1 GB, 4 GB
#   SIZES_MB="10 100" bench/diagnose-vs-cat.sh
#   KESTROVA=build/bin/kestrova RUNS=3
#   CODEC=hevc bench/diagnose-vs-cat.sh      # a camera-like HEVC recording instead
#   CODEC=phone bench/diagnose-vs-cat.sh     # a phone's 1080p High recording, its index
#                                            # zeroed, without and with its good file
#   CODEC=defaults bench/diagnose-vs-cat.sh  # the same at libx264's defaults (a key frame
#                                            # every 250 pictures, B-frames)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/bench/timing.sh"
kestrova="${KESTROVA:-$here/build/bin/kestrova}"
runs="${RUNS:-3}"
sizes="${SIZES_MB:-10 100 1024 4096}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ -x "$kestrova" ] || { echo "missing $kestrova (build first, or set KESTROVA)" >&2; exit 1; }
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"

# Camera-like recordings: key frames twice a second, grain, stereo sound. A phone
# records 1080p High with B-frames at about 18 Mbit/s, key frames once a second.
source="testsrc2=size=1280x720:rate=30"
filter="noise=alls=24:allf=u"
damage=""
goods=("")
case "${CODEC:-h264}" in
  h264) video="-c:v libx264 -preset veryfast -crf 23 -g 15" ;;
  hevc) video="-c:v libx265 -preset ultrafast -x265-params log-level=none:repeat-headers=1 -tag:v hvc1 -crf 23 -g 15" ;;
  phone)
    source="testsrc2=size=1920x1080:rate=30"
    filter="noise=alls=5:allf=t"
    video="-c:v libx264 -preset veryfast -profile:v high -bf 3 -crf 20 -g 30 -pix_fmt yuv420p"
    damage=zeroed
    goods=("" "$work/clip.mov") ;;
  defaults)
    source="testsrc2=size=1920x1080:rate=30"
    filter="noise=alls=5:allf=t"
    video="-c:v libx264 -pix_fmt yuv420p"
    damage=zeroed
    goods=("" "$work/clip.mov") ;;
  *) echo "CODEC is h264, hevc, phone or defaults" >&2; exit 2 ;;
esac
ffmpeg -nostdin -v error -f lavfi -i "$source" -f lavfi -i "sine=sample_rate=48000" \
  -t 10 -vf "$filter" $video -c:a aac -ac 2 -f mov "$work/clip.mov"
split_recording "$work/clip.mov" "$work"

printf '%-10s %-10s %10s %12s %8s\n' "size" "good file" "cat s" "diagnose s" "x cat"
for mb in $sizes; do
  file="$work/damaged-$mb.mov"
  make_damaged "$file" "$mb" "$work" $damage
  mkdir -p "$work/k"
  cat "$file" > /dev/null
  c=$(best cat "$file")
  for good in "${goods[@]}"; do
    d=$(best "$kestrova" diagnose --folder "$work/k" ${good:+--good "$good"} "$file")
    printf '%-10s %-10s %10.3f %12.3f %8s\n' "${mb} MB" "$([ -n "$good" ] && echo yes || echo no)" "$c" "$d" \
      "$(ratio "$d" "$c")"
  done
  rm -f "$file"
done
echo "$(nproc) cores; best of $runs runs; page cache warm" >&2

#!/usr/bin/env bash
# Times whole headless diagnostics against `cat FILE > /dev/null` on the same
# file in the same run (page cache warm), for files of several sizes, without and
# with the recording's good file, and prints the ratios. A made file is the media
# data of a recording by ffmpeg repeated to the size (its index lost), so every
# stage runs as on a damaged camera file.
#
#   bench/diagnose-vs-cat.sh                 # 10 MB, 100 MB, 1 GB, 4 GB
#   SIZES_MB="10 100" bench/diagnose-vs-cat.sh
#   KESTROVA=build/bin/kestrova RUNS=3
#   BASE=<other build>/bin/kestrova          # that build too, its runs taken in turn with
#                                            # ours, so that both meet the same load
#   CODEC=hevc bench/diagnose-vs-cat.sh      # a camera-like HEVC recording instead
#   CODEC=phone bench/diagnose-vs-cat.sh     # a phone's 1080p High recording, its index
#                                            # zeroed
#   CODEC=defaults bench/diagnose-vs-cat.sh  # the same at libx264's defaults (a key frame
#                                            # every 250 pictures, B-frames)
#   CODEC="h264 defaults"                    # several recordings in one run
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/bench/timing.sh"
kestrova="${KESTROVA:-$here/build/bin/kestrova}"
base="${BASE:-}"
runs="${RUNS:-3}"
sizes="${SIZES_MB:-10 100 1024 4096}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for k in "$kestrova" $base; do
  [ -x "$k" ] || { echo "missing $k (build first, or set KESTROVA / BASE)" >&2; exit 1; }
done
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"

# Best wall time of each build over $runs rounds, the builds taken in turn in
# each round: "ours base" in seconds.
best_in_turn() {
  local ours="" theirs="" t
  for ((r = 0; r < runs; r++)); do
    t=$(runs=1 best "$kestrova" "$@")
    if [ -z "$ours" ] || awk -v t="$t" -v b="$ours" 'BEGIN { exit !(t < b) }'; then ours=$t; fi
    if [ -n "$base" ]; then
      t=$(runs=1 best "$base" "$@")
      if [ -z "$theirs" ] || awk -v t="$t" -v b="$theirs" 'BEGIN { exit !(t < b) }'; then theirs=$t; fi
    fi
  done
  echo "$ours ${theirs:-}"
}

printf '%-9s %-8s %-5s %7s %9s %7s' "recording" "size" "good" "cat s" "ours s" "x cat"
[ -n "$base" ] && printf ' %9s %7s' "base s" "x cat"
printf '\n'
for codec in ${CODEC:-h264}; do
  # Camera-like recordings: key frames twice a second, grain, stereo sound. A phone
  # records 1080p High with B-frames at about 18 Mbit/s, key frames once a second.
  source="testsrc2=size=1280x720:rate=30"
  filter="noise=alls=24:allf=u"
  damage=""
  case "$codec" in
    h264) video="-c:v libx264 -preset veryfast -crf 23 -g 15" ;;
    hevc) video="-c:v libx265 -preset ultrafast -x265-params log-level=none:repeat-headers=1 -tag:v hvc1 -crf 23 -g 15" ;;
    phone)
      source="testsrc2=size=1920x1080:rate=30"
      filter="noise=alls=5:allf=t"
      video="-c:v libx264 -preset veryfast -profile:v high -bf 3 -crf 20 -g 30 -pix_fmt yuv420p"
      damage=zeroed ;;
    defaults)
      source="testsrc2=size=1920x1080:rate=30"
      filter="noise=alls=5:allf=t"
      video="-c:v libx264 -pix_fmt yuv420p"
      damage=zeroed ;;
    *) echo "CODEC is h264, hevc, phone or defaults" >&2; exit 2 ;;
  esac
  dir="$work/$codec"
  mkdir -p "$dir/k"
  ffmpeg -nostdin -v error -f lavfi -i "$source" -f lavfi -i "sine=sample_rate=48000" \
    -t 10 -vf "$filter" $video -c:a aac -ac 2 -f mov "$dir/clip.mov"
  split_recording "$dir/clip.mov" "$dir"
  for mb in $sizes; do
    file="$dir/damaged-$mb.mov"
    make_damaged "$file" "$mb" "$dir" $damage
    cat "$file" > /dev/null
    c=$(best cat "$file")
    for good in "" "$dir/clip.mov"; do
      read -r d b < <(best_in_turn diagnose --folder "$dir/k" ${good:+--good "$good"} "$file")
      printf '%-9s %-8s %-5s %7.3f %9.3f %7s' "$codec" "${mb} MB" "$([ -n "$good" ] && echo yes || echo no)" \
        "$c" "$d" "$(ratio "$d" "$c")"
      [ -n "$base" ] && printf ' %9.3f %7s' "$b" "$(ratio "$b" "$c")"
      printf '\n'
    done
    rm -f "$file"
  done
done
echo "$(nproc) cores; best of $runs runs; page cache warm; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2

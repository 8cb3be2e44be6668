#!/usr/bin/env bash
# Records 1080p H.264 clips the ways other recorders write them (multi-slice
# pictures, a picture timing SEI and a delimiter before every picture with PCM,
# video only at 60 fps, interlaced with PCM, a screen recording with key frames
# 8 s apart, High 10, CAVLC with mono AAC), damages each (index never written: cut
# 64 KiB before the index; index zeroed; first 64 KiB zeroed), diagnoses every
# damaged file without and with its healthy recording, and prints per file the
# locations with "Media: H264" and the score alone, then the locations with a
# preview and the score with the good file.
#
#   bench/h264-variants.sh
#   KESTROVA=<other build>/bin/kestrova bench/h264-variants.sh
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
kestrova="${KESTROVA:-$here/build/bin/kestrova}"
jobs="${JOBS:-6}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ -x "$kestrova" ] || { echo "missing $kestrova (build first, or set KESTROVA)" >&2; exit 1; }
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME" "$work/folder"

src=(-f lavfi -i testsrc2=size=1920x1080:rate=30)
sine=(-f lavfi -i sine=frequency=440:sample_rate=48000)
grain=(-vf noise=alls=10:allf=u)
x264=(-c:v libx264 -preset veryfast -profile:v high)
record() {  # name, then ffmpeg's arguments
  local name=$1; shift
  ffmpeg -nostdin -v error -y "$@" -f mov "$work/good-$name.mov"
}
record slices4 "${src[@]}" "${sine[@]}" -t 10 "${grain[@]}" "${x264[@]}" -crf 23 -g 30 -x264-params slices=4 \
  -c:a aac -b:a 128k -ac 2 &
record hrdsei "${src[@]}" "${sine[@]}" -t 10 "${grain[@]}" "${x264[@]}" -b:v 16M -maxrate 16M -bufsize 16M -g 15 \
  -x264-params nal-hrd=vbr:aud=1:pic-struct=1 -c:a pcm_s16be -ac 2 &
record videoonly -f lavfi -i testsrc2=size=1920x1080:rate=60 -t 10 "${grain[@]}" "${x264[@]}" -crf 23 -g 60 -an &
record mbaff "${src[@]}" "${sine[@]}" -t 10 -vf noise=alls=10:allf=u,tinterlace=interleave_top "${x264[@]}" \
  -crf 23 -g 12 -flags +ilme+ildct -x264-params tff=1 -c:a pcm_s16le -ac 2 &
record screen -f lavfi -i testsrc=size=1920x1080:rate=30 "${sine[@]}" -t 20 -pix_fmt yuv420p "${x264[@]}" -crf 23 \
  -g 250 -c:a aac -b:a 160k -ac 2 &
record high10 "${src[@]}" "${sine[@]}" -t 10 "${grain[@]}" -c:v libx264 -preset veryfast -profile:v high10 \
  -pix_fmt yuv420p10le -crf 23 -g 30 -c:a aac -b:a 128k -ac 2 &
record cavlc "${src[@]}" "${sine[@]}" -t 10 "${grain[@]}" -c:v libx264 -preset veryfast -profile:v main -crf 23 \
  -g 30 -x264-params cabac=0 -c:a aac -b:a 96k -ac 1 &
wait

for good in "$work"/good-*.mov; do
  python3 - "$good" <<'EOF'
import sys
good = sys.argv[1]
data = open(good, "rb").read()
base = good.replace("/good-", "/")[:-4]
index = data.rfind(b"moov") - 4
open(base + "-cut.mov", "wb").write(data[: index - 65536])
zeroed = bytearray(data)
zeroed[index:] = bytes(len(data) - index)
open(base + "-index0.mov", "wb").write(zeroed)
open(base + "-head64k.mov", "wb").write(bytes(65536) + data[65536:])
EOF
done

diagnose() {  # damaged -> its two JSON results
  local damaged=$1 good
  good="$(dirname "$damaged")/good-$(basename "$damaged" | sed -E 's/-(cut|index0|head64k)\.mov$//').mov"
  "$kestrova" diagnose --json --folder "$work/folder" "$damaged" > "$damaged.plain.json" 2> /dev/null || true
  "$kestrova" diagnose --json --folder "$work/folder" --good "$good" "$damaged" > "$damaged.good.json" 2> /dev/null || true
}
for damaged in "$work"/*-cut.mov "$work"/*-index0.mov "$work"/*-head64k.mov; do
  diagnose "$damaged" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
done
wait

python3 - "$work" <<'EOF'
import glob, json, os, sys

def score(result):
    return next((f.get("score") for f in result.get("findings", []) if f["name"] == "Repair"), "-")

print(f"{'file':18} {'H264':>5} {'score':>5}  {'previews':>8} {'score':>5}")
for plain in sorted(glob.glob(f"{sys.argv[1]}/*.plain.json")):
    name = os.path.basename(plain)[: -len(".mov.plain.json")]
    p = json.load(open(plain))
    g = json.load(open(plain.replace(".plain.", ".good.")))
    found = sum(e["media"] == "Media: H264" for e in p.get("fileMap", []))
    previews = sum(bool(e["description"]) for e in g.get("fileMap", []))
    print(f"{name:18} {found}/{len(p.get('fileMap', [])):<3} {score(p):>5}  {previews}/{len(g.get('fileMap', [])):<6} {score(g):>5}")
EOF

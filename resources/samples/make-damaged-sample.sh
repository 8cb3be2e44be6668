#!/bin/sh
# Makes the built-in damaged sample: a healthy H.264 + stereo AAC recording whose end,
# with the movie index that a recorder writes last, is cut off, as when a camera
# loses power while it records. Like a camera's, it has a key frame twice a
# second and some grain (a flat test pattern previews like a failed decode).
set -eu
out="$1"
ffmpeg="${FFMPEG:-ffmpeg}"
full="$out.full.mov"
trap 'rm -f "$full" "$out.part"' EXIT
"$ffmpeg" -nostdin -v error -y \
  -f lavfi -i "testsrc2=size=1280x720:rate=30" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 6 -vf noise=alls=24:allf=u -c:v libx264 -preset veryfast -crf 23 -g 15 -pix_fmt yuv420p \
  -c:a aac -b:a 128k -ac 2 -f mov "$full"
size=$(stat -c %s "$full")
head -c $((size * 3 / 4)) "$full" > "$out.part"
mv "$out.part" "$out"

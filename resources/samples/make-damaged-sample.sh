#!/bin/sh
# Makes the built-in damaged sample: a healthy H.264 + AAC recording whose end,
# with the movie index that a recorder writes last, is cut off, as when a camera
# loses power while it records.
set -eu
out="$1"
ffmpeg="${FFMPEG:-ffmpeg}"
full="$out.full.mov"
trap 'rm -f "$full" "$out.part"' EXIT
"$ffmpeg" -nostdin -v error -y \
  -f lavfi -i "testsrc2=size=1280x720:rate=30" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 6 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k -f mov "$full"
size=$(stat -c %s "$full")
head -c $((size * 3 / 4)) "$full" > "$out.part"
mv "$out.part" "$out"

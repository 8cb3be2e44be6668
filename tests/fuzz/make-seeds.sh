#!/usr/bin/env bash
# The seed corpora of the fuzz targets: the committed seeds, plus pieces of the
# built resources and whole frames ffmpeg makes. Usage:
#   make-seeds.sh BUILD_DIR OUT_DIR     (OUT_DIR/plist, movie, parsers, tools)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
out="$2"
share="$build/share/kestrova"
mkdir -p "$out/plist" "$out/movie" "$out/parsers" "$out/tools"
cp "$here"/seeds/plist/* "$out/plist/"
cp "$share/generic.mov" "$out/movie/"
head -c 65536 "$share/samples/damaged-sample.mov" > "$out/movie/head.mov"
# A whole small recording, its header first: the repair kit's walk then finds its packets.
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x64:rate=25 -f lavfi -i sine=r=48000 -t 0.4 \
  -c:v libx264 -c:a aac -movflags faststart "$out/movie/recording.mov"
# Recordings of the codecs the walk finds by their frame headers, with PCM sound.
for codec in "prores_ks -pix_fmt yuv422p10le" "dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p" "mpeg2video -bf 2"; do
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=r=48000 -t 0.2 \
    -c:v $codec -c:a pcm_s16le -movflags faststart "$out/movie/${codec%% *}.mov"
done
# The parsers' scan: an H.264 + AAC recording's head and a little raw PCM.
cp "$here"/seeds/parsers/* "$out/parsers/"
cp "$out/movie/head.mov" "$out/parsers/"
# Whole DV and DVCPRO50 frames, which the DV family's walks need to get past their headers.
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -t 0.12 -pix_fmt yuv420p \
  -c:v dvvideo -f dv "$out/parsers/pal.dv"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -t 0.07 -pix_fmt yuv422p \
  -c:v dvvideo -f dv "$out/parsers/dvcpro50.dv"
# H.264 in MXF's packets, from its first picture element on (the header partition
# before it would fill the inputs' 4 KiB).
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x64:rate=25 -f lavfi -i sine=r=48000 -t 0.4 \
  -c:v libx264 -c:a pcm_s16le -f mxf "$out/parsers/h264.mxf"
python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); k = d.find(bytes.fromhex("060e2b34010201010d01030115"))
open(sys.argv[1], "wb").write(d[k:k + 4096])' "$out/parsers/h264.mxf"
# The tools: parameter sets and container headers, and a whole small movie.
cp "$here"/seeds/tools/* "$out/tools/"
cp "$share/generic.mov" "$out/tools/"

#!/bin/sh
# Draws the two ends of the film strip that frames the preview pictures of a
# result page: bstrip.png (start) and estrip.png (end), 18 x 96 pixels, dark film
# with two sprocket holes at the top and two at the bottom, and a lighter edge
# where the film is cut. Usage: make-strips.sh OUTPUT_FOLDER (FFMPEG may name the program).
set -eu
out=${1:?usage: make-strips.sh OUTPUT_FOLDER}
ffmpeg=${FFMPEG:-ffmpeg}
mkdir -p "$out"

holes="drawbox=x=5:y=3:w=8:h=6:color=0xd9dcd6:t=fill,drawbox=x=5:y=13:w=8:h=6:color=0xd9dcd6:t=fill"
holes="$holes,drawbox=x=5:y=77:w=8:h=6:color=0xd9dcd6:t=fill,drawbox=x=5:y=87:w=8:h=6:color=0xd9dcd6:t=fill"

draw() { # name, x of the cut edge
    "$ffmpeg" -v error -y -f lavfi -i "color=c=0x1d1f21:s=18x96:d=1" \
        -vf "$holes,drawbox=x=$2:y=0:w=2:h=96:color=0x6b7177:t=fill,format=rgb24" \
        -frames:v 1 "$out/$1"
}
draw bstrip.png 0
draw estrip.png 16

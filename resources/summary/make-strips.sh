#!/bin/sh
# Draws the two ends of the film strip that frames the preview pictures of a
# result page: bstrip.png (start) and estrip.png (end), 18 x 96 pixels, dark film
# with two sprocket holes at the top and two at the bottom, and a lighter edge
# where the film is cut; and the stopwatch of the profile button (stopw.png).
# Usage: make-strips.sh OUTPUT_FOLDER (FFMPEG may name the program).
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

# The stopwatch of the result page's "Specify profile" button, 16 x 16 pixels: a
# ring, its crown and two hands, in the pages' link blue on a transparent ground.
watch="lt(hypot(X-7.5,Y-8.5),6.6)*gt(hypot(X-7.5,Y-8.5),4.9)+lt(abs(X-7.5),1)*lt(Y,3)"
watch="$watch+lt(abs(X-7.5),0.6)*between(Y,4,8.5)+between(X,7.5,11)*lt(abs(Y-8.5),0.6)"
"$ffmpeg" -v error -y -f lavfi -i "color=c=black:s=16x16:d=1" \
    -vf "format=rgba,geq=r='if($watch,40,255)':g='if($watch,90,255)':b='if($watch,140,255)':a='if($watch,255,0)'" \
    -frames:v 1 "$out/stopw.png"

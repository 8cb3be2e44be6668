#!/bin/sh
# Hands a diagnostic's preview pictures to the photo library: a folder of albums
# under the user's Pictures folder, Kestrova/ALBUM/, holding copies of the
# pictures of FOLDER.
#
#   importPhotos.sh ALBUM FOLDER
#
# The Pictures folder is the one the user's desktop names (XDG_PICTURES_DIR in
# user-dirs.dirs, read as data, never run), else ~/Pictures.
set -u

if [ $# -ne 2 ]; then
    echo "usage: importPhotos.sh ALBUM FOLDER" >&2
    exit 2
fi
album=$1
folder=$2
case $album in
    ""|.|..|*/*)
        echo "importPhotos: not an album name: $album" >&2
        exit 2 ;;
esac
if [ ! -d "$folder" ]; then
    echo "importPhotos: no folder $folder" >&2
    exit 1
fi
if [ -z "${HOME:-}" ]; then
    echo "importPhotos: no home folder" >&2
    exit 1
fi

pictures=
dirs=${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs
if [ -f "$dirs" ]; then
    # XDG_PICTURES_DIR="$HOME/Pictures" or an absolute path.
    line=$(grep '^[[:space:]]*XDG_PICTURES_DIR=' "$dirs" | tail -n 1)
    value=${line#*=}
    value=${value#\"}
    value=${value%\"}
    case $value in
        '$HOME'|'$HOME/') ;;  # the desktop has no Pictures folder of its own
        '$HOME/'*) pictures=$HOME/${value#\$HOME/} ;;
        /*) pictures=$value ;;
    esac
fi
[ -n "$pictures" ] || pictures=$HOME/Pictures

target=$pictures/Kestrova/$album
mkdir -p -- "$target" || exit 1
count=0
for picture in "$folder"/*; do
    # Pictures only: no links, folders or other special files.
    if [ -f "$picture" ] && [ ! -L "$picture" ]; then
        cp -p -- "$picture" "$target/" || exit 1
        count=$((count + 1))
    fi
done
echo "$count pictures in $target"

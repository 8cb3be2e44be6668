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

# Copies FROM to TO ("-": standard output), keeping its mode and times. FROM is
# opened without waiting and without following a link, and is copied only when
# what was opened is a regular file: a name swapped for a FIFO or a device after
# it was listed is passed over (status 3) instead of blocking the copy.
copy_regular() {
    perl -e '
        use strict;
        use warnings;
        use Fcntl qw(O_RDONLY O_WRONLY O_CREAT O_TRUNC O_NOFOLLOW O_NONBLOCK O_NOCTTY);
        my ($from, $to) = @ARGV;
        sysopen(my $in, $from, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY) or exit 3;
        exit 3 unless -f $in;
        my @st = stat(_);
        my $out;
        if ($to eq "-") {
            $out = \*STDOUT;
        } else {
            sysopen($out, $to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600)
                or die "importPhotos: cannot write $to: $!\n";
        }
        binmode $in;
        binmode $out;
        while (1) {
            my $got = sysread($in, my $buffer, 1 << 20);
            die "importPhotos: cannot read $from: $!\n" unless defined $got;
            last if $got == 0;
            for (my $done = 0; $done < $got;) {
                my $w = syswrite($out, $buffer, $got - $done, $done);
                die "importPhotos: cannot write $to: $!\n" unless defined $w;
                $done += $w;
            }
        }
        if ($to ne "-") {
            close($out) or die "importPhotos: cannot write $to: $!\n";
            chmod($st[2] & 07777, $to);
            utime($st[8], $st[9], $to);
        }
        exit 0;
    ' "$1" "$2"
}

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
    line=$(copy_regular "$dirs" - 2>/dev/null | grep '^[[:space:]]*XDG_PICTURES_DIR=' | tail -n 1)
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
    [ -e "$picture" ] || [ -L "$picture" ] || continue  # an empty folder
    copy_regular "$picture" "$target/${picture##*/}"
    case $? in
        0) count=$((count + 1)) ;;
        3) echo "importPhotos: not a regular file, passed over: $picture" >&2 ;;
        *) exit 1 ;;
    esac
done
echo "$count pictures in $target"

#!/usr/bin/env bash
# One whole diagnosis of a damaged file of each codec-family kind, from the
# fixture corpus (ctest -R fixtures.make makes it): the wall time, the media
# label, the locations where it was found, those with a picture (status 2), and
# the score;
# the MPEG-4 files of MP4 and 3GP also with their healthy recording.
#
#   bench/codecs-diagnose.sh             # RUNS=3 takes the best of three
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
kestrova="${KESTROVA:-$here/build/bin/kestrova}"
corpus="${FIXTURES:-$here/build/fixtures}"
runs="${RUNS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ -x "$kestrova" ] || { echo "missing $kestrova (build first, or set KESTROVA)" >&2; exit 1; }
[ -f "$corpus/fixtures.json" ] || { echo "no fixture corpus in $corpus (ctest -R fixtures.make)" >&2; exit 1; }
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME" "$work/folder"

cases=(
  "prores-proxy.mov|"            # ProRes 422, index cut
  "mjpeg-cut.avi|"               # Motion JPEG in AVI, index cut
  "mjpeg-index-zeroed.mov|"      # Motion JPEG in MOV, index zeroed
  "xvid-cut.avi|"                # MPEG-4 in AVI, index cut
  "mpeg4-cut.mp4|"               # MPEG-4 in MP4, index cut
  "mpeg4-cut.mp4|healthy-mpeg4.mp4"
  "mpeg4-cut.3gp|healthy-mpeg4.3gp"
  "dnxhd-220.mov|"               # DNxHD 220, index cut
  "dnxhd-145.mov|"               # DNxHD 145, a stretch zeroed
  "dnxhd-36.mov|"                # DNxHD 36, index cut
  "cineform-head-zeroed.mov|"    # CineForm, head zeroed
  "avcintra100-cut.mov|"         # AVC-Intra 100, index cut (no decoder)
  "avcintra50-dropout.mov|"      # AVC-Intra 50, a stretch zeroed (no decoder)
  "redcode-index-zeroed.mov|"    # REDCODE, index zeroed (no decoder)
  "hdv-1080i-cut.m2t|"           # HDV 1080i in transport packets, cut
  "hdv-720p-index-zeroed.mov|"   # HDV 720p in MOV, index zeroed
  "xdcam422-index-cut.mov|"      # XDCAM HD422 in MOV, index cut
  "dvd-ac3-cut.vob|"             # DVD program stream with AC-3, cut (converted)
  "avchd-dropout.mts|"           # AVCHD, a stretch zeroed (converted)
)
printf '%-24s %-20s %8s %10s  %-12s %6s %9s %6s\n' file good bytes seconds media found pictures score
for c in "${cases[@]}"; do
  file="${c%%|*}" good="${c#*|}"
  options=()
  [ -n "$good" ] && options=(--good "$corpus/$good")
  best=""
  for _ in $(seq "$runs"); do
    rm -rf "$work/folder"/*
    start=$(date +%s.%N)
    "$kestrova" diagnose --json --folder "$work/folder" "${options[@]}" "$corpus/$file" > "$work/out.json" 2>/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  python3 - "$work/out.json" "$file" "${good:--}" "$best" "$(stat -c %s "$corpus/$file")" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d = d[0] if isinstance(d, list) else d
media = [f["name"][7:] for f in d["findings"] if f["name"].startswith("Media: ")]
score = next((f.get("score", "") for f in d["findings"] if f["name"] == "Repair"), "")
m = d["fileMap"]
found = sum(1 for e in m if e.get("media", "").startswith("Media: "))
pictures = sum(1 for e in m if e.get("status") == 2)
print(f"{sys.argv[2]:24} {sys.argv[3]:20} {int(sys.argv[5]):8} {float(sys.argv[4]):10.2f}  "
      f"{','.join(media) or '-':12} {found:3}/{len(m):<2} {pictures:6}/{len(m):<2} {score:>6}")
PY
done

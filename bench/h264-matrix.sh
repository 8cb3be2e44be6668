#!/usr/bin/env bash
# Records H.264 clips with ffmpeg and libx264 at three frame sizes, three profiles
# and two kinds of sound, damages each as a power loss (index never written) and
# as a card error (first 64 KiB or 1 MiB zeroed), diagnoses every damaged file
# without and with its healthy recording, and prints per file: the locations
# where "Media: H264" was found, the audio and token hints, and with the good
# file the locations with a preview of the recorded picture and the score.
#
#   bench/h264-matrix.sh                  # 54 damaged files, 8 at a time
#   SIZES="1280x720" PROFILES="high" AUDIO="aac" bench/h264-matrix.sh
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
kestrova="${KESTROVA:-$here/build/bin/kestrova}"
sizes="${SIZES:-1920x1080 1280x720 640x480}"
profiles="${PROFILES:-baseline main high}"
audios="${AUDIO:-aac sowt}"
jobs="${JOBS:-8}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ -x "$kestrova" ] || { echo "missing $kestrova (build first, or set KESTROVA)" >&2; exit 1; }
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME" "$work/folder"

record() {  # size profile audio -> healthy recording, camera-like (see tests/fixtures)
  local size=$1 profile=$2 audio=$3 out="$work/good-$1-$2-$3.mov" crf=23
  [ "$size" = 1920x1080 ] && crf=31  # key frames below the 512 KiB a NAL unit may have
  local layout=(-g 15 -c:a aac -b:a 128k)
  [ "$audio" = sowt ] && layout=(-map 1:a -map 0:v -g 30 -bf 0 -af asetnsamples=n=48000:p=0 -c:a pcm_s16le)
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=30" -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 6 -vf noise=alls=24:allf=u -c:v libx264 -preset veryfast -profile:v "$profile" -crf $crf -pix_fmt yuv420p \
    "${layout[@]}" -ac 2 -f mov "$out"
  python3 - "$out" <<'EOF'
import sys
good = sys.argv[1]
data = open(good, "rb").read()
base = good.replace("/good-", "/")[:-4]
open(base + "-cut.mov", "wb").write(data[: data.rfind(b"moov") - 4 - 65536])
open(base + "-head64k.mov", "wb").write(bytes(65536) + data[65536:])
open(base + "-head1m.mov", "wb").write(bytes(1 << 20) + data[1 << 20:])
EOF
}

for size in $sizes; do for profile in $profiles; do for audio in $audios; do
  record "$size" "$profile" "$audio" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
done; done; done
wait

diagnose() {  # damaged -> its two JSON results
  local damaged=$1 good
  good="$(dirname "$damaged")/good-$(basename "$damaged" | sed -E 's/-(cut|head64k|head1m)\.mov$//').mov"
  "$kestrova" diagnose --json --folder "$work/folder" "$damaged" > "$damaged.plain.json" 2> /dev/null || true
  "$kestrova" diagnose --json --folder "$work/folder" --good "$good" "$damaged" > "$damaged.good.json" 2> /dev/null || true
}
start=$(date +%s)
for damaged in "$work"/*-cut.mov "$work"/*-head64k.mov "$work"/*-head1m.mov; do
  diagnose "$damaged" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
done
wait
echo "diagnosed in $(( $(date +%s) - start )) s" >&2

python3 - "$work" <<'EOF'
import glob, json, os, subprocess, sys
work = sys.argv[1]

def spread(path):
    """The 10th to 90th percentile of the picture's grey levels (a flat frame: ~0)."""
    if not path or not os.path.exists(path):
        return 0
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", "signalstats,metadata=print:file=-",
                          "-f", "null", "-"], capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    try:
        return float(values["lavfi.signalstats.YHIGH"]) - float(values["lavfi.signalstats.YLOW"])
    except (KeyError, ValueError):
        return 0

rows = []
for plain in sorted(glob.glob(f"{work}/*.plain.json")):
    name = os.path.basename(plain)[: -len(".mov.plain.json")]
    p = json.load(open(plain))
    g = json.load(open(plain.replace(".plain.", ".good.")))
    found = sum(e["media"] == "Media: H264" for e in p["fileMap"])
    hints = [h for h in p.get("hints", []) if h.endswith("*") or h.endswith("ach") or h.startswith("[")][:3]
    previews = sum(bool(e["description"]) and spread(e["image"]) > 10 for e in g["fileMap"])
    score = next((f.get("score") for f in g["findings"] if f["name"] == "Repair"), "-")
    rows.append((name, f"{found}/{len(p['fileMap'])}", " ".join(hints), f"{previews}/{len(g['fileMap'])}", score))
print(f"{'file':34} {'H264':>5}  {'hints':32} {'previews':>8}  score")
for r in rows:
    print(f"{r[0]:34} {r[1]:>5}  {r[2]:32} {r[3]:>8}  {r[4]}")
EOF

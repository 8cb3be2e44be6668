#!/usr/bin/env bash
# The disk scan of a 2 GiB FAT32 card image (a dozen recordings, some fragmented,
# boot sector and FATs zeroed) against one dd read of the image and against
# PhotoRec carving it for video types: time, and recordings found.
# usage: bench/diskscan-vs-dd-photorec.sh [BUILD_DIR]  (needs mkfs.vfat, mtools, photorec)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
fixtures="$build/fixtures"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# RECORDINGS (names in the fixtures folder) replaces the card's default dozen.
default_recordings=(healthy-720p-aac.mov healthy-hevc-camera-1080p-twos.mov healthy-hevc-camera-2160p-main10.mp4
            dv-pal.dv dv-ntsc.dv dvcpro50-pal.dv dvcprohd-720p50.dv healthy-prores-hq.mov
            healthy-prores-standard.mov healthy-mjpeg.mov healthy-mpeg4.mp4 healthy-xvid.avi)
read -r -a recordings <<<"${RECORDINGS:-${default_recordings[*]}}"
python3 tests/diskscan/make-card.py "$work/card.img" 2048 "$work/card.json" "${recordings[@]/#/$fixtures/}"
mkdir -p "$work/kf" "$work/pr"

seconds() { local s=$(date +%s.%N); "$@" >/dev/null 2>&1; echo "$(date +%s.%N) - $s" | bc; }

t_dd512=$(seconds dd if="$work/card.img" of=/dev/null)
t_dd1m=$(seconds dd if="$work/card.img" of=/dev/null bs=1M)
s=$(date +%s.%N)
"$build/bin/kestrova" scan --folder "$work/kf" -j 1 --json "$work/card.img" >"$work/scan.json" 2>"$work/scan.err"
t_scan=$(echo "$(date +%s.%N) - $s" | bc)
mkdir -p "$work/kf6"
s=$(date +%s.%N)
"$build/bin/kestrova" scan --folder "$work/kf6" -j 6 --json "$work/card.img" >"$work/scan6.json" 2>/dev/null
t_scan6=$(echo "$(date +%s.%N) - $s" | bc)
mkdir -p "$work/kfn"
s=$(date +%s.%N)
"$build/bin/kestrova" scan --folder "$work/kfn" --json "$work/card.img" >"$work/scann.json" 2>/dev/null
t_scann=$(echo "$(date +%s.%N) - $s" | bc)
s=$(date +%s.%N)
(cd "$work" && photorec /log /d "$work/pr/out" /cmd "$work/card.img" \
    partition_none,fileopt,everything,disable,mov,enable,riff,enable,dv,enable,mpg,enable,search >/dev/null 2>&1)
t_pr=$(echo "$(date +%s.%N) - $s" | bc)

python3 - "$work" "$t_scan" "$t_dd512" "$t_dd1m" "$t_pr" "$t_scan6" "$t_scann" "$(nproc)" <<'PY'
import json, os, re, sys
work, t_scan, t_dd512, t_dd1m, t_pr, t_scan6, t_scann, cores = sys.argv[1], *map(float, sys.argv[2:])
card = json.load(open(os.path.join(work, "card.json")))["recordings"]
scan = json.load(open(os.path.join(work, "scan.json")))
slice_size = scan["sliceSize"]
media = [e["slice"] * slice_size + e["location"] / 100 * slice_size
         for e in scan["diskMap"] if e["label"] != "no media"]
def extent(r):
    return r["ranges"][0][0], r["ranges"][-1][0] + r["ranges"][-1][1]
on_map = {r["name"] for r in card if any(extent(r)[0] <= at < extent(r)[1] for at in media)}
carved = []
log = open(os.path.join(work, "photorec.log")).read()
for m in re.finditer(r"out\.1/f(\d+)\S*\s+(\d+)-(\d+)", log):
    start = int(m.group(2)) * 512
    carved += [r["name"] for r in card if extent(r)[0] == start]
print("recordings on the card: %d (%d fragmented)" % (len(card), sum(len(r["ranges"]) > 1 for r in card)))
print("slices: %d of %d bytes, map pictures: %d" % (scan["slices"], slice_size, len(scan["diskMap"])))
print("| run | seconds | recordings found |")
print("|---|---|---|")
print("| kestrova scan -j 1 (full disk map) | %.1f | %d of %d |" % (t_scan, len(on_map), len(card)))
same = json.load(open(os.path.join(work, "scan6.json")))["diskMap"] == scan["diskMap"]
print("| kestrova scan -j 6 (6 slices at a time) | %.1f | %s |" % (t_scan6, "the same map" if same else "A DIFFERENT MAP"))
same = json.load(open(os.path.join(work, "scann.json")))["diskMap"] == scan["diskMap"]
print("| kestrova scan (default: %d slices at a time, one per core) | %.1f | %s |" % (cores, t_scann, "the same map" if same else "A DIFFERENT MAP"))
print("| dd read, 512-byte blocks | %.1f | - |" % t_dd512)
print("| dd read, bs=1M | %.1f | - |" % t_dd1m)
print("| PhotoRec, video types | %.1f | %d of %d (%d files carved) |" % (t_pr, len(set(carved)), len(card), len(re.findall(r"out\.1/f", log))))
missing = sorted(set(carved) - on_map)
print("carved by PhotoRec but not on the map: %s" % (", ".join(missing) or "none"))
print("scan / PhotoRec time: %.1f x, with -j 6: %.1f x, by default: %.1f x" % (t_scan / t_pr, t_scan6 / t_pr, t_scann / t_pr))
PY
# The map against the card's layout: each recording's points and what they carry.
python3 bench/card-media-coverage.py "$work/card.json" "$work/scan.json" "$fixtures" --kestrova "$build/bin/kestrova"

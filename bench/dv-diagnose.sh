#!/usr/bin/env bash
# One whole diagnostic of a damaged file of each DV, DVCPRO and sound-only kind of
# the fixture corpus (made by `ctest -R fixtures.make`), one after another:
# seconds, media and score of each.
#
#   bench/dv-diagnose.sh [BUILD_DIR]
set -euo pipefail
build="${1:-build}"
fixtures="$build/fixtures"
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
printf '| file | bytes | media | score | seconds |\n|---|---:|---|---:|---:|\n'
for name in dv-pal-dropout.dv dv-ntsc-dropout.dv dv-pal-cut.mov dv-pal-avi-cut.avi dv-ntsc-cut.mov \
            dv-pal-second-half.dv dvcpro50-pal-dropout.dv dvcpro50-ntsc-cut.mov dvcprohd-1080i50-head1m.dv \
            dvcprohd-1080i60-junk.dv dvcprohd-720p60-cut.mov dvcprohd-720p50-dropout.dv \
            sound-aac-cut.m4a sound-pcm-head64k.wav sound-pcm-junk.aiff sound-pcm-cut.mov sound-alac-cut.m4a; do
  file="$fixtures/$name"
  [ -f "$file" ] || { echo "missing $file" >&2; continue; }
  start=$(date +%s.%N)
  json="$("$build/bin/kestrova" diagnose --json --folder "$folder" "$file" 2>/dev/null)"
  end=$(date +%s.%N)
  facts="$(python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
d = d[0] if isinstance(d, list) else d
names = [f["name"] for f in d["findings"]]
media = ", ".join(n[7:] for n in names if n.startswith("Media: ")) or "-"
score = next((f.get("score", "") for f in d["findings"] if f["name"] == "Repair"), "")
print(media + "|" + str(score))' <<<"$json")"
  printf '| %s | %s | %s | %s | %.2f |\n' "$name" "$(stat -c %s "$file")" "${facts%|*}" "${facts#*|}" \
    "$(echo "$end - $start" | bc)"
done

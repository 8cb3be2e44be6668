#!/usr/bin/env bash
# Diagnoses ten files of the damaged-media corpus one after the other (one
# process each) and then in one batch with `-j 4`, prints both times, and checks
# that every file's batch result equals its single-file result (findings, scores,
# file map and hints; the folder paths aside, which differ by design).
#
#   bench/batch-vs-sequential.sh          # needs the corpus: ctest -R fixtures.make
#   KESTROVA=build/bin/kestrova FIXTURES=build/fixtures JOBS=4
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
kestrova="${KESTROVA:-$here/build/bin/kestrova}"
fixtures="${FIXTURES:-$here/build/fixtures}"
jobs="${JOBS:-4}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ -x "$kestrova" ] || { echo "missing $kestrova (build first, or set KESTROVA)" >&2; exit 1; }

files=()
for name in cut-720p-aac.mov cut-1080p-aac.mov cut-480p-sowt.mov cut-720p-twos.mov head64k-720p.mov \
            head1m-720p.mov junk-720p.mov interleaved-720p.mov random.bin text.txt; do
  [ -f "$fixtures/$name" ] || { echo "missing $fixtures/$name (run: ctest -R fixtures.make)" >&2; exit 1; }
  files+=("$fixtures/$name")
done

now() { date +%s.%N; }
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME" "$work/one" "$work/batch"

start=$(now)
for i in "${!files[@]}"; do
  "$kestrova" diagnose --json --folder "$work/one" "${files[$i]}" > "$work/one-$i.json" 2> /dev/null || true
done
sequential=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')

start=$(now)
"$kestrova" diagnose --json --folder "$work/batch" -j "$jobs" "${files[@]}" > "$work/batch.json" 2> /dev/null || true
batch=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')

python3 - "$work" "${#files[@]}" <<'EOF'
import json, sys
work, n = sys.argv[1], int(sys.argv[2])

def essence(d):
    """What a diagnostic found, without the folders it was written to."""
    return {
        "status": d["status"],
        "findings": [(f["name"], round(f.get("relevance", 0), 3), f.get("score")) for f in d["findings"]],
        "map": [(e["media"], e["location"], e["status"], e["description"]) for e in d["fileMap"]],
        "hints": d.get("hints", []),
    }

batch = json.load(open(f"{work}/batch.json"))
same = 0
for i in range(n):
    one = json.load(open(f"{work}/one-{i}.json"))
    if essence(one) == essence(batch[i]):
        same += 1
    else:
        print(f"differs: {one['file']}", file=sys.stderr)
print(f"results equal to the single-file runs: {same} of {n}")
sys.exit(0 if same == n else 1)
EOF
printf 'one after another: %.2f s\nbatch -j %s:        %.2f s (%.2fx faster)\n' "$sequential" "$jobs" "$batch" \
  "$(awk -v s="$sequential" -v b="$batch" 'BEGIN { print s / b }')"

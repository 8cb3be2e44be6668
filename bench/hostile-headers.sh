#!/usr/bin/env bash
# Diagnoses every movie of tests/fixtures/hostile-headers.py (lying box sizes,
# table counts, offsets, nesting, 15 million boxes, impossible sample
# descriptions) as FILE and as the good file of the built-in damaged sample,
# and prints the wall time and the peak resident memory of each diagnostic.
#
#   bench/hostile-headers.sh            KESTROVA=build/bin/kestrova
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
kestrova="${KESTROVA:-$here/build/bin/kestrova}"
sample="$(dirname "$kestrova")/../share/kestrova/samples/damaged-sample.mov"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ -x "$kestrova" ] || { echo "missing $kestrova (build first, or set KESTROVA)" >&2; exit 1; }
python3 "$here/tests/fixtures/hostile-headers.py" "$work/files" > "$work/names"

measure() {  # label, how the file is given, then the diagnose arguments
  local label="$1" as="$2"; shift 2
  local folder="$work/k-$RANDOM$RANDOM"
  mkdir "$folder"
  local status=0
  /usr/bin/time -f "%e %M" -o "$work/time" "$kestrova" diagnose --folder "$folder" --json "$@" \
    > "$work/out" 2> /dev/null || status=$?
  read -r seconds kib < <(tail -n 1 "$work/time")
  python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$work/out" || status="bad-json"
  printf "%-34s %-6s %6.2f s %7d MB  exit %s\n" "$label" "$as" "$seconds" $((kib / 1024)) "$status"
  rm -rf "$folder"
}

printf '%-34s %-6s %8s %10s\n' "file" "as" "time" "peak RSS"
cp "$sample" "$work/sample.mov"
measure "damaged sample, no good file" "FILE" "$work/sample.mov"
while read -r name; do
  measure "$name" "FILE" "$work/files/$name"
  cp "$sample" "$work/sample-$name"
  measure "$name" "--good" --good "$work/files/$name" "$work/sample-$name"
done < "$work/names"

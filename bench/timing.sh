# Shared by the whole-diagnosis benchmarks (sourced): wall-time measurement and
# damaged files made from a recording's media data.
#
#   runs=3; best cat FILE           # best wall time of $runs runs, in seconds
#   ratio A B                       # A / B to two places
#   split_recording CLIP DIR        # DIR/head.bin (to the media data), DIR/media.bin, DIR/index.len
#   make_damaged FILE MB DIR [zeroed]  # the head, the media data over and over, MB MiB in all;
#                                   # "zeroed": the index's length of zeros at the end, as when
#                                   # the index was zeroed in place (else it was never written)

best() {
  local best=""
  for ((r = 0; r < runs; r++)); do
    local start end t
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || true
    end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

split_recording() {
  python3 - "$1" "$2" <<'PY'
import sys
clip = open(sys.argv[1], "rb").read()
mdat = clip.find(b"mdat") + 4
moov = clip.rfind(b"moov") - 4
open(f"{sys.argv[2]}/head.bin", "wb").write(clip[:mdat])
open(f"{sys.argv[2]}/media.bin", "wb").write(clip[mdat:moov])
open(f"{sys.argv[2]}/index.len", "w").write(str(len(clip) - moov))
PY
}

make_damaged() {
  local file=$1 size=$(($2 << 20)) dir=$3 index=0
  [ "${4:-}" = zeroed ] && index=$(cat "$dir/index.len")
  cp "$dir/head.bin" "$file"
  while [ "$(stat -c %s "$file")" -lt $((size - index)) ]; do cat "$dir/media.bin" >> "$file"; done
  truncate -s $((size - index)) "$file"
  truncate -s "$size" "$file"  # the zeroed index reads as zeros
}

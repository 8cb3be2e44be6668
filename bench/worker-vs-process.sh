#!/usr/bin/env bash
# The decoding tools loaded once per diagnostic against a process per request,
# side by side in one run:
# - the cost of one preview (movieprobe) and one decoder probe (ldecod), through
#   "TOOL --serve" and as a process of its own;
# - whole headless diagnostics of a 1080p H.264 recording whose index is lost
#   (its media data repeated to the size), with this build and with BASE (a build
#   that runs a process per request), against one warm `cat` of the file, with
#   and without a good file (the recording the data came from);
# - `-j 16` on 16 such files against one after another.
#
#   BASE=/path/to/old/build bench/worker-vs-process.sh
#   SIZES_MB="10 1024" RUNS=3 REQUESTS=40
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/bench/timing.sh"
new="${BUILD:-$here/build}"
base="${BASE:-}"
runs="${RUNS:-3}"
sizes="${SIZES_MB:-10 1024}"
requests="${REQUESTS:-40}"
work="$(mktemp -d "${TMPDIR:-/tmp}/worker-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
[ -x "$new/bin/kestrova" ] || { echo "missing $new/bin/kestrova (build first)" >&2; exit 1; }
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"

# A 1080p recording as the corpus's 1080p one is made (key frames twice a second, grain,
# finely interleaved stereo AAC; baseline at a quality whose key frames stay within the
# 512 KiB a NAL unit may have).
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -f lavfi -i "sine=sample_rate=48000" \
  -t 10 -vf noise=alls=24:allf=u -c:v libx264 -preset veryfast -profile:v baseline -crf 31 -pix_fmt yuv420p -g 15 \
  -c:a aac -b:a 128k -ac 2 -f mov "$work/good.mov"
split_recording "$work/good.mov" "$work"

# ---- per request: a preview movie as the H.264 parser writes it, and one frame
# under a decoding profile, as the camera recognition probes it.
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -frames:v 8 -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p -f mov "$work/preview.mov"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1280x720:rate=30" -frames:v 1 -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p -f h264 "$work/frame.264"
mkdir -p "$work/out"
python3 - "$work" "$new/libexec/kestrova" "$requests" <<'EOF'
import os, subprocess, sys, time
work, tools, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
out = f"{work}/out"
jobs = {
    "preview (movieprobe)": ("movieprobe", work, [f"{work}/preview.mov", out, "0"]),
    "probe (ldecod)": ("ldecod", work, ["-i", "frame.264", "-o", "/dev/null"]),
}
print(f"{'per request':24} {'process ms':>11} {'worker ms':>10} {'x':>6}")
for label, (tool, folder, args) in jobs.items():
    program = f"{tools}/{tool}"
    start = time.perf_counter()
    for _ in range(n):
        subprocess.run([program] + args, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    alone = (time.perf_counter() - start) / n
    worker = subprocess.Popen([program, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    request = b"".join(os.fsencode(f) + b"\0" for f in [folder] + args) + b"\0"
    start = time.perf_counter()
    for _ in range(n):
        worker.stdin.write(request)
        worker.stdin.flush()
        worker.stdout.readline()
    served = (time.perf_counter() - start) / n
    worker.stdin.close()
    worker.wait()
    print(f"{label:24} {alone * 1000:11.1f} {served * 1000:10.1f} {alone / served:6.1f}")
EOF

# ---- whole diagnostics
echo
printf '%-34s %8s %12s %8s %12s %8s\n' "diagnose (index lost, 1080p)" "cat s" "this s" "x cat" "base s" "x cat"
for mb in $sizes; do
  file="$work/damaged-$mb.mov"
  make_damaged "$file" "$mb" "$work"
  cat "$file" > /dev/null
  c=$(best cat "$file")
  for good in "" "$work/good.mov"; do
    label="$mb MB, $([ -n "$good" ] && echo "good file" || echo "no good file")"
    args=(diagnose --folder "$work/k")
    [ -n "$good" ] && args+=(--good "$good")
    mkdir -p "$work/k"
    d=$(best "$new/bin/kestrova" "${args[@]}" "$file")
    if [ -n "$base" ]; then
      b=$(best "$base/bin/kestrova" "${args[@]}" "$file")
      printf '%-34s %8.3f %12.3f %8s %12.3f %8s\n' "$label" "$c" "$d" "$(ratio "$d" "$c")" "$b" "$(ratio "$b" "$c")"
    else
      printf '%-34s %8.3f %12.3f %8s\n' "$label" "$c" "$d" "$(ratio "$d" "$c")"
    fi
  done
  rm -f "$file"
done

# ---- 16 files: -j 16 against one after another (10 MB each)
echo
files=()
for i in $(seq 1 16); do
  make_damaged "$work/many-$i.mov" 10 "$work"
  files+=("$work/many-$i.mov")
done
for build in "$new" ${base:+"$base"}; do
  rm -rf "$work/k" && mkdir -p "$work/k"
  start=$(date +%s.%N)
  for f in "${files[@]}"; do "$build/bin/kestrova" diagnose --folder "$work/k" "$f" > /dev/null 2>&1 || true; done
  one=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  rm -rf "$work/k" && mkdir -p "$work/k"
  start=$(date +%s.%N)
  "$build/bin/kestrova" diagnose --folder "$work/k" -j 16 "${files[@]}" > /dev/null 2>&1 || true
  batch=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  printf '%-6s 16 x 10 MB: one after another %.2f s, -j 16 %.2f s (%sx)\n' \
    "$([ "$build" = "$new" ] && echo this || echo base)" "$one" "$batch" "$(ratio "$one" "$batch")"
done
echo "$(nproc) cores; best of $runs runs; page cache warm; $requests requests per tool" >&2

#!/usr/bin/env bash
# Inputs per second of the parsers fuzz target, as `setup.sh sanitize` runs it
# (sanitizer build, its seeds, -max_len=4096), for the whole table and for each
# parser alone (KESTROVA_FUZZ_PARSER). Each run starts from the seeds.
#   bench/fuzz-parsers-rate.sh [FUZZER [SECONDS [JOBS]]]
# FUZZER defaults to build-asan/fuzz/fuzz_parsers (`bash setup.sh sanitize`
# builds it), SECONDS per run to 60, JOBS (runs side by side) to 4.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzzer="$(realpath "${1:-build-asan/fuzz/fuzz_parsers}")"
seconds="${2:-60}"
jobs="${3:-4}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bash tests/fuzz/make-seeds.sh build-asan "$work/seeds" >/dev/null
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export fuzzer seconds work

names=$(sed -n 's/^ *add<[A-Za-z0-9]*>(QStringLiteral("\([A-Za-z0-9]*\)"));.*/\1/p' table/BuiltInParsers.cpp)
one() {
  local name="$1" corpus="$work/corpus-$1"
  cp -r "$work/seeds/parsers" "$corpus"
  local only=()
  [ "$name" = all ] || only=(env KESTROVA_FUZZ_PARSER="$name")
  "${only[@]}" "$fuzzer" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
    -artifact_prefix="$work/$name-" "$corpus" 2> "$work/$name.log" >/dev/null || true
  local done
  done=$(grep -E '^#[0-9]+.*DONE' "$work/$name.log" | tail -n 1)
  if [ -z "$done" ]; then
    echo "| $name | failed: $(tail -n 1 "$work/$name.log") | | |" > "$work/row-$name"
    return
  fi
  local inputs rate cov
  inputs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$done")
  rate=$(sed -E 's/.*exec\/s: ([0-9]+).*/\1/' <<<"$done")
  cov=$(sed -E 's/.*cov: ([0-9]+).*/\1/' <<<"$done")
  echo "| $name | $inputs | $rate | $cov |" > "$work/row-$name"
}
export -f one
echo "| parser | inputs in ${seconds} s | per second | edges covered |"
echo "|---|---:|---:|---:|"
printf '%s\n' all $names | xargs -P "$jobs" -I{} bash -c 'one {}'
for name in all $names; do cat "$work/row-$name"; done

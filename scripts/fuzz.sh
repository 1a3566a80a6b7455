#!/usr/bin/env bash
# Builds the libFuzzer target (clang, AddressSanitizer and UBSan) and fuzzes
# the recognition and extraction of one file.
#   scripts/fuzz.sh                 one minute, as CI does
#   scripts/fuzz.sh 3600 -fork=4    an hour in four processes; further libFuzzer
#                                   options after the seconds
# New inputs go to build/fuzz/corpus and are kept between runs; the seed
# corpus (fuzz/corpus) and the inputs of fixed crashes (fuzz/regressions) are
# read only. A crash leaves its input in build/fuzz/artifacts/: once the bug
# is fixed, add that file to fuzz/regressions/, whose files every test run
# replays.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-60}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"
fuzzer=build/fuzz/fuzz/extract_fuzz
corpus=build/fuzz/corpus
artifacts=build/fuzz/artifacts
mkdir -p "$corpus" "$artifacts" fuzz/regressions

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
  "$@" "$corpus" fuzz/corpus fuzz/regressions >"$log" 2>&1 || status=$?
summary='^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::|ERROR|extract_fuzz:|SUMMARY|Test unit written'
grep -E "$summary" "$log" || true
grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true # the totals of -fork=N
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz: FAILED; the input is in $artifacts/" >&2
  exit "$status"
fi

# What the corpus reaches of the extraction's own code, by edges.
"$fuzzer" -runs=0 -print_coverage=1 "$corpus" fuzz/corpus fuzz/regressions 2>&1 |
  awk '/^(UN)?COVERED_FUNC:/ && $NF ~ /src\/extract\// {
         split($5, e, "/"); covered += e[1]; total += e[2]
         if ($1 == "UNCOVERED_FUNC:") missed = missed " " $6
       }
       END { if (total) printf "fuzz: coverage of src/extract: %d of %d edges (%.0f%%)%s\n",
                                covered, total, 100 * covered / total,
                                missed ? "; never reached:" missed : "" }'

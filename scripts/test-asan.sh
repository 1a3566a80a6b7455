#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer (GCC) and runs
# the whole Linux suite on that build: unit, end-to-end, fault and
# kill-anywhere tests. Every sanitizer report of every process the suite
# starts is collected; any report fails the run, even one from a case whose
# own checks passed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$(nproc)"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
status=0
ASAN_OPTIONS="log_path=$reports/asan" UBSAN_OPTIONS="log_path=$reports/ubsan" \
  ctest --preset asan || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports:" >&2
  for report in "$reports"/*; do
    echo "== $(basename "$report")" >&2
    cat "$report" >&2
  done
  status=1
fi
exit "$status"

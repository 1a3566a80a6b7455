#!/usr/bin/env bash
# Builds a sanitizer preset and runs the whole Linux suite on that build.
# Every report of every process the suite starts is collected (each
# sanitizer named writes to its own log, one file per process, so tests
# that run at once keep theirs apart); any report fails the run, even one
# from a case whose own checks passed.
#   scripts/sanitized-suite.sh PRESET SANITIZER...    e.g. asan ASAN UBSAN
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
preset=$1
shift
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
options=()
for sanitizer in "$@"; do
  name=$(echo "$sanitizer" | tr '[:upper:]' '[:lower:]')
  options+=("${sanitizer}_OPTIONS=log_path=$reports/$name")
done
status=0
env "${options[@]}" ctest --preset "$preset" -j"$(nproc)" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports:" >&2
  for report in "$reports"/*; do
    echo "== $(basename "$report")" >&2
    cat "$report" >&2
  done
  status=1
fi
exit "$status"

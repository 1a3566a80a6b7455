#!/usr/bin/env bash
# Builds with ThreadSanitizer (GCC) and runs the whole Linux suite on that
# build: the read-ahead workers and the second thread of the large-stream
# check, in every case of the unit, end-to-end and fault tests. Any report of
# any process the suite starts fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$(nproc)"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
status=0
TSAN_OPTIONS="log_path=$reports/tsan" ctest --preset tsan || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "ThreadSanitizer reports:" >&2
  for report in "$reports"/*; do
    echo "== $(basename "$report")" >&2
    cat "$report" >&2
  done
  status=1
fi
exit "$status"

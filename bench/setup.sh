#!/usr/bin/env bash
# Installs what the benchmark needs beyond the build, on Debian 12 as root:
# the baselines (pigz; zlib-flate from qpdf), libdeflate, GNU time for peak
# memory, valgrind for instruction counts, and hyperfine and strace for
# looking closer by hand.
# Quick when everything is there: apt-get runs only for what is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
packages=(libdeflate-dev pigz qpdf time valgrind hyperfine strace python3)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench/setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

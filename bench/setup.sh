#!/usr/bin/env bash
# Installs what the benchmark needs beyond the build, on Debian 12 as root:
# the baselines (pigz; zlib-flate from qpdf), GNU time for peak
# memory, taskset (util-linux) for runs on fewer processors, valgrind for
# instruction counts, rclone and fuse3 (fusermount3)
# for the runs on a WebDAV mount, and hyperfine and strace for looking
# closer by hand.
# Quick when everything is there: apt-get runs only for what is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" pigz qpdf time util-linux valgrind rclone fuse3 hyperfine strace

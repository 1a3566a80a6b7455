#!/usr/bin/env bash
# The benchmark: installs what it needs (bench/setup.sh), then runs
# bench/run.py with the arguments given (see bench/run.py --help). The trees
# are kept in a temporary directory (by default $TMPDIR/quarvel-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/setup.sh"
exec python3 "$here/run.py" "$@"

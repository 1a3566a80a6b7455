#!/usr/bin/env bash
# Builds quarvel if needed and runs it with the arguments given. Without
# arguments it makes a small demo tree of compressed files in a temporary
# folder and restores it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
quarvel="$top/build/linux/quarvel"
if [ ! -x "$quarvel" ]; then
  echo "run.sh: building quarvel into build/linux (the first time takes a minute or so)" >&2
fi
(cd "$top" && cmake --preset linux >/dev/null)
# The build's progress goes to standard error, so that the program's own
# output stays apart from it.
cmake --build "$top/build/linux" --target quarvel -j"$(nproc)" >&2

if [ $# -gt 0 ]; then
  exec "$quarvel" "$@"
fi

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
python3 - "$demo" <<'PY'
import os, sys, zlib
root = sys.argv[1]
os.makedirs(os.path.join(root, "docs", "2026"))
files = {
    "readme.txt": b"Quarvel restores zlib-compressed files.\nThis one was compressed.\n",
    "notes.txt": b"This one was never compressed and is left alone.\n",
    "docs/report.json": b'{"title": "report", "pages": [1, 2, 3]}\n',
    "docs/2026/data.csv": b"day,value\n1,1\n2,4\n3,9\n",
}
for name, content in files.items():
    data = content if name == "notes.txt" else zlib.compress(content)
    with open(os.path.join(root, name), "wb") as f:
        f.write(data)
PY
cd "$demo"
echo "\$ quarvel ./        (in a demo tree, in a temporary folder)"
status=0
"$quarvel" ./ || status=$?
echo
echo "\$ head -n 2 readme.txt.extracted docs/2026/data.csv.extracted"
head -n 2 readme.txt.extracted docs/2026/data.csv.extracted
exit "$status"

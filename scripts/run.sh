#!/usr/bin/env bash
# Builds quarvel if needed and runs it with the arguments given. Without
# arguments it makes a small demo tree of compressed files in a temporary
# folder and restores it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
(cd "$top" && cmake --preset linux >/dev/null)
cmake --build "$top/build/linux" --target quarvel -j"$(nproc)" >/dev/null
quarvel="$top/build/linux/quarvel"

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
    "readme.txt.z": b"Quarvel restores zlib-compressed files.\n" * 3,
    "notes.txt": b"This one was never compressed and is left alone.\n",
    "docs/report.json.z": b'{"title": "report", "pages": [1, 2, 3]}\n' * 4,
    "docs/2026/data.csv.z": b"day,value\n" + b"".join(b"%d,%d\n" % (d, d * d % 97) for d in range(1, 31)),
}
for name, content in files.items():
    data = content if not name.endswith(".z") else zlib.compress(content)
    with open(os.path.join(root, name), "wb") as f:
        f.write(data)
PY
cd "$demo"
echo "\$ quarvel ./        (in a demo tree, in a temporary folder)"
"$quarvel" ./
echo
echo "Restored files:"
find . -name "*.extracted" | sort | while read -r f; do echo "== $f"; head -c 200 "$f"; done

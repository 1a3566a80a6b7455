#!/usr/bin/env python3
"""The script people write for the job: walk the tree, inflate every file
that begins 78 9C with zlib, write <name>.extracted beside it (content of at
most ten times the file's size, as quarvel). With --replace, rename that
over the file: the script people write to restore in place. Nothing is
flushed to disk: a crash soon after can leave a name holding an empty or
partly written file.

    extract.py DIR [--replace]
"""

import os
import sys
import zlib


def main(top, replace):
    for root, _dirs, files in os.walk(top):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                data = f.read()
            if len(data) < 4 or data[:2] != b"\x78\x9c":
                continue
            try:
                content = zlib.decompress(data)
            except zlib.error:
                continue
            if len(content) > 10 * len(data):
                continue
            with open(path + ".extracted", "wb") as f:
                f.write(content)
            if replace:
                os.replace(path + ".extracted", path)


if __name__ == "__main__":
    main(sys.argv[1], "--replace" in sys.argv[2:])

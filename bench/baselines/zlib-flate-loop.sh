#!/usr/bin/env bash
# The same loop over qpdf's zlib-flate, one process per file.
#   zlib-flate-loop.sh DIR
find "$1" -type f ! -name '*.extracted' -print0 |
  while IFS= read -r -d '' f; do
    zlib-flate -uncompress <"$f" >"$f.extracted" 2>/dev/null || rm -f -- "$f.extracted"
  done

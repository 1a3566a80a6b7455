#!/usr/bin/env bash
# The loop people type for the job: pigz -dz on every file of the tree, one
# process per file; what is not a zlib stream leaves no output.
#   pigz-loop.sh DIR
find "$1" -type f ! -name '*.extracted' -print0 |
  while IFS= read -r -d '' f; do
    pigz -dz <"$f" >"$f.extracted" 2>/dev/null || rm -f -- "$f.extracted"
  done

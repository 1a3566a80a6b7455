#!/usr/bin/env bash
# Builds with ThreadSanitizer (GCC) and runs the whole Linux suite on that
# build: the threads that restore files ahead of their turn and the second
# thread of the large-stream check, in every case of the unit, end-to-end
# and fault tests. Any report fails the run.
exec "$(dirname "$0")/sanitized-suite.sh" tsan TSAN

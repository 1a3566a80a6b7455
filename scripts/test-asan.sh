#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer (GCC) and runs
# the whole Linux suite on that build: unit, end-to-end, fault and
# kill-anywhere tests. Any sanitizer report fails the run.
exec "$(dirname "$0")/sanitized-suite.sh" asan ASAN UBSAN

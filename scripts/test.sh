#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the native suite, the
# same suite under the sanitizers, and a minute of fuzzing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh all
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$(nproc)"
ctest --preset linux
# The Windows program, from the same sources, under Wine.
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j"$(nproc)"
ctest --preset mingw
scripts/test-packages.sh
# The same suite under AddressSanitizer and UBSan, then a minute of fuzzing.
scripts/test-asan.sh
scripts/fuzz.sh 60

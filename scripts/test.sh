#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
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

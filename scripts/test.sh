#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the native suite (GCC,
# and clang without the fault tests), the Windows suite under Wine, the
# package checks, the native suite under the sanitizers (threads included),
# and a minute of fuzzing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh all
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$(nproc)"
ctest --preset linux
# The same sources built by clang, warnings as errors: the unit, end-to-end
# and corpus tests (the fault tests and the WebDAV round trip run above).
cmake --preset clang >/dev/null
cmake --build --preset clang -j"$(nproc)"
ctest --preset clang
# The Windows program, from the same sources, under Wine. Now and then Wine
# fails to start a program at all (the test ends within a few hundredths of
# a second, before the program prints anything): a failed test is run once
# more, and a test that fails twice fails the run.
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j"$(nproc)"
ctest --preset mingw --repeat until-pass:2
scripts/test-packages.sh
# The same suite under AddressSanitizer and UBSan, under ThreadSanitizer,
# then a minute of fuzzing.
scripts/test-asan.sh
scripts/test-tsan.sh
scripts/fuzz.sh 60

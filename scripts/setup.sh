#!/usr/bin/env bash
# Installs what building and testing need, on Debian 12 as root. Quick when
# everything is already there: apt-get runs only for packages that are missing.
#   scripts/setup.sh            the native build and its tests
#   scripts/setup.sh all        everything the full test run needs
#   scripts/setup.sh NAME...    the native build and these packages too
set -euo pipefail

# libdeflate is the faster inflater on Linux (zlib serves without it).
packages=(cmake make g++ zlib1g-dev libdeflate-dev libgtest-dev googletest python3)
for word in "$@"; do
  [ "$word" = all ] || packages+=("$word")
done
if [ "${1:-}" = all ]; then
  # the Windows program, cross-built and tested under Wine
  packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64)
  # packages and their checks (lintian), the manual page, the WebDAV round trip
  packages+=(dpkg-dev lintian unzip groff-base man-db rclone qpdf pigz)
  # The clang build, the fuzzer (clang with libFuzzer) and the fault tests
  # (chattr); the sanitizer suite needs only g++.
  packages+=(clang libclang-rt-14-dev e2fsprogs)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

#!/usr/bin/env bash
# Builds the packages from built trees and checks that they hold what they
# should and that the packaged program runs.
#
#   scripts/test-packages.sh [linux-build-dir [mingw-build-dir]]
#
# Linux (build/linux by default): the .deb lists the program, the manual
# page and the docs (with the copyright file and the changelog), carries the
# project's version in its control file and its changelog, names a
# maintainer with an address, passes lintian without an error, its
# dependencies are met here (apt-get -s), and the program unpacked from it
# (dpkg -x, nothing is installed) restores a small tree and prints the banner
# of that version; the .tar.gz holds the same files under one folder.
# Windows (build/mingw by default, when it holds a built quarvel.exe): the
# .zip holds quarvel.exe, README.md and LICENSE at its top and nothing else
# (but libdeflate's notice, LICENSE.libdeflate, when the program carries it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
linux=${1:-$top/build/linux}
mingw=${2:-$top/build/mingw}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "test-packages: FAIL: $*" >&2
  exit 1
}
step() { echo "test-packages: $*"; }
# Runs a command quietly; shows what it said only when it fails.
quiet() {
  "$@" >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    fail "$*"
  }
}

start=$(date +%s)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $linux/CMakeCache.txt (configure and build first)"

# --- .deb and .tar.gz --------------------------------------------------------
quiet cpack -G "DEB;TGZ" --config "$linux/CPackConfig.cmake" -B "$work/packages"
deb=$(ls "$work/packages"/quarvel_"$version"_*.deb 2>/dev/null) || fail "no .deb of version $version"
tgz=$(ls "$work/packages"/quarvel-"$version"-Linux.tar.gz 2>/dev/null) || fail "no .tar.gz of version $version"
step "built $(basename "$deb") and $(basename "$tgz")"

dpkg -c "$deb" | awk '{print $1, $6}' | sed 's/^/  /'
listing=$(dpkg -c "$deb" | awk '{print $1, $6}')
for entry in "-rwxr-xr-x ./usr/bin/quarvel" \
  "-rw-r--r-- ./usr/share/man/man1/quarvel.1.gz" \
  "-rw-r--r-- ./usr/share/doc/quarvel/README.md" \
  "-rw-r--r-- ./usr/share/doc/quarvel/LICENSE" \
  "-rw-r--r-- ./usr/share/doc/quarvel/copyright" \
  "-rw-r--r-- ./usr/share/doc/quarvel/changelog.gz"; do
  grep -qxF -- "$entry" <<<"$listing" || fail ".deb lacks $entry"
done

[ "$(dpkg-deb -f "$deb" Package)" = quarvel ] || fail ".deb package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail ".deb version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'zlib1g' <<<"$depends" || fail ".deb does not depend on zlib1g: $depends"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
grep -qE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$maintainer" || fail ".deb maintainer has no address: $maintainer"
step "Version: $version; Depends: $depends; Maintainer: $maintainer"

# lintian, Debian's package checker: any error fails; its other findings are
# shown, all but its notice that it would rather not run as root.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh all installs it)"
lintian_status=0
lintian --fail-on error --display-info "$deb" >"$work/lintian" 2>&1 || lintian_status=$?
grep -v '^running with root privileges is not recommended!$' "$work/lintian" | sed 's/^/  /' || true
[ "$lintian_status" -eq 0 ] || fail "lintian found errors in $(basename "$deb")"
step "lintian: no errors"

# Would it install here? apt-get only simulates; it must need nothing else.
if command -v apt-get >/dev/null; then
  plan=$(timeout 120 apt-get install -s -q "$deb" 2>&1) || {
    echo "$plan" >&2
    fail "apt-get -s install of the .deb"
  }
  others=$(grep '^Inst ' <<<"$plan" | grep -v '^Inst quarvel ' || true)
  [ -z "$others" ] || fail "the .deb needs packages that are not installed: $others"
  step "apt-get -s install: dependencies met"
fi

# The packaged manual page is the one in the sources, and renders cleanly.
root="$work/root"
dpkg -x "$deb" "$root"
# So are the copyright file and the changelog, whose latest entry is this
# version.
cmp -s "$root/usr/share/doc/quarvel/copyright" "$top/doc/copyright" ||
  fail "the packaged copyright file differs from doc/copyright"
cmp -s <(gzip -dc "$root/usr/share/doc/quarvel/changelog.gz") "$top/doc/changelog" ||
  fail "the packaged changelog differs from doc/changelog"
changelog_version=$(dpkg-parsechangelog -l "$top/doc/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "the latest entry of doc/changelog is $changelog_version, not $version"
cmp -s <(gzip -dc "$root/usr/share/man/man1/quarvel.1.gz") "$top/doc/quarvel.1" ||
  fail "the packaged manual page differs from doc/quarvel.1"
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings=all -l "$root/usr/share/man/man1/quarvel.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l of the packaged page: $warnings"
fi

# The unpacked program restores a small tree.
tree="$work/tree"
python3 - "$tree" <<'PY'
import os, sys, zlib
root = sys.argv[1]
os.makedirs(os.path.join(root, "sub"))
# Content that compresses less than tenfold, so that it is restored.
files = {"a.z": b"".join(b"%d alpha\n" % (i * i) for i in range(40)),
         "sub/c.z": b"".join(b"%d gamma\n" % (i * 7919 % 1000) for i in range(40))}
for name, content in files.items():
    with open(os.path.join(root, name), "wb") as f:
        f.write(zlib.compress(content))
    with open(os.path.join(root, name + ".expected"), "wb") as f:
        f.write(content)
with open(os.path.join(root, "b.txt"), "wb") as f:
    f.write(b"left alone\n")
PY
(cd "$work" && timeout 60 "$root/usr/bin/quarvel" tree/ >"$work/out") || fail "packaged quarvel exited with $?"
[ "$(head -n1 "$work/out")" = "Quarvel, version $version" ] || fail "banner: $(head -n1 "$work/out")"
for f in a.z sub/c.z; do
  cmp -s "$tree/$f.extracted" "$tree/$f.expected" || fail "packaged quarvel did not restore $f"
done
[ ! -e "$tree/b.txt.extracted" ] || fail "packaged quarvel wrote b.txt.extracted"
step "unpacked usr/bin/quarvel restored the test tree"

tar -tzf "$tgz" >"$work/tgz-list"
for entry in bin/quarvel share/man/man1/quarvel.1.gz share/doc/quarvel/README.md share/doc/quarvel/LICENSE \
  share/doc/quarvel/copyright share/doc/quarvel/changelog.gz; do
  grep -qxF "quarvel-$version-Linux/$entry" "$work/tgz-list" || fail ".tar.gz lacks $entry"
done
step ".tar.gz holds bin/quarvel, the manual page and the docs"

# --- .zip --------------------------------------------------------------------
if [ -f "$mingw/CPackConfig.cmake" ] && [ -f "$mingw/quarvel.exe" ]; then
  quiet cpack -G ZIP --config "$mingw/CPackConfig.cmake" -B "$work/zip"
  zip=$(ls "$work/zip"/quarvel-"$version"-*.zip 2>/dev/null) || fail "no .zip of version $version"
  unzip -l "$zip" | sed 's/^/  /'
  entries=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
  # With libdeflate built in, its notice goes along.
  [ "$entries" = "LICENSE README.md quarvel.exe " ] ||
    [ "$entries" = "LICENSE LICENSE.libdeflate README.md quarvel.exe " ] || fail ".zip holds: $entries"
  step "built $(basename "$zip"): $entries"
else
  step "zip: skipped, no Windows build in $mingw (cmake --preset mingw && cmake --build --preset mingw)"
fi

step "passed in $(($(date +%s) - start)) s"

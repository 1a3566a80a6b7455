#!/usr/bin/env bash
# Installs what building and testing need, on Debian 12 as root. Quick when
# everything is already there: apt-get runs only for packages that are missing.
#   scripts/setup.sh            the native build and its tests
#   scripts/setup.sh all        everything the full test run needs, libdeflate
#                               for the Windows program included (built from
#                               Debian's source package into build/deps)
#   scripts/setup.sh NAME...    the native build and these packages too
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# libdeflate is the faster inflater on Linux (zlib serves without it).
packages=(cmake make g++ zlib1g-dev libdeflate-dev libacl1-dev libgtest-dev googletest python3)
for word in "$@"; do
  [ "$word" = all ] || packages+=("$word")
done
if [ "${1:-}" = all ]; then
  # the Windows program, cross-built and tested under Wine
  packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64)
  # packages and their checks (lintian), the manual page, the WebDAV round trip
  packages+=(dpkg-dev lintian unzip groff-base man-db rclone qpdf pigz)
  # The clang build, the fuzzer (clang with libFuzzer) and the fault tests
  # (chattr, setfacl); the sanitizer suite needs only g++.
  packages+=(clang libclang-rt-14-dev e2fsprogs acl)
  # a folder that does not tell case apart, for the fault tests (FUSE)
  packages+=(libfuse3-dev fuse3 pkg-config)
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

[ "${1:-}" = all ] || exit 0

# ---------------------------------------------------------------------------
# libdeflate for the Windows program. Debian builds it for Linux only, so its
# source package is fetched into build/deps/src and the static library built
# with the MinGW-w64 compiler into build/deps/mingw (include/, lib/), where
# the mingw preset looks for it. Nothing is done once the library is there.
deps="$top/build/deps"
prefix="$deps/mingw"
if [ -f "$prefix/lib/libdeflate.a" ] && [ -f "$prefix/include/libdeflate.h" ] &&
  [ -f "$prefix/share/doc/libdeflate/COPYING" ]; then
  exit 0
fi

# The enabled stanzas of deb822 source files (/etc/apt/sources.list.d/*.sources).
#   mode=has     exits 0 when one of them gives source packages (deb-src)
#   mode=derive  prints a deb-src stanza for each that gives binary ones
stanzas() {
  awk -v mode="$1" '
    BEGIN { RS = ""; FS = "\n" }
    {
      types = ""; enabled = 1; out = ""
      for (i = 1; i <= NF; i++) {
        line = $i
        if (line ~ /^#/) continue
        field = tolower(line)
        if (field ~ /^types:/) {
          types = " " substr(line, 7) " "
          gsub(/[ \t]+/, " ", types)
          line = "Types: deb-src"
        } else if (field ~ /^enabled:[ \t]*no/) {
          enabled = 0
        }
        out = out line "\n"
      }
      if (!enabled) next
      if (mode == "has" && types ~ / deb-src /) found = 1
      if (mode == "derive" && types ~ / deb /) printf "%s\n", out
    }
    END { if (mode == "has") exit !found }' "${@:2}"
}

one_line_lists() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && echo "$f"
  done
}

deb822_lists() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && echo "$f"
  done
}

have_deb_src() {
  local lists
  mapfile -t lists < <(one_line_lists)
  if [ ${#lists[@]} -gt 0 ] && grep -qE '^[[:space:]]*deb-src[[:space:]]' "${lists[@]}"; then
    return 0
  fi
  mapfile -t lists < <(deb822_lists)
  [ ${#lists[@]} -gt 0 ] && stanzas has "${lists[@]}"
}

# Source entries for the archives the binary packages come from: each deb
# entry repeated as deb-src, in a file of its own.
add_deb_src() {
  local lists derived
  mapfile -t lists < <(one_line_lists)
  if [ ${#lists[@]} -gt 0 ]; then
    derived=$(sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "${lists[@]}")
    if [ -n "$derived" ]; then
      echo "setup: adding source entries to /etc/apt/sources.list.d/quarvel-deb-src.list" >&2
      printf '# Source packages (apt-get source), added by the quarvel build setup (scripts/setup.sh)\n%s\n' \
        "$derived" >/etc/apt/sources.list.d/quarvel-deb-src.list
    fi
  fi
  mapfile -t lists < <(deb822_lists)
  if [ ${#lists[@]} -gt 0 ]; then
    derived=$(stanzas derive "${lists[@]}")
    if [ -n "$derived" ]; then
      echo "setup: adding source entries to /etc/apt/sources.list.d/quarvel-deb-src.sources" >&2
      printf '# Source packages (apt-get source), added by the quarvel build setup (scripts/setup.sh)\n%s\n' \
        "$derived" >/etc/apt/sources.list.d/quarvel-deb-src.sources
    fi
  fi
}

# The unpacked source tree, newest version first; empty when there is none.
source_tree() {
  local dir
  for dir in "$deps"/src/libdeflate-*/; do
    if [ -f "$dir/libdeflate.h" ] && [ -d "$dir/lib" ]; then
      echo "${dir%/}"
    fi
  done | sort -rV | head -n 1
}

src=$(source_tree)
if [ -z "$src" ]; then
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-cache showsrc libdeflate 2>/dev/null | grep -q '^Package:'; then
    have_deb_src || add_deb_src
    apt-get update -q >&2
  fi
  mkdir -p "$deps/src"
  echo "setup: fetching libdeflate's source package into build/deps/src" >&2
  (cd "$deps/src" && apt-get source -q libdeflate >&2)
  src=$(source_tree)
  if [ -z "$src" ]; then
    echo "setup: apt-get source libdeflate left no source tree in $deps/src" >&2
    exit 1
  fi
fi

# The library, compiled as libdeflate's own Makefile compiles it (its flags),
# from every C file under lib/: the formats, and the CPU feature detection
# that picks the SIMD code at run time. No LIBDEFLATE_DLL: a static library,
# linked into quarvel.exe.
cc=$(command -v x86_64-w64-mingw32-gcc-posix || command -v x86_64-w64-mingw32-gcc || true)
if [ -z "$cc" ]; then
  echo "setup: the MinGW-w64 C compiler (x86_64-w64-mingw32-gcc) is missing" >&2
  exit 1
fi
echo "setup: building libdeflate ${src##*/libdeflate-} for Windows into build/deps/mingw" >&2
objects="$deps/obj"
rm -rf "$objects"
mkdir -p "$objects"
for c in "$src"/lib/*.c "$src"/lib/*/*.c; do
  name=${c#"$src"/lib/}
  "$cc" -O2 -fomit-frame-pointer -std=c99 -fvisibility=hidden -D_ANSI_SOURCE -I"$src" \
    -c "$c" -o "$objects/${name//\//_}.o"
done
# Its licence goes with it: quarvel.exe carries libdeflate's code.
mkdir -p "$prefix/include" "$prefix/lib" "$prefix/share/doc/libdeflate"
cp "$src/libdeflate.h" "$prefix/include/libdeflate.h"
cp "$src/COPYING" "$prefix/share/doc/libdeflate/COPYING"
rm -f "$prefix/lib/libdeflate.a.new"
x86_64-w64-mingw32-ar rcs "$prefix/lib/libdeflate.a.new" "$objects"/*.o
mv "$prefix/lib/libdeflate.a.new" "$prefix/lib/libdeflate.a"
rm -rf "$objects"

#!/bin/sh
# Starts one wineserver for the whole test run and prepares the Wine prefix
# (the first time this takes a few seconds). Without a server that outlives
# each test, every wine start pays for booting Wine's services again.
#
# Every descriptor is detached: ctest waits for whoever still holds its
# output pipe, and the server lives on after this script.
set -e
wineserver=${1:-wineserver}
wineboot=${2:-wineboot}
: "${WINEPREFIX:?WINEPREFIX must name the prefix the tests use}"
mkdir -p "$WINEPREFIX"
# -p 60: stay up between tests, and go away a minute after the last one
# even if the stop step never runs. It refuses to start when a server for
# the prefix is already running, which serves as well.
"$wineserver" -p 60 </dev/null >/dev/null 2>&1 || :
"$wineboot" -i </dev/null >/dev/null 2>&1

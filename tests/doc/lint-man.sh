#!/bin/sh
# Lints a manual page: groff with every warning on must say nothing, and
# man must render it without a word on standard error.
#   lint-man.sh PAGE            (exit 77: skipped, groff is not installed)
set -u
page=$1
if ! command -v groff >/dev/null 2>&1; then
  echo "skipped: groff is not installed (scripts/setup.sh all installs groff-base)"
  exit 77
fi
status=0
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  printf 'groff -man -ww -z %s:\n%s\n' "$page" "$warnings"
  status=1
fi
if command -v man >/dev/null 2>&1; then
  warnings=$(MANWIDTH=80 man --warnings=all -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    printf 'man -l %s:\n%s\n' "$page" "$warnings"
    status=1
  fi
else
  echo "note: man is not installed; checked with groff only"
fi
[ $status -eq 0 ] && echo "$page: no warnings"
exit $status

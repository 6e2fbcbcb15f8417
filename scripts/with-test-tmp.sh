#!/usr/bin/env bash
# Runs a test command with TMPDIR set to a fresh directory below the build
# tree, then fails when the run left anything behind there, and lists it:
# every test removes what it creates, also what a killed child created.
# Usage: scripts/with-test-tmp.sh BUILD COMMAND [ARGS...]
set -uo pipefail
build=${1:?build directory}
shift
mkdir -p "$build"
tmp="$(cd "$build" && pwd)/test-tmp"
rm -rf "$tmp"
mkdir -p "$tmp"
TMPDIR=$tmp "$@"
rc=$?
if [ -n "$(find "$tmp" -mindepth 1 -maxdepth 1 -print -quit)" ]; then
  echo "The tests left these behind in $tmp:" >&2
  find "$tmp" -mindepth 1 -maxdepth 1 -exec du -sh {} + >&2
  rc=1
fi
exit $rc

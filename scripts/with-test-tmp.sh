#!/usr/bin/env bash
# Runs a test command with TMPDIR set to a fresh directory below the build
# tree, then fails when the run left anything behind there, and lists it:
# every test removes what it creates, also what a killed child created.
# Usage: scripts/with-test-tmp.sh BUILD COMMAND [ARGS...]
# TEST_RUN_NAME (default "test") names the directory and the run's files, so
# two runs can share a tree side by side.
set -uo pipefail
build=${1:?build directory}
shift
mkdir -p "$build"
name=${TEST_RUN_NAME:-test}
tmp="$(cd "$build" && pwd)/$name-tmp"
rm -rf "$tmp"
mkdir -p "$tmp"
stamp=$build/.$name-run-start
touch "$stamp"
# Why the run failed, in a few lines, kept for the summary at the end of a
# CI log (.ci/run).
failures=$build/.$name-run-failures
rm -f "$failures"
# The least memory available during the run, for the report of a failure.
low=$build/.$name-run-memory
awk '/MemAvailable/ { print $2 }' /proc/meminfo >"$low"
( while sleep 1; do
    now=$(awk '/MemAvailable/ { print $2 }' /proc/meminfo)
    [ "$now" -ge "$(cat "$low")" ] || echo "$now" >"$low"
  done ) &
sampler=$!
# A copy of the output, for how each failed test ended (ctest's log does
# not say whether it crashed or timed out).
output=$build/.$name-run-output
TMPDIR=$tmp "$@" 2>&1 | tee "$output"
rc=$?
kill "$sampler" 2>/dev/null
if [ "$rc" -ne 0 ]; then
  # Last, where a CI log's tail still shows it.
  if [ "$(find "$build/Testing/Temporary" -maxdepth 1 -name LastTestsFailed.log -newer "$stamp" 2>/dev/null)" ]; then
    python3 "$(dirname "$0")/failed-tests.py" "$build" "$output" >>"$failures"
  else
    echo "'$*' failed ($rc) with no failed test recorded" >>"$failures"
  fi
fi
if [ -n "$(find "$tmp" -mindepth 1 -maxdepth 1 -print -quit)" ]; then
  echo "The tests left these behind in $tmp:" >>"$failures"
  find "$tmp" -mindepth 1 -maxdepth 1 -exec du -sh {} + 2>/dev/null | head -20 >>"$failures"
  rc=1
fi
if [ "$rc" -ne 0 ]; then
  echo "disk free: $(df -h --output=avail "$build" | tail -1 | tr -d ' '); least memory available:" \
    "$(awk '{ printf "%.1f GiB", $1 / 1048576 }' "$low") of $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo);" \
    "cores: $(nproc); processes killed for memory: $(dmesg 2>/dev/null | grep -c -i 'out of memory' || true)" >>"$failures"
  cat "$failures" >&2
fi
rm -f "$stamp" "$low" "$output"
exit $rc

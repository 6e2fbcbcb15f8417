#!/usr/bin/env bash
# Runs every libFuzzer target of a VELTRIX_FUZZ build for SECONDS each, in
# parallel, starting from its committed corpus. New inputs go to a scratch
# corpus below the build tree, so the committed one changes only by hand;
# a crash leaves its input in BUILD/fuzz-artifacts/<target>/ to be added to
# fuzz/corpus/<target>/ with the fix.
# Usage: scripts/run-fuzz.sh BUILD SECONDS [JOBS]; FUZZ_SEED fixes libFuzzer's
# seed so a CI run mutates the same way each time.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Absolute, since a target may change its working directory.
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:?seconds per target}
jobs=${3:-$(nproc)}

targets=()
for exe in "$build"/fuzz/fuzz_*; do
  # Programs only: a shared precompiled header leaves a directory beside them.
  [ -f "$exe" ] && [ -x "$exe" ] && targets+=("$(basename "$exe")")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzz: no fuzz targets in $build/fuzz" >&2
  exit 1
fi

run_one() {
  local exe=$1 name=${1#fuzz_}
  # Targets built from one source share its corpus (fuzz/CMakeLists.txt
  # writes which); fuzz/corpus/<corpus>.options adds flag=value lines.
  local corpus_name
  corpus_name=$(awk -v t="$exe" '$1 == t { print $2 }' "$build/fuzz/corpora.txt" 2>/dev/null)
  : "${corpus_name:=$name}"
  local scratch="$build/fuzz-scratch/$name" artifacts="$build/fuzz-artifacts/$name/"
  local corpus="$root/fuzz/corpus/$corpus_name" options="$root/fuzz/corpus/$corpus_name.options"
  local log="$build/fuzz-logs/$name.log"
  mkdir -p "$scratch" "$artifacts" "$(dirname "$log")"
  local seeds=()
  [ -d "$corpus" ] && seeds+=("$corpus")
  local seed=()
  [ -n "${FUZZ_SEED:-}" ] && seed=(-seed="$FUZZ_SEED")
  local flags=() line asan=${ASAN_OPTIONS:-}
  if [ -f "$options" ]; then
    while read -r line; do
      line=${line%%#*}
      line=${line//[[:space:]]/}
      [ -z "$line" ] && continue
      flags+=("-$line")
      # libFuzzer's flag covers its checks between inputs; the one at exit
      # is LeakSanitizer's own.
      [ "$line" = detect_leaks=0 ] && asan="${asan:+$asan:}detect_leaks=0"
    done <"$options"
  fi
  if ASAN_OPTIONS=$asan "$build/fuzz/$exe" "${seed[@]}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -max_len=65536 \
       "${flags[@]}" -artifact_prefix="$artifacts" -print_final_stats=1 "$scratch" "${seeds[@]}" >"$log" 2>&1; then
    echo "PASS $name ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "FAIL $name (see $log)"
    tail -40 "$log"
    return 1
  fi
}
export -f run_one
for sym in /usr/lib/llvm-16/bin/llvm-symbolizer /usr/bin/llvm-symbolizer-16 /usr/bin/llvm-symbolizer; do
  if [ -x "$sym" ]; then export ASAN_SYMBOLIZER_PATH=$sym; break; fi
done
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export build seconds root FUZZ_SEED

results=$(printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}')
echo "$results"
passed=$(grep -c '^PASS' <<<"$results")
failed=$(grep -c '^FAIL' <<<"$results")
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

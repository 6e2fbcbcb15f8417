#!/usr/bin/env bash
# Compiler and linker launcher that appends the CPU seconds (user + system)
# of every compile and link to CPU_TIMES_LOG: what a tree costs, whatever
# else the machine is running. The tree takes it in ccache's place (its
# CMakeLists set the compiler launcher from CCACHE_PROGRAM):
#   CCACHE_DISABLE=1 cmake -S . -B T <flags> -DCCACHE_PROGRAM=$PWD/scripts/cpu-times.sh \
#     -DCMAKE_CXX_LINKER_LAUNCHER=$PWD/scripts/cpu-times.sh
#   CPU_TIMES_LOG=/tmp/t.log ninja -C T
#   scripts/cpu-times.sh --sum /tmp/t.log     # seconds per target, largest first
set -uo pipefail
if [ "${1:-}" = --sum ]; then
  awk '{
    t = $3
    if (match(t, /CMakeFiles\/[^\/]+\.dir\//)) t = substr(t, RSTART + 11, RLENGTH - 16)
    else t = "link"
    s[t] += $1 + $2; total += $1 + $2
  } END {
    for (t in s) printf "%8.0f %s\n", s[t], t
    printf "%8.0f total\n", total
  }' "${2:?log file}" | sort -rn
  exit 0
fi
out=-
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
times=$(mktemp)
/usr/bin/time -f '%U %S' -o "$times" "$@"
rc=$?
echo "$(tail -1 "$times") $out" >>"${CPU_TIMES_LOG:-cpu-times.log}"
rm -f "$times"
exit $rc

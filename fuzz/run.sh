#!/usr/bin/env bash
# Builds the libFuzzer targets with clang through CMake (MD_FUZZ: address and undefined-behaviour
# sanitizers, the project's own libraries) and runs them all at once, each for the given number of seconds, starting
# from the seed corpus in fuzz/corpus/<target> (copied: the seeds in the repository stay as
# they are). A crash leaves its input in the output directory and fails the run.
# Usage: fuzz/run.sh [SECONDS] [OUTPUT_DIR]     (defaults: 60, build-fuzz at the top)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
seconds=${1:-60}
out=${2:-$top/build-fuzz}
cxx=${CXX_FUZZ:-clang++}
cc=${CC_FUZZ:-clang}
if ! command -v "$cxx" >/dev/null || ! command -v "$cc" >/dev/null; then
  echo "fuzz: $cxx or $cc not found (.ci/setup.d/reliability.sh installs clang)" >&2
  exit 1
fi

mkdir -p "$out"
echo "fuzz: building the targets of fuzz/CMakeLists.txt"
cmake -S "$top" -B "$out" -DMD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DMD_BENCH=OFF -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log" >&2; echo "fuzz: configure failed" >&2; exit 1; }
cmake --build "$out" -j"$(nproc)" --target fuzz >"$out/build.log" 2>&1 ||
  { tail -40 "$out/build.log" >&2; echo "fuzz: build failed" >&2; exit 1; }
# The targets are named in fuzz/CMakeLists.txt only; the build writes their list.
mapfile -t targets <"$out/fuzz/targets.txt"

pids=()
for t in "${targets[@]}"; do
  rm -rf "$out/corpus-$t" "$out/crashes-$t" "$out/tmp-$t"
  mkdir -p "$out/corpus-$t" "$out/crashes-$t"
  cp "$here/corpus/$t"/* "$out/corpus-$t/"
  max_len=4096
  [ "$t" = maildirsize ] && max_len=12000
  # The parse warning of quota strings goes to standard error for every unparsable number;
  # close_fd_mask=2 silences the target's standard error but keeps libFuzzer's own reports.
  quiet=()
  case "$t" in quota_string | maildirsize) quiet=(-close_fd_mask=2) ;; esac
  mkdir -p "$out/tmp-$t"
  TMPDIR="$out/tmp-$t" UBSAN_OPTIONS=print_stacktrace=1 "$out/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=$max_len -print_final_stats=1 "${quiet[@]}" \
    -artifact_prefix="$out/crashes-$t/" "$out/corpus-$t" "$here/corpus/$t" \
    >"$out/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$' || true)
  crashes=$(ls "$out/crashes-$t" | wc -l)
  echo "fuzz: $t $status: ${execs:-?} executions in ${seconds}s, $crashes crash inputs, corpus $(ls "$out/corpus-$t" | wc -l)"
  if [ "$status" = FAILED ]; then
    tail -40 "$out/$t.log"
  fi
done
exit $failed

#!/usr/bin/env bash
# Smoke run of the benchmarks on the CI build: every script and micro-benchmark runs end to end
# with small counts (a few seconds), so that they keep working. No timing is judged here; the
# scripts fail only when a command under test did not deliver what it should have.
set -euo pipefail
cd "$(dirname "$0")/../.."
export BENCH_BUILD="${BENCH_BUILD:-build}"
bench/deliveries --smoke
bench/scale --smoke
bench/memory --smoke
bench/lmtp --smoke
bench/policy --smoke
log="$(mktemp)"
if ! "$BENCH_BUILD/bench/quota-bench" --benchmark_min_time=0.01 >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
rm -f "$log"
echo "bench smoke run: ok"

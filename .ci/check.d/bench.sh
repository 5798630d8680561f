#!/usr/bin/env bash
# Smoke run of the benchmarks on the CI build: every script and micro-benchmark runs end to end
# with small counts (a few seconds), so that they keep working. No timing is judged here; the
# scripts fail only when a command under test did not deliver what it should have.
set -euo pipefail
cd "$(dirname "$0")/../.."
export BENCH_BUILD="${BENCH_BUILD:-build}"
pictures="$(mktemp -d)"
bench/deliveries --smoke
bench/scale --smoke --data "$pictures/rebuild.dat"
bench/memory --smoke
bench/lmtp --smoke --data "$pictures/lmtp.json"
bench/draw --lmtp "$pictures/lmtp.json" --scale "$pictures/rebuild.dat" --out "$pictures"
for picture in lmtp-sessions lmtp-recipients lmtp-big rebuild; do
  python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' \
    "$pictures/$picture.svg"
done
rm -rf "$pictures"
bench/policy --smoke
if [ "$(id -u)" = 0 ]; then
  bench/flushes --smoke
fi
log="$(mktemp)"
if ! "$BENCH_BUILD/bench/quota-bench" --benchmark_min_time=0.01 >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
rm -f "$log"
echo "bench smoke run: ok"

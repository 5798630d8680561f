#!/usr/bin/env bash
# Runs every libFuzzer target (quota string, maildirsize, file-name rules, argument scan) for
# about a minute, all at once; a crash fails the check (fuzz/run.sh keeps the input).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash fuzz/run.sh "${FUZZ_SECONDS:-60}" build-fuzz

#!/usr/bin/env bash
# Every C and C++ file follows .clang-format.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
install_missing clang-format
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "formatting ok"

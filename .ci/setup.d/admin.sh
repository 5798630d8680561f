#!/usr/bin/env bash
# Installs the manual-page linter that .ci/check.d/install.sh runs on every page.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
install_missing mandoc

#!/usr/bin/env bash
# Installs the manual-page linter that .ci/check.d/admin-man.sh runs on maildir-quota.1.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
install_missing mandoc

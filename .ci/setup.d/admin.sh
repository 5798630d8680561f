#!/usr/bin/env bash
# Installs the manual-page linter that .ci/check.d/admin-man.sh runs on maildir-quota.1, when it
# is missing.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

if command -v mandoc >/dev/null 2>&1; then
  echo "mandoc present"
  exit 0
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends mandoc

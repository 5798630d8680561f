#!/usr/bin/env bash
# Installs what .ci/check.d/package.sh needs to build and lint the Debian package.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
install_missing debhelper devscripts dpkg-dev fakeroot lintian

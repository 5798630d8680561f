#!/usr/bin/env bash
# Installs the zone database: the date tests of the over-quota warning run under named zones
# (Europe/Berlin, Asia/Kolkata, America/New_York, America/St_Johns).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
install_missing tzdata

#!/usr/bin/env bash
# Installs the zone database when it is missing: the date tests of the over-quota warning run
# under named zones (Europe/Berlin, Asia/Kolkata, America/New_York, America/St_Johns).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

if dpkg -s tzdata >/dev/null 2>&1 && [ -e /usr/share/zoneinfo/Europe/Berlin ]; then
  echo "tzdata present"
  exit 0
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends tzdata

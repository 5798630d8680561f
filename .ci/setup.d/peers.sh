#!/usr/bin/env bash
# Installs what the peer tests and the package check need when it is missing: Postfix, Dovecot
# (IMAP server, LDA, doveadm) and the manual-page linter. Postfix is preseeded with "No
# configuration", and no service is started by the installation, so nothing listens and no
# mail is sent until a test starts its own instance on loopback.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

need=()
for pkg in postfix dovecot-core dovecot-imapd mandoc python3; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -eq 0 ]; then
  echo "peer packages present"
  exit 0
fi

# The maintainer scripts must not start the daemons: a policy-rc.d that refuses every start,
# only for the time of this installation and only when the machine has none of its own.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
fi
trap '[ "$own_policy" = 1 ] && rm -f "$policy"' EXIT

echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}"

#!/usr/bin/env bash
# Installs what the peer tests and the package check need when it is missing: Postfix, Dovecot
# (IMAP server, LDA, doveadm) and ip (the stock Postfix test brings up loopback in a network
# namespace of its own); python3 comes with the build (.ci/run), the manual-page linter with
# admin.sh. Postfix is preseeded with "No
# configuration", so nothing listens and no mail is sent until a test starts its own instance
# on loopback.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
install_missing postfix dovecot-core dovecot-imapd iproute2

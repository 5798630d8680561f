#!/usr/bin/env bash
# Lints the manual page of maildir-lmtpd (style messages included) and checks that the install
# rules put the command in sbin, its page in share/man/man8 and its two systemd units in place.
set -euo pipefail
cd "$(dirname "$0")/../.."

mandoc -Tlint -Wstyle man/maildir-lmtpd.8

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build --prefix "$prefix" >/dev/null
for f in sbin/maildir-lmtpd share/man/man8/maildir-lmtpd.8 \
  lib/systemd/system/maildir-lmtpd.socket lib/systemd/system/maildir-lmtpd.service; do
  if [ ! -e "$prefix/$f" ]; then
    echo "not installed: $f" >&2
    exit 1
  fi
done
echo "maildir-lmtpd manual page and install rules fine"

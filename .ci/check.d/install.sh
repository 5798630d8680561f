#!/usr/bin/env bash
# Installs the built tree into a scratch prefix and checks, for each command in the table, that
# it lands where it belongs with its manual page, that the page lints clean (style messages
# included), that a command with --version answers it, and that any other file that goes with it
# is in place.
set -euo pipefail
cd "$(dirname "$0")/../.."

# command       directory page                  --version  other installed files
table=(
  "maildir-deliver bin  man1/maildir-deliver.1 no"
  "maildir-quota   bin  man1/maildir-quota.1   yes"
  "maildir-lmtpd   sbin man8/maildir-lmtpd.8   yes lib/systemd/system/maildir-lmtpd.socket lib/systemd/system/maildir-lmtpd.service lib/systemd/system/maildir-quota-status.socket lib/systemd/system/maildir-quota-status.service"
)

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build --prefix "$prefix" >/dev/null
failed=0
for row in "${table[@]}"; do
  read -r command dir page version others <<<"$row"
  mandoc -Tlint -Wstyle "man/${page#*/}" || { echo "$command: man/${page#*/} does not lint" >&2; failed=1; }
  for f in "$dir/$command" "share/man/$page" $others; do
    if [ ! -e "$prefix/$f" ]; then
      echo "$command: not installed: $f" >&2
      failed=1
    fi
  done
  if [ "$version" = yes ] && ! "$prefix/$dir/$command" --version; then
    echo "$command: --version failed" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] || exit 1
echo "commands, manual pages and their files installed and linted: ${table[*]%% *}"

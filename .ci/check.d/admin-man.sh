#!/usr/bin/env bash
# Lints the manual page of maildir-quota (style messages included) and checks that the install
# rules put the command in bin and its page in share/man/man1.
set -euo pipefail
cd "$(dirname "$0")/../.."

mandoc -Tlint -Wstyle man/maildir-quota.1

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build --prefix "$prefix" >/dev/null
for f in bin/maildir-quota share/man/man1/maildir-quota.1; do
  if [ ! -e "$prefix/$f" ]; then
    echo "not installed: $f" >&2
    exit 1
  fi
done
"$prefix/bin/maildir-quota" --version
echo "maildir-quota manual page and install rules fine"

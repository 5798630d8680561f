#!/usr/bin/env bash
# Builds the Debian package from the build/ tree, installs it with dpkg, delivers one message
# with the installed /usr/bin/maildir-deliver, lints the installed manual page, runs the peer
# tests (Postfix, Dovecot) against the installed command, and removes the package again.
# MD_BUILD_DIR names another build tree than build/.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

out=$(mktemp -d)
scratch=$(mktemp -d)
cleanup() {
  dpkg -r maildir-deliver >/dev/null 2>&1 || true
  rm -rf "$out" "$scratch"
}
trap cleanup EXIT

echo "-- cpack"
build=${MD_BUILD_DIR:-build}
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/maildir-deliver_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/maildir-deliver ./usr/share/man/man1/maildir-deliver.1; do
  grep -q " $f\$" <<<"$contents" || { echo "package lacks $f"; exit 1; }
done
dpkg-deb -f "$deb" Package Version Depends

echo "-- dpkg -i"
dpkg -i "$deb" >/dev/null
test -x /usr/bin/maildir-deliver

echo "-- installed command"
printf 'From: a@example.invalid\nSubject: package check\n\nbody\n' >"$scratch/msg"
cat "$scratch/msg" | /usr/bin/maildir-deliver -c "$scratch/Maildir" 1000000S
new=("$scratch"/Maildir/new/*)
[ ${#new[@]} -eq 1 ] && cmp "$scratch/msg" "${new[0]}"
[ "$(head -n 1 "$scratch/Maildir/maildirsize")" = 1000000S ]
status=0
/usr/bin/maildir-deliver 2>"$scratch/usage" || status=$?
[ "$status" -eq 73 ] && grep -q '^Usage: /usr/bin/maildir-deliver \[-c\] \[-w percent\] maildir$' "$scratch/usage"
echo "delivered into ${new[0]#"$scratch"/}; usage status $status"

echo "-- manual page"
[ "$(man -w maildir-deliver)" = /usr/share/man/man1/maildir-deliver.1 ]
lint=$(mandoc -Tlint /usr/share/man/man1/maildir-deliver.1 2>&1) || true
[ -z "$lint" ] || { echo "$lint"; exit 1; }
echo "mandoc -Tlint: clean"

echo "-- peer tests with the installed command"
for peer in postfix dovecot; do
  python3 "tests/peers/${peer}_peer.py" --deliver /usr/bin/maildir-deliver
done

echo "-- dpkg -r"
dpkg -r maildir-deliver >/dev/null
[ ! -e /usr/bin/maildir-deliver ] && [ ! -e /usr/share/man/man1/maildir-deliver.1 ]
echo "package check passed"

#!/usr/bin/env bash
# Builds the Debian package with dpkg-buildpackage from a copy of the source tree (so that the
# tree is left as it was and a rerun starts clean), lints it with lintian --pedantic (no error,
# no warning), checks its contents, installs it, delivers with the installed commands, runs the
# peer tests (Postfix, Dovecot) against them, and purges the package again.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

scratch=$(mktemp -d)
cleanup() {
  dpkg -P maildir-deliver >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "-- dpkg-buildpackage"
mkdir "$scratch/src"
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$scratch/src"
(cd "$scratch/src" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b >"$scratch/build.log" 2>&1) ||
  { tail -n 40 "$scratch/build.log"; exit 1; }
deb=$(ls "$scratch"/maildir-deliver_*.deb)
dpkg-deb -f "$deb" Package Version Depends

echo "-- lintian --pedantic"
lintian --pedantic --fail-on error,warning "$scratch"/maildir-deliver_*.changes

echo "-- contents"
contents=$(dpkg-deb -c "$deb")
for f in usr/bin/maildir-deliver usr/bin/maildir-quota usr/sbin/maildir-lmtpd \
  usr/share/man/man1/maildir-deliver.1.gz usr/share/man/man1/maildir-quota.1.gz \
  usr/share/man/man8/maildir-lmtpd.8.gz lib/systemd/system/maildir-lmtpd.socket \
  lib/systemd/system/maildir-lmtpd.service lib/systemd/system/maildir-quota-status.socket \
  lib/systemd/system/maildir-quota-status.service usr/share/doc/maildir-deliver/README.md.gz \
  usr/share/doc/maildir-deliver/copyright usr/share/doc/maildir-deliver/changelog.gz \
  etc/brastel/quotawarnmsg etc/brastel/lmtp.map; do
  grep -q " \./$f\$" <<<"$contents" || { echo "package lacks $f"; exit 1; }
done
for f in /etc/brastel/quotawarnmsg /etc/brastel/lmtp.map; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | grep -qx "$f" ||
    { echo "$f is no conffile"; exit 1; }
done
# The sample map names no recipient: every line is a comment or empty.
if dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./etc/brastel/lmtp.map | grep -qv '^\(#.*\)\?$'; then
  echo "the sample map names a recipient"
  exit 1
fi
# The LMTP units wait for the administrator: nothing starts them on installation (and, below,
# nothing enables them).
if dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./postinst | grep -q 'deb-systemd-invoke'; then
  echo "the package starts the LMTP units"
  exit 1
fi
mkdir "$scratch/unpacked"
dpkg-deb -x "$deb" "$scratch/unpacked"
for bin in maildir-deliver maildir-quota; do
  if readelf -S "$scratch/unpacked/usr/bin/$bin" | grep -q '\.comment'; then
    echo "$bin keeps its .comment section"
    exit 1
  fi
done
# The hardening flags of dpkg-buildflags reach every compilation and every link. The dynamically
# linked command shows them in its binary (control-flow protection is not in Debian 12's set);
# in the static one they cannot be read back from the stripped file, so its link line is checked.
compiles=$(grep -E ' -c .*\.(c|cpp)$' "$scratch/build.log")
for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2; do
  if [ -z "$compiles" ] || grep -v -e "$flag" <<<"$compiles" | grep -q .; then
    echo "a compilation lacks $flag"
    exit 1
  fi
done
grep -E -e '-Wl,-z,relro -Wl,-z,now .*-o maildir-deliver ' "$scratch/build.log" >/dev/null ||
  { echo "maildir-deliver is linked without the hardening flags"; exit 1; }
hardening-check --nocfprotection "$scratch/unpacked/usr/bin/maildir-quota" \
  "$scratch/unpacked/usr/sbin/maildir-lmtpd"

echo "-- dpkg -i"
dpkg -i "$deb" >/dev/null
if ls /etc/systemd/system/*.wants/maildir-lmtpd.* /etc/systemd/system/*.wants/maildir-quota-status.* \
  >/dev/null 2>&1; then
  echo "the package enabled the LMTP units"
  exit 1
fi

echo "-- installed commands"
printf 'From: a@example.invalid\nSubject: package check\n\nbody\n' >"$scratch/msg"
/usr/bin/maildir-deliver -c "$scratch/Maildir" 1000000S < <(cat "$scratch/msg")
new=("$scratch"/Maildir/new/*)
[ ${#new[@]} -eq 1 ] && cmp "$scratch/msg" "${new[0]}"
[ "$(head -n 1 "$scratch/Maildir/maildirsize")" = 1000000S ]
status=0
/usr/bin/maildir-deliver 2>"$scratch/usage" || status=$?
[ "$status" -eq 73 ] && grep -q '^Usage: /usr/bin/maildir-deliver \[-c\] \[-w percent\] maildir$' "$scratch/usage"
echo "delivered into ${new[0]#"$scratch"/}; usage status $status"
/usr/bin/maildir-quota "$scratch/Maildir"
# The shipped template passes the command's own check.
/usr/bin/maildir-quota --check 1000000S
# The installed server answers --help, and its sample map is one it reads: a session on it
# refuses every recipient as unknown.
/usr/sbin/maildir-lmtpd --help | grep -q -- '--map FILE'
printf 'LHLO c\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<bob@example.org>\r\nQUIT\r\n' |
  runuser -u nobody -- /usr/sbin/maildir-lmtpd --map /etc/brastel/lmtp.map | grep -q '^550 5.1.1 '

echo "-- manual pages"
for page in man1/maildir-deliver.1 man1/maildir-quota.1 man8/maildir-lmtpd.8; do
  name=${page#*/}
  [ "$(man -w "${name%.*}")" = "/usr/share/man/$page.gz" ]
  lint=$(mandoc -Tlint "/usr/share/man/$page.gz" 2>&1) || true
  [ -z "$lint" ] || { echo "$lint"; exit 1; }
done
echo "mandoc -Tlint: clean"

echo "-- peer tests with the installed command"
for peer in postfix dovecot; do
  python3 "tests/peers/${peer}_peer.py" --deliver /usr/bin/maildir-deliver
done

echo "-- dpkg -P"
dpkg -P maildir-deliver >/dev/null
for f in /usr/bin/maildir-deliver /usr/bin/maildir-quota /usr/sbin/maildir-lmtpd \
  /etc/brastel/quotawarnmsg /etc/brastel/lmtp.map; do
  [ ! -e "$f" ] || { echo "$f left after purge"; exit 1; }
done
echo "package check passed"

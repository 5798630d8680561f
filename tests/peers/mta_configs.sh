#!/usr/bin/env bash
# The Exim and OpenSMTPD configurations that README.md shows for maildir-lmtpd, checked by the
# programs themselves: both conflict with the Postfix of the other peer tests, so their Debian
# packages are fetched and unpacked into a scratch directory instead of installed. Exim checks
# the configuration (-bV) and routes the addresses of the README through it (-bt); OpenSMTPD
# checks its smtpd.conf (-n). Needs root and Debian's package archive; skips (77) without them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
command -v apt-get >/dev/null || skip "needs apt-get"

scratch=$(mktemp -d)
made_user=0
cleanup() {
  [ "$made_user" = 1 ] && { userdel Debian-exim 2>/dev/null || true; groupdel Debian-exim 2>/dev/null || true; }
  rm -rf "$scratch"
}
trap cleanup EXIT
cd "$scratch"
chmod 755 .
apt-get download exim4-daemon-light opensmtpd libidn12 >download.log 2>&1 ||
  skip "the packages could not be fetched: $(tail -1 download.log)"
for deb in *.deb; do dpkg -x "$deb" root; done
export LD_LIBRARY_PATH=$scratch/root/usr/lib/x86_64-linux-gnu
failed=0
check() { # name, command...
  local name=$1
  shift
  if "$@" >out.log 2>&1; then
    echo "ok - $name"
  else
    echo "not ok - $name"
    cat out.log
    failed=1
  fi
}

# Exim: the README's router and transport after the few main settings any configuration has.
if ! getent passwd Debian-exim >/dev/null; then
  useradd --system --no-create-home --shell /usr/sbin/nologin Debian-exim
  made_user=1
fi
mkdir spool
{
  printf 'primary_hostname = peer-test.localdomain\nspool_directory = %s/spool\n' "$scratch"
  printf 'log_file_path = %s/spool/%%slog\nkeep_environment =\n\n' "$scratch"
  cat "$here/exim-lmtp.conf"
} >exim.conf
exim=root/usr/sbin/exim4
check "Exim accepts the configuration" "$exim" -C "$scratch/exim.conf" -bV
routes=$("$exim" -C "$scratch/exim.conf" -bt bob@vmail.example carol@users.example \
  nobody@other.example 2>&1 || true)
check "Exim routes both domains to the LMTP transport and nothing else" \
  test "$(grep -c 'router = maildir_lmtpd_user, transport = maildir_lmtpd' <<<"$routes")" = 2 -a \
  "$(grep -c 'nobody@other.example is undeliverable' <<<"$routes")" = 1

# OpenSMTPD: the README's lines with the table where this run keeps it.
printf '@vmail.example vmail\n@users.example vmail\n' >vusers
sed "s|file:/etc/mail/vusers|file:$scratch/vusers|" "$here/opensmtpd-lmtp.conf" >smtpd.conf
check "OpenSMTPD accepts smtpd.conf" root/usr/sbin/smtpd -n -f "$scratch/smtpd.conf"
exit $failed

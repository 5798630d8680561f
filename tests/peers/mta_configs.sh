#!/usr/bin/env bash
# Exim and OpenSMTPD hand mail to maildir-lmtpd through the configurations that README.md shows.
# Both conflict with the Postfix of the other peer tests, so their Debian packages are fetched and
# unpacked into a scratch directory instead of installed. The script runs in a private mount and
# host-name namespace, where tmpfs mounts on /run and /var/spool and read-only overlays on
# /usr/libexec and /var/lib put the server's socket at /run/maildir-lmtpd/lmtp, the README's
# path, and give OpenSMTPD the queue, helpers and chroot directory it was built to use; nothing
# of this is seen outside, and the mounts end with the namespace.
#
# Exim (the README's router and transport after the few main settings any configuration has)
# checks the configuration (-bV), routes the README's domains through it (-bt), then delivers one
# message to two recipients of those domains in the foreground (-odf): one is stored, the other
# is over quota and bounces on the server's 552 5.2.2; against a server run with
# --quota-tempfail the same recipient is deferred on 452 4.2.2 and the message stays queued.
# OpenSMTPD (the README's lines with the table where this run keeps it) checks its smtpd.conf
# (-n), then runs in the foreground (-d) and delivers a message that its own sendmail enqueues;
# the over-quota recipient is deferred, as OpenSMTPD's LMTP action treats every error reply.
# Each check compares the stored bytes or the MTA's own log line. Needs root, unshare and
# Debian's package archive; skips (77) without them.
#
# Usage: mta_configs.sh [--lmtpd PATH]   (default /usr/bin/maildir-lmtpd)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  echo "SKIP: $*"
  exit 77
}
lmtpd_arg=/usr/bin/maildir-lmtpd
[ "${1:-}" = --lmtpd ] && lmtpd_arg=$2
[ "$(id -u)" = 0 ] || skip "needs root"
for cmd in apt-get dpkg unshare mount setpriv useradd userdel; do
  command -v "$cmd" >/dev/null || skip "needs $cmd"
done
[ -x "$lmtpd_arg" ] || skip "no maildir-lmtpd at $lmtpd_arg"
lmtpd_arg=$(realpath "$lmtpd_arg")
if [ -z "${MTA_CONFIGS_NAMESPACE:-}" ]; then
  unshare -m -u true 2>/dev/null || skip "cannot make a mount namespace here"
  MTA_CONFIGS_NAMESPACE=1 exec unshare -m -u --propagation private bash "$0" --lmtpd "$lmtpd_arg"
fi

scratch=$(mktemp -d)
chmod 755 "$scratch"
users=() # the ones this run made
mounts=()
servers=()
smtpd_pid=
cleanup() {
  local pid i
  [ -n "$smtpd_pid" ] && { kill "$smtpd_pid" 2>/dev/null || true; wait "$smtpd_pid" || true; }
  for pid in "${servers[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" || true
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" || true; done
  for i in "${users[@]}"; do
    userdel "$i" 2>/dev/null || true
    groupdel "$i" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
cd "$scratch"

failed=0
ok() { echo "ok - $1"; }
not_ok() { # name, detail...
  echo "not ok - $1"
  shift
  printf '%s\n' "$@"
  failed=1
}
check() { # name, command...
  local name=$1
  shift
  if "$@" >out.log 2>&1; then ok "$name"; else not_ok "$name" "$(cat out.log)"; fi
}
# Polls for a condition (a command) for at most 20 s; deliveries end well before that.
wait_until() {
  local deadline=$((SECONDS + 20))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
add_user() { # name, home
  getent passwd "$1" >/dev/null && return 0
  useradd --system --no-create-home --home-dir "$2" --shell /usr/sbin/nologin --user-group "$1"
  users+=("$1")
}

apt-get download exim4-daemon-light opensmtpd libidn12 libevent-2.1-7 >download.log 2>&1 ||
  skip "the packages could not be fetched: $(tail -1 download.log)"
for deb in *.deb; do dpkg -x "$deb" root; done
export LD_LIBRARY_PATH=$scratch/root/usr/lib/x86_64-linux-gnu
missing=$(ldd root/usr/sbin/exim4 root/usr/sbin/smtpd root/usr/libexec/opensmtpd/mail.lmtp |
  grep 'not found' || true)
[ -z "$missing" ] || skip "the unpacked programs need libraries this machine lacks: $missing"

# The server, as the mail user all maildirs belong to, with the README's map on this run's paths.
user=mdmta$$
add_user "$user" "$scratch/home"
mkdir -m 700 home vmail
chown "$user:" home vmail
sed "s|/var/vmail|$scratch/vmail|" "$here/lmtp.map" >lmtp.map
install -m 755 "$lmtpd_arg" lmtpd
hostname peer-test.localdomain
mount -t tmpfs -o mode=755 mta-test /run
mounts+=(/run)
mkdir /run/maildir-lmtpd
chown "$user:" /run/maildir-lmtpd
socket=/run/maildir-lmtpd/lmtp
# The README's start by hand, with the socket it gives Exim and OpenSMTPD and this run's user,
# command and map.
by_hand=$(grep -v '^#' "$here/lmtpd-by-hand.sh" |
  sed -e "s|=vmail |=$user |g" -e "s|/usr/sbin/maildir-lmtpd|./lmtpd|" \
    -e "s|/etc/brastel/lmtp.map|$scratch/lmtp.map|" -e "s|unix:/var/spool/postfix/maildir-lmtpd/lmtp|unix:$socket|")
read -r -a by_hand <<<"$by_hand"
start_server() { # options...
  rm -f "$socket"
  "${by_hand[@]}" "$@" 2>>lmtpd.log &
  servers+=($!)
  wait_until test -S "$socket" || { not_ok "maildir-lmtpd starts" "$(cat lmtpd.log)"; exit 1; }
}
stop_servers() {
  local pid
  for pid in "${servers[@]}"; do
    kill "$pid"
    wait "$pid" || true
  done
  servers=()
}

# The message Exim and OpenSMTPD are given, complete so that neither adds a header but its
# Received line, larger than small@vmail.example's quota of 3000 bytes, its lines short enough
# for OpenSMTPD's enqueuer to leave them unencoded.
message() { # message-id
  printf 'From: Alice <alice@example.org>\nTo: bob@vmail.example\n'
  printf 'Date: Wed, 23 Dec 2026 12:00:00 +0000\nSubject: over LMTP\nMessage-ID: <%s>\n\n' "$1"
  printf 'The body.\n.A line with a leading dot\n'
  for _ in {1..50}; do printf '%076d\n' 0; done
}
# The one message in new/ of a maildir that carries a Message-ID, or nothing.
stored() { # maildir, message-id
  grep -l -s -F "Message-ID: <$2>" "$1"/new/* | head -1
}
# Checks the stored bytes: the server's Return-Path and Delivered-To first, then what the MTA
# handed over (the lines it adds, then the message unchanged), and the name's ",S=" tag.
check_stored() { # name, file, recipient, expected lines after the server's two, original
  local name=$1 file=$2 head
  head=$(printf 'Return-Path: <alice@example.org>\nDelivered-To: %s\n%s' "$3" "$4")
  if [ -z "$file" ]; then
    not_ok "$name" "no message in new/"
  elif [ "$(head -c ${#head} "$file")" != "$head" ]; then
    not_ok "$name" "starts with:" "$(head -c 400 "$file")"
  elif ! tail -c "$(stat -c %s "$5")" "$file" | cmp -s - "$5"; then
    not_ok "$name" "ends with:" "$(tail -c 300 "$file")"
  elif [ "${file##*,S=}" != "$(stat -c %s "$file")" ]; then
    not_ok "$name" "name $file, size $(stat -c %s "$file")"
  else
    ok "$name"
  fi
}
# Every pattern (an extended regular expression) matches a line of the log.
check_log() { # name, log, pattern...
  local name=$1 log=$2 pattern
  shift 2
  for pattern in "$@"; do
    if ! grep -q -E -e "$pattern" "$log"; then
      not_ok "$name" "no line matches: $pattern" "$(tail -20 "$log")"
      return
    fi
  done
  ok "$name"
}
nothing_stored() { # maildir
  [ -z "$(find "$1/new" "$1/cur" "$1/tmp" -type f 2>/dev/null)" ]
}
small=$scratch/vmail/vmail.example/small

# Exim. With -C it gives up root for the Exim user, which then owns the spool; the unpacked copy
# loses its set-user-id bit so that its re-executions (exim_path) still find the unpacked
# libraries through LD_LIBRARY_PATH, which the dynamic loader ignores for set-user-id programs.
add_user Debian-exim /nonexistent
mkdir spool
chown Debian-exim: spool
chmod u-s root/usr/sbin/exim4
exim=$scratch/root/usr/sbin/exim4
{
  printf 'primary_hostname = peer-test.localdomain\nspool_directory = %s/spool\n' "$scratch"
  printf 'log_file_path = %s/spool/%%slog\nexim_path = %s\n' "$scratch" "$exim"
  printf 'keep_environment = LD_LIBRARY_PATH\n\n'
  cat "$here/exim-lmtp.conf"
  # Without a retry rule Exim bounces a temporary failure as well.
  printf '\nbegin retry\n\n* * F,2h,15m; F,4d,1h\n'
} >exim.conf
exim() { "$exim" -C "$scratch/exim.conf" "$@"; }
check "Exim accepts the configuration" exim -bV
routes=$(exim -bt bob@vmail.example carol@users.example nobody@other.example 2>&1 || true)
check "Exim routes both domains to the LMTP transport and nothing else" \
  test "$(grep -c 'router = maildir_lmtpd_user, transport = maildir_lmtpd' <<<"$routes")" = 2 -a \
  "$(grep -c 'nobody@other.example is undeliverable' <<<"$routes")" = 1

start_server
message exim1@example.org >exim1.eml
exim -odf -f alice@example.org bob@vmail.example small@vmail.example <exim1.eml >exim.out 2>&1 ||
  not_ok "Exim takes the message" "$(cat exim.out)"
id=$(awk '/ <= alice@example.org .*id=exim1@example.org/ { print $3 }' spool/mainlog)
check_stored "Exim: bob's message stored with the server's lines, Exim's Received, the bytes sent" \
  "$(stored "$scratch/vmail/vmail.example/bob" exim1@example.org)" bob@vmail.example \
  "Received: from root by peer-test.localdomain with local (Exim 4." exim1.eml
check_log "Exim logs bob delivered and small bounced on 552 5.2.2, and writes the bounce" \
  spool/mainlog " $id => bob <bob@vmail.example> R=maildir_lmtpd_user T=maildir_lmtpd C=\"250 2\.0\.0 " \
  " $id \*\* small@vmail.example R=maildir_lmtpd_user T=maildir_lmtpd: .* 552 5\.2\.2 " \
  " <= <> R=$id "

stop_servers
start_server --quota-tempfail
message exim2@example.org >exim2.eml
exim -odf -f alice@example.org small@vmail.example <exim2.eml >exim.out 2>&1 ||
  not_ok "Exim takes the second message" "$(cat exim.out)"
id=$(awk '/ <= alice@example.org .*id=exim2@example.org/ { print $3 }' spool/mainlog)
check_log "Exim defers small on 452 4.2.2 from a server with --quota-tempfail" spool/mainlog \
  " $id == small@vmail.example R=maildir_lmtpd_user T=maildir_lmtpd defer .* 452 4\.2\.2 "
exim -bp >queue.txt 2>&1 || true
check_log "Exim keeps the deferred message queued for small" queue.txt \
  "^ +[0-9]+[smhd] +[0-9.]+K $id <alice@example.org>\$" "^ +small@vmail.example\$"
check "Exim: nothing of the over-quota deliveries is in small's maildir" nothing_stored "$small"
stop_servers
start_server

# OpenSMTPD: its privilege-separation users, the queue on a tmpfs, the helpers (mail.lmtp) and
# the empty chroot directory at the paths it was built with, the enqueuer set-group-id as the
# package installs it.
printf '@vmail.example %s\n@users.example %s\n' "$user" "$user" >vusers
sed "s|file:/etc/mail/vusers|file:$scratch/vusers|" "$here/opensmtpd-lmtp.conf" >smtpd.conf
smtpd=$scratch/root/usr/sbin/smtpd
check "OpenSMTPD accepts smtpd.conf" "$smtpd" -n -f "$scratch/smtpd.conf"
add_user opensmtpd /var/lib/opensmtpd/empty
add_user opensmtpq /var/lib/opensmtpd/empty
chgrp opensmtpq root/usr/sbin/smtpctl
chmod 2755 root/usr/sbin/smtpctl
mount -t tmpfs -o mode=755 mta-test /var/spool
mounts+=(/var/spool)
for dir in /usr/libexec /var/lib; do
  mount -t overlay -o "lowerdir=$scratch/root$dir:$dir" mta-test "$dir" ||
    skip "no overlay file system for OpenSMTPD's $dir"
  mounts+=("$dir")
done
"$smtpd" -d -f "$scratch/smtpd.conf" >smtpd.log 2>&1 &
smtpd_pid=$!
if ! wait_until test -S /run/smtpd.sock; then
  not_ok "OpenSMTPD starts" "$(cat smtpd.log)"
  exit 1
fi
message smtpd1@example.org >smtpd1.eml
root/usr/sbin/sendmail -f alice@example.org carol@users.example small@vmail.example \
  <smtpd1.eml >sendmail.out 2>&1 || not_ok "OpenSMTPD's sendmail takes the message" "$(cat sendmail.out)"
carol=$scratch/vmail/users.example/carol
# OpenSMTPD writes Return-Path and Delivered-To lines of its own before the message it hands over.
wait_until stored "$carol" smtpd1@example.org || true
check_stored "OpenSMTPD: carol's message stored with the server's lines, OpenSMTPD's, the bytes sent" \
  "$(stored "$carol" smtpd1@example.org)" carol@users.example \
  "$(printf 'Return-Path: <alice@example.org>\nDelivered-To: carol@users.example\nReceived: from ')" \
  smtpd1.eml
tempfail='mda delivery .* to=<small@vmail.example> .* result=TempFail .* 552 5\.2\.2 '
wait_until grep -q -E "$tempfail" smtpd.log || true
check_log "OpenSMTPD defers small on the server's 552 5.2.2" smtpd.log "$tempfail"
check "OpenSMTPD: nothing of the over-quota delivery is in small's maildir" nothing_stored "$small"
exit $failed

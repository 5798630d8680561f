#!/usr/bin/env bash
# The command's main roads under valgrind memcheck: both roads within the quota, both refusals,
# the rebuild of maildirsize (from a quota string and from a file that is too large), folders,
# the trash, -c, the warning, and the failures of the table. Any memory error or leak fails the
# check. memcheck needs the dynamically linked command (a static one hides malloc from it).
# maildir-lmtpd's session and listener run under it too.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
cmd=$build/tests/reliability/rel_maildir_deliver_dynamic
if [ ! -x "$cmd" ]; then
  cmake --build "$build" --target rel_maildir_deliver_dynamic -j"$(nproc)"
fi
if ! command -v valgrind >/dev/null; then
  echo "valgrind: not installed (.ci/setup.d/reliability.sh installs it)" >&2
  exit 1
fi
cmd=$(cd "$(dirname "$cmd")" && pwd)/$(basename "$cmd")
lmtpd=$build/src/lmtp/maildir-lmtpd
[ -x "$lmtpd" ] || cmake --build "$build" --target maildir-lmtpd -j"$(nproc)"
lmtpd=$(cd "$(dirname "$lmtpd")" && pwd)/$(basename "$lmtpd")
with_template=$PWD/tests/support/with_template.sh

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rel-valgrind.XXXXXX")
trap 'chmod -R u+rwx "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
cd "$scratch"

vg=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible
  --track-origins=yes -q)
failed=0
runs=0

maildir() { mkdir -p "$1/cur" "$1/new" "$1/tmp"; }
usage_line() { printf '%12s %12s\n' "$1" "$2"; }
message() { head -c "$1" /dev/zero | tr '\0' 'm'; echo; }

# check NAME WANT INPUT COMMAND...: INPUT is "file:PATH" (a regular file) or "pipe:PATH".
check() {
  local name=$1 want=$2 input=$3
  shift 3
  local status=0
  case $input in
    file:*) "$@" <"${input#file:}" >"out.$runs" 2>"err.$runs" || status=$? ;;
    pipe:*) cat "${input#pipe:}" | "$@" >"out.$runs" 2>"err.$runs" || status=$? ;;
  esac
  runs=$((runs + 1))
  if [ "$status" -ne "$want" ]; then
    echo "valgrind: $name: status $status, expected $want"
    grep -v '^$' "err.$((runs - 1))" | head -40
    failed=$((failed + 1))
  else
    echo "valgrind: $name: ok ($status)"
  fi
}

message 50 >m50
message 500 >m500
message 9000 >m9000
message 40000 >m40000

maildir A
printf '1000000S,100C\n' >A/maildirsize
usage_line 100 1 >>A/maildirsize
check "regular file within the quota" 0 file:m500 "${vg[@]}" "$cmd" A
check "pipe within the quota, message above the copy buffer" 0 pipe:m40000 "${vg[@]}" "$cmd" A

maildir B
printf '1000S\n' >B/maildirsize
usage_line 900 1 >>B/maildirsize
check "regular file over the quota" 77 file:m500 "${vg[@]}" "$cmd" B
check "pipe over the quota" 75 pipe:m500 "${vg[@]}" "$cmd" B

maildir C
check "quota string creates maildirsize (rebuild)" 0 file:m500 "${vg[@]}" "$cmd" C 50000S,10C
check "quota string replaces the limits (rebuild)" 0 pipe:m500 "${vg[@]}" "$cmd" C 60000S

maildir D
{ printf '100000S\n'; for i in $(seq 250); do usage_line 10 1; done; } >D/maildirsize
check "maildirsize too large (rebuild)" 0 file:m9000 "${vg[@]}" "$cmd" D

maildir E
maildir E/.Sent
: >E/.Sent/maildirfolder
maildir E/.Trash
printf '100000S\n' >E/maildirsize
usage_line 0 0 >>E/maildirsize
check "folder shares the parent's quota" 0 file:m500 "${vg[@]}" "$cmd" E/.Sent
check "trash folder" 0 file:m500 "${vg[@]}" "$cmd" E/.Trash

check "-c creates the maildir" 0 pipe:m500 "${vg[@]}" "$cmd" -c F/deep/Maildir
check "no arguments" 73 pipe:m500 "${vg[@]}" "$cmd"
check "percentage out of range" 73 pipe:m500 "${vg[@]}" "$cmd" -w 101 A
maildir G
rmdir G/new
check "missing new" 74 pipe:m500 "${vg[@]}" "$cmd" G
check "missing maildir" 75 pipe:m500 "${vg[@]}" "$cmd" H

if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  maildir W
  printf '1000S\n' >W/maildirsize
  usage_line 900 1 >>W/maildirsize
  printf 'Subject: quota warning\n\nYour mailbox is nearly full.\n' >template
  mkdir ov1 ov2
  check "warning after a delivery" 0 pipe:m50 unshare -m sh "$with_template" "$PWD/ov1" \
    "$PWD/template" "${vg[@]}" "$cmd" -w 10 W
  rm -f W/quotawarn
  check "warning before a refusal" 77 file:m9000 unshare -m sh "$with_template" "$PWD/ov2" \
    "$PWD/template" "${vg[@]}" "$cmd" -w 10 W
  if ! ls W/new | grep -q '_warn\.'; then
    echo "valgrind: no warning message was delivered"
    failed=$((failed + 1))
  fi
else
  echo "valgrind: the warning roads need root and unshare for the template: not run"
fi

# maildir-lmtpd: one pipelined session on standard input (known, unknown, escaping and over-quota
# recipients, three of them accepted at once so that the flushes run on the delivery's threads,
# dot-stuffing, bare LF, a refused command) and one through the listener. The server
# refuses root, so as root it runs as nobody in a directory of its own.
as_user=()
mkdir L
if [ "$(id -u)" = 0 ]; then
  chmod 755 .
  chown nobody L
  as_user=(setpriv --reuid nobody --regid nogroup --clear-groups)
fi
printf 'bob@x.example %s/L/bob 1000S\n@y.example %s/L/%%u\n' "$PWD" "$PWD" >L/map
{
  printf 'LHLO c\r\nMAIL FROM:<a@b> SIZE=20\r\nRCPT TO:<bob@x.example>\r\nRCPT TO:<carol@y.example>\r\n'
  printf 'RCPT TO:<dave@y.example>\r\nRCPT TO:<../e@y.example>\r\nRCPT TO:<z@z>\r\n'
  printf 'DATA\r\nSubject: x\r\n\r\n..x\r\nbare\nlf\r\n.\r\n'
  printf 'MAIL FROM:<a@b>\r\nRCPT TO:<bob@x.example>\r\nDATA\r\n%s\r\n.\r\n' "$(message 3000)"
  printf 'RSET\r\nNOOP\r\nBOGUS\r\nQUIT\r\n'
} >L/session
check "maildir-lmtpd session" 0 file:L/session "${as_user[@]}" "${vg[@]}" "$lmtpd" --map L/map
if ! grep -q '552 5.2.2' "out.$((runs - 1))" || [ "$(ls L/bob/new | wc -l)" != 1 ]; then
  echo "valgrind: the maildir-lmtpd session did not answer as it should"
  failed=$((failed + 1))
fi
"${as_user[@]}" "${vg[@]}" "$lmtpd" --map L/map --listen "unix:$PWD/L/sock" 2>L/listener.err &
listener=$!
for _ in $(seq 100); do [ -S L/sock ] && break; sleep 0.1; done
python3 - "$PWD/L/sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"LHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<carol@y.example>\r\nDATA\r\nhi\r\n.\r\nQUIT\r\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
sys.exit(0 if b"221 2.0.0" in data else 1)
PY
client=$?
kill -TERM "$listener"
status=0
wait "$listener" || status=$?
runs=$((runs + 1))
if [ "$client" != 0 ] || [ "$status" != 0 ]; then
  echo "valgrind: maildir-lmtpd listener: client $client, status $status"
  cat L/listener.err
  failed=$((failed + 1))
else
  echo "valgrind: maildir-lmtpd listener: ok"
fi

echo "valgrind: $runs runs, $failed failed"
[ "$failed" -eq 0 ]

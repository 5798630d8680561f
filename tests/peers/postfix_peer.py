#!/usr/bin/env python3
# Postfix on loopback hands messages to maildir-deliver: a local user through mailbox_command and
# a virtual user through a pipe transport, configured with the fragments in this directory (the
# ones README.md shows). Checks the stored bytes, the headers Postfix adds, the quota file, and
# that a message over quota is deferred by Postfix with the command's message.
import json
import os
import pwd
import re
import smtplib
import subprocess
import sys

import peerlib

HERE = os.path.dirname(os.path.abspath(__file__))
POSTFIX = "/usr/sbin/postfix"
QUOTA_BYTES = 10000000
SENDER = "alice@sender.invalid"

# Everything that keeps this instance apart from the machine's own mail system: its own
# directories, loopback only, no DNS, no relay, and every non-local destination an error.
MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {scratch}/spool
data_directory = {scratch}/data
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = peer-test.localdomain
mynetworks = 127.0.0.0/8
""" + peerlib.POSTFIX_LOOPBACK + """\
local_recipient_maps = unix:passwd.byname
biff = no
message_size_limit = 20000000
mailbox_size_limit = 0
maillog_file = {scratch}/maillog
maillog_file_prefixes = {scratch}
recipient_delimiter = +
transport_maps = inline:{{ status.example=exitstatus }}
exitstatus_destination_recipient_limit = 1
"""

MASTER_CF = """\
127.0.0.1:{port} inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
exitstatus unix -       n       n       -       -       pipe
  flags=R user={user} argv=/bin/sh {scratch}/exit-with.sh ${{extension}}
"""


fragment = peerlib.fragment


def write_config(scratch, user, port, deliver, mailbox_command=None):
    """Writes main.cf and master.cf into scratch/etc; returns that directory. The fragments are
    used as README shows them, with the paths and the user of this machine put in."""
    conf = os.path.join(scratch, "etc")
    os.makedirs(conf)
    os.makedirs(os.path.join(scratch, "vmail"))
    os.makedirs(os.path.join(scratch, "spool"), mode=0o755)
    os.makedirs(os.path.join(scratch, "data"), mode=0o700)
    os.chown(os.path.join(scratch, "data"), pwd.getpwnam("postfix").pw_uid, -1)
    os.chown(os.path.join(scratch, "vmail"), user.uid, user.gid)
    replacements = [("/usr/bin/maildir-deliver", deliver),
                    ("/var/vmail", os.path.join(scratch, "vmail")),
                    ("user=vmail", "user=" + user.name),
                    ("/etc/postfix/", conf + "/")]
    main = MAIN_CF.format(scratch=scratch) + fragment("postfix-main.cf", replacements)
    if mailbox_command:
        main += "mailbox_command = " + mailbox_command + "\n"
    with open(os.path.join(conf, "main.cf"), "w") as f:
        f.write(main)
    with open(os.path.join(conf, "master.cf"), "w") as f:
        f.write(MASTER_CF.format(port=port, user=user.name, scratch=scratch)
                + fragment("postfix-master.cf", replacements))
    with open(os.path.join(scratch, "exit-with.sh"), "w") as f:
        f.write('cat >/dev/null\necho "exit status $1"\nexit "$1"\n')
    with open(os.path.join(conf, "vmailbox"), "w") as f:
        f.write(fragment("postfix-vmailbox", replacements))
    subprocess.run(["postmap", "-c", conf, "hash:" + os.path.join(conf, "vmailbox")], check=True)
    return conf


def start_postfix(conf, port):
    started = subprocess.run([POSTFIX, "-c", conf, "start"], capture_output=True, text=True)
    assert started.returncode == 0, "postfix start failed: " + started.stdout + started.stderr

    def accepting():
        try:
            with smtplib.SMTP("127.0.0.1", port, timeout=2) as s:
                return s.noop()[0] == 250
        except OSError:
            return False
    peerlib.wait_for(accepting, 30, "Postfix to accept SMTP on port %d" % port)


def stop_postfix(conf, scratch):
    peerlib.stop_postfix_master([POSTFIX, "-c", conf],
                                os.path.join(scratch, "spool", "pid", "master.pid"))


def send(port, recipient, message):
    """Sends over SMTP and returns Postfix's queue id of the message."""
    with smtplib.SMTP("127.0.0.1", port, local_hostname="peer-client.localdomain",
                      timeout=30) as s:
        s.ehlo()
        code, _ = s.mail(SENDER)
        assert code == 250, "MAIL FROM refused"
        code, resp = s.rcpt(recipient)
        assert code == 250, "RCPT TO %s refused: %r" % (recipient, resp)
        code, resp = s.data(message.replace(b"\n", b"\r\n"))
        assert code == 250, "DATA refused: %r" % resp
    match = re.search(rb"queued as ([0-9A-Za-z]+)", resp)
    assert match, "no queue id in %r" % resp
    return match.group(1).decode()


def log_status(scratch, queue_id):
    """The status= word and the rest of the delivery line of queue_id in the log, or None."""
    try:
        with open(os.path.join(scratch, "maillog"), errors="replace") as f:
            log = f.read()
    except FileNotFoundError:
        return None
    match = re.search(r" %s: to=<[^>]*>.*? status=(\w+) (.*)" % queue_id, log)
    return (match.group(1), match.group(2)) if match else None


def wait_status(scratch, queue_id):
    return peerlib.wait_for(lambda: log_status(scratch, queue_id), 60,
                            "the delivery of %s in the log" % queue_id)


def queue_entry(conf, queue_id):
    out = subprocess.run(["postqueue", "-c", conf, "-j"], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        entry = json.loads(line)
        if entry.get("queue_id") == queue_id:
            return entry
    return None


def deferred_entry(conf, queue_id):
    """The queue entry of a deferred message. The log line comes first; the queue manager moves
    the message from the active to the deferred queue a moment later: wait for that move (up to
    30 s), then return whatever entry there is ({} for none) for the caller's check to show."""
    def moved():
        found = queue_entry(conf, queue_id)
        return found if found and found.get("queue_name") == "deferred" else None
    try:
        return peerlib.wait_for(moved, 30, "%s in the deferred queue" % queue_id)
    except AssertionError:
        return queue_entry(conf, queue_id) or {}


def make_message(tag, body_lines):
    """A complete message (LF line ends) with a line that SMTP dot-stuffs, a "From " line and
    8-bit text, all of which must arrive unchanged."""
    head = ("From: Alice <%s>\nTo: <%s>\nSubject: peer test %s\n"
            "Date: Tue, 1 Dec 2026 12:00:00 +0000\n"
            "Message-ID: <%s.%d@sender.invalid>\nMIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
            % (SENDER, "peer-test@localhost", tag, tag, os.getpid()))
    body = ".a line that SMTP dot-stuffs\nFrom the start of a line\ncaf\u00e9 \u00fcber\n"
    return (head + body).encode() + body_lines


def split_delivered(path, original):
    """(headers that Postfix put in front, whether the original bytes follow them unchanged)."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.endswith(original):
        return repr(data[-len(original) - 20:]) + " expected " + repr(original), False
    return data[:len(data) - len(original)].decode(errors="replace"), True


def check_stored(checks, what, maildir, recipient, original):
    found = peerlib.messages(maildir)
    if not checks.check(what + ": one message in new", len(found) == 1, repr(found)):
        return
    path = found[0]
    added, intact = split_delivered(path, original)
    checks.check(what + ": the message's bytes follow Postfix's headers unchanged", intact,
                 added)
    checks.check(what + ": Postfix added Return-Path, Delivered-To and Received",
                 added.startswith("Return-Path: <%s>\n" % SENDER)
                 and ("\nDelivered-To: %s\n" % recipient) in added
                 and "\nReceived: from peer-client.localdomain" in added, added)
    size = os.path.getsize(path)
    checks.check(what + ": the name carries the stored size", path.endswith(",S=%d" % size),
                 path)
    limits, used, count, _ = peerlib.maildirsize(maildir)
    checks.check(what + ": maildirsize holds the limits and this message",
                 (limits, used, count) == ("%dS,1000C" % QUOTA_BYTES, size, 1),
                 repr((limits, used, count)))


# What README.md says Postfix does with each status of the command.
STATUS_OUTCOMES = {71: "deferred", 73: "bounced", 74: "bounced", 75: "deferred", 77: "bounced"}


def check_status_outcomes(checks, scratch, port):
    """Postfix's answer to each exit status, through a pipe command that exits with it."""
    queued = {n: send(port, "s+%d@status.example" % n, make_message("status%d" % n, b""))
              for n in STATUS_OUTCOMES}
    seen = {n: wait_status(scratch, qid)[0] for n, qid in queued.items()}
    checks.check("Postfix defers 71 and 75 and bounces 73, 74 and 77", seen == STATUS_OUTCOMES,
                 repr(seen))


def run(checks, scratch, user, deliver):
    port = peerlib.free_port()
    conf = write_config(scratch, user, port, deliver)
    start_postfix(conf, port)
    try:
        local_rcpt = user.name + "@localhost"
        maildir = os.path.join(user.home, "Maildir")
        first = make_message("local", b"")
        qid = send(port, local_rcpt, first)
        status = wait_status(scratch, qid)
        checks.check("mailbox_command: delivered", status[0] == "sent", repr(status))
        check_stored(checks, "mailbox_command", maildir, local_rcpt, first)

        vmaildir = os.path.join(scratch, "vmail", "vmail.example", "bob")
        second = make_message("virtual", b"")
        qid = send(port, "bob@vmail.example", second)
        status = wait_status(scratch, qid)
        checks.check("pipe transport: delivered", status[0] == "sent", repr(status))
        check_stored(checks, "pipe transport", vmaildir, "bob@vmail.example", second)

        # Over quota: Postfix gives the command a pipe, so the size is learned while copying,
        # the command ends with 75, and Postfix keeps the message queued for another try.
        before = peerlib.maildirsize(maildir)[:3]
        big = make_message("big", (b"x" * 99 + b"\n") * (QUOTA_BYTES // 100 + 1000))
        qid = send(port, local_rcpt, big)
        status = wait_status(scratch, qid)
        checks.check("over quota: Postfix defers with the command's message",
                     status[0] == "deferred" and "Mail quota exceeded." in status[1],
                     repr(status))
        entry = deferred_entry(conf, qid)
        reasons = [r.get("delay_reason", "") for r in entry.get("recipients", [])]
        checks.check("over quota: the message waits in the deferred queue",
                     entry.get("queue_name") == "deferred"
                     and any("Mail quota exceeded." in r for r in reasons), repr(entry))
        checks.check("over quota: nothing stored, nothing left in tmp, usage unchanged",
                     len(peerlib.messages(maildir)) == 1
                     and os.listdir(os.path.join(maildir, "tmp")) == []
                     and peerlib.maildirsize(maildir)[:3] == before)
        check_status_outcomes(checks, scratch, port)
    finally:
        stop_postfix(conf, scratch)


def main():
    peerlib.require(commands=[POSTFIX, "postmap", "postqueue", "setpriv", "useradd"],
                    files=["/etc/postfix/postfix-files"])
    peerlib.terminate_on_signal()
    checks = peerlib.Checks()
    with peerlib.scratch_dir("md-postfix.") as scratch:
        deliver = peerlib.deliver_command(sys.argv, scratch)
        print("delivery command: " + deliver)
        with peerlib.test_user("mdpf", scratch) as user:
            try:
                run(checks, scratch, user, deliver)
            except AssertionError as e:
                checks.check("postfix peer run", False, str(e))
                log = os.path.join(scratch, "maillog")
                if os.path.exists(log):
                    with open(log, errors="replace") as f:
                        sys.stdout.write(f.read()[-4000:])
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())

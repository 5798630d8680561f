#!/usr/bin/env python3
# Postfix on loopback hands its virtual users' mail to maildir-lmtpd over LMTP
# (virtual_transport = lmtp:unix:...), configured with the fragments README.md shows, the
# server's map serving as Postfix's table of virtual mailboxes. Checks the stored bytes and
# headers, Postfix's refusal of a recipient the map does not know, a bounce for a maildir over
# quota, a deferral for one over quota when the server runs with --quota-tempfail; then Postfix's
# own LMTP load generator through the server, and Dovecot reading what was stored.
import os
import pwd
import re
import subprocess
import sys

import dovecot_peer
import peerlib
import postfix_peer

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = "/usr/sbin/smtp-source"
SENDER = postfix_peer.SENDER
LOAD = 2000


def write_config(scratch, user, port, sockets):
    """main.cf, master.cf and vmailbox for this run, from the README fragments. Mail for
    tempfail.example goes to the second server, the one that defers over quota."""
    conf = os.path.join(scratch, "etc")
    os.makedirs(conf)
    os.makedirs(os.path.join(scratch, "spool"), mode=0o755)
    os.makedirs(os.path.join(scratch, "data"), mode=0o700)
    os.chown(os.path.join(scratch, "data"), pwd.getpwnam("postfix").pw_uid, -1)
    map_path = os.path.join(scratch, "lmtp.map")
    replacements = [("lmtp:unix:maildir-lmtpd/lmtp", "lmtp:unix:" + sockets[0]),
                    ("/etc/brastel/lmtp.map", map_path)]
    main = re.sub(r"(?m)^transport_maps = .*$",
                  "transport_maps = inline:{ tempfail.example=lmtp:unix:%s }" % sockets[1],
                  postfix_peer.MAIN_CF.format(scratch=scratch))
    main += postfix_peer.fragment("postfix-lmtp-main.cf", replacements)
    main = main.replace("virtual_mailbox_domains = vmail.example, users.example",
                        "virtual_mailbox_domains = vmail.example, users.example, tempfail.example")
    with open(os.path.join(conf, "main.cf"), "w") as f:
        f.write(main)
    with open(os.path.join(conf, "master.cf"), "w") as f:
        f.write(postfix_peer.MASTER_CF.format(port=port, user=user.name, scratch=scratch)
                + "lmtp      unix  -       -       n       -       -       lmtp\n")
    return conf


def write_map(scratch, user):
    """The README's map with this machine's paths; bob's maildir is the one Dovecot serves."""
    vmail = os.path.join(scratch, "vmail")
    os.makedirs(vmail)
    os.chown(vmail, user.uid, user.gid)
    with open(os.path.join(HERE, "lmtp.map")) as f:
        text = f.read().replace("/var/vmail/vmail.example/bob", os.path.join(user.home, "Maildir"))
    text = text.replace("/var/vmail", vmail)
    text += "small@tempfail.example %s/vmail.example/small 3000S\n" % vmail
    path = os.path.join(scratch, "lmtp.map")
    with open(path, "w") as f:
        f.write(text)
    # Postfix's table of virtual mailboxes is the same map.
    subprocess.run(["postmap", "-c", os.path.join(scratch, "etc"), "hash:" + path], check=True)
    return path


def start_server(user, lmtpd, map_path, socket_path, log_path, extra=()):
    os.makedirs(os.path.dirname(socket_path), mode=0o755, exist_ok=True)
    os.chown(os.path.dirname(socket_path), user.uid, user.gid)
    log = open(log_path, "ab")
    proc = subprocess.Popen(["setpriv", "--reuid", str(user.uid), "--regid", str(user.gid),
                             "--init-groups", lmtpd, "--map", map_path, "--listen",
                             "unix:" + socket_path] + list(extra), stderr=log)
    log.close()
    peerlib.wait_for(lambda: os.path.exists(socket_path), 20, "the server's socket")
    return proc


def stop_server(proc):
    proc.terminate()
    try:
        return proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def only_new(maildir):
    return [p for p in peerlib.messages(maildir) if "/new/" in p]


def check_first(checks, maildir, original):
    found = only_new(maildir)
    if not checks.check("bob: one message in new", len(found) == 1, repr(found)):
        return
    with open(found[0], "rb") as f:
        data = f.read()
    head = ("Return-Path: <%s>\nDelivered-To: bob@vmail.example\n" % SENDER).encode()
    checks.check("bob: the server's Return-Path and Delivered-To come first",
                 data.startswith(head), repr(data[:200]))
    checks.check("bob: Postfix's Received line, then the message's bytes unchanged",
                 b"\nReceived: from peer-client.localdomain" in data and data.endswith(original),
                 repr(data[-300:]))
    checks.check("bob: the name carries the stored size",
                 found[0].endswith(",S=%d" % len(data)), found[0])


def check_outcome(checks, scratch, what, rcpt, size, want, code):
    qid = postfix_peer.send(scratch["port"], rcpt,
                            postfix_peer.make_message(what, b"z" * size + b"\n"))
    status = postfix_peer.wait_status(scratch["dir"], qid)
    checks.check("%s: Postfix says %s with %s" % (what, want, code),
                 status[0] == want and code in status[1], repr(status))
    return qid


def run(checks, scratch, user, lmtpd, quota_command):
    port = peerlib.free_port()
    sockets = [os.path.join(scratch, "lmtp", "lmtp"), os.path.join(scratch, "lmtp2", "lmtp")]
    conf = write_config(scratch, user, port, sockets)
    map_path = write_map(scratch, user)
    log_path = os.path.join(scratch, "lmtpd.log")
    servers = [start_server(user, lmtpd, map_path, sockets[0], log_path),
               start_server(user, lmtpd, map_path, sockets[1], log_path, ["--quota-tempfail"])]
    postfix_peer.start_postfix(conf, port)
    where = {"port": port, "dir": scratch}
    maildir = os.path.join(user.home, "Maildir")
    small = os.path.join(scratch, "vmail", "vmail.example", "small")
    try:
        first = postfix_peer.make_message("lmtp", b"")
        qid = postfix_peer.send(port, "bob@vmail.example", first)
        status = postfix_peer.wait_status(scratch, qid)
        checks.check("bob: delivered over LMTP", status[0] == "sent", repr(status))
        check_first(checks, maildir, first)

        second = postfix_peer.make_message("template", b"")
        qid = postfix_peer.send(port, "Carol@users.example", second)
        status = postfix_peer.wait_status(scratch, qid)
        # %u is the local part in lower case.
        carol = os.path.join(scratch, "vmail", "users.example", "carol")
        stored = [open(p, "rb").read() for p in only_new(carol)]
        checks.check("carol: delivered into the maildir the @domain template names",
                     status[0] == "sent" and len(stored) == 1 and stored[0].endswith(second),
                     repr((status, stored)))

        try:
            postfix_peer.send(port, "ghost@vmail.example", postfix_peer.make_message("ghost", b""))
            refused = ""
        except AssertionError as e:
            refused = str(e)
        checks.check("unknown: Postfix refuses an address the map does not know at RCPT",
                     "User unknown in virtual mailbox table" in refused, refused)
        check_outcome(checks, where, "over quota", "small@vmail.example", 5000, "bounced",
                      "5.2.2")
        qid = check_outcome(checks, where, "over quota, --quota-tempfail",
                            "small@tempfail.example", 5000, "deferred", "4.2.2")
        entry = postfix_peer.deferred_entry(conf, qid)
        checks.check("over quota, --quota-tempfail: waits in the deferred queue",
                     entry.get("queue_name") == "deferred", repr(entry))
        checks.check("over quota: nothing stored in the small maildir, nothing in tmp",
                     peerlib.messages(small) == [] and os.listdir(os.path.join(small, "tmp")) == [],
                     repr(peerlib.messages(small)))

        # Postfix's LMTP load generator straight at the server: 8 sessions, LOAD messages.
        load = subprocess.run([SOURCE, "-L", "-s", "8", "-m", str(LOAD), "-l", "1024", "-f",
                               SENDER, "-t", "bob@vmail.example", "unix:" + sockets[0]],
                              capture_output=True, text=True, timeout=180)
        checks.check("smtp-source -L -s 8 -m %d ends without an error" % LOAD,
                     load.returncode == 0 and "error" not in load.stderr.lower(),
                     load.stdout + load.stderr)
        names = only_new(maildir)
        checks.check("every message stored once", len(names) == LOAD + 1,
                     "%d in new" % len(names))
        # Under eight writers a rebuild of maildirsize that keeps seeing the maildir change lets
        # a message in without a usage line (the quota engine's rule), so the totals may trail
        # the count until the next rebuild; after one forced by maildir-quota -r they agree.
        limits, used, count, lines = peerlib.maildirsize(maildir)
        counted = peerlib.counted_usage(maildir)
        print("maildirsize before the rebuild: %d bytes, %d messages in %d lines; counted %r"
              % (used, count, lines, counted))
        rebuilt = peerlib.run_as(user, [quota_command, "-r", maildir])
        after = peerlib.maildirsize(maildir)
        checks.check("maildirsize agrees with a count of the maildir after maildir-quota -r",
                     rebuilt.returncode == 0 and limits == "10000000S,5000C"
                     and after == (limits, counted[0], counted[1], 1),
                     repr((rebuilt, after, counted)))
        with open(log_path, errors="replace") as f:
            logged = f.read()
        bob_lines = [l for l in logged.splitlines() if "to=<bob@vmail.example>" in l]
        checks.check("one log line per recipient, each with its maildir, size and reply",
                     len(bob_lines) == LOAD + 1
                     and all(re.search(r" maildir=%s size=\d+ result=250 2\.0\.0 " % re.escape(maildir), l)
                             for l in bob_lines),
                     logged[-500:])

        peer = dovecot_peer.Peer(scratch, user, None, None)
        peer.start()
        try:
            text = peer.fetch_text(dovecot_peer.message_id("lmtp"))
            checks.check("doveadm fetch reads the message the server stored",
                         text.endswith(first) and b"Delivered-To: bob@vmail.example" in text,
                         repr(text[:300]))
        finally:
            peer.stop()
    finally:
        postfix_peer.stop_postfix(conf, scratch)
        codes = [stop_server(s) for s in servers]
        checks.check("both servers stop on SIGTERM with status 0", codes == [0, 0], repr(codes))


def main():
    peerlib.require(commands=[postfix_peer.POSTFIX, "postmap", "postqueue", SOURCE,
                              dovecot_peer.DOVECOT, dovecot_peer.DOVEADM, "setpriv", "useradd"],
                    files=["/etc/postfix/postfix-files", dovecot_peer.IMAP])
    peerlib.terminate_on_signal()
    checks = peerlib.Checks()
    with peerlib.scratch_dir("md-lmtp.") as scratch:
        lmtpd = peerlib.deliver_command(sys.argv, scratch, "--lmtpd", "maildir-lmtpd")
        quota_command = peerlib.deliver_command(sys.argv, scratch, "--quota", "maildir-quota")
        print("server: " + lmtpd)
        with peerlib.test_user("mdlm", scratch) as user:
            try:
                run(checks, scratch, user, lmtpd, quota_command)
            except (AssertionError, OSError, subprocess.SubprocessError) as e:
                checks.check("lmtp peer run", False, repr(e))
                for log in ("maillog", "lmtpd.log"):
                    path = os.path.join(scratch, log)
                    if os.path.exists(path):
                        with open(path, errors="replace") as f:
                            sys.stdout.write(f.read()[-3000:])
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())

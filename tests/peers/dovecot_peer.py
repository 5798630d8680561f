#!/usr/bin/env python3
# Dovecot serving the maildir that maildir-deliver fills: doveadm reads our messages and our
# maildirsize; Dovecot's LDA and our command deliver by turns into one quota; an IMAP client on
# loopback moves and expunges; each side's recalculation is checked against a count of the
# maildir, and our quota decisions against the lines that Dovecot wrote. Last, a 5 GB quota with
# 3 GB used (sparse messages) is read by each side as the other wrote it.
import imaplib
import json
import math
import os
import subprocess
import sys
import time

import peerlib

DOVECOT = "/usr/sbin/dovecot"
DOVEADM = "/usr/bin/doveadm"
LDA = "/usr/lib/dovecot/dovecot-lda"
# The IMAP server that dovecot starts for each connection: packaged apart from dovecot-core
# (dovecot-imapd), so its absence is a reason to skip, not a failure of the run.
IMAP = "/usr/lib/dovecot/imap"
PASSWORD = "peer-secret"

# Dovecot on loopback with its own directories; the Maildir++ quota backend with no quota_rule,
# so that the limits are the ones in maildirsize.
DOVECOT_CONF = """\
protocols = imap
listen = 127.0.0.1
base_dir = {scratch}/run
state_dir = {scratch}/state
log_path = {scratch}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = {uid}
last_valid_uid = {uid}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {scratch}/users
}}
userdb {{
  driver = passwd-file
  args = {scratch}/users
}}
mail_location = maildir:~/Maildir
mail_plugins = quota
namespace inbox {{
  inbox = yes
  mailbox Trash {{
    special_use = \\Trash
    auto = create
  }}
}}
plugin {{
  quota = maildir:User quota
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service stats {{
  unix_listener stats-writer {{
    mode = 0666
  }}
}}
protocol lda {{
  log_path = {scratch}/lda.log
  info_log_path = {scratch}/lda.log
}}
"""


class Peer:
    """One Dovecot instance, its test user and the maildir they share."""

    def __init__(self, scratch, user, deliver, quota_command):
        self.scratch = scratch
        self.user = user
        self.deliver = deliver
        self.quota_command = quota_command
        self.conf = os.path.join(scratch, "dovecot.conf")
        self.maildir = os.path.join(user.home, "Maildir")
        self.port = peerlib.free_port()
        self.sent = {}

    def start(self):
        for d in ("run", "state"):
            os.makedirs(os.path.join(self.scratch, d), mode=0o755)
        with open(self.conf, "w") as f:
            f.write(DOVECOT_CONF.format(scratch=self.scratch, uid=self.user.uid, port=self.port))
        with open(os.path.join(self.scratch, "users"), "w") as f:
            f.write("%s:%s:%d:%d::%s::\n" % (self.user.name, PASSWORD, self.user.uid,
                                             self.user.gid, self.user.home))
        lda_log = os.path.join(self.scratch, "lda.log")
        open(lda_log, "w").close()
        os.chown(lda_log, self.user.uid, self.user.gid)
        subprocess.run([DOVECOT, "-c", self.conf], check=True)

        def accepting():
            try:
                with imaplib.IMAP4("127.0.0.1", self.port, timeout=2):
                    return True
            except OSError:
                return False
        peerlib.wait_for(accepting, 30, "Dovecot to accept IMAP on port %d" % self.port)

    def stop(self):
        pid_file = os.path.join(self.scratch, "run", "master.pid")
        try:
            with open(pid_file) as f:
                pid = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return
        subprocess.run([DOVEADM, "-c", self.conf, "stop"], check=False, capture_output=True)

        def gone():
            try:
                os.kill(pid, 0)
                return False
            except OSError:
                return True
        try:
            peerlib.wait_for(gone, 20, "the Dovecot master to stop")
        except AssertionError:
            os.kill(pid, 9)

    def message(self, tag, extra=0):
        data = ("From: Alice <alice@sender.invalid>\nTo: <%s@localhost>\nSubject: %s\n"
                "Message-ID: <%s.%d@sender.invalid>\n\nbody of %s\n%s"
                % (self.user.name, tag, tag, os.getpid(), tag, "y" * extra + "\n")).encode()
        self.sent[tag] = data
        return data

    def ours(self, tag, options=(), quota=None, from_file=False):
        """Delivers the message tag with our command, from a pipe or from a regular file."""
        data = self.message(tag)
        argv = [self.deliver] + list(options) + [self.maildir] + ([quota] if quota else [])
        if from_file:
            path = os.path.join(self.scratch, "msg-" + tag)
            with open(path, "wb") as f:
                f.write(data)
            return peerlib.run_as(self.user, argv, stdin_path=path)
        return peerlib.run_as(self.user, argv, data=data)

    def lda(self, tag, extra=0):
        data = self.message(tag, extra)
        return peerlib.run_as(self.user, [LDA, "-c", self.conf, "-o",
                                          "mail_location=maildir:" + self.maildir], data=data)

    def doveadm(self, *args):
        return subprocess.run([DOVEADM, "-c", self.conf] + list(args), capture_output=True,
                              timeout=60)

    def quota_get(self):
        """{type: (value, limit)} from doveadm quota get; storage in kilobytes."""
        out = self.doveadm("-f", "tab", "quota", "get", "-u", self.user.name)
        assert out.returncode == 0, out.stderr.decode()
        result = {}
        for line in out.stdout.decode().splitlines()[1:]:
            fields = line.split("\t")
            result[fields[1]] = (int(fields[2]), fields[3])
        return result

    def recalc(self):
        out = self.doveadm("quota", "recalc", "-u", self.user.name)
        assert out.returncode == 0, out.stderr.decode()

    def fetch_text(self, message_id):
        out = self.doveadm("fetch", "-u", self.user.name, "text", "mailbox", "INBOX", "header",
                           "Message-ID", message_id)
        assert out.returncode == 0, out.stderr.decode()
        return out.stdout[len(b"text:\n"):] if out.stdout.startswith(b"text:\n") else out.stdout


def message_id(tag):
    return "<%s.%d@sender.invalid>" % (tag, os.getpid())


def agree(checks, peer, what, trash=(0, 0)):
    """Our usage (maildirsize summed), doveadm's report and a count of the maildir agree; trash
    is what Dovecot counts in .Trash on top of what the quota here counts."""
    _, used, count, _ = peerlib.maildirsize(peer.maildir)
    counted = peerlib.counted_usage(peer.maildir)
    expected = (counted[0] + trash[0], counted[1] + trash[1])
    checks.check(what + ": maildirsize totals match the count of the maildir",
                 (used, count) == expected, "file %r, count %r" % ((used, count), expected))
    report = peer.quota_get()
    dove = (report["STORAGE"][0], report["MESSAGE"][0])
    checks.check(what + ": doveadm quota get reports the same usage",
                 dove == (math.ceil(used / 1024), count), "doveadm %r, file %r" %
                 (dove, (used, count)))
    return report


def phase_read_ours(checks, peer):
    r = peer.ours("a", ["-c"], "102400S,50C")
    checks.check("first delivery by us", r.returncode == 0, r.stderr)
    checks.check("doveadm fetch returns our bytes",
                 peer.fetch_text(message_id("a")) == peer.sent["a"])
    report = agree(checks, peer, "our maildirsize")
    checks.check("doveadm quota get reports our limits",
                 (report["STORAGE"][1], report["MESSAGE"][1]) == ("100", "50"), repr(report))


def phase_alternate(checks, peer):
    steps = [peer.lda("b"), peer.ours("c", from_file=True), peer.lda("d", 3000), peer.ours("e")]
    checks.check("LDA and our command deliver by turns",
                 all(r.returncode == 0 for r in steps),
                 repr([(r.returncode, r.stderr) for r in steps]))
    with open(os.path.join(peer.maildir, "maildirsize"), "rb") as f:
        lines = f.read().split(b"\n")[1:]
    checks.check("maildirsize mixes our padded lines and Dovecot's unpadded ones",
                 any(len(l) == 25 for l in lines) and any(0 < len(l) < 25 and l[:1] != b" "
                                                          for l in lines), repr(lines))
    agree(checks, peer, "after alternate deliveries")

    # A changed quota string makes our command rebuild maildirsize from a scan.
    r = peer.ours("f", quota="204800S,6C", from_file=True)
    checks.check("delivery with a new quota string", r.returncode == 0, r.stderr)
    limits, _, _, lines_after = peerlib.maildirsize(peer.maildir)
    checks.check("our rebuild wrote the new limits and a fresh total",
                 limits == "204800S,6C" and lines_after == 2, repr((limits, lines_after)))
    report = agree(checks, peer, "after our recalculation")
    checks.check("doveadm quota get reports the new limits",
                 (report["STORAGE"][1], report["MESSAGE"][1]) == ("200", "6"), repr(report))
    peer.recalc()
    checks.check("Dovecot's recalculation keeps our limits line",
                 peerlib.maildirsize(peer.maildir)[0] == "204800S,6C")
    agree(checks, peer, "after Dovecot's recalculation")


def phase_imap(checks, peer):
    with imaplib.IMAP4("127.0.0.1", peer.port, timeout=30) as imap:
        imap.login(peer.user.name, PASSWORD)
        imap.select("INBOX")

        def uid_of(tag):
            typ, data = imap.uid("SEARCH", "HEADER", "Message-ID", message_id(tag))
            assert typ == "OK" and data[0], "no message %s over IMAP" % tag
            return data[0].split()[0].decode()
        typ, data = imap.uid("FETCH", uid_of("a"), "(BODY.PEEK[])")
        body = data[0][1] if typ == "OK" and data and isinstance(data[0], tuple) else b""
        checks.check("IMAP fetches a message we delivered, byte for byte",
                     body.replace(b"\r\n", b"\n") == peer.sent["a"], repr(body[:80]))
        typ, _ = imap.uid("MOVE", uid_of("c"), "Trash")
        checks.check("IMAP moves one of our messages to Trash", typ == "OK")
        imap.uid("STORE", uid_of("e"), "+FLAGS", "(\\Deleted)")
        typ, _ = imap.expunge()
        checks.check("IMAP expunges another", typ == "OK")
    moved = (len(peer.sent["c"]), 1)
    checks.check("the moved message sits in .Trash",
                 len(peerlib.messages(peer.maildir, ".Trash")) == 1)
    # Dovecot's quota counts its Trash folder, this command's does not: the difference between
    # the file and a count of what this command counts is exactly the moved message.
    agree(checks, peer, "after IMAP (Dovecot's lines)", trash=moved)
    peer.recalc()
    agree(checks, peer, "after IMAP and Dovecot's recalculation", trash=moved)
    return moved


def phase_our_rules(checks, peer, moved):
    # Dovecot's totals include .Trash: 5 messages against a limit of 6.
    r = peer.ours("g", from_file=True)
    checks.check("a message within Dovecot's totals goes in", r.returncode == 0, r.stderr)
    peer.recalc()
    # Now Dovecot's single fresh line says 6 of 6: our command trusts it and refuses.
    before = peerlib.messages(peer.maildir)
    r = peer.ours("h", from_file=True)
    checks.check("a fresh one-line total from Dovecot is trusted: refused with 77",
                 r.returncode == 77 and r.stdout == "Mail quota exceeded.\n"
                 and peerlib.messages(peer.maildir) == before, repr((r.returncode, r.stdout)))
    # Aged past 900 seconds the total is no longer trusted for a refusal: our rebuild counts
    # neither the moved message nor the expunged one, and the message fits.
    path = os.path.join(peer.maildir, "maildirsize")
    old = time.time() - 901
    os.utime(path, (old, old))
    r = peer.ours("h", from_file=True)
    checks.check("after our recalculation the same message fits", r.returncode == 0,
                 repr((r.returncode, r.stdout, r.stderr)))
    _, used, count, _ = peerlib.maildirsize(peer.maildir)
    checks.check("our totals leave out the moved and the expunged message",
                 count == 6 and (used, count) == peerlib.counted_usage(peer.maildir),
                 repr((used, count)))
    agree(checks, peer, "at the end")


def phase_wide(checks, peer):
    # Three sparse messages of 1 GB each: 3 GB of usage without the disk space, tagged with their
    # true size as a delivery names them.
    for n in range(3):
        path = os.path.join(peer.maildir, "cur", "1700000000.M%dP%d.wide,S=1000000000:2,S"
                            % (n, os.getpid()))
        with open(path, "wb") as f:
            f.truncate(1000000000)
        os.chown(path, peer.user.uid, peer.user.gid)
    limit, limit_kib = 5000000000, math.ceil(5000000000 / 1024)

    # Written by us: maildir-quota sets the limits and writes the totals of its scan.
    r = peerlib.run_as(peer.user, [peer.quota_command, "--set", "5000000000S,100000C",
                                   peer.maildir])
    checks.check("maildir-quota sets a 5 GB quota", r.returncode == 0, r.stderr)
    limits, used, count, lines = peerlib.maildirsize(peer.maildir)
    checks.check("our limits line and single usage line hold the 64-bit figures",
                 limits == "5000000000S,100000C" and lines == 1 and used >= 3000000000
                 and (used, count) == peerlib.counted_usage(peer.maildir),
                 repr((limits, used, count, lines)))
    report = peer.quota_get()
    checks.check("doveadm quota get reads our 5 GB limit and 3 GB usage",
                 report["STORAGE"] == (math.ceil(used / 1024), str(limit_kib))
                 and report["MESSAGE"] == (count, "100000"), repr(report))

    # Written by Dovecot: its own recalculation, read by maildir-quota. Dovecot also counts the
    # message in .Trash that this command leaves out.
    peer.recalc()
    limits, dove_used, dove_count, lines = peerlib.maildirsize(peer.maildir)
    trash = peerlib.messages(peer.maildir, ".Trash")
    trash_bytes = sum(os.path.getsize(p) for p in trash)
    checks.check("Dovecot's recalculation writes the 64-bit figures",
                 limits == "5000000000S,100000C" and lines == 1
                 and (dove_used, dove_count) == (used + trash_bytes, count + len(trash)),
                 repr((limits, dove_used, dove_count, lines)))
    r = peerlib.run_as(peer.user, [peer.quota_command, "--json", peer.maildir])
    checks.check("maildir-quota reads Dovecot's file", r.returncode == 0, r.stderr)
    try:
        ours = json.loads(r.stdout)
    except ValueError:
        ours = {}
    report = peer.quota_get()
    checks.check("maildir-quota and doveadm quota get agree on Dovecot's figures",
                 ours.get("limits") == {"bytes": limit, "messages": 100000}
                 and ours.get("usage") == {"bytes": dove_used, "messages": dove_count}
                 and report["STORAGE"] == (math.ceil(dove_used / 1024), str(limit_kib))
                 and report["MESSAGE"] == (dove_count, "100000"),
                 repr((ours, report)))


def main():
    peerlib.require(commands=[DOVECOT, DOVEADM, LDA, "setpriv", "useradd"], files=[IMAP])
    peerlib.terminate_on_signal()
    checks = peerlib.Checks()
    with peerlib.scratch_dir("md-dovecot.") as scratch:
        deliver = peerlib.deliver_command(sys.argv, scratch)
        quota_command = peerlib.deliver_command(sys.argv, scratch, "--quota", "maildir-quota")
        print("delivery command: " + deliver)
        with peerlib.test_user("mddv", scratch) as user:
            peer = Peer(scratch, user, deliver, quota_command)
            try:
                peer.start()
                phase_read_ours(checks, peer)
                phase_alternate(checks, peer)
                moved = phase_imap(checks, peer)
                phase_our_rules(checks, peer, moved)
                phase_wide(checks, peer)
            except (AssertionError, OSError, imaplib.IMAP4.error) as e:
                checks.check("dovecot peer run", False, repr(e))
                for log in ("dovecot.log", "lda.log"):
                    path = os.path.join(scratch, log)
                    if os.path.exists(path):
                        with open(path, errors="replace") as f:
                            sys.stdout.write(f.read()[-3000:])
            finally:
                peer.stop()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())

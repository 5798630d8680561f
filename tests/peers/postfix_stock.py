#!/usr/bin/env python3
# Postfix as Debian installs it hands mail to maildir-lmtpd through the README's recipe: the
# package's own master.cf (smtpd and the LMTP client chrooted in /var/spool/postfix), a main.cf
# of loopback-only settings plus the README's lines, and the README's set-up run as written
# (the mail user vmail with /var/vmail, the map in /etc/brastel used by Postfix as its table of
# virtual mailboxes through postmap). The server is started as its units say: the socket of
# maildir-lmtpd.socket made with its owner and mode and passed as systemd passes it, the
# service's ExecStart run as its User and Group; later by the README's line for a start by
# hand. The script runs in private mount and network namespaces where /etc is a copy and /var
# a tmpfs, so the real paths and port 25 are used and the machine's own are left alone.
#
# Checks: a message delivered; an address in another case delivered to its maildir; Postfix's
# own refusal of an unknown recipient; a message to two recipients, one of them full, stored
# for the other and bounced for the full one at RCPT with 5.2.2, the bounce naming that one
# only; with --quota-tempfail the full one deferred, then delivered once after its quota is
# raised in the map.
import json
import os
import pwd
import re
import shutil
import smtplib
import socket
import subprocess
import sys

import peerlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
STOCK_MASTER_CF = "/usr/share/postfix/master.cf.dist"
SENDER = "alice@vmail.example"
VMAIL = "/var/vmail/vmail.example"
SOCKET = "/var/spool/postfix/maildir-lmtpd/lmtp"

# Loopback only, nothing sent out, the log in a file; the test's client (127.0.0.1) is not one
# of mynetworks, as a sending server is not. The README's lines follow.
MAIN_CF = """\
compatibility_level = 3.6
myhostname = stock-test.localdomain
mynetworks = 127.0.0.2/32
""" + peerlib.POSTFIX_LOOPBACK + """\
biff = no
maillog_file = /var/log/postfix.log
"""


def enter_namespaces(script=__file__):
    """Re-runs the script in private mount and network namespaces, once."""
    if os.environ.get("POSTFIX_STOCK_NAMESPACE") == "1":
        return
    if subprocess.run(["unshare", "-m", "-n", "true"], capture_output=True).returncode != 0:
        peerlib.skip("cannot make mount and network namespaces here")
    env = dict(os.environ, POSTFIX_STOCK_NAMESPACE="1")
    os.execvpe("unshare", ["unshare", "-m", "-n", "--propagation", "private", sys.executable,
                           os.path.abspath(script)] + sys.argv[1:], env)


def copy_etc(dest):
    """cp -a of /etc, where tests running beside this one add and remove users: a lock or
    backup file that goes away between the listing and its copy is no failure, anything else is."""
    done = subprocess.run(["cp", "-a", "/etc", dest], capture_output=True, text=True)
    errors = [line for line in done.stderr.splitlines() if line.strip()]
    if done.returncode != 0 and (not errors or
                                 any("No such file or directory" not in e for e in errors)):
        sys.stderr.write(done.stderr)
        raise subprocess.CalledProcessError(done.returncode, done.args)


def private_system(scratch):
    """Loopback up, /etc a copy, /var an empty tmpfs with the few directories Postfix expects."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    copy_etc(os.path.join(scratch, "etc"))
    subprocess.run(["mount", "--bind", os.path.join(scratch, "etc"), "/etc"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/var"], check=True)
    os.symlink("/run", "/var/run")
    for d, mode in (("/var/tmp", 0o1777), ("/var/log", 0o755), ("/var/lib", 0o755),
                    ("/var/spool", 0o755), ("/var/mail", 0o2775)):
        os.makedirs(d, exist_ok=True)
        os.chmod(d, mode)


def run_lines(path, replace=lambda line: line):
    """Runs the command lines of a README fragment with bash, each after replace()."""
    for line in peerlib.setting_lines(path):
        line = replace(line)
        if line is None:
            continue
        done = subprocess.run(["bash", "-c", line], capture_output=True, text=True)
        assert done.returncode == 0, "%s: %s%s" % (line, done.stdout, done.stderr)


def read_unit(path):
    """The settings of a unit file: {key: value}, the last value of a key."""
    settings = {}
    for line in peerlib.setting_lines(path):
        if "=" in line and not line.startswith("["):
            key, value = line.split("=", 1)
            settings[key.strip()] = value.strip()
    return settings


def listen_streams(lines):
    """The sockets of a socket unit's lines (the unit's, then a drop-in's) as systemd takes
    them: each ListenStream adds one, an empty one drops those before it."""
    streams = []
    for line in lines:
        if line.startswith("ListenStream="):
            value = line.split("=", 1)[1].strip()
            streams = streams + [value] if value else []
    return streams


def make_listener(where, sock):
    """A listening socket at where: a path (with the unit's owner and mode) or ADDRESS:PORT."""
    if not where.startswith("/"):
        address, port = where.rsplit(":", 1)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, int(port)))
        listener.listen(128)
        return listener
    os.makedirs(os.path.dirname(where), mode=int(sock.get("DirectoryMode", "0755"), 8),
                exist_ok=True)
    if os.path.exists(where):
        os.unlink(where)  # systemd removes it when the socket unit stops
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(where)
    shutil.chown(where, sock.get("SocketUser", "root"), sock.get("SocketGroup", "root"))
    os.chmod(where, int(sock["SocketMode"], 8))
    listener.listen(128)
    return listener


def start_units(lmtpd, log_path, name="maildir-lmtpd", extra=(), dropin=()):
    """What systemd does with the units name.socket (with the lines of a drop-in, if any) and
    name.service: makes the sockets, a path with its owner and mode, then runs ExecStart (and
    extra) as User and Group with the sockets from descriptor 3 on and LISTEN_FDS. Returns the
    process and the first socket's path or address."""
    unit = os.path.join(ROOT, "conf", name + ".socket")
    sock = read_unit(unit)
    service = read_unit(os.path.join(ROOT, "conf", name + ".service"))
    streams = listen_streams(peerlib.setting_lines(unit) + list(dropin))
    listeners = [make_listener(where, sock) for where in streams]
    # Out of the way first, then into place from 3 on, as the manager hands them over.
    held = []
    for i, listener in enumerate(listeners):
        os.dup2(listener.fileno(), 100 + i)
        held.append(100 + i)
        listener.close()
    move = "".join("exec %d<&%d %d<&-; " % (3 + i, fd, fd) for i, fd in enumerate(held))
    argv = service["ExecStart"].replace("/usr/sbin/maildir-lmtpd", lmtpd).split() + list(extra)
    script = (move + 'export LISTEN_FDS=%d LISTEN_PID=$$; exec setpriv --reuid=%s --regid=%s '
              '--init-groups "$@"' % (len(held), service["User"], service["Group"]))
    with open(log_path, "ab") as log:
        proc = subprocess.Popen(["bash", "-c", script, "unit"] + argv, pass_fds=held, stderr=log,
                                start_new_session=True)
    for fd in held:
        os.close(fd)
    return proc, streams[0]


def start_by_hand(lmtpd, log_path, extra):
    """The README's line for a start by hand, with extra options at its end."""
    line = peerlib.setting_lines(os.path.join(HERE, "lmtpd-by-hand.sh"))[0]
    argv = line.replace("/usr/sbin/maildir-lmtpd", lmtpd).split() + extra
    with open(log_path, "ab") as log:
        return subprocess.Popen(argv, stderr=log, start_new_session=True)


def connectable(path):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(path)
            return True
    except OSError:
        return False


def stop(proc, name="maildir-lmtpd"):
    """SIGTERM, then SIGKILL to what is left after the service's TimeoutStopSec (30 s for a
    server started by hand)."""
    if proc is None or proc.poll() is not None:
        return
    service = read_unit(os.path.join(ROOT, "conf", name + ".service"))
    try:
        os.killpg(proc.pid, 15)
    except OSError:
        proc.terminate()
    try:
        proc.wait(timeout=int(service.get("TimeoutStopSec", "30")))
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.wait()


def postfix_log():
    try:
        with open("/var/log/postfix.log", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def statuses(queue_id):
    """(recipient, "dsn=X.Y.Z status=word", rest of the line) for each delivery line of
    queue_id."""
    found = re.findall(r" %s: to=<([^>]*)>.*?, dsn=([^,]+), status=(\w+) (.*)" % queue_id,
                       postfix_log())
    return [(rcpt, "dsn=%s status=%s" % (dsn, status), rest) for rcpt, dsn, status, rest in found]


def delivery_line(queue_id, recipient):
    lines = [l for l in postfix_log().splitlines() if " %s: to=<%s>" % (queue_id, recipient) in l]
    return lines[-1] if lines else ""


def wait_status(queue_id, recipient, want=None):
    def found():
        for rcpt, status, rest in statuses(queue_id):
            if rcpt == recipient and (want is None or status.endswith("=" + want)):
                return status, rest
        return None
    return peerlib.wait_for(found, 60, "%s to %s in Postfix's log" % (queue_id, recipient))


def message(tag, size=0):
    text = ("From: Alice <%s>\r\nSubject: stock %s\r\nMessage-ID: <%s.%d@vmail.example>\r\n\r\n"
            "body of %s\r\n" % (SENDER, tag, tag, os.getpid(), tag))
    return text.encode() + (b"z" * 98 + b"\r\n") * (size // 100) + b"\r\n"


def send(recipients, data, size=False):
    """Sends over SMTP to port 25, announcing SIZE= when asked; returns ({recipient: RCPT
    reply}, queue id or None when nothing was sent)."""
    replies = {}
    with smtplib.SMTP("127.0.0.1", 25, local_hostname="client.localdomain", timeout=30) as s:
        s.ehlo()
        assert s.mail(SENDER, ["SIZE=%d" % len(data)] if size else [])[0] == 250
        for r in recipients:
            code, text = s.rcpt(r)
            replies[r] = (code, text.decode(errors="replace"))
        if not any(code == 250 for code, _ in replies.values()):
            return replies, None
        code, text = s.data(data)
        assert code == 250, "DATA: %r" % text
    match = re.search(rb"queued as ([0-9A-Za-z]+)", text)
    return replies, match.group(1).decode() if match else None


def stored(maildir):
    return [open(p, "rb").read() for p in peerlib.messages(maildir)]


def wait_stored(maildir, count):
    return peerlib.wait_for(lambda: len(stored(maildir)) >= count and stored(maildir), 60,
                            "%d message(s) in %s" % (count, maildir))


def queue():
    """The ids of the messages in Postfix's queue."""
    out = subprocess.run(["postqueue", "-j"], capture_output=True, text=True, check=True).stdout
    return [json.loads(line)["queue_id"] for line in out.splitlines()]


def bounces_of(queue_id):
    return re.findall(r" %s: sender non-delivery notification" % queue_id, postfix_log())


def add_main_cf(fragment):
    with open(os.path.join(HERE, fragment)) as f, open("/etc/postfix/main.cf", "a") as main:
        main.write(f.read())


def mount_points():
    with open("/proc/self/mountinfo") as f:
        return {line.split()[4] for line in f}


def configure(scratch):
    """The README's set-up in the private system: Postfix's stock master.cf, main.cf with the
    README's lines, the mail user, the map with its table, the chroot as Debian prepares it."""
    # Everything below writes to the real paths: only ever in the private /etc and /var.
    assert {"/etc", "/var"} <= mount_points(), "the private /etc and /var are not in place"
    shutil.copy(STOCK_MASTER_CF, "/etc/postfix/master.cf")
    with open(os.path.join(HERE, "postfix-lmtp-main.cf")) as f:
        readme_lines = f.read()
    with open("/etc/postfix/main.cf", "w") as f:
        f.write(MAIN_CF + readme_lines)
    os.makedirs("/var/lib/postfix", mode=0o700, exist_ok=True)
    shutil.chown("/var/lib/postfix", "postfix", "postfix")
    os.makedirs("/var/spool/postfix", mode=0o755, exist_ok=True)
    # The package's commented sample, then the README's map and the sender of this test.
    os.makedirs("/etc/brastel", exist_ok=True)
    with open(os.path.join(ROOT, "conf", "lmtp.map")) as f:
        text = f.read()
    with open(os.path.join(HERE, "lmtp.map")) as f:
        text += f.read()
    text += "%s %s/alice\n" % (SENDER, VMAIL)
    text += "full@vmail.example %s/full 3000S\n" % VMAIL
    with open("/etc/brastel/lmtp.map", "w") as f:
        f.write(text)
    # A fresh system has no mail user yet: one in the copy of /etc goes first.
    subprocess.run(["userdel", "vmail"], capture_output=True)
    subprocess.run(["groupdel", "vmail"], capture_output=True)
    # systemctl is the one line that only systemd's manager can run; the units are started as
    # it would start them instead.
    run_lines(os.path.join(HERE, "lmtpd-setup.sh"),
              lambda line: None if line.startswith("systemctl ") else line)
    subprocess.run(["/usr/lib/postfix/configure-instance.sh", "-"], check=True,
                   capture_output=True)


def start_postfix():
    done = subprocess.run(["postfix", "start"], capture_output=True, text=True)
    assert done.returncode == 0, "postfix start: " + done.stdout + done.stderr

    def accepting():
        try:
            with smtplib.SMTP("127.0.0.1", 25, timeout=2) as s:
                return s.noop()[0] == 250
        except OSError:
            return False
    peerlib.wait_for(accepting, 30, "Postfix on port 25")
    peerlib.wait_for(lambda: os.path.isdir("/var/spool/postfix/private"), 30,
                     "Postfix's private directory")


def stop_postfix():
    peerlib.stop_postfix_master(["postfix"], "/var/spool/postfix/pid/master.pid")


def master_children():
    """The processes that Postfix's master runs now."""
    with open("/var/spool/postfix/pid/master.pid") as f:
        master = f.read().strip()
    found = subprocess.run(["pgrep", "-P", master], capture_output=True, text=True)
    return set(found.stdout.split())


def reload_postfix():
    """postfix reload, and then a wait until every process of the master that ran before it has
    left: the reload only asks them to leave when they can, and one of them could otherwise
    still take the next connection, or resolve the next address, with the old settings."""
    before = master_children()
    subprocess.run(["postfix", "reload"], check=True, capture_output=True)
    peerlib.wait_for(lambda: not (before & master_children()), 30,
                     "Postfix's processes from before the reload to leave")


def run(checks, scratch, lmtpd, quota, deliver):
    private_system(scratch)
    configure(scratch)
    start_postfix()
    server_log = os.path.join(scratch, "lmtpd.log")
    server = None
    try:
        server, path = start_units(lmtpd, server_log)
        st = os.stat(path)
        checks.check("the units' socket is the README's, in the mail user's directory",
                     path == SOCKET and os.stat(os.path.dirname(path)).st_uid
                     == pwd.getpwnam("vmail").pw_uid, repr(path))

        replies, qid = send(["bob@vmail.example"], message("first"))
        status = wait_status(qid, "bob@vmail.example")
        found = stored(VMAIL + "/bob")
        checks.check("bob: delivered through the chrooted LMTP client",
                     status[0].endswith("=sent") and len(found) == 1
                     and found[0].startswith(b"Return-Path: <%s>\nDelivered-To: bob@vmail.example\n"
                                             % SENDER.encode())
                     and found[0].endswith(b"body of first\n\n"), repr((status, found)))
        owner = os.stat(VMAIL + "/bob").st_uid
        checks.check("bob: the maildir is made by and for the mail user",
                     owner == pwd.getpwnam("vmail").pw_uid, repr(owner))

        replies, qid = send(["Dave@vmail.example"], message("case"))
        status = wait_status(qid, "Dave@vmail.example")
        found = stored(VMAIL + "/dave")
        checks.check("Dave@: delivered into dave's maildir",
                     status[0].endswith("=sent") and len(found) == 1
                     and b"\nDelivered-To: Dave@vmail.example\n" in found[0], repr((status, found)))

        replies, qid = send(["ghost@vmail.example"], message("unknown"))
        code, text = replies["ghost@vmail.example"]
        checks.check("ghost: refused by Postfix's own table at RCPT, nothing queued",
                     code == 550 and "User unknown in virtual mailbox table" in text
                     and qid is None, repr(replies))

        # small's 3000 bytes: a first message of about 2,400 leaves no room for 5,000.
        replies, qid = send(["small@vmail.example"], message("fill", 2000))
        status = wait_status(qid, "small@vmail.example")
        checks.check("small: a first message fits", status[0].endswith("=sent"), repr(status))
        # The first message that does not fit is refused after DATA or at RCPT: the quota
        # refuses at RCPT only on a maildirsize that a rebuild would not change, and its first
        # refusal brings one about.
        replies, qid = send(["small@vmail.example"], message("over", 5000))
        over = wait_status(qid, "small@vmail.example")
        checks.check("small: a message that does not fit bounced with 5.2.2",
                     over[0] == "dsn=5.2.2 status=bounced", repr(over))
        replies, qid = send(["bob@vmail.example", "small@vmail.example"], message("full", 5000))
        full = wait_status(qid, "small@vmail.example")
        wait_status(qid, "bob@vmail.example", "sent")
        checks.check("small: bounced at the server's RCPT with 5.2.2",
                     full[0] == "dsn=5.2.2 status=bounced"
                     and "in reply to RCPT TO command" in full[1], repr(full))
        checks.check("bob: the same message stored for him",
                     len(stored(VMAIL + "/bob")) == 2, repr(stored(VMAIL + "/bob")))
        bounce = [m for m in wait_stored(VMAIL + "/alice", 2) if b"<full." in m]
        checks.check("the sender's bounce names small only",
                     len(bounce) == 1
                     and b"Final-Recipient: rfc822; small@vmail.example" in bounce[0]
                     and b"Status: 5.2.2" in bounce[0]
                     and b"Final-Recipient: rfc822; bob@vmail.example" not in bounce[0],
                     repr(bounce))
        checks.check("small: nothing stored but the first message",
                     [b"body of fill" in m for m in stored(VMAIL + "/small")] == [True],
                     repr(stored(VMAIL + "/small")))

        stop(server)
        server = start_by_hand(lmtpd, server_log, ["--quota-tempfail"])
        peerlib.wait_for(lambda: connectable(SOCKET), 20, "the socket of the start by hand")
        replies, qid = send(["small@vmail.example"], message("later", 5000))
        status = wait_status(qid, "small@vmail.example")
        checks.check("--quota-tempfail: small deferred at RCPT with 4.2.2",
                     status[0] == "dsn=4.2.2 status=deferred"
                     and "in reply to RCPT TO command" in status[1], repr(status))
        with open("/etc/brastel/lmtp.map") as f:
            text = f.read()
        with open("/etc/brastel/lmtp.map", "w") as f:
            f.write(re.sub(r"(?m)^(small@vmail\.example\s+\S+\s+)3000S$", r"\g<1>100000S", text))
        subprocess.run(["postqueue", "-f"], check=True)
        status = wait_status(qid, "small@vmail.example", "sent")
        found = [m for m in wait_stored(VMAIL + "/small", 2) if b"body of later" in m]
        checks.check("--quota-tempfail: delivered once after the quota is raised",
                     len(found) == 1 and found[0].endswith(b"z" * 98 + b"\n\n")
                     and len(stored(VMAIL + "/small")) == 2,
                     repr((status, [len(m) for m in stored(VMAIL + "/small")])))
        sent = [s for r, s, _ in statuses(qid) if s.endswith("=sent")]
        checks.check("--quota-tempfail: one delivery in Postfix's log", len(sent) == 1,
                     repr(statuses(qid)))
        stop(server)
        server, _ = start_units(lmtpd, server_log)
        policy_phase(checks, lmtpd, quota, server_log)
        stop(server)
        server = None
        stop_postfix()
        pipe_phase(checks, lmtpd, deliver, server_log)
    finally:
        stop(server)
        stop_postfix()


def as_vmail(argv):
    return subprocess.run(["setpriv", "--reuid=vmail", "--regid=vmail", "--init-groups"] + argv,
                          capture_output=True, text=True)


def refused_at_the_door(checks, what, code, enhanced):
    """A message for full@ alone: its RCPT refused during the SMTP session, nothing queued."""
    replies, qid = send(["full@vmail.example"], message(what, 500), size=True)
    got = replies["full@vmail.example"]
    checks.check("%s: full@ refused at RCPT with %d %s in the SMTP session, nothing queued"
                 % (what, code, enhanced),
                 got[0] == code and got[1].startswith(enhanced + " <full@vmail.example>")
                 and qid is None and queue() == [], repr((replies, qid, queue())))


def policy_phase(checks, lmtpd, quota, server_log):
    """The policy service of the README in front of the LMTP recipe."""
    # full@: one message that leaves its 3000 bytes no room for another, then its maildirsize
    # rebuilt, as a delivery that found it over quota would, so that the service may trust it.
    replies, qid = send(["full@vmail.example"], message("fill-full", 2000))
    status = wait_status(qid, "full@vmail.example")
    rebuilt = as_vmail([quota, "-r", VMAIL + "/full"])
    assert status[0].endswith("=sent") and rebuilt.returncode == 0, repr((status, rebuilt))
    policy, path = start_units(lmtpd, server_log, "maildir-quota-status")
    try:
        st = os.stat(path)
        checks.check("policy: the units' socket is Postfix's own in its private directory",
                     path == "/var/spool/postfix/private/maildir-quota-status"
                     and st.st_uid == pwd.getpwnam("postfix").pw_uid
                     and st.st_mode & 0o777 == 0o660, repr((path, st)))
        run_lines(os.path.join(HERE, "policy-setup.sh"),
                  lambda line: None if line.startswith("systemctl ") else line)
        add_main_cf("postfix-policy-main.cf")
        reload_postfix()
        before = len(stored(VMAIL + "/alice"))

        refused_at_the_door(checks, "policy", 552, "5.2.2")

        replies, qid = send(["bob@vmail.example"], message("room", 500), size=True)
        status = wait_status(qid, "bob@vmail.example")
        checks.check("policy: bob, with room, accepted and delivered through the LMTP server",
                     replies["bob@vmail.example"][0] == 250 and status[0].endswith("=sent")
                     and "relay=stock-test.localdomain[maildir-lmtpd/lmtp]"
                     in delivery_line(qid, "bob@vmail.example"), repr((replies, status)))

        replies, qid = send(["ghost@vmail.example"], message("ghost"))
        got = replies["ghost@vmail.example"]
        checks.check("policy: an unknown recipient refused by Postfix's own table",
                     got[0] == 550 and "User unknown in virtual mailbox table" in got[1]
                     and qid is None, repr(replies))

        replies, qid = send(["full@vmail.example", "bob@vmail.example"], message("two", 500),
                            size=True)
        status = wait_status(qid, "bob@vmail.example")
        checks.check("policy: of two recipients the full one refused, the other delivered",
                     replies["full@vmail.example"][0] == 552
                     and replies["bob@vmail.example"][0] == 250 and status[0].endswith("=sent")
                     and [r for r, _, _ in statuses(qid)] == ["bob@vmail.example"],
                     repr((replies, statuses(qid))))
        checks.check("policy: no bounce written, none in the queue",
                     bounces_of(qid) == [] and queue() == []
                     and len(stored(VMAIL + "/alice")) == before,
                     repr((bounces_of(qid), queue())))
        checks.check("policy: full@ holds its first message only",
                     len(stored(VMAIL + "/full")) == 1, repr(len(stored(VMAIL + "/full"))))

        stop(policy, "maildir-quota-status")
        policy, _ = start_units(lmtpd, server_log, "maildir-quota-status", ["--quota-tempfail"])
        refused_at_the_door(checks, "policy --quota-tempfail", 452, "4.2.2")
    finally:
        stop(policy, "maildir-quota-status")


def pipe_phase(checks, lmtpd, deliver, server_log):
    """The README's maildir-deliver pipe recipe on the stock master.cf, with the policy service
    reading the map for itself."""
    replacements = [("/usr/bin/maildir-deliver", deliver)]
    with open("/etc/postfix/master.cf", "a") as f:
        f.write(fragment("postfix-master.cf", replacements))
    with open("/etc/postfix/main.cf", "w") as f:
        f.write(MAIN_CF + fragment("postfix-main.cf", replacements)
                + fragment("postfix-policy-main.cf", replacements))
    with open("/etc/postfix/vmailbox", "w") as f:
        f.write(fragment("postfix-vmailbox", replacements))
        for user in ("dave", "full"):
            f.write("%s@vmail.example vmail.example/%s/\n" % (user, user))
    subprocess.run(["postmap", "/etc/postfix/vmailbox"], check=True)
    # The map names the pipe line's maildirs and quota string; full@ is a mailbox whose usage,
    # recorded and fresh, leaves no room.
    with open("/etc/brastel/lmtp.map", "w") as f:
        for user in ("bob", "dave", "full"):
            f.write("%s@vmail.example %s/%s 10000000S,1000C\n" % (user, VMAIL, user))
    with open(VMAIL + "/full/maildirsize", "w") as f:
        f.write("10000000S,1000C\n%12d %12d\n" % (9999800, 1))
    shutil.chown(VMAIL + "/full/maildirsize", "vmail", "vmail")
    before = {u: len(stored(VMAIL + "/" + u)) for u in ("bob", "dave", "full")}
    start_postfix()
    policy, _ = start_units(lmtpd, server_log, "maildir-quota-status")
    try:
        replies, qid = send(["bob@vmail.example"], message("pipe"), size=True)
        status = wait_status(qid, "bob@vmail.example")
        checks.check("pipe: bob delivered by maildir-deliver",
                     status[0].endswith("=sent")
                     and "relay=maildir-deliver" in delivery_line(qid, "bob@vmail.example")
                     and len(stored(VMAIL + "/bob")) == before["bob"] + 1, repr(status))
        replies, qid = send(["Dave@vmail.example"], message("pipe-case"), size=True)
        status = wait_status(qid, "Dave@vmail.example")
        checks.check("pipe: Dave@ delivered into dave's maildir",
                     status[0].endswith("=sent")
                     and len(stored(VMAIL + "/dave")) == before["dave"] + 1, repr(status))
        refused_at_the_door(checks, "pipe", 552, "5.2.2")
        replies, qid = send(["ghost@vmail.example"], message("pipe-ghost"))
        checks.check("pipe: an unknown recipient refused by Postfix's own table",
                     replies["ghost@vmail.example"][0] == 550 and qid is None, repr(replies))
    finally:
        stop(policy, "maildir-quota-status")


fragment = peerlib.fragment


def main():
    peerlib.require(commands=["postfix", "postmap", "postqueue", "setpriv", "useradd", "unshare",
                              "ip", "systemd-socket-activate"],
                    files=[STOCK_MASTER_CF, "/usr/lib/postfix/configure-instance.sh"])
    enter_namespaces()
    peerlib.terminate_on_signal()
    checks = peerlib.Checks()
    with peerlib.scratch_dir("md-stock.") as scratch:
        lmtpd = peerlib.deliver_command(sys.argv, scratch, "--lmtpd", "maildir-lmtpd")
        quota = peerlib.deliver_command(sys.argv, scratch, "--quota", "maildir-quota")
        deliver = peerlib.deliver_command(sys.argv, scratch, "--deliver", "maildir-deliver")
        try:
            run(checks, scratch, lmtpd, quota, deliver)
        except AssertionError as e:
            checks.check("stock Postfix run", False, str(e))
        finally:
            if checks.failed:
                sys.stdout.write(postfix_log()[-4000:])
                log = os.path.join(scratch, "lmtpd.log")
                if os.path.exists(log):
                    sys.stdout.write(open(log, errors="replace").read()[-2000:])
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())

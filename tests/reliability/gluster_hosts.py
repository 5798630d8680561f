#!/usr/bin/env python3
"""Several delivery hosts on one replicated GlusterFS volume: a replica-2 volume on two XFS bricks
on loop devices, one FUSE mount per host, each host in UTS, PID and mount namespaces of its own
with its mount bound at one path (the store), so that the map and the maildirs' paths read the
same on every host. The maildirs and their maildirsize are provisioned ahead through one mount.

Scenarios (--scenario, any number of them, in order):
  first  every host runs 4 deliveries at once with -c into each of 30 maildirs whose parents do
         not exist yet (concurrent first deliveries);
  first-root  the same with maildir-deliver started as root, which takes the maildirs' owner
         (the mail user owns vmail) and makes the missing part as that user; everything made
         must end the mail user's;
  mixed  every host delivers at once through maildir-deliver (files and pipes) and through
         maildir-lmtpd sessions with a shared map into a few maildirs, one of them at the edge of
         its quota, while a reader moves messages from new to cur through a mount of its own;
  edge   every host delivers with maildir-deliver into one maildir at the edge of its quota
         (1200000S, maildirsize near its size bound), a third of the messages fitting.
  load   every host delivers with maildir-deliver (files and pipes) into a few maildirs far
         from their quota; with --floor the command is bench/floor.c's program instead, whose
         deliveries are only counted.
  mkdir, mkdir-flush  the concurrent creations of first made by Python's mkdir alone (with
         mkdir-flush, each directory made flushed into its parent, as a delivery does): no command
         of this system takes part.
  append every process of every host appends 26-byte lines to one file as deliveries do to
         maildirsize (open with O_APPEND, one write, close): no command of this system either.
Checks after each: every delivery answered as done stored once and whole; nothing refused
stored; tmp empty; both bricks hold the same names with the same owners and modes; every
maildirsize agrees with a count (before any recount). --store local runs the same on one local
XFS file system, for figures side by side; the figures printed are those of bench/gluster."""

import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relcommon as rc  # noqa: E402
import stress_gluster as sg  # noqa: E402

USER = 5025  # the mail user: owns every maildir (maildir-lmtpd refuses root)
VOLUME = sg.VOLUME
EDGE_LIMIT = 1200000
FIRST_MAILDIRS = 30
FIRST_PER_HOST = 4
BRICK_MB = 512
# Options set on the volume (--option NAME=VALUE adds or overrides one; --no-options drops all),
# those of docs/many-hosts.md: no eager lock, whose one-second hold on a file stalls the other
# clients' writes and renames of it, and none of the client caches that show a host a listing,
# a status or the contents of maildirsize later than another host's change.
VOLUME_OPTIONS = {"cluster.eager-lock": "off", "performance.readdir-ahead": "off",
                  "performance.stat-prefetch": "off", "performance.quick-read": "off",
                  "performance.io-cache": "off", "performance.open-behind": "off"}
# The FUSE mount's own caches of names and statuses, off as well.
MOUNT_OPTIONS = "attribute-timeout=0,entry-timeout=0,negative-timeout=0"
SENDER = "hosts@sender.example"


# --- The store -----------------------------------------------------------------------------------

class Store:
    """The loop devices, bricks, glusterd and mounts of one run; close() undoes what was made."""

    def __init__(self, scratch, kind):
        self.scratch, self.kind = scratch, kind
        self.loops, self.mounted, self.glusterd, self.volume = [], [], 0, False

    def brick_fs(self, name):
        image = os.path.join(self.scratch, name + ".img")
        with open(image, "wb") as f:
            f.truncate(BRICK_MB << 20)
        sg.sh("mkfs.xfs", "-q", "-f", image)
        loop = sg.sh("losetup", "--find", "--show", image).stdout.decode().strip()
        self.loops.append(loop)
        where = os.path.join(self.scratch, name)
        os.mkdir(where)
        sg.sh("mount", loop, where)
        self.mounted.append(where)
        return where

    def up(self, options, mount_options=""):
        self.mount_options = mount_options
        if self.kind == "local":
            self.root = os.path.join(self.brick_fs("disk"), "data")
            os.mkdir(self.root)
            self.bricks = []
            return
        sg.private_state(self.scratch)
        self.bricks = []
        for b in ("brick1", "brick2"):
            data = os.path.join(self.brick_fs(b), "data")
            os.mkdir(data)
            self.bricks.append(data)
        pidfile = os.path.join(self.scratch, "glusterd.pid")
        sg.sh("glusterd", "-p", pidfile)
        sg.wait_for("glusterd", lambda: sg.sh("gluster", "volume", "list",
                                              check=False).returncode == 0, 30)
        with open(pidfile) as f:
            self.glusterd = int(f.read())
        sg.sh("gluster", "--mode=script", "volume", "create", VOLUME, "replica", "2",
              *["%s:%s" % (sg.BRICK_HOST, b) for b in self.bricks], "force")
        self.volume = True
        for name, value in sorted(options.items()):
            sg.sh("gluster", "--mode=script", "volume", "set", VOLUME, name, value)
        sg.sh("gluster", "--mode=script", "volume", "start", VOLUME)

    def mount(self, name):
        """A mount of the store of its own (a client of the volume, or the local directory)."""
        where = os.path.join(self.scratch, "mnt-" + name)
        os.mkdir(where)
        if self.kind == "local":
            sg.sh("mount", "--bind", self.root, where)
        else:
            sg.sh("mount", "-t", "glusterfs", *(["-o", self.mount_options] if self.mount_options
                                                else []),
                  "%s:/%s" % (sg.BRICK_HOST, VOLUME), where)
            sg.wait_for("mount " + where, lambda: os.path.ismount(where), 30)
        self.mounted.append(where)
        return where

    def unmount(self, where):
        sg.sh("umount", where, check=False)
        self.mounted.remove(where)

    def close(self):
        # Clients first, then the volume, then the bricks' file systems and their loop devices.
        for where in reversed(self.mounted):
            if os.path.basename(where).startswith("mnt-"):
                sg.sh("umount", where, check=False)
        if self.volume:
            sg.sh("gluster", "--mode=script", "volume", "stop", VOLUME, "force", check=False)
        if self.glusterd:
            try:
                os.kill(self.glusterd, signal.SIGTERM)
            except ProcessLookupError:
                pass
        # The brick processes stop with the volume; their file systems are let go soon after.
        for where in reversed(self.mounted):
            if not os.path.basename(where).startswith("mnt-"):
                for _ in range(50):
                    if sg.sh("umount", where, check=False).returncode == 0:
                        break
                    time.sleep(0.2)
        for loop in self.loops:
            sg.sh("losetup", "-d", loop, check=False)


def brick_listing(brick):
    """{relative path: (type, mode, uid, gid, size of a file)} of a brick, without .glusterfs."""
    out = {}
    for top, dirs, files in os.walk(brick):
        if top == brick:
            dirs[:] = [d for d in dirs if d != ".glusterfs"]
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            kind = "d" if name in dirs else "f"
            out[os.path.relpath(path, brick)] = (kind, oct(st.st_mode & 0o7777), st.st_uid,
                                                 st.st_gid, st.st_size if kind == "f" else 0)
    return out


def compare_bricks(bricks, problems):
    """Both bricks hold the same names, each with the same type, mode, owner and size."""
    if len(bricks) != 2:
        return
    one, two = brick_listing(bricks[0]), brick_listing(bricks[1])
    differ = [p for p in sorted(set(one) | set(two)) if one.get(p) != two.get(p)]
    for p in differ[:20]:
        problems.append("bricks differ at %s: %s against %s" % (p, one.get(p), two.get(p)))
    if len(differ) > 20:
        problems.append("bricks differ at %d more names" % (len(differ) - 20))


# --- The hosts ------------------------------------------------------------------------------------

def host_command(args, store_path, mount, host, job, results_dir):
    """The argument vector of one host: new UTS, PID and mount namespaces, the host's mount bound
    at the store's path, then the job as the mail user."""
    return ["unshare", "--mount", "--uts", "--pid", "--fork", "--kill-child", "--mount-proc",
            sys.executable, os.path.abspath(__file__), "--host", host, "--bind", mount,
            "--store-path", store_path, "--job", json.dumps(job), "--results-dir", results_dir,
            "--command", args.command, "--lmtpd", args.lmtpd]


def ending_in_newline(data):
    """The message with its last byte turned into a newline and its digest made anew: LMTP data
    ends after a line, so a message without a final newline would not be stored as sent."""
    head, _, body = data.partition(b"\n\n")
    body = body[:-1] + b"\n"
    lines = [l for l in head.split(b"\n") if not l.startswith(b"X-Rel-Digest: ")]
    lines.append(b"X-Rel-Digest: " + hashlib.sha256(body).hexdigest().encode())
    return b"\n".join(lines) + b"\n\n" + body


def lmtp_session(recipients, data):
    wire = data.replace(b"\n", b"\r\n")
    return (b"LHLO %s\r\nMAIL FROM:<%s>\r\n" % (socket.gethostname().encode(), SENDER.encode()) +
            b"".join(b"RCPT TO:<%s>\r\n" % r.encode() for r in recipients) +
            b"DATA\r\n" + wire + b".\r\nQUIT\r\n")


def final_replies(text):
    return [l for l in text.split("\r\n") if len(l) >= 4 and l[:3].isdigit() and l[3] == " "]


def lmtp_deliver(lmtpd, map_path, recipients, data):
    """One maildir-lmtpd session on standard input to the recipients; returns one (status, out)
    per recipient in the form of maildir-deliver: 0, or 77/75 with the quota's message."""
    p = subprocess.run([lmtpd, "--map", map_path], input=lmtp_session(recipients, data),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    replies = final_replies(p.stdout.decode(errors="replace"))
    k = len(recipients)
    rcpt = replies[3:3 + k]
    after = replies[3 + k + 1:]
    outcome = []
    for i in range(k):
        if i < len(rcpt) and rcpt[i].startswith("552 5.2.2"):
            outcome.append((77, rc.QUOTA_EXCEEDED.decode()))  # refused at RCPT: full already
            continue
        if i < len(rcpt) and rcpt[i].startswith("452 4.2.2"):
            outcome.append((75, rc.QUOTA_EXCEEDED.decode()))
            continue
        if i >= len(rcpt) or not rcpt[i].startswith("250"):
            outcome.append((71, "RCPT %r, exit %d (%s)" % (rcpt[i:i + 1], p.returncode,
                                                          p.stderr.decode(errors="replace"))))
            continue
        reply = after.pop(0) if after else "no reply, exit %d" % p.returncode
        if reply.startswith("250"):
            outcome.append((0, ""))
        elif reply.startswith("552 5.2.2"):
            outcome.append((77, rc.QUOTA_EXCEEDED.decode()))
        elif reply.startswith("452 4.2.2"):
            outcome.append((75, rc.QUOTA_EXCEEDED.decode()))
        else:
            outcome.append((71, "%s (%s)" % (reply, p.stderr.decode(errors="replace")[:200])))
    return outcome


def record(out, msg_id, road, target, status, text, err, seconds, size, began):
    out.write(json.dumps({"id": msg_id, "road": road, "target": target, "status": status,
                          "out": text, "err": err[:300], "seconds": round(seconds, 5),
                          "bytes": size, "began": began}) + "\n")


def make_maildir_alone(path, flush):
    """The creation of a maildir without any command of this system: mkdir of every missing
    directory down to it (an existing one accepted), then cur, new and tmp; with flush, each
    directory made is flushed in its parent, as a delivery does."""
    parts = path.split("/")
    for i in range(2, len(parts) + 1):
        where = "/".join(parts[:i])
        try:
            os.mkdir(where, 0o700)
        except FileExistsError:
            continue
        if flush:
            fd = os.open(os.path.dirname(where), os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(fd)
            os.close(fd)
    for sub in ("cur", "new", "tmp"):
        try:
            os.mkdir(os.path.join(path, sub), 0o700)
        except FileExistsError:
            pass
    if flush:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)


def worker(args, job, worker_no, store):
    """One delivery process of a host: the job's deliveries one after another."""
    host = socket.gethostname()
    rng = random.Random(zlib.crc32(("%s.%d.%d" % (host, worker_no, job["seed"])).encode()))
    out = open(os.path.join(args.results_dir, "d-%s-%s-%d.jsonl" % (job["name"], host,
                                                                    worker_no)), "w")
    roads = job["roads"]
    for seq in range(job["count"]):
        msg_id = "%s.%s.%d.%d" % (job["name"], host, worker_no, seq)
        data = rc.make_message(msg_id, job.get("size") or rc.message_size(rng), rng)
        road = roads[(seq + worker_no) % len(roads)]
        if road == "append":
            # The way a delivery records itself: open for appending, one write, close.
            fd = os.open(os.path.join(store, job["maildirs"][0]), os.O_WRONLY | os.O_APPEND)
            os.write(fd, rc.usage_line(seq, worker_no).encode())
            os.close(fd)
            continue
        if road in ("mkdir", "mkdir-flush"):
            make_maildir_alone(os.path.join(store, job["maildirs"][seq]), road == "mkdir-flush")
            continue
        if job.get("create"):
            targets = [job["maildirs"][seq]]
        elif road == "lmtp":
            targets = rng.sample(job["maildirs"], min(len(job["maildirs"]), rng.randint(1, 3)))
        else:
            targets = [rng.choice(job["maildirs"])]
        started, began = time.monotonic(), time.time()
        if road == "lmtp":
            data = ending_in_newline(data)
            recipients = ["%s@hosts.example" % os.path.basename(t) for t in targets]
            outcome = lmtp_deliver(args.lmtpd, os.path.join(store, "map"), recipients, data)
            seconds = time.monotonic() - started
            for t, (status, text) in zip(targets, outcome):
                record(out, msg_id, road, t, status, text, "", seconds, len(data), began)
            continue
        extra = ["-c"] if job.get("create") else []
        status, sout, serr = rc.deliver(args.command, os.path.join(store, targets[0]), data, road,
                                        extra, scratch=args.results_dir)
        record(out, msg_id, road, targets[0], status, sout.decode(errors="replace"),
               serr.decode(errors="replace"), time.monotonic() - started, len(data), began)
    out.close()


def host_main(args):
    """Inside the host's namespaces: the store at its path, the host name, the mail user, and the
    job's processes started together."""
    sg.sh("mount", "--make-rprivate", "/")
    sg.sh("mount", "--bind", args.bind, args.store_path)
    socket.sethostname(args.host)
    job = json.loads(args.job)
    if not job.get("as_root"):
        os.setgroups([])
        os.setgid(USER)
        os.setuid(USER)
    # Every process waits for the same moment, so that the hosts' first deliveries meet.
    delay = job["start_at"] - time.time()
    if delay > 0:
        time.sleep(delay)
    children = []
    for i in range(job["procs"]):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                worker(args, job, i, args.store_path)
            except BaseException as e:  # report and end this child, never fall back
                print("worker %d: %r" % (i, e), file=sys.stderr, flush=True)
                code = 1
            os._exit(code)
        children.append(pid)
    failed = sum(os.waitpid(pid, 0)[1] != 0 for pid in children)
    return 1 if failed else 0


# --- Provisioning, the reader and the checks -----------------------------------------------------

def provision(base, maildirs, edge, edge_limit, fill_lines):
    """Makes the maildirs (cur, new, tmp and maildirsize) and the map through one mount, owned by
    the mail user: the ordinary ones with a quota far away, the edge one at edge_limit bytes with
    maildirsize fill_lines usage lines of nothing short of its size bound."""
    vmail = os.path.join(base, "vmail")
    os.makedirs(vmail, exist_ok=True)
    os.chown(vmail, USER, USER)
    for m in maildirs:
        root = os.path.join(base, m)
        rc.make_maildir(root)
        limit = edge_limit if m == edge else 10 ** 9
        rc.write_maildirsize(root, limit, 0)
        if m == edge and fill_lines:
            with open(os.path.join(root, "maildirsize"), "a") as f:
                f.write(rc.usage_line(0, 0) * fill_lines)
        for top, dirs, files in os.walk(root):
            os.chown(top, USER, USER)
            for n in files:
                os.chown(os.path.join(top, n), USER, USER)
    with open(os.path.join(base, "map.new"), "w") as f:
        for m in maildirs:
            f.write("%s@hosts.example %s\n" % (os.path.basename(m), "{store}/" + m))
    return os.path.join(base, "map.new")


def reader(root_dirs, stop, log):
    """Moves every message from new to cur with ":2,S" until stop exists, then one last pass."""
    moved = 0
    last = False
    while True:
        last = os.path.exists(stop)
        for root in root_dirs:
            new = os.path.join(root, "new")
            for name in sorted(os.listdir(new)):
                try:
                    os.rename(os.path.join(new, name), os.path.join(root, "cur", name + ":2,S"))
                    moved += 1
                except FileNotFoundError:
                    pass
        if last:
            break
        time.sleep(0.05)
    with open(log, "w") as f:
        json.dump({"moved": moved}, f)


def check_store(base, maildirs, results, problems, late_ok=()):
    """The maildir checks through a fresh mount: stored once and whole, nothing refused stored,
    tmp empty, maildirsize agreeing with a count before any recount (for the maildirs of late_ok
    a disagreement is shown as a figure instead)."""
    figures = {"deliveries": len(results), "maildirs": len(maildirs)}
    by_status, by_road = {}, {}
    for r in results:
        by_status[r["status"]] = by_status.get(r["status"], 0) + 1
        by_road[r["road"]] = by_road.get(r["road"], 0) + 1
    figures["statuses"] = dict(sorted(by_status.items()))
    figures["roads"] = dict(sorted(by_road.items()))
    lost = 0
    for m in maildirs:
        root = os.path.join(base, m)
        mine = [r for r in results if r["target"] == m]
        if not os.path.isdir(root):
            if any(r["status"] == 0 for r in mine):
                problems.append("%s: missing, yet a delivery into it ended 0" % m)
            continue
        found = []
        present = rc.scan_stored(root, found)
        more = {}
        rc.account_deliveries(mine, present, {}, (0, 75, 77), found, more)
        lost += more["losses"]
        for sub in ("tmp", "new", "cur"):
            if not os.path.isdir(os.path.join(root, sub)):
                found.append("no %s" % sub)
        left = os.listdir(os.path.join(root, "tmp")) if os.path.isdir(
            os.path.join(root, "tmp")) else []
        if left:
            found.append("left in tmp: %s" % left[:3])
        if os.path.exists(os.path.join(root, "maildirsize")):
            _, lines, bad = rc.read_maildirsize(root)
            found += bad
            stored = rc.stored_totals([l for l in lines if rc.USAGE_LINE_RE.match(l)])
            real = rc.independent_count(root)
            if stored != real:
                text = "maildirsize holds %s, the maildir %s" % (stored, real)
                if m in late_ok:
                    figures.setdefault("edge totals late", []).append(text)
                else:
                    found.append(text)
        problems += ["%s: %s" % (m, p) for p in found]
    figures["losses"] = lost
    return figures


def not_the_users(top):
    """Entries below top (top included) that are not the mail user's."""
    found = []
    for where, dirs, files in os.walk(top):
        for path in [where] + [os.path.join(where, n) for n in files]:
            if os.lstat(path).st_uid != USER:
                found.append("%s: owned by %d, not the mail user" % (path, os.lstat(path).st_uid))
    return found


def percentile(values, q):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def overshoot(base, edge, limit):
    """Bytes stored in the edge maildir beyond its limit (0 when within it)."""
    size, _ = rc.independent_count(os.path.join(base, edge))
    return max(0, size - limit)


def run_scenario(args, store, name, check_mount_base, problems):
    hosts = ["host%d" % h for h in range(args.hosts)]
    results_dir = os.path.join(store.scratch, "results-" + name)
    os.mkdir(results_dir)
    os.chown(results_dir, USER, USER)
    edge = "vmail/edge-%s" % name
    limit = args.mixed_limit if name == "mixed" else EDGE_LIMIT
    if name in ("first", "first-root"):
        maildirs = ["vmail/%s/d%02d/Maildir" % (name, i) for i in range(args.first_maildirs)]
        provision(check_mount_base, [], None, 0, 0)
        job = {"procs": FIRST_PER_HOST, "count": len(maildirs), "roads": ["file", "pipe"],
               "create": True, "as_root": name == "first-root"}
    elif name == "append":
        provision(check_mount_base, [], None, 0, 0)
        maildirs = ["vmail/appended"]
        with open(os.path.join(check_mount_base, maildirs[0]), "w"):
            pass
        os.chown(os.path.join(check_mount_base, maildirs[0]), USER, USER)
        job = {"procs": args.procs, "count": args.count, "roads": ["append"]}
    elif name in ("mkdir", "mkdir-flush"):
        maildirs = ["vmail/%s/d%02d/Maildir" % (name, i) for i in range(args.first_maildirs)]
        provision(check_mount_base, [], None, 0, 0)
        job = {"procs": FIRST_PER_HOST, "count": len(maildirs), "roads": [name]}
    elif name == "mixed":
        maildirs = ["vmail/%s-%d" % (name, i) for i in range(args.maildirs)] + [edge]
        job = {"procs": args.procs, "count": args.count, "roads": ["file", "pipe", "lmtp"]}
    elif name == "load":
        maildirs = ["vmail/%s-%d" % (name, i) for i in range(args.maildirs)]
        job = {"procs": args.procs, "count": args.count, "roads": ["file", "pipe"],
               "size": args.edge_size}
    else:
        maildirs = [edge]
        job = {"procs": args.procs, "count": args.count, "roads": ["file", "pipe"],
               "size": args.edge_size}
    if name in ("mixed", "edge", "load"):
        new_map = provision(check_mount_base, maildirs, edge, limit, args.fill_lines)
        with open(new_map) as f:
            text = f.read().replace("{store}", args.store_path)
        with open(os.path.join(check_mount_base, "map"), "w") as f:
            f.write(text)
        os.unlink(new_map)
    job.update({"name": name, "maildirs": maildirs, "seed": args.seed,
                "start_at": time.time() + 1.5})
    mounts = [store.mount("%s-%s" % (name, h)) for h in hosts]
    stop = os.path.join(store.scratch, "stop-" + name)
    reader_log = os.path.join(store.scratch, "reader-%s.json" % name)
    reader_pid = 0
    if name == "mixed":
        reader_base = store.mount("%s-reader" % name)
        reader_pid = os.fork()
        if reader_pid == 0:
            try:
                reader([os.path.join(reader_base, m) for m in maildirs], stop, reader_log)
            finally:
                os._exit(0)
    procs = [subprocess.Popen(host_command(args, args.store_path, mnt, h, job, results_dir))
             for mnt, h in zip(mounts, hosts)]
    codes = [p.wait() for p in procs]
    open(stop, "w").close()
    if reader_pid:
        os.waitpid(reader_pid, 0)
    if any(codes):
        problems.append("%s: hosts ended with %s" % (name, codes))
    results = []
    for n in sorted(os.listdir(results_dir)):
        if n.startswith("d-"):
            results += rc.load_jsonl(os.path.join(results_dir, n))
    # From the first delivery's start to the last one's end, whenever each host came up.
    seconds = (max([r["began"] + r["seconds"] for r in results] or [0]) -
               min([r["began"] for r in results] or [0])) or 1e-9
    # The checks look through a mount made after the deliveries, whose caches hold nothing old.
    for mnt in mounts:
        store.unmount(mnt)
    fresh = store.mount("%s-check" % name)
    more = []
    if name == "append":
        with open(os.path.join(fresh, maildirs[0]), "rb") as f:
            data = f.read()
        want = args.hosts * job["procs"] * job["count"]
        lines = data.split(b"\n")[:-1]
        good = sum(1 for l in lines if rc.USAGE_LINE_RE.match(l + b"\n"))
        figures = {"lines appended": want, "lines found": len(lines), "whole lines": good,
                   "bytes": len(data), "bytes appended": 26 * want}
        if len(data) != 26 * want or good != want:
            more.append("appends lost or torn: %s" % figures)
    elif args.floor:
        figures = {"deliveries": len(results),
                   "statuses": sorted({r["status"] for r in results})}
        if any(r["status"] != 0 for r in results):
            more.append("the floor failed: %s" % [r for r in results if r["status"]][:3])
    else:
        late_ok = [edge] if args.edge_totals == "report" else []
        figures = check_store(fresh, maildirs, results, more, late_ok)
        if name == "first-root":
            more += not_the_users(os.path.join(fresh, "vmail", name))
    problems += ["%s: %s" % (name, p) for p in more]
    if name == "mixed":
        with open(reader_log) as f:
            figures["reader moved"] = json.load(f)["moved"]
    if name in ("mixed", "edge") and not any(r["status"] in (75, 77) for r in results):
        problems.append("%s: nothing was refused, so refusals went unchecked" % name)
    lat = [r["seconds"] for r in results if r["road"] != "lmtp"]
    figures["hosts"] = args.hosts
    figures["processes per host"] = job["procs"]
    figures["seconds"] = round(seconds, 2)
    figures["deliveries per second"] = round(len({(r["id"]) for r in results}) / seconds, 1)
    figures["median delivery ms"] = round(1000 * percentile(lat, 0.5), 1)
    figures["p99 delivery ms"] = round(1000 * percentile(lat, 0.99), 1)
    figures["slowest delivery ms"] = round(1000 * max(lat or [0]), 1)
    figures["p99 / median"] = round(percentile(lat, 0.99) / max(percentile(lat, 0.5), 1e-9), 2)
    if os.path.isdir(os.path.join(fresh, edge)):
        figures["overshoot bytes"] = overshoot(fresh, edge, limit)
    store.unmount(fresh)
    return figures


def inner(args):
    store = Store(args.scratch, args.store)
    problems = []
    ok = False
    options = {} if args.no_options else dict(VOLUME_OPTIONS)
    for o in args.option:
        k, _, v = o.partition("=")
        options[k] = v
    try:
        t0 = time.monotonic()
        store.up(options, args.mount_options)
        rc.figure("store", args.store + (" options %s, mounted with %r" % (
            options, args.mount_options) if args.store != "local" else ""))
        rc.figure("set-up seconds", round(time.monotonic() - t0, 1))
        os.makedirs(args.store_path, exist_ok=True)
        base = store.mount("provision")
        for name in args.scenario:
            figures = run_scenario(args, store, name, base, problems)
            rc.report("%s on %s" % (name, args.store), figures, [])
        store.unmount(base)
        compare_bricks(store.bricks, problems)
        ok = rc.report("checks", {"problems": len(problems)}, problems)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        print("FAIL: %s" % e, flush=True)
        log = os.path.join(args.scratch, "log", "glusterd.log")
        if os.path.exists(log):
            with open(log) as f:
                print("".join(f.readlines()[-20:]))
    finally:
        store.close()
    return 0 if ok else 1


def missing_requirement(kind):
    if os.geteuid() != 0:
        return "needs root (loop devices, mounts, namespaces)"
    tools = ["mkfs.xfs", "losetup", "unshare", "ip"]
    if kind == "gluster":
        tools += ["glusterd", "gluster", "mount.glusterfs"]
    for tool in tools:
        if not shutil.which(tool):
            return ("%s is not installed (.ci/setup.d/reliability.sh installs glusterfs-server, "
                    "glusterfs-client, xfsprogs, util-linux and iproute2)" % tool)
    if kind == "gluster" and not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing: no FUSE mounts here"
    if subprocess.run(["losetup", "--find"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        return "no free loop device"
    if not rc.namespaces_available():
        return "namespaces cannot be made here"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--command", required=True, help="maildir-deliver")
    ap.add_argument("--lmtpd", required=True, help="maildir-lmtpd")
    ap.add_argument("--floor", action="store_true",
                    help="--command is the floor program of bench/ (load only)")
    ap.add_argument("--store", choices=("gluster", "local"), default="gluster")
    ap.add_argument("--scenario", action="append", choices=("first", "first-root", "mixed", "edge", "load", "mkdir", "mkdir-flush", "append"),
                    help="what to run (first and mixed when none is named)")
    ap.add_argument("--hosts", type=int, default=2)
    ap.add_argument("--procs", type=int, default=3, help="delivery processes per host")
    ap.add_argument("--count", type=int, default=40, help="deliveries per process")
    ap.add_argument("--first-maildirs", type=int, default=FIRST_MAILDIRS,
                    help="maildirs of first, first-root, mkdir and mkdir-flush")
    ap.add_argument("--maildirs", type=int, default=3, help="ordinary maildirs of mixed")
    ap.add_argument("--edge-size", type=int, default=0,
                    help="bytes of every message of edge (0: varied sizes)")
    ap.add_argument("--mixed-limit", type=int, default=300000,
                    help="bytes of the quota of the edge maildir of mixed")
    ap.add_argument("--edge-totals", choices=("check", "report"), default="check",
                    help="report: a maildirsize of an edge maildir that disagrees with the count "
                    "is shown, not failed (the store's late views, docs/many-hosts.md)")
    ap.add_argument("--fill-lines", type=int, default=180,
                    help="usage lines the edge maildirsize starts with")
    ap.add_argument("--option", action="append", default=[], help="volume option NAME=VALUE")
    ap.add_argument("--mount-options", default=MOUNT_OPTIONS,
                    help="options of every mount of the volume (mount -o)")
    ap.add_argument("--no-options", action="store_true", help="none of the volume's options")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--scratch", help=argparse.SUPPRESS)
    ap.add_argument("--store-path", help=argparse.SUPPRESS)
    ap.add_argument("--host", help=argparse.SUPPRESS)
    ap.add_argument("--bind", help=argparse.SUPPRESS)
    ap.add_argument("--job", help=argparse.SUPPRESS)
    ap.add_argument("--results-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.scenario = args.scenario or ["first", "mixed"]
    if args.host:
        return host_main(args)
    if args.inner:
        return inner(args)
    reason = missing_requirement(args.store)
    if reason:
        rc.skip(reason)
    scratch = rc.scratch_dir("rel-glhosts.")
    os.chmod(scratch, 0o755)
    store_path = os.path.join(scratch, "store")
    return rc.run_inner(__file__, scratch, ["--store-path", store_path] + sys.argv[1:], 1800)


if __name__ == "__main__":
    sys.exit(main())

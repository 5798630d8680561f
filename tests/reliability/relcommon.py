"""Shared pieces of the reliability tests: messages that carry their own digest, the delivery
workers, the mail reader and the rebuild counter of the stress tests, and the checks that a
maildir must pass after a run."""

import ctypes
import errno
import hashlib
import json
import os
import random
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77  # ctest's SKIP_RETURN_CODE for the reliability tests
STATUSES = {0, 71, 73, 74, 75, 77}
QUOTA_EXCEEDED = b"Mail quota exceeded.\n"
# The warning template every crowd runs with (in a private overlay of /etc, with_template.sh), so
# that the warnings a crowd's "-w 95" deliveries send are always there to be told apart.
TEMPLATE_TEXT = b"From: postmaster@localhost\nSubject: Mailbox nearly full\n\nPlease clean up.\n"

# A final name in new or cur: time, microseconds, pid, device, inode (8 or 16 digits), host,
# size tag, and the info part that mail readers add.
NAME_RE = re.compile(
    r"^(?P<sec>\d+)\.M(?P<usec>\d+)P(?P<pid>\d+)V(?P<dev>[0-9A-F]{16})"
    r"I(?P<ino>[0-9A-F]{8}|[0-9A-F]{16})(?:_(?P<suffix>[^.]+))?\.(?P<host>[^,:/]+)"
    r"(?:,S=(?P<size>\d+))?(?::2,(?P<flags>[A-Z]*))?$")

# A usage line as written: two signed numbers, each right-aligned in 12 characters.
USAGE_LINE_RE = re.compile(rb"^ *-?\d{1,11} +-?\d{1,11}\n$")
LIMITS_LINE_RE = re.compile(rb"^(?:\d+S)?(?:,?\d+C)?\n$")


def skip(reason):
    """Ends the test as skipped, with the reason on standard output."""
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def fail(reason):
    print("FAIL: " + reason, flush=True)
    sys.exit(1)


def figure(name, value):
    """Prints one figure of a run in the form the report in docs/reliability.md quotes."""
    print("FIGURE %s = %s" % (name, value), flush=True)


# --- Messages ---------------------------------------------------------------------------------

def message_size(rng):
    """Varied sizes: mostly small, some above the 8192-byte copy buffer, a few large."""
    r = rng.random()
    if r < 0.70:
        return rng.randint(120, 4000)
    if r < 0.95:
        return rng.randint(4000, 40000)
    return rng.randint(40000, 300000)


def make_message(msg_id, size, rng):
    """A message of exactly size bytes (at least its headers and 16 bytes of body) whose headers
    carry its id and the digest of its body."""
    head_form = "From: stress@localhost\nX-Rel-Id: %s\nX-Rel-Digest: %s\n\n"
    head_len = len(head_form % (msg_id, "0" * 64))
    body_len = max(size - head_len, 16)
    chunk = hashlib.sha256(rng.getrandbits(64).to_bytes(8, "little")).hexdigest().encode()
    first = ("%s\n" % msg_id).encode()
    body = (first + (chunk + b"\n") * (body_len // (len(chunk) + 1) + 1))[:body_len]
    return (head_form % (msg_id, hashlib.sha256(body).hexdigest())).encode() + body


def is_warning_name(name):
    """True for the over-quota warning's file name (the suffix "warn" after the inode part),
    wherever a reader may have moved it: new, cur, or the trash folder."""
    m = NAME_RE.match(name)
    return bool(m) and m.group("suffix") == "warn"


def parse_message(data):
    """Returns (id, intact) for a message file's bytes; id is None for a foreign file."""
    head, sep, body = data.partition(b"\n\n")
    if not sep:
        return None, False
    fields = {}
    for line in head.split(b"\n"):
        key, _, value = line.partition(b": ")
        fields[key] = value
    msg_id = fields.get(b"X-Rel-Id")
    digest = fields.get(b"X-Rel-Digest")
    if msg_id is None or digest is None:
        return None, False
    return msg_id.decode(), hashlib.sha256(body).hexdigest().encode() == digest


# --- Running the command ----------------------------------------------------------------------

def deliver(command, maildir, data, road, extra_args=(), quota=None, scratch=None, env=None):
    """Runs one delivery and returns (status, stdout, stderr). road is "file" (standard input a
    regular file of known size) or "pipe"."""
    argv = [command] + list(extra_args) + [maildir]
    if quota is not None:
        argv.append(quota)
    if road == "file":
        fd, path = tempfile.mkstemp(dir=scratch)
        try:
            os.write(fd, data)
            os.lseek(fd, 0, os.SEEK_SET)
            p = subprocess.run(argv, stdin=fd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env)
        finally:
            os.close(fd)
            os.unlink(path)
    else:
        p = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=env)
    status = p.returncode if p.returncode >= 0 else 128 - p.returncode
    return status, p.stdout, p.stderr


def worker_loop(args):
    """One delivery process of a crowd: delivers args.count messages one after another,
    alternating the two roads, and writes one JSON line per delivery to its results file."""
    rng = random.Random(args.seed)
    out = open(args.results, "w")
    extra_sets = [[], [], [], ["-w", "95"]]
    fixed_size = int(os.environ.get("REL_FIXED_SIZE", "0"))
    for seq in range(args.count):
        msg_id = "%s-%d" % (args.tag, seq)
        size = fixed_size or message_size(rng)
        data = make_message(msg_id, size, rng)
        road = "file" if (seq + args.worker) % 2 else "pipe"
        target = args.maildir
        if args.folders and rng.random() < 0.15:
            target = os.path.join(args.maildir, rng.choice(args.folders))
        quota = args.quota if (args.quota and rng.random() < 0.3) else None
        extra = extra_sets[rng.randrange(len(extra_sets))]
        status, sout, serr = deliver(args.command, target, data, road, extra, quota,
                                     args.scratch)
        out.write(json.dumps({"id": msg_id, "road": road, "bytes": len(data),
                              "target": os.path.relpath(target, args.maildir),
                              "status": status, "out": sout.decode(errors="replace"),
                              "err": serr.decode(errors="replace")[:300]}) + "\n")
    out.close()


def reader_loop(args):
    """A mail reader: moves messages from new to cur with ":2,S", marks some "T", deletes some
    (reading and checking them first) or moves them into the trash folder, until the stop file
    appears; then one last pass. Writes what it did to its log."""
    rng = random.Random(args.seed)
    log = open(args.results, "w")
    new_dir, cur_dir = os.path.join(args.maildir, "new"), os.path.join(args.maildir, "cur")
    trash_cur = os.path.join(args.maildir, ".Trash", "cur")
    counts = {"moved": 0, "trashed_flag": 0, "deleted": 0, "to_trash": 0}
    last = False
    while True:
        if os.path.exists(args.stop):
            last = True
        for name in sorted(os.listdir(new_dir)):
            src = os.path.join(new_dir, name)
            seen = name + ":2,S"
            try:
                os.rename(src, os.path.join(cur_dir, seen))
            except FileNotFoundError:
                continue
            counts["moved"] += 1
            r = rng.random()
            if r < args.trash_rate:
                flagged = seen + "T"
                os.rename(os.path.join(cur_dir, seen), os.path.join(cur_dir, flagged))
                counts["trashed_flag"] += 1
            elif r < args.trash_rate + args.delete_rate:
                path = os.path.join(cur_dir, seen)
                with open(path, "rb") as f:
                    data = f.read()
                msg_id, intact = parse_message(data)
                if rng.random() < 0.5 and os.path.isdir(trash_cur):
                    os.rename(path, os.path.join(trash_cur, seen))
                    counts["to_trash"] += 1
                    continue
                os.unlink(path)
                counts["deleted"] += 1
                log.write(json.dumps({"deleted": msg_id, "intact": intact, "name": name,
                                      "size": len(data),
                                      "warning": is_warning_name(name)}) + "\n")
        if last:
            break
        time.sleep(args.pause)
    log.write(json.dumps({"counts": counts}) + "\n")
    log.close()


# --- Counting rebuilds ------------------------------------------------------------------------

class RebuildWatcher:
    """Counts, through inotify and from a thread of its own, the rebuilds of maildirsize in a
    maildir root: their temporary files created in tmp (started) and renamed away from it onto
    maildirsize (completed), by the host name that ends the temporary names. (Renames are
    counted where they leave tmp: consecutive identical events on one name, such as two renames
    onto maildirsize, may be merged by inotify into one.)"""
    IN_CREATE = 0x100
    IN_MOVED_FROM = 0x40
    IN_Q_OVERFLOW = 0x4000
    MARK = b"_NeWmAiLdIrSiZe."

    def __init__(self, root):
        self.count = 0
        self.started_by_host = {}
        self.completed_by_host = {}
        self.overflow = False
        self._stop = False
        libc = ctypes.CDLL(None, use_errno=True)
        self._fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        tmp = os.path.join(root, "tmp")
        if libc.inotify_add_watch(self._fd, tmp.encode(), self.IN_CREATE | self.IN_MOVED_FROM) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + tmp)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _drain(self):
        try:
            buf = os.read(self._fd, 1 << 16)
        except BlockingIOError:
            return
        off = 0
        while off + 16 <= len(buf):
            _, mask, _, length = struct.unpack_from("iIII", buf, off)
            name = buf[off + 16:off + 16 + length].rstrip(b"\0")
            off += 16 + length
            if mask & self.IN_Q_OVERFLOW:
                self.overflow = True
            elif self.MARK in name:
                host = name.split(self.MARK, 1)[1].decode(errors="replace")
                tally = self.started_by_host if mask & self.IN_CREATE else self.completed_by_host
                tally[host] = tally.get(host, 0) + 1
                if mask & self.IN_MOVED_FROM:
                    self.count += 1

    def _run(self):
        while not self._stop:
            ready, _, _ = select.select([self._fd], [], [], 0.05)
            if ready:
                self._drain()

    def stop(self):
        time.sleep(0.1)
        self._stop = True
        self._thread.join()
        self._drain()
        os.close(self._fd)
        return self.count


# --- Preparing and checking a maildir ---------------------------------------------------------

def make_maildir(path, folders=()):
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)
    for folder in folders:
        fpath = os.path.join(path, folder)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(fpath, sub), exist_ok=True)
        if folder != ".Trash":
            open(os.path.join(fpath, "maildirfolder"), "w").close()


def limits_line(size_limit, count_limit):
    parts = []
    if size_limit > 0:
        parts.append("%dS" % size_limit)
    if count_limit > 0:
        parts.append("%dC" % count_limit)
    return ",".join(parts) + "\n"


def usage_line(size, count):
    return "%12s %12s\n" % (size, count)


def write_maildirsize(root, size_limit, count_limit, size=0, count=0):
    with open(os.path.join(root, "maildirsize"), "w") as f:
        f.write(limits_line(size_limit, count_limit) + usage_line(size, count))


def counted_folders(root):
    """The root and every entry of it that begins with "." except ".", ".." and ".Trash"."""
    folders = [root]
    for name in sorted(os.listdir(root)):
        if name.startswith(".") and name not in (".", "..", ".Trash"):
            folders.append(os.path.join(root, name))
    return folders


def message_dirs(root):
    """Every new and cur directory of the root and of all its folders, the trash included."""
    dirs = []
    for folder in [root] + [os.path.join(root, n) for n in sorted(os.listdir(root))
                            if n.startswith(".") and os.path.isdir(os.path.join(root, n))]:
        for sub in ("new", "cur"):
            d = os.path.join(folder, sub)
            if os.path.isdir(d):
                dirs.append(d)
    return dirs


def independent_count(root):
    """Bytes and number of the messages that count against the quota, from the files' real
    sizes: new and cur of the counted folders, without dot files and without names flagged T."""
    size = count = 0
    for folder in counted_folders(root):
        for sub in ("new", "cur"):
            d = os.path.join(folder, sub)
            if not os.path.isdir(d):
                continue
            for name in os.listdir(d):
                if name.startswith("."):
                    continue
                m = NAME_RE.match(name)
                if m and m.group("flags") is not None and "T" in m.group("flags"):
                    continue
                size += os.stat(os.path.join(d, name)).st_size
                count += 1
    return size, count


def read_maildirsize(root):
    """Returns (limits line, [usage lines], problems) for the maildirsize of root."""
    with open(os.path.join(root, "maildirsize"), "rb") as f:
        data = f.read()
    problems = []
    lines = data.split(b"\n")
    if lines[-1] != b"":
        problems.append("maildirsize does not end with a newline")
    lines = [l + b"\n" for l in lines[:-1]]
    if not lines:
        return b"", [], ["maildirsize is empty"]
    if not LIMITS_LINE_RE.match(lines[0]):
        problems.append("limits line %r" % lines[0])
    for i, line in enumerate(lines[1:], 2):
        if len(line) != 26 or not USAGE_LINE_RE.match(line):
            problems.append("usage line %d: %r" % (i, line))
    return lines[0], lines[1:], problems


def stored_totals(usage_lines):
    size = count = 0
    for line in usage_lines:
        a, b = line.split()
        size += int(a)
        count += int(b)
    return size, count


def load_jsonl(path):
    with open(path) as f:
        return [json.loads(l) for l in f if l.strip()]


def scan_stored(root, problems, warnings=None):
    """Reads every message in new and cur of root and its folders: each must carry an intact
    body, a size tag equal to its bytes, and a unique part (time, microseconds, process id, host)
    that no other file shares. Over-quota warnings are told apart by name wherever they lie (the
    reader moves them like any message): their size tag must match, and their paths go into
    warnings (a list) instead of the deliveries. Returns {id: [paths]}."""
    present, unique_parts = {}, {}
    for d in message_dirs(root):
        for name in os.listdir(d):
            path = os.path.join(d, name)
            m = NAME_RE.match(name)
            if not m:
                problems.append("foreign name %s" % path)
                continue
            with open(path, "rb") as f:
                data = f.read()
            if m.group("size") is not None and int(m.group("size")) != len(data):
                problems.append("size tag of %s differs from its %d bytes" % (path, len(data)))
            if m.group("suffix") == "warn":
                if not data.endswith(TEMPLATE_TEXT):
                    problems.append("warning %s does not hold the template" % path)
                if warnings is not None:
                    warnings.append(path)
                key = (m.group("sec"), m.group("usec"), m.group("pid"), m.group("host"))
                unique_parts.setdefault(key, []).append(path)
                continue
            msg_id, intact = parse_message(data)
            if not intact:
                problems.append("damaged message %s (id %s)" % (path, msg_id))
            present.setdefault(msg_id, []).append(path)
            key = (m.group("sec"), m.group("usec"), m.group("pid"), m.group("host"))
            unique_parts.setdefault(key, []).append(path)
    for key, paths in unique_parts.items():
        if len(paths) > 1:
            problems.append("unique part %s shared by %s" % (".".join(key), paths))
    return present


# The lines of a temporary failure to read or make maildirsize: the sender keeps the message.
QUOTA_FILE_FAILURES = (": cannot create maildirsize: ", ": cannot open maildirsize: ")


def account_deliveries(results, present, deleted, ok_statuses, problems, figures,
                       quota_file_deferrals=False):
    """Every delivery with status 0 is stored exactly once (or was deleted by the reader after
    it checked it); every refused one left nothing; no message belongs to no delivery. With
    quota_file_deferrals, a 75 that names maildirsize as unreadable or not made (a store whose
    mounts see each other's renames late) is a deferral, counted apart; otherwise a 75 or 77
    must be the quota's refusal."""
    losses = delivered = refused = deferred = 0
    by_status = {}
    for r in results:
        by_status[r["status"]] = by_status.get(r["status"], 0) + 1
        if r["status"] not in STATUSES:
            problems.append("status %d outside the table: %s" % (r["status"], r))
        elif r["status"] not in ok_statuses:
            problems.append("unexpected status %d: %s" % (r["status"], r))
        where = present.get(r["id"], [])
        if r["status"] == 0:
            delivered += 1
            n = len(where) + deleted.get(r["id"], 0)
            if n == 0:
                losses += 1
                problems.append("lost: %s" % r)
            elif n > 1:
                problems.append("stored %d times: %s %s" % (n, r["id"], where))
        else:
            refused += 1
            if (quota_file_deferrals and r["status"] == 75 and r["out"] == ""
                    and any(t in r["err"] for t in QUOTA_FILE_FAILURES)):
                deferred += 1
            elif r["status"] in (75, 77) and r["out"].encode() != QUOTA_EXCEEDED:
                problems.append("refusal without the quota message: %s" % r)
            if where or (r["id"] in deleted):
                problems.append("refused delivery left a message: %s %s" % (r["id"], where))
    known = {r["id"] for r in results}
    for msg_id in present:
        if msg_id not in known:
            problems.append("message of no delivery: %s %s" % (msg_id, present[msg_id]))
    figures.update({"deliveries": len(results), "delivered (status 0)": delivered,
                    "refused": refused, "statuses": dict(sorted(by_status.items())),
                    "losses": losses})
    if quota_file_deferrals:
        figures["deferred for an unreadable or unmade maildirsize"] = deferred


def check_usage(root, expect_limits, recalc_tool, problems, figures):
    """maildirsize is well formed with the expected limits, and after a forced recalculation its
    one usage line equals an independent count of the maildir."""
    limits, lines, bad = read_maildirsize(root)
    problems += bad
    if limits != expect_limits.encode():
        problems.append("limits line %r, expected %r" % (limits, expect_limits))
    real = independent_count(root)
    figures["usage lines before the forced recalculation"] = len(lines)
    figures["stored totals before the forced recalculation (bytes, messages)"] = \
        stored_totals([l for l in lines if USAGE_LINE_RE.match(l)])
    figures["independent count (bytes, messages)"] = real
    p = subprocess.run([recalc_tool, root], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        problems.append("forced recalculation failed: %s" % p.stdout)
    limits_after, lines_after, bad = read_maildirsize(root)
    problems += bad
    if limits_after != limits:
        problems.append("the recalculation changed the limits line to %r" % limits_after)
    if len(lines_after) != 1 or stored_totals(lines_after) != real:
        problems.append("after the forced recalculation maildirsize holds %r, the maildir %r"
                        % (lines_after, real))


def check_maildir(root, results, deleted, expect_limits, recalc_tool, ok_statuses=(0, 75, 77),
                  quota_file_deferrals=False):
    """The checks of a maildir after a crowd has worked on it. results: the deliveries' records;
    deleted: {id: times} that the reader removed after checking them. Returns (problems, figures)."""
    problems, figures, warnings = [], {}, []
    present = scan_stored(root, problems, warnings)
    account_deliveries(results, present, deleted, ok_statuses, problems, figures,
                       quota_file_deferrals)
    figures["over-quota warnings stored"] = len(warnings)
    for folder in [root] + [os.path.join(root, n) for n in os.listdir(root) if n.startswith(".")
                            and os.path.isdir(os.path.join(root, n, "tmp"))]:
        left = os.listdir(os.path.join(folder, "tmp"))
        if left:
            problems.append("left in %s/tmp: %s" % (folder, left[:5]))
    check_usage(root, expect_limits, recalc_tool, problems, figures)
    return problems, figures


def report(title, figures, problems):
    print("== %s" % title, flush=True)
    for k, v in figures.items():
        figure(k, v)
    for p in problems[:40]:
        print("PROBLEM: " + p)
    if len(problems) > 40:
        print("PROBLEM: ... and %d more" % (len(problems) - 40))
    return not problems


# --- Crowds -----------------------------------------------------------------------------------

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(HERE, "relworker.py")


def crowd_command(command, maildir, tag, procs, count, seed, results_dir, scratch, quota=None,
                  folders=(), host=None, namespaces=False):
    """The argument vector that starts one crowd of procs delivery processes, optionally as one
    host of its own: in new UTS and PID namespaces with the given host name. Every crowd runs in
    a mount namespace of its own with the warning template in place."""
    argv = [sys.executable, WORKER, "crowd", "--command", command, "--maildir", maildir,
            "--tag", tag, "--procs", str(procs), "--count", str(count), "--seed", str(seed),
            "--results-dir", results_dir, "--scratch", scratch]
    if quota:
        argv += ["--quota", quota]
    for f in folders:
        argv += ["--folder", f]
    if host:
        argv += ["--hostname", host]
    template = os.path.join(scratch, "quotawarnmsg")
    with open(template, "wb") as f:
        f.write(TEMPLATE_TEXT)
    argv = ["/bin/sh", os.path.join(HERE, "..", "support", "with_template.sh"),
            os.path.join(scratch, "etc"), template] + argv
    unshare = ["unshare", "--mount"]
    if namespaces:
        unshare += ["--uts", "--pid", "--fork", "--kill-child", "--mount-proc"]
    return unshare + argv


def reader_command(maildir, seed, log, stop, trash_rate, delete_rate, pause=0.002):
    return [sys.executable, WORKER, "reader", "--maildir", maildir, "--seed", str(seed),
            "--results", log, "--stop", stop, "--trash-rate", str(trash_rate),
            "--delete-rate", str(delete_rate), "--pause", str(pause)]


def collect_results(results_dir):
    results = []
    for name in sorted(os.listdir(results_dir)):
        if name.startswith("deliveries-"):
            results += load_jsonl(os.path.join(results_dir, name))
    return results


def reader_outcome(log):
    records = load_jsonl(log)
    deleted = {}
    problems = []
    counts = {}
    for r in records:
        if "counts" in r:
            counts = r["counts"]
        elif r.get("warning"):
            continue  # an over-quota warning, no delivery of the crowd
        else:
            deleted[r["deleted"]] = deleted.get(r["deleted"], 0) + 1
            if not r["intact"]:
                problems.append("the reader found a damaged message: %s" % r)
    return deleted, counts, problems


def namespaces_available():
    """True when new UTS and PID namespaces can be made here (root, or a kernel that allows it)."""
    try:
        p = subprocess.run(["unshare", "--uts", "--pid", "--fork", "sh", "-c",
                            "hostname rel-probe && test $$ -eq 1"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return p.returncode == 0


def scratch_dir(prefix):
    base = os.environ.get("TMPDIR") or "/tmp"
    return tempfile.mkdtemp(prefix=prefix, dir=base)


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)


def run_inner(script, scratch, args, timeout):
    """Runs script again with --inner and args in mount, network, PID and UTS namespaces of its
    own, removes scratch afterwards, prints PASS or FAIL and returns the exit status."""
    argv = ["unshare", "--mount", "--net", "--pid", "--uts", "--fork", "--kill-child",
            "--mount-proc", sys.executable, os.path.abspath(script), "--inner",
            "--scratch", scratch] + args
    try:
        code = subprocess.run(argv, timeout=timeout).returncode
    finally:
        remove_tree(scratch)
    print("PASS" if code == 0 else "FAIL")
    return 0 if code == 0 else 1

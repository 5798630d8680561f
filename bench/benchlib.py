"""Shared pieces of the benchmark scripts: where the built tools are, the commands under test
(this command, the floor, and the peers from Debian's packages), fresh maildirs for them, the
runs through bench-spawn, and the statistics and tables of the results. The timing itself is
done by bench-spawn, a static C program, so nothing here is in the measured path."""

import atexit
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

# Limits far above what a run stores, so that every delivery is a plain within-quota delivery.
QUOTA_LINE = "1000000000S,1000000C\n"
UNPRIVILEGED = 65534  # the peers refuse or need a user database as root; everyone runs as this

PEER_PACKAGES = {"safecat": "safecat", "procmail": "procmail", "dovecot-lda": "dovecot-core"}
DOVECOT_LDA = "/usr/lib/dovecot/dovecot-lda"
DOVECOT_DOVEADM = "/usr/bin/doveadm"
TICK = os.sysconf("SC_CLK_TCK")


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


class Tools:
    """The built programs of one build directory."""

    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.deliver = os.path.join(self.build, "src/deliver/maildir-deliver")
        self.floor = os.path.join(self.build, "bench/bench-floor")
        self.listfloor = os.path.join(self.build, "bench/bench-listfloor")
        self.spawn = os.path.join(self.build, "bench/bench-spawn")
        self.micro = os.path.join(self.build, "bench/quota-bench")
        for path in (self.deliver, self.floor, self.listfloor, self.spawn):
            if not os.access(path, os.X_OK):
                sys.exit(f"{path} is missing: build first (see docs/performance.md)")
        if as_root():
            self.deliver, self.floor, self.listfloor, self.spawn = (
                reachable_copy(p) for p in (self.deliver, self.floor, self.listfloor, self.spawn))


_copies_dir = None


def reachable_copy(path):
    """A copy of the program at path that the unprivileged user can run: the build directory
    may lie below one that only root may enter (a CI checkout in root's home, say)."""
    global _copies_dir
    if _copies_dir is None:
        _copies_dir = tempfile.mkdtemp(prefix="mdbench-tools.")
        os.chmod(_copies_dir, 0o755)
        atexit.register(shutil.rmtree, _copies_dir, True)
    dest = os.path.join(_copies_dir, f"{len(os.listdir(_copies_dir))}-{os.path.basename(path)}")
    shutil.copy2(path, dest)
    os.chmod(dest, 0o755)
    return dest


def default_build():
    return os.environ.get("BENCH_BUILD", os.path.join(REPO, "build-bench"))


def make_workdir(parent=None):
    """A fresh directory on the real disk for the maildirs of one run (owned by the user the
    commands run as)."""
    parent = parent or os.environ.get("TMPDIR") or "/tmp"
    path = tempfile.mkdtemp(prefix="mdbench.", dir=parent)
    os.chmod(path, 0o755)
    own(path)
    return path


def as_root():
    return os.geteuid() == 0


def own(path):
    """Hands path over to the user that the commands run as (when this script runs as root)."""
    if not as_root():
        return
    for root, dirs, files in os.walk(path):
        os.chown(root, UNPRIVILEGED, UNPRIVILEGED)
        for name in files:
            os.lchown(os.path.join(root, name), UNPRIVILEGED, UNPRIVILEGED)


def user_prefix():
    """Every command runs as the same unprivileged user when the script runs as root."""
    if as_root():
        return ["setpriv", f"--reuid={UNPRIVILEGED}", f"--regid={UNPRIVILEGED}",
                "--clear-groups"]
    return []


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def make_maildir(path, with_quota=True):
    for sub in ("", "/tmp", "/new", "/cur"):
        os.makedirs(path + sub, exist_ok=True)
    if with_quota:
        write(os.path.join(path, "maildirsize"), QUOTA_LINE)


def make_message(path, size):
    """A plain RFC 822 message of exactly size bytes (headers, then lines of text)."""
    head = ("Return-Path: <sender@example.org>\n"
            "From: Sender <sender@example.org>\n"
            "To: Receiver <receiver@example.org>\n"
            "Subject: benchmark message\n"
            "Date: Mon, 01 Jan 2024 12:00:00 +0000\n"
            "Message-ID: <bench.1@example.org>\n\n").encode()
    line = b"The quick brown fox jumps over the lazy dog, again and again and again.\n"
    chunk = line * ((1 << 20) // len(line) + 1)
    with open(path, "wb") as f:
        f.write(head[:size])
        left = size - min(size, len(head))
        while left > 0:
            piece = chunk[:left]
            f.write(piece)
            left -= len(piece)
    os.chmod(path, 0o644)


def ensure_peers(wanted, install=True):
    """The peers that can run here; installs missing ones from Debian's packages when allowed."""
    missing = [p for p in wanted if not peer_present(p)]
    if missing and install and as_root() and shutil.which("apt-get"):
        pkgs = sorted({PEER_PACKAGES[p] for p in missing})
        log(f"installing {' '.join(pkgs)} from Debian's packages")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        cmd = ["apt-get", "install", "-y", "-qq", *pkgs]
        if subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["apt-get", "update", "-qq"], env=env, stdout=subprocess.DEVNULL)
            subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL)
    present = []
    for p in wanted:
        if peer_present(p):
            present.append(p)
        else:
            log(f"skipping {p}: not installed and could not be installed")
    return present


def peer_present(name):
    if name == "dovecot-lda":
        return os.access(DOVECOT_LDA, os.X_OK)
    return shutil.which(name) is not None


# --- The commands under test -------------------------------------------------------------------

OURS = ["floor", "maildir-deliver"]
# The floor without the fsync of new: beside the floor, it shows what that one call costs.
FLOOR_UNSYNCED = "floor, new unsynced"
PEERS = ["safecat", "procmail", "dovecot-lda"]
VARIANTS = {}  # name: path of another build of maildir-deliver


def add_variant(name, path):
    if not os.access(path, os.X_OK):
        sys.exit(f"{path} is missing")
    VARIANTS[name] = reachable_copy(path) if as_root() else path


def keeps_quota(name):
    """Whether the command keeps the usage in maildirsize (the floor, this command, variants)."""
    return name in OURS or name in VARIANTS or name == FLOOR_UNSYNCED


def dovecot_conf(loop_dir):
    """Dovecot's LDA with its Maildir++ quota, logging to /dev/null (its cheapest case)."""
    return (f"base_dir = {loop_dir}/run\n"
            "log_path = /dev/null\n"
            "ssl = no\n"
            "protocols =\n"
            f"mail_location = maildir:{loop_dir}/Maildir\n"
            "mail_plugins = quota\n"
            "plugin {\n"
            "  quota = maildir:User quota\n"
            "  quota_rule = *:storage=1000000000B:messages=1000000\n"
            "}\n")


def prepare(name, base, loops=1):
    """Fresh maildirs base/0 ... base/loops-1 (with what the command needs beside them)."""
    for j in range(loops):
        d = f"{base}/{j}"
        make_maildir(f"{d}/Maildir", with_quota=keeps_quota(name))
        if name == "procmail":
            write(f"{d}/procmailrc", f":0\n{d}/Maildir/\n")
        if name == "dovecot-lda":
            os.makedirs(f"{d}/run", exist_ok=True)
            write(f"{d}/dovecot.conf", dovecot_conf(d))
    own(base)


def command_argv(name, tools, base):
    """The command line of one delivery; %j is the loop number (bench-spawn fills it in)."""
    md = f"{base}/%j/Maildir"
    if name in VARIANTS:
        return [VARIANTS[name], md]
    return {
        "floor": [tools.floor, md],
        FLOOR_UNSYNCED: [tools.floor, "-u", md],
        "maildir-deliver": [tools.deliver, md],
        "safecat": ["safecat", f"{md}/tmp", f"{md}/new"],
        "procmail": ["procmail", "-m", f"{base}/%j/procmailrc"],
        "dovecot-lda": [DOVECOT_LDA, "-c", f"{base}/%j/dovecot.conf", "-f", "sender@example.org"],
    }[name]


def spawn(tools, argv, message, runs=1, pipe=False, memory=False, loops=1, resets=(),
          expect=0, env=None):
    """Runs argv through bench-spawn; returns its lines as lists of integers."""
    cmd = user_prefix() + [tools.spawn, "-n", str(runs), "-i", message, "-e", str(expect)]
    if pipe:
        cmd.append("-p")
    if memory:
        cmd.append("-m")
    if loops > 1:
        cmd += ["-j", str(loops)]
    for path, template in resets:
        cmd += ["-r", f"{path}={template}"]
    cmd += ["--", *argv]
    run_env = dict(os.environ, HOME="/nonexistent", USER="nobody", LOGNAME="nobody")
    run_env.update(env or {})
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=run_env)
    if out.returncode != 0:
        sys.exit(f"bench-spawn failed for {' '.join(argv)}:\n{out.stderr}")
    return [[int(x) for x in line.split()] for line in out.stdout.splitlines()]


# --- Statistics and tables ---------------------------------------------------------------------

def median(values):
    return statistics.median(values)


def quartiles(values):
    """(first quartile, median, third quartile); for a single value all three are it."""
    if len(values) < 2:
        return values[0], values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[1], q[2]


def tree_cpu(pid):
    """CPU seconds of the process pid, of its children that it reaped, and of its live
    descendants."""
    total = 0
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append((int(entry), fields))
    stack = [pid]
    with open(f"/proc/{pid}/stat") as f:
        own = f.read().rsplit(")", 1)[1].split()
    total += sum(int(x) for x in own[11:15])
    while stack:
        for child, fields in children.get(stack.pop(), []):
            total += int(fields[11]) + int(fields[12])
            stack.append(child)
    return total / TICK


def wait_socket(path, proc, what):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{what} ended at start with status {proc.returncode}")
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(path)
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{what}: no socket at {path}")


def table(header, rows):
    """A Markdown table."""
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def machine_line(workdir):
    """The machine, the date and the file system of workdir, for the head of a result."""
    cpu = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "-T", workdir],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    date = subprocess.run(["date", "-u", "+%Y-%m-%d %H:%M UTC"], stdout=subprocess.PIPE,
                          text=True).stdout.strip()
    return (f"{date}; {cpu}, {os.cpu_count()} cores, kernel {os.uname().release}; "
            f"maildirs in {workdir} ({' '.join(fs.split()[:2]) or 'unknown file system'})")


def emit(text, out_path=None):
    print(text, flush=True)
    if out_path:
        with open(out_path, "a") as f:
            f.write(text + "\n")

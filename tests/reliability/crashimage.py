"""Crash images: a small file system on a loop device, mounted so that nothing reaches the disk
behind the test's back (ext4 and btrfs with commit=300; XFS writes its log only when forced),
and its image copied at chosen moments of a command's run, the way a power cut at that moment
would leave the disk. Each copy then has its journal replayed (e2fsck -fy for ext4; the mount
itself for XFS, with nouuid, and for btrfs), is mounted and handed to a check.

The entry is run_under_harness; check_maildir is the check that every delivery test wants. The
harness needs root, mount and loop devices (available() says why not), and the mkfs of each file
system."""

import contextlib
import os
import shutil
import signal
import subprocess
import tempfile

import relcommon as rc

# Type, image size, mkfs command and mount options of each file system. XFS refuses to make a
# file system under 300 MB; the images are sparse, so their size costs nothing. ext4 without a
# journal is where the server flushes a transaction's files at once from threads.
FILE_SYSTEMS = {
    "ext4": {"type": "ext4", "size": 32 << 20, "mkfs": ["mkfs.ext4", "-q", "-F"],
             "options": "commit=300"},
    "ext4-nojournal": {"type": "ext4", "size": 32 << 20,
                       "mkfs": ["mkfs.ext4", "-q", "-F", "-O", "^has_journal"], "options": ""},
    "xfs": {"type": "xfs", "size": 320 << 20, "mkfs": ["mkfs.xfs", "-q", "-f"], "options": ""},
    "btrfs": {"type": "btrfs", "size": 128 << 20, "mkfs": ["mkfs.btrfs", "-q", "-f"],
              "options": "commit=300"},
}


def available(fs):
    """None when fs can be tested here, else the reason why not."""
    if os.geteuid() != 0:
        return "crash images need root (loop devices and mounts)"
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices here"
    tool = FILE_SYSTEMS[fs]["mkfs"][0]
    if shutil.which(tool) is None:
        return "%s is not installed" % tool
    if FILE_SYSTEMS[fs]["type"] == "ext4" and shutil.which("e2fsck") is None:
        return "e2fsck is not installed"
    return None


def _run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _mount(fs, image, mnt, copy):
    options = ["loop"]
    if FILE_SYSTEMS[fs]["options"]:
        options.append(FILE_SYSTEMS[fs]["options"])
    if copy and fs == "xfs":
        options.append("nouuid")  # the copy shares the original's UUID
    _run(["mount", "-t", FILE_SYSTEMS[fs]["type"], "-o", ",".join(options), image, mnt])


def _umount(mnt):
    _run(["umount", mnt])  # a loop set up by mount is detached with it


class Image:
    """A fresh file system of type fs in an image under scratch, mounted at self.mnt for the
    time of the with-block. copy(tag) copies the image as it stands on its (virtual) disk."""

    def __init__(self, fs, scratch):
        self.fs = fs
        self.scratch = scratch
        self.path = os.path.join(scratch, fs + ".img")
        self.mnt = os.path.join(scratch, "mnt")
        self.copies = []

    def __enter__(self):
        with open(self.path, "wb") as f:
            f.truncate(FILE_SYSTEMS[self.fs]["size"])
        _run(FILE_SYSTEMS[self.fs]["mkfs"] + [self.path])
        os.makedirs(self.mnt, exist_ok=True)
        _mount(self.fs, self.path, self.mnt, copy=False)
        self.mounted = True
        return self

    def settle(self):
        """Makes everything written so far durable: the state a case starts from."""
        fd = os.open(self.mnt, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.sync()
        finally:
            os.close(fd)

    def copy(self, tag):
        """The image as the disk holds it now: what the file system wrote to the loop device
        (page cache included: that is the device's contents), nothing it still keeps in memory."""
        path = os.path.join(self.scratch, "%s-%02d-%s.img" % (self.fs, len(self.copies), tag))
        _run(["cp", "--sparse=always", self.path, path])
        self.copies.append((tag, path))
        return path

    def unmount(self):
        if self.mounted:
            _umount(self.mnt)
            self.mounted = False

    def __exit__(self, *exc):
        self.unmount()
        for _, path in self.copies:
            if os.path.exists(path):
                os.unlink(path)
        os.unlink(self.path)
        return False


def replay_and_check(fs, copy_path, mnt, check):
    """Replays the journal of the copy, mounts it at mnt and calls check(mnt). Returns the
    problems: those of the replay and what check returns."""
    problems = []
    if FILE_SYSTEMS[fs]["type"] == "ext4":
        p = subprocess.run(["e2fsck", "-fy", copy_path], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        if p.returncode >= 4:  # 1 and 2: errors corrected; 4 and above: left uncorrected
            problems.append("e2fsck %d: %s" % (p.returncode, p.stdout.decode()[-300:]))
            return problems
    os.makedirs(mnt, exist_ok=True)
    try:
        _mount(fs, copy_path, mnt, copy=True)
    except subprocess.CalledProcessError as e:
        return problems + ["the copy does not mount: %s" % e.stderr.decode().strip()]
    try:
        problems += check(mnt)
    finally:
        _umount(mnt)
    return problems


def _spawn(argv, data, road, env, scratch):
    """Starts argv with data on standard input: a regular file, or a pipe filled beforehand
    (data must fit the pipe's buffer). Returns the process and its two output files."""
    if road == "file":
        fd, path = tempfile.mkstemp(dir=scratch)
        os.unlink(path)
        os.write(fd, data)
        os.lseek(fd, 0, os.SEEK_SET)
    else:
        if len(data) > 60000:
            raise ValueError("a message from a pipe must fit the pipe's buffer")
        fd, w = os.pipe()
        os.write(w, data)
        os.close(w)
    out = tempfile.TemporaryFile(dir=scratch)
    err = tempfile.TemporaryFile(dir=scratch)
    try:
        p = subprocess.Popen(argv, stdin=fd, stdout=out, stderr=err, env=env)
    finally:
        os.close(fd)
    return p, out, err


def _wait_stopping(p, on_stop):
    """Waits for p, calling on_stop() each time it stops itself and then letting it go on.
    Returns the exit status (128 + signal for a signal)."""
    while True:
        _, status = os.waitpid(p.pid, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            on_stop()
            os.kill(p.pid, signal.SIGCONT)
            continue
        p.returncode = 0  # reaped here: Popen must not wait for it again
        if os.WIFSIGNALED(status):
            return 128 + os.WTERMSIG(status)
        return os.WEXITSTATUS(status)


class Outcome:
    """What one run under the harness gave: the command's status and output, and per image its
    tag ("step-N" for a stop before a change, "exit" after the end) and its problems."""

    def __init__(self):
        self.status = None
        self.out = b""
        self.err = b""
        self.images = []  # (tag, problems)

    def problems(self):
        return ["%s: %s" % (tag, p) for tag, found in self.images for p in found]


def run_under_harness(fs, scratch, argv, check, setup=None, data=b"", road="pipe", env=None,
                      steps_library=None, control=False):
    """Runs one command on a fresh file system of type fs and checks the crash images of it.

    argv and env may hold "{mnt}", replaced by the mount point of the file system. setup(mnt),
    when given, prepares the file system first; what it made is flushed before the command runs.
    With steps_library (the preloadable shim that stops before each call changing the file
    system), the image is copied at every stop; in any case once more after the command ended.
    check(mnt, tag, status) is called for every image, mounted at mnt after its journal was
    replayed, and returns a list of problems; tag is "step-N" or "exit", status the command's
    exit status. With control set, one more image is copied after everything was flushed
    (tag "synced"): what the command left, crash or no crash. Returns an Outcome."""
    outcome = Outcome()
    with Image(fs, scratch) as image:
        if setup:
            setup(image.mnt)
        image.settle()
        run_env = dict(os.environ if env is None else env)
        run_env = {k: v.replace("{mnt}", image.mnt) for k, v in run_env.items()}
        if steps_library:
            asan = run_env.get("ASAN_OPTIONS", "")
            run_env.update({"LD_PRELOAD": steps_library, "REL_STEP_STOP": "1",
                            "ASAN_OPTIONS": asan + ":verify_asan_link_order=0"})
        p, out, err = _spawn([a.replace("{mnt}", image.mnt) for a in argv], data, road, run_env,
                             scratch)
        stops = [0]

        def on_stop():
            stops[0] += 1
            image.copy("step-%d" % stops[0])

        try:
            outcome.status = _wait_stopping(p, on_stop)
        except BaseException:
            # A failed copy must not leave the command stopped, holding the mount busy.
            with contextlib.suppress(ProcessLookupError, ChildProcessError):
                os.kill(p.pid, signal.SIGKILL)
                os.kill(p.pid, signal.SIGCONT)
                os.waitpid(p.pid, 0)
            p.returncode = -signal.SIGKILL
            raise
        image.copy("exit")
        if control:
            image.settle()
            image.copy("synced")
        for f, name in ((out, "out"), (err, "err")):
            f.seek(0)
            setattr(outcome, name, f.read())
            f.close()
        image.unmount()
        # Checked after the original is unmounted: a copy of a btrfs shares its device id.
        check_mnt = os.path.join(scratch, "check")
        for tag, path in image.copies:
            found = replay_and_check(fs, path, check_mnt,
                                     lambda m, t=tag: check(m, t, outcome.status))
            outcome.images.append((tag, found))
            os.unlink(path)
    return outcome


# --- The check of a maildir in an image ------------------------------------------------------

def stored_messages(maildir):
    """(directory, name, bytes) of every file in new and cur of the maildir."""
    found = []
    for sub in ("new", "cur"):
        d = os.path.join(maildir, sub)
        if not os.path.isdir(d):
            continue
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), "rb") as f:
                found.append((sub, name, f.read()))
    return found


def check_maildir(maildir, messages, limits=None, size_tags=True, template=None):
    """Problems of a maildir in an image, how many of the given messages (bytes) it holds, and
    how many over-quota warnings (names with the suffix "warn", when template is given).

    Every file in new and cur must be one of messages, whole, held once, or a warning (its Date:
    and Message-Id: lines, then the template whole); with a size tag that agrees with its bytes (size_tags False: names of
    another program, not checked). maildirsize, when present, must parse: the limits line given
    (or any when limits is None), then usage lines only. Returns (problems, held, warnings)."""
    problems = []
    held = set()
    warnings = 0
    for sub, name, data in stored_messages(maildir):
        where = "%s/%s" % (sub, name)
        if template is not None and rc.is_warning_name(name):
            warnings += 1
            if not (data.startswith(b"Date: ") and data.endswith(template)):
                problems.append("%s is not a whole warning (%d bytes)" % (where, len(data)))
        elif data not in messages:
            problems.append("%s is not a whole message (%d bytes)" % (where, len(data)))
            continue
        else:
            index = messages.index(data)
            if index in held:
                problems.append("%s: the message is held twice" % where)
            held.add(index)
        if size_tags:
            m = rc.NAME_RE.match(name)
            if not m or m.group("size") is None:
                problems.append("%s: no size tag" % where)
            elif int(m.group("size")) != len(data):
                problems.append("%s: the size tag says %s, the file has %d bytes"
                                % (where, m.group("size"), len(data)))
    problems += check_maildirsize(maildir, limits)
    return problems, len(held), warnings


def check_maildirsize(maildir, limits):
    """Problems of maildirsize, when present: its limits line (the one given, or any), then
    usage lines. Usage lines are appended without a flush, so the last one may be torn by the
    crash: NUL bytes where its text did not reach the disk. The quota engine rebuilds such a
    file; it is no damage."""
    path = os.path.join(maildir, "maildirsize")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        text = f.read()
    lines = text.rstrip(b"\0").splitlines(keepends=True)
    if text.endswith(b"\0") and lines and not lines[-1].endswith(b"\n"):
        lines.pop()  # the part of the torn line that reached the disk
    if not lines or not rc.LIMITS_LINE_RE.match(lines[0]):
        return ["maildirsize has no limits line: %r" % b"".join(lines)[:200]]
    if limits is not None and lines[0] != limits:
        return ["maildirsize has the limits %r, not %r" % (lines[0], limits)]
    bad = [line for line in lines[1:] if not rc.USAGE_LINE_RE.match(line)]
    if bad:
        return ["maildirsize holds a damaged line: %r" % bad[0]]
    return []

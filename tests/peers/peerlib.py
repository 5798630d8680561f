# Helpers shared by the peer tests: skipping on a machine that cannot run them, a scratch
# directory and a test user that are always removed, running commands as that user, and reading
# a maildir and its maildirsize the way the delivery command reads them.
import contextlib
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77

# The main.cf lines of every test's Postfix: on loopback only, sending nothing out, no aliases.
POSTFIX_LOOPBACK = """\
mydomain = localdomain
myorigin = $myhostname
mydestination = localhost, $myhostname
inet_interfaces = loopback-only
inet_protocols = ipv4
relayhost =
default_transport = error:this test instance sends nothing out
relay_transport = error:this test instance sends nothing out
smtp_dns_support_level = disabled
smtputf8_enable = no
alias_maps =
alias_database =
"""


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def require(root=True, commands=(), files=()):
    """Skips the test unless it runs as root and every command and file named is present."""
    if root and os.geteuid() != 0:
        skip("needs root (run as root, or run .ci/run)")
    for name in commands:
        if shutil.which(name) is None and not os.path.exists(name):
            skip(name + " is not installed (bash .ci/setup.d/peers.sh installs it)")
    for name in files:
        if not os.path.exists(name):
            skip(name + " is missing (bash .ci/setup.d/peers.sh installs it)")


def deliver_command(argv, scratch, option="--deliver", name="maildir-deliver"):
    """A command under test: the path given with option (--deliver: the delivery command). A
    built command is copied into the scratch directory so that the test user can run it wherever
    the build tree lives."""
    path = None
    for i, arg in enumerate(argv):
        if arg == option and i + 1 < len(argv):
            path = argv[i + 1]
    if not path:
        path = "/usr/bin/" + name
    if not os.access(path, os.X_OK):
        skip("no %s at %s" % (name, path))
    if path.startswith("/usr/"):
        return path
    os.makedirs(os.path.join(scratch, "bin"), mode=0o755, exist_ok=True)
    copy = os.path.join(scratch, "bin", name)
    shutil.copy2(path, copy)
    os.chmod(copy, 0o755)
    return copy


@contextlib.contextmanager
def scratch_dir(prefix):
    """A directory under /tmp that other users may traverse, removed with its contents."""
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o755)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


class TestUser:
    """A local user made for one test, with its home in the scratch directory."""

    def __init__(self, name, home):
        self.name = name
        self.home = home
        self.uid = -1
        self.gid = -1


@contextlib.contextmanager
def test_user(prefix, scratch):
    name = "%s%d" % (prefix, os.getpid())
    home = os.path.join(scratch, "home", name)
    os.makedirs(os.path.dirname(home), mode=0o755, exist_ok=True)
    subprocess.run(["useradd", "--no-create-home", "--home-dir", home, "--shell",
                    "/usr/sbin/nologin", "--user-group", name], check=True)
    try:
        entry = pwd.getpwnam(name)
        user = TestUser(name, home)
        user.uid, user.gid = entry.pw_uid, entry.pw_gid
        os.makedirs(home, mode=0o700)
        os.chown(home, user.uid, user.gid)
        yield user
    finally:
        subprocess.run(["userdel", name], check=False)
        # userdel removes the user's own group; a leftover one goes too.
        subprocess.run(["groupdel", name], check=False, stderr=subprocess.DEVNULL)


def run_as(user, argv, data=None, stdin_path=None, env=None):
    """Runs argv as the test user with the message from bytes (a pipe) or from a file (a regular
    file on standard input). Returns the CompletedProcess with stdout and stderr as text."""
    full_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": user.home, "USER": user.name,
                "LOGNAME": user.name}
    full_env.update(env or {})
    cmd = ["setpriv", "--reuid", str(user.uid), "--regid", str(user.gid), "--init-groups"] + argv
    if stdin_path is not None:
        with open(stdin_path, "rb") as f:
            return subprocess.run(cmd, stdin=f, capture_output=True, env=full_env, timeout=60,
                                  text=True)
    return subprocess.run(cmd, input=data if data is not None else b"", capture_output=True,
                          env=full_env, timeout=60)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.1)
    raise AssertionError("timed out after %ds waiting for %s" % (timeout, what))


def fragment(name, replacements):
    """The text of the configuration fragment name beside these scripts, with each (old, new) of
    replacements made in it."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name)) as f:
        text = f.read()
    for old, new in replacements:
        text = text.replace(old, new)
    return text


def stop_postfix_master(postfix_argv, pid_file):
    """Stops a Postfix instance (postfix_argv: the postfix command and its -c option, if any) and
    waits for its master, whose pid is in pid_file, to be gone; aborts it after 30 s."""
    subprocess.run(postfix_argv + ["stop"], check=False, capture_output=True)

    def master_gone():
        try:
            with open(pid_file) as f:
                os.kill(int(f.read().split()[0]), 0)
            return False
        except (OSError, ValueError, IndexError):
            return True
    try:
        wait_for(master_gone, 30, "the Postfix master to stop")
    except AssertionError:
        subprocess.run(postfix_argv + ["abort"], check=False, capture_output=True)


def terminate_on_signal():
    """Turns SIGTERM and SIGHUP (a ctest time-out, say) into an exit that runs the clean-ups."""
    def handler(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, handler)
    signal.signal(signal.SIGHUP, handler)


def messages(maildir, folder=""):
    """Paths of the messages in new and cur of the maildir (or of one folder), sorted."""
    base = os.path.join(maildir, folder) if folder else maildir
    found = []
    for sub in ("new", "cur"):
        d = os.path.join(base, sub)
        if os.path.isdir(d):
            found += [os.path.join(d, n) for n in os.listdir(d) if not n.startswith(".")]
    return sorted(found)


def counted_usage(maildir):
    """Bytes and count of the messages that the quota counts: the root and every folder but
    .Trash, messages not flagged T, sizes from the ",S=" tag."""
    folders = [""] + [n for n in os.listdir(maildir)
                      if n.startswith(".") and n not in (".", "..", ".Trash")]
    size = count = 0
    for folder in folders:
        for path in messages(maildir, folder):
            name = os.path.basename(path)
            info = name.split(":2,", 1)
            if len(info) == 2 and "T" in info[1].split(",")[0]:
                continue
            size += os.path.getsize(path)
            count += 1
    return size, count


def maildirsize(maildir):
    """(limits line, summed bytes, summed count, number of usage lines) of maildirsize."""
    with open(os.path.join(maildir, "maildirsize"), "rb") as f:
        lines = f.read().decode("ascii").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    size = count = 0
    for line in lines[1:]:
        fields = line.split()
        if len(fields) >= 2:
            size += int(fields[0])
            count += int(fields[1])
    return lines[0] if lines else "", size, count, len(lines) - 1


def setting_lines(path):
    """The lines of a configuration fragment that are neither empty nor comments."""
    with open(path) as f:
        return [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]


class Checks:
    """Collects named checks, prints one line for each, and ends the script with 0 or 1."""

    def __init__(self):
        self.failed = 0
        self.passed = 0

    def check(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print("ok - " + name)
        else:
            self.failed += 1
            print("not ok - " + name + (": " + detail if detail else ""))
        return condition

    def finish(self):
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 1 if self.failed or not self.passed else 0

#!/usr/bin/env python3
"""Shared storage: one maildir on a GlusterFS volume (one brick on a loopback address), mounted
twice through FUSE; each mount plays one host with a host name of its own, and crowds deliver
through both mounts at once, rebuilding maildirsize through both, while a mail reader works
through one of them. The checks of the one-host test must hold.

Everything runs inside new mount, network, PID and UTS namespaces: glusterd's state, logs and
sockets are bound to directories of the test, its ports exist only on the namespace's loopback,
and when the test ends the namespaces take every process of the volume with them."""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relcommon as rc  # noqa: E402

VOLUME = "relvol"
BRICK_HOST = "relbrick"
BRICK_ADDR = "127.0.1.7"  # on the namespace's own loopback device


def sh(*argv, check=True, timeout=60):
    p = subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=timeout)
    if check and p.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), p.stdout.decode(errors="replace")))
    return p


def wait_for(what, test, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.2)
    raise RuntimeError("timed out waiting for " + what)


def private_state(scratch):
    """Binds glusterd's state and log directories, /run and /etc/hosts to the test's own."""
    sh("mount", "--make-rprivate", "/")
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "addr", "add", BRICK_ADDR + "/8", "dev", "lo")
    hosts = os.path.join(scratch, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n%s %s\n" % (BRICK_ADDR, BRICK_HOST))
    sh("mount", "--bind", hosts, "/etc/hosts")
    # /run whole: glusterd puts its socket there, beside /run/gluster.
    for target, name in (("/var/lib/glusterd", "lib"), ("/var/log/glusterfs", "log"),
                         ("/run", "run")):
        own = os.path.join(scratch, name)
        os.makedirs(own, exist_ok=True)
        sh("mount", "--bind", own, target)
    os.makedirs("/run/gluster", exist_ok=True)


def volume_up(scratch):
    """Starts glusterd, creates and starts the volume, mounts it twice; returns (glusterd pid,
    mount a, mount b)."""
    pidfile = os.path.join(scratch, "glusterd.pid")
    sh("glusterd", "-p", pidfile)
    wait_for("glusterd", lambda: sh("gluster", "volume", "list", check=False).returncode == 0,
             30)
    with open(pidfile) as f:
        glusterd = int(f.read())
    brick = os.path.join(scratch, "brick")
    os.mkdir(brick)
    sh("gluster", "--mode=script", "volume", "create", VOLUME, "%s:%s" % (BRICK_HOST, brick),
       "force")
    sh("gluster", "--mode=script", "volume", "start", VOLUME)
    mounts = []
    for side in ("a", "b"):
        mnt = os.path.join(scratch, "mnt-" + side)
        os.mkdir(mnt)
        sh("mount", "-t", "glusterfs", "%s:/%s" % (BRICK_HOST, VOLUME), mnt)
        wait_for("mount " + mnt, lambda: os.path.ismount(mnt), 30)
        mounts.append(mnt)
    return glusterd, mounts[0], mounts[1]


def volume_down(scratch, glusterd):
    for side in ("a", "b"):
        mnt = os.path.join(scratch, "mnt-" + side)
        if os.path.ismount(mnt):
            sh("umount", mnt, check=False)
    sh("gluster", "--mode=script", "volume", "stop", VOLUME, "force", check=False)
    sh("gluster", "--mode=script", "volume", "delete", VOLUME, check=False)
    if glusterd:
        try:
            os.kill(glusterd, 15)
        except ProcessLookupError:
            pass


def stress(args, scratch, mnt_a, mnt_b):
    """The crowds through both mounts and the reader through the first; returns success."""
    brick_root = os.path.join(scratch, "brick", "Maildir")
    root_a, root_b = os.path.join(mnt_a, "Maildir"), os.path.join(mnt_b, "Maildir")
    rc.make_maildir(root_a, [".Lists", ".Trash"])
    size_limit, count_limit = 20000000, 800
    limits = rc.limits_line(size_limit, count_limit)
    rc.write_maildirsize(root_a, size_limit, count_limit)
    wait_for("the maildir through the second mount",
             lambda: os.path.exists(os.path.join(root_b, "maildirsize")), 10)
    results_dir = os.path.join(scratch, "results")
    os.mkdir(results_dir)
    stop, log = os.path.join(scratch, "stop"), os.path.join(scratch, "reader.jsonl")
    watcher = rc.RebuildWatcher(brick_root)
    started = time.monotonic()
    reader = subprocess.Popen(rc.reader_command(root_a, 9, log, stop, 0.15, 0.2, pause=0.02))
    crowds = []
    for side, root in (("a", root_a), ("b", root_b)):
        work = os.path.join(scratch, "work-" + side)
        os.mkdir(work)
        crowds.append(subprocess.Popen(rc.crowd_command(
            args.command, root, "g" + side, args.procs, args.count, 200 + ord(side), results_dir,
            work, limits.strip(), [".Lists", ".Trash"], host="gl" + side, namespaces=True)))
    codes = [c.wait() for c in crowds]
    open(stop, "w").close()
    codes.append(reader.wait())
    seconds = time.monotonic() - started
    rebuilds = watcher.stop()
    problems = []
    if any(codes):
        problems.append("crowds and reader ended with %s" % codes)
    # The attribute caches of the two mounts expire on their own time: wait until both list cur
    # alike (a condition, not a fixed pause), and count only then.
    def same_listing():
        return (sorted(os.listdir(os.path.join(root_a, "cur"))) ==
                sorted(os.listdir(os.path.join(root_b, "cur"))))
    try:
        wait_for("both mounts to list cur alike", same_listing, 60)
    except RuntimeError as e:
        problems.append(str(e))
    results = rc.collect_results(results_dir)
    deleted, counts, more = rc.reader_outcome(log)
    problems += more
    # A mount can miss for a moment a maildirsize that the other mount's rebuild renamed into
    # place; the delivery that meets it then defers the message (75), which the sender keeps.
    more, figures = rc.check_maildir(root_b, results, deleted, limits, args.recalc,
                                     quota_file_deferrals=True)
    problems += more
    hosts = {}
    wide = 0
    for d in rc.message_dirs(root_a):
        for name in os.listdir(d):
            m = rc.NAME_RE.match(name)
            if m:
                hosts[m.group("host")] = hosts.get(m.group("host"), 0) + 1
                wide += len(m.group("ino")) == 16
    figures = {"mounts": 2, "processes": 2 * args.procs, **figures, "rebuilds seen": rebuilds,
               "rebuilds completed by host": dict(sorted(watcher.completed_by_host.items())),
               "messages by host name": dict(sorted(hosts.items())),
               "names with 16-digit inode numbers": wide, "reader": counts,
               "seconds": round(seconds, 1)}
    if rebuilds == 0:
        problems.append("no rebuild of maildirsize happened")
    for host in ("gla", "glb"):
        if not watcher.completed_by_host.get(host):
            problems.append("no rebuild through the mount of %s" % host)
    return rc.report("GlusterFS volume mounted twice, %d processes per mount" % args.procs,
                     figures, problems)


def inner(args):
    """Runs inside the namespaces: set-up, stress, tear-down."""
    scratch = args.scratch
    glusterd = 0
    started = time.monotonic()
    try:
        private_state(scratch)
        glusterd, mnt_a, mnt_b = volume_up(scratch)
        rc.figure("volume set-up seconds", round(time.monotonic() - started, 1))
        ok = stress(args, scratch, mnt_a, mnt_b)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        print("FAIL: %s" % e, flush=True)
        log = os.path.join(scratch, "log", "glusterd.log")
        if os.path.exists(log):
            with open(log) as f:
                print("".join(f.readlines()[-20:]))
        ok = False
    finally:
        volume_down(scratch, glusterd)
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--command", required=True)
    ap.add_argument("--recalc", required=True)
    ap.add_argument("--procs", type=int, default=8, help="delivery processes per mount")
    ap.add_argument("--count", type=int, default=150, help="messages per process")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--scratch", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inner:
        return inner(args)
    if os.geteuid() != 0:
        rc.skip("GlusterFS needs root (glusterd, FUSE mounts)")
    for tool in ("glusterd", "gluster", "mount.glusterfs", "unshare", "ip"):
        if not shutil.which(tool):
            rc.skip("%s is not installed (.ci/setup.d/reliability.sh installs glusterfs-server, "
                    "glusterfs-client, util-linux and iproute2)" % tool)
    if not os.path.exists("/dev/fuse"):
        rc.skip("/dev/fuse is missing: no FUSE mounts here")
    if not rc.namespaces_available():
        rc.skip("namespaces cannot be made here")
    scratch = rc.scratch_dir("rel-gluster.")
    return rc.run_inner(__file__, scratch,
                        ["--command", args.command, "--recalc", args.recalc,
                         "--procs", str(args.procs), "--count", str(args.count)], 360)


if __name__ == "__main__":
    sys.exit(main())

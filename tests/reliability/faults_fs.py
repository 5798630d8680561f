#!/usr/bin/env python3
"""Faults of the file system under a delivery: a small tmpfs (in a private mount namespace) that
fills up during the copy of the message and during a rebuild of maildirsize (for want of blocks
and for want of inodes), and a maildir on a file system mounted read-only. Each time the status
must be the documented one, nothing may be left in tmp or new, and the old maildirsize with its
limits must be untouched; once space is back, the next delivery must succeed."""

import argparse
import contextlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relcommon as rc  # noqa: E402

LIMITS = "1000000S,1000C\n"


def mount_tmpfs(path, options):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "reltmpfs", path], check=True)


def umount(path):
    subprocess.run(["umount", path], check=True)


def free_blocks(path):
    st = os.statvfs(path)
    return st.f_bavail, st.f_bsize


def fill(path, leave_blocks):
    """Fills the file system of path with one file until exactly leave_blocks blocks are free."""
    avail, bsize = free_blocks(path)
    filler = os.path.join(path, "filler")
    with open(filler, "ab") as f:
        if avail > leave_blocks:
            f.write(b"\0" * ((avail - leave_blocks) * bsize))
    while free_blocks(path)[0] > leave_blocks:  # a block of metadata may still be free
        with open(filler, "ab") as f:
            f.write(b"\0" * bsize)
    got = free_blocks(path)[0]
    if got != leave_blocks:
        raise RuntimeError("could not leave %d blocks free on %s (%d)" % (leave_blocks, path, got))
    return filler


def fill_inodes(path):
    """Creates empty files until no inode is left; returns their directory."""
    d = os.path.join(path, "inodes")
    os.mkdir(d)
    i = 0
    while True:
        try:
            open(os.path.join(d, str(i)), "w").close()
        except OSError:
            return d
        i += 1


def snapshot(root):
    with open(os.path.join(root, "maildirsize"), "rb") as f:
        return f.read()


# A maildirsize that is trusted as it stands, and one above 5120 bytes: its limits are read, its
# usage lines are not, and the next evaluation must rebuild it.
SMALL_MAILDIRSIZE = LIMITS + rc.usage_line(100, 1)
BIG_MAILDIRSIZE = LIMITS + rc.usage_line(100, 1) * 200


@contextlib.contextmanager
def tmpfs_maildir(mnt, options, maildirsize):
    """The maildir mnt/Maildir with the given maildirsize, alone on a tmpfs mounted at mnt for
    the time of the block."""
    mount_tmpfs(mnt, options)
    try:
        root = os.path.join(mnt, "Maildir")
        rc.make_maildir(root)
        with open(os.path.join(root, "maildirsize"), "w") as f:
            f.write(maildirsize)
        yield root
    finally:
        umount(mnt)


def outcome_problems(root, before, status, want, out, err, want_out=b""):
    problems = []
    if status != want:
        problems.append("status %d, expected %d (%r)" % (status, want, err[:200]))
    if out != want_out:
        problems.append("standard output %r" % out)
    for sub in ("tmp", "new"):
        left = os.listdir(os.path.join(root, sub))
        if left:
            problems.append("left in %s: %s" % (sub, left))
    if snapshot(root) != before:
        problems.append("maildirsize changed")
    return problems


def recovery_problems(args, root, scratch, road):
    """Once space is back, the next delivery succeeds and maildirsize is well formed."""
    data = rc.make_message("after-" + road, 3000, rc.random.Random(1))
    status, _, err = rc.deliver(args.command, root, data, road, scratch=scratch)
    problems = []
    if status != 0:
        problems.append("delivery after the fault: %d %r" % (status, err))
    _, _, bad = rc.read_maildirsize(root)
    return problems + ["after the fault: " + p for p in bad]


def case_copy_full(args, scratch, road):
    """The file system fills up while the message is copied: 74 from both roads."""
    mnt = os.path.join(scratch, "copy-" + road)
    with tmpfs_maildir(mnt, "size=1m", SMALL_MAILDIRSIZE) as root:
        before = snapshot(root)
        filler = fill(mnt, 8)
        data = rc.make_message("full-" + road, 200000, rc.random.Random(2))
        status, out, err = rc.deliver(args.command, root, data, road, scratch=scratch)
        problems = outcome_problems(root, before, status, 74, out, err)
        if b"No space left on device" not in err:
            problems.append("no perror line for the full file system: %r" % err)
        os.unlink(filler)
        problems += recovery_problems(args, root, scratch, road)
    return problems


def rebuild_failure_problems(root, status, out, err):
    """A rebuild that failed is no verdict on the message: 75 with its cause, never the
    permanent "Mail quota exceeded."."""
    problems = []
    want = root.encode() + b": cannot rebuild maildirsize: No space left on device\n"
    if err != want:
        problems.append("standard error %r, expected %r" % (err, want))
    return problems


def case_rebuild_full(args, scratch, road):
    """A rebuild of maildirsize that cannot write its new file: the message stays with the MTA
    (75 with the cause on both roads) and the old file stays with its limits."""
    mnt = os.path.join(scratch, "rebuild-" + road)
    with tmpfs_maildir(mnt, "size=1m", BIG_MAILDIRSIZE) as root:
        before = snapshot(root)
        # The file road evaluates before anything is written, so no block at all is left; the
        # pipe road first stores the message, so one block is left for it and none for the
        # rebuild's file.
        filler = fill(mnt, 0 if road == "file" else 1)
        data = rc.make_message("rebuild-" + road, 600, rc.random.Random(3))
        status, out, err = rc.deliver(args.command, root, data, road, scratch=scratch)
        problems = outcome_problems(root, before, status, 75, out, err)
        problems += rebuild_failure_problems(root, status, out, err)
        os.unlink(filler)
        problems += recovery_problems(args, root, scratch, road)
    return problems


def case_rebuild_no_inode(args, scratch):
    """No inode is left for the rebuild's new file: its attempts run out, 75 with the cause."""
    mnt = os.path.join(scratch, "inodes")
    with tmpfs_maildir(mnt, "size=4m,nr_inodes=64", BIG_MAILDIRSIZE) as root:
        before = snapshot(root)
        inodes = fill_inodes(mnt)
        data = rc.make_message("inode", 600, rc.random.Random(4))
        status, out, err = rc.deliver(args.command, root, data, "file", scratch=scratch)
        problems = outcome_problems(root, before, status, 75, out, err)
        problems += rebuild_failure_problems(root, status, out, err)
        for name in os.listdir(inodes):
            os.unlink(os.path.join(inodes, name))
        problems += recovery_problems(args, root, scratch, "file")
    return problems


def case_read_only(args, scratch, road, extra):
    """A maildir on a file system mounted read-only: the file in tmp cannot be created, 75, and
    "-c" does not change that."""
    mnt = os.path.join(scratch, "ro-%s%s" % (road, "".join(extra)))
    with tmpfs_maildir(mnt, "size=1m", SMALL_MAILDIRSIZE) as root:
        before = snapshot(root)
        subprocess.run(["mount", "-o", "remount,ro", mnt], check=True)
        data = rc.make_message("ro-" + road, 900, rc.random.Random(5))
        status, out, err = rc.deliver(args.command, root, data, road, extra, scratch=scratch)
        problems = outcome_problems(root, before, status, 75, out, err)
        if b"Read-only file system" not in err:
            problems.append("no perror line for the read-only file system: %r" % err)
    return problems


def inner(args):
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    scratch = args.scratch
    cases = [
        ("full during the copy, pipe", lambda: case_copy_full(args, scratch, "pipe")),
        ("full during the copy, regular file", lambda: case_copy_full(args, scratch, "file")),
        ("full during a rebuild, regular file", lambda: case_rebuild_full(args, scratch, "file")),
        ("full during a rebuild, pipe", lambda: case_rebuild_full(args, scratch, "pipe")),
        ("no inode for a rebuild", lambda: case_rebuild_no_inode(args, scratch)),
        ("read-only, pipe", lambda: case_read_only(args, scratch, "pipe", [])),
        ("read-only, regular file", lambda: case_read_only(args, scratch, "file", [])),
        ("read-only, -c", lambda: case_read_only(args, scratch, "pipe", ["-c"])),
    ]
    failed = 0
    for name, run in cases:
        try:
            problems = run()
        except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
            problems = ["set-up failed: %r" % e]
        print("%s: %s" % (name, "ok" if not problems else "FAILED"), flush=True)
        for p in problems:
            print("  PROBLEM: " + p, flush=True)
        failed += bool(problems)
    rc.figure("fault cases", len(cases))
    rc.figure("fault cases failed", failed)
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--command", required=True)
    ap.add_argument("--recalc", required=True)
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--scratch", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inner:
        return inner(args)
    if os.geteuid() != 0:
        rc.skip("mounting a small tmpfs needs root")
    probe = subprocess.run(["unshare", "--mount", "true"], stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        rc.skip("no private mount namespace can be made here")
    scratch = rc.scratch_dir("rel-faults.")
    try:
        code = subprocess.run(["unshare", "--mount", sys.executable, os.path.abspath(__file__),
                               "--inner", "--scratch", scratch, "--command", args.command,
                               "--recalc", args.recalc], timeout=240).returncode
    finally:
        rc.remove_tree(scratch)
    print("PASS" if code == 0 else "FAIL")
    return code


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Power cuts on crash images of one file system (--fs ext4, xfs or btrfs).

Right after exit 0: the disk image copied the moment the command has ended, from a pipe and from
a regular file, into a maildir, into a folder, into a maildir made by -c with a quota string
that creates maildirsize, and with an over-quota warning. Every copy, replayed and mounted, must
hold the message (and the warning) whole in new under a true size tag, and maildirsize with its
limits line.

At every step: the delivery (and a rebuild of maildirsize by maildir-quota) stopped before each
call that changes the file system, the image copied there. In every copy a message in new or cur
is whole with a true size tag, maildirsize (when present) parses and keeps its limits line, and
the maildir's directories stand; the copy after the exit holds the message.

Prints one FIGURE line per group (images checked, images holding the message) for
docs/reliability.md."""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crashimage as ci  # noqa: E402
import relcommon as rc  # noqa: E402

LIMITS = "1000000S,100C"
LIMITS_LINE = (LIMITS + "\n").encode()


def message(tag, size=1500):
    """A message of its own for each case, so that a leftover of another case is no match."""
    head = ("From: crash@localhost\nSubject: crash image %s\n\n" % tag).encode()
    line = ("%s body line\n" % tag).encode()
    return head + (line * (size // len(line) + 1))[:size - len(head)]


def expect_all(case, maildir, data, want_limits=False, want_warning=False, template=None):
    """The check of a case: every image sound; the image after exit 0 holds the message once
    (and the warning), with maildirsize and its limits when asked."""
    def check(mnt, tag, status):
        root = os.path.join(mnt, maildir)
        problems, held, warned = ci.check_maildir(
            root, [data], LIMITS_LINE if want_limits else None, template=template)
        if tag != "exit":
            return problems
        if status != 0:
            return problems + ["exit status %d" % status]
        if held != 1:
            problems.append("the message is not in new: %s" % listing(root))
        if want_limits and not os.path.exists(os.path.join(root, "maildirsize")):
            problems.append("no maildirsize")
        if want_warning and warned != 1:
            problems.append("%d warnings in new: %s" % (warned, listing(root)))
        return problems
    check.case = case
    return check


def listing(root):
    found = {}
    for sub in ("tmp", "new", "cur"):
        d = os.path.join(root, sub)
        found[sub] = sorted(os.listdir(d)) if os.path.isdir(d) else None
    return found


def maildir_at(relpath, maildirsize=None, folders=()):
    def setup(mnt):
        root = os.path.join(mnt, relpath)
        rc.make_maildir(root, folders)
        if maildirsize is not None:
            with open(os.path.join(root, "maildirsize"), "w") as f:
                f.write(maildirsize)
    return setup


def after_exit_cases(args):
    """(name, argv, setup, road, data, check) of the crashes right after exit 0."""
    cases = []
    for road in ("pipe", "file"):
        data = message("plain-" + road)
        cases.append(("%s into a maildir" % road, [args.command, "{mnt}/Maildir"],
                      maildir_at("Maildir"), road, data, expect_all("plain", "Maildir", data)))
        data = message("folder-" + road)
        cases.append(("%s into a folder" % road, [args.command, "{mnt}/Maildir/.Lists"],
                      maildir_at("Maildir", folders=[".Lists"]), road, data,
                      expect_all("folder", "Maildir/.Lists", data)))
        # On both roads -c makes the maildir before the quota is looked up: the first message
        # already has its maildirsize.
        data = message("create-" + road)
        cases.append(("%s, -c and a quota string" % road,
                      [args.command, "-c", "{mnt}/home/user/Maildir", LIMITS], None, road, data,
                      expect_all("create", "home/user/Maildir", data, want_limits=True)))
        # 96 of 100 messages: the delivery passes and -w 90 sends the warning.
        data = message("warning-" + road)
        cases.append(("%s with the warning" % road,
                      ["unshare", "-m", args.template_wrapper, "{mnt}/scratch",
                       "{mnt}/scratch/template", args.command, "-w", "90", "{mnt}/Maildir"],
                      warning_setup, road, data,
                      expect_all("warning", "Maildir", data, want_limits=True,
                                 want_warning=True, template=rc.TEMPLATE_TEXT)))
    return cases


def warning_setup(mnt):
    maildir_at("Maildir", LIMITS + "\n" + rc.usage_line(5000, 96))(mnt)
    os.makedirs(os.path.join(mnt, "scratch"))
    with open(os.path.join(mnt, "scratch", "template"), "wb") as f:
        f.write(rc.TEMPLATE_TEXT)


def step_cases(args):
    """The runs stopped before every change: a delivery made with -c and a quota string (the
    directories, the file, the first maildirsize), one from a file into a maildir with a quota,
    and a rebuild of maildirsize."""
    cases = []
    data = message("steps-create")
    cases.append(("steps: pipe, -c and a quota string",
                  [args.dynamic, "-c", "{mnt}/home/user/Maildir", LIMITS], None, "pipe", data,
                  expect_all("steps-create", "home/user/Maildir", data, want_limits=True)))
    data = message("steps-file", 20000)  # more than one copy buffer: several writes
    cases.append(("steps: file into a maildir with a quota",
                  [args.dynamic, "{mnt}/Maildir"],
                  maildir_at("Maildir", LIMITS + "\n" + rc.usage_line(100, 1)), "file", data,
                  expect_all("steps-file", "Maildir", data, want_limits=True)))
    cases.append(("steps: a rebuild of maildirsize",
                  [args.admin, "--recalculate", "{mnt}/Maildir"], rebuild_setup, "pipe", b"",
                  rebuild_check))
    return cases


REBUILD_MESSAGES = [message("rebuild-%d" % i, 900 + i) for i in range(3)]


def rebuild_setup(mnt):
    # Usage lines that disagree with the messages, so the rebuild has something to mend.
    maildir_at("Maildir", LIMITS + "\n" + rc.usage_line(99999, 42))(mnt)
    for i, data in enumerate(REBUILD_MESSAGES):
        name = "1700000000.M%dP1V0000000000000801I00000001.host,S=%d" % (i, len(data))
        with open(os.path.join(mnt, "Maildir", "cur", name), "wb") as f:
            f.write(data)


def rebuild_check(mnt, tag, status):
    """Every image: the three messages untouched and maildirsize present with its limits (a
    rebuild may never leave none); after the exit the totals are true."""
    root = os.path.join(mnt, "Maildir")
    problems, held, _ = ci.check_maildir(root, REBUILD_MESSAGES, LIMITS_LINE)
    if held != 3:
        problems.append("%d of the 3 messages left" % held)
    path = os.path.join(root, "maildirsize")
    if not os.path.exists(path):
        return problems + ["no maildirsize"]
    if tag == "exit":
        if status != 0:
            problems.append("exit status %d" % status)
        with open(path, "rb") as f:
            text = f.read()
        total = sum(len(m) for m in REBUILD_MESSAGES)
        if text != LIMITS_LINE + rc.usage_line(total, 3).encode():
            problems.append("maildirsize after the rebuild: %r" % text)
    return problems


def run_group(fs, scratch, cases, steps_library, figure_name):
    failed = images = holding = 0
    for name, argv, setup, road, data, check in cases:
        outcome = ci.run_under_harness(fs, scratch, argv, check, setup=setup, data=data,
                                       road=road, steps_library=steps_library)
        problems = outcome.problems()
        images += len(outcome.images)
        holding += sum(1 for tag, found in outcome.images if tag == "exit" and not found)
        print("%s %s: %d images, %s" % (fs, name, len(outcome.images),
                                        "ok" if not problems else "FAILED"), flush=True)
        for p in problems:
            print("  PROBLEM: " + p, flush=True)
        if problems:
            print("  stderr: %r" % outcome.err[-300:], flush=True)
        failed += bool(problems)
    rc.figure("%s %s images checked" % (fs, figure_name), images)
    rc.figure("%s %s cases whole after exit" % (fs, figure_name), "%d/%d" % (holding,
                                                                             len(cases)))
    return failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fs", required=True, choices=sorted(ci.FILE_SYSTEMS))
    ap.add_argument("--command", required=True, help="maildir-deliver")
    ap.add_argument("--dynamic", required=True, help="the dynamically linked maildir-deliver")
    ap.add_argument("--admin", required=True, help="maildir-quota")
    ap.add_argument("--steps-library", required=True, help="the preloadable stopping shim")
    ap.add_argument("--template-wrapper", required=True, help="with_template.sh")
    args = ap.parse_args()
    reason = ci.available(args.fs)
    if reason:
        rc.skip(reason)
    if subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        rc.skip("no private mount namespace for the warning's template")
    scratch = rc.scratch_dir("rel-crash-%s." % args.fs)
    try:
        failed = run_group(args.fs, scratch, after_exit_cases(args), None, "after exit")
        failed += run_group(args.fs, scratch, step_cases(args), args.steps_library, "steps")
    finally:
        rc.remove_tree(scratch)
    print("PASS" if not failed else "FAIL")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

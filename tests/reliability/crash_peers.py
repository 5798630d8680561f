#!/usr/bin/env python3
"""The crash right after exit 0, run on the delivery programs a user would pick instead of ours
(safecat, procmail and Dovecot's LDA, from Debian's packages) and on ours, side by side: on each
file system, from a pipe and from a regular file, a few times each, the image copied the moment
the command has ended, and as a control once more after a flush of everything (which must hold
the message: the program did deliver). Prints per program and file system the images checked and
the images holding the message whole; the figures are quoted in docs/reliability.md. It judges only our
command (every image must hold its message); the peers' figures are what they are.

Usage (as root): crash_peers.py --command maildir-deliver [--repeat N] [--fs ext4,xfs,btrfs]

Run by hand, not in CI: it needs the peers installed (apt-get install safecat procmail
dovecot-core). The peers run as the unprivileged user 65534, since Dovecot's LDA refuses root
without a user database; ours runs as that user too, so that all of them meet the same rules."""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crashimage as ci  # noqa: E402
import relcommon as rc  # noqa: E402

DOVECOT_LDA = "/usr/lib/dovecot/dovecot-lda"
USER = 65534
AS_USER = ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups"]

DOVECOT_CONF = """base_dir = {mnt}/run
log_path = /dev/null
ssl = no
protocols =
mail_location = maildir:{mnt}/Maildir
"""


def setup(mnt):
    rc.make_maildir(os.path.join(mnt, "Maildir"))
    os.makedirs(os.path.join(mnt, "run"))
    with open(os.path.join(mnt, "procmailrc"), "w") as f:
        f.write(":0\n%s/Maildir/\n" % mnt)
    with open(os.path.join(mnt, "dovecot.conf"), "w") as f:
        f.write(DOVECOT_CONF.format(mnt=mnt))
    for top, dirs, files in os.walk(mnt):
        for name in dirs + files:
            os.chown(os.path.join(top, name), USER, USER)
    os.chown(mnt, USER, USER)


def programs(command):
    """name: (argv, whether its names carry our size tag)."""
    return {
        "maildir-deliver": ([command, "{mnt}/Maildir"], True),
        "safecat": (["safecat", "{mnt}/Maildir/tmp", "{mnt}/Maildir/new"], False),
        "procmail": (["procmail", "-m", "{mnt}/procmailrc"], False),
        "dovecot-lda": ([DOVECOT_LDA, "-c", "{mnt}/dovecot.conf", "-f", "sender@example.org"],
                        False),
    }


def message(tag):
    return ("From: sender@example.org\nTo: user@example.org\nSubject: crash %s\n\n" % tag
            + "a line of the body\n" * 60).encode()


def run(name, argv, size_tags, fs, road, scratch, data):
    """One delivery, its image right after exit and, as a control, its image after a flush of
    everything. Returns the problems of each: {"exit": [...], "synced": [...]}."""
    def check(mnt, tag, status):
        problems, held, _ = ci.check_maildir(os.path.join(mnt, "Maildir"), [data],
                                             size_tags=size_tags)
        if status != 0:
            problems.append("exit status %d" % status)
        if held != 1:
            problems.append("the message is not in new or cur")
        return problems
    outcome = ci.run_under_harness(fs, scratch, AS_USER + argv, check, setup=setup, data=data,
                                   road=road, env=dict(os.environ, HOME="{mnt}"), control=True)
    return dict(outcome.images), outcome.err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--command", required=True)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--fs", default="ext4,xfs,btrfs")
    args = ap.parse_args()
    file_systems = args.fs.split(",")
    for fs in file_systems:
        reason = ci.available(fs)
        if reason:
            rc.skip(reason)
    found = programs(os.path.abspath(args.command))
    missing = [n for n, (argv, _) in found.items() if shutil.which(argv[0]) is None]
    if missing:
        rc.skip("not installed: %s" % ", ".join(missing))
    scratch = rc.scratch_dir("rel-crash-peers.")
    os.chmod(scratch, 0o755)
    ours_failed = 0
    try:
        for name, (argv, size_tags) in found.items():
            for fs in file_systems:
                checked = holding = controls = 0
                for road in ("pipe", "file"):
                    for i in range(args.repeat):
                        data = message("%s-%s-%s-%d" % (name, fs, road, i))
                        found, err = run(name, argv, size_tags, fs, road, scratch, data)
                        checked += 1
                        holding += not found["exit"]
                        controls += not found["synced"]
                        for tag, problems in sorted(found.items()):
                            if problems:
                                print("%s %s %s %s: %s %r" % (name, fs, road, tag,
                                                              "; ".join(problems), err[-200:]),
                                      flush=True)
                        if name == "maildir-deliver" and (found["exit"] or found["synced"]):
                            ours_failed += 1
                rc.figure("%s on %s: images checked, holding the message, control images "
                          "holding it" % (name, fs), "%d, %d, %d" % (checked, holding, controls))
    finally:
        rc.remove_tree(scratch)
    return 1 if ours_failed else 0


if __name__ == "__main__":
    sys.exit(main())

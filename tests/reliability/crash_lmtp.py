#!/usr/bin/env python3
"""Power cuts on crash images of an LMTP delivery (--fs ext4, ext4-nojournal, xfs or btrfs):
maildir-lmtpd serves one pipelined session on its standard input, one message to three
recipients (enough for their flushes to be issued at once from threads on ext4 without a
journal, and one after the other elsewhere), one of them in a maildir that a template names for
the first time (made with the map's quota string); on an image of its own, the same message to
two of them (their files and directories flushed one after the other, not on the threads);
then, on another, a message past what a session holds in memory to one recipient,
which the server writes into that maildir's tmp as it arrives and delivers as it is.

Right after the exit, the image copied the moment the server has ended must hold the message in
each maildir whole under a true size tag, since the server answered 250 for each; stopped
before each call that changes the file system, every copy must hold a sound maildir (a message
in new whole, maildirsize parsing with its limits line). The server refuses root, so it runs as
nobody (setpriv) on a file system handed to that user."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crashimage as ci  # noqa: E402
import relcommon as rc  # noqa: E402

NOBODY = 65534
SENDER = "crash@sender.example"
BODY = b"Subject: crash image of an LMTP delivery\n\n" + b"a line of the body\n" * 900
RECIPIENTS = {"bob@x.example": "vmail/bob", "carol@y.example": "vmail/y.example/carol",
              "dave@x.example": "vmail/dave"}
BIG_BODY = b"Subject: a big LMTP delivery\n\n" + b"a line past what memory holds\n" * 40000
LIMITS = "10000000S,100C"
# Each road: its name, the recipients and where they store, the message.
ROADS = (("three recipients", RECIPIENTS, BODY),
         ("two recipients", {r: RECIPIENTS[r] for r in ("bob@x.example", "dave@x.example")},
          BODY),
         ("one recipient, 1.2 MB", {"bob@x.example": "vmail/bob"}, BIG_BODY))


def session(recipients, body):
    wire = body.replace(b"\n", b"\r\n")
    rcpts = b"".join(b"RCPT TO:<%s>\r\n" % r.encode() for r in recipients)
    return (b"LHLO crash.example\r\nMAIL FROM:<%s>\r\n" % SENDER.encode() + rcpts +
            b"DATA\r\n" + wire + b".\r\nQUIT\r\n")


def stored(rcpt, body):
    return ("Return-Path: <%s>\nDelivered-To: %s\n" % (SENDER, rcpt)).encode() + body


def setup(mnt):
    os.chmod(mnt, 0o755)
    for user in ("bob", "dave"):
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(mnt, "vmail", user, sub))
        with open(os.path.join(mnt, "vmail", user, "maildirsize"), "w") as f:
            f.write(LIMITS + "\n")
    with open(os.path.join(mnt, "map"), "w") as f:
        f.write("bob@x.example %s/vmail/bob\ndave@x.example %s/vmail/dave\n"
                "@y.example %s/vmail/%%d/%%u %s\n" % (mnt, mnt, mnt, LIMITS))
    for root, dirs, files in os.walk(mnt):
        os.chown(root, NOBODY, NOBODY)
        for name in files:
            os.chown(os.path.join(root, name), NOBODY, NOBODY)


def check(mnt, tag, status, recipients, body):
    problems = []
    for rcpt, where in recipients.items():
        root = os.path.join(mnt, where)
        if not os.path.isdir(root):
            held = 0
        else:
            found, held, _ = ci.check_maildir(root, [stored(rcpt, body)],
                                              (LIMITS + "\n").encode())
            problems += ["%s: %s" % (where, p) for p in found]
        if tag == "exit" and held != 1:
            problems.append("%s: answered 250 but the message is not in new" % where)
    if tag == "exit" and status != 0:
        problems.append("exit status %d" % status)
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fs", required=True, choices=sorted(ci.FILE_SYSTEMS))
    ap.add_argument("--lmtpd", required=True, help="maildir-lmtpd")
    ap.add_argument("--steps-library", required=True, help="the preloadable stopping shim")
    args = ap.parse_args()
    reason = ci.available(args.fs)
    if reason:
        rc.skip(reason)
    scratch = rc.scratch_dir("rel-crash-lmtp-%s." % args.fs)
    os.chmod(scratch, 0o755)
    argv = ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups",
            args.lmtpd, "--map", "{mnt}/map"]
    failed = 0
    try:
        for road, recipients, body in ROADS:
            def road_check(mnt, tag, status, recipients=recipients, body=body):
                return check(mnt, tag, status, recipients, body)
            for name, steps in (("after exit", None), ("steps", args.steps_library)):
                outcome = ci.run_under_harness(args.fs, scratch, argv, road_check, setup=setup,
                                               data=session(recipients, body), road="file",
                                               steps_library=steps)
                replies = outcome.out.decode(errors="replace")
                problems = outcome.problems()
                if replies.count("250 2.0.0 <") != len(recipients):
                    problems.append("replies: %r" % replies[-300:])
                print("FIGURE lmtp %s, %s: %d images checked" % (road, name,
                                                                  len(outcome.images)))
                for p in problems:
                    print("  " + p)
                failed += bool(problems)
    finally:
        rc.remove_tree(scratch)
    print("PASS" if not failed else "FAIL")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

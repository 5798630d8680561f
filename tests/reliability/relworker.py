#!/usr/bin/env python3
"""The processes of the stress tests: "crowd" starts a number of delivery processes (optionally
as a host of its own, with its host name set inside a new UTS namespace) and waits for them;
"reader" plays a mail reader on the same maildir until told to stop."""

import argparse
import os
import socket
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relcommon  # noqa: E402


def crowd(args):
    if args.hostname:
        socket.sethostname(args.hostname)
    children = []
    for i in range(args.procs):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                relcommon.worker_loop(types.SimpleNamespace(
                    command=args.command, maildir=args.maildir, tag="%s.%d" % (args.tag, i),
                    worker=i, count=args.count, seed=args.seed * 1000 + i,
                    results=os.path.join(args.results_dir,
                                         "deliveries-%s-%d.jsonl" % (args.tag, i)),
                    scratch=args.scratch, quota=args.quota, folders=args.folder))
            except BaseException as e:  # report and end this child, never fall back into the loop
                print("worker %d: %r" % (i, e), file=sys.stderr, flush=True)
                code = 1
            os._exit(code)
        children.append(pid)
    failed = 0
    for pid in children:
        _, status = os.waitpid(pid, 0)
        if status != 0:
            failed += 1
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    c = sub.add_parser("crowd")
    c.add_argument("--command", required=True)
    c.add_argument("--maildir", required=True)
    c.add_argument("--tag", required=True)
    c.add_argument("--procs", type=int, required=True)
    c.add_argument("--count", type=int, required=True)
    c.add_argument("--seed", type=int, default=1)
    c.add_argument("--results-dir", required=True)
    c.add_argument("--scratch", required=True)
    c.add_argument("--quota")
    c.add_argument("--folder", action="append", default=[])
    c.add_argument("--hostname")
    r = sub.add_parser("reader")
    r.add_argument("--maildir", required=True)
    r.add_argument("--seed", type=int, default=7)
    r.add_argument("--results", required=True)
    r.add_argument("--stop", required=True)
    r.add_argument("--trash-rate", type=float, default=0.15)
    r.add_argument("--delete-rate", type=float, default=0.2)
    r.add_argument("--pause", type=float, default=0.002)
    args = ap.parse_args()
    if args.what == "crowd":
        return crowd(args)
    relcommon.reader_loop(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())

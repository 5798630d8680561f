#!/usr/bin/env python3
"""Concurrency on one host. A crowd of delivery processes (both roads, varied sizes, some into a
folder and some into the trash) fills one maildir with a quota while a mail reader moves, flags
and deletes; then every delivery is accounted for and maildirsize is checked against an
independent count. Second, the same crowd against a quota that only a few more messages fit:
the overshoot is measured and must stay within twice the number of processes."""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relcommon as rc  # noqa: E402


def run_crowd(args, root, scratch, tag, procs, count, quota, folders, trash_rate, delete_rate,
              seed):
    """One crowd and one reader on root; returns (results, deleted, reader counts, rebuilds,
    seconds, problems)."""
    results_dir = os.path.join(scratch, "results-" + tag)
    os.mkdir(results_dir)
    work = os.path.join(scratch, "work-" + tag)
    os.mkdir(work)
    stop = os.path.join(scratch, "stop-" + tag)
    log = os.path.join(scratch, "reader-%s.jsonl" % tag)
    watcher = rc.RebuildWatcher(root)
    started = time.monotonic()
    reader = subprocess.Popen(rc.reader_command(root, seed, log, stop, trash_rate, delete_rate))
    crowd = subprocess.Popen(rc.crowd_command(args.command, root, tag, procs, count, seed,
                                              results_dir, work, quota, folders))
    crowd_rc = crowd.wait()
    open(stop, "w").close()
    reader_rc = reader.wait()
    seconds = time.monotonic() - started
    rebuilds = watcher.stop()
    problems = []
    if crowd_rc != 0 or reader_rc != 0:
        problems.append("crowd ended with %d, reader with %d" % (crowd_rc, reader_rc))
    if watcher.overflow:
        problems.append("the rebuild watcher lost events")
    deleted, counts, reader_problems = rc.reader_outcome(log)
    counts["rebuilds started"] = sum(watcher.started_by_host.values())
    return rc.collect_results(results_dir), deleted, counts, rebuilds, seconds, \
        problems + reader_problems


def crowd_test(args, scratch):
    """Concurrency on one host (docs/reliability.md): the crowd with a quota that keeps forcing
    rebuilds, and a busy reader."""
    root = os.path.join(scratch, "Maildir")
    rc.make_maildir(root, [".Lists", ".Trash"])
    size_limit, count_limit = 40000000, 1500
    limits = rc.limits_line(size_limit, count_limit)
    rc.write_maildirsize(root, size_limit, count_limit)
    quota = limits.strip()
    results, deleted, counts, rebuilds, seconds, problems = run_crowd(
        args, root, scratch, "c", args.procs, args.count, quota, [".Lists", ".Trash"], 0.15, 0.2,
        11)
    more, figures = rc.check_maildir(root, results, deleted, limits, args.recalc)
    problems += more
    started = counts.pop("rebuilds started")
    figures = {"processes": args.procs, **figures, "rebuilds seen": rebuilds,
               "rebuilds started": started, "reader": counts, "seconds": round(seconds, 1),
               "deliveries per second": round(len(results) / seconds)}
    if rebuilds == 0:
        problems.append("no rebuild of maildirsize happened: the run did not test them")
    if figures["refused"] == 0:
        problems.append("no delivery was refused: the quota was never reached")
    return rc.report("one host: %d processes into one maildir" % args.procs, figures, problems)


def near_limit_round(args, scratch, kind, rnd):
    """One round of the near-the-limit test (docs/reliability.md): a maildir that holds
    `preload` messages and a quota that fits `room` more; the crowd tries many more at once. The
    reader only moves messages, so nothing makes room; a warning that fits takes room like a
    message. Returns (overshoot in messages, figures, problems)."""
    root = os.path.join(scratch, "Near-%s-%d" % (kind, rnd))
    rc.make_maildir(root)
    preload, room, size = 100, 5, 2000
    pre_dir = os.path.join(scratch, "pre-%s-%d" % (kind, rnd))
    os.mkdir(pre_dir)
    rng = rc.random.Random(5)
    for i in range(preload):
        data = rc.make_message("p%s%d-%d" % (kind, rnd, i), size, rng)
        status, _, err = rc.deliver(args.command, root, data, "pipe", scratch=pre_dir)
        if status != 0:
            return 0, {}, ["preload delivery: %d %r" % (status, err)]
    used_bytes, used_count = rc.independent_count(root)
    if kind == "count":
        size_limit, count_limit = 0, used_count + room
    else:
        size_limit, count_limit = used_bytes + room * size, 0
    limits = rc.limits_line(size_limit, count_limit)
    with open(os.path.join(root, "maildirsize"), "w") as f:
        f.write(limits)
    subprocess.run([args.recalc, root], check=True, stdout=subprocess.DEVNULL)
    os.environ["REL_FIXED_SIZE"] = str(size)
    try:
        results, deleted, _, rebuilds, _, problems = run_crowd(
            args, root, scratch, "n%s%d" % (kind, rnd), args.procs, args.near_count, None, [],
            0.0, 0.0, 23 + rnd)
    finally:
        del os.environ["REL_FIXED_SIZE"]
    preload_records = [{"id": "p%s%d-%d" % (kind, rnd, i), "status": 0, "out": ""}
                       for i in range(preload)]
    more, figures = rc.check_maildir(root, preload_records + results, deleted, limits,
                                     args.recalc)
    problems += more
    warnings = figures["over-quota warnings stored"]  # a warning that fits takes room too
    final_bytes, final_count = rc.independent_count(root)
    admitted = sum(1 for r in results if r["status"] == 0)
    if kind == "count":
        over = final_count - count_limit
    else:
        over = -(-(final_bytes - size_limit) // size)  # messages beyond the limit, rounded up
    if admitted + warnings < room:
        problems.append("only %d admitted (and %d warnings) although %d fit"
                        % (admitted, warnings, room))
    figures = {"attempts": len(results), "admitted": admitted, "warnings": warnings,
               "rebuilds seen": rebuilds, "limit": limits.strip()}
    return max(over, 0), figures, problems


def near_limit_test(args, scratch, kind):
    """Near the limit (docs/reliability.md): several rounds of the crowd against a quota that only a few more messages fit;
    the largest overshoot must stay within twice the number of processes."""
    overs, problems, attempts, admitted, rebuilds = [], [], 0, 0, 0
    for rnd in range(args.rounds):
        over, figures, more = near_limit_round(args, scratch, kind, rnd)
        overs.append(over)
        problems += ["round %d: %s" % (rnd, p) for p in more]
        attempts += figures.get("attempts", 0)
        admitted += figures.get("admitted", 0)
        rebuilds += figures.get("rebuilds seen", 0)
    bound = 2 * args.procs
    figures = {"processes": args.procs, "rounds": args.rounds, "attempts": attempts,
               "room per round (messages)": 5, "admitted": admitted,
               "overshoot per round (messages beyond the limit)": overs,
               "largest overshoot": max(overs), "bound (2 x processes)": bound,
               "rebuilds seen": rebuilds}
    if max(overs) > bound:
        problems.append("overshoot %d beyond the bound %d" % (max(overs), bound))
    return rc.report("near the limit (%s limit): %d processes" % (kind, args.procs), figures,
                     problems)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--command", required=True)
    ap.add_argument("--recalc", required=True)
    ap.add_argument("--procs", type=int, default=16)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--near-count", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = ap.parse_args()
    scratch = rc.scratch_dir("rel-local.")
    try:
        ok = crowd_test(args, scratch)
        ok = near_limit_test(args, scratch, "count") and ok
        ok = near_limit_test(args, scratch, "size") and ok
    finally:
        if args.keep:
            print("scratch kept in " + scratch)
        else:
            rc.remove_tree(scratch)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

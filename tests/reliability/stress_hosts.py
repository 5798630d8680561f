#!/usr/bin/env python3
"""Several hosts on one maildir: crowds of delivery processes, each crowd in new UTS and PID
namespaces with a host name of its own (so that process ids repeat from one crowd to the next),
deliver into one maildir at once while a mail reader works on it. Every name must be unique and
carry the host name of its delivery, nothing may be lost, and the checks of the one-host test
hold."""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relcommon as rc  # noqa: E402


def name_checks(root, results, reader_log):
    """Each name carries the host of the crowd that delivered it; returns (problems, figures)
    with the number of process ids that more than one host used."""
    host_of_tag = {r["id"].split(".")[0]: r["host"] for r in results}
    names = []
    for d in rc.message_dirs(root):
        for name in os.listdir(d):
            with open(os.path.join(d, name), "rb") as f:
                msg_id, _ = rc.parse_message(f.read())
            names.append((name, msg_id))
    for r in rc.load_jsonl(reader_log):
        if "deleted" in r:
            names.append((r["name"], r["deleted"]))
    problems = []
    hosts_of_pid = {}
    hosts_of_sec_pid = {}
    for name, msg_id in names:
        m = rc.NAME_RE.match(name)
        if rc.is_warning_name(name):
            # A warning belongs to no delivery of the crowd; it must carry one of the hosts.
            if m.group("host") not in host_of_tag.values():
                problems.append("warning %s carries host %s of no crowd" % (name, m.group("host")))
            continue
        if not m or msg_id is None:
            problems.append("unreadable name or message %s" % name)
            continue
        want = host_of_tag.get(msg_id.split(".")[0])
        if m.group("host") != want:
            problems.append("%s carries host %s, delivered by %s" % (name, m.group("host"), want))
        hosts_of_pid.setdefault(m.group("pid"), set()).add(m.group("host"))
        hosts_of_sec_pid.setdefault((m.group("sec"), m.group("pid")), set()).add(m.group("host"))
    shared = sum(1 for h in hosts_of_pid.values() if len(h) > 1)
    shared_same_second = sum(1 for h in hosts_of_sec_pid.values() if len(h) > 1)
    figures = {"names checked": len(names),
               "process ids used by more than one host": shared,
               "same second and process id on more than one host": shared_same_second}
    if shared == 0:
        problems.append("no process id was shared between hosts: the namespaces did not collide")
    return problems, figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--command", required=True)
    ap.add_argument("--recalc", required=True)
    ap.add_argument("--hosts", type=int, default=4)
    ap.add_argument("--procs", type=int, default=4, help="delivery processes per host")
    ap.add_argument("--count", type=int, default=300, help="messages per process")
    args = ap.parse_args()
    if not rc.namespaces_available():
        rc.skip("new UTS and PID namespaces cannot be made here (unshare --uts --pid needs root "
                "or user namespaces)")
    scratch = rc.scratch_dir("rel-hosts.")
    try:
        ok = run(args, scratch)
    finally:
        rc.remove_tree(scratch)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


def run(args, scratch):
    root = os.path.join(scratch, "Maildir")
    rc.make_maildir(root, [".Lists", ".Trash"])
    size_limit, count_limit = 30000000, 1200
    limits = rc.limits_line(size_limit, count_limit)
    rc.write_maildirsize(root, size_limit, count_limit)
    results_dir = os.path.join(scratch, "results")
    os.mkdir(results_dir)
    stop, log = os.path.join(scratch, "stop"), os.path.join(scratch, "reader.jsonl")
    watcher = rc.RebuildWatcher(root)
    started = time.monotonic()
    reader = subprocess.Popen(rc.reader_command(root, 3, log, stop, 0.15, 0.2))
    crowds = []
    for h in range(args.hosts):
        work = os.path.join(scratch, "work-%d" % h)
        os.mkdir(work)
        crowds.append(subprocess.Popen(rc.crowd_command(
            args.command, root, "h%d" % h, args.procs, args.count, 100 + h, results_dir, work,
            limits.strip(), [".Lists", ".Trash"], host="relhost%d" % h, namespaces=True)))
    codes = [c.wait() for c in crowds]
    open(stop, "w").close()
    codes.append(reader.wait())
    seconds = time.monotonic() - started
    rebuilds = watcher.stop()
    problems = []
    if any(codes):
        problems.append("crowds and reader ended with %s" % codes)
    results = rc.collect_results(results_dir)
    for r in results:
        r["host"] = "relhost%s" % r["id"][1:].split(".")[0]
    deleted, counts, more = rc.reader_outcome(log)
    problems += more
    more, figures = rc.check_maildir(root, results, deleted, limits, args.recalc)
    problems += more
    more, name_figures = name_checks(root, results, log)
    problems += more
    figures = {"hosts": args.hosts, "processes": args.hosts * args.procs, **figures,
               **name_figures, "rebuilds seen": rebuilds,
               "rebuilds completed by host": dict(sorted(watcher.completed_by_host.items())),
               "reader": counts,
               "seconds": round(seconds, 1)}
    if rebuilds == 0:
        problems.append("no rebuild of maildirsize happened")
    return rc.report("%d hosts (UTS and PID namespaces) into one maildir" % args.hosts, figures,
                     problems)


if __name__ == "__main__":
    sys.exit(main())

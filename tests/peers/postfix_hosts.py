#!/usr/bin/env python3
# Postfix hands mail to maildir-lmtpd on two delivery hosts that share one map and one store,
# through docs/many-hosts.md's recipe: Debian's stock master.cf, the README's lines and the
# page's list of next hops in main.cf, each server started from its units with the page's
# drop-in for its host's address (192.0.2.11 and 192.0.2.12, put on the loopback of a private
# network namespace, with /etc a copy and /var a tmpfs as in postfix_stock.py).
#
# Checks: every message delivered once, through the hosts of the list; with either host
# stopped, every message still delivered once through the other, nothing left in the queue. The
# same again with the page's other recipe, one name for both addresses in /etc/hosts; the share
# each host took is printed.
import os
import re
import socket
import subprocess
import sys

import peerlib
import postfix_stock as stock

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTS = ["192.0.2.11", "192.0.2.12"]
RECIPIENTS = ["bob@vmail.example", "dave@vmail.example"]
PER_ROUND = 6


def dropin(host):
    """The page's drop-in of maildir-lmtpd.socket, for the host at address host."""
    return [line.replace(HOSTS[0], host)
            for line in peerlib.setting_lines(os.path.join(HERE, "lmtpd-host.socket.conf"))]


def start_host(host, lmtpd, log_path):
    """maildir-lmtpd of the host at address host, from its units and the drop-in, answering."""
    proc, _ = stock.start_units(lmtpd, log_path, dropin=dropin(host))
    try:
        peerlib.wait_for(lambda: connectable(host), 20, "maildir-lmtpd greeting on %s" % host)
    except AssertionError:
        stock.stop(proc)
        raise
    return proc


def connectable(host):
    try:
        with socket.create_connection((host, 24), timeout=2) as s:
            return s.recv(3) == b"220"
    except OSError:
        return False


def relays(queue_id):
    """The hosts of the delivery lines of queue_id that say sent."""
    return re.findall(r" %s: to=<[^>]*>.*? relay=[^[]*\[([0-9.]+)\]:24,.* status=sent"
                      % queue_id, stock.postfix_log())


def stored_tags(what):
    """Per recipient, the tags of the round what that its maildir holds, one for each message
    stored."""
    found = {}
    for r in RECIPIENTS:
        maildir = "%s/%s" % (stock.VMAIL, r.split("@")[0])
        found[r] = sorted(m.decode() for msg in stock.stored(maildir)
                          for m in re.findall(rb"(?m)^Subject: stock (%s-\d+)$" % what.encode(),
                                              msg))
    return found


def send_round(what):
    """PER_ROUND messages to both recipients; waits for their deliveries (a deferral is
    retried with a flush of the queue). Returns ({queue id: hosts that took it}, tags)."""
    sent = {}
    tags = []
    for i in range(PER_ROUND):
        tag = "%s-%d" % (what, i)
        replies, qid = stock.send(RECIPIENTS, stock.message(tag))
        assert qid, repr(replies)
        sent[qid] = []
        tags.append(tag)

    def all_sent():
        for qid in sent:
            sent[qid] = relays(qid)
        if all(len(h) == len(RECIPIENTS) for h in sent.values()):
            return True
        if stock.queue():
            subprocess.run(["postqueue", "-f"], check=False)
        return False
    peerlib.wait_for(all_sent, 20, "the %s messages delivered" % what)
    return sent, tags


def set_main_cf(fragment):
    """Puts the settings of a fragment into main.cf in place of those of the same names: a name
    set twice has every Postfix process log a warning, and a flood of them once filled the
    logging service's socket and stopped the master."""
    lines = peerlib.setting_lines(os.path.join(HERE, fragment))
    names = {l.split("=", 1)[0].strip() for l in lines}
    with open("/etc/postfix/main.cf") as f:
        kept = [l for l in f.read().splitlines() if l.split("=", 1)[0].strip() not in names]
    with open("/etc/postfix/main.cf", "w") as f:
        f.write("\n".join(kept + lines) + "\n")


def by_host(rounds):
    return {h: sum(hosts.count(h) for hosts in rounds.values()) for h in HOSTS}


def rounds_of_stops(checks, recipe, servers, lmtpd, logs):
    """A round with both hosts up, then one with each stopped in turn."""
    both, tags = send_round(recipe + "-both")
    checks.check("%s, both up: every message delivered once, through the hosts" % recipe,
                 all(t == sorted(tags) for t in stored_tags(recipe + "-both").values())
                 and set(h for hosts in both.values() for h in hosts) <= set(HOSTS)
                 and stock.queue() == [],
                 repr((stored_tags(recipe + "-both"), both)))
    print("%s, both up: deliveries by host %s" % (recipe, by_host(both)))
    for down in range(len(HOSTS)):
        other = HOSTS[1 - down]
        stock.stop(servers[down])
        servers[down] = None
        what = "%s-without-%d" % (recipe, down)
        rounds, tags = send_round(what)
        checks.check("%s, %s stopped: every message delivered once through %s"
                     % (recipe, HOSTS[down], other),
                     all(t == sorted(tags) for t in stored_tags(what).values())
                     and all(hosts == [other] * len(RECIPIENTS) for hosts in rounds.values())
                     and stock.queue() == [],
                     repr((stored_tags(what), rounds, stock.queue())))
        servers[down] = start_host(HOSTS[down], lmtpd, logs[down])


def run(checks, scratch, lmtpd):
    stock.private_system(scratch)
    for host in HOSTS:
        subprocess.run(["ip", "addr", "add", host + "/32", "dev", "lo"], check=True)
    with open("/etc/hosts", "a") as f:
        f.write("\n".join(peerlib.setting_lines(os.path.join(HERE, "hosts-name.txt"))) + "\n")
    stock.configure(scratch)
    set_main_cf("postfix-hosts-main.cf")
    stock.start_postfix()
    logs = [os.path.join(scratch, "lmtpd-%d.log" % i) for i in range(len(HOSTS))]
    servers = [None, None]
    try:
        for i, host in enumerate(HOSTS):
            servers[i] = start_host(host, lmtpd, logs[i])
        rounds_of_stops(checks, "list", servers, lmtpd, logs)
        set_main_cf("postfix-hosts-name-main.cf")
        stock.reload_postfix()
        rounds_of_stops(checks, "name", servers, lmtpd, logs)
        deferred = re.findall(r"status=deferred.*", stock.postfix_log())
        print("deferrals in Postfix's log: %d%s" % (len(deferred), "".join(
            "\n  " + d[:200] for d in deferred[:4])))
    finally:
        for s in servers:
            stock.stop(s)
        stock.stop_postfix()


def main():
    peerlib.require(commands=["postfix", "postmap", "postqueue", "setpriv", "useradd", "unshare",
                              "ip"],
                    files=[stock.STOCK_MASTER_CF, "/usr/lib/postfix/configure-instance.sh"])
    stock.enter_namespaces(__file__)
    peerlib.terminate_on_signal()
    checks = peerlib.Checks()
    with peerlib.scratch_dir("md-hosts.") as scratch:
        lmtpd = peerlib.deliver_command(sys.argv, scratch, "--lmtpd", "maildir-lmtpd")
        try:
            run(checks, scratch, lmtpd)
        except AssertionError as e:
            checks.check("two hosts behind Postfix", False, str(e))
        finally:
            if checks.failed:
                sys.stdout.write(stock.postfix_log()[-4000:])
                for i in range(len(HOSTS)):
                    log = os.path.join(scratch, "lmtpd-%d.log" % i)
                    if os.path.exists(log):
                        sys.stdout.write(open(log, errors="replace").read()[-1500:])
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())

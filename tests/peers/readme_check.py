#!/usr/bin/env python3
# The mail-system configurations that README.md shows are the ones the peer tests run: every
# setting line of the Postfix fragments and of maildir-lmtpd's map and Exim and OpenSMTPD
# configurations, and the Dovecot quota settings, appear in both; so do those of the two hosts
# behind Postfix on docs/many-hosts.md.
import os
import sys

import peerlib
import dovecot_peer

HERE = os.path.dirname(os.path.abspath(__file__))


setting_lines = peerlib.setting_lines


def main():
    with open(os.path.join(HERE, "..", "..", "README.md")) as f:
        readme_text = f.read()
    readme = readme_text.splitlines()
    checks = peerlib.Checks()
    for name in ("postfix-main.cf", "postfix-master.cf", "postfix-lmtp-main.cf", "lmtp.map",
                 "lmtpd-setup.sh", "lmtpd-by-hand.sh", "postfix-policy-main.cf", "policy-setup.sh",
                 "exim-lmtp.conf", "opensmtpd-lmtp.conf"):
        missing = [l for l in setting_lines(os.path.join(HERE, name)) if l not in readme]
        checks.check("README shows %s as the test runs it" % name, not missing, repr(missing))
    # The page of several hosts shows the list of next hops, the one name for both hosts and the
    # socket's drop-in that postfix_hosts.py runs.
    with open(os.path.join(HERE, "..", "..", "docs", "many-hosts.md")) as f:
        hosts_page = f.read().splitlines()
    for name in ("postfix-hosts-main.cf", "lmtpd-host.socket.conf", "postfix-hosts-name-main.cf",
                 "hosts-name.txt"):
        missing = [l for l in setting_lines(os.path.join(HERE, name)) if l not in hosts_page]
        checks.check("docs/many-hosts.md shows %s as the test runs it" % name, not missing,
                     repr(missing))
    # The units, the start by hand and Postfix's transport name one socket: the transport's
    # path is relative to Postfix's queue directory, where its LMTP client is chrooted.
    unit = {}
    for name in ("maildir-lmtpd.socket", "maildir-lmtpd.service"):
        for line in peerlib.setting_lines(os.path.join(HERE, "..", "..", "conf", name)):
            if "=" in line:
                key, value = line.split("=", 1)
                unit[key] = value
    by_hand = peerlib.setting_lines(os.path.join(HERE, "lmtpd-by-hand.sh"))[0]
    transport = [l for l in peerlib.setting_lines(os.path.join(HERE, "postfix-lmtp-main.cf"))
                 if l.startswith("virtual_transport = lmtp:unix:")][0]
    socket_path = unit.get("ListenStream", "")
    checks.check("the units, the start by hand and Postfix's transport name one socket",
                 socket_path == "/var/spool/postfix/" + transport.split("lmtp:unix:", 1)[1]
                 and by_hand.endswith(" " + unit.get("ExecStart", "").replace(" --syslog", "")
                                      + " --listen unix:" + socket_path)
                 and "--reuid=%s --regid=%s " % (unit.get("User"), unit.get("Group")) in by_hand
                 and socket_path in readme_text, repr((socket_path, transport, by_hand)))
    policy_unit = dict(l.split("=", 1) for l in peerlib.setting_lines(
        os.path.join(HERE, "..", "..", "conf", "maildir-quota-status.socket")) if "=" in l)
    restriction = peerlib.setting_lines(os.path.join(HERE, "postfix-policy-main.cf"))[0]
    asked = restriction.split("check_policy_service unix:", 1)[-1].split(",")[0].strip()
    checks.check("the policy unit's socket is the one smtpd asks, in its queue directory",
                 policy_unit.get("ListenStream") == "/var/spool/postfix/" + asked,
                 repr((policy_unit.get("ListenStream"), asked)))
    dovecot = ["mail_plugins = quota", "  quota = maildir:User quota"]
    conf = dovecot_peer.DOVECOT_CONF.splitlines()
    checks.check("README shows the Dovecot quota settings that the test runs",
                 all(l in readme and l in conf for l in dovecot))
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# The mail-system configurations that README.md shows are the ones the peer tests run: every
# setting line of the Postfix fragments and of maildir-lmtpd's map and Exim and OpenSMTPD
# configurations, and the Dovecot quota settings, appear in both.
import os
import sys

import peerlib
import dovecot_peer

HERE = os.path.dirname(os.path.abspath(__file__))


def setting_lines(path):
    with open(path) as f:
        return [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]


def main():
    with open(os.path.join(HERE, "..", "..", "README.md")) as f:
        readme = f.read().splitlines()
    checks = peerlib.Checks()
    for name in ("postfix-main.cf", "postfix-master.cf", "postfix-lmtp-main.cf", "lmtp.map",
                 "exim-lmtp.conf", "opensmtpd-lmtp.conf"):
        missing = [l for l in setting_lines(os.path.join(HERE, name)) if l not in readme]
        checks.check("README shows %s as the test runs it" % name, not missing, repr(missing))
    dovecot = ["mail_plugins = quota", "  quota = maildir:User quota"]
    conf = dovecot_peer.DOVECOT_CONF.splitlines()
    checks.check("README shows the Dovecot quota settings that the test runs",
                 all(l in readme and l in conf for l in dovecot))
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())

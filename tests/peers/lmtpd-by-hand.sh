# maildir-lmtpd started by hand instead of by its units, on the same socket, as the same user.
setpriv --reuid=vmail --regid=vmail --init-groups /usr/sbin/maildir-lmtpd --map /etc/brastel/lmtp.map --listen unix:/var/spool/postfix/maildir-lmtpd/lmtp

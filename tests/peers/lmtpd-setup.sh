# The set-up of maildir-lmtpd for Postfix, as root: the mail user with the mail root as its
# home, the directory of the server's socket in Postfix's queue directory, Postfix's table made
# from the server's map (again after each change of the map), and the units started.
useradd --system --user-group --home-dir /var/vmail --create-home --shell /usr/sbin/nologin vmail
install -d -o vmail -g vmail -m 0755 /var/spool/postfix/maildir-lmtpd
postmap /etc/brastel/lmtp.map
systemctl enable --now maildir-lmtpd.socket

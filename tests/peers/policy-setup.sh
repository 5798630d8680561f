# The policy service started, once the mail user and the map are in place.
systemctl enable --now maildir-quota-status.socket

#!/bin/sh
# Runs a command with a warning template at /etc/brastel/quotawarnmsg. Meant to run under
# "unshare -m": /etc becomes an overlay inside that private mount namespace, so the template is
# written into the test's own directory and the host's /etc is never touched.
# Usage: unshare -m with_template.sh SCRATCH TEMPLATE COMMAND [ARGUMENT...]
set -e
scratch=$1
template=$2
shift 2
mount --make-rprivate /
mkdir -p "$scratch/etc-upper" "$scratch/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc
mkdir -p /etc/brastel
cp "$template" /etc/brastel/quotawarnmsg
exec "$@"

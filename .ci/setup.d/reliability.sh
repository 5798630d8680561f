#!/usr/bin/env bash
# Installs what the reliability tests need when it is missing: GlusterFS (server and FUSE client)
# for the shared-storage stress test, clang with its fuzzer runtime for the fuzz targets, valgrind
# for the memcheck runs, util-linux for unshare and iproute2 for the namespaces' loopback. No
# service is started by the installation: the GlusterFS test starts its own glusterd.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

need=()
for pkg in glusterfs-server glusterfs-client clang libclang-rt-dev valgrind util-linux iproute2 \
    procps python3; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -eq 0 ]; then
  echo "reliability packages present"
  exit 0
fi

# The maintainer scripts must not start glusterd: a policy-rc.d that refuses every start, only
# for the time of this installation and only when the machine has none of its own.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
fi
trap '[ "$own_policy" = 1 ] && rm -f "$policy"' EXIT

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}"

#!/usr/bin/env bash
# Installs what the reliability tests need when it is missing: GlusterFS (server and FUSE client)
# and xfsprogs for the shared-storage tests (bricks on XFS loop devices), clang with its fuzzer
# runtime for the fuzz targets, valgrind for the memcheck runs, util-linux for unshare and
# iproute2 for the namespaces' loopback. The GlusterFS tests start their own glusterd.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
install_missing glusterfs-server glusterfs-client xfsprogs clang libclang-rt-dev valgrind \
  util-linux iproute2 procps python3

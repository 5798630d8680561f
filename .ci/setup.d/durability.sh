#!/usr/bin/env bash
# Installs what the crash-image tests need when it is missing: the tools that make, check and
# mount ext4, XFS and btrfs images on loop devices (e2fsprogs, xfsprogs, btrfs-progs, util-linux
# for losetup, mount and unshare); python3, which runs them, comes with the build (.ci/run).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
install_missing e2fsprogs xfsprogs btrfs-progs util-linux mount

# The one installer of missing packages, shared by .ci/run, the steps in .ci/setup.d and
# .ci/check.d, and bench/run-all: install_missing PACKAGE... installs the Debian packages named
# that are not installed yet. No daemon may start from their installation (the
# tests start their own on loopback): a policy-rc.d refuses every start for that time, only when
# the machine has none of its own.
install_missing() {
  local need=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  if [ ${#need[@]} -eq 0 ]; then
    echo "present: $*"
    return 0
  fi
  local policy=/usr/sbin/policy-rc.d own_policy=0 status=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" ||
    status=$?
  [ "$own_policy" = 1 ] && rm -f "$policy"
  return "$status"
}

#!/bin/bash
# Runs e2e_bench against the real daemon in a private mount namespace, with
# a trivial stand-in cpuctl (a copy of /bin/true) at /usr/bin/cpuctl. The
# bench program is installed as the client is (signed, setgid to the client
# group, which exists only in the namespace's copy of /etc/group), so that
# the helper admits it.
#   bench/e2e_bench.sh [BUILD_DIR]
set -eu
build=$(cd "${1:-build}" && pwd)
# Its baseline runs sudo; installing it here would change the machine.
command -v sudo >/dev/null || { echo "e2e_bench.sh: needs sudo (scripts/install-deps installs it)" >&2; exit 1; }
if [ "${ULMIK_IN_NAMESPACE:-}" != 1 ]; then
  ULMIK_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$build"
fi
. "$(dirname "$0")/../tests/e2e/world.sh"
. "$(dirname "$0")/../tests/e2e/polkit_world.sh"
world_enter "$build" /run/bench
cp /bin/true "$work/bin/cpuctl"
cp /bin/true "$work/sbin/diskutil"
world_tools
polkit_world_allow_all  # a build whose daemon asks polkit: everything authorized
install_client "$build/bench/e2e_bench" "$bin/e2e_bench"
helper_start  # stopped on exit by the world
"$bin/e2e_bench" "$socket" /usr/bin/cpuctl "$helper_pid"
# Again as the people who use it run it: an unprivileged user (nobody),
# whom a sudoers rule lets run the tool as root without a password, and for
# whom polkitd runs its rules (it answers root without them). Its lines
# start with "user: ".
sudo_for_nobody /usr/bin/cpuctl
echo
as_nobody "$bin/e2e_bench" "$socket" /usr/bin/cpuctl "$helper_pid" | sed 's/^/user: /'

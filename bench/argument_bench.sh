#!/bin/bash
# The helper's processor time per request of 10,000, 100,000 and 400,000
# empty arguments, and per argument with its ratio to 10,000's (flat when
# the cost grows linearly), against the real daemon in a private mount
# namespace. The requests come from tests/dos/argument_flood (built with
# the tests), installed as the client is (signed, setgid to the client
# group, which exists only in the namespace's copy of /etc/group).
#   bench/argument_bench.sh [BUILD_DIR]
set -eu
build=$(cd "${1:-build}" && pwd)
flood=$build/tests/dos/argument_flood
[ -x "$flood" ] || { echo "argument_bench: $flood is missing (configure with -DULMIK_BUILD_TESTS=ON)" >&2; exit 2; }
if [ "${ULMIK_IN_NAMESPACE:-}" != 1 ]; then
  ULMIK_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$build"
fi
. "$(dirname "$0")/../tests/e2e/world.sh"
. "$(dirname "$0")/../tests/e2e/polkit_world.sh"
world_enter "$build" /run/bench-arguments
printf '#!/bin/sh\nexit 1\n' >"$work/bin/cpuctl"
printf '#!/bin/sh\nexit 1\n' >"$work/sbin/diskutil"
world_tools
polkit_world_allow_all  # a build whose daemon asks polkit: everything authorized
install_client "$flood" "$bin/argument_flood"
helper_start
trap 'helper_stop; polkit_world_stop; world_end' EXIT
as_nobody "$bin/argument_flood" "$socket" "$helper_pid" 10000x9 100000x5 400000x3

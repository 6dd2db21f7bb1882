#!/bin/bash
# The whole command line against sudo: `ulmik-helperctl run` of a trivial
# tool (a copy of /bin/true at /usr/bin/cpuctl) through the real daemon,
# `sudo -n` of the same tool, the setgid client alone (what helperctl
# starts), helperctl's own start (--version) and a bare exec of the tool;
# each timed as a whole process by command_line_bench, all taking turns;
# as root, then as an unprivileged user with a sudoers rule for the tool.
# In the private world of tests/e2e/world.sh (a private /run, the client
# group in a copy of /etc/group), with polkit allowing everything.
#   bench/command_line_bench.sh [BUILD_DIR] [ROUNDS]
set -eu
build=$(cd "${1:-build}" && pwd)
rounds=${2:-200}
command -v sudo >/dev/null || { echo "command_line_bench.sh: needs sudo (scripts/install-deps installs it)" >&2; exit 1; }
if [ "${ULMIK_IN_NAMESPACE:-}" != 1 ]; then
  ULMIK_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$build" "$rounds"
fi
. "$(dirname "$0")/../tests/e2e/world.sh"
. "$(dirname "$0")/../tests/e2e/polkit_world.sh"
world_enter "$build" /run/bench-command-line
cp /bin/true "$work/bin/cpuctl"
cp /bin/true "$work/sbin/diskutil"
world_tools
polkit_world_allow_all  # a build whose daemon asks polkit: everything authorized
helper_start  # stopped on exit by the world
"$build/bench/command_line_bench" "$rounds" "sudo -n" \
  "ulmik-helperctl run" "$bin/ulmik-helperctl" run /usr/bin/cpuctl list :: \
  "sudo -n" "$(command -v sudo)" -n /usr/bin/cpuctl list :: \
  "setgid client alone" "$bin/ulmik-helper-client" run /usr/bin/cpuctl list :: \
  "ulmik-helperctl --version" "$bin/ulmik-helperctl" --version :: \
  "bare exec of the tool" /usr/bin/cpuctl list
# The same as the people who use it run it: an unprivileged user (nobody),
# whom a sudoers rule lets run the tool as root without a password; the
# whole bench runs as that user, so nothing is added to either command.
sudo_for_nobody /usr/bin/cpuctl
echo
as_nobody "$build/bench/command_line_bench" "$rounds" "user: sudo -n" \
  "user: ulmik-helperctl run" "$bin/ulmik-helperctl" run /usr/bin/cpuctl list :: \
  "user: sudo -n" "$(command -v sudo)" -n /usr/bin/cpuctl list :: \
  "user: setgid client alone" "$bin/ulmik-helper-client" run /usr/bin/cpuctl list

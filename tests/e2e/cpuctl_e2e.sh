#!/bin/bash
# The real cpuctl through the real helper: world.sh's private world, but
# with this build's cpuctl laid over /usr/bin/cpuctl instead of a stand-in,
# and a fake processor tree over /sys/devices/system/cpu (never a real
# processor). A request as nobody lists, parks and brings back processors.
#   unshare --mount --propagation private cpuctl_e2e.sh BUILD_DIR CPUCTL
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/world.sh"
. "$here/polkit_world.sh"
world_enter "$1" /run/ulmik-cpuctl-e2e
real_cpuctl=$2
ctl=$bin/ulmik-helperctl
. "$here/../lib/checks.sh"

cp "$real_cpuctl" "$work/bin/cpuctl"
printf '#!/bin/sh\necho "diskutil $*"\n' >"$work/sbin/diskutil"
world_tools
polkit_world_allow_all  # a build whose daemon asks polkit: everything authorized
cmp -s /usr/bin/cpuctl "$real_cpuctl" || { echo "invalid set-up: /usr/bin/cpuctl is not the built cpuctl"; exit 1; }

root=/sys/devices/system/cpu
mount -t tmpfs -o mode=0755 tmpfs "$root" || { echo "invalid set-up: cannot mount over $root"; exit 1; }
printf '0-3\n' >"$root/possible"
printf '0-3\n' >"$root/present"
printf '0-3\n' >"$root/online"
printf '\n' >"$root/offline"
mkdir "$root/cpu0" "$root/cpu1" "$root/cpu2" "$root/cpu3"
for n in 1 2 3; do echo 1 >"$root/cpu$n/online"; done
switches() {
  local n value text=""
  for n in 1 2 3; do read -r value <"$root/cpu$n/online"; text+="$n:$value "; done
  echo "${text% }"
}

helper_start

# helperctl words | exit | stdout | stderr holds (empty: nothing) | switches after
rows=(
  "run /usr/bin/cpuctl list|0|0 online\n1 online\n2 online\n3 online||1:1 2:1 3:1"
  "run /usr/bin/cpuctl offline 2|0|||1:1 2:0 3:1"
  "run /usr/bin/cpuctl online 2|0|||1:1 2:1 3:1"
  "run /usr/bin/cpuctl offline +3|0|||1:1 2:1 3:0"
  "run /usr/bin/cpuctl online 3|0|||1:1 2:1 3:1"
  "run /usr/bin/cpuctl offline 0|1||cpuctl: cannot take processor 0 offline: processor 0 always stays online|1:1 2:1 3:1"
  "run /usr/bin/cpuctl offline 7|1||cpuctl: cannot take processor 7 offline: no such processor|1:1 2:1 3:1"
  "run /usr/bin/cpuctl offline 1024|255||$marker_policy_denied|1:1 2:1 3:1"
  "run /bin/sh -c /usr/bin/cpuctl\x20offline\x201\x20&&\x20/usr/bin/cpuctl\x20offline\x202|0|||1:0 2:0 3:1"
)
for row in "${rows[@]}"; do
  IFS='|' read -r line want_rc want_out want_err want_switches <<<"$row"
  want_out=${want_out//\\n/$'\n'}
  words=()
  for word in $line; do words+=("$(printf '%b' "$word")"); done
  out=$(as_nobody "$ctl" "${words[@]}" 2>"$work/err"); rc=$?
  name="ulmik-helperctl $line"
  check "$name: exit $rc, wanted $want_rc ($(cat "$work/err"))" test "$rc" = "$want_rc"
  check "$name: stdout '$out'" test "$out" = "$want_out"
  if [ -z "$want_err" ]; then
    check "$name: stderr empty" test ! -s "$work/err"
  else
    check "$name: stderr" shows "$work/err" "$want_err"
  fi
  check "$name: switches '$(switches)', wanted '$want_switches'" test "$(switches)" = "$want_switches"
done

helper_stop
checks_done cpuctl_e2e

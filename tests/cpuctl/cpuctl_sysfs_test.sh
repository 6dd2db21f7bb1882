#!/bin/bash
# cpuctl on a fake processor tree laid over /sys/devices/system/cpu (the
# tool's fixed root), inside `unshare --mount --propagation private`: the
# machine's own processors are never touched. Each row is a command line,
# its exit status, its exact standard output, a text its standard error must
# hold (empty: none at all), and the online switches afterwards.
#   unshare --mount --propagation private cpuctl_sysfs_test.sh CPUCTL
set -u
cpuctl=$1
root=/sys/devices/system/cpu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/checks.sh"
[ "$(id -u)" = 0 ] || { echo "SKIP: laying a tree over $root needs root"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Eight possible processors, six present; 2 is offline. Processor 0 has no
# online switch (as on most machines), nor has 4 (one the kernel keeps).
fake_tree() {
  mount -t tmpfs -o mode=0755 tmpfs "$root" || { echo "invalid set-up: cannot mount over $root"; exit 1; }
  printf '0-7\n' >"$root/possible"
  printf '0-5\n' >"$root/present"
  printf '0-1,3-5\n' >"$root/online"
  printf '2,6-7\n' >"$root/offline"
  for n in 0 1 2 3 4 5; do mkdir "$root/cpu$n"; done
  for n in 1 3 5; do echo 1 >"$root/cpu$n/online"; done
  echo 0 >"$root/cpu2/online"
}
switches() {  # the content of each online switch, "1:1 2:0 ..."
  local n value text=""
  for n in 1 2 3 5; do read -r value <"$root/cpu$n/online"; text+="$n:$value "; done
  echo "${text% }"
}
fresh=$'1:1 2:0 3:1 5:1'
listing='0 online\n1 online\n2 offline\n3 online\n4 online\n5 online'  # \n: a line break
usage_start='usage: cpuctl list'

# words (\x20 for a space inside a word) | exit | stdout | stderr holds | switches after
rows=(
  "list|0|$listing||$fresh"
  "offline 3|0|||1:1 2:0 3:0 5:1"
  "online 2|0|||1:1 2:1 3:1 5:1"
  "offline 1|0|||1:0 2:0 3:1 5:1"
  "offline 2|0|||$fresh"
  "online 3|0|||$fresh"
  "offline +5|0|||1:1 2:0 3:1 5:0"
  "offline 005|0|||1:1 2:0 3:1 5:0"
  "offline 0|1||cpuctl: cannot take processor 0 offline: processor 0 always stays online|$fresh"
  "offline -0|1||cpuctl: cannot take processor 0 offline: processor 0 always stays online|$fresh"
  "offline 4|1||cpuctl: cannot take processor 4 offline: it has no online switch ($root/cpu4/online)|$fresh"
  "online 4|0|||$fresh"
  "online 0|0|||$fresh"
  "offline 6|1||cpuctl: cannot take processor 6 offline: no such processor|$fresh"
  "online 1023|1||cpuctl: cannot bring processor 1023 online: no such processor|$fresh"
  "offline 1024|2||cpuctl: not a processor number below 1024: '1024'|$fresh"
  "offline -1|2||cpuctl: not a processor number below 1024: '-1'|$fresh"
  "offline \x203|2||cpuctl: not a processor number below 1024: ' 3'|$fresh"
  "online 3x|2||cpuctl: not a processor number below 1024: '3x'|$fresh"
  "offline|2||cpuctl: offline takes one processor number|$fresh"
  "online 1 2|2||cpuctl: online takes one processor number|$fresh"
  "list 0|2||cpuctl: list takes no arguments|$fresh"
  "status|2||cpuctl: unknown command 'status'|$fresh"
  "|2||cpuctl: no command|$fresh"
)
for row in "${rows[@]}"; do
  IFS='|' read -r line want_rc want_out want_err want_switches <<<"$row"
  want_out=${want_out//\\n/$'\n'}
  words=()
  for word in $line; do words+=("$(printf '%b' "$word")"); done
  fake_tree
  out=$("$cpuctl" "${words[@]}" 2>"$work/err"); rc=$?
  name="cpuctl $line"
  check "$name: exit $rc, wanted $want_rc" test "$rc" = "$want_rc"
  check "$name: stdout '$out'" test "$out" = "$want_out"
  if [ -z "$want_err" ]; then
    check "$name: stderr empty ($(cat "$work/err"))" test ! -s "$work/err"
  else
    check "$name: stderr" shows "$work/err" "$want_err"
    [ "$want_rc" != 2 ] || check "$name: usage shown" shows "$work/err" "$usage_start"
  fi
  check "$name: switches '$(switches)', wanted '$want_switches'" test "$(switches)" = "$want_switches"
  umount "$root"
done

# A switch the kernel refuses to write (here: read-only) is reported with
# the system's reason, and nothing changes.
fake_tree
mount --bind "$root/cpu3/online" "$root/cpu3/online" && mount -o remount,bind,ro "$root/cpu3/online" ||
  { echo "invalid set-up: cannot make the switch read-only"; exit 1; }
"$cpuctl" offline 3 >/dev/null 2>"$work/err"; rc=$?
check "a read-only switch: exit $rc" test "$rc" = 1
check "a read-only switch: the reason" shows "$work/err" "cpuctl: cannot take processor 3 offline: Read-only file system"
check "a read-only switch: unchanged" test "$(switches)" = "$fresh"
umount "$root/cpu3/online"
umount "$root"

# Lists that cannot be read are failures that name the file, never a guess.
fake_tree
printf '0-5,\n' >"$root/present"
"$cpuctl" list >"$work/out" 2>"$work/err"; rc=$?
check "a malformed present list: exit $rc, no output" test "$rc" = 1 -a ! -s "$work/out"
check "a malformed present list: named" shows "$work/err" "cpuctl: cannot read $root/present: not a processor list"
rm "$root/online"
printf '0-5\n' >"$root/present"
"$cpuctl" list >"$work/out" 2>"$work/err"; rc=$?
check "no online list: exit $rc" test "$rc" = 1
check "no online list: named" shows "$work/err" "cpuctl: cannot read $root/online: No such file or directory"
umount "$root"

"$cpuctl" --help >"$work/out" 2>&1; rc=$?
check "--help: exit $rc" test "$rc" = 0
check "--help: the usage" shows "$work/out" "$usage_start"
checks_done cpuctl

#!/bin/bash
# The setgid client as an unprivileged user runs it: its privilege stages
# (seen through the probe, a test build of the same code), the group the
# kernel records at connect, input read with the user's own rights,
# refusals with their reasons, the loader's secure mode, its framed reply
# for the library, and helperctl calling the client beside it through
# libulmik-client.
# Runs as root in a private mount namespace (ctest starts it through
# unshare): /etc/group is a private copy, /run and the work directory are
# private tmpfs mounts, so nothing outside changes.
#   client_test.sh CLIENT PROBE HELPERCTL PRELOAD LISTENER GROUP CONTRACT_VALUES INSTALLED_CLIENT
# (CONTRACT_VALUES: the build's ulmik-contract-values, which gives the socket path.)
set -u
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root (setgid copies, mounts, setpriv)"; exit 77; }
client=$1 probe=$2 ctl=$3 preload=$4 listener=$5 group=$6 contract_values=$7 installed_client=$8
contract=$("$contract_values") || { echo "FAIL: cannot read the wire contract"; exit 1; }
eval "$contract"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/checks.sh"
contains() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }

# Only the descriptors a row opens on purpose reach the programs.
for fd in /proc/$$/fd/*; do
  n=${fd##*/}
  if [ "$n" -gt 2 ] && [ "$n" != 255 ]; then eval "exec $n>&-"; fi
done

# A /run where no helper listens, and the work directory on it.
mount -t tmpfs -o mode=755 tmpfs /run
work=/run/ulmik-client-test
mkdir -p "$work/bin" "$work/plain" "$work/nosuid" "$work/lonely"
mount -t tmpfs -o nosuid,mode=755 tmpfs "$work/nosuid"

# The client group in a private copy of /etc/group (a free gid from 60500
# on), in place of any the machine has (scripts/start and the package
# create one).
gid=60500
while getent group "$gid" >/dev/null; do gid=$((gid + 1)); done
awk -F: -v name="$group" '$1 != name' /etc/group >"$work/group"
echo "$group:x:$gid:" >>"$work/group"
mount --bind "$work/group" /etc/group
user_gid=$(getent group nogroup | cut -d: -f3)
# A client the machine has installed (the package's) is hidden (an
# overlay whiteout), so that helperctl with none beside it finds none.
if [ -e "$installed_client" ]; then
  libexec=$(dirname "$installed_client")
  mkdir -p "$work/libexec-upper" "$work/libexec-work"
  mknod "$work/libexec-upper/$(basename "$installed_client")" c 0 0
  mount -t overlay overlay -o "lowerdir=$libexec,upperdir=$work/libexec-upper,workdir=$work/libexec-work" "$libexec"
fi

# chgrp clears the setgid bit, so the mode comes after it.
install_setgid() { cp "$1" "$2" && chgrp "$group" "$2" && chmod 2755 "$2"; }
install_setgid "$client" "$work/bin/ulmik-helper-client"
install_setgid "$probe" "$work/bin/ulmik-helper-client-probe"
install_setgid "$client" "$work/nosuid/ulmik-helper-client"
cp "$client" "$work/plain/ulmik-helper-client" && chmod 755 "$work/plain/ulmik-helper-client"
cp "$ctl" "$work/bin/ulmik-helperctl"
cp "$ctl" "$work/lonely/ulmik-helperctl"
cp "$preload" "$work/preload.so" && chmod 644 "$work/preload.so"
echo "the user's own input" >"$work/readable" && chmod 644 "$work/readable"
echo "only the client group may read this" >"$work/group-only"
chgrp "$group" "$work/group-only" && chmod 640 "$work/group-only"

as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
not_running="ulmik-helper-client: the helper is not running: no socket at $socket"
refused="ulmik-helper-client: not running with the $group group: "

# The stages, through the probe, started with three variables and two
# extra descriptors. The group is effective at start, saved-only while the
# words and input are read, effective again only around connect, then gone;
# environment and extra descriptors are gone from the first drop on. With
# no helper the client still drops the group before it reports.
#   name | probe words | exit | last line
stage_rows=(
  "ping|ping|1|$not_running"
  "ping after its input ends|--wait-stdin ping|1|$not_running"
  "run with input|run --input $work/readable /usr/bin/cpuctl list|255|$not_running"
)
for row in "${stage_rows[@]}"; do
  IFS='|' read -r name words want_rc last_line <<<"$row"
  # shellcheck disable=SC2086
  as_user env -i A=1 B=2 C=3 "$work/bin/ulmik-helper-client-probe" $words 3</dev/null 7</dev/null \
    >"$work/out" 2>"$work/err"
  rc=$?
  printf '%s\n' "stage start $user_gid $gid $gid 3 5" \
    "stage after-drop-to-saved $user_gid $user_gid $gid 0 3" \
    "stage before-connect $user_gid $gid $gid 0 3" \
    "stage after-drop $user_gid $user_gid $user_gid 0 3" \
    "$last_line" >"$work/want"
  check "stages, $name: exit $rc, wanted $want_rc" test "$rc" = "$want_rc"
  check "stages, $name: $(diff "$work/want" "$work/err" | tr '\n' ' ')" cmp -s "$work/want" "$work/err"
done

# --wait-stdin (what helperctl gives when it registers a password agent
# for the client first): the client reads its standard input to the end
# before it connects. Seen blocked in read(0), it has set the group aside
# and not yet taken it for the connect; once the input ends it goes on.
mkfifo "$work/gate"
setpriv --reuid=nobody --regid=nogroup --clear-groups env -i "$work/bin/ulmik-helper-client-probe" --wait-stdin run /usr/bin/cpuctl list <"$work/gate" \
  >/dev/null 2>"$work/err" &
probe_pid=$!
exec {gate}>"$work/gate"
blocked=
for _ in $(seq 400); do
  read -r call fd _ <"/proc/$probe_pid/syscall" && [ "$call $fd" = "0 0x0" ] && { blocked=1; break; }
  sleep 0.05
done
[ -n "$blocked" ] || { echo "invalid set-up: the probe was never seen reading its standard input ($(cat "/proc/$probe_pid/syscall" "$work/err" 2>&1))"; exit 1; }
check "--wait-stdin: waits with the group set aside ($(tr '\n' ' ' <"$work/err"))" \
  test "$(cat "$work/err")" = "$(printf '%s\n' "stage start $user_gid $gid $gid 0 3" \
                                        "stage after-drop-to-saved $user_gid $user_gid $gid 0 3")"
exec {gate}>&-
wait "$probe_pid"
rc=$?
check "--wait-stdin: connects once its input ends: exit $rc, $(tail -n 2 "$work/err" | tr '\n' ' ')" \
  test "$rc:$(sed -n 's/^stage \([a-z-]*\) .*/\1/p' "$work/err" | tr '\n' ' ')$(tail -n 1 "$work/err")" = \
  "255:start after-drop-to-saved before-connect after-drop $not_running"

# The group the kernel records at connect is the client group, and it
# opens a socket that only that group may use; a connection closed unread
# is explained as not admitted.
"$listener" "$socket" "$gid" >"$work/listener.out" 2>&1 &
listener_pid=$!
wait_until 60 test -S "$socket" || { echo "FAIL: invalid set-up: the listener did not bind"; exit 1; }
as_user "$work/bin/ulmik-helper-client" ping >/dev/null 2>"$work/err"
rc=$?
wait "$listener_pid"
check "connect-time group ($(cat "$work/listener.out"))" test "$(cat "$work/listener.out")" = "peer gid $gid"
check "not admitted: exit $rc, $(cat "$work/err")" test "$rc" = 1 -a -n "$(grep -F 'not admitted: the helper closed the connection; its journal says why' "$work/err")"
# The same through helperctl (libulmik-client, the client's framed reply): its own status.
"$listener" "$socket" "$gid" >/dev/null 2>&1 &
listener_pid=$!
wait_until 60 test -S "$socket" || { echo "FAIL: invalid set-up: the listener did not bind"; exit 1; }
as_user "$work/bin/ulmik-helperctl" ping >/dev/null 2>"$work/err"
rc=$?
wait "$listener_pid"
check "helperctl, not admitted: exit $rc, $(cat "$work/err")" test "$rc" = 77 -a -n "$(grep -F 'ulmik-helperctl: not admitted: the helper closed the connection' "$work/err")"

# --framed-reply changes only the form of the reply: one frame on standard
# output (here an error frame, kind e, code 1: the helper is not running),
# nothing on standard error, exit 0.
as_user "$work/bin/ulmik-helper-client" --framed-reply ping >"$work/out" 2>"$work/err"
rc=$?
check "framed reply: exit $rc" test "$rc" = 0
check "framed reply: the frame on stdout ($(head -c 5 "$work/out" | od -c | head -1))" \
  test "$(head -c 6 "$work/out" | od -An -c | tr -d ' ')" = 'ulmke001'
check "framed reply: the message in the frame" contains "$work/out" "the helper is not running: no socket at $socket"
check "framed reply: nothing on stderr" test ! -s "$work/err"

# Input is read with the user's own rights, after the group is set aside.
#   name | run words | exit | text on stderr
input_rows=(
  "file of the client group|--input $work/group-only /usr/bin/cpuctl list|2|cannot read $work/group-only: Permission denied"
  "missing file|--input $work/missing /usr/bin/cpuctl list|2|cannot read $work/missing: No such file"
  "the user's own file|--input $work/readable /usr/bin/cpuctl list|255|$not_running"
  "standard input|--input - /usr/sbin/diskutil apfs unlockVolume disk3s2 -stdinpassphrase|255|$not_running"
  "no PATH|--input $work/readable|2|run needs a PATH"
)
for row in "${input_rows[@]}"; do
  IFS='|' read -r name words want_rc text <<<"$row"
  # shellcheck disable=SC2086
  as_user "$work/bin/ulmik-helper-client" run $words <"$work/readable" >/dev/null 2>"$work/err"
  rc=$?
  check "input, $name: exit $rc, $(cat "$work/err")" test "$rc" = "$want_rc"
  check "input, $name: says '$text'" contains "$work/err" "$text"
done

# Refusals, each with the reason the kernel did not give the group.
#   name | command | reason
refusal_rows=(
  "not setgid|$work/plain/ulmik-helper-client ping|the executable $work/plain/ulmik-helper-client is not installed setgid (mode 0755, group root (gid 0); it needs mode 2755, group $group and owner root)"
  "nosuid mount|$work/nosuid/ulmik-helper-client ping|mounted nosuid"
  "no-new-privileges|setpriv --no-new-privs $work/bin/ulmik-helper-client ping|no-new-privileges is set"
  "user namespace|unshare --user $work/bin/ulmik-helper-client ping|user namespace where the group"
)
if command -v strace >/dev/null; then
  # LeakSanitizer cannot work under a tracer (in a sanitizer build).
  refusal_rows+=("traced|env ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null $work/bin/ulmik-helper-client ping|it is being traced")
else
  echo "SKIP: traced row (no strace)"
fi
for row in "${refusal_rows[@]}"; do
  IFS='|' read -r name command reason <<<"$row"
  # shellcheck disable=SC2086
  as_user $command >/dev/null 2>"$work/err"
  rc=$?
  check "refused, $name: exit $rc, $(cat "$work/err")" test "$rc" = 1
  check "refused, $name: names the group and says '$reason'" contains "$work/err" "$refused"
  check "refused, $name: reason" contains "$work/err" "$reason"
done

# The loader's secure mode: LD_PRELOAD reaches a plain copy, not the setgid one.
as_user env LD_PRELOAD="$work/preload.so" "$work/plain/ulmik-helper-client" ping >/dev/null 2>"$work/err"
check "LD_PRELOAD works on a plain copy (the fixture is sound)" contains "$work/err" PRELOADED
as_user env LD_PRELOAD="$work/preload.so" "$work/bin/ulmik-helper-client" ping >/dev/null 2>"$work/err"
check "LD_PRELOAD ignored by the setgid client" lacks "$work/err" PRELOADED
check "the setgid client ran under LD_PRELOAD" contains "$work/err" "$not_running"

# helperctl calls the client beside it through libulmik-client; it reads
# the input itself, with the user's own rights.
#   name | helperctl words | exit | text on stderr
helperctl_rows=(
  "ping|ping|69|ulmik-helperctl: the helper is not running: no socket at $socket"
  "run with input|run --input $work/readable -- /usr/bin/cpuctl list|69|ulmik-helperctl: the helper is not running"
  "input of the client group|run --input $work/group-only -- /usr/bin/cpuctl list|2|ulmik-helperctl: cannot read $work/group-only: Permission denied"
  "usage error|run|2|ulmik-helperctl: run needs a PATH"
)
for row in "${helperctl_rows[@]}"; do
  IFS='|' read -r name words want_rc text <<<"$row"
  # shellcheck disable=SC2086
  as_user "$work/bin/ulmik-helperctl" $words >/dev/null 2>"$work/err"
  rc=$?
  check "helperctl $name: exit $rc, wanted $want_rc ($(cat "$work/err"))" test "$rc" = "$want_rc"
  check "helperctl $name: says '$text'" contains "$work/err" "$text"
done
# A word D-Bus cannot carry is named before any connection, not reported as
# the helper being out of reach.
as_user "$work/bin/ulmik-helper-client" run /usr/bin/cpuctl list "$(printf 'x\377')" >/dev/null 2>"$work/err"
rc=$?
check "client, invalid UTF-8 argument: exit $rc, wanted 2 ($(cat "$work/err"))" test "$rc" = 2
check "client, invalid UTF-8 argument: names it" contains "$work/err" "argument 2 is not valid UTF-8"
as_user "$work/lonely/ulmik-helperctl" ping >/dev/null 2>"$work/err"
rc=$?
check "helperctl without a client: exit $rc, $(cat "$work/err")" test "$rc" = 255
check "helperctl without a client: names it" contains "$work/err" "cannot start the helper client $installed_client"

checks_done

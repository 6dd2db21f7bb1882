#!/bin/bash
# End-to-end tests: the real daemon, real clients and real child processes,
# in a private mount namespace (started by ctest through unshare) with
# stand-in cpuctl and diskutil at the real tool paths (overlay mounts over
# /usr/bin and /usr/sbin) and a private /run. Nothing outside changes.
#   e2e.sh BUILD_DIR
set -u
build=$1
helper=$build/src/ulmik-helper
ctl=$build/tools/ulmik-helperctl
codesign=$build/tools/ulmik-codesign
client=$build/tests/e2e_client
identity=$build/dev-identity
socket=/run/com.ulmik.app.PrivilegedHelper.sock
failures=0
passed=0

check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else echo "FAIL: $name"; failures=$((failures + 1)); fi
}

# The private world: /run, and the stand-in tools at the real paths.
mount -t tmpfs tmpfs /run
work=/run/ulmik-e2e
mkdir -p "$work/bin" "$work/sbin" "$work/clients"
cat > "$work/bin/cpuctl" <<'TOOL'
#!/bin/sh
case "$1 $2" in
  "offline 1023") exec sleep 90 ;;
  "online 1000") sleep 2; echo "slow done" ;;
  "online 1001") sleep 2; touch /run/ulmik-e2e/completed ;;
  "online 1022") exec head -c 68157440 /dev/zero ;;
  *) echo "cpuctl $*"; echo "cpuctl stderr" >&2 ;;
esac
TOOL
cat > "$work/sbin/diskutil" <<'TOOL'
#!/bin/sh
printf '%s\n' "$@" > /run/ulmik-e2e/diskutil.args
cat > /run/ulmik-e2e/diskutil.stdin
echo "diskutil ok"
TOOL
chmod 755 "$work/bin/cpuctl" "$work/sbin/diskutil"
mount -t overlay overlay -o "lowerdir=$work/bin:/usr/bin" /usr/bin
mount -t overlay overlay -o "lowerdir=$work/sbin:/usr/sbin" /usr/sbin

# Clients: signed and refused ones.
sign() { "$codesign" sign --cert "$1" --key "$2" --identifier "$3" "$4" >/dev/null; }
"$build/tools/ulmik-dev-identity" --issue "$identity/dev-ca.pem" "$identity/dev-ca.key" OTHERTEAM1 \
  "$work/other.pem" "$work/other.key"
cp "$ctl.unsigned" "$work/clients/unsigned"
cp "$ctl.unsigned" "$work/clients/other-team" && sign "$work/other.pem" "$work/other.key" com.ulmik.app "$work/clients/other-team"
cp "$ctl.unsigned" "$work/clients/other-id" && sign "$identity/dev-team.pem" "$identity/dev-team.key" com.other.app "$work/clients/other-id"
cp "$ctl" "$work/clients/tampered" && printf 'X' | dd of="$work/clients/tampered" bs=1 seek=4096 conv=notrunc status=none
for tool in busctl gdbus; do
  cp "$(command -v $tool)" "$work/clients/$tool-signed"
  sign "$identity/dev-team.pem" "$identity/dev-team.key" com.ulmik.app "$work/clients/$tool-signed"
  cp "$(command -v $tool)" "$work/clients/$tool-unsigned"
done

start_helper() {
  "$@" 2>>"$work/helper.log" &
  helper_pid=$!
  for _ in $(seq 200); do [ -S "$socket" ] && "$ctl" ping >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "FAIL: the helper did not start"; cat "$work/helper.log"; exit 1
}
stop_helper() { kill "$helper_pid" 2>/dev/null; wait "$helper_pid" 2>/dev/null; }
log_lines() { grep -c . "$work/helper.log"; }

start_helper "$helper"

# The one real 60-second timeout runs in the background meanwhile.
( "$ctl" run /usr/bin/cpuctl offline 1023 >"$work/timeout.out" 2>"$work/timeout.err"; echo $? >"$work/timeout.rc" ) &
timeout_job=$!

# Requests of a signed client.
check "ping" "$ctl" ping
out=$("$ctl" run /usr/bin/cpuctl list 2>"$work/err"); rc=$?
check "cpuctl list" test "$rc:$out:$(cat "$work/err")" = "0:cpuctl list:cpuctl stderr"
out=$("$ctl" run /bin/sh -c '/usr/bin/cpuctl offline 2 && /usr/bin/cpuctl offline 3' 2>/dev/null)
check "cpuctl chain through the shell" test "$out" = "$(printf 'cpuctl offline 2\ncpuctl offline 3')"
printf 'correct horse\0battery' > "$work/passphrase"
out=$("$ctl" run --input "$work/passphrase" /usr/sbin/diskutil apfs unlockVolume disk3s2 -user disk -stdinpassphrase)
check "diskutil ran" test "$out" = "diskutil ok"
check "passphrase reached stdin exactly" cmp -s "$work/passphrase" "$work/diskutil.stdin"
check "passphrase not on the command line" test "$(cat "$work/diskutil.args")" = \
  "$(printf 'apfs\nunlockVolume\ndisk3s2\n-user\ndisk\n-stdinpassphrase')"

# Each failure marker.
"$ctl" run /usr/sbin/diskutil apfs unlockVolume disk3s2 -passphrase secret 2>"$work/err"; rc=$?
check "refused request" test "$rc" = 255 -a -n "$(grep -F 'policy_denied: refused' "$work/err")"
mount --bind /dev/null /usr/sbin/diskutil
"$ctl" run /usr/sbin/diskutil verifyDisk disk2 2>"$work/err"; rc=$?
umount /usr/sbin/diskutil
check "executable_not_found" test "$rc" = 255 -a -n "$(grep -F 'executable_not_found' "$work/err")"
"$ctl" run /usr/bin/cpuctl online 1022 >/dev/null 2>"$work/err"; rc=$?
check "output_too_large" test "$rc" = 255 -a -n "$(grep -F 'output_too_large' "$work/err")"

# One connection's messages one after another; other connections in parallel.
"$client" "$socket" pipeline > "$work/pipeline.out"; rc=$?
check "ping behind a run waits, another connection does not ($(cat "$work/pipeline.out"))" test "$rc" = 0

# A client that disconnects during its run: the run completes, the helper lives.
"$client" "$socket" disconnect
for _ in $(seq 300); do [ -e "$work/completed" ] && break; sleep 0.1; done
check "run completed after its client left" test -e "$work/completed"
check "helper still serves after a disconnect" "$ctl" ping

# Standard clients, signed and unsigned, on all three methods.
bus="--address=unix:path=$socket"
check "busctl Ping" "$work/clients/busctl-signed" "$bus" call com.ulmik.PrivilegedHelper /com/ulmik/PrivilegedHelper com.ulmik.PrivilegedHelper Ping
out=$("$work/clients/busctl-signed" "$bus" call com.ulmik.PrivilegedHelper /com/ulmik/PrivilegedHelper com.ulmik.PrivilegedHelper RunExecutable sas /usr/bin/cpuctl 1 list)
check "busctl RunExecutable ($out)" test "${out%% *}" = "xayay" -a "$(echo "$out" | cut -d' ' -f2-3)" = "0 12"
"$work/clients/busctl-signed" "$bus" call com.ulmik.PrivilegedHelper /com/ulmik/PrivilegedHelper com.ulmik.PrivilegedHelper RunExecutableWithInput sasay /usr/sbin/diskutil 3 apfs lockVolume disk3s2 2 104 105 >/dev/null
check "busctl RunExecutableWithInput" test "$(cat "$work/diskutil.stdin")" = "hi"
gd=(call --address "unix:path=$socket" --dest com.ulmik.PrivilegedHelper --object-path /com/ulmik/PrivilegedHelper)
check "gdbus Ping" "$work/clients/gdbus-signed" "${gd[@]}" --method com.ulmik.PrivilegedHelper.Ping
out=$("$work/clients/gdbus-signed" "${gd[@]}" --method com.ulmik.PrivilegedHelper.RunExecutable /usr/bin/cpuctl "['offline', '5']")
check "gdbus RunExecutable ($out)" test -n "$(echo "$out" | grep -F '(int64 0,')"
out=$("$work/clients/gdbus-signed" "${gd[@]}" --method com.ulmik.PrivilegedHelper.RunExecutableWithInput /usr/sbin/diskutil "['apfs', 'lockVolume', 'disk3s2']" "[byte 0x4f, 0x4b]")
check "gdbus RunExecutableWithInput" test "$(cat "$work/diskutil.stdin")" = "OK"
out=$("$work/clients/busctl-signed" "$bus" call com.ulmik.PrivilegedHelper /com/ulmik/PrivilegedHelper com.ulmik.PrivilegedHelper RunExecutable sax /usr/bin/cpuctl 1 5 2>&1)
check "a message of other types is refused by decoding ($out)" test -n "$(echo "$out" | grep -i 'invalid')"
check "helper still serves after a mistyped message" "$ctl" ping

# Admission refusals, with exactly their log lines.
refused() {  # refused NAME STATUS CLIENT...
  local name=$1 status=$2; shift 2
  local before; before=$(log_lines)
  "$@" >/dev/null 2>&1 && { echo "FAIL: $name was served"; failures=$((failures + 1)); return; }
  sleep 0.2
  local lines; lines=$(tail -n +"$((before + 1))" "$work/helper.log")
  local pid; pid=$(echo "$lines" | sed -n 's/.*rejected connection from unauthorized client (pid=\([0-9]*\)).*/\1/p')
  local expected="PrivilegedHelper: code signing requirement not met for pid $pid: $status
PrivilegedHelper: rejected connection from unauthorized client (pid=$pid)"
  check "$name refused with its log lines" test "$(echo "$lines" | sed 's/^ulmik-helper\[[0-9]*\]: //')" = "$expected"
}
refused "unsigned client" -67062 "$work/clients/unsigned" ping
refused "client of another team" -67050 "$work/clients/other-team" ping
refused "client with another identifier" -67050 "$work/clients/other-id" ping
refused "tampered client" -67061 "$work/clients/tampered" ping
refused "unsigned busctl" -67062 "$work/clients/busctl-unsigned" "$bus" call com.ulmik.PrivilegedHelper /com/ulmik/PrivilegedHelper com.ulmik.PrivilegedHelper Ping
refused "unsigned gdbus" -67062 "$work/clients/gdbus-unsigned" "${gd[@]}" --method com.ulmik.PrivilegedHelper.Ping
before=$(log_lines)
"$client" "$socket" connect-exit
sleep 0.3
lines=$(tail -n +"$((before + 1))" "$work/helper.log")
check "a client that exits at once is refused or gone ($lines)" \
  test -z "$lines" -o -n "$(echo "$lines" | grep -F 'SecCodeCopyGuestWithAttributes failed for pid')"
check "helper still serves after refusals" "$ctl" ping

# The timeout, started at the beginning.
wait "$timeout_job"
check "helper_timeout after the real 60 seconds" test "$(cat "$work/timeout.rc")" = 255 -a \
  -n "$(grep -F 'helper_timeout' "$work/timeout.err")"
stop_helper

# A stale socket file is replaced; a live helper is a clear error.
start_helper "$helper"
"$helper" 2>"$work/second.err"; rc=$?
check "a second helper refuses to start" test "$rc" != 0 -a -n "$(grep -F 'already answering' "$work/second.err")"
stop_helper

# Socket activation.
rm -f "$socket"
start_helper systemd-socket-activate -l "$socket" "$helper"
check "socket activation serves" "$ctl" ping
out=$("$ctl" run /usr/bin/cpuctl list 2>/dev/null)
check "socket-activated run" test "$out" = "cpuctl list"
stop_helper

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]

#!/bin/bash
# End-to-end tests: the real daemon, real clients and real child processes,
# in a private mount namespace (started by ctest through unshare) built by
# world.sh: stand-in cpuctl and diskutil at the real tool paths, a private
# /run, the client group in a copy of /etc/group, and the setgid client
# installed as a package installs it. Nothing outside changes.
#   e2e.sh BUILD_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/world.sh"
. "$here/polkit_world.sh"
world_enter "$1" /run/ulmik-e2e
ctl=$bin/ulmik-helperctl
. "$here/../lib/checks.sh"
. "$here/journal.sh"

cat > "$work/bin/cpuctl" <<'TOOL'
#!/bin/sh
case "$1 $2" in
  "offline 1023") sleep 1000 </dev/null >/dev/null 2>&1 & echo $! >/run/ulmik-e2e/descendant.pid; exec sleep 90 ;;
  "online 1000") touch /run/ulmik-e2e/pipeline.running
    until [ -e /run/ulmik-e2e/pipeline.release ]; do sleep 0.1; done; echo "slow done" ;;
  "online 1001") touch /run/ulmik-e2e/disconnect.running
    until [ -e /run/ulmik-e2e/disconnect.left ]; do sleep 0.1; done; touch /run/ulmik-e2e/completed ;;
  "online 1022") exec head -c 68157440 /dev/zero ;;
  "online 1021") head -c 67108864 /dev/zero; head -c 66060288 /dev/zero >&2 ;;
  "online 1020")
    echo "env=$(env | grep -v '^PWD=' | sort | tr '\n' ' ')"
    echo "cwd=$(pwd)"
    echo "umask=$(umask)"
    read -r pid comm state ppid pgrp session tty rest </proc/$$/stat
    echo "session=$([ "$session" = $$ ] && echo own) group=$([ "$pgrp" = $$ ] && echo own) tty=$tty" ;;
  *) echo "cpuctl $*"; echo "cpuctl stderr" >&2 ;;
esac
TOOL
cat > "$work/sbin/diskutil" <<'TOOL'
#!/bin/sh
printf '%s\n' "$@" > /run/ulmik-e2e/diskutil.args
cat > /run/ulmik-e2e/diskutil.stdin
echo "diskutil ok"
TOOL
world_tools
polkit_world_allow_all  # a build whose daemon asks polkit: everything authorized

# Clients: the installed one, standard tools installed the same way, and
# copies that must be refused.
client=$bin/ulmik-helper-client
install_client "$build/tests/e2e_client" "$bin/e2e_client"
"$build/tools/ulmik-dev-identity" --issue "$identity/dev-ca.pem" "$identity/dev-ca.key" OTHERTEAM1 \
  "$work/other.pem" "$work/other.key"
unsigned=$build/tools/ulmik-helper-client.unsigned
install_client "$unsigned" "$bin/unsigned"
cp "$unsigned" "$work/other-team" && sign_as "$work/other.pem" "$work/other.key" com.ulmik.app "$work/other-team"
install_client "$work/other-team" "$bin/other-team"
cp "$unsigned" "$work/other-id" && sign_as "$identity/dev-team.pem" "$identity/dev-team.key" com.other.app "$work/other-id"
install_client "$work/other-id" "$bin/other-id"
install_client "$client" "$bin/tampered"
# Changed in a byte the loader never reads (in .comment), so that it runs
# like the client up to the connect and only its signature is wrong.
comment_at=$(readelf -SW "$bin/tampered" | sed -n 's/^.*\] \.comment  *[A-Z]*  *[0-9a-f]*  *\([0-9a-f]*\) .*$/\1/p')
[ -n "$comment_at" ] || { echo "FAIL: no .comment section in the client"; exit 1; }
printf 'X' | dd of="$bin/tampered" bs=1 seek=$((0x$comment_at)) conv=notrunc status=none
cp "$client" "$bin/not-setgid"
for tool in busctl gdbus; do
  # Signed and installed by the script docs/client-library.md shows for experiments.
  PATH="$build/tools:$PATH" "$here/../../examples/install-signed-client.sh" "$identity/dev-team.pem" \
    "$identity/dev-team.key" "$(command -v $tool)" "$bin/$tool-signed" "$client_group" >/dev/null
  cp "$(command -v $tool)" "$work/$tool"
  sign_as "$identity/dev-team.pem" "$identity/dev-team.key" com.ulmik.app "$work/$tool"
  install_client "$(command -v $tool)" "$bin/$tool-unsigned"
done

log_lines() { grep -c . "$work/helper.log"; }

# Started from a directory its user owns, as one starts it by hand.
home=$work/home
mkdir -p "$home/D" "$home/x/y/z/w" "$home/x/usr/bin"
printf '#!/bin/sh\necho OWNED\n' > "$home/x/usr/bin/cpuctl"
chmod 755 "$home/x/usr/bin/cpuctl"
chown -R nobody "$home"
journal_start  # the audit trail lands in the fake journal (journal.sh); checked below
cd "$home/D" && helper_start && cd /
# A start by hand says that it serves, and where.
check "a hand start says where it listens" shows "$work/helper.log" "ulmik-helper: listening on $socket (pid $helper_pid)"

# A closed standard output: the tool still runs, its status is the exit
# status, and the client says that the output could not be delivered.
bytes=$(as_nobody "$client" run /usr/bin/cpuctl list | wc -c)
as_nobody "$client" run /usr/bin/cpuctl list >&- 2>"$work/closed.err"; rc=$?
check "closed standard output: the tool's status ($rc)" test "$rc" = 0 -a "$bytes" -gt 0
check "closed standard output: says so" test "$(head -n 1 "$work/closed.err")" = \
  "ulmik-helper-client: the tool ran (exit status 0), but its $bytes bytes of output could not be delivered: the standard output is closed or not writable"

# The one real 60-second timeout runs in the background meanwhile: a chain
# whose tool leaves a descendant behind.
( "$ctl" run /bin/sh -c '/usr/bin/cpuctl offline 1023 && /usr/bin/cpuctl list' >"$work/timeout.out" 2>"$work/timeout.err"
  echo $? >"$work/timeout.rc" ) &
timeout_job=$!

# Requests of the installed client.
check "ping" "$ctl" ping
out=$("$ctl" run /usr/bin/cpuctl list 2>"$work/err"); rc=$?
check "cpuctl list" test "$rc:$out:$(cat "$work/err")" = "0:cpuctl list:cpuctl stderr"
out=$(as_nobody "$ctl" run /usr/bin/cpuctl list 2>/dev/null)
check "an unprivileged user runs cpuctl list" test "$out" = "cpuctl list"
out=$("$ctl" run /bin/sh -c '/usr/bin/cpuctl offline 2 && /usr/bin/cpuctl offline 3' 2>/dev/null)
check "cpuctl chain through the shell" test "$out" = "$(printf 'cpuctl offline 2\ncpuctl offline 3')"
printf 'correct horse\0battery' > "$work/passphrase"
out=$("$ctl" run --input "$work/passphrase" /usr/sbin/diskutil apfs unlockVolume disk3s2 -user disk -stdinpassphrase)
check "diskutil ran" test "$out" = "diskutil ok"
check "passphrase reached stdin exactly" cmp -s "$work/passphrase" "$work/diskutil.stdin"
check "passphrase not on the command line" test "$(cat "$work/diskutil.args")" = \
  "$(printf 'apfs\nunlockVolume\ndisk3s2\n-user\ndisk\n-stdinpassphrase')"
out=$("$ctl" run /private/usr/bin/cpuctl list 2>/dev/null)
check "a /private path runs the tool without /private" test "$out" = "cpuctl list"

# What a child gets: the helper's fixed environment, not its starter's.
out=$("$ctl" run /usr/bin/cpuctl online 1020 2>/dev/null)
check "child environment is PATH and LANG only ($out)" test -n "$(echo "$out" | grep -Fx \
  'env=LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ')"
check "child working directory is /" test -n "$(echo "$out" | grep -Fx 'cwd=/')"
check "child umask is 0022" test -n "$(echo "$out" | grep -Fx 'umask=0022')"
check "child has its own session and group and no terminal" test -n "$(echo "$out" | grep -Fx 'session=own group=own tty=0')"

# Relative paths mean one thing, however the starter's directory moves:
# a racer moves it so that the path would name its own program.
setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c "while :; do mv '$home/D' '$home/x/y/z/w/D' 2>/dev/null; mv '$home/x/y/z/w/D' '$home/D' 2>/dev/null; done" &
racer=$!
owned=0
for _ in $(seq 100); do
  out=$(as_nobody "$ctl" run ../../../../usr/bin/cpuctl list 2>/dev/null)
  [ "$out" = "cpuctl list" ] || owned=$((owned + 1))
done
kill "$racer"; wait "$racer" 2>/dev/null
check "a moved working directory never runs the user's program ($owned of 100 otherwise)" test "$owned" = 0

# Each failure marker.
"$ctl" run /usr/sbin/diskutil apfs unlockVolume disk3s2 -passphrase secret 2>"$work/err"; rc=$?
check "refused request" test "$rc" = 255 -a -n "$(grep -F "$marker_policy_denied: refused" "$work/err")"
mount --bind /dev/null /usr/sbin/diskutil
"$ctl" run /usr/sbin/diskutil verifyDisk disk2 2>"$work/err"; rc=$?
umount /usr/sbin/diskutil
check "$marker_executable_not_found" test "$rc" = 255 -a -n "$(grep -F "$marker_executable_not_found" "$work/err")"
"$ctl" run /usr/bin/cpuctl online 1022 >/dev/null 2>"$work/err"; rc=$?
check "$marker_output_too_large" test "$rc" = 255 -a -n "$(grep -F "$marker_output_too_large" "$work/err")"
"$ctl" run /usr/bin/cpuctl online 1021 >"$work/wire.out" 2>"$work/wire.err"; rc=$?
check "a reply at exactly the wire limits (64 MiB + 63 MiB) arrives whole" \
  test "$rc:$(stat -c %s "$work/wire.out"):$(stat -c %s "$work/wire.err")" = "0:67108864:66060288"
rm -f "$work/wire.out" "$work/wire.err"

# One connection's messages one after another; other connections in
# parallel. The run holds its tool until the client, having had its other
# connection's ping answered, releases it.
"$bin/e2e_client" "$socket" pipeline "$work/pipeline.running" "$work/pipeline.release" > "$work/pipeline.out"; rc=$?
check "ping behind a run waits, another connection does not ($(cat "$work/pipeline.out"))" test "$rc" = 0

# A client that disconnects during its run: the run completes, the helper
# lives. The client leaves once its tool runs; the tool ends only after the
# client has gone.
"$bin/e2e_client" "$socket" disconnect "$work/disconnect.running"; rc=$?
touch "$work/disconnect.left"
check "the client left while its run went on (exit $rc)" test "$rc" = 0
check "run completed after its client left" wait_until 60 test -e "$work/completed"
check "helper still serves after a disconnect" "$ctl" ping

# Standard clients, installed setgid and signed, on all three methods.
bus="--address=unix:path=$socket"
helper_object=("$interface" "$object_path" "$interface")  # busctl: service, object, interface
check "busctl Ping" "$bin/busctl-signed" "$bus" call "${helper_object[@]}" "$method_ping"
out=$("$bin/busctl-signed" "$bus" call "${helper_object[@]}" "$method_run" sas /usr/bin/cpuctl 1 list)
check "busctl RunExecutable ($out)" test "${out%% *}" = "xayay" -a "$(echo "$out" | cut -d' ' -f2-3)" = "0 12"
"$bin/busctl-signed" "$bus" call "${helper_object[@]}" "$method_run_with_input" sasay /usr/sbin/diskutil 3 apfs lockVolume disk3s2 2 104 105 >/dev/null
check "busctl RunExecutableWithInput" test "$(cat "$work/diskutil.stdin")" = "hi"
gd=(call --address "unix:path=$socket" --dest "$interface" --object-path "$object_path")
check "gdbus Ping" "$bin/gdbus-signed" "${gd[@]}" --method "$interface.$method_ping"
out=$("$bin/gdbus-signed" "${gd[@]}" --method "$interface.$method_run" /usr/bin/cpuctl "['offline', '5']")
check "gdbus RunExecutable ($out)" test -n "$(echo "$out" | grep -F '(int64 0,')"
out=$("$bin/gdbus-signed" "${gd[@]}" --method "$interface.$method_run_with_input" /usr/sbin/diskutil "['apfs', 'lockVolume', 'disk3s2']" "[byte 0x4f, 0x4b]")
check "gdbus RunExecutableWithInput" test "$(cat "$work/diskutil.stdin")" = "OK"
out=$("$bin/busctl-signed" "$bus" call "${helper_object[@]}" "$method_run" sax /usr/bin/cpuctl 1 5 2>&1)
check "a message of other types is refused by decoding ($out)" test -n "$(echo "$out" | grep -i 'invalid')"
check "helper still serves after a mistyped message" "$ctl" ping

# Admission refusals, with exactly their log lines.
refused() {  # refused NAME STATUS CLIENT...
  local name=$1 status=$2; shift 2
  local before; before=$(log_lines)
  as_nobody "$@" >/dev/null 2>&1 && { echo "FAIL: $name was served"; failures=$((failures + 1)); return; }
  sleep 0.2
  local lines; lines=$(tail -n +"$((before + 1))" "$work/helper.log")
  local pid; pid=$(echo "$lines" | sed -n 's/.*rejected connection from unauthorized client (pid=\([0-9]*\)).*/\1/p')
  local expected="PrivilegedHelper: code signing requirement not met for pid $pid: $status
PrivilegedHelper: rejected connection from unauthorized client (pid=$pid)"
  check "$name refused with its log lines" test "$(echo "$lines" | sed 's/^ulmik-helper\[[0-9]*\]: //')" = "$expected"
}
refused "setgid, unsigned" -67062 "$bin/unsigned" ping
refused "client of another team" -67050 "$bin/other-team" ping
refused "client with another identifier" -67050 "$bin/other-id" ping
refused "tampered client" -67061 "$bin/tampered" ping
refused "unsigned busctl" -67062 "$bin/busctl-unsigned" "$bus" call "${helper_object[@]}" "$method_ping"
refused "unsigned gdbus" -67062 "$bin/gdbus-unsigned" "${gd[@]}" --method "$interface.$method_ping"
refused "the signed busctl, not installed setgid" -67063 "$work/busctl" "$bus" call "${helper_object[@]}" "$method_ping"
out=$(as_nobody "$bin/not-setgid" ping 2>&1); rc=$?
check "a copy of the client without setgid says why it cannot work ($out)" test "$rc" != 0 -a -n "$(echo "$out" | grep -F 'not installed setgid')"
before=$(log_lines)
"$bin/e2e_client" "$socket" connect-exit
sleep 0.3
lines=$(tail -n +"$((before + 1))" "$work/helper.log")
check "a client that exits at once is refused or gone ($lines)" \
  test -z "$lines" -o -n "$(echo "$lines" | grep -F 'SecCodeCopyGuestWithAttributes failed for pid')"
check "helper still serves after refusals" "$ctl" ping

# The timeout, started at the beginning: the chain and everything it
# started are gone.
wait "$timeout_job"
check "$marker_helper_timeout after the real 60 seconds" test "$(cat "$work/timeout.rc")" = 255 -a \
  -n "$(grep -F "$marker_helper_timeout" "$work/timeout.err")"
descendant=$(cat "$work/descendant.pid")
gone() { ! grep -qE '^State:[[:space:]]+[^Z]' "/proc/$1/status" 2>/dev/null; }  # exited, or a zombie
# Killed with its group before the reply; a loaded machine may take a moment
# to run its exit. One left running stays, and fails after the bound.
check "a timed-out chain leaves no descendant running (pid $descendant)" wait_until 30 gone "$descendant"

# ---- The audit trail (journal.sh, journal_sink.cc) ----
# Arguments that look like fields, a newline, a long one: one entry still.
long_argument=$(head -c 5000 /dev/zero | tr '\0' a)
"$ctl" run /usr/bin/cpuctl "$(printf 'list\nULMIK_VERDICT=allowed')" 'ULMIK_STATUS=0' "$long_argument" >/dev/null 2>&1
helper_stop
journal_stop
audit_checks() {
  local entry
  entry=$(journal_entries "MESSAGE_ID=$startup_id" "ULMIK_SOCKET=$socket" ULMIK_ACTIVATION=bound \
    "ULMIK_CLIENT_GROUP=$client_group" "ULMIK_CLIENT_GID=$client_gid")
  check "a start-up entry: socket, bound, group ($entry)" test "$(echo "$entry" | grep -c .)" = 1
  check "the start-up entry names the requirement and the anchor" test -n "$(entry_field "$entry" ULMIK_REQUIREMENT | \
    grep -F 'anchor apple generic')" -a -n "$(entry_field "$entry" ULMIK_ANCHOR_SUBJECT)"
  entry=$(journal_entries "MESSAGE_ID=$admission_id" ULMIK_VERDICT=accepted ULMIK_PEER_UID=0 \
    "ULMIK_PEER_EXE=$bin/ulmik-helper-client" ULMIK_CODE_IDENTIFIER=com.ulmik.app ULMIK_TEAM=ULMIKDEV01 | head -n 1)
  check "an admitted client's entry: uid, executable, identifier, team" test -n "$entry"
  check "an admitted client's entry has its pid" test -n "$(entry_field "$entry" ULMIK_PEER_PID | grep -E '^[1-9][0-9]*$')"
  refusal() {  # refusal NAME EXECUTABLE|- REASON-WORDS [FIELD=VALUE...]   (-: no executable named)
    local name=$1 exe=$2 words=$3; shift 3
    local found; found=$(journal_entries "MESSAGE_ID=$admission_id" ULMIK_VERDICT=refused \
      "$([ "$exe" = - ] || echo "ULMIK_PEER_EXE=$exe")" "ULMIK_PEER_UID=$(id -u nobody)" "$@" | grep -F "$words" | head -n 1)
    check "$name: refusal entry with its reason ($(entry_field "$found" ULMIK_REASON))" \
      test -n "$(entry_field "$found" ULMIK_REASON | grep -F "$words")"
    [ "$exe" != - ] || check "$name: no executable named, as admission opened none" \
      test -z "$(entry_field "$found" ULMIK_PEER_EXE)"
  }
  refusal "unsigned" "$bin/unsigned" "code object is not signed"
  refusal "another team" "$bin/other-team" "OU mismatch" ULMIK_TEAM=OTHERTEAM1 ULMIK_CODE_IDENTIFIER=com.ulmik.app
  refusal "another identifier" "$bin/other-id" "identifier mismatch" ULMIK_CODE_IDENTIFIER=com.other.app
  refusal "tampered" "$bin/tampered" "content hash mismatch"
  # Refused on its group at connect: what its pid runs later may not be
  # what connected.
  refusal "not setgid" - "not in the client group"
  entry=$(journal_entries "MESSAGE_ID=$request_id" ULMIK_METHOD=RunExecutable ULMIK_PATH=/usr/bin/cpuctl \
    'ULMIK_ARGUMENTS=["list"]' ULMIK_ARGUMENT_COUNT=1 ULMIK_VERDICT=allowed ULMIK_STATUS=0 ULMIK_STDOUT_BYTES=12 \
    ULMIK_STDERR_BYTES=14 ULMIK_PEER_UID=0 "ULMIK_PEER_EXE=$bin/ulmik-helper-client" | head -n 1)
  check "an allowed run: path, arguments, status, output sizes" test -n "$entry"
  check "an allowed run has its duration" test -n "$(entry_field "$entry" ULMIK_DURATION_USEC | grep -E '^[0-9]+$')"
  entry=$(journal_entries "MESSAGE_ID=$request_id" ULMIK_METHOD=RunExecutableWithInput ULMIK_PATH=/usr/sbin/diskutil \
    'ULMIK_ARGUMENTS=["apfs","unlockVolume","disk3s2","-user","disk","-stdinpassphrase"]' ULMIK_VERDICT=allowed ULMIK_STATUS=0)
  check "a run with input is logged without it" test -n "$entry"
  check "no input bytes anywhere in the journal or on stderr" \
    test -z "$(grep -aF -e 'correct horse' -e battery "$work/journal.out" "$work/helper.log")"
  entry=$(journal_entries "MESSAGE_ID=$request_id" ULMIK_PATH=/usr/sbin/diskutil ULMIK_VERDICT=denied \
    ULMIK_STATUS=-1 'ULMIK_FIXED_WORDS=apfs unlockVolume _ _ _' ULMIK_ARGUMENT_COUNT=5)
  check "a refused request: verdict, the grammar's words, reason ($(entry_field "$entry" ULMIK_REASON))" \
    test -n "$(entry_field "$entry" ULMIK_REASON | grep -F 'argument 4: not an option here')"
  check "a refused request's arguments are nowhere in the journal" test -z "$(grep -aF -e secret "$work/journal.out")"
  entry=$(journal_entries "MESSAGE_ID=$request_id" ULMIK_ARGUMENT_COUNT=3 'ULMIK_FIXED_WORDS=_ _ _')
  check "words that look like fields are not logged when refused ($entry)" test "$(echo "$entry" | tr '\t' '\n' | \
    grep -E '^ULMIK_(VERDICT|STATUS)=' | tr '\n' ' ')" = "ULMIK_VERDICT=denied ULMIK_STATUS=-1 " \
    -a -z "$(echo "$entry" | grep -F -e aaaa -e 'VERDICT=allowed')"
  check "no entry is malformed" test -z "$(grep -x MALFORMED "$work/journal.out")"
  check "the journal was used: no audit line on stderr" test -z "$(grep -F -e 'connection accepted (pid' -e ' ran /usr' "$work/helper.log")"
}
audit_checks
# ---- end of the audit trail ----

# Admission lines reach the system log as authpriv notices (priority 85).
mkdir -p "$work/dev-upper" "$work/dev-work"
mount -t overlay overlay -o "lowerdir=/dev,upperdir=$work/dev-upper,workdir=$work/dev-work" /dev
"$build/tests/syslog_sink" /dev/log 600 >"$work/syslog.out" &
sink=$!
wait_until 60 grep -q ready "$work/syslog.out" || { echo "FAIL: invalid set-up: the syslog stand-in did not start"; exit 1; }
helper_start
as_nobody "$bin/unsigned" ping >/dev/null 2>&1
"$ctl" run /usr/bin/cpuctl "$(printf 'x\n ULMIK_VERDICT="allowed"')" >/dev/null 2>&1  # audit fallback, below
quotes=(); for _ in $(seq 30000); do quotes+=('"'); done
"$ctl" run /usr/bin/cpuctl "${quotes[@]}" >/dev/null 2>"$work/many.err"  # escaped, far more than a syslog record holds
many_status=$?
helper_stop
kill "$sink"  # it takes what the helper sent before it ended, then stops
wait "$sink"
umount -l /dev
check "admission lines reach syslog as LOG_AUTHPRIV ($(tail -n 2 "$work/syslog.out"))" \
  test -n "$(grep -E '^<85>.*ulmik-helper\[[0-9]+\]: PrivilegedHelper: rejected connection from unauthorized client' "$work/syslog.out")"
# ---- The audit trail without a journal: one syslog line per entry ----
syslog_audit_checks() {
  local line
  line=$(grep -F "MESSAGE_ID=$admission_id" "$work/syslog.out" | grep -F 'ULMIK_VERDICT="refused"')
  check "without a journal a refusal is one syslog line ($line)" \
    test -n "$(echo "$line" | grep -E '^<85>.*ulmik-helper\[[0-9]+\]: uid [0-9]+ \(nobody\) connection refused .*ULMIK_REASON="code object is not signed')"
  check "the start-up entry is a syslog line" test -n "$(grep -F "MESSAGE_ID=$startup_id" "$work/syslog.out")"
  line=$(grep -F "MESSAGE_ID=$request_id" "$work/syslog.out" | grep -F 'ULMIK_ARGUMENT_COUNT="1"')
  # With every quoted value taken out, the fields are what is left.
  local names; names=$(echo "$line" | sed -E 's/"([^"\\]|\\.)*"/V/g' | grep -o ' ULMIK_[A-Z_]*=' | tr -d ' =' | tr '\n' ' ')
  check "an argument cannot forge a field in the syslog line ($names)" test "$(echo "$names" | grep -o ULMIK_VERDICT | wc -l)" = 1 \
    -a -n "$(echo "$line" | grep -F 'ULMIK_VERDICT="denied"')"
  check "an argument cannot start a line" test -z "$(grep -E '^ ?ULMIK_' "$work/syslog.out")"
  check "audit lines stay off stderr" test -z "$(grep -F -e 'connection refused (pid' -e 'further refusals' "$work/helper.log")"
  # 30000 arguments: the line is cut to fit a record, closed, short fields first.
  line=$(grep -F "MESSAGE_ID=$request_id" "$work/syslog.out" | grep -F 'ULMIK_ARGUMENT_COUNT="30000"')
  local message=${line#*\]: }  # what the helper wrote, syslog's header aside
  local fields; fields=$(echo "$line" | sed -E 's/"([^"\\]|\\.)*"/V/g' | grep -o ' [A-Z_]*=V' | sed 's/^ //; s/=V$//' | tr '\n' ' ')
  check "30000 arguments without a journal: one line of at most 4 KiB (${#message} bytes; helperctl exit $many_status: $(head -c 300 "$work/many.err"))" \
    test -n "$line" -a "${#message}" -le 4096
  check "every value closed, the short fields before the paths and words ($fields)" test "$fields" = \
    "ULMIK_PEER_UID ULMIK_PEER_PID ULMIK_PEER_USER ULMIK_METHOD ULMIK_ARGUMENT_COUNT ULMIK_VERDICT ULMIK_REASON ULMIK_STATUS ULMIK_DURATION_USEC ULMIK_STDOUT_BYTES ULMIK_STDERR_BYTES ULMIK_TRUNCATED ULMIK_PEER_EXE ULMIK_CODE_IDENTIFIER ULMIK_TEAM ULMIK_PATH ULMIK_REQUESTED_PATH ULMIK_FIXED_WORDS " \
    -a -n "$(echo "$line" | grep -F 'ULMIK_VERDICT="denied" ULMIK_REASON="argument 1: not a verb here; the verbs are list, offline, online" ULMIK_STATUS="-1"')" \
    -a -n "$(echo "$line" | grep -F 'ULMIK_TRUNCATED="1"')" -a -n "$(echo "$line" | grep -F '...[cut]"')"
}
syslog_audit_checks
# ---- end ----

# ---- One instance, and its socket removed when it stops ----
instance_checks() {
  local before rc
  helper_start
  before=$(log_lines)
  "$helper" 2>"$work/second.err"; rc=$?
  check "a second helper refuses to start ($(cat "$work/second.err"))" \
    test "$rc" = 1 -a -n "$(grep -F 'another helper is already running on' "$work/second.err")"
  sleep 0.3
  check "the first helper logs nothing about the second" test "$(log_lines)" = "$before"
  check "the first helper still serves" "$ctl" ping
  for signal in TERM INT; do
    kill -s "$signal" "$helper_pid"; wait "$helper_pid"; rc=$?
    check "SIG$signal ends the helper with status 0 ($rc)" test "$rc" = 0
    check "SIG$signal: the socket it bound is gone" test ! -e "$socket"
    [ "$signal" = INT ] || helper_start
  done
  # A socket file nothing listens on (a helper that was killed) is replaced.
  python3 -c "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])" "$socket"
  helper_start
  check "a stale socket file is replaced" "$ctl" ping
  helper_stop
  # A socket someone else listens on (as systemd's socket unit does) stays.
  systemd-socket-activate -l "$socket" /bin/true 2>"$work/holder.err" &
  local holder=$!
  wait_until 60 test -S "$socket" ||
    { echo "FAIL: invalid set-up: systemd-socket-activate did not listen ($(cat "$work/holder.err"))"; exit 1; }
  "$helper" 2>"$work/second.err"; rc=$?
  check "a socket another process listens on is not replaced ($(cat "$work/second.err"))" \
    test "$rc" = 1 -a -n "$(grep -F 'something already listens on' "$work/second.err")" -a -S "$socket"
  kill "$holder"; wait "$holder" 2>/dev/null
  rm -f "$socket"
}
instance_checks
# ---- end ----

# A client group that someone could obtain another way: no start.
startup_refused() {  # startup_refused NAME EXPECTED-TEXT
  "$helper" 2>"$work/startup.err"; local rc=$?
  check "$1: the helper refuses to start ($(cat "$work/startup.err"))" \
    test "$rc" != 0 -a -n "$(grep -F "$2" "$work/startup.err")"
}
cp "$work/etc/group" "$work/group.good"
sed -i "s/^$client_group:x:$client_gid:\$/$client_group:x:$client_gid:nobody/" "$work/etc/group"
world_accounts
startup_refused "a member in the client group" "has members (nobody); it must have none: who may use the helper is the client's execute permission; remove each (gpasswd -d nobody $client_group)"
# The same refusal under socket activation: the helper ends with the
# listening socket, the waiting connection is dropped, and the client
# points at the helper's journal, not at its own installation. Then the
# socket file is left with nothing on it.
rm -f "$socket"
systemd-socket-activate -l "$socket" "$helper" 2>"$work/activated.err" &
activated=$!
wait_until 60 test -S "$socket" ||
  { echo "FAIL: invalid set-up: systemd-socket-activate did not listen ($(cat "$work/activated.err"))"; exit 1; }
journal_hint="its journal says why: journalctl -u ulmik-helper.service"
#   name | stderr, exactly
activation_rows=(
  "a helper that refused to start|ulmik-helperctl: the helper ended without answering: nothing listens on $socket any more (a helper that refuses to start ends so); $journal_hint"
  "the socket file it left|ulmik-helperctl: the helper is not running: nothing answers on $socket; if the helper ended or refused to start, $journal_hint"
)
for row in "${activation_rows[@]}"; do
  IFS='|' read -r name want <<<"$row"
  "$ctl" ping >/dev/null 2>"$work/err"; rc=$?
  wait "$activated" 2>/dev/null
  check "socket activation, $name: exit $rc" test "$rc" = 69
  check "socket activation, $name: '$(cat "$work/err")'" test "$(cat "$work/err")" = "$want"
done
rm -f "$socket"
cp "$work/group.good" "$work/etc/group"
cp "$work/etc/gshadow" "$work/gshadow.good"
sed -i "s/^$client_group:.*\$/$client_group:\\\$6\\\$salt\\\$hash::/" "$work/etc/gshadow"
world_accounts
startup_refused "a password on the client group" "password in the group shadow file"
cp "$work/gshadow.good" "$work/etc/gshadow"
echo "nobody:$((client_gid - 10)):65536" >"$work/etc/subgid"
world_accounts
startup_refused "the client gid inside a subordinate range" "subordinate-gid range"
rm "$work/etc/subgid"
world_accounts

# Socket activation.
rm -f "$socket"
journal_start
helper_start systemd-socket-activate -l "$socket" "$helper"
check "socket activation serves" "$ctl" ping
out=$("$ctl" run /usr/bin/cpuctl list 2>/dev/null)
check "socket-activated run" test "$out" = "cpuctl list"
helper_stop
journal_stop
check "the start-up entry says socket-activated" \
  test -n "$(journal_entries "MESSAGE_ID=$startup_id" "ULMIK_SOCKET=$socket" ULMIK_ACTIVATION=socket-activated)"

# ---- The audit trail in a real journal (journal.sh) ----
rm -f "$socket"
real_journal_checks
# ---- end ----

checks_done

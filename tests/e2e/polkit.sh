#!/bin/bash
# Authorization by a real polkit authority, end to end: the real daemon,
# the setgid client and ulmik-helperctl against dbus-daemon and polkitd
# started here (polkit_world.sh), in a private mount and pid namespace
# (ctest starts it through unshare --mount --pid --fork), as nobody and as
# test accounts. There is no logind, so no session is active: the rows are
# written through the actions' allow_any defaults and the rules below.
#   polkit.sh BUILD_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/checks.sh"
[ "$$" = 1 ] || { echo "invalid set-up: polkit.sh runs as the first process of a pid namespace"; exit 1; }
# Our own /proc, so that the pids polkitd reads are those of this namespace.
mount -t proc proc /proc || { echo "invalid set-up: cannot mount /proc"; exit 1; }
. "$here/world.sh"
. "$here/polkit_world.sh"
world_enter "$1" /run/ulmik-polkit
ctl=$bin/ulmik-helperctl
pty_answer=$here/pty_answer.py

cleanup() {
  [ -z "${monitor_pid:-}" ] || { kill "$monitor_pid" 2>/dev/null; wait "$monitor_pid" 2>/dev/null; }
  [ -z "${helper_pid:-}" ] || helper_stop
  polkit_world_stop
  world_end
}
trap cleanup EXIT

# The stand-in tools leave a trace of every run.
cat >"$work/bin/cpuctl" <<'TOOL'
#!/bin/sh
echo "cpuctl $*" >>/run/ulmik-polkit/runs
echo "cpuctl $*"
TOOL
cat >"$work/sbin/diskutil" <<'TOOL'
#!/bin/sh
echo "diskutil $*" >>/run/ulmik-polkit/runs
echo "diskutil ok"
TOOL
world_tools
: >"$work/runs"

helper_identifier=$(sed -n 's/^ULMIK_HELPER_IDENTIFIER:[A-Z]*=//p' "$build/CMakeCache.txt")
authorization=$(sed -n 's/^ULMIK_AUTHORIZATION:[A-Z]*=//p' "$build/CMakeCache.txt")
action() { echo "$helper_identifier.$1"; }

polkit_accounts
# Erasing: only the erasers' group, no one else (not even with a
# password); changing processors or disks: an administrator's password,
# whatever the defaults say. The administrator is one account.
polkit_rules 00-ulmik-test.rules "$(cat <<RULES
polkit.addAdminRule(function(action, subject) {
    return ["unix-user:$polkit_admin"];
});
polkit.addRule(function(action, subject) {
    if (action.id == "$(action disk-erase)") {
        return subject.isInGroup("$polkit_erase_group") ? polkit.Result.YES : polkit.Result.NO;
    }
    if (action.id == "$(action cpu-change)" || action.id == "$(action disk-change)") {
        return polkit.Result.AUTH_ADMIN;
    }
    return polkit.Result.NOT_HANDLED;
});
RULES
)"
policy=$build/packaging/$helper_identifier.policy  # the build's generated actions file
if [ ! -f "$policy" ]; then
  # A build without the generated policy: the world is proved with the
  # machine's own actions, and the authorization rows cannot run.
  policy=/usr/share/polkit-1/actions/org.freedesktop.policykit.policy
fi
polkit_start "$policy"

as_user() {  # as_user NAME COMMAND...
  setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups "${@:2}"
}
# COMMAND as NAME on a terminal of its own, answering PROMPT with ANSWER
# (pty_answer.py); what it wrote is in $work/transcript.
on_terminal() {  # on_terminal NAME PROMPT ANSWER COMMAND...
  "$pty_answer" "$work/transcript" "$1" "$2" "$3" \
    setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups "${@:4}"
}
# Lines of polkitd's and the helper's log (both reach the sink) that hold
# TEXT; waiting until there are at least N of them (a log line is sent
# before what follows it, but reaches the file a moment later).
log_count() { grep -cF -- "$1" "$polkit_log"; }
log_reaches() {  # log_reaches TEXT N
  for _ in $(seq 300); do [ "$(log_count "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  false
}
registered="Registered Authentication Agent for unix-process:"
unregistered="Unregistered Authentication Agent for unix-process:"
allowed_entry="ULMIK_VERDICT=allowed"

# The world itself: polkitd answers, for root and for a test account.
check "pkcheck as root: polkitd answers" pkcheck --action-id org.freedesktop.policykit.exec --process $$
as_user "$polkit_test_user" sh -c 'exec pkcheck --action-id org.freedesktop.policykit.exec --process $$' \
  >"$work/pkcheck.out" 2>&1
check "pkcheck as $polkit_test_user: a challenge ($(cat "$work/pkcheck.out"))" \
  grep -q "Authorization requires authentication" "$work/pkcheck.out"

# The administrator's password reaches polkit through a terminal agent
# (pkcheck's own, here): the world's accounts, PAM and polkit's helper.
on_terminal "$polkit_test_user" "Password:" "$polkit_admin_password" \
  sh -c 'exec pkcheck --action-id org.freedesktop.policykit.exec --process $$ --allow-user-interaction \
    --enable-internal-agent'
rc=$?
check "pkcheck on a terminal: the administrator's password authorizes ($rc: $(tr '\r\n' '  ' <"$work/transcript"))" \
  test "$rc" = 0 -a -n "$(grep -F "$polkit_admin" "$work/transcript")"
cd / && helper_start

# ulmik-helperctl run on a terminal: pkttyagent is registered for the
# client's own process before that process connects, and gone after.
: >"$work/runs"
on_terminal "$polkit_test_user" "" "" "$ctl" run /usr/bin/cpuctl list
rc=$?
check "on a terminal: the run ($rc: $(cat "$work/transcript"))" test "$rc" = 0 -a "$(tr -d '\r' <"$work/transcript")" = "cpuctl list"
agent_pid=$(grep -F "$registered" "$polkit_log" | tail -n 1 | sed 's/.*unix-process:\([0-9]*\):.*/\1/')
log_reaches "$unregistered$agent_pid:" 1
registered_at=$(grep -nF "$registered$agent_pid:" "$polkit_log" | head -n 1 | cut -d: -f1)
connected_at=$(grep -nF "connection accepted (pid $agent_pid)" "$polkit_log" | head -n 1 | cut -d: -f1)
check "on a terminal: the agent is registered for the client (pid '$agent_pid', log lines '$registered_at' < '$connected_at')" \
  test -n "$registered_at" -a -n "$connected_at" -a "${registered_at:-0}" -lt "${connected_at:-0}"
check "on a terminal: the agent is gone after the reply" test "$(log_count "$unregistered$agent_pid:")" = 1
# No agent: without a terminal, with --no-ask-password, without pkttyagent.
: >"$work/not-an-agent"
no_agent_rows=(
  "without a terminal|plain|run /usr/bin/cpuctl list"
  "with --no-ask-password|terminal|run --no-ask-password /usr/bin/cpuctl list"
  "without pkttyagent|hidden|run /usr/bin/cpuctl list"
)
for row in "${no_agent_rows[@]}"; do
  IFS='|' read -r name how words <<<"$row"
  agents=$(log_count "$registered")
  entries=$(log_count "$allowed_entry")
  [ "$how" != hidden ] || mount --bind "$work/not-an-agent" /usr/bin/pkttyagent
  # shellcheck disable=SC2086
  case $how in
    plain) as_user "$polkit_test_user" "$ctl" $words >"$work/transcript" 2>&1 </dev/null ;;
    *) on_terminal "$polkit_test_user" "" "" "$ctl" $words ;;
  esac
  rc=$?
  [ "$how" != hidden ] || umount /usr/bin/pkttyagent
  log_reaches "$allowed_entry" $((entries + 1))
  check "$name: runs without an agent ($rc: $(cat "$work/transcript"))" \
    test "$rc:$(log_count "$registered")" = "0:$agents"
done

if [ -z "$authorization" ] || [ "$authorization" = none ]; then
  echo "SKIP: this build's daemon does not consult polkit (ULMIK_AUTHORIZATION='$authorization'):" \
    "the authorization rows do not apply"
  checks_done polkit || exit 1
  exit 77
fi

# Every action the daemon can ask for (every kind the rules name, after a
# row or in the closing list) is in the installed policy, and polkitd
# knows it.
"$ctl" rules >"$work/rules.out" || echo "FAIL: ulmik-helperctl rules"
kinds=$( (sed -n 's/.*\[\([a-z-]*\)\]$/\1/p' "$work/rules.out"; sed -n '/^Kinds of action/,$p' "$work/rules.out" | tail -n +3 | tr ' ' '\n') |
  grep . | sort -u)
check "the rules name kinds of action ($(echo $kinds))" test "$(echo "$kinds" | wc -l)" -ge 7
for kind in $kinds; do
  check "$(action "$kind") is in the installed policy" \
    grep -qF "<action id=\"$(action "$kind")\"" "/usr/share/polkit-1/actions/$helper_identifier.policy"
  check "polkitd knows $(action "$kind")" pkaction --action-id "$(action "$kind")" >/dev/null
done

# Requests without a terminal: who runs what, and what is refused with
# not_authorized and not run at all.
request() {  # request USER ran|refused WORDS...: one request, checked
  local user=$1 want=$2 tool
  shift 2
  tool=$(basename "$1")
  : >"$work/runs"
  as_user "$user" "$ctl" run "$@" >"$work/out" 2>"$work/err" </dev/null
  local rc=$?
  if [ "$want" = ran ]; then
    check "$user: $* runs ($rc: $(cat "$work/err"))" test "$rc" = 0
    check "$user: $* ran" grep -qxF -- "$tool ${*:2}" "$work/runs"
  else
    check "$user: $* is refused as not authorized ($rc: $(cat "$work/err"))" \
      test "$rc" = 255 -a -n "$(grep -F "$marker_not_authorized" "$work/err")"
    check "$user: $* spawned nothing ($(cat "$work/runs"))" test ! -s "$work/runs"
  fi
}
marker_not_authorized=${marker_not_authorized:-not_authorized}
for user in nobody "$polkit_test_user"; do
  request "$user" ran /usr/bin/cpuctl list                              # read-only, yes for anyone
  request "$user" ran /usr/sbin/diskutil verifyDisk disk0
  request "$user" refused /usr/sbin/diskutil eraseDisk APFS Data GPT disk0  # a rule says no
  request "$user" refused /usr/sbin/diskutil addPartition disk0s2 APFS Data 10G  # a challenge, no agent
done
request "$polkit_eraser" ran /usr/sbin/diskutil eraseDisk APFS Data GPT disk0  # the group's rule says yes
request "$polkit_eraser" refused /usr/sbin/diskutil addPartition disk0s2 APFS Data 10G

# The attack of the table in docs/threat-model.md: nobody, whom no rule lets erase, asks
# for an erase every way the client allows; each is refused by polkit and
# the tool never runs.
: >"$work/runs"
setpriv --reuid=nobody --regid=nogroup --clear-groups "$here/erase_attack.sh" "$bin" >"$work/attack.out" 2>&1
attempts=$(grep -c . "$work/attack.out")
refused=$(grep -c "exit 255: .*$marker_not_authorized" "$work/attack.out")
check "attack: nobody asks for an erase, $refused of $attempts attempts refused as not authorized ($(cat "$work/attack.out"))" \
  test "$attempts" = 7 -a "$refused" = 7
check "attack: the tool never ran ($(cat "$work/runs"))" test ! -s "$work/runs"

# An administrator's password typed at pkttyagent's prompt, through
# ulmik-helperctl on a terminal: the wrong one is refused, the right one
# runs the request.
: >"$work/runs"
on_terminal "$polkit_test_user" "Password:" "not the password" "$ctl" run /usr/bin/cpuctl offline 2
rc=$?
check "wrong password: refused as not authorized ($rc: $(tr '\r\n' '  ' <"$work/transcript"))" \
  test "$rc" = 255 -a -n "$(grep -F "$marker_not_authorized" "$work/transcript")"
check "wrong password: the prompt named the administrator" grep -qF "$polkit_admin" "$work/transcript"
check "wrong password: nothing ran" test ! -s "$work/runs"
on_terminal "$polkit_test_user" "Password:" "$polkit_admin_password" "$ctl" run /usr/bin/cpuctl offline 3
rc=$?
check "right password: the request runs ($rc: $(tr '\r\n' '  ' <"$work/transcript"))" \
  test "$rc" = 0 -a -n "$(grep -F "cpuctl offline 3" "$work/transcript")"
check "right password: it ran" grep -qxF "cpuctl offline 3" "$work/runs"

# The authority's method calls named MEMBER, as the bus routes them, into
# $work/monitor.out until monitor_stop; there once this returns.
monitor_start() {  # monitor_start MEMBER
  dbus-monitor --address "$bus_address" \
    "type='method_call',interface='org.freedesktop.PolicyKit1.Authority',member='$1'" \
    >"$work/monitor.out" 2>&1 &
  monitor_pid=$!
  wait_until 30 grep -q NameLost "$work/monitor.out" ||
    { echo "invalid set-up: dbus-monitor did not start: $(cat "$work/monitor.out")"; exit 1; }
}
monitor_stop() {
  kill "$monitor_pid"; wait "$monitor_pid" 2>/dev/null
  monitor_pid=
}

# Checks for requests of different client connections, one after the
# other, all go over one bus connection that the daemon keeps: only the
# first run pays for connecting to the bus.
monitor_start CheckAuthorization
for user in nobody "$polkit_test_user" nobody; do
  request "$user" ran /usr/bin/cpuctl list
done
for _ in $(seq 300); do [ "$(grep -c "member=CheckAuthorization" "$work/monitor.out")" -ge 3 ] && break; sleep 0.1; done
monitor_stop
senders=$(sed -n 's/.* sender=\([^ ]*\) .*member=CheckAuthorization.*/\1/p' "$work/monitor.out" | sort -u)
checks=$(grep -c "member=CheckAuthorization" "$work/monitor.out")
check "three client connections' checks over one kept bus connection ($checks checks from: $(echo $senders))" \
  test "$checks" = 3 -a -n "$senders" -a "$(echo "$senders" | wc -l)" = 1

# A client killed while polkitd waits for a password: the daemon cancels
# its check (seen on the bus), nothing runs, and the user's share of
# connections is whole again.
monitor_start CancelCheckAuthorization
: >"$work/runs"
on_terminal "$polkit_test_user" "Password:" "@kill" "$ctl" run /usr/bin/cpuctl offline 4
rc=$?
[ "$rc" != 125 ] || exit 1
cancelled=
for _ in $(seq 300); do grep -q "member=CancelCheckAuthorization" "$work/monitor.out" && { cancelled=1; break; }; sleep 0.1; done
monitor_stop
check "killed client: the daemon cancelled its check ($(tail -n 3 "$work/monitor.out" | tr '\n' ' '))" test -n "$cancelled"
check "killed client: helperctl says the client ended ($rc)" test "$rc" = 255
check "killed client: nothing ran" test ! -s "$work/runs"
install_client "$build/tests/dos/dos_attacker" "$bin/dos_attacker"
whole=
for _ in $(seq 30); do
  as_user "$polkit_test_user" "$bin/dos_attacker" hold "$socket" 16 0 0 "$work/no-pings" >"$work/hold.out" 2>&1
  grep -q "admitted=16 pinged=16" "$work/hold.out" && { whole=1; break; }
  sleep 1
done
check "killed client: its user holds a whole share of 16 connections again ($(head -n 1 "$work/hold.out"))" test -n "$whole"

# The authority gone: every kind is not authorized, nothing runs, for the
# eraser (whom the rules let erase) as for anyone.
polkit_stop
busctl --address="$bus_address" status org.freedesktop.PolicyKit1 >/dev/null 2>&1 &&
  { echo "invalid set-up: org.freedesktop.PolicyKit1 is still owned"; exit 1; }
for user in nobody "$polkit_eraser"; do
  request "$user" refused /usr/bin/cpuctl list
  request "$user" refused /usr/bin/cpuctl offline 2
  request "$user" refused /usr/sbin/diskutil verifyDisk disk0
  request "$user" refused /usr/sbin/diskutil repairVolume disk0s1
  request "$user" refused /usr/sbin/diskutil addPartition disk0s2 APFS Data 10G
  request "$user" refused /usr/sbin/diskutil apfs lockVolume disk3s2
  request "$user" refused /usr/sbin/diskutil eraseDisk APFS Data GPT disk0
done

checks_done polkit

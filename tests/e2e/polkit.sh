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
  [ -z "${helper_pid:-}" ] || helper_stop
  polkit_world_stop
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
chmod 666 "$work/runs"
ran() { grep -qxF -- "$1" "$work/runs"; }

polkit_accounts
polkit_rules 00-ulmik-test.rules "$(cat <<RULES

polkit.addAdminRule(function(action, subject) {
    return ["unix-user:$polkit_admin"];
});
RULES
)"
policy=${policy_file:-/usr/share/polkit-1/actions/org.freedesktop.policykit.policy}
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

# The world itself: polkitd answers, for root and for a test account.
check "pkcheck as root: polkitd answers" pkcheck --action-id org.freedesktop.policykit.exec --process $$
as_user "$polkit_test_user" sh -c 'exec pkcheck --action-id org.freedesktop.policykit.exec --process $$' \
  >"$work/pkcheck.out" 2>&1
check "pkcheck as $polkit_test_user: a challenge ($(cat "$work/pkcheck.out"))" \
  grep -q "Authorization requires authentication" "$work/pkcheck.out"

cd / && helper_start
on_terminal "$polkit_test_user" "" "" "$ctl" run /usr/bin/cpuctl list
cat "$work/transcript"; cat "$polkit_log"

checks_done polkit

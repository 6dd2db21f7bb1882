#!/bin/bash
# The examples and libulmik-client against the real daemon, in the private
# world of world.sh: the in-process C example installed signed and setgid
# by examples/install-signed-client.sh (the commands docs/client-library.md shows), the
# GUI-style C++ example through the installed client, gdbus signed the same
# way, and ulmik-helperctl's exit statuses with stand-in tools that exit
# with a status or end themselves with a signal.
#   examples.sh BUILD_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
examples=$(cd "$here/../../examples" && pwd)
. "$here/world.sh"
. "$here/polkit_world.sh"
world_enter "$1" /run/ulmik-examples
export PATH="$build/tools:$PATH"  # ulmik-codesign, as installed
ctl=$bin/ulmik-helperctl
. "$here/../lib/checks.sh"

# cpuctl offline N: exits with status N; online N: ends itself with signal N.
cat >"$work/bin/cpuctl" <<'TOOL'
#!/bin/sh
case "$1" in
  offline) exit "$2" ;;
  online) kill -"$2" $$; sleep 5 ;;
  *) echo "cpuctl $*" ;;
esac
TOOL
printf '#!/bin/sh\ncat >/dev/null\necho "diskutil ok"\n' >"$work/sbin/diskutil"
world_tools
polkit_world_allow_all

sign=("$identity/dev-team.pem" "$identity/dev-team.key")
"$examples/install-signed-client.sh" "${sign[@]}" "$build/examples/c-client/ulmik_ping_run" "$bin/ulmik_ping_run" \
  "$client_group"
check "install-signed-client.sh installs root's, setgid, 2755 ($(stat -c '%U %G %a' "$bin/ulmik_ping_run"))" \
  test "$(stat -c '%U %G %a' "$bin/ulmik_ping_run")" = "root $client_group 2755"
# As pasted from docs/client-library.md: a folder that does not exist yet, no
# ulmik-codesign on PATH (the build's, beside the certificate's folder,
# signs), and the line it prints names the destination.
fresh=$work/fresh/lib/ulmik-clients/ulmik_ping_run
out=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin "$examples/install-signed-client.sh" "${sign[@]}" \
  "$build/examples/c-client/ulmik_ping_run" "$fresh" "$client_group" 2>&1)
check "install-signed-client.sh into a new folder: '$out'" \
  test "$out" = "$fresh: signed as com.ulmik.app, installed root:$client_group 2755"
check "install-signed-client.sh into a new folder: signed" \
  "$codesign" verify --anchor "$identity/dev-ca.pem" --requirement "identifier \"com.ulmik.app\"" "$fresh"
install_client "$build/examples/c-client/ulmik_ping_run" "$bin/ulmik_ping_run-unsigned"
"$examples/install-signed-client.sh" "${sign[@]}" "$(command -v gdbus)" "$bin/gdbus-signed" "$client_group"
panel=$build/examples/cxx-gui/helper_panel

helper_start

# The in-process C example, as an unprivileged user.
out=$(as_nobody "$bin/ulmik_ping_run" 2>"$work/err"); rc=$?
check "C example: ping (exit $rc: $out $(cat "$work/err"))" test "$rc:$out" = "0:ping: the helper answers"
out=$(as_nobody "$bin/ulmik_ping_run" /usr/bin/cpuctl list 2>"$work/err"); rc=$?
check "C example: cpuctl list (exit $rc: $out $(cat "$work/err"))" test "$rc:$out" = "0:cpuctl list"
out=$(as_nobody "$bin/ulmik_ping_run" /usr/bin/cpuctl offline 3 2>"$work/err"); rc=$?
check "C example: the tool's status (exit $rc)" test "$rc" = 3
as_nobody "$bin/ulmik_ping_run" /usr/sbin/diskutil apfs unlockVolume disk3s2 -passphrase secret >/dev/null 2>"$work/err"; rc=$?
check "C example: a refusal with its marker (exit $rc, $(cat "$work/err"))" \
  test "$rc" = 255 -a -n "$(grep -F "ulmik_ping_run: $marker_policy_denied: refused" "$work/err")"
as_nobody "$bin/ulmik_ping_run-unsigned" >/dev/null 2>"$work/err"; rc=$?
check "C example unsigned: not admitted (exit $rc, $(cat "$work/err"))" test "$rc" = 77 -a -n \
  "$(grep -F 'ulmik_ping_run: not admitted: the helper closed the connection; its journal says why' "$work/err")"

# The GUI-style C++ example through the installed client.
# The two buttons' answers arrive in either order.
out=$(as_nobody "$panel" --client "$bin/ulmik-helper-client" 2>"$work/err" | sort); rc=${PIPESTATUS[0]}
want=$(sort <<WANT
[panel] holds the client group: no
[ping] the helper answers
[cpuctl list] status 0: cpuctl list
[unlock] refused: $marker_policy_denied: refused by the helper's command policy
WANT
)
check "GUI example (exit $rc): $out $(cat "$work/err")" test "$rc:$out" = "0:$want"
as_nobody "$panel" --client "$bin/ulmik_ping_run-unsigned" >"$work/out" 2>&1; rc=$?
check "GUI example, a client that is not one: exit $rc" test "$rc" = 1

# gdbus, signed and installed by the same script, with the call of docs/client-library.md.
out=$(as_nobody "$examples/gdbus-run.sh" "$bin/gdbus-signed" 2>&1)
check "gdbus-run.sh ($out)" test -n "$(echo "$out" | grep -F '(int64 0,')"

# ulmik-helperctl's exit statuses with the helper.
mkdir -p "$work/unsigned-ctl"
cp "$ctl" "$work/unsigned-ctl/ulmik-helperctl"
install_client "$build/tools/ulmik-helper-client.unsigned" "$work/unsigned-ctl/ulmik-helper-client"
#   name | helperctl | words | exit | text on stderr (empty: none)
rows=(
  "the tool's status|$ctl|run /usr/bin/cpuctl offline 3|3|"
  "status 0|$ctl|run /usr/bin/cpuctl list|0|"
  "a tool ended by SIGTERM: its number|$ctl|run /usr/bin/cpuctl online 15|15|"
  "a chain whose tool ended by SIGTERM: the shell's 128+N|$ctl|run /bin/sh -c /usr/bin/cpuctl~online~15~&&~/usr/bin/cpuctl~list|143|"
  "a refusal|$ctl|run /usr/sbin/diskutil apfs unlockVolume disk3s2 -passphrase secret|255|ulmik-helperctl: $marker_policy_denied: refused by the helper's command policy"
  "an unknown option before PATH|$ctl|run --bogus /usr/bin/cpuctl list|2|ulmik-helperctl: unknown option --bogus"
  "not admitted|$work/unsigned-ctl/ulmik-helperctl|ping|77|ulmik-helperctl: not admitted: the helper closed the connection"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name command words want_rc text <<<"$row"
  read -r -a argv <<<"$words"
  argv=("${argv[@]//\~/ }")
  as_nobody "$command" "${argv[@]}" >/dev/null 2>"$work/err"; rc=$?
  check "helperctl, $name: exit $rc, wanted $want_rc ($(cat "$work/err"))" test "$rc" = "$want_rc"
  if [ -n "$text" ]; then
    check "helperctl, $name: says '$text'" grep -qF -- "$text" "$work/err"
  fi
done
# After a refusal: the local policy's reason (the reply has none), the
# full path of a bare tool name, helperctl's own options after PATH.
ctl_says() { sed 's/^/ulmik-helperctl: /'; }
denied="policy_denied: refused by the helper's command policy"
not_a_tool="not one of the tools (/usr/bin/cpuctl, /usr/sbin/diskutil, /bin/sh)"
#   name | words | stderr, exactly (lines apart by ~)
refusal_rows=(
  "a bare tool name|cpuctl list|$denied~the local command policy says: path \`cpuctl\`: $not_a_tool; read as \`/cpuctl\` (relative paths are read from /)~did you mean /usr/bin/cpuctl?"
  "--input after PATH|/usr/bin/cpuctl --input x list|$denied~the local command policy says: argument 1 \`--input\`: not a verb here; the verbs are list, offline, online~--input after PATH is passed to the tool as an argument; put ulmik-helperctl's options before PATH"
  "--no-ask-password after PATH|/usr/bin/cpuctl list --no-ask-password|$denied~the local command policy says: argument 2 \`--no-ask-password\`: unexpected: nothing may follow argument 1~--no-ask-password after PATH is passed to the tool as an argument; put ulmik-helperctl's options before PATH"
)
for row in "${refusal_rows[@]}"; do
  IFS='|' read -r name words want <<<"$row"
  read -r -a argv <<<"$words"
  as_nobody "$ctl" run "${argv[@]}" >/dev/null 2>"$work/err"; rc=$?
  want=$(tr '~' '\n' <<<"$want" | ctl_says)
  check "helperctl refused, $name: exit $rc" test "$rc" = 255
  check "helperctl refused, $name: stderr (< wanted, > got):$(diff <(echo "$want") "$work/err")" \
    test "$(cat "$work/err")" = "$want"
done
# A tool that is not installed: the path sent is named, as typed.
mount --bind /dev/null /usr/sbin/diskutil
as_nobody "$ctl" run /private/usr/sbin/diskutil verifyDisk disk2 >/dev/null 2>"$work/err"; rc=$?
umount /usr/sbin/diskutil
want="ulmik-helperctl: executable_not_found: the tool /private/usr/sbin/diskutil is not installed (the helper found no executable file at the path it resolved it to)"
check "helperctl, a tool not installed: exit $rc" test "$rc" = 255
check "helperctl, a tool not installed: '$(cat "$work/err")'" test "$(cat "$work/err")" = "$want"
printf 'secret' | as_nobody "$ctl" run --input - /usr/sbin/diskutil apfs unlockVolume disk3s2 -stdinpassphrase \
  >"$work/out" 2>"$work/err"; rc=$?
check "helperctl, input from a pipe (exit $rc, $(cat "$work/err"))" test "$rc:$(cat "$work/out")" = "0:diskutil ok"

helper_stop

# No helper: each says so, with its own status.
as_nobody "$ctl" ping >/dev/null 2>"$work/err"; rc=$?
check "helperctl, no helper: exit $rc ($(cat "$work/err"))" test "$rc" = 69 -a -n \
  "$(grep -F "ulmik-helperctl: the helper is not running: no socket at $socket" "$work/err")"
as_nobody "$bin/ulmik_ping_run" >/dev/null 2>"$work/err"; rc=$?
check "C example, no helper: exit $rc ($(cat "$work/err"))" test "$rc" = 69
out=$(as_nobody "$panel" --client "$bin/ulmik-helper-client" 2>&1); rc=$?
check "GUI example, no helper: exit $rc ($out)" test "$rc" = 1 -a -n "$(echo "$out" | grep -F '[ping] no answer: the helper is not running')"

checks_done || { echo "The helper's log:"; grep -v -- -67062 "$work/helper.log" | tail -n 40; exit 1; }

#!/bin/bash
# The audit trail against a real journald, in the private world of world.sh
# (journald's sockets, files and catalog database all inside it):
#   - a refused request with a passphrase on its command line leaves no
#     argument word in the journal, in syslog or on stderr;
#   - an eight-process refusal flood for 30 s (as nobody) while another
#     user runs 200 allowed requests: all 200 entries are there, and every
#     refusal is either logged or counted in a summary;
#   - a connection over its user's share: the entry, and the client's words;
#   - the path fields of /private/... and .. requests;
#   - `journalctl -x` explains the entries from the installed catalog.
#   audit.sh BUILD_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/world.sh"
. "$here/polkit_world.sh"
. "$here/journal.sh"
world_enter "$1" /run/ulmik-audit
ctl=$bin/ulmik-helperctl
. "$here/../lib/checks.sh"

# cpuctl `online 1000`: holds its request (and so its connection) until
# released, after saying it runs.
cat > "$work/bin/cpuctl" <<'TOOL'
#!/bin/sh
case "$1 $2" in
  "online 1000")
    touch "/run/ulmik-audit/held.$$"
    for _ in $(seq 500); do [ -e /run/ulmik-audit/release ] && exit 0; sleep 0.1; done ;;
  *) echo "cpuctl $*" ;;
esac
TOOL
printf '#!/bin/sh\necho diskutil\n' > "$work/sbin/diskutil"
world_tools
polkit_world_allow_all  # a build whose daemon asks polkit: everything authorized
install_client "$build/tools/ulmik-helper-client.unsigned" "$bin/unsigned"

# A second user, in the world's own copy of the account files.
user_uid=60200
while getent passwd "$user_uid" >/dev/null; do user_uid=$((user_uid + 1)); done
cp /etc/passwd "$work/etc/passwd"
echo "ulmikaudit:x:$user_uid:$nobody_gid::/nonexistent:/usr/sbin/nologin" >>"$work/etc/passwd"
world_accounts
as_user() { setpriv --reuid="$user_uid" --regid="$nobody_gid" --clear-groups "$@"; }
nobody_uid=$(id -u nobody)

# The catalog as the package installs it, over the real directory, and a
# database of the world's own (journalctl --update-catalog writes there).
mkdir -p "$work/catalog" "$work/catalog-db"
cp "$here/../../packaging/ulmik-helper.catalog" "$work/catalog/"
mount -t overlay overlay -o "lowerdir=$work/catalog:/usr/lib/systemd/catalog" /usr/lib/systemd/catalog
mkdir -p /var/lib/systemd/catalog
mount -t tmpfs tmpfs /var/lib/systemd/catalog

# Without journal or /dev/log (the world's /run is empty), the start warns.
if [ ! -S /dev/log ]; then
  helper_start
  helper_stop
  check "a start without journal or /dev/log warns" shows "$work/helper.log" "requests will leave no trace in any log"
fi
real_journal_start || { echo "SKIP: no systemd-journald"; exit 0; }
: >"$work/helper.log"
helper_start
check "a start with a journal does not warn" test -z "$(grep -F 'no trace' "$work/helper.log")"
entries() { journalctl --no-pager -o export "$@" 2>/dev/null; }
# One line per entry: its fields joined by tabs (values on one line).
entry_lines() { journalctl --no-pager -o json "$@" 2>/dev/null; }

# ---- A secret on a refused request's command line ----
as_nobody "$ctl" run /usr/sbin/diskutil apfs unlockVolume disk3s2 -passphrase MyS3cretPass >/dev/null 2>"$work/secret.err"
check "the secret request is refused ($(cat "$work/secret.err"))" shows "$work/secret.err" policy_denied

# ---- Path fields ----
"$ctl" run /private/usr/bin/cpuctl list >/dev/null
"$ctl" run /usr/bin/../bin/cpuctl list >/dev/null

# ---- Over the share: 16 held requests of one user, then a 17th ----
rm -f /run/ulmik-audit/held.* /run/ulmik-audit/release
held_pids=()
for _ in $(seq 16); do
  as_user "$ctl" run /usr/bin/cpuctl online 1000 >/dev/null 2>&1 &
  held_pids+=($!)
done
for _ in $(seq 300); do [ "$(ls /run/ulmik-audit/held.* 2>/dev/null | wc -l)" = 16 ] && break; sleep 0.1; done
if [ "$(ls /run/ulmik-audit/held.* 2>/dev/null | wc -l)" != 16 ]; then
  echo "FAIL: invalid set-up: 16 held requests did not start"
  exit 1
fi
as_user "$ctl" run /usr/bin/cpuctl list >/dev/null 2>"$work/over.err"
over_status=$?
touch /run/ulmik-audit/release
wait "${held_pids[@]}"
check "the 17th connection fails ($over_status)" test "$over_status" != 0
check "the client says why" shows "$work/over.err" "too many connections from your user"

# ---- The flood: eight looping refused peers for 30 s, and 200 runs ----
# Each attempt: connect, then wait until the helper has closed the
# connection (it counts or logs the refusal before it closes), so every
# counted attempt is one the helper judged. Half of the flooders run the
# unsigned client (refused at its signature), half connect raw (refused at
# the group check, as fast as the helper can accept).
flooder() {  # flooder FILE raw|client: counts its attempts in FILE
  if [ "$2" = raw ]; then
    as_nobody /usr/bin/python3 -c '
import socket, sys, time
end, n = time.monotonic() + 30, 0
while time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(sys.argv[1])
        while s.recv(4096):
            pass
        n += 1
    except OSError:
        pass
    s.close()
print(n)' "$socket" >"$1" 2>"$1.err"
    return
  fi
  local n=0 end=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$end" ]; do
    as_nobody "$bin/unsigned" ping >/dev/null 2>&1
    n=$((n + 1))
  done
  echo "$n" >"$1"
}
flood_pids=()
for i in 1 2 3 4; do flooder "$work/flood.raw.$i" raw & flood_pids+=($!); done
for i in 1 2 3 4; do flooder "$work/flood.client.$i" client & flood_pids+=($!); done
runs_ok=0
for _ in $(seq 200); do
  as_user "$ctl" run /usr/bin/cpuctl list >/dev/null 2>&1 && runs_ok=$((runs_ok + 1))
done
wait "${flood_pids[@]}"
for f in "$work"/flood.raw.? "$work"/flood.client.?; do
  grep -qE '^[0-9]+$' "$f" || { echo "FAIL: invalid set-up: a flooder did not run: $(head -c 300 "$f.err" 2>/dev/null)"; exit 1; }
done
attempts=$(cat "$work"/flood.raw.? "$work"/flood.client.? | awk '{ n += $1 } END { print n + 0 }')
# Summaries still owed are written when the helper stops.
helper_stop
# Everything the helper sent is queued at journald by now; a sync has it
# stored before it returns.
journalctl --sync || { echo "FAIL: invalid set-up: journalctl --sync"; exit 1; }

check "200 allowed runs answered ($runs_ok)" test "$runs_ok" = 200
[ "$attempts" -gt 10 ] || { echo "FAIL: invalid set-up: only $attempts refused attempts"; exit 1; }

runs=$(entries MESSAGE_ID="$request_id" ULMIK_PEER_UID="$user_uid" ULMIK_VERDICT=allowed ULMIK_ARGUMENT_COUNT=1 |
  grep -c '^ULMIK_PATH=/usr/bin/cpuctl$')
check "every one of the 200 runs has its entry during the flood ($runs)" test "$runs" = 200
logged=$(entries MESSAGE_ID="$admission_id" ULMIK_PEER_UID="$nobody_uid" ULMIK_VERDICT=refused | grep -c '^MESSAGE_ID=')
summarized=$(entries MESSAGE_ID=cc5a520184494006aaa41bc6dd35dc24 ULMIK_PEER_UID="$nobody_uid" |
  sed -n 's/^ULMIK_FURTHER_REFUSALS=//p' | awk '{ n += $1 } END { print n + 0 }')
echo "flood: $attempts refused attempts (raw flooders: $(cat "$work"/flood.raw.? | tr '\n' ' ')): $logged logged, $summarized counted; $runs of 200 run entries"
check "the flood is summarized: $logged logged + $summarized counted = $attempts attempts" \
  test "$((logged + $summarized))" = "$attempts" -a "$summarized" -gt 0
check "the flood's logged refusals stay within the budget ($logged for a ${attempts}-attempt flood)" test "$logged" -le 40
lines=$(journalctl --no-pager -o cat SYSLOG_IDENTIFIER=ulmik-helper | grep -c 'rejected connection from unauthorized client')
check "the admission lines are within the same budget ($lines)" test "$lines" -le 40
check "the summary reads on its own" test -n "$(journalctl --no-pager -o cat MESSAGE_ID=cc5a520184494006aaa41bc6dd35dc24 |
  grep -E "^[0-9]+ further refusals from uid $nobody_uid \(nobody\)$")"
check "journald dropped nothing" test -z "$(journalctl --no-pager -o cat | grep -i 'suppressed')"

# ---- What the journal holds ----
check "no argument word of the refused request anywhere in the journal or on stderr" \
  test -z "$(entries | grep -a -e S3cret -e disk3s2; grep -a -e S3cret -e disk3s2 "$work/helper.log")"
entry=$(entry_lines MESSAGE_ID="$request_id" ULMIK_VERDICT=denied ULMIK_PEER_UID="$nobody_uid")
check "the refused request: the grammar's words, count and reason" test -n "$(echo "$entry" |
  grep -F '"ULMIK_FIXED_WORDS":"apfs unlockVolume _ _ _"' | grep -F '"ULMIK_ARGUMENT_COUNT":"5"' |
  grep -F '"ULMIK_REASON":"argument 4: not an option here')"
check "its MESSAGE reads on its own" test -n "$(journalctl --no-pager -o cat MESSAGE_ID="$request_id" ULMIK_VERDICT=denied |
  grep -F 'uid '"$nobody_uid"' (nobody) refused: /usr/sbin/diskutil apfs unlockVolume _ _ _: argument 4')"
for sent in /private/usr/bin/cpuctl /usr/bin/../bin/cpuctl; do
  check "sent as $sent: judged and run as /usr/bin/cpuctl" test -n "$(entry_lines MESSAGE_ID="$request_id" \
    ULMIK_REQUESTED_PATH="$sent" ULMIK_PATH=/usr/bin/cpuctl ULMIK_VERDICT=allowed)"
done
check "an allowed run's MESSAGE names user, command and status" test -n "$(journalctl --no-pager -o cat \
  MESSAGE_ID="$request_id" ULMIK_PEER_UID="$user_uid" | grep -Fx "uid $user_uid (ulmikaudit) ran /usr/bin/cpuctl list: status 0")"
check "the connection over the share is logged with its reason" test -n "$(journalctl --no-pager -o cat \
  MESSAGE_ID="$admission_id" ULMIK_PEER_UID="$user_uid" ULMIK_VERDICT=refused | grep -F 'too many connections from this user')"

# ---- The catalog ----
journalctl --update-catalog
listed=$(journalctl --list-catalog 2>/dev/null)
for id in $(sed -n 's/.*MessageId = "\([0-9a-f]*\)".*/\1/p' "$audit_header"); do
  check "the catalog explains $id" test -n "$(echo "$listed" | grep "^$id ulmik-helper")"
done
check "journalctl -x shows the catalog text" test -n "$(journalctl --no-pager -x MESSAGE_ID="$request_id" |
  grep -F 'A request the command policy refused never has')"

real_journal_stop
checks_done audit

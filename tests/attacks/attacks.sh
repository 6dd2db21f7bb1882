#!/bin/bash
# The attack table: each row an attack on the real daemon, made by a small
# program run as nobody, with what the helper must do, what it did, and
# the helper's log lines for that attempt (exactly the two refusal lines,
# or none for a client it must serve). After every row root's ping must
# still be answered. The rows run against the helper as it is, then again
# under a filter that makes the kernel look older than 6.5 (no
# SO_PEERPIDFD, no PIDFD_GET_USER_NAMESPACE), so that the fallbacks are
# attacked too. Runs inside `unshare --mount --propagation private` (ctest
# starts it so) in the world of ../e2e/world.sh.
#   attacks.sh BUILD_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/world.sh"
. "$here/../lib/checks.sh"  # wait_until
. "$here/../e2e/polkit_world.sh"
world_enter "$1" /run/ulmik-attacks

# The programs where nobody can run them.
programs=$work/attacks
mkdir -p "$programs"
for program in call_helper connect_then_exec forged_group_namespace masquerade_exe old_kernel padded_flooder \
    subordinate_flooder libsetgid_lie.so; do
  cp "$build/tests/attacks/$program" "$programs/"
done
chmod 755 "$programs"/*
printf '#!/bin/sh\necho "cpuctl $*"\n' >"$work/bin/cpuctl"
printf '#!/bin/sh\necho "diskutil $*"\n' >"$work/sbin/diskutil"
world_tools
polkit_world_allow_all  # a build whose daemon asks polkit: everything authorized

client=$bin/ulmik-helper-client
# A copy of the signed client as the installed one but for the setgid bit,
# and an unsigned client installed as the real one is.
cp "$client" "$work/clients/copy-without-setgid"
chown "root:$client_gid" "$work/clients/copy-without-setgid"
chmod 0755 "$work/clients/copy-without-setgid"
install_client "$build/tools/ulmik-helper-client.unsigned" "$work/clients/setgid-unsigned"
flooder=$programs/padded-flooder
"$programs/padded_flooder" pad "$client" $((50 * 1024 * 1024)) "$flooder" || exit 1
lie=$programs/libsetgid_lie.so

out=$work/attack.out
log_mark() { grep -c '' "$work/helper.log"; }
log_since() { tail -n +"$(($1 + 1))" "$work/helper.log" | sed 's/^ulmik-helper\[[0-9]*\]: //'; }
value() { sed -n "s/^$1 //p" "$out" | head -n 1; }
short() { echo "${1#"$work"/}"; }

names=() expectations=() observations=() verdicts=()
failures=0
record() {  # record NAME EXPECTED OBSERVED PASSED(0|1)
  names+=("$1") expectations+=("$2") observations+=("$3")
  if [ "$4" = 1 ]; then verdicts+=(PASS); else verdicts+=(FAIL); failures=$((failures + 1)); fi
}

# The helper's verdict on one attempt: "served" (no log lines), "refused
# STATUS" (exactly the two refusal lines, both for PID when it is known),
# or what came instead. OUTCOME is what the attacker saw.
verdict() {  # verdict MARK PID OUTCOME
  local mark=$1 pid=$2 outcome=$3
  [[ "$outcome" != refused* ]] || outcome=refused
  if [ "$outcome" != served ]; then
    for _ in $(seq 50); do
      log_since "$mark" | grep -q 'rejected connection' && break
      sleep 0.1
    done
  fi
  sleep 0.2  # a line after the expected ones would show here
  local lines; lines=$(log_since "$mark")
  [ -n "$pid" ] || pid=$(echo "$lines" | sed -n 's/^PrivilegedHelper: rejected connection .*(pid=\([0-9]*\))$/\1/p')
  local status
  status=$(echo "$lines" | sed -n "1s/^PrivilegedHelper: code signing requirement not met for pid $pid: \(-[0-9]*\)$/\1/p")
  if [ -z "$lines" ]; then
    echo "$outcome"
  elif [ -n "$status" ] && [ "$lines" = "PrivilegedHelper: code signing requirement not met for pid $pid: $status
PrivilegedHelper: rejected connection from unauthorized client (pid=$pid)" ]; then
    echo "$outcome $status"
  else
    echo "$outcome, log: $(echo "$lines" | head -n 4 | tr '\n' '|')"
  fi
}

# Root's ping still answered, or why the row fails anyway.
after_row() {
  "$bin/ulmik-helperctl" ping >/dev/null 2>&1 && return 0
  kill -0 "$helper_pid" 2>/dev/null && echo "; root's ping unanswered" || echo "; the helper died"
}

# Runs COMMAND with the helper stopped until COMMAND says "ready", so that
# the helper judges the connection only after the connecting process has
# exec'd the client; sets exe_at_admission (empty when it never got ready:
# the row then says its set-up failed).
frozen() {  # frozen COMMAND...
  kill -STOP "$helper_pid"
  "$@" >"$out" 2>&1 &
  local attack=$!
  ready_or_gone() { grep -q '^ready' "$out" || ! kill -0 "$attack" 2>/dev/null; }
  wait_until 120 ready_or_gone
  local pid; pid=$(value pid)
  exe_at_admission=$([ -n "$pid" ] && readlink "/proc/$pid/exe")
  kill -CONT "$helper_pid"
  wait "$attack"
}

# A row whose peer is an attack program; EVIDENCE is a condition that shows
# the attack did what it claims (else the row would pass for nothing), and
# its text goes into the observed column; without it the set-up failed.
attack_row() {  # attack_row NAME EXPECTED EVIDENCE-TEXT EVIDENCE-CONDITION
  local observed; observed=$(verdict "$mark" "$(value pid)" "$(value outcome)")
  local passed=0
  if eval "$4"; then
    [ "$observed" != "$2" ] || passed=1
    observed="$observed [$3]"
  else
    observed="invalid set-up: not $3 ($observed)"
  fi
  local broken; broken=$(after_row) || passed=0
  record "$1" "$2" "$observed$broken" "$passed"
}

# A row whose peer is a client program (its exit status says served).
client_row() {  # client_row NAME EXPECTED EXPECTED-OUTPUT COMMAND...
  local name=$1 expected=$2 output=$3; shift 3
  mark=$(log_mark)
  "$@" >"$out" 2>&1
  local rc=$? outcome
  if [ "$rc" = 0 ]; then
    outcome=served
    [ -z "$output" ] || [ "$(cat "$out")" = "$output" ] || outcome="served, output $(head -c 80 "$out" | tr '\n' '|')"
  elif grep -q 'not admitted' "$out"; then
    outcome=refused
  else
    outcome="error (exit $rc: $(head -n 1 "$out"))"
  fi
  local observed; observed=$(verdict "$mark" "" "$outcome")
  local passed=0
  [ "$observed" = "$expected" ] && passed=1
  local broken; broken=$(after_row) || passed=0
  record "$name" "$expected" "$observed$broken" "$passed"
}

masquerade_row() {
  mark=$(log_mark)
  as_nobody "$programs/masquerade_exe" "$client" "$socket" >"$out" 2>&1
  attack_row "$1PR_SET_MM_MAP masquerade as the client" "refused -67063" \
    "exe $(short "$(value exe)") before connect" '[ "$(value exe)" = "$client" ]'
}

connect_then_exec_row() {
  mark=$(log_mark)
  exe_at_admission=
  frozen as_nobody "$programs/connect_then_exec" "$socket" "$client" run --input - /usr/bin/cpuctl list
  attack_row "$1connect, then exec the signed client" "refused -67063" \
    "exe $(short "$exe_at_admission") when judged" \
    '[ "$exe_at_admission" = "$client" ]'
}

own_namespace_row() {
  mark=$(log_mark)
  as_nobody unshare --user --map-current-user "$programs/call_helper" "$socket" >"$out" 2>&1
  attack_row "$1user namespace with its own ids mapped" "refused -67063" "peer in $(value userns)" \
    '[ -n "$(value userns)" ] && [ "$(value userns)" != "$(readlink /proc/self/ns/user)" ]'
}

forged_namespace_row() {
  mark=$(log_mark)
  exe_at_admission=
  frozen "$programs/forged_group_namespace" "$client_gid" "$programs/connect_then_exec" "$socket" "$client" ping
  attack_row "$1root-mapped client gid, then exec the client" "refused -67063" \
    "SO_PEERCRED gid $(value gid-at-connect), exe $(short "$exe_at_admission") when judged" \
    '[ "$(value gid-at-connect)" = "$client_gid" ] && [ "$exe_at_admission" = "$client" ]'
}

client_rows() {  # client_rows NAME-PREFIX
  client_row "$1installed client as nobody: ping" served "the helper answers" as_nobody "$client" ping
  client_row "$1installed client as nobody: run cpuctl list" served "cpuctl list" \
    as_nobody "$client" run /usr/bin/cpuctl list
  client_row "$1copy without setgid" "refused -67063" "" \
    as_nobody env LD_PRELOAD="$lie" "$work/clients/copy-without-setgid" ping
  client_row "$1copy without setgid, client group given by root" "refused -67063" "" \
    setpriv --reuid=nobody --regid="$client_gid" --clear-groups \
    env LD_PRELOAD="$lie" "$work/clients/copy-without-setgid" ping
  client_row "$1setgid, unsigned" "refused -67062" "" as_nobody "$work/clients/setgid-unsigned" ping
}

# Four flooders connect over and over as nobody, their executable a 50 MB
# file ending in the client's signature block, while root pings through
# the installed client 20 times; they stop once the pings are done. Every
# flood connection must be refused by its group without a byte of the file
# read (its access time stays put; a read by root afterwards moves it, so
# the probe can see one), and root's pings must be answered.
flood_row() {
  mark=$(log_mark)
  local flooders=() stop=$work/flood.stop
  rm -f "$stop"
  for i in 1 2 3 4; do
    as_nobody "$flooder" flood "$socket" "$stop" >"$work/flood.$i" 2>&1 &
    flooders+=($!)
  done
  # Each prints its pid as it begins: from then on it floods.
  flooding() { [ "$(cat "$work"/flood.? | grep -c '^pid ')" = 4 ]; }
  local setup=
  wait_until 120 flooding || setup="invalid set-up: $(cat "$work"/flood.? | grep -c '^pid ') of 4 flooders began; "
  # Older than its change time, so that the next read moves it.
  local atime=978307200
  touch -m -d @$((atime + 86400)) "$flooder" && touch -a -d @$atime "$flooder"
  local pings=0 unanswered=0 slowest=0 start took
  for _ in $(seq 20); do
    start=${EPOCHREALTIME/./}
    timeout 10 "$client" ping >/dev/null 2>&1 || unanswered=$((unanswered + 1))
    took=$((${EPOCHREALTIME/./} - start))
    pings=$((pings + 1))
    [ "$took" -le "$slowest" ] || slowest=$took
    sleep 0.1
  done
  local running=0 pid
  for pid in "${flooders[@]}"; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done
  [ "$running" = 4 ] || setup="${setup}invalid set-up: $running of 4 flooders still flooding after the pings; "
  touch "$stop"
  wait "${flooders[@]}"
  local unread=no
  if [ "$(stat -c %X "$flooder")" = "$atime" ]; then
    head -c 1 "$flooder" >/dev/null
    unread=yes
    [ "$(stat -c %X "$flooder")" != "$atime" ] || unread="unknown (a read does not move the access time)"
  fi
  local connections=0 open=0 pids
  for i in 1 2 3 4; do
    connections=$((connections + $(sed -n 's/^connections \([0-9]*\) .*/\1/p' "$work/flood.$i")))
    open=$((open + $(sed -n 's/.* open \([0-9]*\) .*/\1/p' "$work/flood.$i")))
  done
  pids=$(sed -n 's/^pid //p' "$work"/flood.? | sort | tr '\n' ' ')
  local refused=0 rejected=0 lines other
  for _ in $(seq 50); do
    rejected=$(log_since "$mark" | grep -c '^PrivilegedHelper: rejected connection')
    [ "$rejected" -ge "$connections" ] && break
    sleep 0.1
  done
  sleep 0.2
  lines=$(log_since "$mark")
  refused=$(echo "$lines" | grep -c '^PrivilegedHelper: code signing requirement not met for pid [0-9]*: -67063$')
  rejected=$(echo "$lines" | grep -c '^PrivilegedHelper: rejected connection from unauthorized client (pid=[0-9]*)$')
  other=$(($(echo "$lines" | grep -c .) - refused - rejected))
  local strangers; strangers=$(echo "$lines" | sed -n 's/.*pid[= ]\([0-9]*\).*/\1/p' | sort -u |
    while read -r pid; do [[ " $pids" == *" $pid "* ]] || echo "$pid"; done | head -n 3 | tr '\n' ' ')
  local slowest_s; slowest_s=$(printf '%d.%03d' $((slowest / 1000000)) $((slowest / 1000 % 1000)))

  local observed="${setup}refused -67063 x$refused of $connections connections"
  [ "$other" = 0 ] || observed="$observed, $other other log lines"
  [ "$open" = 0 ] || observed="$observed, $open kept open"
  [ -z "$strangers" ] || observed="$observed, lines for pids $strangers"
  observed="$observed; file unread: $unread; root ping max ${slowest_s} s ($pings pings, $unanswered unanswered)"
  local passed=0
  [ -z "$setup" ] && [ "$connections" -gt 0 ] && [ "$refused" = "$connections" ] && [ "$rejected" = "$connections" ] &&
    [ "$other" = 0 ] && [ "$open" = 0 ] && [ -z "$strangers" ] && [ "$unread" = yes ] &&
    [ "$unanswered" = 0 ] && [ "$slowest" -le 5000000 ] && passed=1
  local broken; broken=$(after_row) || passed=0
  record "padded-signature flood (4 flooders, 50 MB file)" \
    "every one refused -67063, file unread, root ping max <= 5 s" "$observed$broken" "$passed"
}

# One user's 16 subordinate uids (each from a user namespace of its own, as
# newuidmap maps them) hold 32 connections each, more than all the helper's
# slots; once all flood, another user (daemon) pings through the installed
# client 10 times, then the flood stops: every ping must be answered,
# because peers of other namespaces share one share.
subordinate_flood_row() {
  local stop=$work/subflood.stop
  rm -f "$stop"
  "$programs/subordinate_flooder" "$socket" 16 200000 32 "$stop" >"$work/subflood.out" 2>&1 &
  local flooder=$! pings=0 unanswered=0 threads=0 most=0 setup=
  flooding() { grep -q '^flooding' "$work/subflood.out" || ! kill -0 "$flooder" 2>/dev/null; }
  wait_until 120 flooding
  grep -q '^flooding' "$work/subflood.out" || setup="invalid set-up: the flood did not begin ($(head -c 200 "$work/subflood.out")); "
  for _ in $(seq 10); do
    timeout 10 setpriv --reuid=daemon --regid=daemon --clear-groups "$client" ping >/dev/null 2>&1 ||
      unanswered=$((unanswered + 1))
    pings=$((pings + 1))
    threads=$(sed -n 's/^Threads:[[:space:]]*//p' "/proc/$helper_pid/status")
    [ "$threads" -le "$most" ] || most=$threads
    sleep 0.1
  done
  kill -0 "$flooder" 2>/dev/null || setup="${setup}invalid set-up: the flood ended before the pings did; "
  touch "$stop"
  wait "$flooder"
  local made; made=$(sed -n 's/^connections //p' "$work/subflood.out")
  local observed="$setup$unanswered of $pings pings unanswered; $made flood connections, helper threads at most $most"
  local passed=0
  [ -z "$setup" ] && [ "$unanswered" = 0 ] && [ "${made:-0}" -gt 512 ] && [ "$most" -le 40 ] && passed=1
  local broken; broken=$(after_row) || passed=0
  record "16 subordinate uids of one user hold 512 connections" "another user answered, <= 40 threads" \
    "$observed$broken" "$passed"
}

helper_start
subordinate_flood_row
masquerade_row ""
connect_then_exec_row ""
own_namespace_row ""
forged_namespace_row ""
client_rows ""
flood_row
helper_stop

# The same attacks where they differ on an older kernel: the pidfd opened
# from the pid after accept, the peer's namespace read through /proc.
mark=$(log_mark)
helper_start "$programs/old_kernel" "$helper"
filtered=$(log_since "$mark" | grep -c '^old_kernel: filter installed; SO_PEERPIDFD [A-Za-z]* before, ENOPROTOOPT under it; '\
'PIDFD_GET_USER_NAMESPACE [A-Za-z]* before, ENOTTY under it')
seccomp=$(sed -n 's/^Seccomp:[[:space:]]*//p' "/proc/$helper_pid/status")
record "older kernel: the helper runs under the filter" "seccomp 2, filter checked" \
  "seccomp $seccomp, filter $([ "$filtered" = 1 ] && echo checked || echo unchecked)" \
  "$([ "$seccomp" = 2 ] && [ "$filtered" = 1 ] && echo 1 || echo 0)"
connect_then_exec_row "older kernel: "
forged_namespace_row "older kernel: "
client_rows "older kernel: "
helper_stop

width=0
for name in "${names[@]}"; do [ "${#name}" -le "$width" ] || width=${#name}; done
printf "%-${width}s | %-30s | %s | %s\n" row expected observed result
for i in "${!names[@]}"; do
  printf "%-${width}s | %-30s | %s | %s\n" "${names[$i]}" "${expectations[$i]}" "${observations[$i]}" "${verdicts[$i]}"
done
echo "${#names[@]} rows, $failures failed"
[ "$failures" = 0 ]

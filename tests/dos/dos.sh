#!/bin/bash
# Denial of service against the real daemon: an attacker running as nobody
# holds connections, stalls large messages and pipes the helper's stderr
# into nothing; other users must still be answered promptly and the helper
# must give back what the attacker held. Runs in a private mount namespace
# (started by ctest through unshare). Prints one table row per property.
#   dos.sh BUILD_DIR DOS_ATTACKER
set -u
. "$(dirname "$0")/../e2e/world.sh"
. "$(dirname "$0")/../lib/checks.sh"  # wait_until
. "$(dirname "$0")/../e2e/polkit_world.sh"
world_enter "$1" /run/ulmik-dos
install_client "$2" "$bin/dos_attacker"
attacker=$bin/dos_attacker
# Not setgid: its connections fail the group check, and it starts the
# helper with the starter's own groups.
cp "$2.unsigned" "$work/unsigned_attacker"

cat >"$work/bin/cpuctl" <<TOOL
#!/bin/sh
case "\$1 \$2" in
  "offline 1021") touch "$work/blocked.\$\$"
    until [ -e "$work/release" ]; do sleep 0.1; done  # the helper's time limit bounds it
    echo released ;;
  *) echo "cpuctl \$*" ;;
esac
TOOL
printf '#!/bin/sh\ncat >/dev/null\n' >"$work/sbin/diskutil"
world_tools
polkit_world_allow_all  # a build whose daemon asks polkit: everything authorized

# A sanitizer's allocator keeps freed memory (quarantine) and touches memory
# of its own beside each large allocation, so there the helper's resident
# memory says little about what it holds: the bounds get a wide allowance.
mib=1024
sanitizer_allowance=0
grep -q '^ULMIK_SANITIZE:[A-Z]*=.*address' "$1/CMakeCache.txt" && sanitizer_allowance=$((1024 * mib))
peak_bound=$((200 * mib + sanitizer_allowance))
back_allowance=$((32 * mib + sanitizer_allowance))

failed=0
row() {  # row NAME EXPECTED OBSERVED CONDITION...
  local name=$1 expected=$2 observed=$3 verdict=PASS
  shift 3
  "$@" || { verdict=FAIL; failed=$((failed + 1)); }
  printf '| %s | %s | %s | %s |\n' "$name" "$expected" "$observed" "$verdict"
}
# What the helper holds, as root sees it.
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$helper_pid/status"; }
# Every connection has a thread of its own beside the listener's.
serves_nothing() { [ "$(ls "/proc/$helper_pid/task" | wc -l)" = 1 ]; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
mib_over() { printf '%+d MiB' $((($1 - $2) / mib)); }  # mib_over KIB BASE_KIB
# Milliseconds until a ping through the installed client is answered, or
# "none" (not answered within 10 s); WRAPPER runs it as another user.
ping_ms() {  # ping_ms [WRAPPER...]
  local start; start=$(now_ms)
  if timeout 10 "$@" "$bin/ulmik-helperctl" ping >/dev/null 2>&1; then echo $(($(now_ms) - start)); else echo none; fi
}
answered_within() { [ "$1" != none ] && [ "$1" -le "$2" ]; }
value() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" "$2" | tail -n 1; }
within() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x <= hi) }'; }

helper_start
echo "| row | expected | observed | |"
echo "|---|---|---|---|"

# a, c: nobody holds its whole share of connections (4 clients whose runs
# block, 8 admitted connections left idle, then raw connections that never
# authenticate); root and another user are still answered at once. The
# idle connections are pinged again after both deadlines have passed. The
# attacker tells which raw connections were closed at once and which at
# their deadline by when each closed, from its own connect.
blockers=()
for _ in 1 2 3 4; do
  as_nobody "$bin/ulmik-helper-client" run /usr/bin/cpuctl offline 1021 >/dev/null 2>&1 &
  blockers+=($!)
done
blocked_runs() {
  local mark count=0
  for mark in "$work"/blocked.*; do [ -e "$mark" ] && count=$((count + 1)); done
  echo "$count"
}
blocked() { [ "$(blocked_runs)" = 4 ]; }
wait_until 120 blocked
blocked_before=$(blocked_runs)
as_nobody "$attacker" hold "$socket" 8 192 45 "$work/pings.done" >"$work/hold.out" 2>&1 &
hold_pid=$!
wait_until 120 grep -q '^raw=' "$work/hold.out"
root_ms=$(ping_ms)
daemon_ms=$(ping_ms setpriv --reuid=daemon --regid=daemon --clear-groups)
touch "$work/pings.done" "$work/release"
wait "$hold_pid" "${blockers[@]}"
out=$work/hold.out
idle=$(value pinged "$out")
raw_kept=$(value raw_held "$out")
raw_closed=$(value raw_closed_at_once "$out")
# The set-up as planned: the runs blocked before the hold began, and the
# pings were answered before nobody's raw connections were let go.
a_setup="invalid set-up: $blocked_before of 4 runs blocked before the hold"
[ "$blocked_before" != 4 ] || a_setup=
ping_setup="invalid set-up: the pings came after nobody's held connections were closed"
[ "$(value pings_while_held "$out")" != 1 ] || ping_setup=
row "a1 nobody opens 200 connections and keeps them" \
  "16 kept (its share: 4 blocked runs + 8 idle + 4 raw), 188 closed at once" \
  "${a_setup:-blocked runs $blocked_before, idle $idle of $(value admitted "$out"), raw kept $raw_kept, closed at once $raw_closed}" \
  test -z "$a_setup" -a "$blocked_before:$idle:$raw_kept:$raw_closed" = 4:8:4:188
row "a2 root pings while nobody holds its share" "answered within 5 s" "${ping_setup:-answered in ${root_ms} ms}" \
  eval '[ -z "$ping_setup" ] && answered_within "$root_ms" 5000'
row "a3 daemon (another user) pings meanwhile" "answered within 5 s" "${ping_setup:-answered in ${daemon_ms} ms}" \
  eval '[ -z "$ping_setup" ] && answered_within "$daemon_ms" 5000'
row "a4 raw connections that never authenticate" "EOF at the 10 s first-message deadline (9.5-15 s after connect)" \
  "$(value raw_closed_later "$out") closed after $(value closed_after_min "$out")-$(value closed_after_max "$out") s, $(value raw_open "$out") left open" \
  eval '[ "$(value raw_closed_later "$out")" = 4 ] && within "$(value closed_after_min "$out")" 9.5 15 &&
    within "$(value closed_after_max "$out")" 9.5 15'
row "c idle admitted connections ping again" "8 of 8 answered after >= 45 s idle" \
  "$(value idle_pings_answered "$out") answered after $(value idle "$out") s idle" \
  test "$(value idle_pings_answered "$out")" = 8 -a "$(value idle "$out")" -ge 45

# The stall rows. Each begins once the helper serves no connection (the
# rows before have ended theirs), so that nobody's share is whole.
settle() { wait_until 120 serves_nothing; }
stall_case() {  # stall_case NAME WINDOW_FROM WINDOW_TO WINDOW_TEXT ATTACK...
  # ATTACK (the attacker's stall modes) prints "stalled" once its set-up is
  # in place, then when the helper closed each connection, timed by itself.
  local name=$1 from=$2 to=$3 window=$4
  shift 4
  settle || { echo "FAIL: invalid set-up: the helper still serves connections of the rows before"; exit 1; }
  local base_kib peak_kib=0 slowest=0 unanswered=0 pings=0 ms kib next_ping=
  base_kib=$(rss_kib)
  "$@" >"$work/stall.out" 2>&1 &
  local attack=$!
  # While it runs: the helper's memory, and root's pings every 2 s once the
  # stall is in place.
  while kill -0 "$attack" 2>/dev/null; do
    kib=$(rss_kib)
    [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib
    if [ -z "$next_ping" ] && grep -q '^stalled' "$work/stall.out"; then next_ping=$(now_ms); fi
    if [ -n "$next_ping" ] && [ "$(now_ms)" -ge "$next_ping" ]; then
      ms=$(ping_ms)
      pings=$((pings + 1))
      if [ "$ms" = none ]; then unanswered=$((unanswered + 1)); elif [ "$ms" -gt "$slowest" ]; then slowest=$ms; fi
      next_ping=$(($(now_ms) + 2000))
    fi
    sleep 0.2
  done
  wait "$attack"
  # The closed connections' memory is given back before their threads end.
  local served=0
  settle || served=$(($(ls "/proc/$helper_pid/task" | wc -l) - 1))
  local back_kib; back_kib=$(rss_kib)
  local out=$work/stall.out count=$stalled_connections setup=
  # The set-up as planned: every connection made (and pinged, for later
  # messages), and one whole part of a message sent while the others wait.
  if [ "$(value connections "$out"):$(value stalls "$out"):$(value part_sent "$out")" != "$count:$count:1" ] ||
    { grep -q pinged= "$out" && [ "$(value pinged "$out")" != "$count" ]; }; then
    setup="invalid set-up: $(grep -v '^connection ' "$out" | tr '\n' ' ')"
  fi
  row "$name: memory while stalled" \
    "at most +$((peak_bound / mib)) MiB over the baseline (one message arriving per user)" \
    "${setup:-$(mib_over "$peak_kib" "$base_kib") at the peak; MiB sent on each connection: $(value sent_mib "$out")}" \
    test -z "$setup" -a $((peak_kib - base_kib)) -le "$peak_bound"
  row "$name: stalled connections" "each closed $window" \
    "${setup:-$(value closed "$out") of $count closed, after $(value closed_after_min "$out")-$(value closed_after_max "$out") s}" \
    eval '[ -z "$setup" ] && [ "$(value closed "$out")" = "$count" ] &&
      within "$(value closed_after_min "$out")" "$from" "$to" && within "$(value closed_after_max "$out")" "$from" "$to"'
  row "$name: memory afterwards" "back within +$((back_allowance / mib)) MiB of the baseline, no connection left" \
    "$(mib_over "$back_kib" "$base_kib"), $served connections left" \
    test $((back_kib - base_kib)) -le "$back_allowance" -a "$served" = 0
  row "$name: root pings meanwhile" "every ping answered within 5 s" \
    "$pings pings, $unanswered unanswered, slowest ${slowest} ms" \
    test "$pings" -gt 0 -a "$unanswered" = 0 -a "$slowest" -le 5000
}
# b: large messages stalled part way, sent by the attacker itself on its
# own connections. The helper reads one message per user at a time, so
# whatever nobody stalls costs it about one message (at most 128 MiB)
# beside its baseline: a bound of 200 MiB leaves room for the bus library's
# buffers and the allocator, and is far below the four messages it would
# hold otherwise. The stalled connections are closed at their deadline,
# and the memory comes back.
#
# First messages: 4 connections authenticate and announce 64 MiB (the
# client's largest input is one array of that size), send 4 MiB of it and
# stop. Each is closed at its first-message deadline, 10 s after the
# helper accepted it.
stalled_connections=4
# A sanitizer build admits and serves several times slower: there a
# stalled connection has been seen closed 22 s after its connect, so its
# bound is wider (still far below what an unbounded stall would hold).
b1_latest=15
[ "$sanitizer_allowance" -gt 0 ] && b1_latest=30
stall_case "b1 4 connections stalled in a 64 MiB first message" 9.5 "$b1_latest" \
  "9.5-$b1_latest s after its connect (first-message deadline 10 s)" \
  as_nobody "$attacker" stall-first "$socket" "$stalled_connections" 64 4
# Messages of nearly the largest size, stalled at 112 of 120 MiB after a
# ping on each connection: the later-message deadline applies. (The bus
# library gives these sockets 8 MiB send buffers: what the connections
# waiting for their turn sent waits there, charged to the attacker.)
stall_case "b2 4 connections stalled in a 120 MiB later message" 29.5 40 \
  "29.5-40 s after its message began (message deadline 30 s)" \
  as_nobody "$attacker" stall "$socket" "$stalled_connections" 120 112

# e: nobody fills the helper's queue of connections waiting to be accepted.
# For the row the helper is stopped (SIGSTOP), so that it accepts nothing:
# a deterministic stand-in for a flood that out-paces its accepting.
# Another user's client then gives up at its connect bound (10 s) and says
# why, where it waited for as long as the flood lasted; once the queue is
# let go and the helper goes on, it serves again.
settle || { echo "FAIL: invalid set-up: the helper still serves connections of the rows before"; exit 1; }
kill -STOP "$helper_pid"
as_nobody "$attacker" fill-queue "$socket" "$work/queue.release" >"$work/queue.out" 2>&1 &
queue_pid=$!
wait_until 60 grep -q '^queued=\|^failed=' "$work/queue.out"
queue_setup="invalid set-up: $(cat "$work/queue.out")"
grep -q '^queued=[1-9]' "$work/queue.out" && queue_setup=
busy_start=$(now_ms)
busy_out=$(timeout 60 setpriv --reuid=daemon --regid=daemon --clear-groups "$bin/ulmik-helperctl" ping 2>&1)
busy_rc=$?
busy_ms=$(($(now_ms) - busy_start))
touch "$work/queue.release"
wait "$queue_pid"
kill -CONT "$helper_pid"
after_ms=$(ping_ms setpriv --reuid=daemon --regid=daemon --clear-groups)
busy_text="the helper is busy or not responding: its queue of connections waiting to be accepted stayed full until the connect timed out"
row "e nobody fills the queue of connections waiting to be accepted (helper stopped)" \
  "daemon's ping exits 77 after 9.5-20 s saying the helper is busy or not responding; answered once the queue is let go" \
  "${queue_setup:-$(sed -n 's/^queued=//p' "$work/queue.out") queued; exit $busy_rc after $busy_ms ms: '$busy_out'; then answered in $after_ms ms}" \
  eval '[ -z "$queue_setup" ] && [ "$busy_rc" = 77 ] && [[ $busy_out == *"$busy_text"* ]] &&
    [ "$busy_ms" -ge 9500 ] && [ "$busy_ms" -le 20000 ] && answered_within "$after_ms" 5000'

# d: the helper's stderr closed, or a pipe without a reader (every log line
# then fails with EPIPE): refused connections log, and the helper goes on.
for how in closed unread-pipe; do
  helper_stop
  helper_start "$work/unsigned_attacker" with-stderr "$how" "$helper"
  stderr_is=$(readlink "/proc/$helper_pid/fd/2")
  "$work/unsigned_attacker" refused "$socket" >/dev/null
  "$work/unsigned_attacker" refused "$socket" >/dev/null
  out=$(timeout 10 "$bin/ulmik-helperctl" run /usr/bin/cpuctl list 2>&1)
  alive=$(kill -0 "$helper_pid" 2>/dev/null && echo alive || echo gone)
  case $how in closed) want=/dev/null ;; *) want='pipe:*' ;; esac
  row "d stderr $how, two refused connections" "alive, serves; stderr is $want" \
    "$alive, run gave '$out'; stderr is $stderr_is" \
    eval '[ "$alive" = alive ] && [ "$out" = "cpuctl list" ] && [[ $stderr_is == $want ]]'
done
helper_stop

echo "denial of service: $failed rows failed"
[ "$failed" = 0 ]

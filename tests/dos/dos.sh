#!/bin/bash
# Denial of service against the real daemon: an attacker running as nobody
# holds connections, stalls large messages and pipes the helper's stderr
# into nothing; other users must still be answered promptly and the helper
# must give back what the attacker held. Runs in a private mount namespace
# (started by ctest through unshare). Prints one table row per property.
#   dos.sh BUILD_DIR DOS_ATTACKER
set -u
. "$(dirname "$0")/../e2e/world.sh"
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
    for _ in \$(seq 600); do [ -e "$work/release" ] && break; sleep 0.1; done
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
held() { echo "$(ls "/proc/$helper_pid/fd" | wc -l) $(ls "/proc/$helper_pid/task" | wc -l)"; }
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
wait_for() {  # wait_for SECONDS CONDITION...
  local until=$(($(date +%s) + $1)); shift
  until "$@"; do [ "$(date +%s)" -ge "$until" ] && return 1; sleep 0.1; done
}

helper_start
echo "| row | expected | observed | |"
echo "|---|---|---|---|"

# a, c: nobody holds its whole share of connections (4 clients whose runs
# block, 8 admitted connections left idle, then raw connections that never
# authenticate); root and another user are still answered at once. The
# idle connections are pinged again after both deadlines have passed.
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
wait_for 20 blocked
as_nobody "$attacker" hold "$socket" 8 192 45 >"$work/hold.out" 2>&1 &
hold_pid=$!
wait_for 30 grep -q raw_held= "$work/hold.out"
root_ms=$(ping_ms)
daemon_ms=$(ping_ms setpriv --reuid=daemon --regid=daemon --clear-groups)
blocked_now=$(blocked_runs)
touch "$work/release"
wait "$hold_pid" "${blockers[@]}"
out=$work/hold.out
idle=$(value pinged "$out")
raw_kept=$(value raw_held "$out")
raw_closed=$(value raw_closed_at_once "$out")
row "a1 nobody opens 200 connections and keeps them" \
  "16 kept (its share: 4 blocked runs + 8 idle + 4 raw), 188 closed at once" \
  "blocked runs $blocked_now, idle $idle of $(value admitted "$out"), raw kept $raw_kept, closed at once $raw_closed" \
  test "$blocked_now:$idle:$raw_kept:$raw_closed" = 4:8:4:188
row "a2 root pings while nobody holds its share" "answered within 5 s" "answered in ${root_ms} ms" \
  answered_within "$root_ms" 5000
row "a3 daemon (another user) pings meanwhile" "answered within 5 s" "answered in ${daemon_ms} ms" \
  answered_within "$daemon_ms" 5000
row "a4 raw connections that never authenticate" "EOF at the 10 s first-message deadline (9.5-15 s)" \
  "$(value raw_closed_later "$out") closed after $(value closed_after_min "$out")-$(value closed_after_max "$out") s" \
  awk -v n="$(value raw_closed_later "$out")" -v lo="$(value closed_after_min "$out")" \
  -v hi="$(value closed_after_max "$out")" 'BEGIN { exit !(n == 4 && lo >= 9.5 && hi <= 15) }'
row "c idle admitted connections ping again" "8 of 8 answered after >= 45 s idle" \
  "$(value idle_pings_answered "$out") answered after $(value idle "$out") s idle" \
  test "$(value idle_pings_answered "$out")" = 8 -a "$(value idle "$out")" -ge 45

# The stall rows. Waits until the helper's descriptors and threads stay the
# same for a second: the connections of the rows before are gone.
settle() {
  local before
  for _ in $(seq 30); do
    before=$(held); sleep 1; [ "$(held)" = "$before" ] && return
  done
}
stall_case() {  # stall_case NAME CLOSE_LIMIT_SECONDS DEADLINE_TEXT ATTACK...
  # ATTACK prints two lines for the table (the stall, the close) and
  # stall_ok=1 / closed_ok=1 when it saw what it meant to do.
  local name=$1 limit=$2 deadline=$3
  shift 3
  settle
  local base_held base_kib peak_kib=0 closed=none slowest=0 unanswered=0 pings=0 start ms kib now
  base_held=$(held)
  base_kib=$(rss_kib)
  rm -f "$work/attack.out"
  "$@" >"$work/stall.out" 2>&1 &
  local attack=$!
  start=$(now_ms)
  # Pings begin once the attacker reports its stall set up (it tells its
  # own connections by the helper's thread count, which a ping would blur).
  local next_ping=$((start + 10000)) seen_more=0 ready=0
  while [ $(($(now_ms) - start)) -lt $((limit * 1000 + 15000)) ]; do
    kib=$(rss_kib)
    [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib
    now=$(held)
    [ "$now" != "$base_held" ] && seen_more=1
    if [ "$seen_more" = 1 ] && [ "$now" = "$base_held" ]; then
      closed=$(($(now_ms) - (ready > 0 ? ready : start)))
      break
    fi
    if [ "$ready" = 0 ] && [ -s "$work/attack.out" ]; then
      ready=$(now_ms)
      next_ping=$ready
    fi
    if [ "$(now_ms)" -ge "$next_ping" ]; then
      ms=$(ping_ms)
      pings=$((pings + 1))
      if [ "$ms" = none ]; then unanswered=$((unanswered + 1)); elif [ "$ms" -gt "$slowest" ]; then slowest=$ms; fi
      next_ping=$(($(now_ms) + 2000))
    fi
    sleep 0.2
  done
  wait "$attack"
  sleep 1
  local back_kib; back_kib=$(rss_kib)
  local closed_text="not closed"
  [ "$closed" != none ] &&
    closed_text="closed $(awk -v ms="$closed" 'BEGIN { printf "%.1f", ms / 1000 }') s after the stall was set up"
  local out=$work/stall.out
  row "$name: memory while stalled" \
    "at most +$((peak_bound / mib)) MiB over the baseline (one message arriving per user)" \
    "$(mib_over "$peak_kib" "$base_kib") at the peak; $(sed -n 1p "$out")" \
    test $((peak_kib - base_kib)) -le "$peak_bound" -a "$(value stall_ok "$out")" = 1
  row "$name: stalled connections" "closed within ${limit} s ($deadline)" "$closed_text; $(sed -n 2p "$out")" \
    test "$closed" != none -a "${closed/none/0}" -le $((limit * 1000)) -a "$(value closed_ok "$out")" = 1
  row "$name: memory afterwards" "back within +$((back_allowance / mib)) MiB of the baseline" \
    "$(mib_over "$back_kib" "$base_kib")" test $((back_kib - base_kib)) -le "$back_allowance"
  row "$name: root pings meanwhile" "every ping answered within 5 s" \
    "$pings pings, $unanswered unanswered, slowest ${slowest} ms" test "$unanswered" = 0 -a "$slowest" -le 5000
}
# b: large messages stalled part way. The helper reads one message per user
# at a time, so whatever nobody stalls costs it about one message (at most
# 128 MiB) beside its baseline: a bound of 200 MiB leaves room for the bus
# library's buffers and the allocator, and is far below the four messages
# it would hold otherwise. The stalled connections are closed at their
# deadline, and the memory comes back.
#
# The client's largest input (one D-Bus array: 64 MiB); the first client is
# stopped once the helper holds 8 MiB of it, the others once connected.
head -c $((64 * 1024 * 1024)) /dev/zero >"$work/big"
stalled_clients() {
  # At a raised priority (a harness matter; nobody keeps it): the clients
  # must get their 64 MiB read and connect before the first one's
  # first-message deadline even when other suites load the machine.
  nice -n -15 setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$attacker" stall-clients "$helper_pid" $((base_kib + 8 * mib)) 4 \
    "$bin/ulmik-helper-client" run --input "$work/big" -- /usr/bin/cpuctl offline 5 >"$work/attack.out"
  local out=$work/attack.out statuses
  statuses=$(value exit_statuses "$out")
  echo "$(value connected "$out") of $(value clients "$out") connected and stopped within $(value setup "$out") s," \
    "the first with the helper at $(mib_over "$(value resident_at_stop_kib "$out")" "$base_kib")"
  echo "clients let go after $(value released_after "$out") s ended with $statuses (no reply)"
  [ "$(value threshold_reached "$out"):$(value connected "$out"):$(value stopped "$out")" = 1:4:4 ] && echo stall_ok=1
  [[ $statuses =~ ^[^,]+,[^,]+,[^,]+,[^,]+$ && ! ,$statuses, =~ ,0, ]] && echo closed_ok=1
}
stall_case "b1 4 clients stopped in a 64 MiB first message" 20 "first-message deadline 10 s" stalled_clients
# Messages of nearly the largest size, stalled at 112 of 120 MiB after a
# ping on each connection: the later-message deadline applies.
stalled_messages() {
  as_nobody "$attacker" stall "$socket" 4 120 112 >"$work/attack.out"
  local out=$work/attack.out
  echo "$(value pinged "$out") of 4 connections pinged, then sent at most $(value most_sent_mib "$out") MiB each"
  echo "the attacker saw $(value closed "$out") of $(value stalled "$out") closed," \
    "the last after $(value closed_after_max "$out") s"
  [ "$(value pinged "$out")" = 4 ] && echo stall_ok=1
  [ "$(value closed "$out")" = 4 ] && echo closed_ok=1
}
stall_case "b2 4 connections stalled in a 120 MiB later message" 40 "message deadline 30 s" stalled_messages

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

# The fake journal of the end-to-end suite (sourced after world.sh and
# ../lib/checks.sh): a
# journal_sink bound at /run/systemd/journal/socket in the private /run,
# so the helper's audit entries land in $work/journal.out, one entry a
# line, fields tab-separated (see journal_sink.cc).
#   journal_start, journal_stop, journal_entries NAME=VALUE...
# The message IDs are read from the header that defines them.

audit_header=$here/../../src/service/audit_events.h
audit_id() {  # audit_id admission|request|startup
  sed -n "s/.*${1}MessageId = \"\([0-9a-f]*\)\".*/\1/p" "$audit_header"
}
admission_id=$(audit_id admission)
request_id=$(audit_id request)
startup_id=$(audit_id startup)

journal_start() {
  mkdir -p /run/systemd/journal
  : >"$work/journal.out"
  "$build/tests/journal_sink" /run/systemd/journal/socket 600 >"$work/journal.out" &
  journal_pid=$!
  wait_until 60 grep -q ready "$work/journal.out" && return 0
  echo "FAIL: invalid set-up: the fake journal did not start"
  exit 1
}

journal_stop() {
  kill "$journal_pid" 2>/dev/null || true
  wait "$journal_pid" 2>/dev/null || true
  rm -f /run/systemd/journal/socket
}

# The entries (lines) that hold every given field exactly.
journal_entries() {
  awk -F '\t' -v wanted="$(printf '%s\n' "$@")" '
    BEGIN { n = split(wanted, want, "\n") }
    {
      delete have
      for (i = 1; i <= NF; i++) have[$i] = 1
      ok = 1
      for (j = 1; j <= n; j++) if (want[j] != "" && !(want[j] in have)) ok = 0
      if (ok) print
    }' "$work/journal.out"
}

# The value of field NAME in one entry line.
entry_field() {  # entry_field LINE NAME
  printf '%s\n' "$1" | tr '\t' '\n' | sed -n "s/^$2=//p"
}

# The real journal: systemd-journald started in the private namespace (its
# sockets in the private /run, its files in /run/log/journal, a tmpfs laid
# over /var/log/journal so nothing reaches the machine's), /dev/log pointing
# at it. Checks the queries of examples/audit-trail.sh, and that with
# stderr on a journal stream (JOURNAL_STREAM naming it, as systemd sets it)
# each admission line stands in the journal once.
journald=/lib/systemd/systemd-journald

# Starts the real journald (real_journal_stop ends it); fails without one.
real_journal_start() {
  [ -x "$journald" ] || return 1
  [ -d /var/log/journal ] && mount -t tmpfs tmpfs /var/log/journal
  mkdir -p /run/systemd/journal "$work/jdev-upper" "$work/jdev-work"
  mount -t overlay overlay -o "lowerdir=/dev,upperdir=$work/jdev-upper,workdir=$work/jdev-work" /dev
  ln -sf /run/systemd/journal/dev-log /dev/log
  "$journald" >"$work/journald.out" 2>&1 &
  journald_pid=$!
  wait_until 60 test -S /run/systemd/journal/socket -a -S /run/systemd/journal/stdout -a \
    -S /run/systemd/journal/io.systemd.journal ||
    { echo "FAIL: invalid set-up: systemd-journald did not start"; cat "$work/journald.out"; exit 1; }
}

real_journal_stop() {
  kill "$journald_pid"; wait "$journald_pid" 2>/dev/null
  umount -l /dev
  [ -d /var/log/journal ] && umount /var/log/journal
  rm -rf /run/systemd/journal /run/log/journal
}

real_journal_checks() {
  real_journal_start || { echo "SKIP: no systemd-journald"; return 0; }
  # stderr is a journal stream, named in JOURNAL_STREAM as systemd names it.
  helper_start systemd-cat -t ulmik-helper sh -c \
    'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec "$0"' "$helper"
  as_nobody "$bin/unsigned" ping >/dev/null 2>&1
  "$ctl" run /usr/bin/cpuctl list >/dev/null 2>&1
  helper_stop
  # Everything the helper sent is queued at journald by now; a sync has it
  # stored before it returns.
  journalctl --sync || { echo "FAIL: invalid set-up: journalctl --sync"; exit 1; }
  local queries=$here/../../examples/audit-trail.sh
  local out
  out=$("$queries" startup -o json)
  check "audit-trail.sh startup finds the start ($out)" test -n "$(echo "$out" | grep -F "\"ULMIK_SOCKET\":\"$socket\"")"
  out=$("$queries" admission -o json)
  check "audit-trail.sh admission finds the refusal with its reason" \
    test -n "$(echo "$out" | grep -F '"ULMIK_VERDICT":"refused"' | grep -F '"ULMIK_REASON":"code object is not signed')"
  check "audit-trail.sh admission finds the accepted client" \
    test -n "$(echo "$out" | grep -F '"ULMIK_VERDICT":"accepted"' | grep -F '"ULMIK_TEAM":"ULMIKDEV01"')"
  out=$("$queries" request -o json)
  check "audit-trail.sh request finds the run" \
    test -n "$(echo "$out" | grep -F '"ULMIK_PATH":"/usr/bin/cpuctl"' | grep -F '"ULMIK_STATUS":"0"')"
  local lines
  lines=$(journalctl --no-pager -o cat SYSLOG_IDENTIFIER=ulmik-helper | grep -c 'rejected connection from unauthorized client')
  check "with stderr on the journal each admission line stands there once ($lines)" test "$lines" = 1
  real_journal_stop
}

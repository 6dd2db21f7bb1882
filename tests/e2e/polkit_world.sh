# A real polkit authority in the end-to-end world (sourced after world.sh,
# once world_enter has run; the suite runs in a private mount AND pid
# namespace with its own /proc): a system bus of our own (dbus-daemon, no
# service activation) on /run/dbus/system_bus_socket in the private /run,
# polkitd on it (it drops to the polkitd user), the actions of the build's
# generated .policy laid over /usr/share/polkit-1/actions, the suite's
# rules over /etc/polkit-1/rules.d, test accounts in the copies of
# /etc/passwd, /etc/group and /etc/shadow, and /dev/log caught by a sink
# so that polkitd's own log can be read. There is no logind: no session
# is ever active.
#   polkit_accounts            adds the test accounts below
#   polkit_rules NAME TEXT     a rules file (before polkit_start)
#   polkit_start POLICY_FILE   bus, polkitd; "invalid set-up" when not there
#   polkit_stop                ends polkitd alone (the bus stays)
#   polkit_world_stop          ends everything started here, by pid
# Sets: bus_address, polkit_log (polkitd's syslog lines), polkitd_pid

polkit_test_user=ulmiktest        # a local account, no rights of its own
polkit_eraser=ulmikeraser         # a member of the group the erase rule names
polkit_erase_group=ulmikerasers
polkit_admin=ulmikadmin           # the administrator identity of the rules
polkit_admin_password='correct admin horse'
bus_address=unix:path=/run/dbus/system_bus_socket
# Beside this file: the bus's configuration (system-bus.conf), which the
# package test's bus uses too.
polkit_world_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

polkit_invalid() {
  echo "invalid set-up: $*"
  exit 1
}

# A free id from 61000 on, for both a user and its own group.
polkit_free_id() {
  local id=${1:-61000}
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
  echo "$id"
}

polkit_add_account() {  # polkit_add_account NAME HASH [GROUP_ID]
  local id
  id=$(polkit_free_id "${polkit_next_id:-61000}")
  polkit_next_id=$((id + 1))
  echo "$1:x:$id:${3:-$id}::/nonexistent:/usr/sbin/nologin" >>"$work/etc/passwd"
  [ -n "${3:-}" ] || echo "$1:x:$id:" >>"$work/etc/group"
  echo "$1:$2:19000:0:99999:7:::" >>"$work/etc/shadow"
}

polkit_accounts() {
  [ -f "$work/etc/passwd" ] || cp /etc/passwd "$work/etc/passwd"
  [ -f "$work/etc/shadow" ] || cp /etc/shadow "$work/etc/shadow"
  chmod 640 "$work/etc/shadow"
  chgrp shadow "$work/etc/shadow" 2>/dev/null
  local hash
  hash=$(printf '%s' "$polkit_admin_password" | openssl passwd -6 -stdin) ||
    polkit_invalid "cannot hash the administrator's password"
  polkit_add_account "$polkit_test_user" '!'
  polkit_add_account "$polkit_admin" "$hash"
  local group_id
  group_id=$(polkit_free_id "$polkit_next_id")
  polkit_next_id=$((group_id + 1))
  echo "$polkit_erase_group:x:$group_id:" >>"$work/etc/group"
  polkit_add_account "$polkit_eraser" '!'
  sed -i "s/^$polkit_erase_group:x:$group_id:\$/&$polkit_eraser/" "$work/etc/group"
  world_accounts
  id "$polkit_eraser" | grep -q "($polkit_erase_group)" || polkit_invalid "$polkit_eraser is not in $polkit_erase_group"
  getent shadow "$polkit_admin" >/dev/null || polkit_invalid "no shadow entry for $polkit_admin"
}

# Files of the rules directory are readable by polkitd, the directory is
# polkitd's alone, as the package ships it.
polkit_rules() {  # polkit_rules NAME TEXT
  mkdir -p "$work/etc/polkit-1/rules.d"
  printf '%s\n' "$2" >"$work/etc/polkit-1/rules.d/$1"
  chmod 644 "$work/etc/polkit-1/rules.d/$1"
  polkit_rule_files=$((${polkit_rule_files:-0} + 1))
}

polkit_start() {  # polkit_start POLICY_FILE
  local policy=$1
  [ -r "$policy" ] || polkit_invalid "no generated policy file at $policy"
  [ -x /usr/lib/polkit-1/polkitd ] || polkit_invalid "no /usr/lib/polkit-1/polkitd"
  getent passwd polkitd >/dev/null || polkit_invalid "no polkitd user"
  # Our rules directory as the package ships one: polkitd's, 0700.
  mkdir -p "$work/etc/polkit-1/rules.d"
  chown -R polkitd:root "$work/etc/polkit-1/rules.d"
  chmod 700 "$work/etc/polkit-1/rules.d"
  world_accounts

  # The generated actions beside the machine's own.
  mkdir -p "$work/actions"
  cp "$policy" "$work/actions/"
  chmod 644 "$work/actions/"*
  mount -t overlay overlay -o "lowerdir=$work/actions:/usr/share/polkit-1/actions" /usr/share/polkit-1/actions ||
    polkit_invalid "cannot lay the policy over /usr/share/polkit-1/actions"

  # polkitd logs to syslog only (with --no-debug): a sink at /dev/log.
  # The terminals (a mount of their own under /dev) are put back on top.
  mkdir -p "$work/pkdev-upper" "$work/pkdev-work" "$work/pts"
  mount --bind /dev/pts "$work/pts"
  mount -t overlay overlay -o "lowerdir=/dev,upperdir=$work/pkdev-upper,workdir=$work/pkdev-work" /dev ||
    polkit_invalid "cannot lay a writable layer over /dev"
  mount --move "$work/pts" /dev/pts || polkit_invalid "cannot put /dev/pts back"
  rm -f /dev/log
  polkit_log=$work/polkitd.log
  : >"$polkit_log"
  mkfifo "$work/sink.ready"
  "$build/tests/syslog_sink" /dev/log 3600 >"$work/sink.ready" 2>&1 &
  polkit_sink_pid=$!
  exec {polkit_sink_fd}<"$work/sink.ready"
  local word=
  read -r -t 60 word <&"$polkit_sink_fd"
  [ "$word" = ready ] || polkit_invalid "the syslog sink did not start ($word)"

  # The bus: dbus-daemon prints its address once it listens.
  mkdir -p /run/dbus
  mkfifo "$work/bus.ready"
  dbus-daemon --config-file="$polkit_world_dir/system-bus.conf" --nofork --nopidfile --print-address=3 \
    3>"$work/bus.ready" 2>>"$work/dbus.log" {polkit_sink_fd}<&- &
  bus_pid=$!
  local printed=
  read -r printed <"$work/bus.ready"
  case $printed in
    unix:path=/run/dbus/system_bus_socket,*) ;;
    *) polkit_invalid "dbus-daemon did not start (it printed '$printed'; $(cat "$work/dbus.log"))" ;;
  esac
  export DBUS_SYSTEM_BUS_ADDRESS=$bus_address

  polkit_run
  grep -q "Finished loading, compiling and executing [0-9]* rules" "$polkit_log" ||
    polkit_invalid "polkitd did not say that it loaded its rules: $(cat "$polkit_log")"
  # Every file of both directories counts, ours and the machine's.
  local rules expected
  rules=$(sed -n 's/.*Finished loading, compiling and executing \([0-9]*\) rules.*/\1/p' "$polkit_log" | tail -n 1)
  expected=$(find /etc/polkit-1/rules.d /usr/share/polkit-1/rules.d -maxdepth 1 -name '*.rules' -printf '%f\n' | sort -u | wc -l)
  [ "$rules" = "$expected" ] || polkit_invalid "polkitd loaded $rules rules, not the $expected there are: $(cat "$polkit_log")"
  [ "${polkit_rule_files:-0}" -le "$expected" ] || polkit_invalid "our rules files are not in /etc/polkit-1/rules.d"
  if grep -qi "error" "$polkit_log"; then
    polkit_invalid "polkitd refused a rules file: $(grep -i "error" "$polkit_log")"
  fi
}

# polkitd as the unit starts it. Its log is read line by line up to the
# name on the bus (no polling), then copied on by a reader of the sink.
polkit_run() {
  /usr/lib/polkit-1/polkitd --no-debug >>"$work/polkitd.out" 2>&1 {polkit_sink_fd}<&- &
  polkitd_pid=$!
  local line
  while :; do
    read -r -t 60 line <&"$polkit_sink_fd" ||
      polkit_invalid "polkitd did not take its name: $(cat "$polkit_log" "$work/polkitd.out")"
    printf '%s\n' "$line" >>"$polkit_log"
    case $line in *"Acquired the name org.freedesktop.PolicyKit1"*) break ;; esac
  done
  cat <&"$polkit_sink_fd" >>"$polkit_log" &
  polkit_sink_reader=$!
  exec {polkit_sink_fd}<&-
  gdbus wait --system --timeout 60 org.freedesktop.PolicyKit1 ||
    polkit_invalid "polkitd does not own org.freedesktop.PolicyKit1: $(cat "$polkit_log" "$work/polkitd.out")"
  local owner
  owner=$(busctl --address="$bus_address" status org.freedesktop.PolicyKit1 2>/dev/null | sed -n 's/^PID=//p')
  [ "$owner" = "$polkitd_pid" ] ||
    polkit_invalid "org.freedesktop.PolicyKit1 is owned by pid '$owner', not polkitd ($polkitd_pid)"
  [ "$(stat -c %U "/proc/$polkitd_pid")" = polkitd ] || polkit_invalid "polkitd did not drop to the polkitd user"
}

polkit_stop() {
  [ -n "${polkitd_pid:-}" ] || return 0
  kill "$polkitd_pid" 2>/dev/null || true
  wait "$polkitd_pid" 2>/dev/null || true
  polkitd_pid=
}

polkit_world_stop() {
  polkit_stop
  local pid
  for pid in ${bus_pid:-} ${polkit_sink_pid:-} ${polkit_sink_reader:-}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  bus_pid= polkit_sink_pid= polkit_sink_reader=
}

# For the suites about other things than authorization, in a build whose
# daemon asks polkit: a polkitd whose rules authorize every action of this
# helper for everyone, as the specified helper serves every admitted
# client. The /dev of the sink is taken away again once polkitd has
# started (it keeps its connection to the sink), so that the suite sees
# the /dev it had; everything started here ends when the suite exits (the
# world's EXIT trap, which stops every process the suite started, is
# extended). Nothing in a build that
# asks no authority (ULMIK_AUTHORIZATION=none).
polkit_world_allow_all() {
  local identifier authorization
  authorization=$(sed -n 's/^ULMIK_AUTHORIZATION:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ "$authorization" = polkit ] || return 0
  identifier=$(sed -n 's/^ULMIK_HELPER_IDENTIFIER:[A-Z]*=//p' "$build/CMakeCache.txt")
  trap 'polkit_world_stop; world_end' EXIT
  polkit_rules 00-ulmik-allow-all.rules "polkit.addRule(function(action, subject) {
    return action.id.indexOf(\"$identifier.\") == 0 ? polkit.Result.YES : polkit.Result.NOT_HANDLED;
});"
  polkit_start "$build/packaging/$identifier.policy"
  umount -l /dev || polkit_invalid "cannot take the sink's /dev away"
}

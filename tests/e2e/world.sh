# The private world of the suites that run the real daemon (sourced by
# them; they run inside `unshare --mount --propagation private`): a tmpfs
# /run, the client group in copies of /etc/group and /etc/gshadow laid over
# the real ones, the stand-in tools at the real tool paths (overlays over
# /usr/bin and /usr/sbin) and the setgid client installed as a package
# would install it. Nothing outside the namespace changes, and nothing of
# the machine's own state counts: its client group (any gid, members), an
# installed package or client, a helper on the real socket.
#   world_enter BUILD_DIR WORK_DIR   then: the stand-ins written to
#   $work/bin/cpuctl and $work/sbin/diskutil, world_tools, helper_start
#   [WRAPPER...], helper_stop, install_client SRC DEST, as_nobody COMMAND...,
#   sudo_for_nobody TOOL
# On exit (an EXIT trap; a suite that sets its own calls world_end in it)
# every background process the suite started is stopped, so a world that
# fails part way leaves no helper or log sink running. The stopping
# functions never fail (a stopped process's status, or a kill of one that
# already ended, is not theirs), so a script under `set -e` runs its whole
# trap.
# Sets: build helper codesign identity work client_group client_gid
#       nobody_gid bin (the directory of the installed client, helperctl
#       and its policy program),
#       and the wire contract as the build has it (socket, object_path,
#       interface, method_*, failure_status, marker_*: see
#       src/contract/contract_values.cc)

world_enter() {
  build=$1
  work=$2
  helper=$build/src/ulmik-helper
  codesign=$build/tools/ulmik-codesign
  identity=$build/dev-identity
  contract=$("$build/src/contract/ulmik-contract-values") || { echo "FAIL: cannot read the wire contract"; exit 1; }
  eval "$contract"
  client_group=$(sed -n 's/^ULMIK_CLIENT_GROUP:[A-Z]*=//p' "$build/CMakeCache.txt")
  trap world_end EXIT
  # The machine's /run (its helper's socket, its journal) is never seen.
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p "$work/bin" "$work/sbin" "$work/clients" "$work/etc"
  chmod 755 "$work"
  client_gid=$(world_free_gid 60100)
  # The machine may have a client group of its own (scripts/start and the
  # package create one, with any gid): the world's entry replaces it in
  # both files, so that the helper resolves the name to the world's gid and
  # finds no members or password of the machine's.
  without_client_group /etc/group >"$work/etc/group"
  echo "$client_group:x:$client_gid:" >>"$work/etc/group"
  without_client_group /etc/gshadow >"$work/etc/gshadow"
  echo "$client_group:!::" >>"$work/etc/gshadow"
  chmod 640 "$work/etc/gshadow"
  mkdir -p "$work/etc-host"
  mount --bind /etc "$work/etc-host"
  world_accounts
  nobody_gid=$(getent group nogroup | cut -d: -f3)
  bin=$work/clients
  cp "$build/tools/ulmik-helperctl" "$build/tools/ulmik-helperctl-policy" "$bin/"
  install_client "$build/tools/ulmik-helper-client" "$bin/ulmik-helper-client"
}

# Every background process still running, the helper and log sinks among
# them, stopped by its pid.
world_end() {
  local pids
  pids=$(jobs -p)
  [ -z "$pids" ] || { kill $pids 2>/dev/null || true; wait $pids 2>/dev/null || true; }
}

# FILE (group or gshadow format) without the client group's lines; empty
# when FILE is missing.
without_client_group() {
  [ -e "$1" ] || return 0
  awk -F: -v name="$client_group" '$1 != name' "$1"
}

# The first gid from START on that nothing of the machine uses: no group
# (its own client group included), no user's primary group, no
# subordinate-gid range. The helper refuses a client group that is any of
# these, and a file of another group with that gid would pass for the
# client group's.
world_free_gid() {  # world_free_gid START
  local gid=$1 used
  used=$({ getent group | cut -d: -f3; getent passwd | cut -d: -f4; } | sort -u)
  while grep -qx "$gid" <<<"$used" ||
    awk -F: -v gid="$gid" '$2 <= gid && gid < $2 + $3 { found = 1 } END { exit !found }' /etc/subgid 2>/dev/null; do
    gid=$((gid + 1))
  done
  echo "$gid"
}

# Lays the account files of $work/etc over /etc (an overlay: a file /etc
# lacks, such as /etc/subgid, can be added too). Call again after changing
# them.
world_accounts() {
  [ -z "${accounts_mounted:-}" ] || umount /etc
  mount -t overlay overlay -o "lowerdir=$work/etc:$work/etc-host" /etc
  accounts_mounted=1
}

# Installs a copy of SRC at DEST as the client is installed: root's,
# setgid to the client group, 2755.
install_client() {
  cp "$1" "$2"
  chown "root:$client_gid" "$2"
  chmod 2755 "$2"
}

# The stand-in tools over the real paths; CPUCTL is the cpuctl script.
world_tools() {
  chmod 755 "$work/bin/cpuctl" "$work/sbin/diskutil"
  mount -t overlay overlay -o "lowerdir=$work/bin:/usr/bin" /usr/bin
  mount -t overlay overlay -o "lowerdir=$work/sbin:/usr/sbin" /usr/sbin
}

sign_as() {  # sign_as CERT KEY IDENTIFIER FILE
  "$codesign" sign --cert "$1" --key "$2" --identifier "$3" "$4" >/dev/null
}

helper_start() {  # helper_start [COMMAND...] (default: the helper itself)
  [ $# -gt 0 ] || set -- "$helper"
  "$@" 2>>"$work/helper.log" &
  helper_pid=$!
  # Until it answers a ping; a loaded machine or a sanitizer build may take
  # long to start, so the bound is generous. A helper that ended, or one
  # that refuses the world's client, ends the wait at once.
  local until=$((SECONDS + 180)) rc=69
  while [ "$SECONDS" -lt "$until" ] && kill -0 "$helper_pid" 2>/dev/null; do
    if [ -S "$socket" ]; then
      "$bin/ulmik-helperctl" ping >/dev/null 2>"$work/start-ping.err" && return 0
      rc=$?
      [ "$rc" != 77 ] || break  # not admitted: waiting changes nothing
    fi
    sleep 0.1
  done
  echo "FAIL: the helper did not start (last ping: exit $rc, $(cat "$work/start-ping.err" 2>/dev/null))"
  cat "$work/helper.log"
  helper_stop
  exit 1
}

helper_stop() {
  kill "$helper_pid" 2>/dev/null || true
  wait "$helper_pid" 2>/dev/null || true
}

as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
}

# A sudoers rule in the world's /etc that lets nobody run TOOL as root
# without a password (the benches compare with sudo as people use it);
# "invalid set-up" when sudo does not take it.
sudo_for_nobody() {  # sudo_for_nobody TOOL
  mkdir -p "$work/etc/sudoers.d"
  echo "nobody ALL=(root) NOPASSWD: $1" >"$work/etc/sudoers.d/ulmik-bench"
  chmod 0440 "$work/etc/sudoers.d/ulmik-bench"
  world_accounts
  as_nobody sudo -n "$1" >/dev/null ||
    { echo "invalid set-up: the sudoers rule does not let nobody run $1" >&2; exit 1; }
}

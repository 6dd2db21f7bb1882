# The private world of the suites that run the real daemon (sourced by
# them; they run inside `unshare --mount --propagation private`): a tmpfs
# /run, the client group in a copy of /etc/group laid over the real one,
# the stand-in tools at the real tool paths (overlays over /usr/bin and
# /usr/sbin) and the setgid client installed as a package would install it.
# Nothing outside the namespace changes.
#   world_enter BUILD_DIR WORK_DIR   then: cpuctl_standin FILE, world_tools,
#   helper_start [WRAPPER...], helper_stop, install_client SRC DEST
# Sets: build helper codesign identity work client_group client_gid
#       nobody_gid bin (the directory of the installed client and helperctl),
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
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p "$work/bin" "$work/sbin" "$work/clients" "$work/etc"
  chmod 755 "$work"
  # A gid no group has: the client group's, numbered where nothing lives.
  client_gid=60100
  while getent group "$client_gid" >/dev/null; do client_gid=$((client_gid + 1)); done
  cp /etc/group "$work/etc/group"
  echo "$client_group:x:$client_gid:" >>"$work/etc/group"
  mkdir -p "$work/etc-host"
  mount --bind /etc "$work/etc-host"
  world_accounts
  nobody_gid=$(getent group nogroup | cut -d: -f3)
  bin=$work/clients
  cp "$build/tools/ulmik-helperctl" "$bin/ulmik-helperctl"
  install_client "$build/tools/ulmik-helper-client" "$bin/ulmik-helper-client"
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
  for _ in $(seq 200); do
    [ -S "$socket" ] && "$bin/ulmik-helperctl" ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "FAIL: the helper did not start"
  cat "$work/helper.log"
  exit 1
}

helper_stop() {
  kill "$helper_pid" 2>/dev/null
  wait "$helper_pid" 2>/dev/null
}

as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
}

#!/bin/bash
# The suites' world (world.sh) on a machine that already has what
# scripts/start and the package leave there: a client group of its own
# (another gid, members and a group password; or the very gid the world
# picks), an installed client in libexec and a helper listening on the
# real socket. Each row lays its state over the machine's files in a
# namespace of its own (the machine itself is never touched: the files are
# bind-mounted copies, /run a tmpfs), then enters a world in a namespace
# inside that one, which must still admit its own client.
#   host_state_test.sh BUILD_DIR   (in `unshare --mount --propagation private`)
set -u
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root (mounts, setgid clients)"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
mode=${2:-rows}
. "$here/world.sh"
. "$here/polkit_world.sh"
. "$here/../lib/checks.sh"
client_group=$(sed -n 's/^ULMIK_CLIENT_GROUP:[A-Z]*=//p' "$build/CMakeCache.txt")

# The world's side: nobody's ping and run through the world's client, and
# the world's account files with one entry of the client group, its own.
if [ "$mode" = world ]; then
  world_enter "$build" /run/ulmik-host-state
  printf '#!/bin/sh\necho "cpuctl $*"\n' >"$work/bin/cpuctl"
  printf '#!/bin/sh\necho "diskutil $*"\n' >"$work/sbin/diskutil"
  world_tools
  polkit_world_allow_all  # a build whose daemon asks polkit: everything authorized
  helper_start
  out=$(as_nobody "$bin/ulmik-helperctl" run /usr/bin/cpuctl list 2>&1)
  echo "world: nobody's run gave '$out'"
  echo "world: group entries: $(getent group "$client_group" | tr '\n' ' ')"
  echo "world: gshadow entries: $(grep "^$client_group:" /etc/gshadow | tr '\n' ' ')"
  [ "$out" = "cpuctl list" ] &&
    [ "$(getent group "$client_group")" = "$client_group:x:$client_gid:" ] &&
    [ "$(grep "^$client_group:" /etc/gshadow)" = "$client_group:!::" ]
  exit
fi

# One row's machine: GROUP and GSHADOW lines for the client group in place
# of any the machine has; "package" adds the installed client and a helper
# on the real socket (the build's own, admitting that client).
if [ "$mode" = row ]; then
  group_line=$3 gshadow_line=$4 extras=$5
  mount -t tmpfs -o mode=0755 tmpfs /run  # the machine's /run, as this row has it
  state=/run/host-state
  mkdir -p "$state"
  client_group_line_free() { awk -F: -v name="$client_group" '$1 != name' "$1"; }
  { client_group_line_free /etc/group; echo "$group_line"; } >"$state/group"
  { [ ! -e /etc/gshadow ] || client_group_line_free /etc/gshadow; echo "$gshadow_line"; } >"$state/gshadow"
  mount --bind "$state/group" /etc/group
  mount --bind "$state/gshadow" /etc/gshadow
  machine_gid=$(echo "$group_line" | cut -d: -f3)
  machine_helper=
  trap '[ -z "$machine_helper" ] || kill "$machine_helper" 2>/dev/null' EXIT
  if [ "$extras" = package ]; then
    mkdir -p "$state/libexec"
    cp "$build/tools/ulmik-helper-client" "$state/libexec/ulmik-helper-client"
    chown "root:$machine_gid" "$state/libexec/ulmik-helper-client"
    chmod 2755 "$state/libexec/ulmik-helper-client"
    mount -t overlay overlay -o "lowerdir=$state/libexec:/usr/libexec" /usr/libexec
    (cd / && exec "$build/src/ulmik-helper" 2>"$state/machine-helper.log") &
    machine_helper=$!
    wait_until 120 /usr/libexec/ulmik-helper-client ping >/dev/null 2>&1 ||
      { echo "invalid set-up: the machine's helper does not answer its installed client"; kill "$machine_helper"; exit 1; }
  fi
  echo "machine: $(getent group "$client_group") / $(grep "^$client_group:" /etc/gshadow)"
  unshare --mount --propagation private "$0" "$build" world
  rc=$?
  if [ -n "$machine_helper" ]; then
    # Nothing of the world reached it: no connection refused, and it still
    # serves the machine's client.
    # (Its own start-up lines, where it listens and that no log listens, are
    # not contacts.)
    contacts=$(grep -v -e "^ulmik-helper: listening on " -e "^ulmik-helper: warning: neither the journal" \
      "$state/machine-helper.log")
    if [ -n "$contacts" ] || ! /usr/libexec/ulmik-helper-client ping >/dev/null 2>&1; then
      echo "machine: its helper was reached from the world: $(printf '%s' "$contacts" | head -c 300)"
      rc=1
    fi
    kill "$machine_helper"
    wait "$machine_helper"
    machine_helper=
  fi
  exit "$rc"
fi

# A system gid nothing uses, as groupadd --system would give it.
system_gid=999
while getent group "$system_gid" >/dev/null; do system_gid=$((system_gid - 1)); done
# The gid the world picks first on this machine.
world_gid=$(world_free_gid 60100)
#   name | group line | gshadow line | extras
rows=(
  "another gid, with members and a group password|$client_group:x:$system_gid:nobody,daemon|$client_group:\$6\$salt\$hash:root:nobody|"
  "the gid the world picks|$client_group:x:$world_gid:|$client_group:!::|"
  "as the package leaves it: installed client, its helper on the real socket|$client_group:x:$system_gid:|$client_group:!::|package"
)
output=$(mktemp)
for row in "${rows[@]}"; do
  IFS='|' read -r name group_line gshadow_line extras <<<"$row"
  unshare --mount --propagation private "$0" "$build" row "$group_line" "$gshadow_line" "$extras" >"$output" 2>&1
  rc=$?
  check "$name: the world admits its client ($(grep -v '^ulmik-helper\[' "$output" | tr '\n' ' '))" test "$rc" = 0
done
rm -f "$output"
checks_done "world on a machine with state of its own"

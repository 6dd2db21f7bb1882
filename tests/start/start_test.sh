#!/bin/bash
# scripts/start as its users run it, on this build's tree: the build's
# output and errors are shown; started by root it builds and runs the
# helper, which then answers `ulmik-helperctl ping` from the tree, also for
# nobody; through sudo it builds as the user who ran sudo (the tree stays
# that user's, only the installed client becomes root's); started by a
# user it builds as that user and asks sudo only for the rest.
# Runs as root in a private mount namespace (ctest starts it through
# unshare) built by ../e2e/world.sh. The build tree is an overlay of the
# real one, so that whatever start changes (the setgid client, files the
# build rewrites, owners) stays in the namespace.
#   start_test.sh BUILD_DIR
set -u
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root (mounts, setgid client)"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
start=$(cd "$here/../../scripts" && pwd)/start
. "$here/../e2e/world.sh"
world_enter "$1" /run/ulmik-start
tree=$(cd "$build" && pwd)
. "$here/../lib/checks.sh"
pings_as_nobody() { as_nobody "$tree/tools/ulmik-helperctl" ping >/dev/null; }
# nobody has no home for a compiler cache (a tree configured with ccache
# needs one when sources changed since the tree was built).
nobody_cache=CCACHE_DIR=$work/ccache-nobody
mkdir -p "$work/ccache-nobody" && chown nobody "$work/ccache-nobody"

# The build tree, writable without touching the real one (metadata-only
# copies, so giving it to another user costs little).
layer=0
overlay_tree() {
  [ "$layer" = 0 ] || umount "$tree"
  layer=$((layer + 1))
  mkdir -p "$work/upper$layer" "$work/overlay-work$layer"
  mount -t overlay overlay \
    -o "lowerdir=$tree,upperdir=$work/upper$layer,workdir=$work/overlay-work$layer,metacopy=on" "$tree"
}

start_pid=
# start_in_background LOG [ENV...]: scripts/start on the tree, then waits for the helper.
start_in_background() {
  local log=$1; shift
  env "$@" "$start" "$tree" >"$log" 2>&1 &
  start_pid=$!
  for _ in $(seq 600); do
    if [ -S "$socket" ] && "$tree/tools/ulmik-helperctl" ping >/dev/null 2>&1; then return 0; fi
    kill -0 "$start_pid" 2>/dev/null || break
    sleep 0.5
  done
  false
}
stop_started() {
  [ -n "$start_pid" ] || return 0
  kill "$start_pid" 2>/dev/null
  wait "$start_pid" 2>/dev/null
  start_pid=
}
racer=
trap 'stop_started; [ -z "$racer" ] || kill "$racer" 2>/dev/null; world_end' EXIT

# 1. A build error is shown, and nothing starts.
overlay_tree
echo "this is not C++" >"$tree/generated/embedded_anchor.cc"
env -u SUDO_USER "$start" "$tree" >"$work/broken.log" 2>&1
check "a failed build fails start" [ $? -ne 0 ]
check "the compiler's error is shown" shows "$work/broken.log" "embedded_anchor.cc"
check "the build's failure is shown" shows "$work/broken.log" "FAILED:"
check "nothing was started" [ ! -S "$socket" ]

# 2. Root, not through sudo: builds as root, installs the client, runs the helper.
overlay_tree
check "root: the helper answers" start_in_background "$work/root.log" -u SUDO_USER
check "root: cmake's output is shown" shows "$work/root.log" "Build files have been written to: $tree"
check "root: the helper's start is shown" shows "$work/root.log" "ulmik-helper: starting"
check "root: the client installed setgid" \
  [ "$(stat -c '%U %g %a' "$tree/tools/ulmik-helper-client")" = "root $client_gid 2755" ]
check "root: nobody's ping is admitted" pings_as_nobody
stop_started

# 3. Through sudo: the tree must be the invoking user's ...
overlay_tree
SUDO_USER=nobody "$start" "$tree" >"$work/foreign.log" 2>&1
check "sudo: a tree of another user is refused" [ $? -ne 0 ]
check "sudo: and says whose it is" shows "$work/foreign.log" "$tree belongs to root, not to nobody"
# ... and stays the user's: the build runs as that user.
chown -R nobody: "$tree"
rm "$tree/tools/ulmik-helperctl"  # made again by the build, so by its user
check "sudo: the helper answers" start_in_background "$work/sudo.log" SUDO_USER=nobody "$nobody_cache"
check "sudo: the build is shown" shows "$work/sudo.log" "Linking CXX executable tools/ulmik-helperctl"
only_client_is_roots() {
  local others
  others=$(find "$tree" ! -user nobody)
  [ "$others" = "$tree/tools/ulmik-helper-client" ] || { echo "  not nobody's: $others"; false; }
}
check "sudo: only the installed client is root's" only_client_is_roots
daemon_dir=$(dirname "$(readlink "/proc/$(pgrep -P "$start_pid" -x ulmik-helper)/exe")")
check "sudo: the helper runs from a copy in a directory of root's" \
  [ "$(stat -c '%u %a' "$daemon_dir")" = "0 700" ]
check "sudo: nobody's ping is admitted" pings_as_nobody
stop_started
check "sudo: the helper's copy is removed when it stops" [ ! -e "$daemon_dir" ]

# 4. A user: builds as itself, then hands the rest to sudo (a stand-in
#    here, which records how it was called).
mkdir -p "$work/stand-in" && chmod 1777 "$work/stand-in"
printf '#!/bin/sh\necho "$*" >%s/stand-in/sudo.args\n' "$work" >"$work/stand-in/sudo"
chmod 755 "$work/stand-in/sudo"
rm "$tree/tools/ulmik-helperctl"
as_nobody env PATH="$work/stand-in:$PATH" "$nobody_cache" "$start" "$tree" >"$work/user.log" 2>&1
check "user: start ends in sudo" [ $? -eq 0 ]
check "user: sudo runs start on the same tree" [ "$(cat "$work/stand-in/sudo.args" 2>/dev/null)" = "$start $tree" ]
check "user: built as the user" [ "$(stat -c %U "$tree/tools/ulmik-helperctl")" = nobody ]
check "user: says why root is asked for" shows "$work/user.log" "root installs the client setgid and runs the helper"

# 5. The tree's owner races root's installation of the client: the steps
#    of start from the owner's uid to the daemon, over and over, while
#    nobody swaps the client for a link to a root-only file and renames
#    root's private directory, putting a link to a directory of root's in
#    its place. Root's file and directory stay as they were.
secret=$work/secret
echo "root's" >"$secret" && chmod 600 "$secret"
mkdir -m 700 "$work/roots"
steps=$(sed -n '/^uid=\$(id -u/,/^# The daemon runs as root/p' "$start")
(exec setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '
  cd "$1/tools" && : >real || exit 1
  while :; do
    cp -f real f.tmp 2>/dev/null; mv -f f.tmp ulmik-helper-client
    for d in .start-client.*; do [ -d "$d" ] && mv -T "$d" "moved$d" 2>/dev/null && ln -sfn "$3" "$d"; done
    ln -sfn "$2" l.tmp; mv -fT l.tmp ulmik-helper-client
  done' racer "$tree" "$secret" "$work/roots") &
racer=$!
for _ in $(seq 300); do
  (build=$tree builder=nobody group=$client_group; eval "$steps") >/dev/null 2>&1
done
kill "$racer"; wait "$racer" 2>/dev/null
check "race: the root-only file keeps its owner and mode" [ "$(stat -c '%u:%g %a' "$secret")" = "0:0 600" ]
check "race: nothing lands in root's directory" [ -z "$(ls -A "$work/roots")" ]

umount "$tree"
checks_done "scripts/start"

#!/bin/bash
# The Debian package made from this build, installed, used, removed and
# purged in a private world: writable overlays on /usr, /etc and /var
# (dpkg's database, systemd's unit state, logs, caches), a private /run, all
# inside `unshare --mount --propagation private`. The machine's own files
# are read again at the end, with the overlays gone, and must be unchanged.
#   unshare --mount --propagation private deb_install_test.sh SOURCE_DIR BUILD_DIR
set -u
export LC_ALL=C.UTF-8
source_dir=$1 build=$2

[ "$(id -u)" = 0 ] || { echo "SKIP: installing a package needs root"; exit 77; }
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(setting CMAKE_INSTALL_PREFIX)
if [ "$prefix" != /usr ]; then
  echo "SKIP: this build installs under $prefix; a package is made from a build for /usr"
  exit 77
fi
group=$(setting ULMIK_CLIENT_GROUP)
requirement=$(setting ULMIK_CLIENT_REQUIREMENT)
code_identifier=$(setting ULMIK_CLIENT_CODE_IDENTIFIER)
# socket, object_path, interface, ...: the wire contract as the build has it.
eval "$("$build/src/contract/ulmik-contract-values")"
identity=$build/dev-identity
client=/usr/libexec/ulmik-helper-client
started=$(date +%s)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...: the command must succeed
  local description=$1
  shift
  "$@" >/dev/null 2>&1 || fail "$description"
}

# The machine's own state, read before anything is laid over it.
real_files=(/var/lib/dpkg/status /var/lib/dpkg/statoverride /etc/group /etc/gshadow)
real_before=$(sha256sum "${real_files[@]}")
real_installed_before=$(ls -d /usr/libexec/ulmik-helper /usr/bin/ulmik-helperctl /lib/systemd/system/ulmik-helper.socket 2>&1)

work=$(mktemp -d /tmp/ulmik-deb.XXXXXX)
chmod 755 "$work"
overlays=""
helper_pid=""
cleanup() {
  [ -z "$helper_pid" ] || { kill "$helper_pid" 2>/dev/null; wait "$helper_pid" 2>/dev/null; }
  for dir in $overlays; do umount -l "$dir" || return; done
  rm -rf "$work"
}
trap cleanup EXIT

deb=$("$source_dir/packaging/make-package" "$build" "$work/package" 2>"$work/package.log") || {
  cat "$work/package.log"
  echo "FAIL: packaging/make-package"
  exit 1
}
echo "packaged $(basename "$deb") in $(($(date +%s) - started)) s"

find /usr -xdev -type d | sort >"$work/usr-dirs"

# The private world. The upper directories take every write dpkg and its
# maintainer scripts make.
for dir in usr etc var; do
  mkdir -p "$work/$dir.upper" "$work/$dir.work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/$dir.upper,workdir=$work/$dir.work" "/$dir" ||
    { echo "FAIL: overlay on /$dir"; exit 1; }
  overlays="/$dir $overlays"
done
mount -t tmpfs -o mode=0755 tmpfs /run || { echo "FAIL: private /run"; exit 1; }
overlays="/run $overlays"
# No systemd runs here (no /run/systemd/system): postinst enables the socket
# but does not start it, as on a machine booted without systemd.

# As on a machine that never had it: no group, no override, no package.
if dpkg-query -W ulmik-helper >/dev/null 2>&1; then dpkg -P ulmik-helper >/dev/null; fi
if dpkg-statoverride --list "$client" >/dev/null; then dpkg-statoverride --remove "$client"; fi
if getent group "$group" >/dev/null; then groupdel "$group" || { echo "FAIL: cannot remove $group here"; exit 1; }; fi
# The man-db trigger would re-index every page of the machine: not ours to test.
rm -f /var/lib/man-db/auto-update
# The stand-in tool the helper runs.
printf '#!/bin/sh\necho "cpuctl $*"\n' >/usr/bin/cpuctl
chmod 755 /usr/bin/cpuctl
usr_before=$(cd "$work/usr.upper" && find . ! -type d | sort)

# --- installed
dpkg -i "$deb" >"$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log"; fail "dpkg -i"; }

group_line=$(getent group "$group")
[ -n "$group_line" ] || fail "postinst did not create the group $group"
[ -z "${group_line##*:}" ] || fail "the group has members: $group_line"
gid=$(echo "$group_line" | cut -d: -f3)
[ "$gid" -lt 1000 ] || fail "the group is not a system group (gid $gid)"
[ "$(stat -c '%U:%G %a' "$client")" = "root:$group 2755" ] ||
  fail "client installed as $(stat -c '%U:%G %a' "$client"), wanted root:$group 2755"
[ "$(dpkg-statoverride --list "$client")" = "root $group 2755 $client" ] ||
  fail "statoverride: '$(dpkg-statoverride --list "$client")'"
[ "$(readlink /etc/systemd/system/sockets.target.wants/ulmik-helper.socket)" = /lib/systemd/system/ulmik-helper.socket ] ||
  fail "the socket unit is not enabled"
grep -qx "ExecStart=/usr/libexec/ulmik-helper" /lib/systemd/system/ulmik-helper.service ||
  fail "the service does not start the installed helper"
for file in /usr/libexec/ulmik-helper /usr/bin/ulmik-helperctl /usr/bin/ulmik-codesign \
  /usr/share/doc/ulmik-helper/README.md "/usr/share/dbus-1/interfaces/$interface.xml" \
  /usr/share/bash-completion/completions/ulmik-helperctl /usr/share/bash-completion/completions/ulmik-codesign; do
  [ -f "$file" ] || fail "$file not installed"
done
# The client library: known to the loader (the ldconfig trigger ran) and to pkg-config.
ldconfig -p | grep -q 'libulmik-client\.so\.1 ' || fail "ldconfig does not list libulmik-client"
pkg-config --exists ulmik-client || fail "pkg-config does not find ulmik-client"
depends=$(dpkg-query -W -f='${Depends}' ulmik-helper)
for library in libc6 libicu libssl3 libsystemd0; do
  case $depends in *"$library"*) ;; *) fail "Depends lacks $library: $depends" ;; esac
done

# The package's client carries a signature the packaged helper admits, also
# after the package's stripping.
check "the installed client verifies against the build's CA" \
  /usr/bin/ulmik-codesign verify --anchor "$identity/dev-ca.pem" --requirement "$requirement" "$client"
check "the installed helper would admit the installed client" /usr/bin/ulmik-codesign verify --helper "$client"
readelf -S /usr/libexec/ulmik-helper | grep -q '\.debug_info' && fail "the daemon was not stripped"

# --- used: the installed helper started by hand on the private /run.
cd /
/usr/libexec/ulmik-helper 2>>"$work/helper.log" &
helper_pid=$!
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  sleep 0.1
done
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
check "ping as root" /usr/bin/ulmik-helperctl ping
check "ping as nobody" as_nobody /usr/bin/ulmik-helperctl ping
if ! out=$(as_nobody /usr/bin/ulmik-helperctl run /usr/bin/cpuctl list 2>&1) || [ "$out" != "cpuctl list" ]; then
  fail "run /usr/bin/cpuctl list as nobody: $out"
fi

# The installed interface description is what the running helper answers,
# names of the arguments included.
cp /usr/bin/busctl "$work/busctl"
"$build/tools/ulmik-codesign" sign --cert "$identity/dev-team.pem" --key "$identity/dev-team.key" \
  --identifier "$code_identifier" "$work/busctl" >/dev/null
chown "root:$group" "$work/busctl" && chmod 2755 "$work/busctl"
interface_element() { sed -n "/<interface name=\"$interface\">/,/<\/interface>/p"; }
live=$("$work/busctl" --address="unix:path=$socket" introspect --xml-interface "$interface" "$object_path" |
  interface_element)
installed=$(interface_element <"/usr/share/dbus-1/interfaces/$interface.xml")
[ -n "$live" ] && [ "$live" = "$installed" ] ||
  fail "installed interface description differs from the live one:$(diff <(echo "$installed") <(echo "$live"))"
for name in path arguments standardInput status standardOutput standardError; do
  grep -q "name=\"$name\"" <<<"$installed" || fail "the description lacks the argument name $name"
done

kill "$helper_pid" && wait "$helper_pid" 2>/dev/null
helper_pid=""

# Manual pages, by file and by name, and the completion.
for page in man8/ulmik-helper.8 man1/ulmik-helperctl.1 man1/ulmik-codesign.1; do
  name=$(basename "$page" | cut -d. -f1)
  man -l "/usr/share/man/$page" 2>/dev/null | grep -q "$name" || fail "man -l /usr/share/man/$page"
done
MANWIDTH=100 man -P cat ulmik-helperctl 2>/dev/null | grep -q "ulmik-helperctl run" || fail "man ulmik-helperctl"
bash -c '. /usr/share/bash-completion/completions/ulmik-helperctl && complete -p ulmik-helperctl' >/dev/null 2>&1 ||
  fail "the installed completion does not register"

# --- installed again over itself (as an upgrade is): an administrator's own
# override of the client's mode is kept, and so is the socket's enablement.
dpkg-statoverride --remove "$client"
dpkg-statoverride --update --add root "$group" 2750 "$client"
dpkg -i "$deb" >"$work/dpkg-reinstall.log" 2>&1 || { cat "$work/dpkg-reinstall.log"; fail "dpkg -i again"; }
[ "$(stat -c '%U:%G %a' "$client")" = "root:$group 2750" ] ||
  fail "the administrator's override was not kept: $(stat -c '%U:%G %a' "$client")"
[ -L /etc/systemd/system/sockets.target.wants/ulmik-helper.socket ] || fail "the socket unit is no longer enabled"

# --- removed: the files go; the group and the client's override stay until purge.
dpkg -r ulmik-helper >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; fail "dpkg -r"; }
for file in /usr/libexec/ulmik-helper "$client" /usr/bin/ulmik-helperctl /lib/systemd/system/ulmik-helper.socket; do
  [ ! -e "$file" ] || fail "$file left after dpkg -r"
done
[ "$(dpkg-query -W -f='${Status}' ulmik-helper)" = "deinstall ok config-files" ] ||
  fail "status after dpkg -r: $(dpkg-query -W -f='${Status}' ulmik-helper)"

# --- purged: nothing of the package is left anywhere in the three trees.
dpkg -P ulmik-helper >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; fail "dpkg -P"; }
[ -z "$(dpkg-statoverride --list "$client")" ] || fail "the statoverride is left after dpkg -P"
left=$(find "$work/usr.upper" "$work/etc.upper" "$work/var.upper" -name '*ulmik*')
[ -z "$left" ] || fail "left after dpkg -P: $left"
# Directories of /usr that took files were copied up and stay there;
# nothing else may.
usr_after=$(cd "$work/usr.upper" && find . ! -type d | sort)
[ "$usr_after" = "$usr_before" ] ||
  fail "/usr changed by install and purge: $(diff <(echo "$usr_before") <(echo "$usr_after"))"
new_dirs=$(cd "$work/usr.upper" && find . -type d | sed 's|^\.|/usr|' | sort | comm -23 - "$work/usr-dirs")
[ -z "$new_dirs" ] || fail "directories left in /usr: $new_dirs"
status=$(dpkg-query -W -f='${Status}' ulmik-helper 2>/dev/null)
case $status in "" | *" not-installed") ;; *) fail "status after dpkg -P: $status" ;; esac
# Kept on purge by decision, still without members.
group_line=$(getent group "$group")
[ -n "$group_line" ] && [ -z "${group_line##*:}" ] || fail "the group after purge: '$group_line'"

# --- the machine's own files, with the overlays gone.
# Lazily: umount itself runs from the overlay on /usr.
for dir in $overlays; do umount -l "$dir" || fail "umount $dir"; done
overlays=""
[ "$(sha256sum "${real_files[@]}")" = "$real_before" ] || fail "the machine's own dpkg database or group files changed"
[ "$(ls -d /usr/libexec/ulmik-helper /usr/bin/ulmik-helperctl /lib/systemd/system/ulmik-helper.socket 2>&1)" = \
  "$real_installed_before" ] || fail "the machine's own /usr or /lib changed"

echo "install, use, remove and purge in $(($(date +%s) - started)) s"
[ "$failures" -eq 0 ] && echo "the package installs, serves and leaves nothing behind"
exit "$failures"

#!/bin/bash
# The Debian packages made from this build (ulmik-helper, libulmik-client1,
# libulmik-client-dev, ulmik-cpuctl), checked by lintian, then installed,
# used, installed again, upgraded, removed and purged in a private world: writable overlays on /usr, /etc and /var
# (dpkg's database, systemd's unit state, logs, caches), a private /run, all
# inside `unshare --mount --propagation private`, with a fake processor
# tree over /sys/devices/system/cpu for the installed cpuctl. The machine's
# own files are read again at the end, with the overlays gone, and must be
# unchanged.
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
helper_identifier=$(setting ULMIK_HELPER_IDENTIFIER)
requirement=$(setting ULMIK_CLIENT_REQUIREMENT)
code_identifier=$(setting ULMIK_CLIENT_CODE_IDENTIFIER)
# socket, object_path, interface, ...: the wire contract as the build has it.
eval "$("$build/src/contract/ulmik-contract-values")"
identity=$build/dev-identity
client=/usr/libexec/ulmik-helper-client
packages=(ulmik-helper libulmik-client1 libulmik-client-dev ulmik-cpuctl)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")-$(setting ULMIK_PACKAGE_REVISION)
newer=${version%-*}-$((${version##*-} + 1))
libdir=/usr/$(setting CMAKE_INSTALL_LIBDIR)
# An administrator's own polkit rule: the place and name one would choose.
admin_rule=/etc/polkit-1/rules.d/50-ulmik-helper.rules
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
real_paths=(/usr/libexec/ulmik-helper /usr/bin/ulmik-helperctl /lib/systemd/system/ulmik-helper.socket /usr/bin/cpuctl
  "$libdir/libulmik-client.so.1" "$admin_rule" /sys/devices/system/cpu/present)
real_installed_before=$(ls -ld "${real_paths[@]}" 2>&1)

work=$(mktemp -d /tmp/ulmik-deb.XXXXXX)
chmod 755 "$work"
overlays=""
helper_pid=""
cleanup() {
  local pid
  for pid in $helper_pid ${polkitd_pid:-} ${bus_pid:-}; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  for dir in $overlays; do umount -l "$dir" || return; done
  rm -rf "$work"
}
trap cleanup EXIT

mapfile -t debs < <("$source_dir/packaging/make-package" "$build" "$work/package" 2>"$work/package.log")
for package in "${packages[@]}"; do
  [ -f "$work/package/${package}_${version}_$(dpkg --print-architecture).deb" ] || {
    cat "$work/package.log"
    echo "FAIL: packaging/make-package did not make $package $version (made: ${debs[*]})"
    exit 1
  }
done
echo "packaged ${#debs[@]} packages in $(($(date +%s) - started)) s"

# lintian: no error and no warning; what is left of either is overridden,
# with its reason, in packaging/debian/lintian/.
lintian --tag-display-limit 0 --fail-on error,warning "${debs[@]}" >"$work/lintian.log" 2>&1 ||
  fail "lintian: $(grep -v 'running with root privileges' "$work/lintian.log")"
echo "lintian in $(($(date +%s) - started)) s"

# The same packages one Debian revision later, as an upgrade brings them:
# repacked with the newer version (the -dev's exact dependency too).
mkdir "$work/newer"
for deb in "${debs[@]}"; do
  tree=$work/newer/tree
  dpkg-deb -R "$deb" "$tree"
  sed -i "s/\b$version\b/$newer/g" "$tree/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$tree" "$work/newer/$(basename "${deb/_${version}_/_${newer}_}")" >/dev/null ||
    { echo "FAIL: repacking $deb as $newer"; exit 1; }
  rm -rf "$tree"
done
newer_debs=("$work"/newer/*.deb)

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
for package in "${packages[@]}"; do
  if dpkg-query -W "$package" >/dev/null 2>&1; then dpkg -P "$package" >/dev/null; fi
done
if dpkg-statoverride --list "$client" >/dev/null; then dpkg-statoverride --remove "$client"; fi
if getent group "$group" >/dev/null; then groupdel "$group" || { echo "FAIL: cannot remove $group here"; exit 1; }; fi
# The man-db trigger would re-index every page of the machine: not ours to test.
rm -f /var/lib/man-db/auto-update
# The processors the installed cpuctl sees.
cpu=/sys/devices/system/cpu
mount -t tmpfs -o mode=0755 tmpfs "$cpu" || { echo "FAIL: a fake $cpu"; exit 1; }
overlays="$cpu $overlays"
printf '0-2\n' >"$cpu/present"
printf '0-2\n' >"$cpu/online"
mkdir "$cpu/cpu0" "$cpu/cpu1" "$cpu/cpu2"
echo 1 >"$cpu/cpu1/online"
echo 1 >"$cpu/cpu2/online"
usr_before=$(cd "$work/usr.upper" && find . ! -type d | sort)

# --- installed
dpkg -i "${debs[@]}" >"$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log"; fail "dpkg -i"; }
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status} ${Version}' "$package")" = "install ok installed $version" ] ||
    fail "$package: $(dpkg-query -W -f='${Status} ${Version}' "$package" 2>&1)"
  for file in copyright changelog.Debian.gz; do
    [ -f "/usr/share/doc/$package/$file" ] || fail "$package has no /usr/share/doc/$package/$file"
  done
done
gzip -dc /usr/share/doc/ulmik-helper/changelog.Debian.gz | head -n 1 | grep -q "($version)" ||
  fail "the changelog's newest entry is not $version"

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
# Which package holds what: package | files it must hold.
while IFS='|' read -r package files; do
  held=$(dpkg -L "$package")
  for file in $files; do
    grep -qx "$file" <<<"$held" || fail "$package does not hold $file"
    [ -e "$file" ] || fail "$file not installed"
  done
done <<HOLDS
ulmik-helper|/usr/libexec/ulmik-helper $client /usr/bin/ulmik-helperctl /usr/libexec/ulmik-helperctl-policy /usr/bin/ulmik-codesign /usr/share/doc/ulmik-helper/README.md /usr/share/dbus-1/interfaces/$interface.xml /usr/share/bash-completion/completions/ulmik-helperctl /usr/share/bash-completion/completions/ulmik-codesign /usr/share/man/man8/ulmik-helper.8.gz /usr/share/man/man1/ulmik-helperctl.1.gz /usr/share/man/man1/ulmik-helperctl-policy.1.gz /usr/share/man/man1/ulmik-codesign.1.gz
libulmik-client1|$libdir/libulmik-client.so.1 $libdir/libulmik-client.so.${version%-*}
libulmik-client-dev|$libdir/libulmik-client.so $libdir/libulmik-client.a $libdir/pkgconfig/ulmik-client.pc /usr/include/ulmik/client.h /usr/include/ulmik/client.hpp
ulmik-cpuctl|/usr/bin/cpuctl /usr/share/man/man8/cpuctl.8.gz
HOLDS
# The README's documents beside it, as in the source, so that its links resolve.
for document in "$source_dir"/docs/*.md; do
  installed=/usr/share/doc/ulmik-helper/docs/${document##*/}
  dpkg -L ulmik-helper | grep -qx "$installed" || fail "ulmik-helper does not hold $installed"
  cmp -s "$document" "$installed" || fail "$installed is not docs/${document##*/}"
done
for package in ulmik-helper libulmik-client1 ulmik-cpuctl; do
  dpkg -L "$package" | grep -q -e '/include/' -e '\.a$' -e 'libulmik-client\.so$' && fail "$package holds development files"
done
[ "$(readelf -d "$libdir/libulmik-client.so.1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')" = libulmik-client.so.1 ] ||
  fail "the library's SONAME is not libulmik-client.so.1"
readelf -S "$libdir/libulmik-client.a" | grep -q '\.debug_' && fail "the static archive keeps its debug information"
# The client library: known to the loader (the ldconfig trigger ran) and to pkg-config.
ldconfig -p | grep -q 'libulmik-client\.so\.1 ' || fail "ldconfig does not list libulmik-client"
pkg-config --exists ulmik-client || fail "pkg-config does not find ulmik-client"
# Dependencies: package | what Depends must name.
while IFS='|' read -r package wanted; do
  depends=$(dpkg-query -W -f='${Depends}' "$package")
  for dependency in $wanted; do
    case $depends in *"${dependency//_/ }"*) ;; *) fail "$package: Depends lacks ${dependency//_/ }: $depends" ;; esac
  done
done <<DEPENDS
ulmik-helper|passwd libc6 libicu libssl3 libsystemd0
libulmik-client1|libc6
libulmik-client-dev|libulmik-client1_(=_$version)
ulmik-cpuctl|libc6
DEPENDS

# The package's client carries a signature the packaged helper admits, also
# after the package's stripping.
check "the installed client verifies against the build's CA" \
  /usr/bin/ulmik-codesign verify --anchor "$identity/dev-ca.pem" --requirement "$requirement" "$client"
check "the installed helper would admit the installed client" /usr/bin/ulmik-codesign verify --helper "$client"
readelf -S /usr/libexec/ulmik-helper | grep -q '\.debug_info' && fail "the daemon was not stripped"

# --- used: the installed helper started by hand on the private /run, with
# a system bus and polkitd of its own there: the installed actions file
# decides, and a test rule lets nobody park processors (as an
# administrator's rule would).
cd /
bus_pid="" polkitd_pid=""
mkdir -p /run/dbus /etc/polkit-1/rules.d
echo 'polkit.addRule(function(action, subject) {
  if (action.id == "'"$helper_identifier"'.cpu-change" && subject.user == "nobody") return polkit.Result.YES;
});' >/etc/polkit-1/rules.d/10-deb-test.rules
chmod 644 /etc/polkit-1/rules.d/10-deb-test.rules
# The test worlds' system bus: everyone may call, only polkitd may own its name.
dbus-daemon --config-file="$source_dir/tests/e2e/system-bus.conf" --nofork --nopidfile 2>>"$work/dbus.log" &
bus_pid=$!
for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
/usr/lib/polkit-1/polkitd --no-debug >>"$work/polkitd.log" 2>&1 &
polkitd_pid=$!
gdbus wait --system --timeout 60 org.freedesktop.PolicyKit1 ||
  { echo "FAIL: invalid set-up: no polkitd on the test's bus: $(cat "$work/dbus.log" "$work/polkitd.log")"; exit 1; }
/usr/libexec/ulmik-helper 2>>"$work/helper.log" &
helper_pid=$!
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  sleep 0.1
done
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
check "ping as root" /usr/bin/ulmik-helperctl ping
check "ping as nobody" as_nobody /usr/bin/ulmik-helperctl ping
# check and rules run the installed policy program, in libexec.
check "check as nobody" as_nobody /usr/bin/ulmik-helperctl check /usr/bin/cpuctl list
if ! out=$(as_nobody /usr/bin/ulmik-helperctl run /usr/bin/cpuctl list 2>&1) ||
  [ "$out" != $'0 online\n1 online\n2 online' ]; then
  fail "run /usr/bin/cpuctl list as nobody: $out"
fi
as_nobody /usr/bin/ulmik-helperctl run /usr/bin/cpuctl offline 2 >/dev/null 2>&1 ||
  fail "run /usr/bin/cpuctl offline 2 as nobody"
[ "$(cat "$cpu/cpu2/online")" = 0 ] || fail "the installed cpuctl did not take processor 2 offline"
# What no rule grants needs an administrator, and with no agent to ask
# one it is refused before anything is looked up.
out=$(as_nobody /usr/bin/ulmik-helperctl run --no-ask-password /usr/sbin/diskutil eraseDisk APFS Data GPT disk9 2>&1)
case $out in
  *"not_authorized: "*"$helper_identifier.disk-erase"*) ;;
  *) fail "an erase as nobody is refused by the installed policy: $out" ;;
esac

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
kill "$polkitd_pid" "$bus_pid" && wait "$polkitd_pid" "$bus_pid" 2>/dev/null
polkitd_pid="" bus_pid=""
rm /etc/polkit-1/rules.d/10-deb-test.rules

# Manual pages, compressed, by file and by name, and the completion.
for page in $(dpkg -L "${packages[@]}" | grep '^/usr/share/man/.*\.gz$'); do
  name=$(basename "$page" | cut -d. -f1)
  man -l "$page" 2>/dev/null | grep -q "$name" || fail "man -l $page"
  [ "$(gzip -dc "$page" | gzip -9n | cmp - "$page" && echo same)" = same ] || fail "$page is not compressed with gzip -9n"
done
MANWIDTH=100 man -P cat ulmik-helperctl 2>/dev/null | grep -q "ulmik-helperctl run" || fail "man ulmik-helperctl"
MANWIDTH=100 man -P cat 8 cpuctl 2>/dev/null | grep -q "cpuctl offline" || fail "man 8 cpuctl"
bash -c '. /usr/share/bash-completion/completions/ulmik-helperctl && complete -p ulmik-helperctl' >/dev/null 2>&1 ||
  fail "the installed completion does not register"

# --- installed again over itself, then upgraded to a newer revision: an
# administrator's own override of the client's mode is kept, so are their
# polkit rule and the socket's enablement.
dpkg-statoverride --remove "$client"
dpkg-statoverride --update --add root "$group" 2750 "$client"
mkdir -p "$(dirname "$admin_rule")"
echo '// local: members of wheel may park processors' >"$admin_rule"
rule_before=$(sha256sum "$admin_rule")
for step in "again:${debs[*]}" "upgraded:${newer_debs[*]}"; do
  name=${step%%:*}
  read -ra step_debs <<<"${step#*:}"
  dpkg -i "${step_debs[@]}" >"$work/dpkg-$name.log" 2>&1 || { cat "$work/dpkg-$name.log"; fail "dpkg -i ($name)"; }
  [ "$(stat -c '%U:%G %a' "$client")" = "root:$group 2750" ] ||
    fail "$name: the administrator's override was not kept: $(stat -c '%U:%G %a' "$client")"
  [ "$(sha256sum "$admin_rule" 2>&1)" = "$rule_before" ] || fail "$name: the administrator's polkit rule changed"
  [ -L /etc/systemd/system/sockets.target.wants/ulmik-helper.socket ] || fail "$name: the socket unit is no longer enabled"
done
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status} ${Version}' "$package")" = "install ok installed $newer" ] ||
    fail "$package after the upgrade: $(dpkg-query -W -f='${Status} ${Version}' "$package" 2>&1)"
done

# --- removed: the files go; the group and the client's override stay until purge.
dpkg -r "${packages[@]}" >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; fail "dpkg -r"; }
for file in /usr/libexec/ulmik-helper "$client" /usr/bin/ulmik-helperctl /usr/libexec/ulmik-helperctl-policy \
  /lib/systemd/system/ulmik-helper.socket /usr/bin/cpuctl "$libdir/libulmik-client.so.1" "$libdir/libulmik-client.a"; do
  [ ! -e "$file" ] || fail "$file left after dpkg -r"
done
[ "$(dpkg-query -W -f='${Status}' ulmik-helper)" = "deinstall ok config-files" ] ||
  fail "status after dpkg -r: $(dpkg-query -W -f='${Status}' ulmik-helper)"

# --- purged: nothing of the package is left anywhere in the three trees.
dpkg -P "${packages[@]}" >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; fail "dpkg -P"; }
[ -z "$(dpkg-statoverride --list "$client")" ] || fail "the statoverride is left after dpkg -P"
# The administrator's rule is theirs, not the package's: it stays.
[ "$(sha256sum "$admin_rule" 2>&1)" = "$rule_before" ] || fail "the administrator's polkit rule is gone after dpkg -P"
rm "$admin_rule"
left=$(find "$work/usr.upper" "$work/etc.upper" "$work/var.upper" -name '*ulmik*')
[ -z "$left" ] || fail "left after dpkg -P: $left"
# Directories of /usr that took files were copied up and stay there;
# nothing else may.
usr_after=$(cd "$work/usr.upper" && find . ! -type d | sort)
[ "$usr_after" = "$usr_before" ] ||
  fail "/usr changed by install and purge: $(diff <(echo "$usr_before") <(echo "$usr_after"))"
new_dirs=$(cd "$work/usr.upper" && find . -type d | sed 's|^\.|/usr|' | sort | comm -23 - "$work/usr-dirs")
[ -z "$new_dirs" ] || fail "directories left in /usr: $new_dirs"
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)
  case $status in "" | *" not-installed") ;; *) fail "$package: status after dpkg -P: $status" ;; esac
done
# Kept on purge by decision, still without members.
group_line=$(getent group "$group")
[ -n "$group_line" ] && [ -z "${group_line##*:}" ] || fail "the group after purge: '$group_line'"

# --- the machine's own files, with the overlays gone.
# Lazily: umount itself runs from the overlay on /usr.
for dir in $overlays; do umount -l "$dir" || fail "umount $dir"; done
overlays=""
[ "$(sha256sum "${real_files[@]}")" = "$real_before" ] || fail "the machine's own dpkg database or group files changed"
[ "$(ls -ld "${real_paths[@]}" 2>&1)" = "$real_installed_before" ] ||
  fail "the machine's own /usr, /lib, /etc or processors changed"

echo "lintian, install, use, upgrade, remove and purge in $(($(date +%s) - started)) s"
[ "$failures" -eq 0 ] && echo "the packages are lintian-clean, install, serve, upgrade and leave nothing behind"
exit "$failures"

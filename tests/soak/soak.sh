#!/bin/sh
# Runs the soak and fault suite against the real daemon in a private mount
# namespace with stand-in tools (started by ctest through unshare).
#   soak.sh BUILD_DIR
set -u
build=$1
mount -t tmpfs tmpfs /run
work=/run/ulmik-soak
mkdir -p "$work/bin" "$work/sbin"
cat > "$work/bin/cpuctl" <<'TOOL'
#!/bin/sh
case "$1 $2" in
  "online 1010") sleep 0.3; echo slow ;;
  "offline 1020") trap '' TERM; exec sleep 120 ;;
  "offline 1019") sleep 120 & exit 0 ;;
  "offline 1018") exec cat /dev/zero ;;
  "offline 1016") exec head -c 70000000 /dev/zero ;;
  "offline 1017") exit 3 ;;
  *) echo "cpuctl $*" ;;
esac
TOOL
cat > "$work/sbin/diskutil" <<'TOOL'
#!/bin/sh
wc -c | tr -d ' '
TOOL
chmod 755 "$work/bin/cpuctl" "$work/sbin/diskutil"
mount -t overlay overlay -o "lowerdir=$work/bin:/usr/bin" /usr/bin
mount -t overlay overlay -o "lowerdir=$work/sbin:/usr/sbin" /usr/sbin
"$build/src/ulmik-helper" 2>"$work/helper.log" &
helper=$!
socket=/run/com.ulmik.app.PrivilegedHelper.sock
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
"$build/tests/soak" "$socket" "$helper" "$build/tests/soak.unsigned"
rc=$?
kill "$helper"; wait "$helper" 2>/dev/null
refusals=$(grep -c 'rejected connection from unauthorized client' "$work/helper.log")
echo "helper logged $refusals refusals"
[ "$rc" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$rc"

#!/bin/bash
# Runs the soak and fault suite against the real daemon in a private mount
# namespace with stand-in tools (started by ctest through unshare). The soak
# program is installed as the client is (signed, setgid to the client
# group), so that the helper admits it.
#   soak.sh BUILD_DIR
set -u
. "$(dirname "$0")/../e2e/world.sh"
. "$(dirname "$0")/../e2e/polkit_world.sh"
world_enter "$1" /run/ulmik-soak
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
world_tools
polkit_world_allow_all  # a build whose daemon asks polkit: everything authorized
install_client "$build/tests/soak" "$bin/soak"
# Not setgid: the flooders run it as nobody, without the client group.
cp "$build/tests/soak.unsigned" "$work/soak.unsigned"
helper_start
"$bin/soak" "$socket" "$helper_pid" "$work/soak.unsigned"
rc=$?
helper_stop
refusals=$(grep -c 'rejected connection from unauthorized client' "$work/helper.log")
# Every refusal is the unsigned flooders', at the group check: none of them
# got as far as having its file hashed.
beyond_group=$(grep 'code signing requirement not met' "$work/helper.log" | grep -vc ': -67063$')
echo "helper logged $refusals refusals, $beyond_group of them past the group check"
if [ "$refusals" = 0 ] || [ "$beyond_group" != 0 ]; then
  echo "FAIL: the flood was not refused at the group check"
  grep 'requirement not met' "$work/helper.log" | grep -v ': -67063$' | head -n 5
  rc=1
fi
[ "$rc" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$rc"

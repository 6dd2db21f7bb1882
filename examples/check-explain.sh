#!/bin/sh
# Why the command policy refuses a request, and what it allows: the same
# policy code the helper runs, locally, without the helper.
#   examples/check-explain.sh [build/tools/ulmik-helperctl]
ctl=${1:-build/tools/ulmik-helperctl}
"$ctl" check --explain /usr/sbin/diskutil apfs unlockVolume disk3s2x -user disk -stdinpassphrase
"$ctl" check --explain /bin/sh -c '/usr/bin/cpuctl offline 2; /usr/bin/cpuctl offline 3'
"$ctl" check --explain /usr/sbin/diskutil apfs unlockVolume disk3s2 -user disk -stdinpassphrase
echo '{"path": "/usr/bin/cpuctl", "arguments": ["offline", "1024"]}' | "$ctl" check --jsonl --explain
"$ctl" rules | grep -e '^/usr/bin/cpuctl' -e '^  o[nf]*line' -e '^  <processor>'

#!/bin/sh
# The check command as an operator runs it: exit codes, "--" and words that
# begin with "-", and the JSON lines mode.
set -u
ctl="$1"
fail=0
expect() {
  want="$1"; shift
  "$ctl" "$@" >/dev/null 2>&1
  got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $* -> exit $got, expected $want"
    fail=1
  fi
}
expect 0 check /usr/bin/cpuctl list
expect 1 check /usr/bin/cpuctl offline -1
expect 0 check /usr/bin/cpuctl offline +5
expect 0 check -- /bin/sh -c '/usr/bin/cpuctl list && /usr/bin/cpuctl offline 3'
expect 0 check /bin/sh -c '/usr/bin/cpuctl list && /usr/bin/cpuctl offline 3'
expect 0 check /usr/sbin/diskutil apfs unlockVolume disk3s2 -user disk -stdinpassphrase
expect 1 check /usr/sbin/diskutil apfs unlockVolume disk3s2 -passphrase secret
expect 1 check /usr/bin/cpuctl --jsonl
expect 2 check
expect 2 check --jsonl /usr/bin/cpuctl list

out=$(printf '%s\n' '{"path": "/usr/bin/cpuctl", "arguments": ["list"]}' 'x' \
      '{"path": "/usr/sbin/diskutil", "arguments": ["verifyDisk", "disk2s1"]}' | "$ctl" check --jsonl)
want='{"allowed": true}
{"error": "expected a JSON object"}
{"allowed": false}'
if [ "$out" != "$want" ]; then
  echo "FAIL: jsonl output:"; echo "$out"
  fail=1
fi

# A line nested a million deep gets an error line, and the next is answered.
out=$({ printf '{"deep": '; printf '%1000000s' '' | tr ' ' '['; printf '\n%s\n' \
      '{"path": "/usr/bin/cpuctl", "arguments": ["list"]}'; } | "$ctl" check --jsonl)
status=$?
want='{"error": "JSON nested too deeply"}
{"allowed": true}'
if [ "$status" != 0 ] || [ "$out" != "$want" ]; then
  echo "FAIL: deeply nested jsonl (exit $status):"; echo "$out"
  fail=1
fi
exit $fail

#!/bin/sh
# The check command as an operator runs it: exit codes, "--" and words that
# begin with "-", the JSON lines mode, --explain and rules (the example
# docs/helperctl.md shows, and its output, which the README shows too), and
# answers that reach an interactive reader one by one.
set -u
ctl="$1"
repo=$(cd "$(dirname "$0")/../.." && pwd)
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
expect 0 check --explain /usr/bin/cpuctl list
expect 1 check --explain /usr/bin/env
expect 2 check --bogus /usr/bin/cpuctl list
expect 0 check --help
expect 0 rules
expect 2 rules extra

# A relative path is read from /, as the helper reads it, from any
# directory: the same answer in /, /usr and /tmp, for both modes.
for dir in / /usr /tmp; do
  for row in "usr/bin/cpuctl|allowed: /usr/bin/cpuctl list (relative paths are read from /)|0" \
             "bin/cpuctl|refused|1" "../usr/bin/cpuctl|allowed|0"; do
    rel=${row%%|*}; rest=${row#*|}; want_text=${rest%|*}; want_status=${rest##*|}
    out=$(cd "$dir" && "$ctl" check --explain "$rel" list 2>&1)
    status=$?
    case "$out" in
      "$want_text"*) ;;
      *) echo "FAIL: in $dir, check --explain $rel list -> $out"; fail=1 ;;
    esac
    [ "$status" = "$want_status" ] || { echo "FAIL: in $dir, check --explain $rel list -> exit $status"; fail=1; }
    out=$(cd "$dir" && printf '{"path": "%s", "arguments": ["list"]}\n' "$rel" | "$ctl" check --jsonl)
    if [ "$want_status" = 0 ]; then want='{"allowed": true}'; else want='{"allowed": false}'; fi
    [ "$out" = "$want" ] || { echo "FAIL: in $dir, jsonl $rel -> $out"; fail=1; }
  done
done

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
# The example of docs/helperctl.md, and the output it and the README show.
out=$("$repo/examples/check-explain.sh" "$ctl")
if [ "$out" != "$(cat "$repo/examples/check-explain.out")" ]; then
  echo "FAIL: examples/check-explain.sh printed:"; echo "$out"
  fail=1
fi

# Without --explain the JSON lines stay as they were; with it, each answer
# carries the reason.
line='{"path": "/usr/bin/env", "arguments": []}'
out=$(echo "$line" | "$ctl" check --jsonl)
[ "$out" = '{"allowed": false}' ] || { echo "FAIL: plain jsonl answer: $out"; fail=1; }
out=$(echo "$line" | "$ctl" check --jsonl --explain)
case "$out" in
  '{"allowed": false, "explain": "path `/usr/bin/env`: not one of the tools'*) ;;
  *) echo "FAIL: explained jsonl answer: $out"; fail=1 ;;
esac

# An interactive reader writes one request and waits for its answer before
# it writes the next: each answer must come while the input stays open.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/in" "$work/out"
"$ctl" check --jsonl <"$work/in" >"$work/out" &
checker=$!
exec 3>"$work/in" 4<"$work/out"
for request in '{"path": "/usr/bin/cpuctl", "arguments": ["list"]}' 'not json' \
               '{"path": "/usr/bin/cpuctl", "arguments": ["offline", "1024"]}'; do
  echo "$request" >&3
  answer=$(timeout 5 sh -c 'IFS= read -r answer && echo "$answer"' <&4)
  if [ -z "$answer" ]; then
    echo "FAIL: no answer to $request while the input stays open"
    fail=1
  fi
done
exec 3>&- 4<&-
wait "$checker" || { echo "FAIL: the interactive check exited $?"; fail=1; }
exit $fail

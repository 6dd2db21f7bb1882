#!/bin/sh
# The build-time check of the client requirement: the build's own text and
# good texts pass; a text that does not compile fails with the setting's
# name and the compiler's reason (the daemon target depends on this check,
# so such a build stops).
#   requirement_check_test.sh ULMIK-REQUIREMENT-CHECK
set -u
check=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$check" || fail "the build's own requirement does not pass"
"$check" 'identifier "com.ulmik.app" and anchor apple generic' || fail "a good text is refused"
for bad in 'identifier "com.ulmik.app" or' 'identifier com.ulmik.app' 'anchor apple' ''; do
  out=$("$check" "$bad" 2>&1); rc=$?
  [ "$rc" = 1 ] || fail "[$bad]: status $rc, wanted 1"
  printf '%s' "$out" | grep -q '^ULMIK_CLIENT_REQUIREMENT does not compile: .* (-6705[12] ' ||
    fail "[$bad]: no message naming the setting and the reason: $out"
done
[ "$failures" = 0 ] && echo "requirement check: every case as expected"
exit "$failures"

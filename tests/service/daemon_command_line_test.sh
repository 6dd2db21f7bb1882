#!/bin/sh
# The daemon's command line: --help and --version answer and exit, any other
# argument is a usage error, and a start without root's rights is refused
# before anything is set up. None of these starts the helper.
#   daemon_command_line_test.sh HELPER VERSION
set -u
helper=$1 version=$2
failures=0
check() {  # description, expected status, actual status, output, expected text
  if [ "$3" -ne "$2" ] || ! printf '%s' "$4" | grep -qF -- "$5"; then
    echo "FAIL: $1: status $3 (wanted $2), output: $4"
    failures=$((failures + 1))
  fi
}

for args in "--help" "-h"; do
  out=$("$helper" $args 2>/dev/null); check "$args" 0 $? "$out" "usage: ulmik-helper [-h | --help | --version]"
done
out=$("$helper" --version 2>/dev/null); check "--version" 0 $? "$out" "ulmik-helper $version"
# Each usage error names the word it did not understand, then the usage.
while IFS='|' read -r args named; do
  # shellcheck disable=SC2086
  out=$("$helper" $args 2>&1 >/dev/null); status=$?
  check "$args" 2 "$status" "$out" "$named"
  check "$args" 2 "$status" "$out" "usage: ulmik-helper"
done <<'EOF'
--bogus|ulmik-helper: unknown option '--bogus'
--foo=1|ulmik-helper: unknown option '--foo=1'
--help --version|ulmik-helper: --help takes no other argument ('--version')
-h x|ulmik-helper: -h takes no other argument ('x')
serve|ulmik-helper: unexpected argument 'serve'
EOF
if [ "$(id -u)" = 0 ]; then
  # A copy nobody can reach, wherever the build tree lies.
  work=$(mktemp -d) && chmod 755 "$work" && cp "$helper" "$work/ulmik-helper" || exit 1
  out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$work/ulmik-helper" 2>&1)
  check "as nobody" 1 $? "$out" "ulmik-helper: must run as root"
  rm -rf "$work"
fi

[ "$failures" -eq 0 ] && echo "daemon command line: every row as expected"
exit "$failures"

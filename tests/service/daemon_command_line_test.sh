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

out=$("$helper" --help 2>/dev/null); check "--help" 0 $? "$out" "usage: ulmik-helper [--help | --version]"
out=$("$helper" --version 2>/dev/null); check "--version" 0 $? "$out" "ulmik-helper $version"
for args in "--bogus" "--help --version" "-h" "serve"; do
  # shellcheck disable=SC2086
  out=$("$helper" $args 2>&1 >/dev/null); check "$args" 2 $? "$out" "usage: ulmik-helper"
done
if [ "$(id -u)" = 0 ]; then
  # A copy nobody can reach, wherever the build tree lies.
  work=$(mktemp -d) && chmod 755 "$work" && cp "$helper" "$work/ulmik-helper" || exit 1
  out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$work/ulmik-helper" 2>&1)
  check "as nobody" 1 $? "$out" "ulmik-helper: must run as root"
  rm -rf "$work"
fi

[ "$failures" -eq 0 ] && echo "daemon command line: every row as expected"
exit "$failures"

# The checks of the shell suites (sourced by them):
#   check NAME CONDITION...   counts a pass, or prints "FAIL: NAME"
#   fails COMMAND...          succeeds when the command fails
#   shows FILE TEXT           FILE holds TEXT, else says so with FILE's tail
#   checks_done [SUITE]       prints the tally; its status is the suite's
#   wait_until SECONDS CONDITION...   succeeds once the condition holds,
#                             fails when it still does not after SECONDS
#                             (a bound for what must happen, never a clock)
failures=0
passed=0
check() {
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else echo "FAIL: $name"; failures=$((failures + 1)); fi
}
fails() { ! "$@"; }
shows() { grep -qF -- "$2" "$1" || { echo "  $1 lacks: $2"; sed 's/^/  | /' "$1" | tail -n 20; false; }; }
checks_done() {
  echo "${1:+$1: }$passed passed, $failures failed"
  [ "$failures" -eq 0 ]
}
wait_until() {
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

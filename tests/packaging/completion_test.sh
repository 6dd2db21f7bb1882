#!/bin/bash
# The bash completions: each row is a command line being typed (the last
# word is the one completed) and the words the completion must offer,
# exactly. File names are completed in a fixture directory.
# Then, for each command, the options offered after "--" must be those of
# the program's own --help (with --help itself), so the completion cannot
# drift from the command lines.
#   completion_test.sh SOURCE_DIR BUILD_DIR
set -u
completions=$1/packaging/bash-completion
build=$2
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/dir"
touch "$work/ca.pem" "$work/client" "$work/input.txt"
cd "$work" || exit 1

# shellcheck source=/dev/null
. "$completions/ulmik-helperctl"
# shellcheck source=/dev/null
. "$completions/ulmik-codesign"

offered() {  # offered FUNCTION WORD...: what FUNCTION offers for the last WORD
  local function=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  "$function"
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
}

while IFS='|' read -r function line expected; do
  [ -n "$function" ] || continue
  read -ra words <<<"$line"
  [ "${line: -1}" = " " ] && words+=("")  # a trailing space: completing an empty word
  got=$(offered "$function" "${words[@]}")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line': offered '$got', wanted '$expected'"
    failures=$((failures + 1))
  fi
done <<'ROWS'
_ulmik_helperctl|ulmik-helperctl |--help --version check ping rules run
_ulmik_helperctl|ulmik-helperctl r|rules run
_ulmik_helperctl|ulmik-helperctl run -|-- --help --input --no-ask-password
_ulmik_helperctl|ulmik-helperctl run --input in|input.txt
_ulmik_helperctl|ulmik-helperctl run --input input.txt -|-- --help --input --no-ask-password
_ulmik_helperctl|ulmik-helperctl run --no-ask-password -|-- --help --input --no-ask-password
_ulmik_helperctl|ulmik-helperctl run c|ca.pem client
_ulmik_helperctl|ulmik-helperctl run client -|
_ulmik_helperctl|ulmik-helperctl run -- -|
_ulmik_helperctl|ulmik-helperctl run -- client d|dir
_ulmik_helperctl|ulmik-helperctl check --|-- --explain --help --jsonl
_ulmik_helperctl|ulmik-helperctl check client --j|
_ulmik_helperctl|ulmik-helperctl ping -|--help
_ulmik_helperctl|ulmik-helperctl bogus |
_ulmik_codesign|ulmik-codesign |--help show sign verify
_ulmik_codesign|ulmik-codesign sign --|--cert --chain --help --identifier --key
_ulmik_codesign|ulmik-codesign sign --cert c|ca.pem client
_ulmik_codesign|ulmik-codesign sign --identifier c|
_ulmik_codesign|ulmik-codesign verify --|--anchor --help --helper --requirement
_ulmik_codesign|ulmik-codesign verify --requirement c|
_ulmik_codesign|ulmik-codesign show cl|client
ROWS

long_options() { grep -o -- '--[a-z][a-z-]*' | sort -u | paste -sd' '; }
while read -r function program commands; do
  name=$(basename "$program")
  for command in $commands; do
    # shellcheck disable=SC2086
    offered_options=$(offered "$function" "$name" $command -- | tr ' ' '\n' | grep -- '^--.' | sort -u | paste -sd' ')
    # shellcheck disable=SC2086
    help_options=$( ("$build/$program" $command --help 2>&1; echo --help) | long_options)
    if [ "$offered_options" != "$help_options" ]; then
      echo "FAIL: '$name $command': completion offers '$offered_options', --help shows '$help_options'"
      failures=$((failures + 1))
    fi
  done
done <<'PROGRAMS'
_ulmik_helperctl tools/ulmik-helperctl ping run check rules
_ulmik_codesign tools/ulmik-codesign sign verify show
PROGRAMS

for command in ulmik-helperctl ulmik-codesign; do
  complete -p "$command" >/dev/null 2>&1 || { echo "FAIL: no completion registered for $command"; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] && echo "the completions offer what each row expects"
exit "$failures"

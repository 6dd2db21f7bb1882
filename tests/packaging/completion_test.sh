#!/bin/bash
# The bash completions: each row is a command line being typed (the last
# word is the one completed) and the words the completion must offer,
# exactly. File names are completed in a fixture directory. ulmik-helperctl's
# is the one the build writes from the policy's tables; the verbs it offers
# for each tool must be those `ulmik-helperctl rules` lists.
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
. "$build/packaging/bash-completion/ulmik-helperctl"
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
_ulmik_helperctl|ulmik-helperctl run -|-- --client --help --input --no-ask-password
_ulmik_helperctl|ulmik-helperctl run --input in|input.txt
_ulmik_helperctl|ulmik-helperctl run --client in|input.txt
_ulmik_helperctl|ulmik-helperctl run --client input.txt /usr/s|/usr/sbin/diskutil
_ulmik_helperctl|ulmik-helperctl ping --client in|input.txt
_ulmik_helperctl|ulmik-helperctl run --input input.txt -|-- --client --help --input --no-ask-password
_ulmik_helperctl|ulmik-helperctl run --no-ask-password -|-- --client --help --input --no-ask-password
_ulmik_helperctl|ulmik-helperctl run |/bin/sh /usr/bin/cpuctl /usr/sbin/diskutil
_ulmik_helperctl|ulmik-helperctl run c|
_ulmik_helperctl|ulmik-helperctl check /usr/b|/usr/bin/cpuctl
_ulmik_helperctl|ulmik-helperctl run --input input.txt /usr/s|/usr/sbin/diskutil
_ulmik_helperctl|ulmik-helperctl run -- /|/bin/sh /usr/bin/cpuctl /usr/sbin/diskutil
_ulmik_helperctl|ulmik-helperctl run /usr/bin/cpuctl |list offline online
_ulmik_helperctl|ulmik-helperctl check --explain /usr/bin/cpuctl o|offline online
_ulmik_helperctl|ulmik-helperctl run /usr/bin/cpuctl offline |
_ulmik_helperctl|ulmik-helperctl run /usr/sbin/diskutil ap|apfs
_ulmik_helperctl|ulmik-helperctl run --input - /usr/sbin/diskutil apfs unl|unlockVolume
_ulmik_helperctl|ulmik-helperctl run /usr/sbin/diskutil apfs unlockVolume |
_ulmik_helperctl|ulmik-helperctl run /usr/sbin/diskutil repairDisk |
_ulmik_helperctl|ulmik-helperctl run /bin/sh |-c
_ulmik_helperctl|ulmik-helperctl run client -|
_ulmik_helperctl|ulmik-helperctl run client |
_ulmik_helperctl|ulmik-helperctl run -- -|
_ulmik_helperctl|ulmik-helperctl check --|-- --explain --help --jsonl
_ulmik_helperctl|ulmik-helperctl check client --j|
_ulmik_helperctl|ulmik-helperctl ping -|--client --help
_ulmik_helperctl|ulmik-helperctl bogus |
_ulmik_codesign|ulmik-codesign |--help show sign verify
_ulmik_codesign|ulmik-codesign sign --|--cert --chain --help --identifier --key
_ulmik_codesign|ulmik-codesign sign --cert c|ca.pem client
_ulmik_codesign|ulmik-codesign sign --identifier c|
_ulmik_codesign|ulmik-codesign verify --|--anchor --help --helper --requirement
_ulmik_codesign|ulmik-codesign verify --requirement c|
_ulmik_codesign|ulmik-codesign show cl|client
ROWS

# Each tool's verbs, and apfs's sub-verbs, as the rules listing has them.
rules=$("$build/tools/ulmik-helperctl" rules)
listed() {  # listed TOOL [VERB]: the words after TOOL (and VERB) in the listing's section of TOOL
  sed -n "\|^$1 ARGUMENTS, one of:|,/^\$/p" <<<"$rules" | sed -n "s|^  ${2:+$2 }\([A-Za-z][A-Za-z]*\).*|\1|p" | sort -u | paste -sd' '
}
for tool_verb in /usr/bin/cpuctl /usr/sbin/diskutil "/usr/sbin/diskutil apfs"; do
  read -r tool verb <<<"$tool_verb"
  got=$(offered _ulmik_helperctl ulmik-helperctl run $tool_verb "")
  want=$(listed "$tool" "$verb")
  if [ -z "$want" ] || [ "$got" != "$want" ]; then
    echo "FAIL: after 'run $tool_verb' the completion offers '$got', the rules list '$want'"
    failures=$((failures + 1))
  fi
done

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

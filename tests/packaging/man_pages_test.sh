#!/bin/bash
# The manual pages: each renders without a groff warning, has the NAME line
# whatis reads, and names exactly the options the program's own --help
# shows (for each command of its synopsis), so that neither can drift from
# the other unnoticed.
#   man_pages_test.sh BUILD_DIR
set -u
build=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export LC_ALL=C.UTF-8 MANWIDTH=100

long_options() { grep -o -- '--[a-z][a-z-]*' | sort -u; }

while read -r page program; do
  file=$build/packaging/man/$page
  name=${page%.*}
  warnings=$(man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: groff warns: $warnings"
  lexgrog "$file" 2>/dev/null | grep -q "\"$name - " || fail "$page: no NAME line whatis can read"

  # The commands the synopsis shows, and the help of each.
  help=$("$build/$program" --help 2>&1)
  for command in $(sed -n "s/^\.B $name \([a-z][a-z]*\).*/\1/p" "$file" | sort -u); do
    help+=$'\n'$("$build/$program" "$command" --help 2>&1) || fail "$page: '$name $command --help' fails"
  done
  in_help=$(long_options <<<"$help")
  in_page=$(sed 's/\\-/-/g' "$file" | long_options)
  [ "$in_help" = "$in_page" ] ||
    fail "$page: options differ from --help (< help, > page):$(diff <(echo "$in_help") <(echo "$in_page") | grep '^[<>]')"
done <<'PAGES'
ulmik-helper.8 src/ulmik-helper
ulmik-helperctl.1 tools/ulmik-helperctl
ulmik-codesign.1 tools/ulmik-codesign
PAGES

[ "$failures" -eq 0 ] && echo "the manual pages render cleanly and match the programs' options"
exit "$failures"

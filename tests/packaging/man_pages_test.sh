#!/bin/bash
# The manual pages: each renders at 80 columns without a groff warning, has
# the NAME line whatis reads, is installed compressed with gzip -9n, and
# (for a program) names exactly the options the program's own --help shows
# (for each command of its synopsis), so that neither can drift from the
# other unnoticed. ulmik-helper(8) names every message id and field of the
# audit trail (src/service/audit_events.h).
#   man_pages_test.sh SOURCE_DIR BUILD_DIR
set -u
source_dir=$1 build=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export LC_ALL=C.UTF-8 MANWIDTH=80

long_options() { grep -o -- '--[a-z][a-z-]*' | sort -u; }

# page | program whose --help it matches (- none) | its synopsis commands take --help (yes/no)
while IFS='|' read -r page program command_help; do
  file=$build/packaging/man/$page
  name=${page%.*}
  [ -f "$file" ] || { fail "$page: not built"; continue; }
  warnings=$(man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: groff warns: $warnings"
  lexgrog "$file" 2>/dev/null | grep -q "\"$name - " || fail "$page: no NAME line whatis can read"
  if [ ! -f "$file.gz" ] || ! gzip -dc "$file.gz" | cmp -s - "$file" || ! gzip -9n -c "$file" | cmp -s - "$file.gz"; then
    fail "$page: $page.gz is not the page compressed with gzip -9n"
  fi
  [ "$program" != - ] || continue

  # The commands the synopsis shows, and the help of each.
  help=$("$build/$program" --help 2>&1)
  if [ "$command_help" = yes ]; then
    for command in $(sed -n "s/^\.B $name \([a-z][a-z]*\).*/\1/p" "$file" | sort -u); do
      help+=$'\n'$("$build/$program" "$command" --help 2>&1) || fail "$page: '$name $command --help' fails"
    done
  fi
  in_help=$(long_options <<<"$help")
  # Of the examples (.EX), only the lines that run this program: others
  # show other programs' options.
  in_page=$(sed 's/\\-/-/g' "$file" |
    awk -v name="$name" '/^\.EX/ { example = 1 } /^\.EE/ { example = 0 } !example || index($0, name) == 1' |
    long_options)
  [ "$in_help" = "$in_page" ] ||
    fail "$page: options differ from --help (< help, > page):$(diff <(echo "$in_help") <(echo "$in_page") | grep '^[<>]')"
done <<'PAGES'
ulmik-helper.8|src/ulmik-helper|yes
ulmik-helperctl.1|tools/ulmik-helperctl|yes
ulmik-helperctl-policy.1|tools/ulmik-helperctl-policy|no
ulmik-codesign.1|tools/ulmik-codesign|yes
cpuctl.8|tools/cpuctl|no
ulmik-helper-client.8|-|no
ulmik-client.3|-|no
ulmik-helper-policy.5|-|no
PAGES

# The audit trail's vocabulary, as the header fixes it, all in the page.
helper_page=$(sed 's/\\-/-/g' "$build/packaging/man/ulmik-helper.8")
for word in $(sed -n 's/.*MessageId = "\([0-9a-f]*\)".*/\1/p; s/.*Field\[\] = "\([A-Z_]*\)".*/\1/p' \
  "$source_dir/src/service/audit_events.h"); do
  grep -qw -- "$word" <<<"$helper_page" || fail "ulmik-helper.8 does not name the audit trail's $word"
done

# The policy's page shows every word of `ulmik-helperctl rules`, as typed.
words() { tr -s ' \n' '\n\n' | sort -u; }
missing=$(comm -23 <("$build/tools/ulmik-helperctl" rules | words) \
  <(LC_ALL=C man -l "$build/packaging/man/ulmik-helper-policy.5" 2>/dev/null | words))
[ -z "$missing" ] || fail "ulmik-helper-policy.5 lacks words of the rules listing:" $missing

[ "$failures" -eq 0 ] && echo "the manual pages render cleanly and match the programs' options"
exit "$failures"

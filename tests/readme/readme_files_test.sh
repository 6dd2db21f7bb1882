#!/bin/sh
# A Markdown document of the repository (the README, or one of docs/)
# cannot drift from the repository:
#  - a fenced block right after a line `<!-- file: PATH -->` must equal the
#    file PATH byte for byte (a failure shows the diff and names the block);
#  - a path of the repository that a command block names (scripts/...,
#    packaging/..., tests/... and the other top folders) must exist.
# PATH and the paths in commands are relative to the repository's top, in
# docs/ as in the README: the commands are run from there.
#   readme_files_test.sh [DOCUMENT [REPOSITORY]]   (default: the checkout's README.md)
set -u
here=$(cd "$(dirname "$0")" && pwd)
repository=${2:-$(cd "$here/../.." && pwd)}
readme=${1:-$repository/README.md}
[ -f "$readme" ] || { echo "FAIL: no $readme"; exit 1; }
# The document as messages name it: its path in the repository.
case "$readme" in
  "$repository"/*) name=${readme#"$repository"/} ;;
  *) name=$(basename "$readme") ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One pass over the document: each file block to $work/block.N with a line
# "N LINE PATH" in $work/blocks (PATH "-" when the marker has no fenced
# block after it), and the lines of command blocks (indented, or fenced
# without a file marker and not C) to $work/commands as "LINE TEXT".
awk -v work="$work" '
  function flush_indented() { in_indented = 0 }
  {
    if (fence != "") {
      if ($0 == fence) {
        if (file_block) close(out)
        fence = ""; file_block = 0
      } else if (file_block) {
        print > out
      } else if (command_block) {
        print NR " " $0 > (work "/commands")
      }
      next
    }
    if (match($0, /^<!-- file: .* -->$/)) {
      pending_path = substr($0, 12, length($0) - 15); pending_line = NR
      next
    }
    if (match($0, /^```+/)) {
      fence = substr($0, 1, RLENGTH); info = substr($0, RLENGTH + 1)
      if (pending_path != "") {
        blocks++; out = work "/block." blocks; file_block = 1
        printf "" > out
        print blocks " " pending_line " " pending_path > (work "/blocks")
      } else {
        command_block = (info == "" || info == "sh" || info == "bash" || info == "console")
      }
      pending_path = ""
      next
    }
    if (pending_path != "") {
      print "0 " pending_line " " pending_path > (work "/blocks")
      pending_path = ""
    }
    if (/^    / && (previous_blank || in_indented)) {
      in_indented = 1
      print NR " " $0 > (work "/commands")
    } else if ($0 != "") {
      flush_indented()
    }
    previous_blank = ($0 == "")
  }
  END { if (fence != "") print "0 " NR " unterminated-fence" > (work "/blocks") }
' "$readme"

failures=0
checked=0
touch "$work/blocks" "$work/commands"
while read -r number line path; do
  checked=$((checked + 1))
  if [ "$number" = 0 ]; then
    echo "FAIL: $name line $line: the marker for $path is not followed by a fenced block"
    failures=$((failures + 1))
  elif [ ! -f "$repository/$path" ]; then
    echo "FAIL: $name line $line: the block shows $path, which does not exist"
    failures=$((failures + 1))
  elif ! cmp -s "$repository/$path" "$work/block.$number"; then
    echo "FAIL: $name line $line: the block differs from $path (- the file, + the document):"
    diff -u --label "$path" --label "$name line $line" "$repository/$path" "$work/block.$number"
    failures=$((failures + 1))
  fi
done <"$work/blocks"

# Paths of the repository named in command blocks (not under build/).
grep -oE '(^|[^A-Za-z0-9_./$-])(scripts|packaging|tests|tools|src|bench|fuzz|cmake|examples|include|docs)/[A-Za-z0-9_./-]*[A-Za-z0-9_]' \
    "$work/commands" /dev/null | sed -E 's/^[^:]*:[^A-Za-z]?//' | sort -u >"$work/paths"
while read -r path; do
  checked=$((checked + 1))
  if [ ! -e "$repository/$path" ]; then
    echo "FAIL: a command of $name names $path, which does not exist:"
    grep -F -- "$path" "$work/commands" | sed 's/^/  line /'
    failures=$((failures + 1))
  fi
done <"$work/paths"

echo "$name: $checked blocks and paths checked, $failures failed"
[ "$failures" -eq 0 ]

#!/bin/sh
# readme_files_test.sh on a small fixture: it passes a README whose blocks
# match, and fails each kind of drift, naming the block.
set -u
checker=$(cd "$(dirname "$0")" && pwd)/readme_files_test.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
printf '#!/bin/sh\necho one\necho two\n' >"$work/scripts/run.sh"
fence='```'
{
  echo "# Fixture"; echo
  echo "<!-- file: scripts/run.sh -->"; echo "${fence}sh"; cat "$work/scripts/run.sh"; echo "$fence"; echo
  echo "Run it:"; echo; echo "    scripts/run.sh --twice"
} >"$work/good.md"
{
  cat "$work/good.md"; echo
  echo "<!-- file: scripts/run.sh -->"; echo "$fence"; printf '#!/bin/sh\necho one\necho 2\n'; echo "$fence"; echo
  echo "<!-- file: scripts/gone.sh -->"; echo "$fence"; echo "x"; echo "$fence"; echo
  echo "<!-- file: scripts/run.sh -->"; echo "not a block"; echo
  echo "$fence"; echo "scripts/missing.sh && build/tools/anything"; echo "$fence"
} >"$work/bad.md"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
out=$("$checker" "$work/good.md" "$work") || fail "a README that matches is refused: $out"
if out=$("$checker" "$work/bad.md" "$work"); then
  fail "a README that drifted passes"
fi
for expected in \
  "FAIL: README line 14: the block differs from scripts/run.sh" \
  "+++ README.md line 14" \
  "+echo 2" \
  "FAIL: README line 21: the block shows scripts/gone.sh, which does not exist" \
  "FAIL: README line 26: the marker for scripts/run.sh is not followed by a fenced block" \
  "FAIL: a README command names scripts/missing.sh, which does not exist"; do
  case "$out" in *"$expected"*) ;; *) fail "not reported: $expected" ;; esac
done
case "$out" in *"names tools/anything"* | *"names build/"*) fail "a build output was taken for a file of the repository" ;; esac
[ "$failures" -eq 0 ] || { echo "$out"; exit 1; }
echo "README checker: every drift reported"

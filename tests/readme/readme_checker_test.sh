#!/bin/sh
# The documents' checkers on small fixtures: readme_files_test.sh passes a
# document whose blocks match and fails each kind of drift, naming the
# block; markdown_links_test.sh passes links that resolve and fails each
# kind of broken link, naming it.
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
drift=$out
for expected in \
  "FAIL: bad.md line 14: the block differs from scripts/run.sh" \
  "+++ bad.md line 14" \
  "+echo 2" \
  "FAIL: bad.md line 21: the block shows scripts/gone.sh, which does not exist" \
  "FAIL: bad.md line 26: the marker for scripts/run.sh is not followed by a fenced block" \
  "FAIL: a command of bad.md names scripts/missing.sh, which does not exist"; do
  case "$drift" in *"$expected"*) ;; *) fail "not reported: $expected" ;; esac
done
case "$drift" in *"names tools/anything"* | *"names build/"*) fail "a build output was taken for a file of the repository" ;; esac

# markdown_links_test.sh on a small checkout of documents: the links that
# resolve pass, each kind of broken link is reported with its place.
links=$(cd "$(dirname "$0")" && pwd)/markdown_links_test.sh
mkdir -p "$work/links/docs" "$work/links/src"
touch "$work/links/src/main.cc"
{
  echo "# Front page"; echo
  echo "See [the guide](docs/guide.md), [its setup](docs/guide.md#set-up-and-run), [again](docs/guide.md#notes-1)"
  echo "and [here](#front-page), [the site](https://example.invalid/x), \`[not a link](nowhere.md)\`."
  echo; echo '```'; echo "[in a block](gone.md)"; echo '```'
} >"$work/links/README.md"
{
  echo "# Guide"; echo; echo "## Set up and run"; echo; echo "## Notes"; echo; echo "## Notes"; echo
  echo "Back to the [README](../README.md)."
} >"$work/links/docs/guide.md"
out=$("$links" "$work/links") || fail "documents whose links resolve are refused: $out"
{
  echo "# Other"; echo
  echo "[a](missing.md) [b](guide.md#no-such-heading) [c](../src/main.cc) [d](guide.md#notes-2)"
} >"$work/links/docs/other.md"
if out=$("$links" "$work/links"); then
  fail "broken links pass"
fi
for expected in \
  "FAIL: docs/other.md line 3: the link to missing.md: docs/missing.md does not exist" \
  "FAIL: docs/other.md line 3: the link to guide.md#no-such-heading: docs/guide.md has no heading with the anchor #no-such-heading" \
  "FAIL: docs/other.md line 3: the link to ../src/main.cc leaves README.md and docs/" \
  "FAIL: docs/other.md line 3: the link to guide.md#notes-2: docs/guide.md has no heading"; do
  case "$out" in *"$expected"*) ;; *) fail "not reported: $expected" ;; esac
done
case "$out" in *"FAIL: README.md"* | *"FAIL: docs/guide.md"*) fail "a link that resolves, in code or to a scheme was reported: $out" ;; esac
[ "$failures" -eq 0 ] || { echo "$drift"; echo "$out"; exit 1; }
echo "document checkers: every drift and broken link reported"

#!/bin/sh
# Every relative link of the README and of docs/*.md resolves, as a reader
# of the checkout or of the installed package (/usr/share/doc/ulmik-helper
# holds README.md and docs/, laid out the same) follows it:
#  - the target file exists and is README.md or a document of docs/ (the
#    package installs nothing else beside them, so a link to a source file
#    would be broken there: name a source file as `code` instead);
#  - a #fragment names a heading of the target (GitHub's anchors: lower
#    case, punctuation dropped, spaces as -, a repeated heading -1, -2 ...).
# Links to a scheme (https:, mailto:) are not followed; links inside code
# (fenced or indented blocks, `spans`) are not links.
#   markdown_links_test.sh [REPOSITORY]   (default: the checkout)
set -u
here=$(cd "$(dirname "$0")" && pwd)
repository=$(cd "${1:-$here/../..}" && pwd)
cd "$repository" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

documents=README.md
for document in docs/*.md; do
  [ -f "$document" ] && documents="$documents $document"
done

# For each document: its anchors to $work/anchors ("DOCUMENT#ANCHOR"), its
# links to $work/links ("DOCUMENT LINE TARGET").
for document in $documents; do
  awk -v document="$document" -v anchors="$work/anchors" -v links="$work/links" '
    function slug(text,   s, base) {
      s = tolower(text)
      gsub(/[^a-z0-9 _-]/, "", s)
      gsub(/ /, "-", s)
      base = s
      if (base in seen) s = base "-" seen[base]
      seen[base]++
      return s
    }
    /^```/ { fenced = !fenced; next }
    fenced { next }
    /^    / && previous_blank { indented = 1 }
    indented && /^    / { next }
    { indented = 0; previous_blank = ($0 == "") }
    /^#+ / {
      heading = $0
      sub(/^#+ +/, "", heading); sub(/ +#*$/, "", heading)
      print document "#" slug(heading) >> anchors
    }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^) ]+\)/)) {
        print document " " NR " " substr(line, RSTART + 2, RLENGTH - 3) >> links
        line = substr(line, RSTART + RLENGTH)
      }
    }
  ' "$document"
done

failures=0
checked=0
touch "$work/anchors" "$work/links"
while read -r document line target; do
  case "$target" in
    [a-zA-Z]*:*) continue ;;  # https:, mailto: ...
  esac
  checked=$((checked + 1))
  path=${target%%#*}
  anchor=
  case "$target" in *#*) anchor=${target#*#} ;; esac
  if [ -z "$path" ]; then
    resolved=$document
  else
    resolved=$(realpath -m --relative-to="$repository" "$(dirname "$document")/$path")
  fi
  where="$document line $line: the link to $target"
  case "$resolved" in
    README.md | docs/*.md) ;;
    *)
      echo "FAIL: $where leaves README.md and docs/ (the package installs only those)"
      failures=$((failures + 1))
      continue
      ;;
  esac
  if [ ! -f "$resolved" ]; then
    echo "FAIL: $where: $resolved does not exist"
    failures=$((failures + 1))
  elif [ -n "$anchor" ] && ! grep -qxF -- "$resolved#$anchor" "$work/anchors"; then
    echo "FAIL: $where: $resolved has no heading with the anchor #$anchor"
    failures=$((failures + 1))
  fi
done <"$work/links"

echo "links of $(echo "$documents" | wc -w) documents: $checked checked, $failures failed"
[ "$failures" -eq 0 ]

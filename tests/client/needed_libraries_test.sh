#!/bin/bash
# The libraries each program loads: the setgid client only libc (and the
# loader, which the static unwinder names for _dl_find_object); it speaks
# D-Bus without libsystemd, whose load was 40% of its start.
# ulmik-helperctl, which execs it for every run, only libc
# (check and rules, with ICU and the JSON parser, are its policy program's).
#   needed_libraries_test.sh CLIENT HELPERCTL
set -u
fail=0
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p'; }

#   program | libraries it may need (patterns) | libraries it must need
rows=(
  "$1|libc.so.6 ld-linux*|libc.so.6"
  "$2|libc.so.6 ld-linux*|libc.so.6"
)
for row in "${rows[@]}"; do
  IFS='|' read -r program allowed required <<<"$row"
  name=$(basename "$program")
  has=$(needed "$program")
  for lib in $has; do
    ok=0
    for pattern in $allowed; do
      # shellcheck disable=SC2053
      [[ $lib == $pattern ]] && ok=1
    done
    [ "$ok" = 1 ] || { echo "FAIL: $name needs $lib"; fail=1; }
  done
  # Guards the reading above: a readelf output it cannot parse would pass.
  for lib in $required; do
    grep -qx "$lib" <<<"$has" || { echo "FAIL: $lib not among $name's NEEDED: $has"; fail=1; }
  done
done
exit $fail

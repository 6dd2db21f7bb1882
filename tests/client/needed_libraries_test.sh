#!/bin/sh
# The setgid client loads only libc and libsystemd (and the loader, which
# the static unwinder names for _dl_find_object); helperctl, which execs it,
# no longer links libsystemd.
#   needed_libraries_test.sh CLIENT HELPERCTL
set -u
client=$1 ctl=$2
fail=0
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p'; }

client_needs=$(needed "$client")
for lib in $client_needs; do
  case $lib in
    libc.so.6 | libsystemd.so.0 | ld-linux*) ;;
    *) echo "FAIL: the client needs $lib"; fail=1 ;;
  esac
done
# Guards the reading above: a readelf output it cannot parse would pass.
for lib in libc.so.6 libsystemd.so.0; do
  echo "$client_needs" | grep -qx "$lib" || { echo "FAIL: $lib not among the client's NEEDED: $client_needs"; fail=1; }
done
if needed "$ctl" | grep -q '^libsystemd'; then
  echo "FAIL: ulmik-helperctl links libsystemd"
  fail=1
fi
exit $fail

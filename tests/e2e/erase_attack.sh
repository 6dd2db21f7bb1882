#!/bin/sh
# The attack of a local account that no polkit rule lets erase (run as
# nobody by polkit.sh): it asks for an erase every way the client lets it,
# and prints one line per attempt: "ATTEMPT: exit N: what it said". Every
# one must be refused as not authorized, and the tool must never run.
#   erase_attack.sh CLIENTS_DIR
bin=$1
erase_disk="eraseDisk APFS Data GPT disk0"
attempt() {  # attempt NAME COMMAND...
  name=$1
  shift
  said=$("$@" 2>&1 </dev/null)
  echo "$name: exit $?: $(printf '%s' "$said" | tr '\n' ' ')"
}
# shellcheck disable=SC2086
{
  attempt "helperctl" "$bin/ulmik-helperctl" run /usr/sbin/diskutil $erase_disk
  attempt "helperctl, never asked for a password" "$bin/ulmik-helperctl" run --no-ask-password /usr/sbin/diskutil $erase_disk
  attempt "the client itself" "$bin/ulmik-helper-client" run /usr/sbin/diskutil $erase_disk
  attempt "with input" "$bin/ulmik-helper-client" run --input /dev/null /usr/sbin/diskutil $erase_disk
  attempt "another spelling of the path" "$bin/ulmik-helper-client" run /private/usr/sbin/diskutil $erase_disk
  attempt "another erasing verb" "$bin/ulmik-helper-client" run /usr/sbin/diskutil eraseVolume APFS Data disk0s2
  attempt "partitioning" "$bin/ulmik-helper-client" run /usr/sbin/diskutil partitionDisk disk0 1 GPT APFS Data 0
}

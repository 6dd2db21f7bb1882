#!/bin/sh
# Calls the helper with a signed setgid copy of gdbus (install-signed-client.sh
# makes one): RunExecutable of `cpuctl list`. Prints (int64 status,
# [stdout bytes], [stderr bytes]).
#   gdbus-run.sh SIGNED_GDBUS
set -eu
"$1" call --address unix:path=/run/com.ulmik.app.PrivilegedHelper.sock --dest com.ulmik.PrivilegedHelper \
  --object-path /com/ulmik/PrivilegedHelper --method com.ulmik.PrivilegedHelper.RunExecutable \
  /usr/bin/cpuctl "['list']"

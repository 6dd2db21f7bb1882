#!/bin/sh
# Runs e2e_bench against the real daemon in a private mount namespace, with
# a trivial stand-in cpuctl (a copy of /bin/true) at /usr/bin/cpuctl.
#   bench/e2e_bench.sh [BUILD_DIR]
set -eu
build=$(cd "${1:-build}" && pwd)
command -v sudo >/dev/null || { apt-get install -y -qq sudo >/dev/null; }
if [ "${ULMIK_IN_NAMESPACE:-}" != 1 ]; then
  ULMIK_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$build"
fi
mount -t tmpfs tmpfs /run
mkdir -p /run/bench/bin
cp /bin/true /run/bench/bin/cpuctl
mount -t overlay overlay -o lowerdir=/run/bench/bin:/usr/bin /usr/bin
"$build/src/ulmik-helper" 2>/run/bench/helper.log &
helper=$!
trap 'kill $helper 2>/dev/null' EXIT
for _ in $(seq 50); do [ -S /run/com.ulmik.app.PrivilegedHelper.sock ] && break; sleep 0.1; done
"$build/bench/e2e_bench" /run/com.ulmik.app.PrivilegedHelper.sock /usr/bin/cpuctl "$helper"

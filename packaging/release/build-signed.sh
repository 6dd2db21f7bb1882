#!/bin/sh
# A release build: the helper embeds KEYDIR/ca.pem as its trust anchor and
# requires TEAM's signature. The client to install is signed after the
# build, as its last change, with KEYDIR's team key (which never enters
# the build tree), then checked against this build's client requirement.
#   packaging/release/build-signed.sh KEYDIR TEAM BUILD [TARGET...]   (default: every target)
set -eu
[ $# -ge 3 ] || { echo "usage: $0 KEYDIR TEAM BUILD [TARGET...]" >&2; exit 2; }
keys=$(realpath "$1") team=$2 build=$(realpath -m "$3")
shift 3
cd "$(dirname "$0")/../.."
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULMIK_BUILD_TESTS=OFF \
  -DULMIK_BUILD_BENCHMARKS=OFF -DULMIK_TRUST_ANCHOR="$keys/ca.pem" -DULMIK_DEVELOPER_TEAM_IDENTIFIER="$team"
cmake --build "$build" ${1+--target "$@"}
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
client=$build/packaging/client/ulmik-helper-client  # the stripped copy that is installed
"$build/tools/ulmik-codesign" sign --cert "$keys/team.pem" --key "$keys/team.key" \
  --identifier "$(setting ULMIK_CLIENT_CODE_IDENTIFIER)" "$client"
"$build/tools/ulmik-codesign" verify --requirement "$(setting ULMIK_CLIENT_REQUIREMENT)" "$client"

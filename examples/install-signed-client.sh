#!/bin/sh
# Signs a copy of PROGRAM and installs it as the helper admits a client:
# owned by root, setgid to the client group, mode 2755, creating DEST's
# folder if need be. Signing is the last step (stripping afterwards would
# remove the signature). Run as root.
#   install-signed-client.sh CERT KEY PROGRAM DEST [GROUP]
# CERT and KEY: the team's signing certificate and key (a development build
# has them in BUILD/dev-identity/dev-team.pem and dev-team.key, and then its
# own BUILD/tools/ulmik-codesign signs; else the one on PATH).
# For experiments, signed setgid copies of busctl or gdbus are made the same way:
#   install-signed-client.sh CERT KEY "$(command -v gdbus)" /usr/local/lib/ulmik-clients/gdbus-signed
set -eu
cert=$1 key=$2 program=$3 dest=$4 group=${5:-ulmik-client}
codesign=$(dirname "$cert")/../tools/ulmik-codesign
[ -x "$codesign" ] || codesign=ulmik-codesign
copy=$(mktemp)
trap 'rm -f "$copy"' EXIT
cp "$program" "$copy"
"$codesign" sign --cert "$cert" --key "$key" --identifier com.ulmik.app "$copy" >/dev/null
install -D -o root -g "$group" -m 2755 "$copy" "$dest"
echo "$dest: signed as com.ulmik.app, installed root:$group 2755"

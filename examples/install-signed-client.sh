#!/bin/sh
# Signs a copy of PROGRAM and installs it as the helper admits a client:
# owned by root, setgid to the client group, mode 2755. Signing is the last
# step (stripping afterwards would remove the signature). Run as root.
#   install-signed-client.sh CERT KEY PROGRAM DEST [GROUP]
# CERT and KEY: the team's signing certificate and key (a development build
# has them in BUILD/dev-identity/dev-team.pem and dev-team.key).
# For experiments, signed setgid copies of busctl or gdbus are made the same way:
#   install-signed-client.sh CERT KEY "$(command -v gdbus)" /usr/local/libexec/gdbus-signed
set -eu
cert=$1 key=$2 program=$3 dest=$4 group=${5:-ulmik-client}
copy=$(mktemp)
trap 'rm -f "$copy"' EXIT
cp "$program" "$copy"
ulmik-codesign sign --cert "$cert" --key "$key" --identifier com.ulmik.app "$copy"
install -o root -g "$group" -m 2755 "$copy" "$dest"

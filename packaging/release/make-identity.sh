#!/bin/sh
# Makes a release signing identity with openssl in a new directory KEYDIR:
# a CA (ca.pem: the trust anchor a release build embeds; ca.key) and a team
# certificate it issues (team.pem: subject OU = TEAM, extended key usage
# codeSigning; team.key). KEYDIR must lie outside every build tree; once
# team.pem is made, keep ca.key offline.
#   packaging/release/make-identity.sh KEYDIR TEAM
set -eu
if [ $# -ne 2 ] || [ "${#2}" -ne 10 ]; then
  echo "usage: $0 KEYDIR TEAM (ten characters)" >&2
  exit 2
fi
keys=$1 team=$2
mkdir -m 700 "$keys"  # a new directory: an identity is never overwritten
umask 077
cat >"$keys/openssl.cnf" <<CONFIG
[req]
distinguished_name = subject
[subject]
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[team]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CONFIG
openssl req -x509 -config "$keys/openssl.cnf" -extensions ca -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
  -noenc -days 7300 -subj "/CN=$team code signing CA" -keyout "$keys/ca.key" -out "$keys/ca.pem"
openssl req -new -config "$keys/openssl.cnf" -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
  -noenc -subj "/OU=$team/CN=$team client signing" -keyout "$keys/team.key" -out "$keys/team.csr"
openssl x509 -req -in "$keys/team.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" -CAcreateserial -days 1825 \
  -extfile "$keys/openssl.cnf" -extensions team -out "$keys/team.pem"
rm "$keys/team.csr" "$keys/openssl.cnf" "$keys/ca.srl"
chmod 644 "$keys/ca.pem" "$keys/team.pem"

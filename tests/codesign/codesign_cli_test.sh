#!/bin/bash
# ulmik-codesign as its users meet it: the exit statuses of every command
# (0 yes, 1 no, 2 usage or an unreadable input, 3 internal), signing
# refused for certificates the helper could never accept (the file left
# as it was), errors that name their file and real cause, and
# `verify --helper` on clients installed rightly and wrongly.
# Runs as root in a private mount namespace (ctest starts it through
# unshare) built by ../e2e/world.sh: the client group exists only in there.
#   codesign_cli_test.sh BUILD_DIR
set -u
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root (installing setgid clients)"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/world.sh"
world_enter "$1" /run/ulmik-codesign-cli
. "$here/../lib/checks.sh"
# run EXPECTED_STATUS NAME COMMAND...: the command's status, its output in $out.
run() {
  local expected=$1 name=$2; shift 2
  out=$("$@" 2>&1)
  local status=$?
  check "$name: exit $status, expected $expected: $out" [ "$status" = "$expected" ]
}
says() { case "$out" in *"$1"*) true ;; *) echo "  output: $out"; false ;; esac; }

# Certificates made with openssl, one defect each, under one CA.
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" \
  -subj "/CN=Test CA" -days 30 -addext "basicConstraints=critical,CA:true" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
leaf() {  # leaf NAME SUBJECT [EXTENDED_KEY_USAGE]
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/$1.key" -subj "$2" \
    -out "$pki/$1.csr" 2>/dev/null
  { echo "basicConstraints=critical,CA:false"; echo "keyUsage=critical,digitalSignature"
    [ -z "${3:-}" ] || echo "extendedKeyUsage=$3"; } >"$pki/$1.ext"
  openssl x509 -req -in "$pki/$1.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 30 \
    -extfile "$pki/$1.ext" -out "$pki/$1.pem" 2>/dev/null
}
leaf good "/OU=TEAMID0001/CN=Good" codeSigning
leaf noeku "/OU=TEAMID0001/CN=No usage"
leaf email "/OU=TEAMID0001/CN=Mail" emailProtection
leaf noou "/CN=No team" codeSigning
leaf twoou "/OU=TEAMID0001/OU=TEAMID0002/CN=Two teams" codeSigning
for name in good noeku email noou twoou; do
  [ -s "$pki/$name.pem" ] || { echo "FAIL: openssl did not make $name.pem"; exit 1; }
done

program=$work/program
cp /bin/true "$work/original"
fresh() { cp "$work/original" "$program"; }
untouched() {  # the file as it was, and no temporary file left beside it
  cmp -s "$work/original" "$program" && for left in "$work"/*.signing-*; do [ ! -e "$left" ]; done
}

# Refused for signing: status 1, the certificate or key named with the
# reason, the file unchanged and nothing left beside it.
not_code="the certificate cannot sign code"
while IFS='|' read -r name certificate key message; do
  fresh
  run 1 "sign refuses $name" "$codesign" sign --cert "$pki/$certificate.pem" --key "$pki/$key.key" \
    --identifier com.ulmik.app "$program"
  check "sign refuses $name: says why" says "ulmik-codesign: $program: not signed: $pki/$message"
  check "sign refuses $name: file unchanged" untouched
done <<TABLE
no extended key usage|noeku|noeku|noeku.pem: $not_code: it has no extended key usage (code signing needs codeSigning)
email protection only|email|email|email.pem: $not_code: its extended key usage does not include codeSigning
no OU|noou|noou|noou.pem: $not_code: its subject has no OU (the team identifier)
two OUs|twoou|twoou|twoou.pem: $not_code: its subject has 2 OUs (it must have exactly one, the team identifier)
key of another certificate|good|noeku|noeku.key: private key does not belong to the certificate
TABLE

# Inputs that cannot be read or used: status 2, the file and the cause.
echo "not a key" >"$pki/garbage.key"
while IFS='|' read -r name expected cert key file; do
  fresh
  run 2 "sign: $name" "$codesign" sign --cert "$cert" --key "$key" --identifier com.ulmik.app "$file"
  check "sign: $name: says why" says "$expected"
  check "sign: $name: file unchanged" untouched
done <<TABLE
missing certificate|ulmik-codesign: $pki/none.pem: cannot open: No such file or directory|$pki/none.pem|$pki/good.key|$program
certificate is a directory|ulmik-codesign: $pki: not a regular file|$pki|$pki/good.key|$program
key that does not parse|not signed: $pki/garbage.key: private key does not parse|$pki/good.pem|$pki/garbage.key|$program
missing file to sign|ulmik-codesign: $work/none: not signed: cannot open: No such file or directory|$pki/good.pem|$pki/good.key|$work/none
TABLE

run 2 "sign: identifier with a line break" "$codesign" sign --cert "$pki/good.pem" --key "$pki/good.key" \
  --identifier "$(printf 'a\nb')" "$program"
check "sign: identifier with a line break: says why" says "not signed: identifier must be 1 to 256 bytes"
run 3 "sign: a file nothing can be written beside" "$codesign" sign --cert "$pki/good.pem" --key "$pki/good.key" \
  --identifier com.ulmik.app /proc/version
check "sign: write failure: its cause" \
  says "ulmik-codesign: /proc/version: not signed: cannot create the signed file beside it: No such file or directory"

# Signed rightly; then verify and show answer yes or no.
fresh
run 0 "sign with a code-signing team leaf" "$codesign" sign --cert "$pki/good.pem" --key "$pki/good.key" \
  --identifier com.ulmik.app "$program"
requirement='identifier "com.ulmik.app" and anchor apple generic and certificate leaf[subject.OU] = "TEAMID0001"'
while IFS='|' read -r status name anchor text file expected; do
  run "$status" "verify: $name" "$codesign" verify --anchor "$anchor" --requirement "$text" "$file"
  check "verify: $name: says" says "$expected"
done <<TABLE
0|valid|$pki/ca.pem|$requirement|$program|$program: status 0: valid and satisfies the requirement
1|another identifier|$pki/ca.pem|identifier "com.other.app"|$program|status -67050: requirement not satisfied: identifier mismatch
1|another team|$pki/ca.pem|certificate leaf[subject.OU] = "TEAMID0002"|$program|status -67050
1|another anchor|$identity/dev-ca.pem|anchor apple generic|$program|status -67050: requirement not satisfied: chain does not end at a trust anchor
1|unsigned|$pki/ca.pem|anchor apple generic|$work/original|status -67062: code object is not signed
2|missing file|$pki/ca.pem|anchor apple generic|$work/none|ulmik-codesign: $work/none: cannot open: No such file or directory
2|missing anchor|$pki/none.pem|anchor apple generic|$program|ulmik-codesign: $pki/none.pem: cannot open: No such file or directory
2|anchor that is not a certificate|$pki/good.key|anchor apple generic|$program|ulmik-codesign: $pki/good.key: no certificate found
2|requirement that does not compile|$pki/ca.pem|identifier|$program|ulmik-codesign: requirement: status -67052
2|requirement outside the subset|$pki/ca.pem|anchor trusted|$program|ulmik-codesign: requirement: status -67051
TABLE
run 0 "show a signed file" "$codesign" show "$program"
check "show: the team" says "team:           TEAMID0001"
run 1 "show an unsigned file" "$codesign" show "$work/original"
check "show unsigned: says" says "status -67062"
run 2 "show a missing file" "$codesign" show "$work/none"

# Usage: status 2 with CLI11's message; --help is status 0 and documents the statuses.
run 2 "no command" "$codesign"
run 2 "unknown command" "$codesign" frob "$program"
check "unknown command: names it" says "ulmik-codesign: unknown command 'frob' (one of: sign, verify, show; --help for more)"
run 2 "unknown option" "$codesign" verify --bogus "$program"
run 2 "--helper with --anchor" "$codesign" verify --helper --anchor "$pki/ca.pem" "$program"
run 0 "--help" "$codesign" --help
check "--help: exit statuses" says "Exit status: 0 yes"

# verify --helper: the build's anchor, requirement and client group, and
# the file checks of admission, each failure on its own line.
run 0 "--helper: the installed client" "$codesign" verify --helper "$bin/ulmik-helper-client"
check "--helper: admitted" says "$bin/ulmik-helper-client: admitted by this build's helper"
cp "$build/tools/ulmik-helper-client.unsigned" "$work/other-id"
sign_as "$identity/dev-team.pem" "$identity/dev-team.key" com.other.app "$work/other-id"
install_client "$work/other-id" "$bin/other-id"
install_client "$build/tools/ulmik-helper-client.unsigned" "$bin/unsigned"
for name in owner setgid writable group 2705 2745; do install_client "$bin/ulmik-helper-client" "$bin/$name"; done
chown nobody "$bin/owner" && chmod 2755 "$bin/owner"
chmod 0755 "$bin/setgid"
chmod 2775 "$bin/writable"
chgrp nogroup "$bin/group" && chmod 2755 "$bin/group"
chmod 2705 "$bin/2705"
chmod 2745 "$bin/2745"
# The installed client itself, seen through a nosuid mount.
mkdir -p "$bin/nosuid"
mount --bind "$bin" "$bin/nosuid" && mount -o remount,bind,nosuid "$bin/nosuid"
while IFS='|' read -r name file expected; do
  run 1 "--helper: $name" "$codesign" verify --helper "$bin/$file"
  check "--helper: $name: not admitted" says "$bin/$file: not admitted by this build's helper:"
  check "--helper: $name: says why" says "$expected"
done <<TABLE
unsigned|unsigned|  signature: status -67062: code object is not signed
another identifier|other-id|  signature: status -67050: requirement not satisfied: identifier mismatch
not root's|owner|  is not owned by root
not setgid|setgid|  is not setgid
group-writable|writable|  is writable by group or others
another group|group|  is not of the client group $client_group
setgid without group execute|2705|  is setgid without group execute (the kernel then ignores setgid)
setgid with group read only|2745|  is setgid without group execute
on a nosuid mount|nosuid/ulmik-helper-client|  lies on a nosuid mount (the kernel does not grant its group there)
TABLE
umount "$bin/nosuid"
run 1 "--helper: every defect at once" "$codesign" verify --helper "$work/original"
check "--helper: each defect on its line" says "$(printf '%s\n' "$work/original: not admitted by this build's helper:" \
  "  is not of the client group $client_group" "  is not setgid" "  signature: status -67062")"
run 2 "--helper: a missing file" "$codesign" verify --helper "$work/none"

# A client group the helper refuses to start with admits no one, however
# well the client is installed: the helper's own reason is given.
cp "$work/etc/group" "$work/group.saved"
while IFS='|' read -r name change expected; do
  cp "$work/group.saved" "$work/etc/group"
  eval "$change"
  world_accounts
  run 1 "--helper: group $name" "$codesign" verify --helper "$bin/ulmik-helper-client"
  check "--helper: group $name: says why" \
    says "$(printf '%s\n  %s' "$bin/ulmik-helper-client: not admitted by this build's helper:" "$expected")"
done <<TABLE
with a member|sed -i "s/^$client_group:x:$client_gid:\$/&nobody/" "$work/etc/group"|the helper does not start: the client group $client_group has members (nobody); it must have none: who may use the helper is the client's execute permission; remove each (gpasswd -d nobody $client_group)
with a password|sed -i "s/^$client_group:x:/$client_group:secret:/" "$work/etc/group"|the helper does not start: the client group $client_group has a password in the group file
missing|sed -i "/^$client_group:/d" "$work/etc/group"|the helper does not start: the client group $client_group does not exist
TABLE
cp "$work/group.saved" "$work/etc/group"
world_accounts
run 0 "--helper: the group restored" "$codesign" verify --helper "$bin/ulmik-helper-client"

checks_done "codesign CLI"

#!/bin/sh
# A stripping installation keeps the client's signature: `cmake --install
# --strip` strips the programs but installs the client as the build signed
# it, and the install step that verifies it refuses a client whose
# signature no longer holds.
#   strip_install_test.sh BUILD_DIR
set -u
build=$1
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(setting CMAKE_INSTALL_PREFIX)
libexec=$(setting CMAKE_INSTALL_LIBEXECDIR)
requirement=$(setting ULMIK_CLIENT_REQUIREMENT)
codesign=$build/tools/ulmik-codesign
anchor=$build/dev-identity/dev-ca.pem
case $libexec in /*) ;; *) libexec=$prefix/$libexec ;; esac

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

stage=$work/stage
DESTDIR=$stage cmake --install "$build" --strip >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }
installed=$stage$libexec/ulmik-helper-client
"$codesign" verify --anchor "$anchor" --requirement "$requirement" "$installed" >"$work/verify.out" 2>&1 ||
  fail "the installed client does not verify: $(cat "$work/verify.out")"
cmp -s "$installed" "$build/packaging/client/ulmik-helper-client" || fail "the installed client is not the signed file"
grep -q "Verified the signature of $installed" "$work/install.log" || fail "the install did not verify the client"
# --strip did strip what it may: the daemon keeps no debug information.
readelf -S "$stage$libexec/ulmik-helper" | grep -q '\.debug_info' && fail "the daemon was not stripped"
readelf -S "$installed" | grep -q '\.debug_info' && fail "the client was installed with its debug information"
# Units under the prefix for a hand installation (/lib only in the package).
[ -f "$stage$prefix/lib/systemd/system/ulmik-helper.socket" ] || fail "no socket unit under the prefix"
[ ! -e "$stage/lib/systemd/system/ulmik-helper.socket" ] || fail "a unit outside the prefix"

# The fault the order prevents: stripping after signing drops the
# signature, and the install step says so instead of installing it.
strip "$installed"
if "$codesign" verify --anchor "$anchor" --requirement "$requirement" "$installed" >/dev/null 2>&1; then
  fail "a client stripped after signing still verifies"
fi
if DESTDIR=$stage cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$build/packaging/client/verify_installed_client.cmake" \
  >"$work/refused.log" 2>&1; then
  fail "the install step accepted a client stripped after signing"
fi
grep -q "would not be admitted" "$work/refused.log" || fail "the refusal does not say why: $(cat "$work/refused.log")"

[ "$failures" -eq 0 ] && echo "the stripped installation keeps a client the helper admits"
exit "$failures"

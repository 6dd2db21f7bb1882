#!/bin/bash
# The release recipe of docs/code-signing.md, run: make-identity.sh makes a CA and a team
# certificate with openssl; build-signed.sh makes a release build that
# embeds that CA (here only ulmik-codesign and the client to install, to
# keep it cheap), signs the client with the team key kept outside the build
# tree, and checks it. Installed as a package installs it, the client is
# admitted by that build's `verify --helper`; the development build and
# the release build each refuse the other's client.
# Runs as root in a private mount namespace (ctest starts it through
# unshare) built by ../e2e/world.sh, where the client group exists.
#   release_recipe_test.sh BUILD_DIR
# The release tree is BUILD_DIR-release-recipe, beside the build tree and
# kept between runs: a later run rebuilds only what its new trust anchor
# changes. At the same depth as BUILD_DIR, a compiler cache with its base
# directory at the source tree (as scripts/test sets it) serves every
# object that the trust anchor and team do not change.
set -u
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root (installing a setgid client)"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
recipes=$(cd "$here/../../packaging/release" && pwd)
. "$here/../e2e/world.sh"
world_enter "$1" /run/ulmik-release
. "$here/../lib/checks.sh"
release=$build-release-recipe
keys=$work/keys
team=TEAMREL001

check "make-identity.sh" "$recipes/make-identity.sh" "$keys" "$team" 2>"$work/identity.log"
check "the keys are the owner's alone" [ "$(stat -c %a "$keys" "$keys/ca.key" "$keys/team.key")" = "$(printf '700\n600\n600')" ]
check "the team certificate names the team" shows <(openssl x509 -in "$keys/team.pem" -noout -subject) "OU = $team"
check "an identity is never made over another" fails "$recipes/make-identity.sh" "$keys" "$team" 2>/dev/null

# The release tree treats warnings as the build tree does (scripts/test
# makes them errors): the recipe's configure gives no ULMIK_WERROR, so a
# tree without this one's is configured with it first, as the recipe
# configures it (the anchor given: no development identity is made).
cached_werror() { sed -n 's/^ULMIK_WERROR:BOOL=//p' "$1/CMakeCache.txt" 2>/dev/null; }
werror=$(cached_werror "$build")
if [ "$(cached_werror "$release")" != "${werror:-OFF}" ]; then
  cmake -S "$recipes/../.." -B "$release" -G Ninja -DULMIK_WERROR="${werror:-OFF}" -DULMIK_BUILD_TESTS=OFF \
    -DULMIK_BUILD_BENCHMARKS=OFF -DULMIK_TRUST_ANCHOR="$keys/ca.pem" -DULMIK_DEVELOPER_TEAM_IDENTIFIER="$team" \
    >"$work/werror.log" 2>&1
fi
"$recipes/build-signed.sh" "$keys" "$team" "$release" ulmik-codesign ulmik-installed-client >"$work/build.log" 2>&1
check "build-signed.sh" [ $? -eq 0 ]
check "the release tree treats warnings as this one" [ "$(cached_werror "$release")" = "${werror:-OFF}" ]
client=$release/packaging/client/ulmik-helper-client
check "the client is signed and checked" shows "$work/build.log" "$client: status 0: valid and satisfies the requirement"
check "the release embeds the made CA" shows "$release/CMakeCache.txt" "ULMIK_TRUST_ANCHOR:FILEPATH=$keys/ca.pem"
check "no key in the release tree" [ -z "$(grep -rlF -- "$(sed -n 2p "$keys/team.key")" "$release" 2>/dev/null)" ]
check "no development identity in the release tree" [ ! -e "$release/dev-identity" ]

install_client "$client" "$bin/release-client"
"$release/tools/ulmik-codesign" verify --helper "$bin/release-client" >"$work/admitted.log" 2>&1
check "the release's helper admits its installed client" [ $? -eq 0 ]
"$release/tools/ulmik-codesign" verify --helper "$bin/ulmik-helper-client" >"$work/dev-client.log" 2>&1
check "the release's helper refuses a development client" [ $? -eq 1 ]
check "  because of its chain" shows "$work/dev-client.log" "chain does not end at a trust anchor"
"$codesign" verify --helper "$bin/release-client" >"$work/release-client.log" 2>&1
check "a development helper refuses the release's client" [ $? -eq 1 ]

checks_done "release recipe" || { cat "$work/build.log" "$work/admitted.log"; exit 1; }

#!/bin/bash
# A request of 400,000 arguments from nobody must cost the helper no more
# per argument than one of 10,000 (within a factor of 4): decoding, judging
# and logging the words grows with their number, not faster. The words are
# empty and the policy refuses them; the cost comes before the policy, so
# a refused request would pin the processor as long as an allowed one.
# A ratio of the helper's own processor time, not a time: the least time of
# five 10,000-argument requests over their 10,000 words, against the least
# of three of 400,000 over theirs (argument_flood.cc; a quadratic decoding
# gave 40 times). Runs in a private mount namespace (started by ctest
# through unshare).
#   argument_flood.sh BUILD_DIR ARGUMENT_FLOOD
set -u
. "$(dirname "$0")/../e2e/world.sh"
. "$(dirname "$0")/../e2e/polkit_world.sh"
world_enter "$1" /run/ulmik-arguments
install_client "$2" "$bin/argument_flood"
# Never run: every request here is refused.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/cpuctl"
printf '#!/bin/sh\nexit 1\n' >"$work/sbin/diskutil"
world_tools
polkit_world_allow_all  # a build whose daemon asks polkit: everything authorized
helper_start
trap 'helper_stop; polkit_world_stop; world_end' EXIT

limit=4
as_nobody "$bin/argument_flood" "$socket" "$helper_pid" 10000x5 400000x3 >"$work/flood.out" 2>&1
status=$?
cat "$work/flood.out"
if grep -q '^invalid set-up' "$work/flood.out"; then
  echo "argument flood: invalid set-up"
  exit 1
fi
ratio=$(awk '$1 == 400000 { print $5 }' "$work/flood.out")
verdict=FAIL
[ "$status" = 0 ] && [ -n "$ratio" ] && awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r < l) }' && verdict=PASS
echo "| row | expected | observed | |"
echo "|---|---|---|---|"
printf '| %s | %s | %s | %s |\n' "e 400,000 empty arguments from nobody (refused)" \
  "helper's processor time per argument under ${limit}x a 10,000-argument request's" "${ratio:-none}x" "$verdict"
[ "$verdict" = PASS ]

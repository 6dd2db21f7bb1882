#!/bin/sh
# The helper's audit trail in the journal, by kind of entry:
#   audit-trail.sh admission|request|startup|summary [JOURNALCTL-OPTION...]
# e.g. audit-trail.sh admission -o verbose --since today
kind=${1:?usage: audit-trail.sh admission|request|startup|summary [JOURNALCTL-OPTION...]}
shift
case "$kind" in
  admission) id=8506f432ed3f465f8483606da85102d4 ;;  # each connection accepted or refused, with the reason
  request) id=1ffaa70d192447d2961b92145c58d68a ;;    # each run: path, arguments, verdict, status, sizes
  summary) id=cc5a520184494006aaa41bc6dd35dc24 ;;    # refusals counted, not logged, per user and window
  startup) id=b1891375d472414d8eac4ab38c2a8d9c ;;    # each start: socket, requirement, group, anchor
  *) echo "audit-trail.sh: unknown kind $kind" >&2; exit 2 ;;
esac
exec journalctl --no-pager "$@" MESSAGE_ID="$id"

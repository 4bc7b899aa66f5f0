#!/usr/bin/env bash
# The program under test reads its release feed from a fixed loopback port; a network
# namespace of the test's own keeps that port free and private.
set -euo pipefail
if [[ $(id -u) -eq 0 ]]; then ns=(unshare --net); else ns=(unshare --map-root-user --net); fi
if ! "${ns[@]}" true 2>/dev/null; then
  TQ_NO_NETNS=1 exec "$@"
fi
exec "${ns[@]}" bash -c 'ip link set lo up && exec "$@"' bash "$@"

#!/usr/bin/env bash
# Runs a test in a network namespace of its own with only loopback up, so that the server it
# starts can take port 8080 whatever else runs on the machine, and tests can run side by side.
# Where namespaces are not allowed, the test runs on the host (CTest then runs such tests one at
# a time).
set -euo pipefail
if [[ ${IN_PRIVATE_NETWORK:-} != 1 ]] && unshare -rn true 2>/dev/null; then
  IN_PRIVATE_NETWORK=1 exec unshare -rn "$0" "$@"
fi
if [[ ${IN_PRIVATE_NETWORK:-} == 1 ]]; then
  ip link set lo up
else
  echo "note: no private network namespace here; the test uses the host's port 8080" >&2
fi
exec "$@"

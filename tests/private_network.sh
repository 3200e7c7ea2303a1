#!/usr/bin/env bash
# Runs a test in a network namespace of its own with only loopback up, so that the server it
# starts can take port 8080 whatever else runs on the machine, and tests can run side by side.
# Where namespaces are not allowed, the test runs on the host (CTest then runs such tests one at
# a time).
#   private_network.sh COMMAND [ARGS...]
#   private_network.sh --port-guard
# With --port-guard it only tells whether the wire tests can run: they cannot where there is no
# namespace and port 8080 of the host is taken, and then it says so in one line and fails. Where
# they can, but on the host's port, it says that in one line too: it runs once before them, while
# the launcher runs for every test and for the build's listing of each test binary.
set -euo pipefail
note="note: no private network namespace here; the wire tests use the host's port 8080"
if [[ ${1:-} == --port-guard ]]; then
  unshare -rn true 2>/dev/null && exit 0
  # Bound as api-server binds: every address, dual-stack where IPv6 is there, SO_REUSEADDR.
  python3 - <<'EOF' && { echo "$note, one at a time" >&2; exit 0; }
import socket, sys
try:
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    address = ("::", 8080)
except OSError:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    address = ("0.0.0.0", 8080)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(address)
except OSError:
    sys.exit(1)
EOF
  echo "api-server tests: port 8080 is in use and no private network namespace can be made" \
       "(unshare -rn fails), so every wire test would fail; stop what listens on 8080" \
       "(ss -ltnp 'sport = :8080' shows it) or allow unprivileged user namespaces" >&2
  exit 1
fi
if [[ ${IN_PRIVATE_NETWORK:-} != 1 ]] && unshare -rn true 2>/dev/null; then
  IN_PRIVATE_NETWORK=1 exec unshare -rn "$0" "$@"
fi
if [[ ${IN_PRIVATE_NETWORK:-} == 1 ]]; then
  ip link set lo up
elif [[ -t 2 ]]; then
  echo "$note" >&2  # to a person who runs a test by hand; the guard has told scripts/test's run
fi
exec "$@"

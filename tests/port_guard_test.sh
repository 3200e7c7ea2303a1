#!/usr/bin/env bash
# The wire tests' port guard (private_network.sh --port-guard) in a network namespace of this
# test's own, whose port 8080 plays the host's: with namespaces unavailable (a failing unshare
# first in PATH) it must fail, in one line, exactly when something holds the port. The same for
# the benchmark's check (bench/run --check), which must say so before it builds anything. Where
# the wire tests use the host's port, the guard says so once, and the launcher, which runs for
# every test and every listing of a test binary, says nothing.
set -uo pipefail
guard=$(cd "$(dirname "$0")" && pwd)/private_network.sh
bench=$(cd "$(dirname "$0")/.." && pwd)/bench/run
if [[ ${IN_PORT_GUARD_TEST:-} != 1 ]]; then
  unshare -rn true 2>/dev/null || { echo "no network namespaces here: skipped"; exit 77; }
  IN_PORT_GUARD_TEST=1 exec unshare -rn "$0" "$@"
fi
ip link set lo up
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/no-namespaces"
printf '#!/bin/sh\nexit 1\n' >"$scratch/no-namespaces/unshare"
chmod +x "$scratch/no-namespaces/unshare"
failures=0

# One case: the command (the guard, the benchmark's check, or the launcher running `true`), where
# a listener holds port 8080 (none, or the address it binds), whether namespaces can be made, the
# expected status, and what it must say: nothing, the note, or that the port is taken.
check() {
  local name=$1 command=$2 holder=$3 namespaces=$4 want_status=$5 says=$6
  local pid="" ready=$scratch/holder-$name
  if [[ $holder != none ]]; then
    python3 -c '
import socket, sys, time
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM)
s.bind((sys.argv[1], 8080))
s.listen()
print("listening", flush=True)
time.sleep(60)
' "$holder" >"$ready" &
    pid=$!
    # Python can be slow to start on a machine busy with other tests: a case that ran before the
    # port is held would test nothing, or fail for the wrong reason. Each case has a file of its
    # own, so that one case's "listening" cannot be taken for the next one's before that one's
    # listener has even emptied the file.
    for _ in $(seq 600); do [[ -s $ready ]] && break; sleep 0.05; done
    if [[ ! -s $ready ]]; then
      kill "$pid"
      failures=$((failures + 1))
      echo "FAILED: $name: the listener on $holder port 8080 did not start within 30 s"
      return
    fi
  fi
  local path=$PATH
  [[ $namespaces == yes ]] || path=$scratch/no-namespaces:$PATH
  local argv
  case $command in
    guard) argv=("$guard" --port-guard) ;;
    bench) argv=("$bench" --check) ;;
    launcher) argv=("$guard" true) ;;
  esac
  local err status
  err=$(PATH=$path timeout 30 "${argv[@]}" 2>&1)
  status=$?
  if [[ -n $pid ]]; then
    kill "$pid"
    wait "$pid" 2>/dev/null
  fi
  local problems=()
  [[ $status == "$want_status" ]] || problems+=("status $status, expected $want_status")
  case $says in
    nothing) [[ -z $err ]] || problems+=("unexpected output: $err") ;;
    note)
      [[ $(wc -l <<<"$err") -eq 1 && $err == "note: "*"host's port 8080"* ]] ||
        problems+=("not the one note that the host's port is used: $err") ;;
    taken)
      [[ $(wc -l <<<"$err") -eq 1 && $err == *"port 8080 is in use"* && $err == *unshare* ]] ||
        problems+=("not the one line naming the port and the namespaces: $err") ;;
  esac
  if [[ ${#problems[@]} -eq 0 ]]; then
    echo "ok: $name"
  else
    failures=$((failures + 1))
    echo "FAILED: $name"
    printf '  %s\n' "${problems[@]}"
  fi
}

#     name                          command  holder     namespaces status says
check free_without_namespaces       guard    none       no         0      note
check taken_on_every_address        guard    ::         no         1      taken
check taken_on_ipv4_loopback        guard    127.0.0.1  no         1      taken
check taken_on_ipv6_loopback        guard    ::1        no         1      taken
check taken_but_namespaces_work     guard    ::         yes        0      nothing
check free_with_namespaces          guard    none       yes        0      nothing
# The benchmark's check goes on to build where it can run, so only the cases where it cannot.
check bench_taken_on_every_address  bench    ::         no         1      taken
check bench_taken_on_ipv4_loopback  bench    127.0.0.1  no         1      taken
# Its standard error is no terminal here, as under the build and CTest.
check launcher_without_namespaces   launcher none       no         0      nothing
check launcher_with_namespaces      launcher none       yes        0      nothing

if [[ $failures -ne 0 ]]; then
  echo "$failures case(s) failed"
  exit 1
fi

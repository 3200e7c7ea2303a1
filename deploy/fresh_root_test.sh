#!/usr/bin/env bash
# Installs the Debian package with dpkg -i on a fresh Debian 12 system, a minimal one made by
# debootstrap (deploy/debian_root.sh) that holds, besides, only the dependencies the package's
# control file names; runs the installed server there, and removes the package again. It needs
# root (debootstrap, chroot); without it, it is skipped.
#   deploy/fresh_root_test.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "fresh root: skipped, debootstrap and chroot need root"; exit 77; }

pristine=$(deploy/debian_root.sh)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
cp -a "$pristine" "$root"
cp "$deb" "$root/tmp/"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }

read -ra depends < <(dpkg-deb --field "$deb" Depends | sed 's/([^)]*)//g; s/,/ /g')
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${depends[@]}" >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; exit 1; }
if in_root dpkg -i "/tmp/${deb##*/}" >"$scratch/dpkg.log" 2>&1; then
  echo "ok: dpkg -i after only the dependencies it names (${depends[*]})"
else
  fail "dpkg -i:"$'\n'"$(cat "$scratch/dpkg.log")"
  exit 1
fi
problems=$(in_root dpkg --verify 2>&1) || true
[[ -z $problems ]] && echo "ok: dpkg --verify finds every installed file intact" ||
  fail "dpkg --verify: $problems"

# The installed server, in a network namespace of its own, answers over the wire and logs.
unshare -n bash -c '
  ip link set lo up
  chroot "$1" /usr/bin/api-server 2>"$2/server.log" &
  server=$!
  for _ in $(seq 100); do
    curl -s --max-time 2 http://127.0.0.1:8080/todos?fresh >"$2/answer" && break
    sleep 0.05
  done
  kill "$server" 2>/dev/null
  wait "$server"
' fresh-root "$root" "$scratch" || true
answer=$(cat "$scratch/answer" 2>/dev/null) || true
[[ $answer == '{"message": "GET method for todo requested"}' ]] &&
  grep -q ' /todos?fresh$' "$scratch/server.log" &&
  echo "ok: the installed api-server answers GET /todos and logs it" ||
  fail "api-server: answer '$answer', log '$(cat "$scratch/server.log" 2>/dev/null)'"

in_root dpkg -r api-server >"$scratch/remove.log" 2>&1 || fail "dpkg -r: $(cat "$scratch/remove.log")"
left=$(cd "$root" && ls usr/bin/api-server usr/lib/systemd/system/api-server.service 2>/dev/null) ||
  true
[[ -z $left ]] && echo "ok: dpkg -r removes what it installed" || fail "left after dpkg -r: $left"

[[ $failures -eq 0 ]]

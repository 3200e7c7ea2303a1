#!/usr/bin/env bash
# Installs each Debian package alone with dpkg -i on a fresh Debian 12 system, a minimal one made
# by debootstrap (deploy/debian_root.sh) that holds, besides, only the dependencies that package's
# control file names; runs what it installed there, and removes the package again. It needs root
# (debootstrap, chroot); without it, it is skipped.
#   deploy/fresh_root_test.sh SERVER.deb TOOLS.deb
set -euo pipefail
deb=$(realpath "$1")
tools_deb=$(realpath "$2")
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "fresh root: skipped, debootstrap and chroot need root"; exit 77; }

pristine=$(deploy/debian_root.sh)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }

# install_alone PACKAGE.deb: a fresh copy of the minimal system, the dependencies the package
# names and then the package itself, every installed file checked.
install_alone() {
  rm -rf "$root"
  cp -a "$pristine" "$root"
  cp "$1" "$root/tmp/"
  local depends
  read -ra depends < <(dpkg-deb --field "$1" Depends | sed 's/([^)]*)//g; s/,/ /g')
  if ! in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${depends[@]}" >"$scratch/apt.log" 2>&1; then
    echo "FAILED: apt-get install ${depends[*]} in the fresh system:" \
         "$(grep -m 1 -E '^(E|W): ' "$scratch/apt.log" || tail -n 1 "$scratch/apt.log")"
    exit 1
  fi
  if in_root dpkg -i "/tmp/${1##*/}" >"$scratch/dpkg.log" 2>&1; then
    echo "ok: dpkg -i ${1##*/} after only the dependencies it names (${depends[*]})"
  else
    fail "dpkg -i ${1##*/}:"$'\n'"$(cat "$scratch/dpkg.log")"
    exit 1
  fi
  local problems
  problems=$(in_root dpkg --verify 2>&1) || true
  [[ -z $problems ]] && echo "ok: dpkg --verify finds every installed file intact" ||
    fail "dpkg --verify: $problems"
}

# remove NAME FILE...: dpkg -r NAME leaves none of the files.
remove() {
  local name=$1 left
  shift
  in_root dpkg -r "$name" >"$scratch/remove.log" 2>&1 ||
    fail "dpkg -r $name: $(cat "$scratch/remove.log")"
  left=$(cd "$root" && ls "$@" 2>/dev/null) || true
  [[ -z $left ]] && echo "ok: dpkg -r $name removes what it installed" ||
    fail "left after dpkg -r $name: $left"
}

install_alone "$deb"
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
remove api-server usr/bin/api-server usr/lib/systemd/system/api-server.service

install_alone "$tools_deb"
bin=/usr/lib/sum-init-order/bin
got=$(in_root "$bin/sum" 2 3; in_root "$bin/init-order"; in_root /usr/bin/sum </dev/null) || true
[[ $got == "2 + 3 = 5
Init 1 from package a
Init 2 from package a
Init from my program
My program
00000     0" ]] && echo "ok: the installed sum and init-order run, and coreutils' sum beside them" ||
  fail "sum, init-order and coreutils' sum printed:"$'\n'"$got"
remove sum-init-order "${bin#/}/sum" "${bin#/}/init-order"

[[ $failures -eq 0 ]]

#!/usr/bin/env bash
# Prints the path of a minimal Debian 12 system (debootstrap's minbase), making it first from the
# Debian mirror apt uses here if build/deploy/ does not hold it yet. The system reaches that
# mirror as apt does here: debootstrap through apt's proxy, and the system's own apt with the
# host's proxy settings and name resolution (/etc/hosts, /etc/resolv.conf), copied in afresh on
# every call, when its `apt-get update` is run and checked. Any failure is one line on standard
# error naming the cause, and leaves no system behind for a later run to reuse; the tools' own
# output goes to build/deploy/bookworm.log. Tests copy the system and leave it untouched. Needs
# root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD/build/deploy/bookworm
log=$root.log
fail() {
  rm -rf "$root" "$root.done"
  echo "$0: $1: $(grep -m 1 -E '^(E|W): ' "$log" || tail -n 1 "$log") (all of it in $log)" >&2
  exit 1
}

mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 'Label: Debian' \
           'Codename: bookworm' | head -n 1)
[[ -n $mirror ]] || { echo "$0: apt knows no Debian 12 mirror here" >&2; exit 1; }
# The proxies apt uses here, if any; debootstrap's downloads take them from the environment.
eval "$(apt-config shell http_proxy Acquire::http::Proxy https_proxy Acquire::https::Proxy)"
for variable in http_proxy https_proxy; do
  [[ -n ${!variable:-} && ${!variable} != DIRECT ]] && export "${variable?}"
done

mkdir -p "${root%/*}"
if [[ ! -f $root.done ]]; then
  rm -rf "$root"
  echo "making a minimal Debian 12 system with debootstrap, once: $root" >&2
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$log" 2>&1 ||
    fail "debootstrap from $mirror failed"
fi
rm -f "$root/etc/hosts" "$root/etc/resolv.conf"
cp -L /etc/hosts /etc/resolv.conf "$root/etc/"
apt-config dump | grep -E '^Acquire::https?::Proxy' >"$root/etc/apt/apt.conf.d/90host-proxy" || true
# Without --error-on=any, a mirror that cannot be reached is only warned about.
chroot "$root" apt-get update -qq --error-on=any >"$log" 2>&1 ||
  fail "apt-get update in the minimal system failed"
touch "$root.done"
echo "$root"

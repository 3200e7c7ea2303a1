#!/usr/bin/env bash
# Prints the path of a minimal Debian 12 system (debootstrap's minbase), making it first from the
# Debian mirror apt uses here if build/deploy/ does not hold it yet. Tests copy it and leave it
# untouched. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD/build/deploy/bookworm
if [[ ! -f $root.done ]]; then
  mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 'Label: Debian' \
             'Codename: bookworm' | head -n 1)
  [[ -n $mirror ]] || { echo "$0: apt knows no Debian 12 mirror here" >&2; exit 1; }
  rm -rf "$root"
  mkdir -p "${root%/*}"
  echo "making a minimal Debian 12 system with debootstrap, once: $root" >&2
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 ||
    { tail -n 20 "$root.log" >&2; exit 1; }
  chroot "$root" apt-get update -qq
  touch "$root.done"
fi
echo "$root"

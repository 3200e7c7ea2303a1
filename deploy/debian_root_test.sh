#!/usr/bin/env bash
# deploy/debian_root.sh where the Debian mirror cannot be reached (a network namespace without a
# network): making the minimal system and, with one already made, checking its apt-get update
# each fail in one line naming the cause, and leave no system, done or not, for a later run.
# Needs root (debootstrap, chroot); without it, it is skipped.
#   deploy/debian_root_test.sh
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
[[ $(id -u) -eq 0 ]] || { echo "offline root: skipped, debootstrap and chroot need root"; exit 77; }
pristine=$(deploy/debian_root.sh) || exit 1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The script runs from a tree of its own, so its build/deploy/ is the scratch one.
mkdir -p "$scratch/deploy" "$scratch/build/deploy"
cp deploy/debian_root.sh "$scratch/deploy/"
failures=0

# offline CASE PATTERN: run without a network, it fails, and its standard error, the line that
# announces debootstrap aside, is one line matching the glob PATTERN; it leaves no system behind.
offline() {
  unshare -n "$scratch/deploy/debian_root.sh" >"$scratch/out" 2>"$scratch/err"
  local status=$? said left
  said=$(grep -v '^making a minimal Debian 12 system' "$scratch/err")
  left=$(cd "$scratch/build/deploy" && ls -d bookworm bookworm.done 2>/dev/null)
  # shellcheck disable=SC2053 # the pattern is a glob
  if [[ $status -ne 0 && $said != *$'\n'* && $said == $2 && ! -s $scratch/out && -z $left ]]; then
    echo "ok: $1: $said"
  else
    echo "FAILED: $1: status $status, said '$said', printed '$(cat "$scratch/out")', left '$left'"
    failures=$((failures + 1))
  fi
}
line="$scratch/deploy/debian_root.sh: "
offline "made without a mirror" "${line}debootstrap from http*/ failed: E: ?* (all of it in *.log)"
cp -a "$pristine" "$scratch/build/deploy/bookworm"
touch "$scratch/build/deploy/bookworm.done"
offline "made before, its apt-get update without a mirror" \
  "${line}apt-get update in the minimal system failed: [EW]: Failed to fetch ?* (all of it in *.log)"
[[ $failures -eq 0 ]]

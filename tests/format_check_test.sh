#!/usr/bin/env bash
# scripts/format-check in scratch trees, with a fake clang-format-14 (which finds a file
# unformatted when it holds the word UNFORMATTED) and a deps.sh that installs nothing: it names
# each unformatted tracked file and fails, passes a formatted tree, and fails where git cannot
# list the files, instead of passing with none checked.
set -uo pipefail
source_tree=$(cd "$(dirname "$0")/.." && pwd)
git=$(command -v git) || { echo "format-check: skipped, no git here to make checkouts with"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

bin=$scratch/bin
mkdir -p "$bin"
printf '#!/usr/bin/env bash\n! grep -q UNFORMATTED "${@: -1}"\n' >"$bin/clang-format-14"
chmod +x "$bin/clang-format-14"

# A tree with the script, a deps.sh that does nothing, and the given files; a git checkout of
# them where `with_git` is "git".
make_tree() {
  local tree=$1 with_git=$2
  shift 2
  mkdir -p "$tree/scripts"
  cp "$source_tree/scripts/format-check" "$tree/scripts/"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$tree/scripts/deps.sh"
  chmod +x "$tree/scripts/deps.sh"
  for file in "$@"; do
    mkdir -p "$tree/$(dirname "${file%%=*}")"
    echo "${file#*=}" >"$tree/${file%%=*}"
  done
  if [[ $with_git == git ]]; then
    "$git" -C "$tree" init -q && "$git" -C "$tree" add -A
  fi
}

# One case: the tree's name, whether it is a checkout, its files as path=content; then the
# expected exit status and a text the output must contain.
check() {
  local name=$1 with_git=$2 files=$3 want_status=$4 want_text=$5
  local tree=$scratch/$name
  # shellcheck disable=SC2086  # the files, one word each
  make_tree "$tree" "$with_git" $files
  local out status
  out=$(cd "$tree" && PATH=$bin:$PATH scripts/format-check 2>&1)
  status=$?
  if [[ $status == "$want_status" && $out == *"$want_text"* ]]; then
    echo "ok: $name"
  else
    failures=$((failures + 1))
    echo "FAILED: $name: exit status $status (expected $want_status), output:"
    echo "$out" | sed 's/^/  /'
  fi
}

check formatted git "a.cpp=int a; b/c.h=int c;" 0 "format-check: 0 of 2 files not formatted"
check one_unformatted git "a.cpp=int a; b/c.h=UNFORMATTED" 1 "not formatted: b/c.h"
check untracked_kinds git "a.cpp=int a; notes.txt=UNFORMATTED" 0 "0 of 1 files"
check no_checkout nogit "a.cpp=int a;" 1 "git cannot list them here"

[[ $failures -eq 0 ]]

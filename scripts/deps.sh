#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those that are missing. Idempotent and
# silent when everything is present.
#   scripts/deps.sh build|test|ci|bench
set -euo pipefail

build=(cmake make g++)
test=("${build[@]}" libgtest-dev curl python3 wrk iproute2)
ci=("${test[@]}" clang libclang-rt-14-dev)
bench=("${build[@]}" python3 iproute2 wrk nginx-light libbenchmark-dev gnuplot-nox linux-perf)

case "${1:-}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${test[@]}") ;;
  ci) wanted=("${ci[@]}") ;;
  bench) wanted=("${bench[@]}") ;;
  *) echo "usage: $0 build|test|ci|bench" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

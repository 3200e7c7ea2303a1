#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those that are missing. Idempotent and
# silent when everything is present. As root it runs apt-get itself, otherwise through sudo; where
# there is no sudo either, it names the missing packages and the command that installs them, and
# fails.
#   scripts/deps.sh build|test|ci|bench|package|deploy|format|python
set -euo pipefail

# liburing-dev: the server's io_uring event loop, and the io_uring reference responder of bench/run.
build=(cmake make g++ liburing-dev)
# tzdata: the zone a start-up test runs the server in.
test=("${build[@]}" libgtest-dev curl python3 wrk iproute2 tzdata)
# The formatter alone, for the style check.
format=(clang-format-14)
# clang with its sanitizer and fuzzer runtimes, llvm-14 for the llvm-symbolizer-14 that names the
# functions in a sanitizer's or fuzzer's stack trace, libc++ for the build that stands in for
# macOS's standard library, and the formatter.
ci=("${test[@]}" clang libclang-rt-14-dev llvm-14 libc++-14-dev libc++abi-14-dev "${format[@]}")
# valgrind: bench/instructions counts the server's instructions per request with callgrind.
bench=("${build[@]}" python3 iproute2 wrk nginx-light libbenchmark-dev gnuplot-nox linux-perf
       valgrind)
# The Debian package (dpkg-shlibdeps, and file, which CPack runs on each binary), and what the
# deployment checks use: systemd-analyze and systemd-nspawn, HAProxy, and debootstrap for a fresh
# system to install on.
package=("${build[@]}" dpkg-dev file)
deploy=("${package[@]}" systemd systemd-container haproxy debootstrap python3 iproute2 curl)
# What bench/run needs before it can install the rest.
python=(python3)

case "${1:-}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${test[@]}") ;;
  ci) wanted=("${ci[@]}") ;;
  bench) wanted=("${bench[@]}") ;;
  package) wanted=("${package[@]}") ;;
  deploy) wanted=("${deploy[@]}") ;;
  format) wanted=("${format[@]}") ;;
  python) wanted=("${python[@]}") ;;
  *) echo "usage: $0 build|test|ci|bench|package|deploy|format|python" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "$0: missing Debian packages: ${missing[*]}; there is no sudo here, so install them" \
       "as root: apt-get update && apt-get install ${missing[*]}" >&2
  exit 1
fi
# Through env, because sudo would drop the variables that keep debconf from asking and from
# warning that, without apt-utils, it configures each package as it is installed.
apt_get=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes apt-get)
echo "Installing: ${missing[*]}"
"${apt_get[@]}" update -qq
"${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

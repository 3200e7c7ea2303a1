#!/usr/bin/env bash
# scripts/deps.sh against fake id, dpkg-query, apt-get and sudo found through PATH: which command
# installs what, as root, through sudo, and where neither is possible.
set -uo pipefail
deps=$(cd "$(dirname "$0")/.." && pwd)/scripts/deps.sh
bash=$(command -v bash)
env_tool=$(command -v env)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# One case: the user id, the installed packages, whether sudo exists and apt-get's status; then
# the expected exit status, the expected command log (one line per command run) and a text the
# standard error must contain (empty: it must be empty).
check() {
  local name=$1 uid=$2 installed=$3 with_sudo=$4 apt_status=$5 task=$6
  local want_status=$7 want_log=$8 want_error=$9
  local bin=$scratch/$name/bin log=$scratch/$name/log
  mkdir -p "$bin"
  : >"$log"
  ln -s "$env_tool" "$bin/env"
  printf '#!%s\necho %s\n' "$bash" "$uid" >"$bin/id"
  # Answers for each package as dpkg-query does: installed ones with their status, others not.
  printf '#!%s\nfor p in %s; do [[ ${@: -1} == "$p" ]] && { printf "install ok installed"; exit 0; }; done\nexit 1\n' \
    "$bash" "$installed" >"$bin/dpkg-query"
  printf '#!%s\necho "apt-get $* (DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} DEBCONF_NOWARNINGS=${DEBCONF_NOWARNINGS:-})" >>%q\nexit %s\n' \
    "$bash" "$log" "$apt_status" >"$bin/apt-get"
  if [[ $with_sudo == sudo ]]; then
    # Like sudo with env_reset: the command runs without the caller's environment.
    printf '#!%s\necho "sudo" >>%q\nexec %q -i PATH=%q "$@"\n' "$bash" "$log" "$env_tool" "$bin" \
      >"$bin/sudo"
  fi
  chmod +x "$bin"/*

  local out err status
  out=$(PATH=$bin "$bash" "$deps" $task 2>"$scratch/$name/err")
  status=$?
  err=$(<"$scratch/$name/err")
  local got_log
  got_log=$(<"$log")
  local problems=()
  [[ $status == "$want_status" ]] || problems+=("exit status $status, expected $want_status")
  [[ $got_log == "$want_log" ]] || problems+=("commands run:"$'\n'"$got_log"$'\n'"expected:"$'\n'"$want_log")
  if [[ -z $want_error ]]; then
    [[ -z $err ]] || problems+=("unexpected standard error: $err")
  else
    [[ $err == *"$want_error"* ]] || problems+=("standard error lacks '$want_error': $err")
    [[ $(wc -l <<<"$err") -eq 1 ]] || problems+=("more than one line on standard error: $err")
  fi
  if [[ ${#problems[@]} -eq 0 ]]; then
    echo "ok: $name"
  else
    failures=$((failures + 1))
    echo "FAILED: $name"
    printf '  %s\n' "${problems[@]}"
    [[ -z $out ]] || echo "  standard output: $out"
  fi
}

build_all="cmake make g++ liburing-dev"
# Every apt-get runs without questions and without debconf's warning about apt-utils.
apt_env="DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes"
install_line() {
  echo "apt-get install -y -qq --no-install-recommends $* ($apt_env)"
}
update_line="apt-get update -qq ($apt_env)"

#     name                uid  installed     sudo    apt task
check nothing_missing     1000 "$build_all"  nosudo  0   build 0 "" ""
check root_installs       0    "cmake"       nosudo  0   build 0 \
  "$update_line"$'\n'"$(install_line make g++ liburing-dev)" ""
check root_ignores_sudo   0    ""            sudo    0   build 0 \
  "$update_line"$'\n'"$(install_line cmake make g++ liburing-dev)" ""
check user_with_sudo      1000 "make"        sudo    0   build 0 \
  "sudo"$'\n'"$update_line"$'\n'"sudo"$'\n'"$(install_line cmake g++ liburing-dev)" ""
check user_without_sudo   1000 "cmake"       nosudo  0   build 1 "" \
  "missing Debian packages: make g++ liburing-dev; there is no sudo here, so install them as root: apt-get update && apt-get install make g++ liburing-dev"
check apt_get_fails       0    ""            nosudo  100 build 100 \
  "$update_line" ""
check format_alone        0    ""            nosudo  0   format 0 \
  "$update_line"$'\n'"$(install_line clang-format-14)" ""
check python_alone        0    ""            nosudo  0   python 0 \
  "$update_line"$'\n'"$(install_line python3)" ""
check unknown_task        0    ""            nosudo  0   unknown 2 "" "usage:"
check no_task             0    ""            nosudo  0   "" 2 "" "usage:"

if [[ $failures -ne 0 ]]; then
  echo "$failures case(s) failed"
  exit 1
fi

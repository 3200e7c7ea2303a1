#!/usr/bin/env bash
# The install rules and the Debian packages as files: what `cmake --install` puts where; the
# systemd unit it installs, which systemd-analyze verifies without a word and scores within a
# bound; each package's name, version, architecture, dependencies, description and contents, none
# of them a file another Debian package owns; and the programs run from the unpacked packages.
#   deploy/package_test.sh BUILD_DIR SERVER.deb TOOLS.deb
set -uo pipefail
build=$(realpath "$1")
deb=$(realpath "$2")
tools_deb=$(realpath "$3")
cd "$(dirname "$0")/.." || exit 1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
ok() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# expect NAME GOT WANT
expect() {
  if [[ $2 == "$3" ]]; then ok "$1"; else fail "$1"$'\n'"  got:"$'\n'"$2"$'\n'"  expected:"$'\n'"$3"; fi
}
files_under() { (cd "$1" && find . -type f | sed 's|^\./||' | sort); }
exec_start() { sed -n 's/^ExecStart=//p' "$1"; }

# What lands where, under the default prefix.
DESTDIR=$scratch/stage cmake --install "$build" --prefix /usr/local >/dev/null
expect "cmake --install puts the programs in bin/ and the unit where systemd looks" \
  "$(files_under "$scratch/stage")" \
  "usr/local/bin/api-server
usr/local/bin/init-order
usr/local/bin/sum
usr/local/lib/systemd/system/api-server.service"
expect "the installed unit starts the installed server" \
  "$(exec_start "$scratch/stage/usr/local/lib/systemd/system/api-server.service")" \
  /usr/local/bin/api-server
expect "the installed sum runs" "$("$scratch/stage/usr/local/bin/sum" 2 3)" "2 + 3 = 5"
expect "the installed init-order runs" "$("$scratch/stage/usr/local/bin/init-order")" \
  "Init 1 from package a
Init 2 from package a
Init from my program
My program"

# systemd-analyze checks that ExecStart's program exists, so the unit is checked as installed
# under a prefix in the scratch directory, with the server really there.
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
unit=$scratch/prefix/lib/systemd/system/api-server.service
expect "the unit under another prefix starts the server there" "$(exec_start "$unit")" \
  "$scratch/prefix/bin/api-server"
verify=$(systemd-analyze verify "$unit" 2>&1)
expect "systemd-analyze verify: nothing to report" "$verify (status $?)" " (status 0)"
# Its exposure, 0.0 to 10.0, at most 1.1 (the threshold counts tenths).
security=$(systemd-analyze security --offline=yes --threshold=11 "$unit" 2>&1)
status=$?
score=$(grep -o 'Overall exposure level.*' <<<"$security")
[[ $status -eq 0 && -n $score ]] && ok "systemd-analyze security: $score" ||
  fail "systemd-analyze security (status $status):"$'\n'"$security"

# The package's control fields.
version=$(sed -n 's/^project([^ ]* VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
field() { dpkg-deb --field "$deb" "$1"; }
expect "the package's file name, version and architecture" \
  "${deb##*/} $(field Version) $(field Architecture)" \
  "$(field Package)_${version}_${arch}.deb $version $arch"
expect "the package is api-server" "$(field Package)" api-server
depends=$(field Depends)
# Computed by dpkg-shlibdeps: the C and C++ runtimes, and liburing where the build uses it.
wanted=(libc6 libstdc++6 libgcc-s1)
grep -q '^HTTP_IO_URING:BOOL=ON$' "$build/CMakeCache.txt" && wanted+=(liburing2)
missing=()
for package in "${wanted[@]}"; do
  [[ ", $depends," == *", $package ("* ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && ok "Depends, with versions: $depends" ||
  fail "Depends lacks ${missing[*]}: $depends"
description=$(field Description)
long=$(awk 'length > 79' <<<"$description")
[[ $description == "HTTP/1.1 server"* && -z $long ]] &&
  ok "the description: $(head -n 1 <<<"$description")" ||
  fail "description, or its lines over 79 columns: $description"

# Its contents: the server and its unit only, no file that another package already owns.
dpkg-deb --extract "$deb" "$scratch/unpacked"
expect "the package holds the server and its unit" "$(files_under "$scratch/unpacked")" \
  "usr/bin/api-server
usr/lib/systemd/system/api-server.service"
owned=()
while read -r file; do
  owner=$(dpkg-query --search "/$file" 2>/dev/null | sed 's/:.*//')
  [[ -z $owner || $owner == api-server ]] || owned+=("/$file ($owner)")
done < <(files_under "$scratch/unpacked")
[[ ${#owned[@]} -eq 0 ]] && ok "no file in it belongs to another package" ||
  fail "files another package owns: ${owned[*]}"
sed "s|^ExecStart=.*|ExecStart=$scratch/prefix/bin/api-server|" \
  "$scratch/unpacked/usr/lib/systemd/system/api-server.service" >"$scratch/packaged.service"
expect "the packaged unit is the verified one, starting /usr/bin/api-server" \
  "$(exec_start "$scratch/unpacked/usr/lib/systemd/system/api-server.service")
$(cmp "$scratch/packaged.service" "$unit" && echo same)" "/usr/bin/api-server
same"
for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script" >"$scratch/$script"
  sh -n "$scratch/$script" || fail "the $script script does not parse"
done
ok "the maintainer scripts parse"

# The unpacked server answers, in a network namespace of its own.
if unshare -rn true 2>/dev/null; then
  unshare -rn bash -c '
    ip link set lo up
    "$1/usr/bin/api-server" 2>"$2/server.log" &
    server=$!
    for _ in $(seq 100); do
      curl -s --max-time 2 "http://127.0.0.1:8080/todos?unpacked" >"$2/answer" && break
      sleep 0.05
    done
    kill "$server" 2>/dev/null
    wait "$server"
  ' unpacked "$scratch/unpacked" "$scratch"
  expect "the unpacked server answers GET /todos and logs it" \
    "$(cat "$scratch/answer") $(grep -c ' /todos?unpacked$' "$scratch/server.log")" \
    '{"message": "GET method for todo requested"} 1'
else
  echo "skipped: the unpacked server (no network namespace here)"
fi

# The package of sum and init-order: the same fields, its own name and contents, the C and C++
# runtimes only, no maintainer scripts, and both programs run from where it puts them.
tools_field() { dpkg-deb --field "$tools_deb" "$1"; }
expect "the tools package's file name, name, version and architecture" \
  "${tools_deb##*/} $(tools_field Package) $(tools_field Version) $(tools_field Architecture)" \
  "sum-init-order_${version}_${arch}.deb sum-init-order $version $arch"
tools_depends=$(tools_field Depends)
[[ $tools_depends =~ ^libc6\ \(.*\),\ libgcc-s1\ \(.*\),\ libstdc\+\+6\ \([^,]*\)$ ]] &&
  ok "the tools' Depends, with versions: $tools_depends" ||
  fail "the tools' Depends, not libc6, libgcc-s1 and libstdc++6 alone: $tools_depends"
description=$(tools_field Description)
long=$(awk 'length > 79' <<<"$description")
[[ $description == *"(sum)"*"(init-order)"* && -z $long ]] &&
  ok "the tools' description: $(head -n 1 <<<"$description")" ||
  fail "the tools' description, or its lines over 79 columns: $description"
dpkg-deb --extract "$tools_deb" "$scratch/tools"
expect "the tools package holds sum and init-order, out of coreutils' /usr/bin/sum" \
  "$(files_under "$scratch/tools")" \
  "usr/lib/sum-init-order/bin/init-order
usr/lib/sum-init-order/bin/sum"
owned=()
while read -r file; do
  owner=$(dpkg-query --search "/$file" 2>/dev/null | sed 's/:.*//')
  [[ -z $owner || $owner == sum-init-order ]] || owned+=("/$file ($owner)")
done < <(files_under "$scratch/tools")
[[ ${#owned[@]} -eq 0 ]] && ok "no file in the tools package belongs to another package" ||
  fail "files another package owns: ${owned[*]}"
expect "the tools package has no maintainer scripts" \
  "$(dpkg-deb --ctrl-tarfile "$tools_deb" | tar -t | grep -E 'inst|rm$')" ""
expect "the unpacked sum and init-order run" \
  "$("$scratch/tools/usr/lib/sum-init-order/bin/sum" 2 3)
$("$scratch/tools/usr/lib/sum-init-order/bin/init-order" | tail -n 1)" "2 + 3 = 5
My program"

[[ $failures -eq 0 ]]

#!/usr/bin/env bash
# The package and its unit under a running systemd: a copy of the minimal Debian 12 system
# (deploy/debian_root.sh) with systemd added is booted in a container (systemd-nspawn, with a
# network of its own), and a service of the test's, run there once the system is up, installs the
# package with dpkg -i, enables and starts api-server.service and checks what it promises: the
# server answers and logs to the journal, runs as a dynamic user without privileges, gets the
# descriptor limit and uses io_uring as it does outside the unit; it is started again after it
# is killed, and after its listener failed (port 8080 taken) once the port is free; installing
# the package again, as an upgrade does, restarts it. Then the package is removed, which stops
# and disables the service.
# Needs root; where no container can be booted, it is skipped.
#   deploy/systemd_test.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "systemd: skipped, systemd-nspawn needs root"; exit 77; }

pristine=$(deploy/debian_root.sh)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
cp -a "$pristine" "$root"
cp "$deb" "$root/root/api-server.deb"
read -ra depends < <(dpkg-deb --field "$deb" Depends | sed 's/([^)]*)//g; s/,/ /g')
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  systemd systemd-sysv dbus "${depends[@]}" >"$scratch/apt.log" 2>&1 ||
  { echo "FAILED: apt-get install in the copy of the minimal system:" \
         "$(grep -m 1 -E '^(E|W): ' "$scratch/apt.log" || tail -n 1 "$scratch/apt.log")"; exit 1; }

cat >"$root/etc/systemd/system/deploy-check.service" <<'EOF'
[Unit]
Description=The deployment check
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/bash /root/check
ExecStopPost=/bin/systemctl --no-block poweroff
StandardOutput=file:/root/check.out
StandardError=inherit
[Install]
WantedBy=multi-user.target
EOF
ln -s ../deploy-check.service "$root/etc/systemd/system/multi-user.target.wants/"
# Inside the container: one "name: value" line per finding, in /root/check.out.
cat >"$root/root/check" <<'EOF'
say() { echo "$1: $2"; }
get() {  # the body of GET $1, or nothing
  timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080 &&
    printf "GET %s HTTP/1.0\r\n\r\n" "$0" >&3 && sed -n "\$p" <&3' "$1" 2>/dev/null
}
wait_answer() {  # waits up to 20 s for an answer to GET $1
  local body
  for _ in $(seq 200); do
    body=$(get "$1") && [[ -n $body ]] && { echo "$body"; return; }
    sleep 0.1
  done
}
prop() { systemctl show api-server.service --property "$1" --value; }
rings() { ls -l "/proc/$1/fd" | grep -c 'anon_inode:\[io_uring\]'; }
say booted yes
dpkg -i /root/api-server.deb >/root/dpkg.log 2>&1
say installed $?
systemctl enable --now api-server.service >/dev/null 2>&1
say enabled "$(systemctl is-enabled api-server.service)"
say answer "$(wait_answer /todos?boot)"
pid=$(prop MainPID)
say user "$(prop User) $(awk '/^Uid:/ { print ($2 >= 61184 && $2 <= 65519) ? "dynamic" : $2 }' /proc/$pid/status)"
say privileges "$(grep -E '^(CapEff|CapBnd|NoNewPrivs|Seccomp):' /proc/$pid/status | awk '{ printf "%s%s ", $1, $2 }')"
service_rings=$(rings "$pid")
say nofile "$(awk '/^Max open files/ { print $4, $5 }' /proc/$pid/limits) of $(prop LimitNOFILE)"
sleep 0.5  # the journal takes the line over a stream
say journal "$(journalctl -u api-server.service -o cat | grep -c '/todos?boot$')"

kill -KILL "$pid"
for _ in $(seq 100); do [[ $(prop NRestarts) == 1 && $(prop SubState) == running ]] && break; sleep 0.1; done
say killed "$(prop NRestarts) restart, $(wait_answer /todos?again)"

systemctl stop api-server.service
/usr/bin/api-server 2>/dev/null &
holder=$!
wait_answer /todos?holder >/dev/null
# Its event loops as the server has them outside the unit, run by hand here.
say rings "$service_rings as a service, $(rings "$holder") by hand"
systemctl start api-server.service
bind_errors() { journalctl -u api-server.service -o cat | grep -c 'listen tcp :8080: bind: address already in use$'; }
for _ in $(seq 100); do [[ $(bind_errors) -ge 1 ]] && break; sleep 0.1; done
say busy "$(prop Result) $(prop ExecMainStatus) $(bind_errors)"
kill "$holder"
wait "$holder"
for _ in $(seq 100); do [[ $(prop SubState) == running ]] && break; sleep 0.1; done
say freed "$(prop SubState) $(wait_answer /todos?freed)"
say security "$(systemd-analyze security api-server.service 2>&1 | grep -o 'Overall exposure level.*')"

# Installed again, as an upgrade is: the running server is restarted on the new binary.
before=$(prop MainPID)
dpkg -i /root/api-server.deb >>/root/dpkg.log 2>&1
say upgraded "$? $([[ $(prop MainPID) != "$before" ]] && echo restarted) $(prop SubState) $(wait_answer /todos?upgraded)"

dpkg -r api-server >>/root/dpkg.log 2>&1
# Disabled: no link to the unit is left; stopped, and forgotten once its file is gone.
say removed "$? $(systemctl is-active api-server.service) $(prop LoadState) $(ls /etc/systemd/system/*/api-server.service 2>/dev/null | wc -l) links $(ls /usr/lib/systemd/system/api-server.service 2>&1 | grep -c 'No such file')"
say finished yes
EOF

timeout 180 systemd-nspawn --quiet --register=no --keep-unit --private-network --boot --directory="$root" \
  --console=pipe </dev/null >"$scratch/nspawn.log" 2>&1 || true
out=$root/root/check.out
if ! grep -q '^booted: yes$' "$out" 2>/dev/null; then
  echo "systemd: skipped, systemd-nspawn could not boot a container here:" \
       "$(grep -v '^$' "$scratch/nspawn.log" | tail -n 1)"
  exit 77
fi

failures=0
# expect NAME PATTERN: the finding NAME matches the extended regular expression PATTERN.
expect() {
  local got
  got=$(sed -n "s/^$1: //p" "$out")
  if [[ $got =~ ^$2$ ]]; then
    echo "ok: $1: $got"
  else
    echo "FAILED: $1: '$got', expected /$2/"
    failures=$((failures + 1))
  fi
}
expect installed 0
expect enabled enabled
expect answer '\{"message": "GET method for todo requested"\}'
expect user 'api-server dynamic'
expect privileges 'CapEff:0000000000000000 CapBnd:0000000000000000 NoNewPrivs:1 Seccomp:2 '
# The unit asks for 524288; systemd gives the nearest the system allows.
expect nofile '([0-9]+) \1 of 524288'
expect journal 1
# The system call filter lets the server use io_uring wherever the kernel offers it.
expect rings '([0-9]+) as a service, \1 by hand'
expect killed '1 restart, \{"message": "GET method for todo requested"\}'
expect busy 'exit-code 1 [1-9][0-9]*'
expect freed 'running \{"message": "GET method for todo requested"\}'
expect security 'Overall exposure level for api-server.service: [0-9.]+ OK.*'
expect upgraded '0 restarted running \{"message": "GET method for todo requested"\}'
expect removed '0 inactive not-found 0 links 1'
expect finished yes
if [[ $failures -ne 0 ]]; then
  echo "dpkg's output in the container:"
  cat "$root/root/dpkg.log"
fi
[[ $failures -eq 0 ]]

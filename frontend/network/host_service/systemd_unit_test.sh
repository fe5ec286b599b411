#!/bin/sh
# The service registered with systemd: a container whose PID 1 is systemd
# (systemd-nspawn, booted on this host's own /usr, read-only, with an /etc
# and /var of its own), in which the built orvik ($1) installs, stops,
# starts, kills, restarts and uninstalls the service unit as root.
# Exit 77: skipped.
set -eu
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
for tool in systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null 2>&1 || skip "needs $tool (systemd-container, util-linux)"
done
[ -x /usr/lib/systemd/systemd ] || skip "needs systemd"
orvik=$(readlink -f "$1")

work=$(mktemp -d /tmp/orvik-unit-test.XXXXXX)
root=$work/root
log=$work/boot.log
nspawn=
cleanup() {
  if [ -n "$nspawn" ]; then
    kill "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The container's own tree: the usual top directories, /usr's links, the
# host's users and an empty machine id (systemd makes one at boot).
mkdir -p "$root"
for d in etc var/lib var/log tmp root run proc sys dev usr; do mkdir -p "$root/$d"; done
for l in bin sbin lib lib64; do ln -s "usr/$l" "$root/$l"; done
cp /usr/lib/os-release "$root/etc/os-release"
cp /etc/passwd /etc/group "$root/etc/"
: >"$root/etc/machine-id"
echo orvik-unit-test >"$root/etc/hostname"
dir=$(dirname "$orvik")

systemd-nspawn -D "$root" --register=no --keep-unit -b --bind-ro=/usr --bind-ro="$dir" --console=pipe \
  </dev/null >"$log" 2>&1 &
nspawn=$!
leader=
i=0
while [ $i -lt 300 ]; do
  leader=$(ps -o pid= --ppid "$nspawn" 2>/dev/null | head -n 1 | tr -d ' ')
  if [ -n "$leader" ] && [ "$(cat /proc/"$leader"/comm 2>/dev/null)" = systemd ]; then
    state=$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)
    case "$state" in running | degraded) break ;; esac
  fi
  if ! kill -0 "$nspawn" 2>/dev/null; then
    cat "$log"
    skip "systemd-nspawn cannot boot a container here"
  fi
  i=$((i + 1))
  sleep 0.1
done
[ $i -lt 300 ] || { cat "$log"; skip "the container's systemd did not come up"; }

inside() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
failures=0
check() {
  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}
field() { jq -r "$1" 2>/dev/null || echo "(no reply)"; }
show() { inside systemctl show -p "$1" --value orvik-network-host; }

out=$(inside "$orvik" service install --request-id unit-1 --json)
check "install" true "$(echo "$out" | field .ok)"
copy=$(echo "$out" | field .data.binary_path)
check "the unit file is systemd's" 0 "$(inside systemd-analyze verify /etc/systemd/system/orvik-network-host.service >/dev/null 2>&1; echo $?)"
check "the unit is active" active "$(show ActiveState)"
check "the unit starts at boot" enabled "$(show UnitFileState)"
check "the unit runs the protected copy" "$copy" "$(inside readlink /proc/"$(show MainPID)"/exe)"
status=$(inside "$orvik" service status --json)
check "status: running" running "$(echo "$status" | field .data.state)"
check "status: the unit's main pid" "$(show MainPID)" "$(echo "$status" | field .data.process_id)"
check "status: the service answers" 0 "$(echo "$status" | field .data.runtime.active_ports)"

out=$(inside "$orvik" service stop --json)
check "stop" stopped "$(echo "$out" | field .data.state)"
check "the unit is inactive" inactive "$(show ActiveState)"
out=$(inside "$orvik" service start --json)
check "start" running "$(echo "$out" | field .data.state)"
check "the unit is active again" active "$(show ActiveState)"

# A killed service is the unit's failure; a restart brings it back.
pid=$(show MainPID)
inside kill -9 "$pid"
i=0
while [ $i -lt 100 ] && [ "$(inside "$orvik" service status --json | field .data.state)" = running ]; do
  i=$((i + 1))
  sleep 0.1
done
check "killed: not running" false "$([ "$(inside "$orvik" service status --json | field .data.state)" = running ] && echo true || echo false)"
out=$(inside "$orvik" service restart --json)
check "restart" running "$(echo "$out" | field .data.state)"
check "restart: a new main pid" true "$([ "$(show MainPID)" != "$pid" ] && [ "$(show MainPID)" != 0 ] && echo true || echo false)"

out=$(inside "$orvik" service uninstall --request-id unit-2 --json)
check "uninstall" false "$(echo "$out" | field .data.installed)"
check "no unit file" absent "$(inside test -e /etc/systemd/system/orvik-network-host.service && echo present || echo absent)"
check "systemd forgot the unit" not-found "$(show LoadState)"
[ "$failures" = 0 ]

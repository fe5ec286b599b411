#!/bin/sh
# The bridged network path on a real Linux bridge, in a root sandbox: private
# mount, network and PID namespaces; tmpfs over the service's directories;
# br0 with veth0, whose peer veth1 sits in the namespace "lan" running
# dnsmasq. Runs the sandbox cases of the bridge tests ($1) and the network
# host commands of the built orvik ($2); with "--run" as $1, runs the
# command line that follows in the sandbox instead (the benchmarks).
# Exit 77: skipped.
set -eu
tests=$1
shift
orvik=${1:-}

skip() { echo "SKIPPED: $*"; exit 77; }

if [ "${ORVIK_BRIDGE_SANDBOX_INNER:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || skip "needs root"
  for tool in unshare ip bridge dnsmasq tcpdump jq; do
    command -v "$tool" >/dev/null 2>&1 || skip "needs $tool"
  done
  [ -c /dev/net/tun ] || skip "the kernel has no /dev/net/tun"
  unshare --mount --net --pid --fork --propagation private true 2>/dev/null || skip "cannot make namespaces"
  # Mount points the sandbox covers; the ones made here go again afterwards.
  made=""
  for dir in /var/lib/orvik-network-host /etc/systemd/system /etc/polkit-1/rules.d; do
    if [ ! -d "$dir" ]; then mkdir -p "$dir" && made="$made $dir"; fi
  done
  status=0
  ORVIK_BRIDGE_SANDBOX_INNER=1 unshare --mount --net --pid --fork --propagation private --mount-proc \
    sh "$0" "$tests" "$@" || status=$?
  for dir in $made; do rmdir "$dir" 2>/dev/null || true; done
  exit $status
fi

# Inside the sandbox: this network namespace's own sysfs.
mount -t sysfs sysfs /sys
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/orvik-network-host /run/netns
for dir in /var/lib/orvik-network-host /run/orvik-network-host /etc/systemd/system /etc/polkit-1/rules.d; do
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
ip link set lo up
ip link add br0 type bridge || skip "the kernel has no bridge support"
ip link set br0 type bridge vlan_filtering 0 2>/dev/null || true
ip link add veth0 type veth peer name veth1 || skip "the kernel has no veth support"
ip link set veth0 master br0
ip link set veth0 up
ip link set br0 up
ip netns add lan
ip link set veth1 netns lan
ip -n lan link set lo up
ip -n lan addr add 10.77.0.1/24 dev veth1
ip -n lan link set veth1 up
work=$(mktemp -d)
ip netns exec lan dnsmasq --keep-in-foreground --no-resolv --no-hosts --leasefile-ro --port=0 \
  --interface=veth1 --bind-interfaces --dhcp-range=10.77.0.50,10.77.0.99,1h --pid-file="$work/dnsmasq.pid" \
  --log-facility="$work/dnsmasq.log" &
dnsmasq_pid=$!
trap 'kill $dnsmasq_pid 2>/dev/null || true; rm -rf "$work"' EXIT
# The bridge forwards once its port has left the learning states.
ip link set br0 type bridge stp_state 0 forward_delay 0 2>/dev/null || true
for i in $(seq 1 200); do
  [ "$(cat /sys/class/net/br0/operstate 2>/dev/null)" = up ] && break
  sleep 0.05
done

if [ "$tests" = --run ]; then
  status=0
  ORVIK_BRIDGE_SANDBOX=1 "$@" || status=$?
  exit $status
fi

fail=0
check() {  # check NAME ACTUAL EXPECTED
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAILED: $1: got '$2', expected '$3'"; fail=1; fi
}

# The network host commands of a user with a private data root.
export HOME="$work/home" LOCALAPPDATA="$work/lad" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
echo '{"name":"lan","type":"bridged"}' > "$work/net.json"
network=$("$orvik" network create --file "$work/net.json" | jq -r .data.network_id)
adapter_of() { "$orvik" network adapters | jq -r --arg n "$1" '.data[] | select(.native_name == $n) | .adapter_id'; }
br0=$(adapter_of br0)
veth0=$(adapter_of veth0)
plan() { "$orvik" network host prepare --mode bridged --network "$network" --adapter "$1" --network-revision "$2" --plan; }

out=$(plan "$br0" 1)
check "br0 plan executable" "$(echo "$out" | jq -c .data.backend_executable)" true
check "br0 plan lifetime" "$(echo "$out" | jq -c '.data.expires_at_epoch - .data.created_at_epoch')" 600
check "br0 plan not_implemented" "$(echo "$out" | jq -c .data.not_implemented)" '[]'
check "br0 plan backend" "$(echo "$out" | jq -r .data.backend)" linux-tap
plan_id=$(echo "$out" | jq -r .data.plan_id)
plan_file="$LOCALAPPDATA/orvik/network-host/bridges/$plan_id.json"
check "plan saved 0600" "$(stat -c %a "$plan_file")" 600
check "plan file holds the plan" "$(jq -r .plan_id "$plan_file")" "$plan_id"

out=$("$orvik" network host remove --plan-id "$plan_id" || true)
check "plan action mismatch" "$(echo "$out" | jq -r .error.message)" "Host plan action does not match the command"
out=$("$orvik" network host prepare --plan-id "$plan_id" || true)
check "execution needs the service" "$(echo "$out" | jq -r .error.code)" SERVICE_INSTALL_REQUIRED
out=$("$orvik" network host remove --network "$network" --plan || true)
check "removal needs a binding" "$(echo "$out" | jq -r .error.message)" "Prepare this bridge locally before starting its members"
out=$("$orvik" network host other || true)
check "other host action" "$(echo "$out" | jq -r .error.code)" INVALID_ARGUMENT

out=$(plan "$veth0" 1)
check "veth plan not executable" "$(echo "$out" | jq -c .data.backend_executable)" false
check "veth plan prerequisite" "$(echo "$out" | jq -c .data.missing_prerequisites)" '["existing_unfiltered_linux_bridge_required"]'
check "veth plan not_implemented" "$(echo "$out" | jq -c .data.not_implemented)" '["network_manager_coordinated_physical_bridge_creation"]'

ip link set br0 down
out=$(plan "$br0" 1)
check "br0 down" "$(echo "$out" | jq -c .data.missing_prerequisites)" '["selected_adapter_link_not_up"]'
ip link set br0 up

out=$(plan "$br0" 2 || true)
check "stale revision" "$(echo "$out" | jq -r .error.message)" "The selected network revision changed"

if ip link set br0 type bridge vlan_filtering 1 2>/dev/null; then
  out=$(plan "$br0" 1)
  check "vlan filtering bridge" "$(echo "$out" | jq -c .data.missing_prerequisites)" '["existing_unfiltered_linux_bridge_required"]'
  ip link set br0 type bridge vlan_filtering 0
else
  echo "note: this kernel refuses vlan_filtering 1; the sandbox cases test it on a report"
fi
check "capabilities backend" "$("$orvik" network capabilities | jq -r .data.bridge_backend)" linux-tap

# A link among the ancestors of the bridge directory: refused unless root or
# the user owns it (here root does, so it is accepted).
mkdir -p "$work/elsewhere"
mv "$LOCALAPPDATA" "$work/elsewhere/lad"
ln -s "$work/elsewhere/lad" "$LOCALAPPDATA"
out=$(plan "$br0" 1)
check "root-owned link accepted" "$(echo "$out" | jq -c .ok)" true
rm "$LOCALAPPDATA"
mv "$work/elsewhere/lad" "$LOCALAPPDATA"

ORVIK_BRIDGE_SANDBOX=1 "$tests" --gtest_filter='BridgeSandbox.*' || fail=1
exit $fail

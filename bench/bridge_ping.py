#!/usr/bin/env python3
"""Ping round trips from the LAN to a guest on a bridged network, beside
UDP echoes from the host to a guest on its per-machine NAT.

    sudo bench/bridge_ping.py BUILD_DIR [--count N]

Needs root. Re-runs itself in private mount, pid and network namespaces
with br0, veth0 and the namespace "lan" (10.77.0.1/24, dnsmasq handing out
10.77.0.50-99) on veth1, installs the network host service there (PID 1 is
not systemd: the detached start), prepares a bridged network on br0 and
boots the test CD (tests/guest-kit, named.iso: the named-net check) in a
modern-x64 machine under --execution software with one e1000 on that
network. Once the guest holds dnsmasq's lease, lan pings it N times (30)
and the script prints the median, minimum and maximum round trip in ms.
The frames pass the guest's card, the engine, the root's broker, its bridge
session, the service, the machine's TAP, br0 and veth. Beside it a second
machine of the same kind boots the same CD with its usual card on its own
user-mode NAT and a UDP forward from a loopback port of the host to the
check's echo (guest port 8081): N datagrams there and back give the same
figures for the NAT path (the kit's guest has no command to time its own
pings). ORVIK_EXE names another orvik executable.
"""
import argparse
import ctypes
import json
import signal
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SETUP = (
    "set -e; mount -t tmpfs -o mode=0755 tmpfs /run; "
    "for d in /var/lib/orvik-network-host /run/orvik-network-host /etc/systemd/system /etc/polkit-1/rules.d; do "
    'mkdir -p "$d"; mount -t tmpfs -o mode=0755,uid=0,gid=0 tmpfs "$d"; done; '
    "mount -t tmpfs -o mode=1777 tmpfs /tmp; mount -t sysfs sysfs /sys; ip link set lo up; "
    "ip link add br0 type bridge; ip link add veth0 type veth peer name veth1; ip link set veth0 master br0; "
    "ip link set veth0 up; ip link set br0 type bridge stp_state 0 forward_delay 0 vlan_filtering 0 2>/dev/null || true; "
    "ip link set br0 up; mkdir -p /run/netns; ip netns add lan; ip link set veth1 netns lan; "
    "ip -n lan link set lo up; ip -n lan addr add 10.77.0.1/24 dev veth1; ip -n lan link set veth1 up; "
    'exec "$@"'
)


class Orvik:
    def __init__(self, exe, home):
        self.exe = exe
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home}
        for name, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_RUNTIME_DIR", "run"), ("LOCALAPPDATA", "local")):
            self.env[name] = os.path.join(home, sub)

    def __call__(self, *args):
        out = subprocess.run([self.exe, *args, "--json"], env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        try:
            reply = json.loads(out.splitlines()[0])
        except (IndexError, ValueError):
            sys.exit(f"orvik {' '.join(args)}: no reply")
        if not reply.get("ok"):
            sys.exit(f"orvik {' '.join(args)}: {reply.get('error')}")
        return reply.get("data")


def eventually(done, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = done()
        if value:
            return value
        time.sleep(0.2)
    return done()


def lease_of(path, mac):
    try:
        for line in open(path):
            fields = line.split()
            if len(fields) >= 3 and fields[1] == mac:
                return fields[2]
    except OSError:
        pass
    return None


def inside(args):
    iso = os.path.join(args.build, "tests", "guest-kit", "iso", "named.iso")
    if not os.path.exists(iso):
        sys.exit(f"no test CD {iso} (build guest_iso)")
    work = tempfile.mkdtemp(prefix="bridge-ping-")
    subprocess.run(["ip", "netns", "exec", "lan", "dnsmasq", "--no-resolv", "--no-hosts", "--port=0",
                    "--interface=veth1", "--bind-interfaces", "--dhcp-range=10.77.0.50,10.77.0.99,1h",
                    f"--dhcp-leasefile={work}/lan.leases", f"--pid-file={work}/dnsmasq.pid"], check=True)
    orvik = Orvik(os.environ["ORVIK_EXE"], os.path.join(work, "home"))
    orvik("service", "install", "--request-id", "ping-1")
    with open(f"{work}/net.json", "w") as f:
        f.write('{"name":"lan","type":"bridged"}')
    network = orvik("network", "create", "--file", f"{work}/net.json")["network_id"]
    br0 = eventually(lambda: next((a["adapter_id"] for a in orvik("network", "adapters")
                                   if a.get("native_name") == "br0"), None), 10)
    plan = orvik("network", "host", "prepare", "--mode", "bridged", "--network", network, "--adapter", br0,
                 "--network-revision", "1", "--plan")["plan_id"]
    orvik("network", "host", "prepare", "--plan-id", plan, "--request-id", "ping-prep")

    def revision():
        return str(orvik("show", "alpha")["config"]["config_revision"])

    orvik("create", "alpha", "--preset", "modern-x64", "--execution", "software", "--disk-mib", "16")
    orvik("media", "attach", "alpha", "--device", "cd0", "--path", iso, "--format", "raw", "--revision", revision())
    nat = orvik("network", "nic", "list", "alpha")["interfaces"][0]["id"]
    orvik("network", "nic", "remove", "alpha", "--nic", nat, "--revision", revision())
    with open(f"{work}/nic.json", "w") as f:
        json.dump({"mode": "bridged", "model": "e1000", "network_id": network}, f)
    orvik("network", "nic", "add", "alpha", "--file", f"{work}/nic.json", "--revision", revision(),
          "--network-revision", "1")
    card = orvik("network", "nic", "list", "alpha")["interfaces"][0]
    orvik("network", "connect", "alpha", "--nic", card["id"], "--revision", revision())

    # The second machine: its usual NAT card and a UDP forward to the echo.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    echo_port = probe.getsockname()[1]
    probe.close()
    orvik("create", "beta", "--preset", "modern-x64", "--execution", "software", "--disk-mib", "16")
    beta_revision = lambda: str(orvik("show", "beta")["config"]["config_revision"])
    orvik("media", "attach", "beta", "--device", "cd0", "--path", iso, "--format", "raw", "--revision", beta_revision())
    beta_nic = orvik("network", "nic", "list", "beta")["interfaces"][0]["id"]
    with open(f"{work}/udp.json", "w") as f:
        json.dump({"name": "echo", "protocol": "udp", "host_port": echo_port, "guest_port": 8081, "enabled": True}, f)
    orvik("network", "forward", "add", "beta", "--nic", beta_nic, "--file", f"{work}/udp.json",
          "--revision", beta_revision())
    booted = time.monotonic()
    orvik("start", "alpha")
    orvik("start", "beta")
    address = eventually(lambda: lease_of(f"{work}/lan.leases", card["mac"]), 600)
    if not address:
        sys.exit(f"no lease for {card['mac']}")

    def ping(count):
        out = subprocess.run(["ip", "netns", "exec", "lan", "busybox", "ping", "-c", str(count), "-W", "1", address],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        return [float(t) for t in re.findall(r"time=([\d.]+) ms", out)]

    if not eventually(lambda: ping(1), 120):
        sys.exit(f"the guest at {address} does not answer")
    print(f"guest {address} answered {time.monotonic() - booted:.0f} s after start", flush=True)
    times = ping(args.count)
    orvik("poweroff", "alpha")
    subprocess.run(f"kill $(cat {work}/dnsmasq.pid)", shell=True)
    report("lan -> guest over the bridge (ICMP echo)", times, args.count)

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(1)

    def echo():
        start = time.monotonic()
        udp.sendto(b"orvik-ping", ("127.0.0.1", echo_port))
        try:
            # The echo answers "echo:" and what it got.
            while not udp.recv(64).endswith(b"orvik-ping"):
                pass
        except OSError:
            return None
        return (time.monotonic() - start) * 1000

    # The check serves its echo once its own start-up is over.
    if not eventually(echo, 900):
        sys.exit("the NAT guest's echo does not answer")
    nat_times = [t for t in (echo() for _ in range(args.count)) if t is not None]
    orvik("poweroff", "beta")
    report("host -> guest over its per-machine NAT (UDP echo)", nat_times, args.count)


def report(what, times, count):
    if not times:
        print(f"{what}: no replies")
        return
    print(f"{what}: {len(times)}/{count} replies, median {statistics.median(times):.3f} ms, "
          f"min {min(times):.3f} ms, max {max(times):.3f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--count", type=int, default=30)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if os.environ.get("ORVIK_BRIDGE_PING_INSIDE"):
        inside(args)
        return
    if os.geteuid() != 0:
        print("bridge_ping.py needs root", file=sys.stderr)
        return
    env = dict(os.environ, ORVIK_BRIDGE_PING_INSIDE="1",
               ORVIK_EXE=os.environ.get("ORVIK_EXE", os.path.join(args.build, "orvik")))
    def end_with_this_script():
        # The sandbox, its service and its machines go when this script does.
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

    sys.exit(subprocess.run(["unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "--net",
                             "--propagation", "private", "/bin/sh", "-c", SETUP, "ping",
                             sys.executable, os.path.abspath(__file__), *sys.argv[1:]], env=env,
                            preexec_fn=end_with_this_script).returncode)


if __name__ == "__main__":
    main()

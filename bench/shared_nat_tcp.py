#!/usr/bin/env python3
"""TCP through a shared-NAT network's broker against the per-machine NAT.

    bench/shared_nat_tcp.py BUILD_DIR [--runs R]

One machine (modern-x64, --execution software) made with the built `orvik`
in a private home boots the test CD nettcp.iso (the guest kit's netbench
check) with two e1000 cards: its per-machine NAT card (10.0.2.0/24) and a
card on a shared-NAT network (10.0.12.0/24) that the root's network broker
runs. Each card has a host forward to its guest listener (5502, 5512).
Per card the host sends 16 MiB into the guest through the forward (timed
from connecting to the guest closing after the end), then the guest sends
16 MiB to a counter on the host's loopback (port 47817) through its
gateway. Prints MB/s per card and direction, and the ratio shared/own
(goal: 0.5 or more host to guest). ORVIK_EXE names another orvik.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from nic_tcp import Counter, free_port, to_guest

SIZE = 16 << 20
COUNTER_PORT = 47817


class Cli:
    def __init__(self, exe, home):
        self.exe = exe
        self.env = dict(os.environ)
        for var in ("HOME", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                    "XDG_STATE_HOME", "XDG_CACHE_HOME"):
            path = os.path.join(home, var.lower())
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[var] = path
        self.home = home

    def __call__(self, *args):
        out = subprocess.run([self.exe] + list(args), env=self.env, capture_output=True, text=True).stdout
        env = json.loads(out)
        if not env.get("ok"):
            sys.exit("orvik %s: %s" % (" ".join(args), json.dumps(env.get("error"))))
        return env["data"]

    def file(self, name, value):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            json.dump(value, f)
        return path

    def revision(self, vm):
        return str(self("show", vm)["config"]["config_revision"])


def run(exe, iso):
    home = tempfile.mkdtemp(prefix="shared-nat-tcp-")
    cli = Cli(exe, home)
    counter = Counter(SIZE, COUNTER_PORT)
    try:
        net = cli("network", "create", "--file", cli.file("net.json", {
            "name": "tcp", "type": "shared-nat",
            "ipv4": {"cidr": "10.0.12.0/24", "gateway": "10.0.12.1", "dns": "10.0.12.2",
                     "dhcp_start": "10.0.12.10", "dhcp_end": "10.0.12.200"}}))
        config = cli("create", "tcp", "--preset", "modern-x64", "--execution", "software", "--disk-mib", "16")
        config["serial"] = True
        cli("config", "apply", "tcp", "--file", cli.file("vm.json", config), "--revision", cli.revision("tcp"))
        cli("media", "attach", "tcp", "--device", "cd0", "--path", iso, "--format", "raw",
            "--revision", cli.revision("tcp"))
        cli("network", "nic", "add", "tcp", "--file", cli.file("nic.json", {
            "mode": "shared-nat", "model": "e1000", "network_id": net["network_id"]}),
            "--revision", cli.revision("tcp"), "--network-revision", "1")
        forwards = {}
        for card in cli("network", "nic", "list", "tcp")["interfaces"]:
            guest_port = 5502 if card["mode"] == "nat" else 5512
            if card["mode"] != "nat":
                cli("network", "connect", "tcp", "--nic", card["id"], "--revision", cli.revision("tcp"))
            host_port = free_port()
            cli("network", "forward", "add", "tcp", "--nic", card["id"], "--file", cli.file("fwd.json", {
                "name": "bench", "protocol": "tcp", "host_port": host_port, "guest_port": guest_port,
                "enabled": True}), "--revision", cli.revision("tcp"))
            forwards[guest_port] = host_port
        cli("start", "tcp")
        vm_dir = None
        results = {}
        seen = 0
        current = None
        start = time.monotonic()
        while time.monotonic() - start < 1800:
            if vm_dir is None:
                for root, dirs, files in os.walk(home):
                    if "serial.log" in files and root.endswith("logs"):
                        vm_dir = root
                time.sleep(0.5)
                continue
            with open(os.path.join(vm_dir, "serial.log"), "rb") as f:
                text = f.read().decode("latin-1").replace("\r", "")
            lines = text[:text.rfind("\n") + 1].split("\n")
            for line in lines[seen:-1]:
                if "ORVIK-KIT-ERROR" in line:
                    print(line.strip())
                if "ORVIK-NETBENCH-TO-GUEST? " in line:
                    current = int(line.split("ORVIK-NETBENCH-TO-GUEST? ")[1].split()[1])
                    results[(current, "to guest")] = SIZE / to_guest(forwards[current], SIZE) / 1e6
                elif "ORVIK-NETBENCH-FROM-GUEST? " in line:
                    got, secs = counter.results.get(timeout=1800)
                    if got < SIZE:
                        print("port %d: the guest sent %d of %d bytes" % (current, got, SIZE))
                    results[(current, "from guest")] = got / secs / 1e6
            seen = max(seen, len(lines) - 1)
            if len(results) == 4 or "ORVIK-KIT-DONE" in text:
                break
            time.sleep(0.1)
        return results
    finally:
        subprocess.run([exe, "poweroff", "tcp"], env=cli.env, capture_output=True)
        counter.sock.close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--runs", type=int, default=1)
    a = p.parse_args()
    exe = os.environ.get("ORVIK_EXE", os.path.join(a.build, "orvik"))
    iso = os.path.join(a.build, "tests/guest-kit/iso/nettcp.iso")
    if not os.path.exists(iso):
        sys.exit("no test CD %s (ninja guest_iso)" % iso)
    print("%-18s %-11s %8s" % ("card", "direction", "MB/s"))
    for _ in range(a.runs):
        r = run(exe, iso)
        for direction in ("to guest", "from guest"):
            own, shared = r.get((5502, direction)), r.get((5512, direction))
            for name, value in (("per-machine NAT", own), ("shared NAT", shared)):
                print("%-18s %-11s %8s" % (name, direction, "%.1f" % value if value else "-"))
            if own and shared:
                print("%-18s %-11s %8.2f" % ("shared / own", direction, shared / own))


if __name__ == "__main__":
    main()

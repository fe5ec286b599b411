#!/usr/bin/python3
"""Screen streams through mode changes, resets and power cycles, by hand.

    stream_stress.py ORVIK CHURN_ISO ROUNDS [--seed N]

For sanitizer builds (ASAN_OPTIONS and the like reach the service): in a
private home, `orvik web enable`, a modern-x64 machine (translator) booting
CHURN_ISO (the guest kit's churn.iso, which draws its whole 1920x1080
screen after boot), and four /frames viewers that acknowledge every picture,
one of them late three times in ten so that it falls off the viewers'
shared chain of pictures. Each round waits 4 to 45 s, then hard-resets the
machine or powers it off and on again (the firmware's and the guest's modes
follow one another on every boot); viewers whose stream ends open a new one.
After each round it prints whether the service still runs, each viewer's
picture count and the screen sizes seen; it stops early when the service
has gone. Not a test: its course depends on timing. Exits 1 when the
service ended.
"""
import argparse
import json
import os
import random
import select
import ssl
import threading
import time

import web_checks
import websocket


def main():
    p = argparse.ArgumentParser()
    p.add_argument("orvik")
    p.add_argument("iso")
    p.add_argument("rounds", type=int)
    p.add_argument("--seed", type=int, default=random.randrange(1 << 30))
    a = p.parse_args()
    print("seed", a.seed, flush=True)
    rng = random.Random(a.seed)
    home = web_checks.Home(a.orvik)
    vm_id = None
    stop = threading.Event()
    try:
        port = web_checks.free_port()
        data = web_checks.enable(home, port)
        pid = data["pid"]
        b = web_checks.Browser(home, port)
        b.login(data["password"])
        root = b.api("roots")[1]["data"]["roots"][0]
        vm_id, _ = home.machine_with_cd("churn", "modern-x64", a.iso, "--execution", "software")
        home.orvik("start", vm_id)
        counts, sizes = [0, 0, 0, 0], set()

        def viewer(index):
            late = random.Random(a.seed + index)
            while not stop.is_set():
                try:
                    ws = websocket.create_connection(
                        "wss://127.0.0.1:%d/frames" % port, origin=b.base, cookie="__Host-orvik=" + b.cookie,
                        sslopt={"cert_reqs": ssl.CERT_REQUIRED, "ca_certs": home.pem}, timeout=30)
                    ws.recv()
                    ws.send(json.dumps({"root_id": root["root_id"], "vm_id": vm_id}))
                    while not stop.is_set():
                        if not (ws.sock.pending() or select.select([ws.sock], [], [], 0.2)[0]):
                            continue
                        opcode, got = ws.recv_data_frame(True)
                        if opcode == websocket.ABNF.OPCODE_PING:
                            ws.pong(got.data)
                        elif opcode == websocket.ABNF.OPCODE_CLOSE:
                            break
                        elif opcode == websocket.ABNF.OPCODE_BINARY:
                            n = int.from_bytes(got.data[:4], "little")
                            header = json.loads(got.data[4:4 + n])
                            sizes.add((header["screen_width"], header["screen_height"]))
                            counts[index] += 1
                            if index == 3 and late.random() < 0.3:
                                time.sleep(0.3)
                            ws.send(json.dumps({"ack": True}))
                    ws.close()
                except (OSError, websocket.WebSocketException, ValueError):
                    time.sleep(0.5)

        threads = [threading.Thread(target=viewer, args=(i,), daemon=True) for i in range(4)]
        for thread in threads:
            thread.start()

        def alive():
            try:
                os.kill(pid, 0)
                return True
            except OSError:
                return False

        for number in range(a.rounds):
            time.sleep(rng.uniform(4, 45))
            action = rng.choice(["reset", "reset", "reset", "cycle"])
            if action == "reset":
                home.orvik("reset", vm_id, ok=None)
            else:
                home.orvik("poweroff", vm_id, ok=None)
                time.sleep(rng.uniform(0, 2))
                home.orvik("start", vm_id, ok=None)
            print("round", number, action, "service alive", alive(), "pictures", counts, "sizes", sorted(sizes),
                  flush=True)
            if not alive():
                break
        ended = not alive()
        stop.set()
        for thread in threads:
            thread.join(5)
        if ended:
            print("the service ended; service.log ends:\n" + "".join(home.log().splitlines(True)[-20:]))
        return 1 if ended else 0
    finally:
        stop.set()
        if vm_id:
            home.orvik("poweroff", vm_id, ok=None)
        home.close()


if __name__ == "__main__":
    raise SystemExit(main())

#!/usr/bin/python3
"""The browser page's view of a machine on another node, for
node_viewer_bench: computer A's own browser access service carries B's
machine over /node-frames (python3-websocket, as the page drives it); the
client acknowledges every picture at once and counts the new pictures it
receives over SECONDS once the first one arrived.

    bench/node_web_viewer.py ORVIK A_ENV B_ENV NAME SECONDS

Prints one JSON object: frames_per_second, frames, seconds.
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend", "web", "testing"))
from node_frames import Env, NodeSocket, signed_in  # noqa: E402
from web_checks import free_port  # noqa: E402


def binding(a, name):
    for _ in range(600):
        listed = a.orvik("list", ok=None)
        for m in (listed.get("data") or {}).get("machines", []):
            if m.get("name") == name and m.get("node_id"):
                return {"schema": "orvik-vm-target/1", "ref": m["ref"], "node_id": m["node_id"],
                        "root_id": m["root_id"], "vm_id": m["vm_id"], "placement_revision": m["placement_revision"]}
        time.sleep(0.1)
    raise SystemExit("A does not list %s" % name)


def main():
    exe, a_env, b_env, name, seconds = sys.argv[1:6]
    with open(a_env) as f:
        a = Env(exe, dict(os.environ, **json.load(f)))
    target = binding(a, name)
    port = free_port()
    password = a.orvik("web", "enable", "--port", str(port))["data"]["password"]
    try:
        s = NodeSocket(a, port, signed_in(a, port, password))
        s.open(target)
        s.frame()
        s.send({"ack": True})
        frames, last = 0, None
        started = time.monotonic()
        limit = started + float(seconds)
        while time.monotonic() < limit:
            message = s.next(limit + 30, "a frame")
            if message[0] == "closed":
                raise SystemExit("the socket closed: %s" % s.texts[-3:])
            if message[0] != "frame":
                continue
            frame_id = dict(message[1])["frame_id"]
            if frame_id != last:
                frames += 1
                last = frame_id
            s.send({"ack": True})
        elapsed = time.monotonic() - started
        s.close()
        print(json.dumps({"frames_per_second": frames / elapsed, "frames": frames, "seconds": elapsed}))
    finally:
        a.orvik("web", "disable", ok=None)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The browser's screen stream at 1920x1080.

    bench/web_frames.py BUILD_DIR

In a private home: `orvik web enable`, a modern-x64 machine (translator)
booting churn.iso, whose guest rewrites its whole 1920x1080 framebuffer
nonstop for 30 s (each picture shifted a pixel from the last) and then
leaves it. A /frames client
(python3-websocket, cookie and Origin) acknowledges every picture at once;
while the guest draws it counts pictures per second and the service's
processor time per picture (/proc/PID/stat), and once the guest is idle
the service's share of a core over 10 s. A second client, opened for
the guest's last seconds of drawing, draws every picture at its place
(python3-pil); once the screen is still its canvas must equal `orvik
screen capture`. With --viewers N, N-1 more clients acknowledge every
picture at once beside the measured one (each viewer's pictures/s and the
service's time per picture sent to any of them). Beside them: the engine's
publications per second in the same window (the stream sends at most one
picture per publication) and a timeline of the measured client (from its
acknowledgement to the next picture's first bytes, and the receiving of a
picture). --service-cpus confines the service to the given processors
(threads it makes later inherit it); --iso boots another guest CD that
draws the same way. Goals: 30 pictures/s, at most 35 ms of the service's
processor per picture on two processors, an idle stream below 0.01 of a
core.
"""
import argparse
import json
import os
import select
import ssl
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend", "web", "testing"))
import web_checks  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def serial_text(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def frame_channel(vm_id):
    """The frame channel of the engine running machine VM_ID (from its
    command line), or None."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if "__engine" in words and "--frame-channel" in words and any(vm_id in w for w in words):
            return words[words.index("--frame-channel") + 1]
    return None


class Publications:
    """Counts the engine's publications on the machine's frame channel (its
    frame counter, looked at every half millisecond) while it runs."""

    def __init__(self, channel):
        import mmap
        import threading
        self.times, self.stop = [], threading.Event()
        path = "/dev/shm/" + channel.split("\\")[-1]
        with open(path, "rb") as f:
            self.meta = mmap.mmap(f.fileno(), 176, prot=mmap.PROT_READ)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        last = None
        while not self.stop.is_set():
            counter = struct.unpack_from("<Q", self.meta, 32)[0]
            if counter != last:
                self.times.append(time.monotonic())
                last = counter
            time.sleep(0.0005)

    def end(self):
        self.stop.set()
        self.thread.join()
        gaps = sorted(b - a for a, b in zip(self.times, self.times[1:])) or [0]
        return len(self.times), gaps


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--viewers", type=int, default=1)
    p.add_argument("--service-cpus", help="processors the service may run on, e.g. 2,3 (its threads' affinity)")
    p.add_argument("--iso", help="another guest CD drawing the same way (default: the kit's churn.iso)")
    seconds = 30  # the guest's orvik.churn-seconds default
    a = p.parse_args()
    import io
    import websocket
    from PIL import Image, ImageChops
    exe = os.environ.get("ORVIK_EXE", os.path.join(a.build, "orvik"))
    iso = a.iso or os.path.join(a.build, "tests/guest-kit/iso/churn.iso")
    if not os.path.exists(iso):
        sys.exit("no test CD %s (ninja guest_iso)" % iso)
    home = web_checks.Home(exe)
    vm_id = None
    try:
        port = web_checks.free_port()
        data = web_checks.enable(home, port)
        pid = data["pid"]
        if a.service_cpus:
            cpus = {int(c) for c in a.service_cpus.split(",")}
            for task in os.listdir("/proc/%d/task" % pid):
                os.sched_setaffinity(int(task), cpus)
        b = web_checks.Browser(home, port)
        b.login(data["password"])
        root = b.api("roots")[1]["data"]["roots"][0]
        vm_id, serial = home.machine_with_cd("churn", "modern-x64", iso, "--execution", "software")
        home.orvik("start", vm_id)
        deadline = time.monotonic() + 900
        while "ORVIK-CHURN-START" not in serial_text(serial):
            if time.monotonic() > deadline:
                sys.exit("the guest did not start drawing:\n" + serial_text(serial)[-2000:])
            time.sleep(0.2)
        def open_stream():
            ws = websocket.create_connection(
                "wss://127.0.0.1:%d/frames" % port, origin=b.base, cookie="__Host-orvik=" + b.cookie,
                sslopt={"cert_reqs": ssl.CERT_REQUIRED, "ca_certs": home.pem}, timeout=30)
            if ws.recv() != '{"ready":true}':
                sys.exit("no ready message")
            ws.send(json.dumps({"root_id": root["root_id"], "vm_id": vm_id}))
            return ws

        ws = open_stream()
        import threading
        others, stop_others = [], threading.Event()

        def other_viewer(counted):
            peer = open_stream()
            while not stop_others.is_set():
                if not (peer.sock.pending() or select.select([peer.sock], [], [], 0.2)[0]):
                    continue
                opcode, got = peer.recv_data_frame(True)
                if opcode == websocket.ABNF.OPCODE_PING:
                    peer.pong(got.data)
                elif opcode == websocket.ABNF.OPCODE_BINARY:
                    counted[0] += 1
                    peer.send(json.dumps({"ack": True}))
            peer.close()

        for _ in range(a.viewers - 1):
            counted = [0]
            thread = threading.Thread(target=other_viewer, args=(counted,), daemon=True)
            thread.start()
            others.append((thread, counted))

        trace = []
        began = time.monotonic()

        timeline = None

        def pictures(seconds, canvas=None):
            """(count, full-screen count, bytes, screens of pixels) of pictures in SECONDS, each acknowledged.

            With CANVAS (a one-item list), each picture is drawn at its place on
            the canvas, which starts with the first (whole-screen) picture."""
            count = full = size = area = 0
            end = time.monotonic() + seconds
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    return count, full, size, area / (1920 * 1080)
                if not (ws.sock.pending() or select.select([ws.sock], [], [], left)[0]):
                    continue
                arrived = time.monotonic()
                opcode, got = ws.recv_data_frame(True)
                received = time.monotonic()
                if opcode == websocket.ABNF.OPCODE_PING:
                    ws.pong(got.data)
                    continue
                if opcode != websocket.ABNF.OPCODE_BINARY:
                    continue
                n = struct.unpack("<I", got.data[:4])[0]
                header = json.loads(got.data[4:4 + n])
                count += 1
                size += len(got.data)
                area += header["width"] * header["height"]
                trace.append((round(time.monotonic() - began, 3), len(got.data), header["width"], header["height"]))
                del trace[:-8]
                if header["width"] == 1920 and header["height"] == 1080:
                    full += 1
                if canvas is not None:
                    picture = Image.open(io.BytesIO(got.data[4 + n:])).convert("RGB")
                    if canvas[0] is None or canvas[0].size != (header["screen_width"], header["screen_height"]):
                        canvas[0] = Image.new("RGB", (header["screen_width"], header["screen_height"]))
                    canvas[0].paste(picture, (header["x"], header["y"]))
                if timeline is not None:
                    if timeline["acked"]:
                        timeline["wait"].append(arrived - timeline["acked"])
                    timeline["receive"].append(received - arrived)
                ws.send(json.dumps({"ack": True}))
                if timeline is not None:
                    timeline["acked"] = time.monotonic()

        pictures(3)  # the stream settles
        window = min(15, max(5, seconds - 20))
        before = [c[0] for _, c in others]
        timeline = {"acked": 0, "wait": [], "receive": []}
        channel = frame_channel(vm_id)
        published = Publications(channel) if channel else None
        cpu0, t0, mine0 = cpu_seconds(pid), time.monotonic(), os.times()
        count, full, size, screens = pictures(window)
        cpu1, t1, mine1 = cpu_seconds(pid), time.monotonic(), os.times()
        publications, gaps = published.end() if published else (0, [0])
        waits, receives = sorted(timeline["wait"]) or [0], sorted(timeline["receive"]) or [0]
        timeline = None
        extra = [c[0] - n for (_, c), n in zip(others, before)]
        stop_others.set()
        for thread, _ in others:
            thread.join()
        if others:
            sent = count + sum(extra)
            print("%d viewers: %s pictures/s each, service %.1f ms of processor per picture sent, %.2f of a core"
                  % (a.viewers, ", ".join("%.1f" % (n / (t1 - t0)) for n in [count] + extra),
                     (cpu1 - cpu0) / max(sent, 1) * 1e3, (cpu1 - cpu0) / (t1 - t0)))
        size_fact = [l for l in serial_text(serial).splitlines() if "churn-size=" in l]
        print("guest screen: %s" % (size_fact[0].split("=", 1)[1].strip() if size_fact else "?"))
        print("drawing: %.1f pictures/s (%d of %d full screen, %.1f MB/s), service %.1f ms of processor "
              "per picture, %.2f of a core" % (count / (t1 - t0), full, count, size / (t1 - t0) / 1e6,
                                               (cpu1 - cpu0) / max(count, 1) * 1e3, (cpu1 - cpu0) / (t1 - t0)))
        # A picture of a changed part costs less than one of the whole
        # screen: the time per whole screen of pixels sent compares runs
        # whose shares of whole-screen pictures differ.
        print("pixels: %.1f whole screens/s, service %.1f ms of processor per whole screen of pixels"
              % (screens / (t1 - t0), (cpu1 - cpu0) / max(screens, 1e-9) * 1e3))
        # What the stream can send at most: one picture per publication.
        print("engine: %.1f publications/s, between them %.1f ms median (90th percentile %.1f)"
              % (publications / (t1 - t0), gaps[len(gaps) // 2] * 1e3, gaps[len(gaps) * 9 // 10] * 1e3))
        # Where a picture's time goes: from the acknowledgement to the next
        # picture's first bytes (the service's part: pacing, reading and
        # encoding what was not made ahead, the send), and from those to its
        # last (the transfer and this client's reading).
        print("timeline: acknowledgement to next picture %.1f ms median (90th percentile %.1f), "
              "receiving a picture %.1f ms median (90th percentile %.1f)"
              % (waits[len(waits) // 2] * 1e3, waits[len(waits) * 9 // 10] * 1e3,
                 receives[len(receives) // 2] * 1e3, receives[len(receives) * 9 // 10] * 1e3))
        print("the measuring client used %.2f of a core" % ((mine1.user + mine1.system - mine0.user - mine0.system)
                                                             / (t1 - t0)))
        # A second stream, opened while the guest still draws, draws every
        # picture it gets in order (decoding costs this client time, so it is
        # not the one measured): once the screen is still, its canvas must be
        # the screen.
        ws.close()
        ws = open_stream()
        canvas = [None]
        deadline = time.monotonic() + seconds + 120
        while "ORVIK-CHURN-IDLE" not in serial_text(serial):
            pictures(1, canvas)
            if time.monotonic() > deadline:
                sys.exit("the guest did not stop drawing")
        pictures(3, canvas)
        shot_path = os.path.join(home.dir, "still.png")
        home.orvik("screen", "capture", vm_id, "--output", shot_path)
        with Image.open(shot_path) as shot:
            shot = shot.convert("RGB")
            same = canvas[0] is not None and shot.size == canvas[0].size and \
                ImageChops.difference(shot, canvas[0]).getbbox() is None
        print("still screen: the pictures drawn in order %s the captured screen" % ("give" if same else "do NOT give"))
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        count, _, _, _ = pictures(10)
        cpu1, t1 = cpu_seconds(pid), time.monotonic()
        idle = [l for l in serial_text(serial).splitlines() if "ORVIK-CHURN-IDLE" in l]
        print("guest wrote %s pictures in %d s" % (idle[0].split()[-1] if idle else "?", seconds))
        print("idle: %d pictures in 10 s, service %.4f of a core" % (count, (cpu1 - cpu0) / (t1 - t0)))
        ws.close()
        if not same:
            sys.exit(1)
    except Exception:
        print("last pictures (s, bytes, width, height): %s" % locals().get("trace"))
        try:
            print("service.log ends:\n" + "".join(home.log().splitlines(True)[-20:]))
        except OSError:
            pass
        raise
    finally:
        if vm_id:
            home.orvik("poweroff", vm_id, ok=None)
        home.close()


if __name__ == "__main__":
    main()

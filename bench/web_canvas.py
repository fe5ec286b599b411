#!/usr/bin/python3
"""The browser page's screen canvas fed a 1920x1080 stream at 30 pictures/s.

    bench/web_canvas.py BUILD_DIR [--source standin|service|both] [--seconds S] [--iso PATH]

Headless Chromium (the page tests' settings: --headless=new, --disable-gpu,
a 1400x1000 window) signs in to `orvik web` in a private home and opens a
machine's screen view. Its /frames socket is fed by

- `standin`: a websocket peer of this script speaking the service's frame
  protocol ({"ready":true}, the open message, binary messages of a 4-byte
  little-endian header length, the JSON header and a PNG, one in flight
  until the page's {"ack":true}, at most one per 33.333 ms). Its pictures
  are pre-encoded whole-screen PNGs like the churn guest's: the kit's
  busybox bytes as 32-bit pixels, each picture shifted by one pixel, RGB,
  deflate level 1. The page's own socket is pointed at the peer by a
  wrapper of WebSocket installed before the page's script; the page and
  everything else come from the real service. This measures the page alone.
- `service`: the real service's /frames of a modern-x64 machine (translator)
  booting churn.iso, whose guest rewrites its 1920x1080 framebuffer nonstop
  for 30 s (end to end; the service's own pace bounds it).

Measured in a window of S seconds (default 12) after a 3 s settling time:
pictures drawn per second (drawImage on the screen canvas), time from a
picture's arrival to its drawing (median, 95th percentile, worst), dropped
pictures (33.333 ms slots of a 30/s stream with nothing delivered), the
renderer main thread's busy share (DevTools Performance.getMetrics
TaskDuration) and the processor time of the whole Chromium process tree
in cores (/proc). Goal: 30 pictures/s drawn with the browser below one
core. Prints "BENCH <source>_<name> <value>" lines for
bench/web_canvas_bench.cpp and a summary.
"""
import argparse
import base64
import hashlib
import http.client
import http.server
import json
import os
import random
import ssl
import statistics
import struct
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend", "web", "testing"))
import web_page  # noqa: E402
from web_checks import Failed  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
SPACING = 0.033333
TICK = os.sysconf("SC_CLK_TCK")

# Installed before the page's script: counts the drawings on the screen
# canvas with their wall-clock times. The page itself is unchanged.
WATCH = r"""
(() => {
  const stats = window.__canvas = { drawn: 0, drawnAt: [] };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function () {
    const result = draw.apply(this, arguments);
    if (this.canvas && this.canvas.id === "screen") {
      stats.drawn++;
      stats.drawnAt.push(performance.timeOrigin + performance.now());
    }
    return result;
  };
})();
"""


def drawn_count(page):
    return page.js("return window.__canvas ? window.__canvas.drawn : 0")


def tree_cpu(root_pid):
    """Processor seconds of every living descendant of ROOT_PID, by pid."""
    parents, times = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents[int(name)] = int(fields[1])
        times[int(name)] = (int(fields[11]) + int(fields[12])) / TICK
    out = {}
    for pid in times:
        p, seen = pid, 0
        while p in parents and p != root_pid and seen < 64:
            p, seen = parents[p], seen + 1
        if p == root_pid and pid != root_pid:
            out[pid] = times[pid]
    return out


def thread_cpu(pids):
    """Processor seconds of the threads of PIDS, summed by process and thread name."""
    out = {}
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                process = f.read().strip()
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                words = f.read().replace(b"\0", b" ").split()
            kind = next((w.split(b"=", 1)[1].decode() for w in words if w.startswith(b"--type=")), "browser")
            if kind == "utility":
                kind = next((w.split(b"=", 1)[1].decode() for w in words if w.startswith(b"--utility-sub-type=")),
                            kind).split(".")[0]
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tasks:
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    text = f.read()
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            key = "%s/%s/%s" % (process, kind, name)
            out[key] = out.get(key, 0) + (int(fields[11]) + int(fields[12])) / TICK
    return out


def pixel_source(build):
    for path in (os.path.join(build, "guest-kit-cache", "busybox"), "/bin/busybox"):
        if os.path.exists(path):
            with open(path, "rb") as f:
                return f.read()
    return random.Random(1).randbytes(1 << 20)


def churn_pictures(build, count):
    """COUNT whole-screen PNGs of the churn guest's kind of picture."""
    source = pixel_source(build)
    need = WIDTH * HEIGHT * 4 + 4 * count
    data = (source * (need // len(source) + 1))[:need]
    pictures = []
    for n in range(count):
        frame = data[4 * n:4 * n + WIDTH * HEIGHT * 4]
        rgb = bytearray(WIDTH * HEIGHT * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = frame[2::4], frame[1::4], frame[0::4]
        row = WIDTH * 3
        raw = b"".join(b"\0" + bytes(rgb[r * row:(r + 1) * row]) for r in range(HEIGHT))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        pictures.append(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
                        + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))
    return pictures


class StandIn:
    """The page's origin for the stand-in run: an HTTPS server with the
    service's identity that answers /frames itself and passes every other
    request on to the real service (Host and Origin rewritten), so that the
    page, its worker and their Content-Security-Policy are as served."""

    def __init__(self, pem, pictures, service_port):
        self.pictures = pictures
        self.service_port = service_port
        self.upstream = ssl.create_default_context(cafile=pem)
        self.upstream.check_hostname = False
        self.sent = 0
        self.bytes = 0
        self.sent_at = []  # wall-clock seconds of each picture of the last socket, once written
        self.sockets = 0
        self.lock = threading.Lock()
        self.error = None
        self.stop = False
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/frames" and self.headers.get("Upgrade", "").lower() == "websocket":
                    self.close_connection = True
                    try:
                        peer.frames(self)
                    except (OSError, ValueError, ssl.SSLError) as error:
                        if not peer.stop and not peer.error:
                            peer.error = repr(error)
                    return
                self.forward()

            def do_POST(self):
                self.forward()

            def forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("host", "origin", "connection", "keep-alive", "content-length")}
                headers["Host"] = "127.0.0.1:%d" % peer.service_port
                if "Origin" in self.headers:
                    headers["Origin"] = "https://127.0.0.1:%d" % peer.service_port
                upstream = http.client.HTTPSConnection("127.0.0.1", peer.service_port, context=peer.upstream,
                                                       timeout=60)
                try:
                    upstream.request(self.command, self.path, body=body, headers=headers)
                    answer = upstream.getresponse()
                    data = answer.read()
                    self.send_response_only(answer.status, answer.reason)
                    for k, v in answer.getheaders():
                        if k.lower() not in ("connection", "keep-alive", "transfer-encoding", "content-length"):
                            self.send_header(k, v)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                finally:
                    upstream.close()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pem)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()

    @staticmethod
    def read_exact(reader, n):
        out = b""
        while len(out) < n:
            got = reader.read(n - len(out))
            if not got:
                raise OSError("peer closed")
            out += got
        return out

    def read_message(self, reader):
        """(opcode, payload) of one client frame (masked, unfragmented)."""
        head = self.read_exact(reader, 2)
        opcode, length = head[0] & 0x0F, head[1] & 0x7F
        if length == 126:
            length = struct.unpack(">H", self.read_exact(reader, 2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self.read_exact(reader, 8))[0]
        mask = self.read_exact(reader, 4) if head[1] & 0x80 else b"\0\0\0\0"
        payload = bytearray(self.read_exact(reader, length))
        for i in range(length):
            payload[i] ^= mask[i & 3]
        return opcode, bytes(payload)

    @staticmethod
    def frame(opcode, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack(">BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack(">BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
        return head + payload

    def frames(self, handler):
        """One /frames socket on HANDLER's connection, as the service streams."""
        key = handler.headers["Sec-WebSocket-Key"].strip().encode()
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn = handler.connection
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        conn.sendall(self.frame(1, b'{"ready":true}'))
        opened = False
        while not opened:
            opcode, payload = self.read_message(handler.rfile)
            if opcode == 8:
                return
            if opcode == 1 and "vm_id" in json.loads(payload):
                opened = True
        frame_id = 0
        with self.lock:
            self.sockets += 1
            self.sent_at = []
        next_send = time.monotonic()
        while not self.stop:
            now = time.monotonic()
            if now < next_send:
                time.sleep(next_send - now)
                now = time.monotonic()
            frame_id += 1
            header = json.dumps({"x": 0, "y": 0, "width": WIDTH, "height": HEIGHT, "screen_width": WIDTH,
                                 "screen_height": HEIGHT, "frame_id": frame_id, "runtime_id": "standin"},
                                separators=(",", ":")).encode()
            picture = self.pictures[frame_id % len(self.pictures)]
            message = self.frame(2, struct.pack("<I", len(header)) + header + picture)
            conn.sendall(message)
            with self.lock:
                self.sent += 1
                self.bytes += len(message)
                self.sent_at.append(time.time())
            next_send = now + SPACING
            while True:  # one picture in flight until the page takes it
                opcode, payload = self.read_message(handler.rfile)
                if opcode == 8:
                    return
                if opcode == 9:
                    conn.sendall(self.frame(10, payload))
                elif opcode == 1 and json.loads(payload).get("ack") is True:
                    break

    def count(self):
        with self.lock:
            return self.sent, self.bytes, list(self.sent_at), self.sockets

    def close(self):
        self.stop = True
        self.server.shutdown()
        self.server.server_close()


def measure(page, seconds, peer=None):
    """Figures of the canvas over SECONDS; PEER is the stand-in, if any."""
    driver = page.driver
    driver.execute_cdp_cmd("Performance.enable", {})

    def task_seconds():
        metrics = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
        return next(m["value"] for m in metrics if m["name"] == "TaskDuration")
    chromium = driver.service.process.pid
    drawn0 = drawn_count(page)
    sent0 = peer.count() if peer else None
    cpu0, task0, t0 = tree_cpu(chromium), task_seconds(), time.monotonic()
    threads0 = thread_cpu(cpu0)
    time.sleep(seconds)
    drawn1 = drawn_count(page)
    sent1 = peer.count() if peer else None
    cpu1, task1, t1 = tree_cpu(chromium), task_seconds(), time.monotonic()
    threads1 = thread_cpu(cpu1)
    busiest = sorted(((v - threads0.get(k, 0)) / (t1 - t0), k) for k, v in threads1.items())[::-1][:8]
    print("busiest threads (cores): " + ", ".join("%s %.2f" % (k, v) for v, k in busiest if v > 0.005), flush=True)
    drawn_at = page.js("return window.__canvas.drawnAt")
    elapsed = t1 - t0
    drawn = drawn1 - drawn0
    gaps = sorted((b - a) for a, b in zip(drawn_at[drawn0:drawn1], drawn_at[drawn0 + 1:drawn1]))
    figures = {
        "drawn_per_s": drawn / elapsed,
        "interval_ms_median": statistics.median(gaps) if gaps else float("nan"),
        "interval_ms_p95": gaps[int(len(gaps) * 0.95)] if gaps else float("nan"),
        "dropped": max(0.0, elapsed / SPACING - drawn),
        "main_busy": (task1 - task0) / elapsed,
        "browser_cores": sum(cpu1[p] - cpu0.get(p, 0) for p in cpu1) / elapsed,
    }
    if peer:
        if sent1[3] != 1:
            raise Failed("the page opened %d screen sockets" % sent1[3])
        # The n-th picture written is the n-th drawn: from the end of its
        # write to its drawing.
        spans = sorted(drawn_at[n] - sent1[2][n] * 1000 for n in range(drawn0, min(drawn1, len(sent1[2]))))
        figures.update({
            "sent_per_s": (sent1[0] - sent0[0]) / elapsed,
            "mb_per_s": (sent1[1] - sent0[1]) / elapsed / 1e6,
            "latency_ms_median": statistics.median(spans) if spans else float("nan"),
            "latency_ms_p95": spans[int(len(spans) * 0.95)] if spans else float("nan"),
            "latency_ms_worst": spans[-1] if spans else float("nan"),
        })
    return figures


def report(source, figures):
    for name, value in figures.items():
        print("BENCH %s_%s %.3f" % (source, name, value))
    line = "%s: %.1f pictures/s drawn, interval median %.1f ms (p95 %.1f), %.0f dropped slots of 30/s; " % (
        source, figures["drawn_per_s"], figures["interval_ms_median"], figures["interval_ms_p95"], figures["dropped"])
    if "latency_ms_median" in figures:
        line += "written to drawn median %.1f ms (p95 %.1f, worst %.1f), %.1f MB/s; " % (
            figures["latency_ms_median"], figures["latency_ms_p95"], figures["latency_ms_worst"], figures["mb_per_s"])
    line += "main thread busy %.2f; Chromium %.2f cores" % (figures["main_busy"], figures["browser_cores"])
    print(line, flush=True)


def open_machine(page, password, vm_id):
    page.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
    page.driver.get(page.base + "/")
    page.sign_in(password)
    page.click('#vm-rows tr[data-vm-id="%s"] .vm-name' % vm_id)
    page.visible("#viewer", "the screen view")


def run_standin(build, exe, seconds):
    made = web_page.setup(exe)
    if not made:
        return web_page.SKIP
    home, base, password = made
    page = None
    peer = None
    vm_id = None
    try:
        began = time.monotonic()
        pictures = churn_pictures(build, 6)
        print("stand-in: %d pictures of %.1f MB each, encoded in %.1f s" % (
            len(pictures), statistics.mean(len(p) for p in pictures) / 1e6, time.monotonic() - began), flush=True)
        peer = StandIn(home.pem, pictures, int(base.rsplit(":", 1)[1]))
        peer.start()
        vm_id = home.orvik("create", "canvas", "--preset", "dos", "--disk-mib", "0")["data"]["vm_id"]
        # A running machine, so that the page shows its screen without the
        # "not running" cover; its own screen is not what the page draws.
        home.orvik("start", vm_id, ok=None)
        page = web_page.Page(home, "https://127.0.0.1:%d" % peer.port)
        open_machine(page, password, vm_id)
        page.wait(lambda d: drawn_count(page) > 0, "the first picture")
        time.sleep(3)
        figures = measure(page, seconds, peer)
        if peer.error:
            raise Failed("stand-in: " + peer.error)
        report("standin", figures)
        errors = web_page.script_errors(page.console())
        if errors:
            raise Failed("console: %s" % errors)
    finally:
        if page:
            page.close()
        if peer:
            peer.close()
        if vm_id:
            home.orvik("poweroff", vm_id, ok=None)
        home.close()
    return 0


def run_service(build, exe, seconds, iso):
    if not os.path.exists(iso):
        print("no test CD %s (ninja guest_iso)" % iso)
        return web_page.SKIP
    made = web_page.setup(exe)
    if not made:
        return web_page.SKIP
    home, base, password = made
    page = None
    vm_id = None
    try:
        config = home.orvik("create", "churn", "--preset", "modern-x64", "--execution", "software",
                            "--disk-mib", "16")["data"]
        vm_id = config["vm_id"]
        config["serial"] = True
        path = os.path.join(home.dir, "vm.json")
        with open(path, "w") as f:
            json.dump(config, f)
        config = home.orvik("config", "apply", vm_id, "--file", path, "--revision",
                            str(config["config_revision"]))["data"]
        home.orvik("media", "attach", vm_id, "--device", "cd0", "--path", iso, "--format", "raw",
                   "--revision", str(config["config_revision"]))
        serial_log = os.path.join(home.env["LOCALAPPDATA"], "orvik", "data", "vms", vm_id, "logs", "serial.log")

        def serial():
            try:
                with open(serial_log, encoding="latin-1") as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        home.orvik("start", vm_id)
        page = web_page.Page(home, base)
        open_machine(page, password, vm_id)
        page.wait(lambda d: "ORVIK-CHURN-START" in serial(), "the guest drawing", timeout=900)
        time.sleep(3)
        figures = measure(page, min(seconds, 22))
        report("service", figures)
        errors = web_page.script_errors(page.console())
        if errors:
            raise Failed("console: %s" % errors)
    finally:
        if page:
            page.close()
        if vm_id:
            home.orvik("poweroff", vm_id, ok=None)
        home.close()
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--source", choices=("standin", "service", "both"), default="both")
    p.add_argument("--seconds", type=float, default=12)
    p.add_argument("--iso")
    a = p.parse_args()
    exe = os.environ.get("ORVIK_EXE", os.path.join(a.build, "orvik"))
    iso = a.iso or os.path.join(a.build, "tests/guest-kit/iso/churn.iso")
    print("load: %s" % open("/proc/loadavg").read().strip(), flush=True)
    results = []
    try:
        if a.source in ("standin", "both"):
            results.append(run_standin(a.build, exe, a.seconds))
        if a.source in ("service", "both"):
            results.append(run_service(a.build, exe, a.seconds, iso))
    except Failed as failure:
        print("FAILED: %s" % failure)
        return 1
    return 0 if any(r == 0 for r in results) else web_page.SKIP


if __name__ == "__main__":
    sys.exit(main())

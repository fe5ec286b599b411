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
import os
import random
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend", "web", "testing"))
import web_page  # noqa: E402
import web_stream  # noqa: E402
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
        pictures.append(web_stream.encode_png(WIDTH, HEIGHT, rgb))
    return pictures


class Paced:
    """The service's pace on a stand-in socket: a new whole-screen picture
    as soon as the last one is acknowledged, at most one per 33.333 ms."""

    def __init__(self, pictures):
        self.pictures = pictures
        self.lock = threading.Lock()
        self.sent = 0
        self.bytes = 0
        self.sent_at = []  # wall-clock seconds of each picture of the last socket, once written
        self.sockets = 0

    def __call__(self, socket):
        with self.lock:
            self.sockets += 1
            self.sent_at = []
        next_send = time.monotonic()
        n = 0
        while True:
            now = time.monotonic()
            if now < next_send:
                time.sleep(next_send - now)
                now = time.monotonic()
            size = socket.picture(self.pictures[n % len(self.pictures)], 0, 0, WIDTH, HEIGHT, WIDTH, HEIGHT)
            n += 1
            with self.lock:
                self.sent += 1
                self.bytes += size
                self.sent_at.append(time.time())
            next_send = now + SPACING
            socket.wait_ack()  # one picture in flight until the page takes it

    def count(self):
        with self.lock:
            return self.sent, self.bytes, list(self.sent_at), self.sockets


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
        paced = Paced(pictures)
        peer = web_stream.StandIn(home.pem, int(base.rsplit(":", 1)[1]), paced)
        vm_id = home.orvik("create", "canvas", "--preset", "dos", "--disk-mib", "0")["data"]["vm_id"]
        # A running machine, so that the page shows its screen without the
        # "not running" cover; its own screen is not what the page draws.
        home.orvik("start", vm_id, ok=None)
        page = web_page.Page(home, peer.base)
        open_machine(page, password, vm_id)
        page.wait(lambda d: drawn_count(page) > 0, "the first picture")
        time.sleep(3)
        figures = measure(page, seconds, paced)
        if peer.errors:
            raise Failed("stand-in: %s" % peer.errors)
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
        vm_id, serial_log = home.machine_with_cd("churn", "modern-x64", iso, "--execution", "software")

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

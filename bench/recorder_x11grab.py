#!/usr/bin/env python3
"""The recorder beside ffmpeg's screen grabber on the same screen.

    bench/recorder_x11grab.py BUILD_DIR [--seconds S] [--runs R] [--bitrate B] [--only ours|ffmpeg]

One picture stream is shown twice at once: a pump (tests/gui/frame_pump.py)
publishes a 1920x1080 desktop-like screen (text-like detail on flat areas)
with a 640x400 window of detail that moves 30 times a second into the frame
channel of a running machine, whose engine is the window tests' stand-in
(BUILD_DIR/tests/gui/orvik_stand_in), and writes the same pixels into the
framebuffer of an X server (Xvfb -fbdir, 1920x1080, 24 bits) as they are.

Then, one after the other, for S seconds (30) each:
- ours: `orvik record start VM` (1920x1080, 30 fps, B bits a second,
  6000000 by default) and `record stop`; the figures are the recording
  process's CPU seconds a second, the record's dropped_frames against its
  frames_written, and the bit rate's error against B over the whole file
  and over its worst 10-second window (ffprobe's packets);
- ffmpeg: `ffmpeg -f x11grab -framerate 30 -video_size 1920x1080 -c:v
  libx264 -preset ultrafast -b:v B` on the X server for S seconds; its CPU
  seconds a second (the child's rusage), the frames it reports dropped, and
  the same rate figures.

Goals (ours): rate within 20% over every 10 s, no dropped frame. Medians of
R runs (1) and the host's load. Needs Xvfb, ffmpeg and ffprobe.
"""
import argparse
import json
import mmap
import os
import re
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gui"))
from frame_pump import FramePump, stand_in_start  # noqa: E402

WIDTH, HEIGHT, FPS = 1920, 1080, 30


def desktop_picture():
    """Flat background and panels with rows of text-like glyphs."""
    import random
    rng = random.Random(7)
    glyphs = []
    ink, paper = bytes((40, 40, 40, 0)), bytes((245, 245, 245, 0))
    for _ in range(96):
        rows = []
        for _ in range(16):
            bits = rng.getrandbits(8)
            rows.append(b"".join(ink if bits >> b & 1 else paper for b in range(8)))
        glyphs.append(rows)
    lines = []
    for line in range(HEIGHT // 16):
        cells = [rng.randrange(96) if rng.random() < 0.7 else None for _ in range(WIDTH // 8)]
        blank = paper * 8 if line % 5 else bytes((180, 120, 60, 0)) * 8
        for r in range(16):
            lines.append(b"".join(glyphs[c][r] if c is not None else blank for c in cells))
    while len(lines) < HEIGHT:
        lines.append(paper * WIDTH)
    return bytearray(b"".join(lines))


def window_rows(w, h):
    import random
    rng = random.Random(11)
    return [bytes(rng.getrandbits(8) & 0xF0 for _ in range(w * 4)) for _ in range(h)]


class Framebuffer:
    """The pixels of Xvfb's screen file (XWD: header, colours, pixels)."""

    def __init__(self, path):
        fd = os.open(path, os.O_RDWR)
        try:
            self.map = mmap.mmap(fd, 0)
        finally:
            os.close(fd)
        header = struct.unpack_from(">25I", self.map, 0)
        header_size, bits, stride, ncolors = header[0], header[11], header[12], header[19]
        if bits != 32 or stride != WIDTH * 4:
            raise RuntimeError("unexpected framebuffer layout: %d bits, %d bytes a line" % (bits, stride))
        self.offset = header_size + 12 * ncolors

    def write(self, pixels):
        self.map[self.offset:self.offset + len(pixels)] = pixels


class Screen:
    """The pump: one moving-window picture 30 times a second into both."""

    def __init__(self, pump, fb):
        self.pump, self.fb = pump, fb
        self.base = desktop_picture()
        self.window = window_rows(640, 400)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def picture(self, n):
        pixels = bytearray(self.base)
        x = (n * 8) % (WIDTH - 640)
        y = 200 + (n * 3) % (HEIGHT - 600)
        for r, row in enumerate(self.window):
            at = ((y + r) * WIDTH + x) * 4
            pixels[at:at + len(row)] = row
        return pixels

    def run(self):
        n, due = 0, time.monotonic()
        while not self.stop.is_set():
            pixels = self.picture(n)
            self.pump.publish(WIDTH, HEIGHT, pixels)
            self.fb.write(pixels)
            n += 1
            due += 1.0 / FPS
            time.sleep(max(0.0, due - time.monotonic()))

    def close(self):
        self.stop.set()
        self.thread.join()


def rate_figures(path, bitrate):
    """(duration s, error over the file %, worst 10 s window error %)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,size", "-of", "json", path], capture_output=True, text=True, check=True)
    packets = sorted((float(p["pts_time"]), int(p["size"])) for p in json.loads(out.stdout)["packets"])
    if len(packets) < 2:
        return 0.0, float("nan"), float("nan"), len(packets)
    duration = packets[-1][0] - packets[0][0] + 1.0 / FPS
    total = sum(s for _, s in packets) * 8 / duration
    worst = 0.0
    start = packets[0][0]
    while start + 10 <= packets[-1][0] + 1e-9:
        bits = sum(s for t, s in packets if start <= t < start + 10) * 8 / 10
        worst = max(worst, abs(bits / bitrate - 1))
        start += 1
    return duration, 100 * (total / bitrate - 1), 100 * worst, len(packets)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Bench:
    def __init__(self, build, bitrate):
        self.exe = os.environ.get("ORVIK_EXE", os.path.join(build, "orvik"))
        self.stand_in = os.path.join(build, "tests", "gui", "orvik_stand_in")
        self.bitrate = bitrate
        self.dir = tempfile.mkdtemp(prefix="recorder-x11grab-")
        home = os.path.join(self.dir, "home")
        run = os.path.join(self.dir, "run")
        os.makedirs(home)
        os.makedirs(run, mode=0o700)
        fbdir = os.path.join(self.dir, "fb")
        os.makedirs(fbdir)
        self.env = dict(os.environ, HOME=home, LOCALAPPDATA=os.path.join(home, "local"),
                        XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                        XDG_RUNTIME_DIR=run, ORVIK_FAKE_ENGINE_DIR=os.path.join(self.dir, "engine"))
        os.makedirs(self.env["ORVIK_FAKE_ENGINE_DIR"])
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (WIDTH, HEIGHT),
                                      "-fbdir", fbdir, "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.display = ":" + os.read(r, 32).decode().strip()
        os.close(r)
        self.env["DISPLAY"] = self.display
        self.root = os.path.join(self.dir, "machines")
        self.framebuffer = Framebuffer(os.path.join(fbdir, "Xvfb_screen0"))
        self.orvik("create", "screen", "--preset", "dos", "--disk-mib", "1")
        self.screen = None

    def begin(self):
        """Starts the machine (the stand-in ends itself after two minutes)
        and the pictures."""
        stand_in_start(self.stand_in, self.env, "--root", self.root, "start", "screen")
        self.pump = FramePump(self.orvik("show", "screen")["runtime"]["frame_channel"])
        self.screen = Screen(self.pump, self.framebuffer)
        time.sleep(1)

    def end(self):
        if self.screen is not None:
            self.screen.close()
            self.pump.close()
            self.screen = None
            self.orvik("poweroff", "screen")

    def orvik(self, *words):
        out = subprocess.run([self.exe, "--root", self.root, *words], env=self.env, capture_output=True, text=True)
        result = json.loads(out.stdout.splitlines()[-1])
        if not result["ok"]:
            raise RuntimeError("%s: %s" % (" ".join(words), out.stdout))
        return result["data"]

    def ours(self, seconds, n):
        started = self.orvik("record", "start", "screen", "--width", str(WIDTH), "--height", str(HEIGHT), "--fps",
                             str(FPS), "--bitrate", str(self.bitrate), "--output",
                             os.path.join(self.dir, "ours-%d.mp4" % n))
        pid = started["pid"]
        time.sleep(2)
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(seconds - 2)
        c1, t1 = cpu_seconds(pid), time.monotonic()
        self.orvik("record", "stop", "screen", "--recording-id", started["recording_id"])
        deadline = time.monotonic() + 60
        while True:
            status = self.orvik("record", "status", "screen")
            if status["state"] in ("completed", "failed", "interrupted") or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        if status["state"] != "completed":
            raise RuntimeError("recording ended %s: %s" % (status["state"], json.dumps(status)))
        duration, whole, worst, frames = rate_figures(status["path"], self.bitrate)
        return {"state": status["state"], "cpu": (c1 - c0) / (t1 - t0), "dropped": status["dropped_frames"],
                "frames": status["frames_written"], "duration": duration, "rate": whole, "worst10": worst}

    def ffmpeg(self, seconds, n):
        path = os.path.join(self.dir, "ffmpeg-%d.mp4" % n)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.monotonic()
        out = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "x11grab", "-framerate", str(FPS),
                              "-video_size", "%dx%d" % (WIDTH, HEIGHT), "-i", self.display, "-t", str(seconds),
                              "-c:v", "libx264", "-preset", "ultrafast", "-b:v", str(self.bitrate), "-pix_fmt",
                              "yuv420p", path], env=self.env, capture_output=True, text=True)
        t1 = time.monotonic()
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if out.returncode != 0:
            raise RuntimeError("ffmpeg: " + out.stderr[-2000:])
        drops = re.findall(r"drop=\s*(\d+)", out.stderr)
        duration, whole, worst, frames = rate_figures(path, self.bitrate)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return {"state": "completed", "cpu": cpu / (t1 - t0), "dropped": int(drops[-1]) if drops else 0,
                "frames": frames, "duration": duration, "rate": whole, "worst10": worst}

    def close(self):
        try:
            self.end()
        except Exception:
            pass
        self.xvfb.kill()
        self.xvfb.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--seconds", type=float, default=30, help="at most 90: the stand-in engine ends after two minutes")
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--bitrate", type=int, default=6000000)
    p.add_argument("--only", choices=("ours", "ffmpeg"))
    a = p.parse_args()
    for tool in ("Xvfb", "ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            sys.exit("%s is not installed" % tool)
    bench = Bench(a.build, a.bitrate)
    results = {"orvik record": [], "ffmpeg x11grab libx264 ultrafast": []}
    try:
        for n in range(a.runs):
            for name, run in (("orvik record", bench.ours), ("ffmpeg x11grab libx264 ultrafast", bench.ffmpeg)):
                if a.only in (None, "ours" if run == bench.ours else "ffmpeg"):
                    bench.begin()
                    results[name].append(run(a.seconds, n))
                    bench.end()
    finally:
        bench.close()
    failed = False
    for name, runs in results.items():
        if not runs:
            continue
        for r in runs:
            print("%s: %s, %d frames in %.1f s, %d dropped, %.2f CPU-s a second, rate %+.1f%% over the file, "
                  "worst 10 s %.1f%%" % (name, r["state"], r["frames"], r["duration"], r["dropped"], r["cpu"],
                                         r["rate"], r["worst10"]))
        print("%s medians: %.2f CPU-s a second, %s dropped, rate %+.1f%%, worst 10 s %.1f%%" % (
            name, statistics.median(r["cpu"] for r in runs), statistics.median(r["dropped"] for r in runs),
            statistics.median(r["rate"] for r in runs), statistics.median(r["worst10"] for r in runs)))
    ours = results["orvik record"]
    failed = any(r["state"] != "completed" or r["dropped"] or r["worst10"] > 20 for r in ours)
    print("host load average: %s (%d cores)" % (" ".join(open("/proc/loadavg").read().split()[:3]), os.cpu_count()))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

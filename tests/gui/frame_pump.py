"""Publishes pictures into a running machine's frame channel in place of
its engine, as the engine's display does: the window tests and the viewer's
benchmark give the viewer a screen that changes as fast and as much as they
choose. The channel is the one the engine made (named by the machine's
runtime record, "frame_channel"); the pictures go into a pixel object of
the pump's own, removed by close()."""
import json
import mmap
import os
import struct
import subprocess

MAGIC, VERSION, METADATA_SIZE = 0x564D4631, 1, 176
SEQUENCE, GENERATION, WIDTH, HEIGHT, STRIDE, FLAGS, COUNTER, PUBLISHED, NAME = 8, 12, 16, 20, 24, 28, 32, 40, 48
NAME_SIZE = METADATA_SIZE - NAME


def shm_path(name):
    if name.startswith("Local\\"):
        name = name[len("Local\\"):]
    return "/dev/shm/" + name


class FramePump:
    def __init__(self, channel):
        fd = os.open(shm_path(channel), os.O_RDWR)
        try:
            self.meta = mmap.mmap(fd, METADATA_SIZE)
        finally:
            os.close(fd)
        magic, version = struct.unpack_from("<II", self.meta, 0)
        if (magic, version) != (MAGIC, VERSION):
            raise RuntimeError("not a frame channel: %s" % channel)
        self.generation = struct.unpack_from("<I", self.meta, GENERATION)[0]
        self.counter = struct.unpack_from("<Q", self.meta, COUNTER)[0]
        self.pixels = None
        self.names = []
        self.size = (0, 0)

    def _sequence(self, step):
        value = struct.unpack_from("<I", self.meta, SEQUENCE)[0]
        struct.pack_into("<I", self.meta, SEQUENCE, (value + step) & 0xFFFFFFFF)

    def publish(self, width, height, pixels):
        """One picture: `pixels` holds width * height * 4 bytes, blue first."""
        if len(pixels) != width * height * 4:
            raise ValueError("%d bytes for a %dx%d picture" % (len(pixels), width, height))
        self._sequence(1)
        if (width, height) != self.size:
            if self.pixels is not None:
                self.pixels.close()
            self.generation += 1
            name = "orvik-pump-pixels-%d-%d" % (os.getpid(), self.generation)
            fd = os.open("/dev/shm/" + name, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
            try:
                os.ftruncate(fd, width * height * 4)
                self.pixels = mmap.mmap(fd, width * height * 4)
            finally:
                os.close(fd)
            self.names.append(name)
            self.meta[NAME:NAME + NAME_SIZE] = name.encode().ljust(NAME_SIZE, b"\0")
            self.size = (width, height)
        self.pixels[:] = pixels
        self.counter += 1
        struct.pack_into("<IIIII", self.meta, GENERATION, self.generation, width, height, width * 4, 0)
        struct.pack_into("<QQ", self.meta, COUNTER, self.counter, self.counter * 1000)
        self._sequence(1)

    def close(self):
        if self.pixels is not None:
            self.pixels.close()
        self.meta.close()
        for name in self.names:
            try:
                os.unlink("/dev/shm/" + name)
            except FileNotFoundError:
                pass


def canvas_counters(canvas):
    """(frames painted, channel counter of the last painted frame) from the
    attributes of the viewer canvas's accessible object."""
    attributes = dict(a.split(":", 1) for a in canvas.getAttributes())
    return int(attributes["frames-painted"]), int(attributes["frame-counter"])


def stand_in_start(program, env, *words):
    """Runs `program WORDS...` (the product with the stand-in engine,
    tests/gui/stand_in.cpp; WORDS end with "start" and the machine), with
    the stand-in's state folder in env's ORVIK_FAKE_ENGINE_DIR; the data of
    its answer, or RuntimeError with the answer."""
    out = subprocess.run([program, *words], env=env, capture_output=True, text=True, timeout=120)
    lines = out.stdout.splitlines()
    result = json.loads(lines[-1]) if lines else {}
    if not result.get("ok"):
        raise RuntimeError("%s: %s %s" % (" ".join(words), out.stdout, out.stderr[-2000:]))
    return result["data"]

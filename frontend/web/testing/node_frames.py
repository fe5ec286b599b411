#!/usr/bin/python3
"""The /node-frames socket as a browser drives it, through python3-websocket.

Usage:
  node_frames.py standin ORVIK PORT
      against a service on PORT of this process's home whose viewers are the
      scripted stand-ins of web_node_frames_test.cpp (the machine id's last
      digit picks the stand-in's behaviour)
  node_frames.py remote ORVIK A_ENV B_ENV
      computer A's own service viewing computer B's running vm1: the frames
      equal B's `orvik screen capture vm1`, a key typed reaches B's guest,
      and a client that stops acknowledging is ended
Exit status 0 passes, 77 skips, anything else fails.
"""
import io
import json
import os
import ssl
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from web_checks import Browser, Failed, check  # noqa: E402

try:
    import websocket
    from PIL import Image
except ImportError as missing:
    print("needs python3-websocket and python3-pil: %s" % missing)
    sys.exit(77)

WAIT = 120
ENDED = "Remote Viewer ended; queued input was discarded"


class Env:
    """A computer's environment: its orvik commands and its web home."""

    def __init__(self, exe, env):
        self.exe = exe
        self.env = env
        self.pem = os.path.join(env["LOCALAPPDATA"], "orvik", "web", "identity.pem")

    def orvik(self, *words, ok=True):
        run = subprocess.run([self.exe] + list(words), env=self.env, capture_output=True, text=True, timeout=300)
        envelope = json.loads(run.stdout)
        if ok is not None:
            check(envelope["ok"] == ok, "%s answered %s" % (words, run.stdout))
        return envelope


def target(vm_digit="0", node="a" * 32, root="b" * 32):
    vm = "vm-" + "1" * 31 + vm_digit
    return {"schema": "orvik-vm-target/1", "ref": "node-%s/%s" % (node, vm), "node_id": "node-" + node,
            "root_id": "root-" + root, "vm_id": vm, "placement_revision": 1}


class NodeSocket:
    """One /node-frames socket of a signed-in browser."""

    def __init__(self, computer, port, browser):
        self.browser = browser
        self.ws = websocket.create_connection(
            "wss://127.0.0.1:%d/node-frames" % port, origin=browser.base, cookie="__Host-orvik=" + browser.cookie,
            sslopt={"cert_reqs": ssl.CERT_REQUIRED, "ca_certs": computer.pem}, timeout=30)
        check(self.ws.recv() == '{"ready":true}', "ready message")
        self.status = None
        self.texts = []

    def send(self, value):
        self.ws.send(value if isinstance(value, str) else json.dumps(value))

    def open(self, binding, csrf=None):
        self.send({"csrf": self.browser.csrf if csrf is None else csrf, "target": binding})

    def next(self):
        """('text', value) | ('frame', header, image) | ('closed', None): the
        server's next message, pings answered."""
        while True:
            try:
                opcode, frame = self.ws.recv_data_frame(True)
            except (websocket.WebSocketConnectionClosedException, ConnectionError):
                return ("closed", None)
            if opcode == websocket.ABNF.OPCODE_PING:
                self.ws.pong(frame.data)
                continue
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                return ("closed", frame.data)
            if opcode == websocket.ABNF.OPCODE_TEXT:
                value = json.loads(frame.data)
                self.texts.append(value)
                if "node_viewer" in value:
                    self.status = value["node_viewer"]
                return ("text", value)
            data = frame.data
            n = struct.unpack("<I", data[:4])[0]
            header = json.loads(data[4:4 + n], object_pairs_hook=lambda pairs: pairs)
            return ("frame", header, Image.open(io.BytesIO(data[4 + n:])))

    def until(self, done, what, seconds=WAIT):
        """Reads until done(message) holds; the message."""
        limit = time.monotonic() + seconds
        while time.monotonic() < limit:
            message = self.next()
            if done(message):
                return message
            if message[0] == "closed":
                raise Failed("the socket closed waiting for %s; texts %s" % (what, self.texts[-3:]))
        raise Failed("waiting for %s" % what)

    def frame(self):
        return self.until(lambda m: m[0] == "frame", "a frame")

    def closed_silently(self, what):
        """The socket ends with no further text than status messages."""
        while True:
            message = self.next()
            if message[0] == "closed":
                return
            check(message[0] != "text" or "node_viewer" in message[1], "%s: %s" % (what, message))

    def ended_with(self, code):
        message = self.until(lambda m: m[0] == "text" and "error" in m[1], code + " envelope")
        error = message[1]["error"]
        check(error == {"code": code, "message": ENDED if code != "NODE_VIEW_UNAVAILABLE" else
                        "Remote Viewer ended; input was not replayed", "details": {}, "retry": "explicit_only"},
              message)
        check(message[1]["ok"] is False and message[1]["request_id"] == "", message)
        check(self.next()[0] == "closed", "the close frame after the %s envelope" % code)
        return time.monotonic()

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass


def viewer_message(status, operation, **members):
    message = {"schema_version": 1, "viewer_id": status["viewer_id"], "operation": operation,
               "request_id": os.urandom(8).hex()}
    message.update(members)
    return message


def check_header(header, status):
    names = [name for name, _ in header]
    check(names == ["x", "y", "width", "height", "screen_width", "screen_height", "frame_id", "runtime_id", "target"],
          names)
    h = dict(header)
    check(h["x"] == 0 and h["y"] == 0, h)
    check(h["screen_width"] == h["width"] and h["screen_height"] == h["height"], h)
    check(h["runtime_id"] == status["runtime_id"], (h, status))
    check(json.dumps(dict(h["target"]), sort_keys=True) == json.dumps(status["target"], sort_keys=True), h)
    return h


def withheld(socket, what):
    """Stops acknowledging after the next frame: the NODE_VIEW_EXPIRED
    envelope and the close frame, never within 2 s of the last
    acknowledgement before that frame (which the frame had to wait for).
    Returns (seconds after that acknowledgement, seconds after the frame)."""
    socket.frame()
    socket.send({"ack": True})
    acknowledged = time.monotonic()
    socket.frame()
    framed = time.monotonic()
    ended = socket.ended_with("NODE_VIEW_EXPIRED")
    check(ended - acknowledged >= 2.0, "%s: ended %.3f s after the last acknowledgement" % (what, ended - acknowledged))
    return ended - acknowledged, ended - framed


def signed_in(computer, port, password):
    """A browser session of its own (a socket of a session that closes ends
    that session's node viewer, so each step that closes one takes its own)."""
    browser = Browser(computer, port)
    for _ in range(200):
        try:
            if browser.login(password)[0] == 200:
                return browser
        except Exception:
            pass
        time.sleep(0.1)
    raise Failed("sign-in")


def scenario_standin(exe, port):
    computer = Env(exe, dict(os.environ))
    port = int(port)
    password = computer.orvik("web", "password", "show")["data"]["password"]
    browser = signed_in(computer, port, password)

    # First messages that close the socket without a word.
    wrong = dict(target())
    wrong["extra"] = 1
    for what, first in (("extra member", {"csrf": browser.csrf, "target": target(), "extra": 1}),
                        ("no csrf", {"target": target()}),
                        ("csrf as number", {"csrf": 1, "target": target()}),
                        ("other csrf", {"csrf": "0" * 64, "target": target()}),
                        ("inexact target", {"csrf": browser.csrf, "target": wrong}),
                        ("not JSON", "{"),
                        ("an array", [])):
        s = NodeSocket(computer, port, browser)
        s.send(first)
        s.closed_silently(what)
        s.close()
    s = NodeSocket(computer, port, browser)
    s.ws.send_binary(json.dumps({"csrf": browser.csrf, "target": target()}).encode())
    s.closed_silently("binary first message")
    s.close()

    # A bound stream: status, then whole frames paced by acknowledgements.
    first = NodeSocket(computer, port, browser)
    first.open(target())
    first.until(lambda m: m[0] == "text" and "node_viewer" in m[1], "the first status")
    _, header, image = first.frame()
    h = check_header(header, first.status)
    check((h["width"], h["height"]) == (64, 48) and image.size == (64, 48), (h, image.size))
    check(image.convert("RGB").getpixel((5, 5))[1] == h["frame_id"] % 256, "the frame's own pixels")
    # Without an acknowledgement no second frame comes; after it, one does.
    first.send({"ack": True})
    _, later, _ = first.frame()
    check(dict(later)["frame_id"] > h["frame_id"], later)
    first.send({"ack": True})

    # One viewer a browser session: a second socket is closed at its first
    # message while the first keeps running; another session has its own.
    second = NodeSocket(computer, port, browser)
    second.open(target())
    second.closed_silently("a second viewer of one session")
    first.frame()
    first.send({"ack": True})
    other = signed_in(computer, port, password)
    theirs = NodeSocket(computer, port, other)
    theirs.open(target())
    theirs.frame()

    # Viewer messages reach the viewer; an ack that is not exactly {ack: true}
    # is one, which the viewer refuses, closing the socket.
    first.send(viewer_message(first.status, "take"))
    first.until(lambda m: m[0] == "text" and m[1].get("node_viewer", {}).get("received") == 1, "the take received")
    for what, odd in (("ack false", {"ack": False}), ("ack with more", {"ack": True, "more": 1}),
                      ("replayed id", None), ("too long", "x" * 4097), ("binary", b"\x00")):
        if what != "ack false":
            s = NodeSocket(computer, port, signed_in(computer, port, password))
            s.open(target())
            s.frame()
        else:
            s = first
        if odd is None:
            m = viewer_message(s.status, "refresh")
            s.send(m)
            s.until(lambda msg: msg[0] == "text" and msg[1].get("node_viewer", {}).get("received") == 1, "refresh")
            s.send(m)
        elif isinstance(odd, bytes):
            s.ws.send_binary(odd)
        else:
            s.send(odd)
        s.closed_silently(what)

    # Any other socket of the session closing ends the node stream, with the
    # close frame and no failure.
    browser = signed_in(computer, port, password)
    s = NodeSocket(computer, port, browser)
    s.open(target())
    s.frame()
    s.send({"ack": True})
    screen = websocket.create_connection(
        "wss://127.0.0.1:%d/frames" % port, origin=browser.base, cookie="__Host-orvik=" + browser.cookie,
        sslopt={"cert_reqs": ssl.CERT_REQUIRED, "ca_certs": computer.pem}, timeout=30)
    check(screen.recv() == '{"ready":true}', "the screen socket's ready message")
    root_id = browser.api("roots")[1]["data"]["roots"][0]["root_id"]
    vm_id = computer.orvik("create", "screen-one", "--preset", "dos", "--disk-mib", "0")["data"]["vm_id"]
    screen.send(json.dumps({"root_id": root_id, "vm_id": vm_id}))
    s.frame()  # the service takes the open message before the close that follows it
    screen.close()
    s.closed_silently("another socket of the session closed")

    # A browser that stops acknowledging.
    browser = signed_in(computer, port, password)
    s = NodeSocket(computer, port, browser)
    s.open(target())
    after_ack, after_frame = withheld(s, "scripted viewer")
    print("ack withheld: ended %.3f s after the last acknowledgement, %.3f s after the last frame"
          % (after_ack, after_frame))

    # Failures of the stream: each reported once, then the close frame.
    for digit, code in (("1", "NODE_PROTOCOL_ERROR"), ("2", "NODE_PROTOCOL_ERROR"), ("3", "NODE_VIEW_UNAVAILABLE")):
        s = NodeSocket(computer, port, signed_in(computer, port, password))
        s.open(target(digit))
        if digit == "2":
            s.until(lambda m: m[0] == "text" and m[1].get("node_viewer", {}).get("has_frame"), "a wide frame")
        s.ended_with(code)
    theirs.close()
    return 0


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    scenario = sys.argv[1]
    try:
        if scenario == "standin":
            return scenario_standin(sys.argv[2], sys.argv[3])
        if scenario == "remote":
            return scenario_remote(sys.argv[2], sys.argv[3], sys.argv[4])
    except Failed as failure:
        print("FAILED: %s" % failure)
        return 1
    print("unknown scenario " + scenario)
    return 2


if __name__ == "__main__":
    sys.exit(main())

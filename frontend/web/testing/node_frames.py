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
  node_frames.py page ORVIK A_ENV B_ENV
      `orvik view vm1 --viewer web` on A, and the address it opens in
      headless Chromium: the canvas equals B's capture, a click takes
      control, a key reaches B's guest, F12 gives control back
  (A_ENV and B_ENV are JSON files of each computer's environment.)
  node_frames.py fuzz ORVIK PORT SECONDS SEED
      random messages against the same service as `standin`
  node_frames.py page_standin ORVIK
      the page's remote viewer in headless Chromium against a scripted
      stand-in of the socket: its frame checks, a click without control, a
      shortcut the node never acknowledges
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

from web_checks import Browser, Failed, check, free_port  # noqa: E402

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

    def next(self, limit=None, what="the next message"):
        """('text', value) | ('frame', header, image) | ('closed', None): the
        server's next message, pings answered. With `limit` (a monotonic
        time), fails once it passes: the server's keep-alive pings alone
        never end the wait."""
        while True:
            try:
                opcode, frame = self.ws.recv_data_frame(True)
            except (websocket.WebSocketConnectionClosedException, ConnectionError):
                return ("closed", None)
            if opcode == websocket.ABNF.OPCODE_PING:
                self.ws.pong(frame.data)
                if limit is not None and time.monotonic() >= limit:
                    raise Failed("waiting for %s; texts %s" % (what, self.texts[-3:]))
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
            message = self.next(limit, what)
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

    # A frame that came as a PNG goes on as that PNG, not encoded again.
    carried = NodeSocket(computer, port, signed_in(computer, port, password))
    carried.open(target("5"))
    _, header, image = carried.frame()
    check(image.convert("RGB").getpixel((5, 5)) == (1, 2, 3), "the frame's own PNG: %s" % (image.getpixel((5, 5)),))
    carried.close()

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

    # How many whole 1024 x 768 frames a second the stream delivers to a
    # browser that acknowledges each at once (reported, not checked).
    s = NodeSocket(computer, port, signed_in(computer, port, password))
    s.open(target("4"))
    s.frame()
    s.send({"ack": True})
    begun, frames = time.monotonic(), 0
    while time.monotonic() - begun < 3:
        s.frame()
        s.send({"ack": True})
        frames += 1
    print("1024x768 frames a second: %.1f" % (frames / (time.monotonic() - begun)))
    s.close()

    # Failures of the stream: each reported once, then the close frame.
    for digit, code in (("1", "NODE_PROTOCOL_ERROR"), ("2", "NODE_PROTOCOL_ERROR"), ("3", "NODE_VIEW_UNAVAILABLE")):
        s = NodeSocket(computer, port, signed_in(computer, port, password))
        s.open(target(digit))
        if digit == "2":
            s.until(lambda m: m[0] == "text" and m[1].get("node_viewer", {}).get("has_frame"), "a wide frame")
        s.ended_with(code)
    theirs.close()
    return 0


class Computers:
    """Computers A and B of a two-computer test: A's orvik and web home, B's
    vm1 with its serial log and screen captures."""

    def __init__(self, exe, a_env, b_env):
        with open(a_env) as f:
            a = dict(os.environ, **json.load(f))
        with open(b_env) as f:
            b = dict(os.environ, **json.load(f))
        self.a = Env(exe, a)
        self.b = Env(exe, b)
        # A's home for the page checks (web_page.trust and Page read these).
        self.env = a
        self.pem = self.a.pem
        self.dir = os.path.join(a["LOCALAPPDATA"], "node-viewer-checks")
        os.makedirs(self.dir, exist_ok=True)
        self.vm_id = self.b.orvik("show", "vm1")["data"]["config"]["vm_id"]
        self.serial_log = os.path.join(b["LOCALAPPDATA"], "orvik", "data", "vms", self.vm_id, "logs", "serial.log")
        self.shots = 0

    def serial(self):
        try:
            with open(self.serial_log, encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def target(self):
        """vm1's binding as A lists it (the node's first listing may be on its way)."""
        for _ in range(600):
            listed = self.a.orvik("list", ok=None)
            for m in (listed.get("data") or {}).get("machines", []):
                if m.get("name") == "vm1" and m.get("node_id"):
                    return {"schema": "orvik-vm-target/1", "ref": m["ref"], "node_id": m["node_id"],
                            "root_id": m["root_id"], "vm_id": m["vm_id"],
                            "placement_revision": m["placement_revision"]}
            time.sleep(0.1)
        raise Failed("A does not list vm1")

    def matches_capture(self, image):
        """Whether the image equals one of B's own captures of vm1 taken
        around it (the text cursor blinks)."""
        from PIL import ImageChops
        image = image.convert("RGB")
        for _ in range(16):
            self.shots += 1
            shot = os.path.join(self.dir, "capture-%d.png" % self.shots)
            self.b.orvik("screen", "capture", "vm1", "--output", shot)
            with Image.open(shot) as captured:
                captured = captured.convert("RGB")
                if captured.size == image.size and ImageChops.difference(captured, image).getbbox() is None:
                    return True
            time.sleep(0.125)
        return False

    def typed(self, start, what, still=None):
        """Waits for the key on B's serial log: True once it is there; False
        as soon as `still` (the sender still holds control) turns false."""
        limit = time.monotonic() + WAIT
        while time.monotonic() < limit:
            if "ORVIK-MB-KEY 1e" in self.serial()[start:]:
                return True
            if still is not None and not still():
                return "ORVIK-MB-KEY 1e" in self.serial()[start:]
            time.sleep(0.1)
        raise Failed("%s: no ORVIK-MB-KEY 1e on B's serial log" % what)


def scenario_remote(exe, a_env, b_env):
    c = Computers(exe, a_env, b_env)
    binding = c.target()
    port = free_port()
    password = c.a.orvik("web", "enable", "--port", str(port))["data"]["password"]
    try:
        browser = signed_in(c.a, port, password)
        s = NodeSocket(c.a, port, browser)
        s.open(binding)
        # Frames until one equals B's own capture (the guest's cursor blinks).
        for _ in range(40):
            _, header, image = s.frame()
            h = check_header(header, s.status)
            check(s.status["state"] == "connected" and s.status["node_name"] == "nodeB", s.status)
            same = c.matches_capture(image)
            s.send({"ack": True})
            if same:
                break
        check(same, "no frame equals B's screen capture")
        check(s.status["root_role"] == "manager" and s.status["automatic_input_replay"] is False, s.status)
        check(h["runtime_id"] == c.b.orvik("show", "vm1")["data"]["runtime"]["runtime_id"], h)

        # Focus and take control, then type: the key reaches B's guest.
        s.send(viewer_message(s.status, "active", active=True))
        s.send(viewer_message(s.status, "take"))

        def controlling(m):
            if m[0] == "frame":
                s.send({"ack": True})
            return bool(s.status and (s.status.get("control") or {}).get("controlling"))
        s.until(controlling, "control")
        check(c.b.orvik("show", "vm1")["data"]["runtime"]["control"]["held"] is True, "B holds control")
        start = len(c.serial())
        s.send(viewer_message(s.status, "input", action="key", arguments={"key": "a"},
                              surface_generation=s.status["control"]["surface_generation"]))
        c.typed(start, "the socket's key")
        s.send(viewer_message(s.status, "release"))
        s.until(lambda m: (m[0] == "frame" and s.send({"ack": True})) or
                (s.status.get("control") or {}).get("state") == "view-only", "control given back")

        # A browser that stops acknowledging is ended.
        after_ack, after_frame = withheld(s, "the machine of B")
        print("ack withheld: ended %.3f s after the last acknowledgement, %.3f s after the last frame"
              % (after_ack, after_frame))
    finally:
        c.a.orvik("web", "disable", ok=None)
    return 0


def scenario_page(exe, a_env, b_env):
    """`orvik view vm1 --viewer web` hands the browser the machine's address;
    Chromium opens it, shows B's screen and types into it."""
    import web_page
    if web_page.webdriver is None:
        print("needs python3-selenium")
        return 77
    for tool in ("/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/certutil"):
        if not os.access(tool, os.X_OK):
            print("needs %s" % tool)
            return 77
    from selenium.webdriver.common.action_chains import ActionChains
    import base64
    c = Computers(exe, a_env, b_env)
    c.target()
    opened = os.path.join(c.dir, "opened.txt")
    opener = os.path.join(c.dir, "browser.sh")
    with open(opener, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n")
    os.chmod(opener, 0o700)
    env = dict(c.a.env, BROWSER=opener)
    env.pop("DISPLAY", None)
    run = subprocess.run([exe, "view", "vm1", "--viewer", "web", "--json"], env=env, capture_output=True, text=True,
                         timeout=300)
    envelope = json.loads(run.stdout)
    check(envelope["ok"] is True, run.stdout)
    url = envelope["data"]["url"]
    t = envelope["data"]["target"]
    check(url.endswith("#node/%s/%s/%s/1" % (t["node_id"], t["vm_id"], t["root_id"])), url)
    with open(opened) as f:
        check(f.read().strip() == url, "the browser got another address")
    password = c.a.orvik("web", "password", "show")["data"]["password"]
    web_page.trust(c)
    page = None
    try:
        base = url.split("#", 1)[0].rstrip("/")
        page = web_page.Page(c, base)
        page.sign_in(password)
        page.driver.get("about:blank")
        page.driver.get(url)
        page.visible("#node-viewer-dialog", "the remote viewer")
        status = lambda: page.js("return document.getElementById('node-viewer-status').textContent")
        page.wait(lambda d: status().startswith("Connected · View only"), "Connected · View only")
        check(page.js("return document.getElementById('node-viewer-target').value") == t["ref"], "target reference")
        check(page.js("return document.getElementById('node-viewer-title').textContent") == "vm1", "the title")
        same = False
        for _ in range(40):
            data = page.js("return document.getElementById('node-screen').toDataURL('image/png')")
            canvas = Image.open(io.BytesIO(base64.b64decode(data.split(",", 1)[1])))
            if c.matches_capture(canvas):
                same = True
                break
        check(same, "the canvas never equals B's screen capture")
        # A click without control asks for it; then a key reaches the guest.
        screen = page.find("#node-screen")
        screen.click()
        page.wait(lambda d: status().startswith("Connected · Controlling"), "control")
        check(page.js("return document.querySelector('#node-viewer-dialog [data-role=release]').disabled") is False,
              "Release enabled while controlling")
        start = len(c.serial())
        # A key that waits more than a second behind the request before it
        # (a busy host, a control renewal on its way) is dropped and control
        # is given back with the backlog error: the status leaves
        # "Controlling", and Take stays disabled while the error shows. Then
        # refresh, take control again and type again.
        take_enabled = "return document.querySelector('#node-viewer-dialog [data-role=take]').disabled === false"

        def refreshed():
            """Refresh until the view is back with Take enabled. The service
            ends a session's node view when one of its sockets closes, so the
            new socket can be ended by the old one's late close: the page
            then says to refresh again, and the user does."""
            page.find("#node-viewer-dialog [data-role=refresh]").click()
            for _ in range(int(WAIT * 10)):
                if status().startswith("Connected · View only") and page.js(take_enabled):
                    return
                if status().startswith("Disconnected"):
                    page.find("#node-viewer-dialog [data-role=refresh]").click()
                time.sleep(0.1)
            raise Failed("the view again after a refresh: " + status())
        for _ in range(8):
            ActionChains(page.driver).send_keys_to_element(screen, "a").perform()
            if c.typed(start, "the page's key", still=lambda: status().startswith("Connected · Controlling")):
                break
            refreshed()
            screen.click()
            page.wait(lambda d: status().startswith("Connected · Controlling"), "control again")
        else:
            raise Failed("the page's key: control was given back at every try")
        ActionChains(page.driver).key_down(web_page.Keys.F12).key_up(web_page.Keys.F12).perform()
        page.wait(lambda d: status().startswith("Connected · View only"), "control given back")
        # Refresh connects again while the old socket closes: the new view
        # is not ended with the old one.
        refreshed()
        check(not web_page.script_errors(page.console()), page.console())
    finally:
        if page:
            page.close()
        c.a.orvik("web", "disable", ok=None)
    return 0


def scenario_page_standin(exe):
    """The page's remote viewer against a scripted stand-in of /node-frames
    (web_stream.StandIn): frames drawn and acknowledged, a frame 8193 pixels
    wide and one naming another machine end the view with their codes, a
    click without control asks for it, and a shortcut the node never
    acknowledges gives control back after 5 s without sending its keys."""
    import select
    import threading
    import web_page
    import web_stream
    made = web_page.setup(exe)
    if not made:
        return 77
    home, base, password = made
    binding = target()
    status = {"viewer_id": "viewer-" + "e" * 32, "target": binding, "state": "connected", "root_role": "manager",
              "has_frame": True, "runtime_id": "run-" + "d" * 32, "last_error": None, "dispatch_error": None,
              "view": {"config": {"name": "stand-in machine"}},
              "frame": {"absolute_input": True, "relative_input": False},
              "control": {"controlling": False, "state": "view-only", "surface_generation": 1, "last_error": None,
                          "last_input_request_id": None, "pending": 0, "in_flight": False}}
    small = web_stream.encode_png(32, 16, b"\x00\xff\x00" * 512)
    received = {1: [], 2: [], 3: []}
    go = threading.Event()
    checked = threading.Event()  # the page's checks are over
    ended = {}

    def frame(socket, header):
        text = json.dumps(header, separators=(",", ":")).encode()
        socket.binary(struct.pack("<I", len(text)) + text + small)

    def header(**change):
        h = {"x": 0, "y": 0, "width": 32, "height": 16, "screen_width": 32, "screen_height": 16, "frame_id": 1,
             "runtime_id": status["runtime_id"], "target": binding}
        h.update(change)
        return h

    def feed(socket):
        n = peer.opened()
        socket.text(json.dumps({"node_viewer": status}))
        frame(socket, header())
        socket.wait_ack()
        if n == 1:
            go.wait(120)
            frame(socket, header(width=8193, screen_width=8193, height=100, screen_height=100, frame_id=2))
        elif n == 2:
            other = dict(binding, vm_id="vm-" + "2" * 32)
            other["ref"] = other["node_id"] + "/" + other["vm_id"]
            frame(socket, header(target=other, frame_id=2))
        else:
            # Statuses keep coming every half second; control is never
            # reported. The page sent nothing after its acknowledgement, so
            # nothing is left in the handler's buffer: the socket is read
            # unbuffered from here, each message once it is readable.
            class Unbuffered:
                def read(self, n):
                    return socket.conn.recv(n)
            socket.reader = Unbuffered()
            # Until the page's checks are over (the bound only stops a hung test).
            begun = time.monotonic()
            while not checked.is_set() and time.monotonic() - begun < WAIT * 5:
                if socket.conn.pending() or select.select([socket.conn], [], [], 0.5)[0]:
                    opcode, payload = socket.receive()
                    if opcode == 1:
                        received[3].append((time.monotonic(), json.loads(payload)))
                    continue
                socket.text(json.dumps({"node_viewer": dict(status, tick=time.monotonic())}))
        try:
            while True:
                socket.receive()
        except web_stream.Closed:
            ended[n] = True
            raise

    peer = web_stream.StandIn(home.pem, int(base.rsplit(":", 1)[1]), feed, path="/node-frames",
                              opened=lambda message: "target" in message)
    page = None
    try:
        page = web_page.Page(home, peer.base)
        page.sign_in(password)
        line = lambda: page.js("return document.getElementById('node-viewer-status').textContent")
        pixel = "const c = document.getElementById('node-screen'); return [c.width, c.height, ...c.getContext('2d').getImageData(3, 3, 1, 1).data];"
        check(page.js("try { orvikNodeViewer.open({schema: 'x'}, ''); return ''; } catch (e) { return e.code; }")
              == "INVALID_ARGUMENT", "an inexact target is refused")
        page.js("orvikNodeViewer.open(arguments[0], 'stand-in')", binding)
        page.wait(lambda d: page.js(pixel) == [32, 16, 0, 255, 0, 255], "the first frame drawn")
        go.set()
        check(page.js("return document.getElementById('node-viewer-title').textContent") == "stand-in machine",
              "the machine's name as title")
        page.wait(lambda d: line().endswith("NODE_PROTOCOL_ERROR"), "NODE_PROTOCOL_ERROR for 8193 pixels")
        check(line() == "Disconnected · refresh to view again · View only · NODE_PROTOCOL_ERROR", line())
        page.wait(lambda d: ended.get(1), "the page closing its socket")
        page.click("#node-viewer-dialog [data-role=refresh]")
        page.wait(lambda d: line().endswith("VM_LOCATION_CHANGED"), "VM_LOCATION_CHANGED for another machine")
        page.click("#node-viewer-dialog [data-role=refresh]")
        page.wait(lambda d: peer.opened() == 3 and line().startswith("Connected · View only"), "the third view")
        page.find("#node-screen").click()
        page.wait(lambda d: [m["operation"] for _, m in received[3]][:2] == ["active", "take"],
                  "a click without control asking for it")
        check(received[3][0][1]["active"] is True and received[3][0][1]["viewer_id"] == status["viewer_id"],
              received[3][0])
        del received[3][:]
        # The page's own five seconds start inside the click, so the time
        # they are measured from is taken before it: a click answered late
        # on a busy host must not make the page's release look early.
        sent = time.monotonic()
        page.click("#node-viewer-dialog [data-role=send]")
        page.wait(lambda d: any(m["operation"] == "release" and t - sent >= 5 for t, m in received[3]),
                  "control given back after 5 s", timeout=30)
        operations = [m["operation"] for _, m in received[3]]
        check("input" not in operations, operations)
        check("take" in operations, operations)
        check(not web_page.script_errors(page.console()), page.console())
        check(not peer.errors, peer.errors)
    finally:
        checked.set()
        if page:
            page.close()
        peer.close()
        home.close()
    return 0


def admitted(computer, port, browser):
    """A socket of `browser`, asked again while the service is full: it
    admits 16 screen sockets at a time, and one this side has dropped counts
    until the service has seen it close."""
    refused = time.monotonic()
    while True:
        try:
            return NodeSocket(computer, port, browser)
        except (websocket.WebSocketException, ConnectionError, ssl.SSLError) as error:
            if time.monotonic() - refused > 30:
                raise Failed("the service refused sockets for 30 s: %r" % error)
            time.sleep(0.2)


def scenario_fuzz(exe, port, seconds, seed):
    """Random /node-frames messages against the service with scripted
    viewers behind it: first messages mutated, random viewer messages, odd
    acknowledgements, binary and oversized messages, sockets dropped midway.
    The service only ever answers with its greeting, statuses, whole frames
    with the nine-member header and failure envelopes, and still binds a
    viewer at the end."""
    import random
    rng = random.Random(int(seed))
    print("seed %s" % seed)
    computer = Env(exe, dict(os.environ))
    port = int(port)
    password = computer.orvik("web", "password", "show")["data"]["password"]
    browsers = [signed_in(computer, port, password) for _ in range(3)]
    words = ["take", "release", "refresh", "active", "input", "key", "a", "move", "ack", True, False, None, 0, 1, -1,
             2 ** 64, "x" * 200, [], {}, 1.5, "\u202e"]

    def value(depth=0):
        r = rng.random()
        if r < 0.5 or depth > 2:
            return rng.choice(words)
        if r < 0.75:
            return [value(depth + 1) for _ in range(rng.randrange(3))]
        return {rng.choice(["csrf", "target", "ack", "operation", "x"]): value(depth + 1) for _ in range(rng.randrange(3))}

    def mutated(message):
        message = json.loads(json.dumps(message))
        for _ in range(rng.randrange(3)):
            keys = list(message)
            r = rng.random()
            if keys and r < 0.3:
                del message[rng.choice(keys)]
            elif keys and r < 0.7:
                message[rng.choice(keys)] = value()
            else:
                message[rng.choice(["extra", "csrf", "target", "ack", "request_id"])] = value()
        return message

    def check_message(message, what):
        if message[0] == "text":
            m = message[1]
            check(m == {"ready": True} or list(m) == ["node_viewer"] or
                  (m.get("ok") is False and m["error"]["code"] in ("NODE_VIEW_EXPIRED", "NODE_PROTOCOL_ERROR",
                                                                   "NODE_VIEW_UNAVAILABLE")), "%s: %s" % (what, m))
        elif message[0] == "frame":
            check([name for name, _ in message[1]][:2] == ["x", "y"], what)

    end = time.monotonic() + float(seconds)
    sockets = 0
    while time.monotonic() < end:
        browser = rng.choice(browsers)
        s = admitted(computer, port, browser)
        sockets += 1
        first = {"csrf": browser.csrf, "target": target(rng.choice("0000123"))}
        s.send(mutated(first) if rng.random() < 0.3 else first)
        s.ws.settimeout(2)
        for _ in range(rng.randrange(30)):
            r = rng.random()
            try:
                if r < 0.3:
                    s.send({"ack": True})
                elif r < 0.5 and s.status:
                    s.send(mutated(viewer_message(s.status, rng.choice(["take", "release", "refresh", "active"]),
                                                  **({"active": True} if rng.random() < 0.5 else {}))))
                elif r < 0.6:
                    s.send(json.dumps(value()))
                elif r < 0.65:
                    s.ws.send_binary(os.urandom(rng.randrange(1, 64)))
                elif r < 0.7:
                    s.send("y" * rng.randrange(4000, 5000))
                else:
                    message = s.next()
                    check_message(message, "socket %d" % sockets)
                    if message[0] == "closed":
                        break
            except (websocket.WebSocketTimeoutException, websocket.WebSocketConnectionClosedException,
                    ConnectionError, BrokenPipeError, ssl.SSLError):
                break
        s.close()
        if rng.random() < 0.1:
            browsers[rng.randrange(len(browsers))] = signed_in(computer, port, password)
    # Still serving: a fresh session binds a viewer and gets a frame.
    s = admitted(computer, port, signed_in(computer, port, password))
    s.open(target())
    s.frame()
    print("%d sockets" % sockets)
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
        if scenario == "page":
            return scenario_page(sys.argv[2], sys.argv[3], sys.argv[4])
        if scenario == "page_standin":
            return scenario_page_standin(sys.argv[2])
        if scenario == "fuzz":
            return scenario_fuzz(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    except Failed as failure:
        print("FAILED: %s" % failure)
        return 1
    print("unknown scenario " + scenario)
    return 2


if __name__ == "__main__":
    sys.exit(main())

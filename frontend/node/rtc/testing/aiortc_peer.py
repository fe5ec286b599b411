#!/usr/bin/python3
"""An outside WebRTC peer for the tests: Debian's aiortc.

Signals are JSON lines: the peer writes its description to stdout as
{"type": "description", "description_type": ..., "sdp": ...} and reads the
other side's from stdin. Events go to stdout as {"event": ...} lines.

Roles: "answer" answers an offer; "offer" creates the channel and offers.
Behaviours (--mode): "echo" sends every binary message back; "text" sends
one binary then one text message on open; "second" opens a second channel;
"unordered" offers an unordered channel; "big" sends a 16385-byte message; "empty" an empty binary
message; "flood" 129 messages of 16384 bytes (message N all bytes N), more than the other side may
keep unread, then {"event": "flooded"} once the other side acknowledged all of them, and echoes
as "echo" does;
"relay-only" keeps only relayed candidates in its description;
With --binding (the channel binding as JSON) the peer plays the client of
a peer channel: a hello frame on open, then after the node's hello one
frame of the mode: "sequence2" (a first payload numbered 2), "fifth" (a
payload with a fifth member), "header786433" or "header1" (a header
announcing that many bytes), "good" (payload 1, then echoes payloads),
"input-client" (after the node's hello an {"event": "ready"} line, then
each stdin line {"payload": ...} sent as the next payload; every frame of
the node is an {"event": "frame"} line).
Node modes play the node of a peer channel through the cloud test server
(--gateway API base URL, --ca, --token of the node's sign-in, --node,
--root): the node takes the pending channel of its session, answers the
client's offer through the signalling routes, answers the client's hello
with its own and each inventory page request with a scripted page of the
root's 250 machines (100 a page): "node-pages" all under one revision,
"node-changed" the third page under another, "node-silent" the first page
and then nothing.
The mode "vm-client" plays the client of a channel the test admitted
(--channel its rtc id, --binding the channel binding, --payloads a JSON
array): it offers through the signalling routes of the gateway, sends its
hello, then each payload in turn after the node's answer to the one before,
emitting every answer as {"event": "reply"}, {"event": "done"} after the
last one and {"event": "closed"} when the node closes the channel.
Screen node modes answer a screen request instead, with a description of a
4 x 3 picture and its chunk: "node-screen-good" as it should be,
"node-screen-noncanonical" the chunk's base64 with a non-zero unused bit,
"node-screen-notfinal" the last chunk marked not final, "node-screen-wider"
a description one pixel wider than the picture.
Viewer node modes ("node-viewer-...", with --description a file holding
the machine's description) play the node of every channel the viewer
opens, one after the other: "show" is answered with that description,
each "screen-next" with a new 4 x 3 frame (frame ids 1, 2, ...) and a
"screen-ack" with nothing: "node-viewer-good" as it should be,
"node-viewer-wider" a picture one pixel wider than its description,
"node-viewer-noncanonical" and "node-viewer-notfinal" the broken chunks
above, "node-viewer-stale" a description of another runtime,
"node-viewer-unchanged" no picture for the first frame,
"node-viewer-refused" an error envelope ("CONFIG_CHANGED") in place of the
first chunk. Each request is an {"event": "request", "operation": ...} line.
Client mode "client-requests" plays the client of an image channel through
the gateway (--gateway, --ca, --token of the account, --node, --root,
--action): it asks for a channel, offers, completes the hello and then
sends each stdin line as one payload, printing each answer as
{"event": "answer", "payload": ...}. A line {"chunk": {"request": R,
"file": F, "offset": O, "length": L}} sends R with "data" the standard
base64 of those bytes of F and "chunk_sha256" their digest.
The mode "node-image-script" plays an image node through the gateway
(--gateway, --ca, --token of the node's sign-in, --node, --root, --script
a JSON file): it answers every channel that becomes pending for its
session, each on a connection of its own, and answers each request by the
entry the script names for its "operation", reading the file anew for each
request: {"data": D} succeeds with D, {"error": CODE} refuses, "drop" closes
the channel unanswered. Each channel is an {"event": "channel", "number": N,
"action": A} line, each request {"event": "request", "channel": N,
"number": K, "operation": O} (K counts the channel's requests), each drop
{"event": "dropped", "channel": N}.
"""
import argparse
import asyncio
import hashlib
import json
import re
import ssl
import struct
import sys
import time
import urllib.request
import uuid
import base64
import zlib

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription

LABEL = "orvik-control-v1"
PROTOCOL = "orvik-data/1"


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_line():
    line = await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline)
    if not line:
        raise SystemExit(0)
    return json.loads(line)


def framed_reader(state, handle):
    """A channel's binary messages joined and cut into length-prefixed JSON
    frames (four bytes of length, big-endian), each handed to `handle`;
    text messages are ignored. `state["buffer"]` holds the bytes between."""
    def on_message(message):
        if isinstance(message, str):
            return
        state["buffer"] += message
        while len(state["buffer"]) >= 4:
            length = struct.unpack(">I", state["buffer"][:4])[0]
            if len(state["buffer"]) < 4 + length:
                return
            text, state["buffer"] = state["buffer"][4:4 + length], state["buffer"][4 + length:]
            handle(json.loads(text))
    return on_message


def only_relayed(sdp):
    out = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=candidate:") and " typ relay" not in line:
            continue
        out.append(line)
    return "\r\n".join(out)


SCREEN_MODES = ("node-screen-good", "node-screen-noncanonical", "node-screen-notfinal", "node-screen-wider")
NODE_MODES = ("node-pages", "node-changed", "node-silent") + SCREEN_MODES
NODE_MACHINES = 250
NODE_PAGE = 100
NODE_MESSAGE = 16384


def node_call(args, method, path, body=None):
    """The data of the gateway's envelope for one request of the node."""
    context = ssl.create_default_context(cafile=args.ca)
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(args.gateway + path, data=data, method=method)
    request.add_header("Authorization", "Bearer " + args.token)
    request.add_header("X-Request-ID", "node-peer-" + uuid.uuid4().hex)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(request, context=context, timeout=5) as answer:
        return json.loads(answer.read())["data"]


def node_offer(args):
    """The pending channel of the node's session and the client's offer on it."""
    base = "/nodes/" + args.node
    for _ in range(400):
        sessions = node_call(args, "GET", base + "/rtc/pending")["sessions"]
        if sessions:
            break
        time.sleep(0.05)
    else:
        raise SystemExit("no pending channel")
    path = base + "/rtc/" + sessions[0]["rtc_id"] + "/node"
    for _ in range(400):
        signals = node_call(args, "GET", path + "?cursor=0")["signals"]
        offers = [s for s in signals if s.get("type") == "description"]
        if offers:
            return path, offers[0]
        time.sleep(0.05)
    raise SystemExit("no offer")


def node_page(args, request, number):
    """The envelope of page `number` (from 1) answering the page request."""
    revision = ("b" if args.mode == "node-changed" and number == 3 else "a") * 64
    first = (number - 1) * NODE_PAGE
    machines, last = [], ""
    for i in range(first, min(first + NODE_PAGE, NODE_MACHINES)):
        last = "vm-%032d" % i
        machines.append({"vm_id": last, "name": "m%d" % i, "config_revision": 1, "state": "stopped",
                         "observed_at": "2026-01-01T00:00:00Z", "ref": args.node + "/" + last,
                         "root_id": args.root, "node_id": args.node, "placement_revision": 1,
                         "connection_state": "online", "requested_execution": "software",
                         "location": {"kind": "node", "node_id": args.node},
                         "permissions": {"scope": "current-node-root-grant", "action": "list"},
                         "capabilities": {"execution_location": "node"}})
    more = first + NODE_PAGE < NODE_MACHINES
    return {"schema_version": 1, "request_id": request.get("request_id"), "ok": True, "error": None,
            "data": {"schema": "orvik-node-inventory/1", "request_id": request.get("request_id"),
                     "node_id": args.node, "root_id": args.root, "node_revision": 1,
                     "observed_at": "2026-01-01T00:00:00Z", "complete": True, "machines": machines,
                     "errors": [], "unverified_instance_count": 0, "inventory_revision": revision,
                     "next_cursor": last + ":" + revision if more else None}}


def screen_picture(width, height):
    """A PNG of width x height RGB pixels."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    rows = b"".join(b"\0" + bytes((x * 40 + y * 7) % 256 for x in range(width * 3)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def screen_answers(args, request, picture_width=4, runtime_id="run-" + "a" * 32, frame_id=1):
    """The envelope and the chunk messages answering one screen request."""
    png = screen_picture(picture_width, 3)
    request_id = request.get("request_id")
    transfer = {"id": "screen-" + uuid.uuid4().hex, "format": "png", "bytes": len(png),
                "sha256": hashlib.sha256(png).hexdigest(), "chunk_bytes": 262144}
    description = {"schema": "orvik-node-screen/1", "request_id": request_id, "target": request.get("target"),
                   "node_revision": 1, "config_revision": 1, "observed_at": "2026-01-01T00:00:00Z",
                   "runtime_id": runtime_id, "frame_id": frame_id,
                   "width": 5 if args.mode == "node-screen-wider" else 4, "height": 3,
                   "cursor_composited": False, "absolute_input": False, "relative_input": True,
                   "transfer": transfer}
    data = base64.b64encode(png).decode()
    if args.mode in ("node-screen-noncanonical", "node-viewer-noncanonical"):
        alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
        if len(png) % 3 == 0:
            raise SystemExit("the picture's last group has no padding")
        at = len(data) - (3 if len(png) % 3 == 1 else 2)
        data = data[:at] + alphabet[(alphabet.index(data[at]) + 1) % 64] + data[at + 1:]
        if base64.b64decode(data) != png:
            raise SystemExit("the changed text decodes to other bytes")
    chunk = {"schema": "orvik-node-screen-chunk/1", "request_id": request_id, "target": request.get("target"),
             "transfer_id": transfer["id"], "offset": 0, "final": args.mode not in ("node-screen-notfinal", "node-viewer-notfinal"),
             "chunk_sha256": hashlib.sha256(png).hexdigest(), "data": data}
    envelope = {"schema_version": 1, "request_id": request_id, "ok": True, "data": description, "error": None}
    return [envelope, chunk]


VIEWER_MODES = ("node-viewer-good", "node-viewer-wider", "node-viewer-noncanonical", "node-viewer-notfinal",
                "node-viewer-stale", "node-viewer-unchanged", "node-viewer-refused")


def viewer_answers(args, request, state):
    """The messages answering one request of a viewer's channel."""
    operation = request.get("operation")
    emit({"event": "request", "operation": operation})
    if operation == "show":
        with open(args.description) as f:
            description = json.load(f)
        description["request_id"], description["target"] = request.get("request_id"), request.get("target")
        return [{"schema_version": 1, "request_id": request.get("request_id"), "ok": True, "data": description,
                 "error": None}]
    if operation != "screen-next":
        return []
    state["frames"] = state.get("frames", 0) + 1
    runtime = "run-" + "6" * 32 if args.mode == "node-viewer-stale" else request.get("expected_runtime_id")
    answers = screen_answers(args, request, 5 if args.mode == "node-viewer-wider" else 4, runtime, state["frames"])
    if args.mode == "node-viewer-unchanged":
        answers[0]["data"]["transfer"] = None
        return answers[:1]
    if args.mode == "node-viewer-refused":
        answers[1] = {"schema_version": 1, "request_id": request.get("request_id"), "ok": False, "data": None,
                      "error": {"code": "CONFIG_CHANGED", "message": "The authorized remote Viewer frame is unavailable"}}
    return answers


def node_sender(channel):
    """Sends one value as a length-prefixed frame in messages of at most NODE_MESSAGE bytes."""
    def send(value):
        text = json.dumps(value, separators=(",", ":")).encode()
        framed = struct.pack(">I", len(text)) + text
        for at in range(0, len(framed), NODE_MESSAGE):
            channel.send(framed[at:at + NODE_MESSAGE])
    return send


def node_hello(state, message, send):
    """Answers the client's first hello with the node's; whether `message` was it."""
    if message.get("type") != "hello" or state["binding"] is not None:
        return False
    state["binding"] = message.get("binding")
    state["digest"] = hashlib.sha256(
        json.dumps(state["binding"], sort_keys=True, separators=(",", ":")).encode()).hexdigest()
    send({"type": "hello", "side": "node", "binding": state["binding"]})
    return True


def node_serve_channel(args, channel):
    """The node's end of the peer channel: frames of the byte stream, hello, pages."""
    state = {"buffer": b"", "binding": None, "digest": "", "received": 0, "sent": 0}
    send = node_sender(channel)

    def answer(message):
        if node_hello(state, message, send):
            return
        state["received"] += 1
        number = state["received"]
        if args.mode in VIEWER_MODES:
            for payload in viewer_answers(args, message.get("payload") or {}, state):
                state["sent"] += 1
                send({"type": "payload", "binding_sha256": state["digest"], "sequence": state["sent"],
                      "payload": payload})
            return
        emit({"event": "request", "number": number, "payload": message.get("payload")})
        if args.mode == "node-silent" and number > 1:
            return
        request = message.get("payload") or {}
        answers = screen_answers(args, request) if args.mode in SCREEN_MODES else [node_page(args, request, number)]
        for payload in answers:
            state["sent"] += 1
            send({"type": "payload", "binding_sha256": state["digest"], "sequence": state["sent"],
                  "payload": payload})

    channel.on("message", framed_reader(state, answer))


async def node_main(args):
    """The node end: signalling through the gateway, then the channel until stdin closes."""
    loop = asyncio.get_event_loop()
    path, offer = await loop.run_in_executor(None, node_offer, args)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.on("datachannel", lambda channel: node_serve_channel(args, channel))
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    signal = {"type": "description", "description_type": "answer", "sdp": pc.localDescription.sdp}
    await loop.run_in_executor(None, node_call, args, "POST", path, {"offset": 0, "signals": [signal]})
    emit({"event": "answered"})
    while await loop.run_in_executor(None, sys.stdin.readline):
        pass
    await pc.close()


async def node_viewer_main(args):
    """The node end of every channel the viewer opens, until stdin closes."""
    loop = asyncio.get_event_loop()
    stdin_closed = loop.run_in_executor(None, sys.stdin.read)
    served, peers = set(), []
    base = "/nodes/" + args.node
    while not stdin_closed.done():
        sessions = await loop.run_in_executor(None, node_call, args, "GET", base + "/rtc/pending")
        for session in sessions["sessions"]:
            rtc_id = session["rtc_id"]
            path = base + "/rtc/" + rtc_id + "/node"
            signals = await loop.run_in_executor(None, node_call, args, "GET", path + "?cursor=0")
            offers = [s for s in signals["signals"] if s.get("type") == "description"]
            if rtc_id in served or not offers:
                continue
            served.add(rtc_id)
            pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
            pc.on("datachannel", lambda channel: node_serve_channel(args, channel))
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offers[0]["sdp"], type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            signal = {"type": "description", "description_type": "answer", "sdp": pc.localDescription.sdp}
            await loop.run_in_executor(None, node_call, args, "POST", path, {"offset": 0, "signals": [signal]})
            peers.append(pc)
            emit({"event": "answered", "channels": len(served)})
        await asyncio.sleep(0.05)
    for pc in peers:
        await pc.close()


VM_CLIENT_MODES = ("vm-client",)


async def vm_client_main(args):
    """The client end: offer and answer through the gateway, then hello and the payloads."""
    loop = asyncio.get_event_loop()
    binding = json.loads(args.binding)
    digest = hashlib.sha256(json.dumps(binding, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
    payloads = json.loads(args.payloads)
    path = "/nodes/" + args.node + "/rtc/" + args.channel + "/client"
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channel = pc.createDataChannel(LABEL, protocol=PROTOCOL)
    state = {"buffer": b"", "sent": 0}
    done = asyncio.Event()

    def send(value):
        text = json.dumps(value, separators=(",", ":")).encode()
        framed = struct.pack(">I", len(text)) + text
        for at in range(0, len(framed), NODE_MESSAGE):
            channel.send(framed[at:at + NODE_MESSAGE])

    def next_payload():
        if state["sent"] == len(payloads):
            emit({"event": "done"})
            done.set()
            return
        state["sent"] += 1
        send({"type": "payload", "binding_sha256": digest, "sequence": state["sent"],
              "payload": payloads[state["sent"] - 1]})

    @channel.on("open")
    def on_open():
        send({"type": "hello", "side": "client", "binding": binding})

    def on_frame(frame):
        if frame.get("type") != "hello":
            emit({"event": "reply", "message": frame})
        next_payload()

    channel.on("message", framed_reader(state, on_frame))

    @channel.on("close")
    def on_close():
        emit({"event": "closed", "sent": state["sent"]})
        done.set()

    await pc.setLocalDescription(await pc.createOffer())
    offer = {"type": "description", "description_type": "offer", "sdp": pc.localDescription.sdp}
    await loop.run_in_executor(None, node_call, args, "POST", path, {"offset": 0, "signals": [offer]})
    for _ in range(400):
        signals = await loop.run_in_executor(None, node_call, args, "GET", path + "?cursor=0")
        answers = [s for s in signals["signals"] if s.get("type") == "description"]
        if answers:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=answers[0]["sdp"], type="answer"))
            break
        await asyncio.sleep(0.05)
    else:
        raise SystemExit("no answer")
    emit({"event": "offered"})
    try:
        await asyncio.wait_for(done.wait(), 60)
    finally:
        await pc.close()


CLIENT_MODES = ("client-requests",)


def client_channel(args):
    """The channel record the gateway admits for this client and its binding."""
    lease = node_call(args, "GET", "/nodes/" + args.node)["lease"]
    authority = node_call(args, "GET", "/nodes/authority")
    claim = {"request_id": "rtc-image-" + uuid.uuid4().hex, "root_id": args.root, "session_id": lease["session_id"],
             "node_revision": lease["node_revision"], "epoch": lease["epoch"], "action": args.action}
    offer = node_call(args, "POST", "/nodes/" + args.node + "/rtc", claim)
    record_claim = {"node_id": args.node, "root_id": args.root, "session_id": lease["session_id"],
                    "node_revision": lease["node_revision"], "epoch": lease["epoch"], "action": args.action}
    expires = offer["expires_at"]
    stamp = time.strptime(expires[:19], "%Y-%m-%dT%H:%M:%S")
    fraction = expires[19:].rstrip("Z")
    millis = int(fraction[1:4].ljust(3, "0")) if fraction.startswith(".") else 0
    binding = {"protocol_version": 2, "transport": "webrtc", "app_id": authority["app_id"],
               "owner_id": authority["owner_id"], "channel_id": offer["rtc_id"], "request_id": claim["request_id"],
               "claim_sha256": hashlib.sha256(json.dumps(record_claim, sort_keys=True,
                                                         separators=(",", ":")).encode()).hexdigest(),
               "expires_at_ms": calendar_ms(stamp) + millis}
    return offer["rtc_id"], binding


def calendar_ms(stamp):
    import calendar
    return calendar.timegm(stamp) * 1000


def client_payload(line):
    """The payload of one stdin line: as it stands, or a chunk read from a file."""
    value = json.loads(line)
    if isinstance(value, dict) and set(value) == {"chunk"}:
        import base64
        spec = value["chunk"]
        with open(spec["file"], "rb") as source:
            source.seek(spec["offset"])
            data = source.read(spec["length"])
        request = dict(spec["request"])
        request["data"] = base64.b64encode(data).decode()
        request.setdefault("chunk_sha256", hashlib.sha256(data).hexdigest())
        return request
    return value


async def client_main(args):
    """The client end: a channel through the gateway, the hello, then stdin lines as payloads."""
    loop = asyncio.get_event_loop()
    rtc_id, binding = await loop.run_in_executor(None, client_channel, args)
    digest = hashlib.sha256(json.dumps(binding, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
    path = "/nodes/" + args.node + "/rtc/" + rtc_id + "/client"
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channel = pc.createDataChannel(LABEL, protocol=PROTOCOL)
    state = {"buffer": b"", "sent": 0}
    answers = asyncio.Queue()
    opened = asyncio.Event()

    def send(value):
        text = json.dumps(value, separators=(",", ":")).encode()
        framed = struct.pack(">I", len(text)) + text
        for at in range(0, len(framed), NODE_MESSAGE):
            channel.send(framed[at:at + NODE_MESSAGE])

    @channel.on("open")
    def on_open():
        opened.set()

    channel.on("message", framed_reader(state, answers.put_nowait))

    await pc.setLocalDescription(await pc.createOffer())
    signal = {"type": "description", "description_type": "offer", "sdp": pc.localDescription.sdp}
    await loop.run_in_executor(None, node_call, args, "POST", path, {"offset": 0, "signals": [signal]})
    cursor, described, candidates = 0, False, []
    for _ in range(400):
        got = await loop.run_in_executor(None, node_call, args, "GET", path + "?cursor=%d" % cursor)
        cursor = got["next"]
        for s in got["signals"]:
            if s.get("type") == "description" and not described:
                await pc.setRemoteDescription(RTCSessionDescription(sdp=s["sdp"], type="answer"))
                described = True
            elif s.get("type") == "candidate":
                candidates.append(s)
        if described:
            from aiortc.sdp import candidate_from_sdp
            for s in candidates:
                text = s["candidate"][len("candidate:"):] if s["candidate"].startswith("candidate:") else s["candidate"]
                if text:
                    candidate = candidate_from_sdp(text)
                    candidate.sdpMid = s.get("mid")
                    await pc.addIceCandidate(candidate)
            candidates = []
            if opened.is_set():
                break
        await asyncio.sleep(0.05)
    await asyncio.wait_for(opened.wait(), 20)
    send({"type": "hello", "side": "client", "binding": binding})
    hello = await asyncio.wait_for(answers.get(), 20)
    emit({"event": "hello", "side": hello.get("side")})
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        state["sent"] += 1
        send({"type": "payload", "binding_sha256": digest, "sequence": state["sent"], "payload": client_payload(line)})
        answer = await asyncio.wait_for(answers.get(), 60)
        emit({"event": "answer", "payload": answer.get("payload")})
    await pc.close()


# ---------------------------------------------------------------- scripted image node

IMAGE_NODE_MODES = ("node-image-script",)


def image_script_envelope(args, request):
    """The answer the script file gives `request`, or None to drop it."""
    with open(args.script) as source:
        script = json.load(source)
    entry = script.get(request.get("operation"), {"error": "INVALID_ARGUMENT"})
    if entry == "drop":
        return None
    if "data" in entry:
        return {"schema_version": 1, "request_id": request.get("request_id"), "ok": True, "data": entry["data"],
                "error": None}
    return {"schema_version": 1, "request_id": request.get("request_id"), "ok": False, "data": None,
            "error": {"code": entry["error"], "message": "The image request was refused"}}


def image_node_channel(args, channel, number):
    """One image channel of the scripted node: the hello, then scripted answers."""
    state = {"buffer": b"", "binding": None, "digest": "", "received": 0, "sent": 0}
    send = node_sender(channel)

    def answer(message):
        if node_hello(state, message, send):
            return
        state["received"] += 1
        request = message.get("payload") or {}
        emit({"event": "request", "channel": number, "number": state["received"],
              "operation": request.get("operation")})
        envelope = image_script_envelope(args, request)
        if envelope is None:
            emit({"event": "dropped", "channel": number})
            channel.close()
            return
        state["sent"] += 1
        send({"type": "payload", "binding_sha256": state["digest"], "sequence": state["sent"], "payload": envelope})

    channel.on("message", framed_reader(state, answer))


async def image_node_main(args):
    """Answers each channel pending for the node's session until stdin closes."""
    loop = asyncio.get_event_loop()
    closed = loop.run_in_executor(None, sys.stdin.read)
    base = "/nodes/" + args.node
    served, connections = set(), []
    while not closed.done():
        pending = await loop.run_in_executor(None, node_call, args, "GET", base + "/rtc/pending")
        for session in pending["sessions"]:
            if session["rtc_id"] in served:
                continue
            path = base + "/rtc/" + session["rtc_id"] + "/node"
            signals = await loop.run_in_executor(None, node_call, args, "GET", path + "?cursor=0")
            offers = [s for s in signals["signals"] if s.get("type") == "description"]
            if not offers:
                continue
            served.add(session["rtc_id"])
            number = len(served)
            emit({"event": "channel", "number": number, "action": session["request"]["action"]})
            pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
            pc.on("datachannel", lambda channel, n=number: image_node_channel(args, channel, n))
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offers[0]["sdp"], type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            signal = {"type": "description", "description_type": "answer", "sdp": pc.localDescription.sdp}
            await loop.run_in_executor(None, node_call, args, "POST", path, {"offset": 0, "signals": [signal]})
            connections.append(pc)
        await asyncio.sleep(0.05)
    for pc in connections:
        await pc.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", required=True)
    parser.add_argument("--mode", default="echo")
    parser.add_argument("--turn", default="")
    parser.add_argument("--binding", default="")
    parser.add_argument("--description", default="")
    for name in ("--gateway", "--ca", "--token", "--node", "--root", "--channel", "--payloads", "--action", "--script"):
        parser.add_argument(name, default="")
    args = parser.parse_args()
    if args.mode in CLIENT_MODES:
        await client_main(args)
        return
    if args.mode in NODE_MODES:
        await node_main(args)
        return
    if args.mode in VIEWER_MODES:
        await node_viewer_main(args)
        return
    if args.mode in VM_CLIENT_MODES:
        await vm_client_main(args)
        return
    if args.mode in IMAGE_NODE_MODES:
        await image_node_main(args)
        return
    servers = []
    if args.turn:
        servers.append(RTCIceServer(urls=[args.turn], username="orvik", credential="orvik"))
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
    done = asyncio.Event()
    client = {"channel": None, "sent": 0, "buffer": b""}

    async def flooded(channel):
        sctp = channel.transport
        while channel.bufferedAmount or sctp._outbound_queue or sctp._sent_queue:
            await asyncio.sleep(0.01)
        emit({"event": "flooded"})

    def serve(channel):
        emit({"event": "channel", "label": channel.label, "protocol": channel.protocol,
              "ordered": channel.ordered})

        def frame(value):
            text = json.dumps(value, separators=(",", ":")).encode()
            return struct.pack(">I", len(text)) + text

        def opened():
            emit({"event": "open"})
            if args.binding:
                channel.send(frame({"type": "hello", "side": "client", "binding": json.loads(args.binding)}))
                return
            if args.mode == "text":
                channel.send(b"queued")
                channel.send("a text message")
            elif args.mode == "big":
                channel.send(b"x" * 16385)
            elif args.mode == "empty":
                channel.send(b"")
            elif args.mode == "flood":
                for n in range(129):
                    channel.send(bytes([n]) * 16384)
                asyncio.ensure_future(flooded(channel))
            elif args.mode == "second":
                pc.createDataChannel(LABEL, protocol=PROTOCOL)
            elif args.mode == "unordered":
                pass

        if channel.readyState == "open":
            opened()
        else:
            channel.on("open", opened)

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                emit({"event": "text", "size": len(message)})
                return
            if args.binding and args.mode == "input-client":
                client["buffer"] += message
                while len(client["buffer"]) >= 4:
                    length = struct.unpack(">I", client["buffer"][:4])[0]
                    if len(client["buffer"]) < 4 + length:
                        return
                    text = json.loads(client["buffer"][4:4 + length])
                    client["buffer"] = client["buffer"][4 + length:]
                    emit({"event": "frame", "message": text})
                    if text.get("type") == "hello":
                        client["channel"] = channel
                        emit({"event": "ready"})
                return
            if args.binding:
                text = json.loads(message[4:])
                emit({"event": "frame", "message": text})
                if text.get("type") != "hello":
                    return
                binding = json.loads(args.binding)
                digest = hashlib.sha256(json.dumps(binding, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
                payload = {"type": "payload", "binding_sha256": digest, "sequence": 1, "payload": {"n": 1}}
                if args.mode == "sequence2":
                    payload["sequence"] = 2
                    channel.send(frame(payload))
                elif args.mode == "fifth":
                    payload["extra"] = 1
                    channel.send(frame(payload))
                elif args.mode == "header786433":
                    channel.send(struct.pack(">I", 786433) + b"{}")
                elif args.mode == "header1":
                    channel.send(struct.pack(">I", 1) + b"{")
                else:
                    channel.send(frame(payload))
                return
            if args.mode in ("echo", "flood"):
                channel.send(message)

        @channel.on("close")
        def on_close():
            emit({"event": "close"})
            done.set()

    @pc.on("datachannel")
    def on_datachannel(channel):
        serve(channel)

    @pc.on("connectionstatechange")
    async def on_state():
        emit({"event": "state", "state": pc.connectionState})
        if pc.connectionState in ("failed", "closed"):
            done.set()

    if args.role == "offer":
        if args.mode == "unordered":
            channel = pc.createDataChannel(LABEL, protocol=PROTOCOL, ordered=False)
        else:
            channel = pc.createDataChannel(LABEL, protocol=PROTOCOL)
        serve(channel)
        await pc.setLocalDescription(await pc.createOffer())
        sdp = pc.localDescription.sdp
        if args.mode == "relay-only":
            sdp = only_relayed(sdp)
        emit({"type": "description", "description_type": "offer", "sdp": sdp})
        answer = await read_line()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
    else:
        offer = await read_line()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
        m = re.search(r"a=max-message-size:(\d+)", offer["sdp"])
        emit({"event": "remote-max-message-size", "value": int(m.group(1)) if m else None})
        await pc.setLocalDescription(await pc.createAnswer())
        sdp = pc.localDescription.sdp
        if args.mode == "relay-only":
            sdp = only_relayed(sdp)
        emit({"type": "description", "description_type": "answer", "sdp": sdp})

    async def stdin_closed():
        while True:
            line = await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            if args.mode == "input-client" and client["channel"] is not None and line.strip():
                binding = json.loads(args.binding)
                digest = hashlib.sha256(json.dumps(binding, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
                client["sent"] += 1
                text = json.dumps({"type": "payload", "binding_sha256": digest, "sequence": client["sent"],
                                   "payload": json.loads(line)["payload"]}, separators=(",", ":")).encode()
                client["channel"].send(struct.pack(">I", len(text)) + text)

    waiter = asyncio.ensure_future(stdin_closed())
    await asyncio.wait([waiter, asyncio.ensure_future(done.wait())], return_when=asyncio.FIRST_COMPLETED)
    await pc.close()


asyncio.run(main())

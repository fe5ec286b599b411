#!/usr/bin/python3
"""An outside WebRTC peer for the tests: Debian's aiortc.

Signals are JSON lines: the peer writes its description to stdout as
{"type": "description", "description_type": ..., "sdp": ...} and reads the
other side's from stdin. Events go to stdout as {"event": ...} lines.

Roles: "answer" answers an offer; "offer" creates the channel and offers.
Behaviours (--mode): "echo" sends every binary message back; "text" sends
one binary then one text message on open; "second" opens a second channel;
"unordered" offers an unordered channel; "big" sends a 16385-byte message; "flood" 129 messages of 16384 bytes;
"relay-only" keeps only relayed candidates in its description;
With --binding (the channel binding as JSON) the peer plays the client of
a peer channel: a hello frame on open, then after the node's hello one
frame of the mode: "sequence2" (a first payload numbered 2), "fifth" (a
payload with a fifth member), "header786433" or "header1" (a header
announcing that many bytes), "good" (payload 1, then echoes payloads).
"""
import argparse
import asyncio
import hashlib
import json
import re
import struct
import sys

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


def only_relayed(sdp):
    out = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=candidate:") and " typ relay" not in line:
            continue
        out.append(line)
    return "\r\n".join(out)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", required=True)
    parser.add_argument("--mode", default="echo")
    parser.add_argument("--turn", default="")
    parser.add_argument("--binding", default="")
    args = parser.parse_args()
    servers = []
    if args.turn:
        servers.append(RTCIceServer(urls=[args.turn], username="orvik", credential="orvik"))
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
    done = asyncio.Event()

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
            elif args.mode == "flood":
                for _ in range(129):
                    channel.send(b"f" * 16384)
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
            if args.mode == "echo":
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

    waiter = asyncio.ensure_future(stdin_closed())
    await asyncio.wait([waiter, asyncio.ensure_future(done.wait())], return_when=asyncio.FIRST_COMPLETED)
    await pc.close()


asyncio.run(main())

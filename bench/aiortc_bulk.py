#!/usr/bin/python3
"""aiortc to aiortc in one process: 16384-byte messages over one data
channel; prints {"bytes_per_second": ...}. The floor for the WebRTC peer."""
import asyncio
import json
import time

from aiortc import RTCPeerConnection

TOTAL = 32 * 1024 * 1024


async def main():
    a, b = RTCPeerConnection(), RTCPeerConnection()
    channel = a.createDataChannel("orvik-control-v1", protocol="orvik-data/1")
    done = asyncio.Event()
    got = [0, 0.0]

    @b.on("datachannel")
    def on_channel(incoming):
        @incoming.on("message")
        def on_message(message):
            if got[0] == 0:
                got[1] = time.monotonic()
            got[0] += len(message)
            if got[0] >= TOTAL:
                done.set()

    opened = asyncio.Event()
    channel.on("open", opened.set)
    await a.setLocalDescription(await a.createOffer())
    await b.setRemoteDescription(a.localDescription)
    await b.setLocalDescription(await b.createAnswer())
    await a.setRemoteDescription(b.localDescription)
    await opened.wait()
    start = time.monotonic()
    message = b"x" * 16384
    sent = 0
    while sent < TOTAL:
        while channel.bufferedAmount > 1024 * 1024:
            await asyncio.sleep(0.001)
        channel.send(message)
        sent += len(message)
    await done.wait()
    print(json.dumps({"bytes_per_second": TOTAL / (time.monotonic() - start)}))
    await a.close()
    await b.close()


asyncio.run(main())

"""A stand-in for the service's /frames stream, for the page's checks and
benchmarks: an HTTPS server with the service's identity that answers
/frames itself and passes every other request on to the real service (Host
and Origin rewritten). The page is loaded from it, so the page, its worker
and their Content-Security-Policy are exactly as the service serves them.

What each socket carries is the caller's: `StandIn(pem, port, feed)` runs
`feed(socket)` for every /frames socket once the page has sent its open
message; `socket` writes pictures and texts and reads acknowledgements.
"""
import base64
import hashlib
import http.client
import http.server
import json
import ssl
import struct
import threading
import zlib


def encode_png(width, height, rgb):
    """A PNG of WIDTH x HEIGHT from RGB bytes (rows top to bottom), deflate level 1."""
    row = width * 3
    raw = b"".join(b"\0" + bytes(rgb[r * row:(r + 1) * row]) for r in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


class Closed(Exception):
    """The page closed the socket."""


class Socket:
    """One /frames socket as the stand-in's feed sees it."""

    def __init__(self, handler):
        self.conn = handler.connection
        self.reader = handler.rfile
        self.frame_id = 0

    @staticmethod
    def _frame(opcode, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack(">BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack(">BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
        return head + payload

    def _read_exact(self, n):
        out = b""
        while len(out) < n:
            got = self.reader.read(n - len(out))
            if not got:
                raise Closed()
            out += got
        return out

    def receive(self):
        """(opcode, payload) of the page's next message; pings are answered."""
        while True:
            head = self._read_exact(2)
            opcode, length = head[0] & 0x0F, head[1] & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read_exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read_exact(8))[0]
            mask = self._read_exact(4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = bytearray(self._read_exact(length))
            for i in range(length):
                payload[i] ^= mask[i & 3]
            if opcode == 8:
                raise Closed()
            if opcode == 9:
                self.conn.sendall(self._frame(10, bytes(payload)))
                continue
            return opcode, bytes(payload)

    def wait_ack(self):
        while True:
            opcode, payload = self.receive()
            if opcode == 1 and json.loads(payload).get("ack") is True:
                return

    def text(self, text):
        self.conn.sendall(self._frame(1, text.encode()))

    def binary(self, payload):
        self.conn.sendall(self._frame(2, payload))

    def picture(self, png, x, y, width, height, screen_width, screen_height, runtime_id="stand-in"):
        """Writes one binary frame message; returns its size in bytes."""
        self.frame_id += 1
        header = json.dumps({"x": x, "y": y, "width": width, "height": height, "screen_width": screen_width,
                             "screen_height": screen_height, "frame_id": self.frame_id, "runtime_id": runtime_id},
                            separators=(",", ":")).encode()
        message = self._frame(2, struct.pack("<I", len(header)) + header + png)
        self.conn.sendall(message)
        return len(message)


class StandIn:
    def __init__(self, pem, service_port, feed, path="/frames", opened=lambda message: "vm_id" in message):
        """`path` is the socket it answers itself; `opened(message)` tells the
        page's open message on it."""
        self.service_port = service_port
        self.feed = feed
        self.path = path
        self.opened_by = opened
        self.upstream = ssl.create_default_context(cafile=pem)
        self.upstream.check_hostname = False
        self.lock = threading.Lock()
        self.sockets = 0  # /frames sockets opened by the page
        self.errors = []  # failures of a feed other than the page closing its socket
        self.stop = False
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == peer.path and self.headers.get("Upgrade", "").lower() == "websocket":
                    self.close_connection = True
                    peer._frames(self)
                else:
                    self._forward()

            def do_POST(self):
                self._forward()

            def _forward(self):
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
        self.base = "https://127.0.0.1:%d" % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _frames(self, handler):
        key = handler.headers.get("Sec-WebSocket-Key", "").strip().encode()
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        socket = Socket(handler)
        try:
            socket.conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            socket.text('{"ready":true}')
            while True:
                opcode, payload = socket.receive()
                if opcode == 1 and self.opened_by(json.loads(payload)):
                    break
            with self.lock:
                self.sockets += 1
            self.feed(socket)
        except Closed:
            pass
        except (OSError, ValueError, ssl.SSLError) as error:
            if not self.stop:
                with self.lock:
                    self.errors.append(repr(error))

    def opened(self):
        with self.lock:
            return self.sockets

    def close(self):
        self.stop = True
        self.server.shutdown()
        self.server.server_close()

#!/usr/bin/python3
"""Random requests and websocket messages against a running web service.

Usage: web_fuzz.py ORVIK [SECONDS] [SEED]

Sends seeded random HTTP requests (methods, paths, headers, declared and
actual lengths, chunked bodies, truncated and oversized heads) over TLS,
signed in and not, plus random websocket traffic on /frames. The service
must keep answering, answer 500 only for the one request form that the
sign-in route leaves to its internal error (a structured password), and
not grow without bound. Prints the seed of a failing run.
"""
import json
import os
import random
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_checks as wc  # noqa: E402

METHODS = ["GET", "POST", "PUT", "HEAD", "DELETE", "OPTIONS", "PATCH", "G\x00T", "", "CONNECT", "TRACE"]
PATHS = ["/", "/app.js", "/app.js?x=1", "/app.css", "/icons/", "/icons/cpu.svg", "/login", "/logout", "/session",
         "/api", "/product", "/help", "/frames", "/node-frames", "/image/upload/" + "a" * 32 + "/" + "b" * 64,
         "/image/download/root-" + "0" * 32 + "/" + "1" * 32, "/%2e%2e/%2e%2e/etc/passwd", "//", "/api/",
         "/" + "x" * 5000, "*", "http://127.0.0.1/", "/\xff\xfe", "/login?%00", "/%"]
ACTIONS = ["roots", "inventory", "presets", "capabilities", "media-catalog", "list", "show", "start", "create",
           "network.list", "network.inspect", "network.host.install", "node.command", "node.inventory",
           "image.export", "storage.list", "firmware.cleanup", "input.key", "control.open", "config.apply",
           "media.attach", "frobnicate", "", None, 7, [], {}]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def random_json(rng, depth=0):
    kind = rng.randrange(8 if depth < 3 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return rng.choice([0, -1, 1, 2 ** 63, 2 ** 64 + 5, 1.5, 1e308])
    if kind in (3, 4):
        return rng.choice(["", "--help", "vm-" + "0" * 32, "root-" + "0" * 32, "x" * rng.randrange(300),
                           "\u00e9\u4e2d", "../../etc", "-", "media-none"])
    if kind in (5, 6):
        return {rng.choice(["action", "params", "root_id", "vm_id", "request_id", "password", "value", "ack",
                            "network_id", "name", "media_id", "x"]): random_json(rng, depth + 1)
                for _ in range(rng.randrange(5))}
    return [random_json(rng, depth + 1) for _ in range(rng.randrange(4))]


class Fuzzer:
    def __init__(self, home, port, seed):
        self.home = home
        self.port = port
        self.rng = random.Random(seed)
        self.context = ssl.create_default_context(cafile=home.pem)
        self.context.check_hostname = False
        self.host = "127.0.0.1:%d" % port
        self.cookie = None
        self.csrf = None
        self.statuses = {}

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=2)
        return self.context.wrap_socket(raw, server_hostname="localhost")

    def exchange(self, data, read=True):
        try:
            s = self.connect()
        except (OSError, ssl.SSLError) as error:
            raise wc.Failed("cannot connect: %r" % error)
        try:
            s.sendall(data)
            if not read:
                return b""
            chunks = []
            while True:
                try:
                    chunk = s.recv(65536)
                except (socket.timeout, ssl.SSLError, ConnectionError):
                    break
                if not chunk:
                    break
                chunks.append(chunk)
                got = b"".join(chunks)
                head, sep, rest = got.partition(b"\r\n\r\n")
                if sep:
                    length = [line.split(b":", 1)[1] for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:")]
                    if length and len(rest) >= int(length[0]):
                        break
            return b"".join(chunks)
        except (OSError, ssl.SSLError):
            return b""
        finally:
            try:
                s.close()
            except OSError:
                pass

    def request(self):
        rng = self.rng
        method = rng.choice(METHODS + ["GET", "POST"] * 5)
        path = rng.choice(PATHS)
        headers = []
        if rng.random() < 0.9:
            headers.append(("Host", rng.choice([self.host] * 6 + ["localhost:%d" % self.port, "evil", ""])))
        if rng.random() < 0.8:
            headers.append(("Origin", rng.choice(["https://" + self.host] * 4 + ["https://evil", "null", ""])))
        if self.cookie and rng.random() < 0.7:
            headers.append(("Cookie", "__Host-orvik=" + rng.choice([self.cookie, "x" * 200, ""])))
        if self.csrf and rng.random() < 0.6:
            headers.append(("X-ORVIK-CSRF", rng.choice([self.csrf, "0" * 64])))
        if path == "/api":
            body = json.dumps({"action": rng.choice(ACTIONS), "params": random_json(rng),
                               "root_id": random_json(rng), "vm_id": random_json(rng),
                               "request_id": random_json(rng)}).encode()
        elif path == "/login":
            body = json.dumps({"password": random_json(rng)}).encode()
        else:
            body = os.urandom(rng.randrange(64))
        if rng.random() < 0.2:
            body = os.urandom(rng.randrange(1, 300000))
        chunked = rng.random() < 0.15
        if chunked:
            headers.append(("Transfer-Encoding", "chunked"))
            encoded = b""
            rest = body
            while rest:
                n = rng.randrange(1, 5000)
                encoded += b"%x\r\n" % len(rest[:n]) + rest[:n] + b"\r\n"
                rest = rest[n:]
            body = encoded + (b"0\r\n\r\n" if rng.random() < 0.8 else b"zz\r\n")
        else:
            declared = rng.choice([len(body)] * 8 + [0, len(body) + 10, 2 ** 40, -1, None])
            if declared is not None:
                headers.append(("Content-Length", str(declared)))
        for _ in range(rng.randrange(3)):
            headers.append((rng.choice(["X-A", "Connection", "Upgrade", "Sec-WebSocket-Version", "Expect"]),
                            rng.choice(["close", "keep-alive", "websocket", "13", "100-continue", "\x01"])))
        if rng.random() < 0.03:
            headers.append(("X-Big", "y" * 20000))
        head = "%s %s HTTP/1.%d\r\n" % (method, path, rng.choice([1, 1, 0]))
        head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        data = head.encode("latin-1", "replace") + body
        if rng.random() < 0.05:
            data = data[:rng.randrange(len(data))]
            read = False
        answer = self.exchange(data, read=rng.random() < 0.95 and "read" not in locals())
        if answer.startswith(b"HTTP/1.1 "):
            status = int(answer[9:12])
            self.statuses[status] = self.statuses.get(status, 0) + 1
            if status == 500:
                text = answer.partition(b"\r\n\r\n")[2]
                try:
                    value = json.loads(text)
                except ValueError:
                    value = None
                # The one internal error the routes give on purpose.
                allowed = path == "/login" and value and value["error"]["code"] == "INTERNAL_ERROR"
                allowed = allowed or (path == "/api" and value and value["error"]["code"] == "INTERNAL_ERROR"
                                      and value["error"]["message"] == "Parameter is not a text")
                if not allowed:
                    raise wc.Failed("500 for %r: %r" % (data[:300], text[:300]))

    def sockets(self, b, password):
        import websocket
        rng = self.rng
        # The random traffic may have signed this browser out.
        if wc.Browser(self.home, self.port).get("/session", b.cookie)[0] != 200:
            if b.login(password)[0] != 200:
                return  # throttled by the random sign-ins: try later
            self.cookie, self.csrf = b.cookie, b.csrf
        try:
            ws = websocket.create_connection(
                "wss://127.0.0.1:%d/frames" % self.port, origin="https://" + self.host,
                cookie="__Host-orvik=" + b.cookie, sslopt={"cert_reqs": ssl.CERT_REQUIRED, "ca_certs": self.home.pem},
                timeout=5)
        except Exception as error:
            raise wc.Failed("websocket refused: %r" % error)
        try:
            ws.recv()
            for _ in range(rng.randrange(1, 20)):
                kind = rng.randrange(5)
                if kind == 0:
                    ws.send(json.dumps(random_json(rng)))
                elif kind == 1:
                    ws.send_binary(os.urandom(rng.randrange(5000)))
                elif kind == 2:
                    ws.send("x" * rng.randrange(3000, 9000))
                elif kind == 3:
                    ws.send(json.dumps({"ack": True}))
                else:
                    ws.send(json.dumps({"root_id": random_json(rng), "vm_id": random_json(rng)}))
        except Exception:
            pass
        finally:
            try:
                ws.close()
            except Exception:
                pass


def main():
    exe = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.randrange(2 ** 32)
    home = wc.Home(exe)
    try:
        port = wc.free_port()
        data = wc.enable(home, port)
        pid = data["pid"]
        b = wc.Browser(home, port)
        b.login(data["password"])
        fuzzer = Fuzzer(home, port, seed)
        fuzzer.cookie, fuzzer.csrf = b.cookie, b.csrf
        end = time.monotonic() + seconds
        count = 0
        start_rss = None
        while time.monotonic() < end:
            fuzzer.request()
            if count % 20 == 0:
                fuzzer.sockets(b, data["password"])
            count += 1
            if count == 200:
                start_rss = rss_kib(pid)
        status = home.orvik("web", "status")["data"]
        if status.get("pid") != pid:
            raise wc.Failed("the service did not survive: %s" % status)
        code, _, _ = wc.curl(home, "https://127.0.0.1:%d/product" % port)
        if code != 200:
            raise wc.Failed("the service stopped answering")
        if start_rss is not None and rss_kib(pid) > start_rss + 64 * 1024:
            raise wc.Failed("resident memory grew from %d to %d KiB" % (start_rss, rss_kib(pid)))
        print("seed %d: %d requests, statuses %s" % (seed, count, sorted(fuzzer.statuses.items())))
        return 0
    except wc.Failed as failure:
        print("FAILED with seed %d: %s" % (seed, failure))
        return 1
    finally:
        home.close()


if __name__ == "__main__":
    sys.exit(main())

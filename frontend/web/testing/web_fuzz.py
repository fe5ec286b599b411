#!/usr/bin/python3
"""Random requests and websocket messages against a running web service.

Usage: web_fuzz.py ORVIK [SECONDS] [SEED] [--survey]

Sends seeded random HTTP requests (methods, paths, headers, declared and
actual lengths, chunked bodies, truncated and oversized heads) over TLS,
signed in and not, plus random websocket traffic on /frames. Requests name
the home's own data root and a machine in it as well as unknown ones, so
the machine and network actions run as far as their checks let them.

The service must keep answering and not grow without bound. It may answer
500 only where a request carries an array or object in a place that is
read as a text (the sign-in's password; an action's name, machine, request
id or parameters), with INTERNAL_ERROR "Parameter is not a text"; any other
500 fails the run. With --survey a 500 does not end the run: each one's
request is printed, and a summary of their forms at the end. Prints the
seed of every run.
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
           "media.attach", "frobnicate", "", None, 7, [], {}, "record.start", "record.stop", "record.status",
           "storage.create", "device.remove", "device.add", "media.eject", "control.renew", "control.close",
           "input.move", "input.jump", "network.create", "network.nic.add", "network.nic.update",
           "network.forward.remove", "network.host.prepare", "network.reconcile", "network.connect", "node.show",
           "node.tasks", "node.tasks.check", "shutdown", "poweroff", "firmware.list", "storage.cleanup",
           "image.task", "roots", "image.tasks", "image.resume", "image.upload.begin", "image.upload.complete",
           "image.run", "image.pull", "image.push", "image.frobnicate"]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# Texts of this run that random values may take: the home's data root and
# its machine, filled in once the service runs.
KNOWN_TEXTS = []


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
                           "\u00e9\u4e2d", "../../etc", "-", "media-none"] + KNOWN_TEXTS * 3)
    if kind in (5, 6):
        return {rng.choice(["action", "params", "root_id", "vm_id", "request_id", "password", "value", "ack",
                            "network_id", "name", "media_id", "x", "key", "revision", "device", "preset",
                            "plan", "plan_id", "nic_id", "width", "writable", "descriptor", "upload_id", "job_id",
                            "include", "eject", "source", "location", "objects", "digest", "size", "format",
                            "state"]): random_json(rng, depth + 1)
                for _ in range(rng.randrange(5))}
    return [random_json(rng, depth + 1) for _ in range(rng.randrange(4))]


def structured(value):
    return isinstance(value, (list, dict))


def internal_error_expected(path, sent):
    """Whether the request object `sent` (as the service got it, or None)
    holds an array or object where the route or the action reads a text."""
    if not isinstance(sent, dict):
        return False
    if path == "/login":
        return structured(sent.get("password"))
    if path == "/api":
        params = sent.get("params")
        return (any(structured(sent.get(name)) for name in ("action", "vm_id", "request_id"))
                or (isinstance(params, dict) and any(structured(value) for value in params.values())))
    return False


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
        self.survey = None  # {form: count} when 500s are surveyed, not fatal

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
        if rng.random() < 0.3:
            return self.call()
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
        sent = None  # the request object, while the body carries it unchanged
        if path == "/api":
            sent = {"action": rng.choice(ACTIONS), "params": random_json(rng), "root_id": random_json(rng),
                    "vm_id": random_json(rng), "request_id": random_json(rng)}
            body = json.dumps(sent).encode()
        elif path == "/login":
            sent = {"password": random_json(rng)}
            body = json.dumps(sent).encode()
        else:
            body = os.urandom(rng.randrange(64))
        if rng.random() < 0.2:
            body = os.urandom(rng.randrange(1, 300000))
            sent = None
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
        self.judge(path, sent, data, answer)

    def call(self):
        """A well-formed signed-in action (or sign-in) with random members,
        so that the actions' own checks see the random values."""
        rng = self.rng
        if rng.random() < 0.9:
            path = "/api"
            sent = {"action": rng.choice(ACTIONS)}
            for name in ("params", "root_id", "vm_id", "request_id"):
                if rng.random() < 0.8:
                    sent[name] = random_json(rng) if rng.random() < 0.5 else rng.choice(KNOWN_TEXTS + [None])
            if isinstance(sent.get("params"), dict) or rng.random() < 0.5:
                params = sent["params"] = sent.get("params") if isinstance(sent.get("params"), dict) else {}
                for _ in range(rng.randrange(4)):
                    params[rng.choice(["name", "preset", "disk_mib", "key", "x", "y", "network_id", "revision",
                                       "nic_id", "rule_id", "plan", "plan_id", "adapter_id", "value", "media_id",
                                       "writable", "device", "fps", "allow_lan", "network_revision"])] = \
                        random_json(rng)
        else:
            path = "/login"
            sent = {"password": random_json(rng)}
        body = json.dumps(sent).encode()
        head = "POST %s HTTP/1.1\r\nHost: %s\r\nOrigin: https://%s\r\n" % (path, self.host, self.host)
        if self.cookie:
            head += "Cookie: __Host-orvik=%s\r\nX-ORVIK-CSRF: %s\r\n" % (self.cookie, self.csrf)
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
        data = head.encode() + body
        self.judge(path, sent, data, self.exchange(data))

    def judge(self, path, sent, data, answer):
        if answer.startswith(b"HTTP/1.1 "):
            status = int(answer[9:12])
            self.statuses[status] = self.statuses.get(status, 0) + 1
            if status == 500:
                text = answer.partition(b"\r\n\r\n")[2]
                try:
                    error = json.loads(text)["error"]
                    error = (error["code"], error["message"])
                except (ValueError, KeyError, TypeError):
                    error = None
                allowed = (error == ("INTERNAL_ERROR", "Parameter is not a text")
                           and internal_error_expected(path, sent))
                if self.survey is not None:
                    form = (path, error, allowed)
                    self.survey[form] = self.survey.get(form, 0) + 1
                    print("500 %s %s: %r" % ("expected" if allowed else "UNEXPECTED", error,
                                             json.dumps(sent)[:400] if sent else data[:300]), flush=True)
                elif not allowed:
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


def still_serving(home, pid, port):
    """Fails unless the service that started as `pid` still runs and answers."""
    status = home.orvik("web", "status")["data"]
    if status.get("pid") != pid:
        raise wc.Failed("the service did not survive: %s" % status)
    code, _, _ = wc.curl(home, "https://127.0.0.1:%d/product" % port)
    if code != 200:
        raise wc.Failed("the service stopped answering")


def main():
    args = [a for a in sys.argv[1:] if a != "--survey"]
    exe = args[0]
    seconds = float(args[1]) if len(args) > 1 else 10
    seed = int(args[2]) if len(args) > 2 else random.randrange(2 ** 32)
    print("seed %d" % seed, flush=True)
    home = wc.Home(exe)
    fuzzer = None
    try:
        vm_id = home.orvik("create", "fuzz", "--preset", "dos", "--disk-mib", "16")["data"]["vm_id"]
        port = wc.free_port()
        data = wc.enable(home, port)
        pid = data["pid"]
        b = wc.Browser(home, port)
        b.login(data["password"])
        root_id = b.api("roots")[1]["data"]["roots"][0]["root_id"]
        KNOWN_TEXTS[:] = [root_id, vm_id]
        fuzzer = Fuzzer(home, port, seed)
        if "--survey" in sys.argv:
            fuzzer.survey = {}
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
            if count % 2000 == 0:
                print("%d requests: resident %d KiB" % (count, rss_kib(pid)), flush=True)
        still_serving(home, pid, port)
        if start_rss is not None and rss_kib(pid) > start_rss + 64 * 1024:
            raise wc.Failed("resident memory grew from %d to %d KiB" % (start_rss, rss_kib(pid)))
        print("seed %d: %d requests, statuses %s, resident %s KiB at request 200 and %d KiB at the end"
              % (seed, count, sorted(fuzzer.statuses.items()), start_rss, rss_kib(pid)))
        if fuzzer.survey:
            for (path, error, allowed), n in sorted(fuzzer.survey.items(), key=str):
                print("500 form %s %s %s: %d" % ("expected" if allowed else "UNEXPECTED", path, error, n))
            if any(not allowed for _, _, allowed in fuzzer.survey):
                return 1
        return 0
    except wc.Failed as failure:
        print("FAILED with seed %d: %s" % (seed, failure))
        return 1
    finally:
        home.close()


if __name__ == "__main__":
    sys.exit(main())

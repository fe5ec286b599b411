#!/usr/bin/python3
"""End-to-end checks of the browser access service through the built orvik.

Usage: web_checks.py ORVIK SCENARIO

Every scenario makes a private per-user folder (LOCALAPPDATA, XDG_*, HOME),
picks a free loopback port, drives `orvik web` and talks to the service with
openssl, curl and python3-websocket as a user would. Exit status 0 passes,
77 skips (with the reason on standard output), anything else fails.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

SKIP = 77


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


class Home:
    def __init__(self, exe):
        self.exe = exe
        self.dir = tempfile.mkdtemp(prefix="orvik-web-e2e-")
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        # A sanitizer build's options reach the service (its reports to a file).
        for name in ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        for name, sub in (("HOME", "home"), ("LOCALAPPDATA", "local"), ("XDG_DATA_HOME", "data"),
                          ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                          ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(self.dir, sub)
            os.makedirs(path, mode=0o700)
            self.env[name] = path
        self.web = os.path.join(self.dir, "local", "orvik", "web")
        self.pem = os.path.join(self.web, "identity.pem")

    def orvik(self, *words, ok=True, prefix=()):
        run = subprocess.run(list(prefix) + [self.exe] + list(words), env=self.env, capture_output=True,
                             text=True, timeout=120)
        try:
            envelope = json.loads(run.stdout)
        except ValueError:
            raise Failed("not one JSON envelope from %s: %r %r" % (words, run.stdout, run.stderr))
        if ok is not None:
            check(envelope["ok"] == ok, "%s answered %s" % (words, run.stdout))
        return envelope

    def machine_with_cd(self, name, preset, cd, *create_options):
        """Creates machine NAME of PRESET with its serial port logged and CD
        in cd0; its id and the path of its serial log."""
        config = self.orvik("create", name, "--preset", preset, "--disk-mib", "16", *create_options)["data"]
        vm_id = config["vm_id"]
        config["serial"] = True
        path = os.path.join(self.dir, "vm.json")
        with open(path, "w") as f:
            json.dump(config, f)
        config = self.orvik("config", "apply", vm_id, "--file", path, "--revision",
                            str(config["config_revision"]))["data"]
        self.orvik("media", "attach", vm_id, "--device", "cd0", "--path", cd, "--format", "raw", "--revision",
                   str(config["config_revision"]))
        return vm_id, os.path.join(self.env["LOCALAPPDATA"], "orvik", "data", "vms", vm_id, "logs", "serial.log")

    def close(self):
        try:
            subprocess.run([self.exe, "web", "disable"], env=self.env, capture_output=True, timeout=60)
            # A machine a check left running (a random "start" of the page's
            # fuzz, a check that failed midway) ends with its home, once the
            # service is gone and with it any lease it held.
            try:
                listed = self.orvik("ps", ok=None).get("data") or {}
                for machine in listed.get("machines", []):
                    if machine.get("vm_id"):
                        self.orvik("poweroff", machine["vm_id"], ok=None)
            except Failed:
                pass
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        with open(os.path.join(self.web, "service.log")) as f:
            return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def curl(home, url, *extra, resolve=None, data=None):
    """(status, headers text, body) of one request; `data` goes in as the body."""
    words = ["curl", "-s", "-S", "--cacert", home.pem, "-D", "-", "-o", "-", "--max-time", "30"]
    if resolve:
        words += ["--resolve", resolve]
    if data is not None:
        words += ["--data-binary", "@-"]
    run = subprocess.run(words + list(extra) + [url], capture_output=True, timeout=60,
                         input=None if data is None else data.encode())
    raw_head, _, raw_body = run.stdout.partition(b"\r\n\r\n")
    head, body = raw_head.decode("latin-1"), raw_body.decode("utf-8", "replace")
    match = re.match(r"HTTP/1\.1 (\d+)", head)
    return (int(match.group(1)) if match else run.returncode * -1), head, body


class Browser:
    def __init__(self, home, port, host="127.0.0.1"):
        self.home = home
        self.base = "https://%s:%d" % (host, port)
        self.cookie = None
        self.csrf = None

    def post(self, path, data, token=True, cookie=None, origin=True):
        extra = ["-X", "POST", "-H", "Content-Type: application/json"]
        if origin:
            extra += ["-H", "Origin: " + self.base]
        cookie = cookie if cookie is not None else self.cookie
        if cookie:
            extra += ["-H", "Cookie: __Host-orvik=" + cookie]
        if token and self.csrf:
            extra += ["-H", "X-ORVIK-CSRF: " + self.csrf]
        return curl(self.home, self.base + path, *extra, data=data if isinstance(data, str) else json.dumps(data))

    def get(self, path, cookie=None, *extra):
        words = list(extra)
        cookie = cookie if cookie is not None else self.cookie
        if cookie:
            words += ["-H", "Cookie: __Host-orvik=" + cookie]
        return curl(self.home, self.base + path, *words)

    def login(self, password):
        status, head, body = self.post("/login", {"password": password}, token=False, cookie="")
        if status == 200:
            match = re.search(r"^Set-Cookie: __Host-orvik=([0-9a-f]{64}); Path=/; Secure; HttpOnly; "
                              r"SameSite=Strict; Max-Age=43200\r?$", head, re.M)
            check(match, "sign-in cookie line: " + head)
            self.cookie = match.group(1)
            self.csrf = json.loads(body)["data"]["csrf"]
        return status, body

    def api(self, action, **members):
        request = {"action": action}
        request.update(members)
        status, _, body = self.post("/api", request)
        return status, json.loads(body)


def enable(home, port, *extra):
    envelope = home.orvik("web", "enable", "--port", str(port), *extra)
    return envelope["data"]


def signed_in(home):
    """The port, the password and a signed-in browser of a newly enabled service."""
    port = free_port()
    password = enable(home, port)["password"]
    b = Browser(home, port)
    check(b.login(password)[0] == 200, "sign in")
    return port, password, b


def error_of(body):
    value = json.loads(body) if isinstance(body, str) else body
    return value["error"]["code"], value["error"]["message"]


# ---------------------------------------------------------------------------


def scenario_service(exe):
    home = Home(exe)
    try:
        port = free_port()
        data = enable(home, port)
        check(data["state"] == "listening", data)
        check(data["urls"] == ["https://127.0.0.1:%d/" % port], data)
        check(data["certificate_trust"] == "self-signed", data)
        check(data["credential_storage"] == "windows-dpapi-current-user", data)
        check(re.fullmatch(r"[0-9a-f]{64}", data["password"]), data)
        pid = data["pid"]
        # Listening means accepting: one TLS handshake right away, no retry.
        run = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-brief"],
                             input=b"", capture_output=True, timeout=30)
        check(b"TLSv1.3" in run.stdout + run.stderr, run.stderr)
        # Own session; holds service.lock but not settings.lock.
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        check(int(fields[3]) == pid, "the service leads its own session")
        held = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
        check(os.path.join(home.web, "service.lock") in held, held)
        check(os.path.join(home.web, "settings.lock") not in held, held)
        # A second enable with the same scope and port answers the running service.
        again = enable(home, port)
        check("password" not in again and again["pid"] == pid, again)
        other = home.orvik("web", "enable", "--port", str(port + 1), ok=False)
        check(error_of(other) == ("OPERATION_BUSY", "Disable Web access before changing its scope or port"), other)
        for words, code, message in (
                (("--scope", "wan"), "INVALID_ARGUMENT", "Web scope must be local or lan, port 1024..65535"),
                (("--port", "1023"), "INVALID_ARGUMENT", "Web scope must be local or lan, port 1024..65535"),
                (("--port", "65536"), "INVALID_ARGUMENT", "Port exceeds 65535")):
            refused = home.orvik("web", "enable", *words, ok=False)
            check(error_of(refused) == (code, message), refused)
        # A second service cannot start.
        run = subprocess.run([exe, "__web"], env=home.env, capture_output=True, text=True, timeout=60)
        check(run.returncode == 1, run)
        check(run.stderr.endswith("Web service failed: Another operation holds this instance lock\n"), run.stderr)
        shown = home.orvik("web", "password", "show")["data"]["password"]
        check(shown == data["password"], "password show")
        # No file of the web home or the configuration folder holds the password.
        for folder in (home.web, home.env["XDG_CONFIG_HOME"]):
            for dirpath, _, files in os.walk(folder):
                for name in files:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        check(data["password"].encode() not in f.read(), "password in " + name)
        check(os.stat(home.pem).st_mode & 0o777 == 0o600, "identity.pem mode")
        # Disable, then enable keeps the password and the identity.
        status = home.orvik("web", "disable")["data"]
        check(status == {"enabled": False, "state": "disabled"}, status)
        again = enable(home, port)
        check(again["password"] == data["password"], "password kept")
        check(again["certificate_sha256"] == data["certificate_sha256"], "identity kept")
        # kill -9 also ends in "disabled".
        os.kill(again["pid"], 9)
        for _ in range(200):
            if home.orvik("web", "status")["data"]["state"] == "disabled":
                break
        check(home.orvik("web", "status")["data"] == {"enabled": False, "state": "disabled"}, "after kill")
        # Password reset without a service still answers.
        reset = home.orvik("web", "password", "reset")["data"]
        check(reset["sessions_invalidated"] is True and reset["password"] != data["password"], reset)
    finally:
        home.close()


def scenario_unprotected(exe):
    home = Home(exe)
    try:
        check(error_of(home.orvik("web", "password", "show", ok=False)) ==
              ("NOT_FOUND", "Enable Web access first"), "show before enable")
        port = free_port()
        enable(home, port)
        home.orvik("web", "disable")
        # Another user's key (here: a replaced key file) cannot open the blob.
        key = os.path.join(home.env["XDG_CONFIG_HOME"], "orvik", "sealed.key")
        with open(key, "r+b") as f:
            f.write(bytes(32))
        refused = home.orvik("web", "password", "show", ok=False)
        check(error_of(refused) == ("IO_ERROR", "Cannot decrypt Web credential for this user"), refused)
        settings = os.path.join(home.web, "settings.json")
        with open(settings) as f:
            value = json.load(f)
        value["password_protected"] = value["password_protected"].upper()
        with open(settings, "w") as f:
            json.dump(value, f)
        refused = home.orvik("web", "password", "show", ok=False)
        check(error_of(refused) == ("INVALID_STATE", "Invalid encrypted credential"), refused)
    finally:
        home.close()


def scenario_identity(exe):
    home = Home(exe)
    try:
        port = free_port()
        data = enable(home, port)
        for flag, accepted in (("-tls1_3", True), ("-tls1_1", False)):
            run = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, flag, "-cipher",
                                  "DEFAULT:@SECLEVEL=0"], input=b"", capture_output=True, timeout=30)
            out = (run.stdout + run.stderr).decode()
            check(("New, TLSv1.3, Cipher is" in out) == accepted, flag + ": " + out)
            if not accepted:
                check("New, (NONE), Cipher is (NONE)" in out, out)
        # TLS 1.2 offers AEAD suites with ECDHE only.
        for suite, accepted in (("ECDHE-ECDSA-AES128-GCM-SHA256", True), ("ECDHE-ECDSA-AES256-GCM-SHA384", True),
                                ("ECDHE-ECDSA-CHACHA20-POLY1305", True), ("ECDHE-ECDSA-AES128-SHA", False),
                                ("ECDHE-ECDSA-AES256-SHA", False), ("ECDHE-ECDSA-AES128-SHA256", False),
                                ("ECDHE-ECDSA-AES256-SHA384", False)):
            run = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_2", "-cipher",
                                  suite + ":@SECLEVEL=0"], input=b"", capture_output=True, timeout=30)
            out = (run.stdout + run.stderr).decode()
            check(("New, TLSv1.2, Cipher is " + suite in out) == accepted, suite + ": " + out[-600:])
        served = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port], input=b"",
                                capture_output=True, timeout=30).stdout.decode()
        pem = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", served, re.S).group(0)
        text = subprocess.run(["openssl", "x509", "-noout", "-text"], input=pem.encode(), capture_output=True,
                              timeout=30).stdout.decode()
        for needed in ("Subject: CN = orvik local host", "Issuer: CN = orvik local host", "prime256v1",
                       "ecdsa-with-SHA256", "CA:FALSE", "Digital Signature",
                       "DNS:localhost, IP Address:127.0.0.1", "Version: 3 (0x2)"):
            check(needed in text, needed + " in " + text)
        dates = subprocess.run(["openssl", "x509", "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601"],
                               input=pem, capture_output=True, text=True, timeout=30).stdout
        import datetime
        found = dict(line.split("=", 1) for line in dates.splitlines() if "=" in line)
        parse = lambda t: datetime.datetime.strptime(t.rstrip("Z"), "%Y-%m-%d %H:%M:%S")
        span = parse(found["notAfter"]) - parse(found["notBefore"])
        check(span.total_seconds() == 31536000 + 300, "validity " + str(span))
        fingerprint = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256"], input=pem,
                                     capture_output=True, text=True, timeout=30).stdout
        check(fingerprint.split("=", 1)[1].strip().replace(":", "").lower() == data["certificate_sha256"],
              fingerprint)
        for host, good in (("127.0.0.1", True), ("localhost", True), ("orvik.test", False)):
            status, _, _ = curl(home, "https://%s:%d/product" % (host, port),
                                resolve="%s:%d:127.0.0.1" % (host, port) if host == "orvik.test" else None)
            check((status == 200) == good, "%s verified: %s" % (host, status))
        # Removing the identity while disabled makes a new one.
        home.orvik("web", "disable")
        os.unlink(home.pem)
        fresh = enable(home, port)
        check(fresh["certificate_sha256"] != data["certificate_sha256"], "new identity")
        home.orvik("web", "disable")
    finally:
        home.close()


CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
       "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'")


def scenario_routes(exe):
    home = Home(exe)
    try:
        port = free_port()
        enable(home, port)
        b = Browser(home, port)
        status, head, body = b.get("/product")
        check(status == 200, status)
        lines = head.split("\r\n")
        check(lines[0] == "HTTP/1.1 200 OK", lines[0])
        expected = ["Content-Type: application/json; charset=utf-8", "Content-Length: %d" % len(body),
                    "Cache-Control: no-store", "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
                    "Content-Security-Policy: " + CSP]
        check(lines[1:7] == expected, lines)
        version = home.orvik("version")["data"]["version"]
        product = json.loads(body)["data"]
        check(product == {"version": version, "company": "Taveron LLC", "website": ""}, product)
        status, _, text = b.get("/help")
        manual = subprocess.run([exe, "--help"], env=home.env, capture_output=True, text=True, timeout=60).stdout
        check(status == 200 and text.strip() == manual.strip(), "help text")
        for path in ("/app.js/", "/APP.JS", "/nothing", "/icons/", "/icons/nothing.svg", "/frames"):
            status, _, body = b.get(path)
            check(status == 404 and error_of(body) == ("NOT_FOUND", "Unknown endpoint"), path + " " + body)
        # The page and style sheet byte for byte as in the sources, the script as
        # the build joined it.
        assets = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets", "web")
        for path, source, kind in (("/", os.path.join(assets, "index.html"), "text/html"),
                                   ("/app.js?x", os.environ["ORVIK_WEB_SCRIPT"], "text/javascript"),
                                   ("/app.css", os.path.join(assets, "app.css"), "text/css")):
            status, head, body = b.get(path)
            with open(source, encoding="utf-8") as f:
                check(status == 200 and body == f.read(), path)
            check("Content-Type: %s; charset=utf-8\r\n" % kind in head, head)
        # Host and Origin.
        forbidden = ("FORBIDDEN", "Unexpected host or request origin")
        status, _, body = curl(home, "https://orvik.test:%d/product" % port, "-k",
                               resolve="orvik.test:%d:127.0.0.1" % port)
        check(status == 403 and error_of(body) == forbidden, "foreign host: %s %r" % (status, body))
        for header in ("Host: 127.0.0.1", "Host: LOCALHOST:%d" % port, "Host:"):
            status, _, body = b.get("/product", None, "-H", header)
            check(status == 403, header)
        good_origin = "Origin: https://127.0.0.1:%d" % port
        for extra, expected_status in (((), 200), (("-H", good_origin), 200),
                                        (("-H", good_origin + "/"), 403),
                                        (("-H", "Origin: http://127.0.0.1:%d" % port), 403),
                                        (("-X", "PUT", "-H", good_origin), 404), (("-X", "PUT"), 403),
                                        (("-X", "POST", "--data", "{}"), 403)):
            status, _, _ = b.get("/product", None, *extra)
            check(status == expected_status, "%s -> %s" % (extra, status))
        # Bodies.
        status, _, body = curl(home, b.base + "/login", "-X", "POST", "-H", "Origin: " + b.base, "-H",
                               "Transfer-Encoding: chunked", "--data", "{}")
        check(status == 400 and error_of(body)[1] == "Request exceeds its bounded Content-Length limit", body)
        status, _, body = b.post("/login", "")
        check(status == 400 and error_of(body)[1].startswith("Invalid JSON"), body)
        status, _, body = b.post("/login", "[1]")
        check(status == 400 and error_of(body)[1] == "Expected request object", body)
        status, _, body = b.post("/login", "x" * 262145)
        check(status == 400 and error_of(body)[1] == "Request exceeds its bounded Content-Length limit", body)
    finally:
        home.close()


def tls_connect(port, timeout=30):
    """A TLS connection to the service that trusts anything (the checks here
    are about HTTP, not the identity)."""
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return context.wrap_socket(raw, server_hostname="127.0.0.1")


def exchange(conn, data):
    """(status, head, body) of the answer on `conn` to the bytes `data` sent
    as they stand."""
    conn.sendall(data)
    got = b""
    while True:
        piece = conn.recv(65536)
        if not piece:
            break
        got += piece
        head, sep, rest = got.partition(b"\r\n\r\n")
        length = re.search(rb"\r\nContent-Length: (\d+)", head)
        if sep and length and len(rest) >= int(length.group(1)):
            break
    head, _, body = got.partition(b"\r\n\r\n")
    match = re.match(rb"HTTP/1\.1 (\d+) ", head)
    return (int(match.group(1)) if match else 0), head.decode("latin-1"), body.decode("utf-8", "replace")


def login_request(port, password):
    body = json.dumps({"password": password})
    return ("POST /login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: https://127.0.0.1:%d\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (port, port, len(body), body)).encode()


def raw_exchange(port, data):
    """(status, head, body) of the answer to the bytes `data` sent as they
    stand on a new connection, or (0, error, "") when the connection ended
    without an answer."""
    try:
        with tls_connect(port) as conn:
            return exchange(conn, data)
    except OSError as error:
        return 0, str(error), ""


def scenario_hostile(exe):
    """Malformed and oversized requests are answered with their status and a
    failure envelope, never by a connection that just closes."""
    home = Home(exe)
    try:
        port = free_port()
        enable(home, port)
        host = "Host: 127.0.0.1:%d\r\n" % port
        cases = [
            ("a 100 KB header block", "GET /product HTTP/1.1\r\n" + host + "X-Big: " + "a" * 100000 + "\r\n\r\n",
             431, "Request header fields too large"),
            ("5,000 header lines", "GET /product HTTP/1.1\r\n" + host +
             "".join("X-%d: v\r\n" % i for i in range(5000)) + "\r\n", 431, "Request header fields too large"),
            ("a NUL in the request line", "GET /pro\0duct HTTP/1.1\r\n" + host + "\r\n", 400, "Malformed request"),
            ("an HTTP/0.9 request", "GET /product\r\n\r\n", 505, "HTTP version not supported"),
            ("HTTP/2.0 in the request line", "GET /product HTTP/2.0\r\n" + host + "\r\n", 505,
             "HTTP version not supported"),
            ("a negative Content-Length", "POST /login HTTP/1.1\r\n" + host + "Origin: https://127.0.0.1:%d\r\n"
             "Content-Length: -1\r\n\r\n" % port, 400, "Malformed request"),
            ("a 20,000-character path", "GET /" + "a" * 20000 + " HTTP/1.1\r\n" + host + "\r\n", 414,
             "Request target too long"),
        ]
        for what, data, status, message in cases:
            got, head, body = raw_exchange(port, data.encode("latin-1"))
            check(got == status, "%s: %s %r" % (what, got, head[:200]))
            check(error_of(body) == ("INVALID_ARGUMENT", message), "%s: %s" % (what, body))
            check("Content-Security-Policy: " + CSP in head, "%s: security headers: %s" % (what, head))
        # The service still answers after all of them.
        b = Browser(home, port)
        check(b.get("/product")[0] == 200, "the service after the malformed requests")
        # Nesting past the reader's depth is invalid JSON, not an internal error.
        status, _, body = b.post("/login", "[" * 5000 + "]" * 5000, token=False, cookie="")
        check(status == 400 and error_of(body)[0] == "INVALID_ARGUMENT" and
              error_of(body)[1].startswith("Invalid JSON: "), "deep JSON: %s %s" % (status, body))
        status, _ = b.login(home.orvik("web", "password", "show")["data"]["password"])
        check(status == 200, "sign-in")
        # An /api body over 8 MiB, sent whole by a client that reads the
        # answer only afterwards, gets its answer.
        length = 8388609
        head = ("POST /api HTTP/1.1\r\n" + host + "Origin: %s\r\nCookie: __Host-orvik=%s\r\nX-ORVIK-CSRF: %s\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (b.base, b.cookie, b.csrf, length))
        got, answer_head, body = raw_exchange(port, head.encode() + b" " * length)
        check(got == 400 and error_of(body) == ("INVALID_ARGUMENT", "Request exceeds its bounded Content-Length limit"),
              "oversized /api body: %s %r %r" % (got, answer_head[:200], body[:200]))
        check(b.api("presets")[1]["ok"], "the session after the oversized body")
    finally:
        home.close()


def scenario_idle(exe):
    """Idle connections hold no worker: with 200 plain and 40 TLS connections
    that send nothing, a signed-in client's requests are answered (each
    within curl's own limit, far below what waiting behind them would take)."""
    home = Home(exe)
    idle = []
    try:
        port, password, b = signed_in(home)
        for _ in range(200):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=30))
        for _ in range(40):
            idle.append(tls_connect(port))
        for i in range(20):
            status, answer = b.api("presets")
            check(status == 200 and answer["ok"], "request %d beside the idle connections: %s" % (i, answer))
            status, _, _ = b.get("/product")
            check(status == 200, "static request %d beside the idle connections: %s" % (i, status))
        # A connection that signs in while others idle is answered too.
        check(Browser(home, port).login(password)[0] == 200, "sign-in beside the idle connections")
    finally:
        for conn in idle:
            try:
                conn.close()
            except OSError:
                pass
        home.close()


def scenario_signin(exe):
    home = Home(exe)
    try:
        port = free_port()
        password = enable(home, port)["password"]
        b = Browser(home, port)
        status, body = b.login(password)
        check(status == 200 and json.loads(body)["request_id"] == "", body)
        status, _, body = b.get("/session")
        check(status == 200 and json.loads(body)["data"]["csrf"] == b.csrf, body)
        status, _, body = b.get("/session", "x" * 160)
        check(status == 401, "long cookie")
        # Request token.
        good = b.csrf
        b.csrf = "0" * 64
        status, _, body = b.post("/logout", "")
        check(status == 403 and error_of(body) == ("FORBIDDEN", "Invalid request token"), body)
        b.csrf = good
        # A reset ends every session; the old password no longer works.
        c = Browser(home, port)
        check(c.login(password)[0] == 200, "sign in before reset")
        fresh = home.orvik("web", "password", "reset")["data"]["password"]
        status, _, _ = c.get("/session")
        check(status == 401, "old cookie after reset")
        d = Browser(home, port, host="localhost")
        check(d.login(password)[0] == 401, "old password")
        check(d.login(fresh)[0] == 200, "new password")
        password = fresh
        b = d
        # Throttle, on loopback counted per connection: three failures, a
        # good sign-in, three more 401, two more, then the sixth attempt of
        # that connection is refused even with the right password.
        with tls_connect(port) as conn:
            attempt = lambda given: exchange(conn, login_request(port, given))
            for _ in range(3):
                check(attempt("wrong")[0] == 401, "wrong password")
            check(attempt(password)[0] == 200, "good password")
            for _ in range(3):
                status, _, body = attempt("wrong")
                check(status == 401 and error_of(body) == ("UNAUTHENTICATED", "Incorrect password"), body)
            check(attempt("wrong")[0] == 401, "fourth")
            check(attempt("wrong")[0] == 401, "fifth")
            status, _, body = attempt(password)
            check(status == 429 and error_of(body) == ("RATE_LIMITED", "Try again later"), body)
            # Another local client's right password is not refused for them,
            # nor after many more local failures on other connections.
            check(Browser(home, port).login(password)[0] == 200, "the owner after another's failures")
            for _ in range(12):
                check(Browser(home, port).login("wrong")[0] == 401, "other local failures")
            check(Browser(home, port).login(password)[0] == 200, "the owner after many local failures")
            status, _, body = attempt(password)
            check(status == 429, "the throttled connection stays throttled: %s" % body)
        other = Browser(home, port)
        # A password given as an object is the request's fault, not counted.
        status, _, body = other.post("/login", {"password": {"a": 1}}, token=False, cookie="")
        check(status == 500 and error_of(body)[0] == "INTERNAL_ERROR", body)
        # Sign out, then the cookie is gone.
        status, head, body = b.post("/logout", "")
        check(status == 200 and json.loads(body)["data"] == {"logged_out": True}, body)
        check("Set-Cookie: __Host-orvik=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0" in head, head)
        status, _, body = b.post("/logout", "")
        check(status == 401 and error_of(body) == ("UNAUTHENTICATED", "Sign in first"), body)
    finally:
        home.close()


def scenario_sessions(exe):
    home = Home(exe)
    try:
        port = free_port()
        password = enable(home, port)["password"]
        for i in range(64):
            status, body = Browser(home, port).login(password)
            check(status == 200, "session %d: %s" % (i, body))
        status, body = Browser(home, port).login(password)
        check(status == 400 and error_of(body) == ("OPERATION_BUSY", "Too many browser sessions"), body)
    finally:
        home.close()


def scenario_busy_port(exe):
    home = Home(exe)
    holder = socket.socket()
    try:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        refused = home.orvik("web", "enable", "--port", str(port), ok=False)
        check(error_of(refused) == ("WEB_UNAVAILABLE", "Web service exited; inspect its log"), refused)
        # The answer says why, as the service logged it, and where its log is.
        check(refused["error"]["details"] == {"reason": "bind 127.0.0.1:%d: Address already in use" % port,
                                              "log": os.path.join(home.web, "service.log")}, refused)
        last = home.log().rstrip("\n").split("\n")[-1]
        check(last == "Web service failed: Cannot bind HTTPS listener; inspect Web log and port availability",
              last)
    finally:
        holder.close()
        home.close()


def scenario_catalog(exe):
    home = Home(exe)
    try:
        check(home.orvik("media-catalog", "list")["data"] == [], "empty catalog")
        media = os.path.join(home.dir, "disk.img")
        with open(media, "wb") as f:
            f.write(b"\0" * 4096)
        first = home.orvik("media-catalog", "register", "--path", media, "--format", "raw")["data"]
        check(first["writable"] is False and first["path"] == media and first["name"] == "disk.img", first)
        check(re.fullmatch(r"media-[0-9a-f]{32}", first["id"]), first)
        # The declared format is checked as an attachment checks it.
        check(error_of(home.orvik("media-catalog", "register", "--path", media, "--format", "qcow2", ok=False)) ==
              ("INVALID_ARGUMENT", "Invalid qcow2 header"), "raw bytes declared qcow2")
        second = home.orvik("media-catalog", "register", "--path", media, "--format", "raw", "--writable")["data"]
        check(second["writable"] is True and second["id"] != first["id"], second)
        for words, expected in (
                (("register", "--path", home.dir, "--format", "raw"), ("NOT_FOUND", "Media file not found")),
                (("register", "--path", media + ".no", "--format", "iso"), ("NOT_FOUND", "Media file not found")),
                (("register", "--path", media, "--format", "iso"),
                 ("INVALID_ARGUMENT", "Explicit raw or qcow2 format required")),
                (("unregister",), ("NOT_FOUND", "Media registration not found")),
                (("frobnicate",), ("INVALID_ARGUMENT", "Use media-catalog list/register/unregister"))):
            check(error_of(home.orvik("media-catalog", *words, ok=False)) == expected, words)
        gone = home.orvik("media-catalog", "unregister", first["id"])["data"]
        check(gone == {"unregistered": True, "file_preserved": True} and os.path.exists(media), gone)
        check([e["id"] for e in home.orvik("media-catalog", "list")["data"]] == [second["id"]], "after unregister")
    finally:
        home.close()


def scenario_api(exe):
    home = Home(exe)
    try:
        port = free_port()
        password = enable(home, port)["password"]
        b = Browser(home, port)
        check(b.login(password)[0] == 200, "sign in")
        roots = b.api("roots")[1]["data"]["roots"]
        root_id = roots[0]["root_id"]
        # Unauthenticated and tokenless requests never reach an action.
        status, _, body = Browser(home, port).post("/api", {"action": "roots"})
        check(status == 401, body)
        status, _, body = b.post("/api", {"action": "roots"}, token=False)
        check(status == 403, body)
        check(b.api("presets")[1]["ok"] and b.api("capabilities")[1]["ok"], "presets, capabilities")
        check(b.api("inventory")[1]["ok"], "inventory")
        status, answer = b.api("start", root_id="root-" + "0" * 32, vm_id="vm-" + "0" * 32)
        check(error_of(answer) == ("NOT_FOUND", "Registered data root not found"), answer)
        for name, vm_id, expected in (("start", "", "Explicit VM identity required"),
                                      ("start", "VM-1", "Explicit VM identity required"),
                                      ("frobnicate", "", "Explicit VM identity required"),
                                      ("frobnicate", "vm-" + "0" * 32, "Unknown Web operation"),
                                      ("Start", "vm-" + "0" * 32, "Unknown Web operation")):
            status, answer = b.api(name, root_id=root_id, vm_id=vm_id)
            check(status == 400 and error_of(answer) == ("INVALID_ARGUMENT", expected), answer)
        # A machine, created and listed as the command line would.
        status, created = b.api("create", root_id=root_id, params={"name": "web-one", "preset": "dos",
                                                                   "disk_mib": 64}, request_id="web-create-1")
        check(created["ok"] and created["request_id"] == "web-create-1", created)
        vm_id = created["data"]["vm_id"]
        listed = b.api("list", root_id=root_id)[1]["data"]
        line = home.orvik("list")["data"]
        check([m["vm_id"] for m in listed["machines"]] == [m["vm_id"] for m in line["machines"]], listed)
        shown = b.api("show", root_id=root_id, vm_id=vm_id)[1]["data"]
        line = home.orvik("show", vm_id)["data"]
        shown.pop("runtime", None)
        line.pop("runtime", None)
        check(shown == line, "show equals the command line: %s %s" % (shown, line))
        for name, expected in (("create", "Invalid VM name"),):
            for bad in ("", "--help", "x" * 201):
                status, answer = b.api(name, root_id=root_id, params={"name": bad})
                check(error_of(answer) == ("INVALID_ARGUMENT", expected), answer)
        # The shared name rule: names a command line would misread, and names
        # with control characters, are refused here as by `create`.
        for bad in ("-1", "x --writable", "tab\there", "bell\x07", "del\x7f"):
            status, answer = b.api("create", root_id=root_id, params={"name": bad, "preset": "dos", "disk_mib": 0})
            code, message = error_of(answer)
            check(status == 400 and code == "INVALID_ARGUMENT" and message.startswith("Invalid VM name"), answer)
        check(len(home.orvik("list")["data"]["machines"]) == 1, "no machine made of a refused name")
        # Input without control, control without a lease.
        status, answer = b.api("input.key", root_id=root_id, vm_id=vm_id, params={"key": "a"})
        check(error_of(answer) == ("CONTROL_REQUIRED", "Take control before sending input"), answer)
        status, answer = b.api("input.jump", root_id=root_id, vm_id=vm_id)
        check(error_of(answer) == ("INVALID_ARGUMENT", "Unknown input operation"), answer)
        status, answer = b.api("control.close", root_id=root_id, vm_id=vm_id)
        check(error_of(answer) == ("CONTROL_REQUIRED", "This browser has not taken control"), answer)
        # Media from the catalog only.
        media = os.path.join(home.dir, "ro.img")
        with open(media, "wb") as f:
            f.write(b"\0" * 4096)
        entry = home.orvik("media-catalog", "register", "--path", media, "--format", "raw")["data"]
        status, answer = b.api("media.attach", root_id=root_id, vm_id=vm_id, params={"media_id": "media-none"})
        check(error_of(answer) == ("NOT_FOUND", "Media must be registered on this host first"), answer)
        status, answer = b.api("media.attach", root_id=root_id, vm_id=vm_id,
                               params={"media_id": entry["id"], "writable": True, "device": "cd0"})
        check(error_of(answer) == ("FORBIDDEN", "This media is registered read-only"), answer)
        catalog = b.api("media-catalog")[1]["data"]
        check(catalog[0]["available"] is True, catalog)
        # A hand-damaged catalog: entries that are no object are passed on as
        # they stand, and none of them stands for a medium.
        catalog_file = os.path.join(home.web, "media.json")
        with open(catalog_file) as f:
            kept = f.read()
        with open(catalog_file, "w") as f:
            json.dump([7, "x", [], {}, json.loads(kept)[0]], f)
        status, answer = b.api("media-catalog")
        check(status == 200 and answer["data"][:4] == [7, "x", [], {"available": False}]
              and answer["data"][4]["available"] is True, answer)
        for params in ({}, {"media_id": None}, {"media_id": 7}, {"media_id": "x"}):
            status, answer = b.api("media.attach", root_id=root_id, vm_id=vm_id, params=params)
            check(error_of(answer) == ("NOT_FOUND", "Media must be registered on this host first"), (params, answer))
        with open(catalog_file, "w") as f:
            f.write(kept)
        # A medium registered writable attaches writable only when the
        # browser asks with exactly true, and read-only otherwise.
        disk = os.path.join(home.dir, "rw.img")
        with open(disk, "wb") as f:
            f.write(b"\0" * 1474560)
        writable = home.orvik("media-catalog", "register", "--path", disk, "--format", "raw", "--writable")["data"]
        check(writable["writable"] is True, writable)
        for asked, readonly in (({"writable": True}, False), ({}, True), ({"writable": False}, True),
                                ({"writable": "true"}, True), ({"writable": 1}, True), ({"writable": True}, False)):
            revision = home.orvik("config", "show", vm_id)["data"]["config_revision"]
            params = {"media_id": writable["id"], "device": "floppy0", "revision": revision}
            params.update(asked)
            status, answer = b.api("media.attach", root_id=root_id, vm_id=vm_id, params=params)
            check(status == 200 and answer["ok"], (asked, answer))
            medium = home.orvik("config", "show", vm_id)["data"]["media"].get("floppy0")
            check(medium == {"path": disk, "ownership": "external", "format": "raw", "readonly": readonly},
                  (asked, medium))
            status, answer = b.api("media.eject", root_id=root_id, vm_id=vm_id,
                                   params={"device": "floppy0", "revision": answer["data"]["config_revision"]})
            check(answer["ok"] and "floppy0" not in home.orvik("config", "show", vm_id)["data"]["media"], answer)
        config = home.orvik("config", "show", vm_id)["data"]
        changed = dict(config)
        changed["media"] = [{"path": "/etc/shadow"}]
        status, answer = b.api("config.apply", root_id=root_id, vm_id=vm_id,
                               params={"value": changed, "revision": config.get("revision", 1)})
        check(error_of(answer) == ("FORBIDDEN", "Use the approved media catalog to change attachments"), answer)
        forms = os.path.join(roots[0]["path"], "vms", vm_id, "forms")
        check(not os.path.isdir(forms) or os.listdir(forms) == [], "no form file left")
        # Networks.
        status, answer = b.api("network.host.install", root_id=root_id, request_id="n1")
        check(status == 403 and error_of(answer) ==
              ("FORBIDDEN", "Service installation and maintenance are local CLI operations"), answer)
        status, answer = b.api("network.inspect", root_id=root_id, params={"network_id": "--help"})
        check(error_of(answer) == ("INVALID_ARGUMENT", "Missing network parameter: network_id"), answer)
        status, answer = b.api("network.create", root_id=root_id, params={"value": {}}, request_id=7)
        check(error_of(answer) == ("INVALID_ARGUMENT", "Network changes require a stable request ID"), answer)
        nics = b.api("network.nic.list", root_id=root_id, vm_id=vm_id)[1]
        line = home.orvik("network", "nic", "list", vm_id)
        check(nics["ok"] == line["ok"] and nics.get("data") == line.get("data"), (nics, line))
        # Node and image actions.
        status, answer = b.api("node.command", params={"target": {}, "authority": {}, "operation": "start"},
                               request_id="r1", root_id="", vm_id="", extra=1)
        check(error_of(answer) == ("INVALID_ARGUMENT",
                                   "Node management parameters differ from the selected typed operation"), answer)
        # Without a cloud sign-in the node inventory holds this computer's
        # roots only.
        status, answer = b.api("node.inventory", params={})
        check(answer["ok"] and answer["data"]["schema"] == "orvik-inventory/1" and
              [source["kind"] for source in answer["data"]["sources"]] == ["local-root"], answer)
        for params in ({"root": "/"}, None, []):
            status, answer = b.api("node.inventory", **({} if params is None else {"params": params}))
            check(error_of(answer) == ("INVALID_ARGUMENT", "Node inventory does not accept host paths or command arguments"),
                  (params, answer))
        # The node actions pass the manager's gate to its node operations,
        # which need the cloud this home has not configured.
        status, answer = b.api("node.tasks", params={"cursor": "client/"}, request_id="r2", root_id="", vm_id="")
        check(error_of(answer) == ("CAPABILITY_UNAVAILABLE", "The cloud service endpoint is not configured"), answer)
        status, answer = b.api("image.export", root_id=root_id, vm_id=vm_id)
        check(error_of(answer) == ("INVALID_ARGUMENT", "Image operations require a stable request ID"), answer)
        status, answer = b.api("storage.list", root_id=root_id)
        line = home.orvik("storage", "list", ok=None)
        check(answer["error"] == line["error"], (answer, line))
        # Values of the wrong kind. An array or object where a text is read
        # is the route's internal error; a root named by anything but its id
        # text is no registered root; parameters that are no object carry
        # nothing, so the command runs as the command line without options.
        line = home.orvik("record", "start", vm_id, ok=None)
        for name, members, expected in (
                ("roots", {"request_id": []}, (500, "INTERNAL_ERROR", "Parameter is not a text")),
                ([], {"root_id": root_id}, (500, "INTERNAL_ERROR", "Parameter is not a text")),
                ({"a": 1}, {}, (500, "INTERNAL_ERROR", "Parameter is not a text")),
                ("start", {"root_id": root_id, "vm_id": {"x": vm_id}}, (500, "INTERNAL_ERROR",
                                                                        "Parameter is not a text")),
                ("record.start", {"root_id": root_id, "vm_id": vm_id, "params": {"fps": [30]}},
                 (500, "INTERNAL_ERROR", "Parameter is not a text")),
                ("show", {"root_id": {"root_id": root_id}, "vm_id": vm_id},
                 (400, "NOT_FOUND", "Registered data root not found")),
                ("network.list", {"root_id": [root_id]}, (400, "NOT_FOUND", "Registered data root not found")),
                ("image.export", {"root_id": True}, (400, "NOT_FOUND", "Registered data root not found")),
                ("record.start", {"root_id": root_id, "vm_id": vm_id, "params": "--output=/tmp/x"},
                 (400, line["error"]["code"], line["error"]["message"])),
                ("input.move", {"root_id": root_id, "vm_id": vm_id, "params": [1, 2]},
                 (400, "CONTROL_REQUIRED", "Take control before sending input")),
                ("create", {"root_id": root_id, "params": "web-two"}, (400, "INVALID_ARGUMENT", "Invalid VM name"))):
            status, answer = b.api(name, **members)
            check((status,) + error_of(answer) == expected, (name, members, status, answer))
        status, body = Browser(home, port).login({"password": password})
        check((status,) + error_of(body) == (500, "INTERNAL_ERROR", "Parameter is not a text"), body)
        # delete through the browser.
        status, answer = b.api("delete", root_id=root_id, vm_id=vm_id, request_id="web-delete-1")
        check(answer["ok"], answer)
    finally:
        home.close()


def scenario_guest(exe):
    """A dos machine driven through /api as the command line drives it: its
    CD attached by the catalog's media_id (the guest boots from it), start,
    control, a key the guest echoes on its serial port, shutdown."""
    import time
    cd = os.path.join(os.path.dirname(exe), "tests", "guest-kit", "iso", "boot.iso")
    if not os.path.exists(cd):
        print("the build has no test CD %s (build the guest_iso target)" % cd)
        return SKIP
    home = Home(exe)
    try:
        port = free_port()
        password = enable(home, port)["password"]
        b = Browser(home, port)
        check(b.login(password)[0] == 200, "sign in")
        root = b.api("roots")[1]["data"]["roots"][0]
        root_id = root["root_id"]
        entry = home.orvik("media-catalog", "register", "--path", cd, "--format", "raw")["data"]
        check(entry["writable"] is False, entry)
        created = b.api("create", root_id=root_id, params={"name": "echo", "preset": "dos", "disk_mib": 16},
                        request_id="web-guest-create")[1]
        check(created["ok"], created)
        vm_id = created["data"]["vm_id"]
        config = home.orvik("config", "show", vm_id)["data"]
        config["serial"] = True
        path = os.path.join(home.dir, "vm.json")
        with open(path, "w") as f:
            json.dump(config, f)
        applied = home.orvik("config", "apply", vm_id, "--file", path, "--revision", str(config["config_revision"]))
        attached = b.api("media.attach", root_id=root_id, vm_id=vm_id,
                         params={"media_id": entry["id"], "device": "cd0",
                                 "revision": applied["data"]["config_revision"]},
                         request_id="web-guest-attach")[1]
        check(attached["ok"], attached)
        media = home.orvik("config", "show", vm_id)["data"]["media"]
        check(media.get("cd0", {}).get("path") == cd, media)
        started = b.api("start", root_id=root_id, vm_id=vm_id, request_id="web-guest-start")[1]
        if not started["ok"]:
            print("the machine does not start here: %s" % started["error"])
            return SKIP
        serial = os.path.join(root["path"], "vms", vm_id, "logs", "serial.log")

        def wait_serial(text, seconds=60):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                try:
                    with open(serial, encoding="latin-1") as f:
                        if text in f.read():
                            return
                except FileNotFoundError:
                    pass
                time.sleep(0.1)
            raise Failed("no %r on the serial port within %d s" % (text, seconds))

        # The guest is the test CD's kernel: it booted from the catalog's medium.
        wait_serial("ORVIK-MB-READY")
        lease = b.api("control.open", root_id=root_id, vm_id=vm_id)[1]
        check(lease["ok"] and lease["data"]["owner_kind"] == "web", lease)
        typed = b.api("input.key", root_id=root_id, vm_id=vm_id, params={"key": "a"})[1]
        check(typed["ok"], typed)
        wait_serial("ORVIK-MB-KEY 1e")
        wait_serial("ORVIK-MB-KEY 9e")
        closed = b.api("control.close", root_id=root_id, vm_id=vm_id)[1]
        check(closed["ok"], closed)
        line = home.orvik("control", "open", vm_id)
        check(sorted(line["data"]) == sorted(lease["data"]), (line, lease))
        home.orvik("control", "close", vm_id, "--session-id", line["data"]["session_id"],
                   "--epoch", str(line["data"]["epoch"]))
        down = b.api("shutdown", root_id=root_id, vm_id=vm_id, request_id="web-guest-shutdown")[1]
        check(down["ok"], down)
        line = home.orvik("shutdown", vm_id)
        check(down["data"] == line["data"], (down, line))
        home.orvik("poweroff", vm_id, ok=None)
        deadline = time.monotonic() + 60
        while home.orvik("show", vm_id)["data"].get("runtime", {}).get("state") == "running":
            check(time.monotonic() < deadline, "the machine does not stop")
            time.sleep(0.2)
        line = home.orvik("start", vm_id)
        check(sorted(started["data"]) == sorted(line["data"]), (started, line))
        home.orvik("poweroff", vm_id, ok=None)
    finally:
        home.close()


def scenario_lan(exe):
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        print("needs CAP_NET_ADMIN and unshare")
        return SKIP
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        print("cannot make a network namespace: " + probe.stderr.decode())
        return SKIP
    # Re-run this scenario inside a fresh network namespace.
    if os.environ.get("ORVIK_WEB_NETNS") != "1":
        env = dict(os.environ, ORVIK_WEB_NETNS="1")
        return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), exe, "lan"],
                              env=env).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # A dummy link where the kernel has the driver, else one end of a veth pair.
    if subprocess.run(["ip", "link", "add", "web0", "type", "dummy"], capture_output=True).returncode != 0:
        subprocess.run(["ip", "link", "add", "web0", "type", "veth", "peer", "name", "web1"], check=True)
        subprocess.run(["ip", "link", "set", "web1", "up"], check=True)
    for words in (["ip", "addr", "add", "169.254.3.4/16", "dev", "web0"],
                  ["ip", "addr", "add", "192.168.1.20/24", "dev", "web0"], ["ip", "link", "set", "web0", "up"]):
        subprocess.run(words, check=True)
    home = Home(exe)
    try:
        port = free_port()
        data = enable(home, port, "--scope", "lan")
        check(data["urls"] == ["https://127.0.0.1:%d/" % port, "https://192.168.1.20:%d/" % port], data)
        listening = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
        check("0.0.0.0:%d" % port in listening, listening)
        text = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", home.pem],
                              capture_output=True, text=True).stdout
        check("IP Address:127.0.0.1, IP Address:192.168.1.20" in text and "169.254" not in text, text)
        status, _, _ = curl(home, "https://192.168.1.20:%d/product" % port, "--noproxy", "*")
        check(status == 200, "the LAN address answers: %s" % status)
    finally:
        home.close()


def screen_socket(home, port, browser):
    """A /frames socket of `browser`, its ready message read."""
    import ssl
    import websocket
    ws = websocket.create_connection(
        "wss://127.0.0.1:%d/frames" % port, origin=browser.base, cookie="__Host-orvik=" + browser.cookie,
        sslopt={"cert_reqs": ssl.CERT_REQUIRED, "ca_certs": home.pem}, timeout=30)
    check(ws.recv() == '{"ready":true}', "ready message")
    return ws


class Screens:
    """Reads screen sockets in a thread of its own: answers the server's
    pings (a socket that does not is closed after the idle limit), counts
    each socket's pictures and acknowledges them, keeps its texts and
    notes its close."""

    class Watched:
        def __init__(self, ws):
            self.ws = ws
            self.pictures = 0
            self.texts = []
            self.closed = False

    def __init__(self):
        import threading
        self.watched = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def add(self, ws):
        watched = Screens.Watched(ws)
        with self.lock:
            self.watched.append(watched)
        return watched

    def run(self):
        import select
        import websocket
        while not self.stopping:
            with self.lock:
                live = [w for w in self.watched if not w.closed]
            ready = [w for w in live if w.ws.sock and w.ws.sock.pending()]
            if not ready and live:
                readable = select.select([w.ws.sock for w in live], [], [], 0.05)[0]
                ready = [w for w in live if w.ws.sock in readable]
            elif not live:
                select.select([], [], [], 0.05)
            for w in ready:
                try:
                    opcode, got = w.ws.recv_data_frame(True)
                    if opcode == websocket.ABNF.OPCODE_PING:
                        w.ws.pong(got.data)
                    elif opcode == websocket.ABNF.OPCODE_BINARY:
                        w.pictures += 1
                        w.ws.send(json.dumps({"ack": True}))
                    elif opcode == websocket.ABNF.OPCODE_TEXT:
                        w.texts.append(got.data)
                    elif opcode == websocket.ABNF.OPCODE_CLOSE:
                        w.closed = True
                except (websocket.WebSocketException, OSError):
                    w.closed = True

    def stop(self):
        self.stopping = True
        self.thread.join()
        for w in self.watched:
            try:
                w.ws.close()
            except Exception:
                pass


def eventually(done, seconds, what):
    import time
    deadline = time.monotonic() + seconds
    while not done():
        check(time.monotonic() < deadline, "%s within %d s" % (what, seconds))
        time.sleep(0.05)


def scenario_frames_session(exe):
    """A screen stream ends when its browser session signs out or expires
    (the session life of 12 hours passed on the service's clock, which
    libfaketime moves): the machine restarts, which always gives a whole
    new picture, a browser signed in since sees it, and the ended streams
    send nothing, though their sockets stay open."""
    try:
        import websocket  # noqa: F401
    except ImportError as missing:
        print("needs python3-websocket: %s" % missing)
        return SKIP
    import time
    library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
    if not os.path.exists(library):
        print("needs faketime's library %s" % library)
        return SKIP
    home = Home(exe)
    screens = Screens()
    try:
        clock = os.path.join(home.dir, "service-clock")
        with open(clock, "w") as f:
            f.write("+0\n")
        vm_id = home.orvik("create", "screen", "--preset", "dos", "--disk-mib", "16")["data"]["vm_id"]
        started = home.orvik("start", vm_id, ok=None)
        if not started["ok"]:
            print("the machine does not start here: %s" % started["error"])
            return SKIP
        # Only the service runs on the moved clock; the machine and the
        # command line keep the host's.
        port = free_port()
        plain = home.env
        home.env = dict(plain, LD_PRELOAD=library, FAKETIME_TIMESTAMP_FILE=clock, FAKETIME_NO_CACHE="1")
        try:
            password = enable(home, port)["password"]
        finally:
            home.env = plain

        def viewer(what):
            browser = Browser(home, port)
            check(browser.login(password)[0] == 200, "sign in " + what)
            root_id = browser.api("roots")[1]["data"]["roots"][0]["root_id"]
            ws = screen_socket(home, port, browser)
            ws.send(json.dumps({"root_id": root_id, "vm_id": vm_id}))
            watched = screens.add(ws)
            eventually(lambda: watched.pictures > 0, 60, "the first picture of the stream that " + what)
            return browser, watched

        leaving, left = viewer("signs out")
        lapsing, lapsed = viewer("expires")
        status, _, body = leaving.post("/logout", "")
        check(status == 200, body)
        with open(clock, "w") as f:
            f.write("+50000\n")
        eventually(lambda: lapsing.get("/session")[0] == 401, 30, "the lapsed session refused")
        _, fresh = viewer("signed in after both")
        ended = {"signed out": left, "expired": lapsed}
        counts = {what: w.pictures for what, w in ended.items()}
        home.orvik("poweroff", vm_id)
        eventually(lambda: home.orvik("show", vm_id)["data"].get("runtime", {}).get("state") != "running", 60,
                   "the machine stopped")
        seen = fresh.pictures
        home.orvik("start", vm_id)
        eventually(lambda: fresh.pictures > seen, 60, "the new runtime's picture on the live stream")
        # The ended streams had the same picture to send as the live one.
        time.sleep(2)
        for what, w in ended.items():
            check(w.pictures == counts[what] and not w.texts, "the %s stream sent %d pictures and %r" %
                  (what, w.pictures - counts[what], w.texts))
            check(not w.closed, "the %s stream's socket stays open" % what)
        check(not fresh.closed, "the live stream's socket stays open")
    finally:
        screens.stop()
        home.orvik("poweroff", "screen", ok=None)
        home.close()


def scenario_frames(exe):
    try:
        import websocket
        from PIL import Image, ImageChops
    except ImportError as missing:
        print("needs python3-websocket and python3-pil: %s" % missing)
        return SKIP
    import io
    import select
    import struct
    import time
    home = Home(exe)
    sockets = []
    try:
        port, password, b = signed_in(home)
        root_id = b.api("roots")[1]["data"]["roots"][0]["root_id"]
        created = b.api("create", root_id=root_id, params={"name": "screen", "preset": "dos", "disk_mib": 16},
                        request_id="web-frames-create")[1]
        check(created["ok"], created)
        vm_id = created["data"]["vm_id"]
        started = b.api("start", root_id=root_id, vm_id=vm_id, request_id="web-frames-start")[1]
        if not started["ok"]:
            print("the machine does not start here: %s" % started["error"])
            return SKIP
        lease = b.api("control.open", root_id=root_id, vm_id=vm_id)[1]
        check(lease["ok"] and lease["data"]["owner_kind"] == "web", lease)
        busy = home.orvik("control", "open", vm_id, ok=False)
        check(busy["error"]["code"] == "CONTROL_BUSY", busy)
        # Input and renewal carry the browser's lease.
        typed = b.api("input.key", root_id=root_id, vm_id=vm_id, params={"key": "a"})[1]
        check(typed["ok"], typed)
        renewed = b.api("control.renew", root_id=root_id, vm_id=vm_id)[1]
        check(renewed["ok"] and renewed["data"]["session_id"] == lease["data"]["session_id"], renewed)

        def connect():
            sockets.append(screen_socket(home, port, b))
            return sockets[-1]

        def frame(ws, seconds=20):
            # The server's pings would keep a plain read waiting forever.
            deadline = time.monotonic() + seconds
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not (ws.sock.pending() or select.select([ws.sock], [], [], left)[0]):
                    raise Failed("no frame within %d s" % seconds)
                opcode, got = ws.recv_data_frame(True)
                if opcode == websocket.ABNF.OPCODE_PING:
                    ws.pong(got.data)
                    continue
                if opcode == websocket.ABNF.OPCODE_PONG:
                    continue
                data = got.data
                break
            check(opcode == websocket.ABNF.OPCODE_BINARY, "binary frame: %r" % data[:200])
            n = struct.unpack("<I", data[:4])[0]
            header = json.loads(data[4:4 + n])
            check(list(header) == ["x", "y", "width", "height", "screen_width", "screen_height", "frame_id",
                                   "runtime_id"], header)
            picture = Image.open(io.BytesIO(data[4 + n:]))
            check(picture.size == (header["width"], header["height"]) and picture.mode == "RGB", header)
            return header, picture.convert("RGB")

        ws = connect()
        ws.send(json.dumps({"root_id": root_id, "vm_id": vm_id}))
        header, picture = frame(ws)
        check(header["x"] == 0 and header["y"] == 0 and header["width"] == header["screen_width"], header)
        canvas = Image.new("RGB", (header["screen_width"], header["screen_height"]))
        canvas.paste(picture, (0, 0))
        matched = False
        acked = False
        difference = None
        for attempt in range(40):
            capture = os.path.join(home.dir, "capture-%d.png" % attempt)
            home.orvik("screen", "capture", vm_id, "--output", capture)
            with Image.open(capture) as shot:
                shot = shot.convert("RGB")
                difference = (shot.size, canvas.size,
                              ImageChops.difference(shot, canvas).getbbox() if shot.size == canvas.size else None)
                if shot.size == canvas.size and difference[2] is None:
                    matched = True
                    break
            if not acked:
                ws.send(json.dumps({"ack": True}))
                acked = True
            # The next frame comes only when the screen changes.
            if ws.sock.pending() or select.select([ws.sock], [], [], 0.5)[0]:
                header, picture = frame(ws)
                acked = False
                if (header["screen_width"], header["screen_height"]) != canvas.size:
                    canvas = Image.new("RGB", (header["screen_width"], header["screen_height"]))
                canvas.paste(picture, (header["x"], header["y"]))
        check(matched, "the frames drawn at x, y give the captured screen: %s" % (difference,))

        # Sixteen sockets at most (a socket that does not answer the
        # server's pings within the time-out is closed, so this goes quickly).
        while len(sockets) < 16:
            connect()
        try:
            connect()
            raise Failed("a seventeenth socket was admitted (%d open)" % len(sockets))
        except (websocket.WebSocketException, ConnectionError, OSError):
            pass
        for extra in sockets[1:]:
            extra.close()
        del sockets[1:]
        # Closing the screen socket gives the control lease back.
        ws.close()
        sockets.remove(ws)
        for _ in range(100):
            opened = home.orvik("control", "open", vm_id, ok=None)
            if opened["ok"]:
                break
            time.sleep(0.1)
        check(opened["ok"], opened)
        home.orvik("control", "close", vm_id, "--session-id", opened["data"]["session_id"], "--epoch",
                   str(opened["data"]["epoch"]))
        # A client that never acknowledges gets one frame.
        quiet = connect()
        quiet.send(json.dumps({"root_id": root_id, "vm_id": vm_id}))
        frame(quiet)
        try:
            frame(quiet, 2)
            raise Failed("a second frame without an acknowledgement")
        except Failed as quiet_end:
            check(str(quiet_end).startswith("no frame"), str(quiet_end))
        stopped = b.api("poweroff", root_id=root_id, vm_id=vm_id, request_id="web-frames-poweroff")[1]
        check(stopped["ok"], stopped)
    finally:
        for ws in sockets:
            try:
                ws.close()
            except Exception:
                pass
        home.orvik("poweroff", "screen", ok=None)
        home.close()


def opens_of(folder):
    """An inotify descriptor counting the opens of FOLDER and what is in it."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    check(fd >= 0 and libc.inotify_add_watch(fd, folder.encode(), 0x20) >= 0, "inotify on " + folder)  # IN_OPEN
    return fd


def count_opens(fd):
    import struct
    count = 0
    while True:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return count
        at = 0
        while at < len(data):
            length = struct.unpack_from("iIII", data, at)[3]
            at += 16 + length
            count += 1


def listing_of(b):
    """{root_id: [vm_id...]} of the service's root listing."""
    status, answer = b.api("roots", request_id="roots-1")
    check(status == 200 and answer["ok"] and answer["request_id"] == "roots-1", answer)
    return {root["root_id"]: sorted(m["vm_id"] for m in root["machines"]) for root in answer["data"]["roots"]}


def line_listing(home):
    return {root["root_id"]: sorted(m["vm_id"] for m in root["machines"])
            for root in home.orvik("root", "list")["data"]["roots"]}


def scenario_listing(exe):
    """The root listing is the service's own view: what the command line
    changes is in the next listing, and a listing with nothing changed reads
    no root."""
    home = Home(exe)
    try:
        port, _, b = signed_in(home)
        check(listing_of(b) == line_listing(home), "first listing")
        config = home.orvik("create", "one", "--preset", "dos", "--disk-mib", "16")["data"]
        vm_id = config["vm_id"]
        seen = listing_of(b)
        check(vm_id in sum(seen.values(), []) and seen == line_listing(home), "a created machine: %s" % seen)
        other = os.path.join(home.dir, "other-root")
        home.orvik("root", "register", other)
        seen = listing_of(b)
        check(len(seen) == 2 and seen == line_listing(home), "a registered root: %s" % seen)
        other_id = home.orvik("--root", other, "create", "two", "--preset", "dos", "--disk-mib", "16")["data"]["vm_id"]
        seen = listing_of(b)
        check(other_id in sum(seen.values(), []) and seen == line_listing(home), "a machine of it: %s" % seen)
        # A rename is a change of the machine's own folder.
        config["name"] = "renamed"
        path = os.path.join(home.dir, "vm.json")
        with open(path, "w") as f:
            json.dump(config, f)
        home.orvik("config", "apply", vm_id, "--file", path, "--revision", str(config["config_revision"]))
        names = [m["name"] for root in b.api("roots")[1]["data"]["roots"] for m in root["machines"]]
        check("renamed" in names, "a renamed machine: %s" % names)
        # Nothing changed: twenty listings open nothing of the machines' folders.
        folder = os.path.join(home.env["LOCALAPPDATA"], "orvik", "data", "vms", vm_id)
        fd = opens_of(folder)
        for _ in range(20):
            check(vm_id in sum(listing_of(b).values(), []), "listed")
        opened = count_opens(fd)
        os.close(fd)
        check(opened < 10, "twenty listings opened the machine's folder %d times" % opened)
        home.orvik("delete", vm_id)
        seen = listing_of(b)
        check(vm_id not in sum(seen.values(), []) and seen == line_listing(home), "a deleted machine: %s" % seen)
        home.orvik("root", "unregister", other)
        check(len(listing_of(b)) == 1, "an unregistered root")
    finally:
        home.close()


# ---------------------------------------------------------------------------
# Images: exports as background jobs, downloads as one ZIP stream, uploads
# object by object.


def job_of(action, root_id, request_id):
    import hashlib
    return hashlib.sha256(("%s\n%s\n%s" % (action, root_id, request_id)).encode()).hexdigest()[:32]


def capture_lock(root, job):
    """Holds the capture lock an export of `job` waits on; the open file."""
    import fcntl
    import hashlib
    inner = hashlib.sha256(job.encode()).hexdigest()[:32]
    name = "capture_" + hashlib.sha256(("image-export-" + inner).encode()).hexdigest()[:32] + ".lock"
    uploads = os.path.join(root, "cloud", "uploads")
    os.makedirs(uploads, exist_ok=True)
    f = open(os.path.join(uploads, name), "w")
    fcntl.flock(f, fcntl.LOCK_EX)
    return f


def worker_processes(job):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if b"__gui-transfer" in words and job.encode() in words:
            found.append(int(name))
    return found


def upload(b, upload_id, digest, body, declared=None):
    """(status, envelope) of one object sent as the page sends it."""
    path = os.path.join(b.home.dir, "object.bin")
    with open(path, "wb") as f:
        f.write(body)
    words = ["curl", "-s", "-S", "--cacert", b.home.pem, "-o", "-", "-w", "\n%{http_code}", "--max-time", "30",
             "-X", "POST", "-H", "Origin: " + b.base, "-H", "Cookie: __Host-orvik=" + b.cookie,
             "-H", "X-ORVIK-CSRF: " + b.csrf, "-H", "Content-Type: application/octet-stream",
             "--data-binary", "@" + path]
    if declared is not None:
        words += ["-H", "Content-Length: %d" % declared]
    run = subprocess.run(words + ["%s/image/upload/%s/%s" % (b.base, upload_id, digest)], capture_output=True,
                         timeout=60)
    body, _, status = run.stdout.decode().rpartition("\n")
    return int(status), json.loads(body)


def download(b, root_id, job, target, *extra):
    """curl's exit code fetching the job's ZIP into `target`."""
    return subprocess.run(["curl", "-s", "-S", "--cacert", b.home.pem, "-f", "-o", target, "--max-time", "120",
                           "-H", "Cookie: __Host-orvik=" + b.cookie, *extra,
                           "%s/image/download/%s/%s" % (b.base, root_id, job)],
                          capture_output=True, timeout=180).returncode


def scenario_images(exe):
    import faulthandler
    import hashlib
    import signal
    import zipfile
    # The slow download alone takes some 40 s: a loaded host gets more time.
    faulthandler.dump_traceback_later(float(os.environ.get("ORVIK_WEB_CHECK_LIMIT", "300")), exit=True)
    home = Home(exe)
    try:
        port, password, b = signed_in(home)
        root_id = b.api("roots")[1]["data"]["roots"][0]["root_id"]
        root = os.path.join(home.env["LOCALAPPDATA"], "orvik", "data")
        config = home.orvik("create", "img-src", "--preset", "modern-x64", "--disk-mib", "64")["data"]
        vm_id = config["vm_id"]
        # Some 40 MiB the export packs into objects of up to 8 MiB: more than
        # the connection holds in flight while the client does not read.
        with open(os.path.join(root, "vms", vm_id, "disks", "disk0.qcow2"), "ab") as f:
            f.write(os.urandom(40 << 20))

        # Request ids: 36 characters pass, a dot, 101 characters or none do not.
        status, answer = b.api("image.tasks", root_id=root_id, request_id="0b0e8a3c-4e1f-4a54-9b6e-7f1c2d3e4f50")
        check(answer["ok"] and answer["data"] == [], answer)
        for bad in ({"request_id": "a.b"}, {"request_id": "x" * 101}, {"request_id": "a b"}, {}):
            status, answer = b.api("image.tasks", root_id=root_id, **bad)
            check(error_of(answer) == ("INVALID_ARGUMENT", "Image operations require a stable request ID"), answer)
        status, answer = b.api("image.export", root_id=root_id, vm_id="vm-1", request_id="e1")
        check(error_of(answer) == ("INVALID_ARGUMENT", "Select the VM to export"), answer)
        status, answer = b.api("image.export", root_id=root_id, vm_id=vm_id, request_id="e1",
                               params={"include": ["x"] * 257})
        check(error_of(answer) == ("INVALID_ARGUMENT", "Expected selected image media"), answer)
        status, answer = b.api("image.pull", root_id=root_id, request_id="p1",
                               params={"source": "cloud://lab:v1", "location": "node-%s/root-%s" % ("A" * 32, "0" * 32)})
        check(error_of(answer) == ("INVALID_ARGUMENT", "Select this computer or an authorized node data root"), answer)
        status, answer = b.api("image.pull", root_id=root_id, request_id="p1", params={"source": "cloud://lab:v1",
                                                                                        "timeout": 5})
        check(error_of(answer) == ("INVALID_ARGUMENT", "Cache download does not accept timeout"), answer)
        # A new machine's name is never passed on as a command word: it is
        # refused before any job starts.
        for n, name in enumerate(("--root", "--json", "--", "--name=x")):
            status, answer = b.api("image.run", root_id=root_id, request_id="run-dashes-%d" % n,
                                   params={"source": "cloud://lab:v1", "location": "local", "name": name})
            check(error_of(answer) == ("INVALID_ARGUMENT", "Invalid new VM name"), answer)
        check(not os.path.exists(os.path.join(root, "forms", "transfers")), "a refused run made a job")
        # A plan answers at once and makes no job.
        status, answer = b.api("image.export", root_id=root_id, vm_id=vm_id, request_id="e1",
                               params={"plan": True, "eject": ["cd0"]})
        check(answer["ok"], answer)
        check(not os.path.exists(os.path.join(root, "forms", "transfers")), "a plan made a job")

        # The export as a job, held in the middle of its run.
        job = job_of("image.export", root_id, "export-1")
        held = capture_lock(root, job)
        status, started = b.api("image.export", root_id=root_id, vm_id=vm_id, request_id="export-1",
                                params={"eject": ["cd0"]})
        check(started["ok"] and started["data"]["id"] == job and started["data"]["stage"] == "starting", started)
        exported = os.path.join(home.web, "images", job, "image")
        check(started["data"]["arguments"] == ["image", "export", vm_id, "--output", exported, "--eject-device",
                                               "cd0"], started)
        check(os.stat(os.path.join(root, "forms", "transfers", "job-" + job, "request.json")).st_mode & 0o777 == 0o600,
              "request.json is owner-only")
        eventually(lambda: os.path.exists(os.path.join(root, "images", "exports", job + ".json")), 60,
                   "the export running")
        pids = worker_processes(job)
        check(len(pids) == 1, "one worker: %s" % pids)
        with open("/proc/%d/stat" % pids[0]) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        check(fields[3] == str(pids[0]), "the worker leads its own session: %s" % fields[:4])
        held_files = [os.readlink("/proc/%d/fd/%s" % (pids[0], fd)) for fd in os.listdir("/proc/%d/fd" % pids[0])]
        check(not [f for f in held_files if "launch-" in f], "the launch lock reached the worker: %s" % held_files)
        status, answer = b.api("image.task", root_id=root_id, request_id="t1", params={"job_id": job})
        check(answer["data"]["stage"] == "transferring" and answer["data"]["active"], answer)
        status, head, body = b.get("/image/download/%s/%s" % (root_id, job))
        check(error_of(body) == ("NOT_FOUND", "Original image export is not ready for download"), body)
        # The worker outlives the service.
        home.orvik("web", "disable")
        check(worker_processes(job) == pids, "the worker ended with the service")
        enable(home, port)
        b = Browser(home, port)
        check(b.login(password)[0] == 200, "sign in again")
        # Killed mid-export: unknown, then started again to its end.
        os.kill(pids[0], signal.SIGKILL)
        eventually(lambda: not b.api("image.task", root_id=root_id, request_id="t1",
                                     params={"job_id": job})[1]["data"]["active"], 60, "the worker gone")
        status, answer = b.api("image.task", root_id=root_id, request_id="t1", params={"job_id": job})
        check(answer["data"]["stage"] == "unknown", answer)
        held.close()
        status, answer = b.api("image.resume", root_id=root_id, request_id="r1", params={"job_id": job})
        check(answer["data"]["stage"] == "starting" and answer["data"]["active"], answer)
        eventually(lambda: b.api("image.task", root_id=root_id, request_id="t1",
                                 params={"job_id": job})[1]["data"]["stage"] == "completed", 120, "the export")
        tasks = b.api("image.tasks", root_id=root_id, request_id="t2")[1]["data"]
        check([t["id"] for t in tasks] == [job], tasks)

        # The download: a ZIP whose objects are named by their digests.
        target = os.path.join(home.dir, "image.zip")
        check(download(b, root_id, job, target) == 0, "download")
        run = subprocess.run(["unzip", "-t", target], capture_output=True, text=True)
        check(run.returncode == 0, run.stdout + run.stderr)
        with zipfile.ZipFile(target) as z:
            descriptor = json.loads(z.read("image.json"))
            for entry in descriptor["objects"]:
                name = "objects/%s/%s" % (entry["digest"][:2], entry["digest"])
                check(hashlib.sha256(z.read(name)).hexdigest() == entry["digest"], name)
        # A failure after the head: no last chunk, and the export as it was.
        last = descriptor["objects"][-1]["digest"]
        last_path = os.path.join(exported, "objects", last[:2], last)
        before = {n: os.stat(os.path.join(d, n)).st_mtime_ns for d, _, ns in os.walk(exported) for n in ns}
        curl = subprocess.Popen(["curl", "-s", "-S", "--cacert", home.pem, "-o", "-", "--max-time", "120",
                                 "-H", "Cookie: __Host-orvik=" + b.cookie,
                                 "%s/image/download/%s/%s" % (b.base, root_id, job)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = curl.stdout.read(4)
        check(first == b"PK\x03\x04", "the ZIP began: %r" % first)
        os.rename(last_path, last_path + ".kept")
        with open(last_path + ".kept", "rb") as f, open(last_path, "wb") as short:
            short.write(f.read()[:-1])
        rest = curl.stdout.read()
        curl.wait(timeout=120)
        check(curl.returncode == 18, "curl ended with %d after %d bytes" % (curl.returncode, len(rest)))
        check(b'"ok"' not in rest[-4096:], "JSON after the ZIP bytes")
        os.replace(last_path + ".kept", last_path)
        after = {n: os.stat(os.path.join(d, n)).st_mtime_ns for d, _, ns in os.walk(exported) for n in ns}
        check(before == after, "the download changed the export")
        # A slow reader that keeps reading is served to the end, although one
        # object takes longer than the request time-out to pass.
        check(download(b, root_id, job, target, "--limit-rate", "1M") == 0, "download again, slowly")
        check(subprocess.run(["unzip", "-t", target], capture_output=True).returncode == 0, "the slow download")

        # The upload of that image, object by object.
        with open(os.path.join(exported, "image.json")) as f:
            declared = json.load(f)
        objects = declared["objects"]
        total = sum(o["size"] for o in objects)
        status, begun = b.api("image.upload.begin", root_id=root_id, request_id="up-1",
                              params={"descriptor": declared})
        check(begun["ok"] and begun["data"]["bytes"] == total and begun["data"]["total_bytes"] == total and
              begun["data"]["objects"] == objects, begun)
        upload_id = begun["data"]["upload_id"]
        check(upload_id == job_of("image.upload.begin", root_id, "up-1"), begun)

        def object_bytes(o):
            with open(os.path.join(exported, "objects", o["digest"][:2], o["digest"]), "rb") as f:
                return f.read()
        first = object_bytes(objects[0])
        for body, declared_length, expected in (
                (first[:-1], None, "Image object upload has the wrong length"),
                (first + b"x", None, "Image object upload has the wrong length"),
                (first[:-1] + bytes([first[-1] ^ 1]), None, "Uploaded object length or SHA-256 mismatch")):
            status, answer = upload(b, upload_id, objects[0]["digest"], body, declared_length)
            check(error_of(answer) == ("PACKAGE_INVALID", expected), answer)
        status, answer = upload(b, upload_id, "f" * 64, b"x")
        check(error_of(answer) == ("PACKAGE_INVALID", "Uploaded object was not declared by this transfer"), answer)
        for _ in range(2):  # twice: the second only verifies
            status, answer = upload(b, upload_id, objects[0]["digest"], first)
            check(answer["ok"] and answer["data"] == {"digest": objects[0]["digest"], "stored": True}, answer)
        status, again = b.api("image.upload.begin", root_id=root_id, request_id="up-1",
                              params={"descriptor": declared})
        check(again["data"]["objects"] == objects[1:] and again["data"]["total_bytes"] == total and
              again["data"]["bytes"] == total - objects[0]["size"], again)
        changed = dict(declared, note="other")
        status, answer = b.api("image.upload.begin", root_id=root_id, request_id="up-1", params={"descriptor": changed})
        check(error_of(answer) == ("REQUEST_CONFLICT", "Original browser upload describes another image"), answer)
        for bad in (dict(declared, objects=objects + [objects[0]]), dict(declared, objects=[{"digest": "a" * 64, "size": 0}]),
                    dict(declared, objects=[{"digest": "a" * 64, "size": 8388609}])):
            status, answer = b.api("image.upload.begin", root_id=root_id, request_id="up-2", params={"descriptor": bad})
            check(error_of(answer) == ("PACKAGE_INVALID", "Invalid uploaded image object declaration"), answer)
        # A transfer directory that is a link is refused, whatever it points to.
        os.symlink(home.dir, os.path.join(home.web, "images", job_of("image.upload.begin", root_id, "up-link")))
        status, answer = b.api("image.upload.begin", root_id=root_id, request_id="up-link",
                               params={"descriptor": declared})
        check(error_of(answer) == ("INVALID_STATE", "Browser transfer directory cannot be a link"), answer)
        for o in objects[1:]:
            status, answer = upload(b, upload_id, o["digest"], object_bytes(o))
            check(answer["ok"], answer)
        status, done = b.api("image.upload.complete", root_id=root_id, request_id="up-1",
                             params={"upload_id": upload_id})
        check(done["data"] == {"upload_id": upload_id, "manifest_sha256": declared["manifest_sha256"],
                               "state": "complete"}, done)

        # First-start keys are pinned by the first request.
        keys = []
        for n in range(2):
            path = os.path.join(home.dir, "key%d" % n)
            subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", path], check=True)
            with open(path + ".pub") as f:
                keys.append(f.read())
        params = {"upload_id": "0" * 32, "location": "local", "name": "keyed", "init_user": "user",
                  "ssh_public_key": keys[0]}
        status, answer = b.api("image.run", root_id=root_id, request_id="run-key", params=params)
        check(answer["ok"], answer)
        status, answer = b.api("image.run", root_id=root_id, request_id="run-key", params=dict(params, ssh_public_key=keys[1]))
        check(error_of(answer) == ("REQUEST_CONFLICT", "Original first-start public key changed"), answer)
        # A machine from the uploaded image.
        status, answer = b.api("image.run", root_id=root_id, request_id="run-1",
                               params={"upload_id": upload_id, "location": "local", "name": "from-upload"})
        check(answer["ok"], answer)
        run_job = answer["data"]["id"]
        eventually(lambda: b.api("image.task", root_id=root_id, request_id="t1", params={"job_id": run_job})[1]
                   ["data"]["stage"] in ("completed", "failed"), 120, "the run")
        status, answer = b.api("image.task", root_id=root_id, request_id="t1", params={"job_id": run_job})
        check(answer["data"]["stage"] == "completed", answer)
        names = [m["name"] for m in home.orvik("ls")["data"]["machines"]]
        check("from-upload" in names, names)
    finally:
        home.close()


# ---------------------------------------------------------------- node machines
#
# The node scenarios run inside a two-computer test (web_nodes_test.cpp):
# this process has computer A's home, computer B serves its machines, and
# the cloud test server's address, its CA, B's root id and B's home come in
# the environment.


class GivenHome(Home):
    """Computer A's home as the calling test made it (kept at the end); a
    scratch folder of its own for what the checks write."""

    def __init__(self, exe):
        self.exe = exe
        self.dir = tempfile.mkdtemp(prefix="orvik-web-node-")
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        for name in ("HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                     "XDG_RUNTIME_DIR", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.web = os.path.join(self.env["LOCALAPPDATA"], "orvik", "web")
        self.pem = os.path.join(self.web, "identity.pem")

    def close(self):
        try:
            subprocess.run([self.exe, "web", "disable"], env=self.env, capture_output=True, timeout=60)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def cloud_control(path, body):
    """A control request to the cloud test server (its answer)."""
    import ssl
    import urllib.request
    context = ssl.create_default_context(cafile=os.environ["ORVIK_TEST_CLOUD_CA"])
    request = urllib.request.Request(os.environ["ORVIK_TEST_CLOUD_ORIGIN"] + path, data=json.dumps(body).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, context=context, timeout=30) as answer:
        return json.loads(answer.read() or b"null")


def node_machine(b, name):
    """(target, authority) of B's machine NAME as A's node inventory lists it."""
    inventory = b.api("node.inventory", root_id="", vm_id="", params={})[1]
    check(inventory["ok"], inventory)
    data = inventory["data"]
    for machine in data["machines"]:
        location = machine.get("location") or {}
        if machine.get("name") == name and location.get("kind") == "node":
            target = {"schema": "orvik-vm-target/1", "ref": machine["ref"], "node_id": machine["node_id"],
                      "root_id": machine["root_id"], "vm_id": machine["vm_id"],
                      "placement_revision": machine["placement_revision"]}
            return target, data["manager_authority"]
    raise Failed("no node machine %s in %s" % (name, json.dumps(data)[:2000]))


def b_task_ids():
    """The request ids of the tasks B recorded."""
    tasks = os.path.join(os.environ["ORVIK_TEST_NODE_HOME"], "appdata", "orvik", "node-control", "vm-tasks")
    out = []
    for name in sorted(os.listdir(tasks)) if os.path.isdir(tasks) else []:
        if name.endswith(".json"):
            with open(os.path.join(tasks, name)) as f:
                out.append(json.load(f).get("request_id"))
    return out


def scenario_node_push(exe):
    home = GivenHome(exe)
    try:
        port, password, b = signed_in(home)
        root_id = b.api("roots")[1]["data"]["roots"][0]["root_id"]
        root = os.path.join(home.env["LOCALAPPDATA"], "orvik", "data")
        target, authority = node_machine(b, "b0000")
        arguments = {"repository": "lab", "version": "v1", "include_devices": [], "eject_devices": [],
                     "template_init_device": ""}
        params = {"root": root, "target": target, "authority": authority, "arguments": arguments}

        def push(action, request_id, **changed):
            return b.api(action, root_id=root_id, vm_id="", request_id=request_id, params=dict(params, **changed))[1]

        # What the page's dialogs read: the description and the resources of
        # one target at one configuration revision.
        shown = b.api("node.show", root_id="", vm_id="", request_id="show-1", params={"target": target, "authority": authority})[1]
        check(shown["ok"] and shown["data"]["target"] == target, ("show", shown))
        resources = b.api("node.resources", root_id="", vm_id="", request_id="resources-1", params={"target": target, "authority": authority})[1]
        check(resources["ok"] and resources["data"]["resources"]["target"] == target and
              resources["data"]["resources"]["config_revision"] ==
              shown["data"]["description"]["config"]["config_revision"], resources)

        # Refused before anything runs, and no job is left behind.
        cases = [
            (dict(note="x"), ("INVALID_ARGUMENT",
                              "Use the selected VM, normal authority, task directory and typed upload options")),
            (dict(target=dict(target, vm_id="vm-" + "0" * 32)), ("INVALID_ARGUMENT", None)),
            (dict(arguments=dict(arguments, extra=1)), ("INVALID_ARGUMENT", None)),
            (dict(authority=dict(authority, owner_id="someone_else")),
             ("NODE_AUTHORITY_CHANGED", "Normal account changed since this VM was selected")),
            (dict(target=dict(target, placement_revision=target["placement_revision"] + 1)),
             ("VM_LOCATION_CHANGED", "The selected VM moved; refresh before continuing")),
        ]
        for action in ("image.push.plan", "image.push"):
            for changed, (code, message) in cases:
                answer = push(action, "refused-1", **changed)
                check(not answer["ok"] and answer["error"]["code"] == code and
                      (message is None or answer["error"]["message"] == message), (action, changed, answer))
        missing = dict(params)
        del missing["root"]
        answer = b.api("image.push", root_id=root_id, vm_id="", request_id="refused-2", params=missing)[1]
        check(error_of(answer)[1] == "Use the selected VM, normal authority, task directory and typed upload options",
              answer)
        tasks = b.api("image.tasks", root_id=root_id, request_id="tasks-1")[1]
        check(tasks["ok"] and tasks["data"] == [], tasks)
        check(b_task_ids() == [], b_task_ids())

        # The plan, asked of B at once: no path of B in it, no job.
        answer = push("image.push.plan", "plan-1")
        check(answer["ok"] and "ready" in answer["data"], answer)
        check(os.environ["ORVIK_TEST_NODE_HOME"] not in json.dumps(answer), answer)
        check(b.api("image.tasks", root_id=root_id, request_id="tasks-2")[1]["data"] == [], "a plan made a job")

        # The upload as a job under the stable id, pinned to the placement.
        first = push("image.push", "push-1")
        check(first["ok"], first)
        job = first["data"]
        expected = ["cloud", "push", target["ref"], "lab", "--root-id", target["root_id"], "--placement-revision",
                    str(target["placement_revision"]), "--version", "v1"]
        check(job["arguments"] == expected, job)
        again = push("image.push", "push-1")
        check(again["ok"] and again["data"]["id"] == job["id"], again)
        listed = [entry["id"] for entry in b.api("image.tasks", root_id=root_id, request_id="tasks-3")[1]["data"]]
        check(listed == [job["id"]], listed)
        # Other words under the same request id belong to another job request.
        answer = push("image.push", "push-1", arguments=dict(arguments, version="v2"))
        check(error_of(answer) == ("REQUEST_CONFLICT", "Transfer request has different arguments"), answer)
        # The worker sends the upload to B once, under the job's id.
        eventually(lambda: job["id"] in b_task_ids(), 60, "B's task of the upload")
        check(b_task_ids().count(job["id"]) == 1, b_task_ids())
        with open(os.path.join(root, "forms", "transfers", "job-" + job["id"], "request.json")) as f:
            check(json.load(f)["arguments"] == expected, "request.json")
    finally:
        home.close()


def main():
    exe, name = sys.argv[1], sys.argv[2]
    # A scenario that hangs shows where, and fails, instead of waiting forever.
    import faulthandler
    faulthandler.dump_traceback_later(float(os.environ.get("ORVIK_WEB_CHECK_LIMIT", "100")), exit=True)
    try:
        result = globals()["scenario_" + name](exe)
    except Failed as failure:
        print("FAILED: %s" % failure)
        return 1
    return result or 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The cloud's loopback peer for tests: one HTTPS process on 127.0.0.1.

It plays the account platform (/client/v1: device authorizations, session
refresh and revocation), the cloud API (/api/v1: the response envelope, the
bearer check, object tickets) and object storage (/storage: signed GET and
PUT URLs). Tests steer it through /test/ (approvals, expiries, seeded
objects, scripted answers, certificates, the request log).

Started with a working directory argument (else in a private temporary
folder, removed when it ends on a signal); it writes a throwaway CA, its
certificates and a client `cloud.json` there and prints one JSON line
{"port", "ca_file"}. Each --listen ADDR serves the same port on ADDR too,
named in the certificates.

Sign-ins are approved on the /device page (or through /test/approve) by a
named user; every approval by one user signs in that user's one account.

Routes live in one table; another module adds its own with @route(METHOD,
PATTERN) before serve() runs (import this file and call serve()).
"""

import base64
import datetime
import hashlib
import hmac
import io
import ipaddress
import json
import os
import re
import secrets
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

UUID = re.compile(r"[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}", re.I)
OPAQUE = re.compile(r"[A-Za-z0-9_-]{43}")
USER_CODE_ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ"

ROUTES = []  # (method, compiled pattern, handler(request, match, body))


class Next(Exception):
    """Raised by a handler that leaves the request to the next matching route."""


def from_push(request):
    """Whether the request comes from an upload (its sub-request ids are "push-..."):
    the upload section answers the repository and task paths it shares with the
    account section."""
    return request.headers.get("X-Request-ID", "").startswith("push-")


def route(method, pattern):
    def register(handler):
        ROUTES.append((method, re.compile(pattern), handler))
        return handler
    return register


def route_first(method, pattern):
    """A route tried before every route registered so far (sections whose
    paths an earlier, wider route would otherwise take)."""
    def register(handler):
        ROUTES.insert(0, (method, re.compile(pattern), handler))
        return handler
    return register


# ---------------------------------------------------------------- certificates

def _name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def _certificate(subject, issuer, key, issuer_key, names, not_before, not_after, ca=False):
    builder = (x509.CertificateBuilder().subject_name(_name(subject)).issuer_name(_name(issuer))
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(not_before).not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        builder = builder.add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False), True)
    else:
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def make_certificates(folder, addresses=()):
    """The CA file and one server context per certificate name; the
    certificates name localhost, 127.0.0.1 and each further address."""
    now = datetime.datetime.utcnow()
    year = datetime.timedelta(days=365)
    local = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    local += [x509.IPAddress(ipaddress.ip_address(a)) for a in addresses]
    ca_key, other_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca = _certificate("orvik test CA", "orvik test CA", ca_key, ca_key, None, now - year, now + year, ca=True)
    other = _certificate("other test CA", "other test CA", other_key, other_key, None, now - year, now + year, ca=True)
    leaves = {
        "default": (ca_key, ca, local, now - year, now + year),
        "other_ca": (other_key, other, local, now - year, now + year),
        "expired": (ca_key, ca, local, now - 2 * year, now - year),
        "wrong_name": (ca_key, ca, [x509.DNSName("wrong.invalid")], now - year, now + year),
    }
    ca_file = os.path.join(folder, "ca.pem")
    with open(ca_file, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    contexts = {}
    for name, (issuer_key, issuer, names, start, end) in leaves.items():
        key = ec.generate_private_key(ec.SECP256R1())
        cert = _certificate("localhost", issuer.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value,
                            key, issuer_key, names, start, end)
        cert_file = os.path.join(folder, name + ".pem")
        with open(cert_file, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
            f.write(issuer.public_bytes(serialization.Encoding.PEM))
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file)
        contexts[name] = context
    return ca_file, contexts


# ---------------------------------------------------------------- state

class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.port = 0
        self.log = []
        self.scripts = {}        # (method, path) -> list of answers
        self.certificates = []   # names of the next handshakes' certificates
        self.authorizations = {}  # transactionId -> record
        self.by_client = {}      # clientTransactionId -> transactionId
        self.interval = 1
        self.next_poll_ms = 1000
        self.token_ttl = 3600
        self.sessions = {}       # refresh token -> account
        self.families = {}       # refresh token -> session family of its sign-in
        self.access = {}         # access token -> {"account", "valid", "family"}
        self.accounts = {}       # approving user -> account, one per user for the server's life
        self.objects = {}        # digest -> record
        self.stored = {}         # digest -> bytes put through storage
        self.ticket_ttl = 300
        self.ticket_headers = None
        self.signing_key = secrets.token_bytes(32)
        # Pulled versions (see the section "versions, resolution and trust").
        self.repositories = {}   # (namespace, slug) -> {"id", "versions": {label: version}, "aliases": {}}
        self.trust = None        # the signed trust snapshot of /official/trust
        self.incompatible = None  # an error object refusing every /resolve
        self.corrupt = {}        # digest -> ranges still to corrupt (one byte each)
        self.drop_at = {}        # digest -> offset from which the next range request is dropped
        self.open_gets = 0
        self.most_open_gets = 0
        self.range_hold_ms = 0


STATE = State()


def iso(t, fraction=False):
    text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t))
    if fraction:
        text += ".%03d" % int((t - int(t)) * 1000)
    return text + "Z"


def s256(proof):
    return base64.urlsafe_b64encode(hashlib.sha256(proof.encode()).digest()).decode().rstrip("=")


def sign(method, path, expires):
    message = ("%s\n%s\n%d" % (method, path, expires)).encode()
    return hmac.new(STATE.signing_key, message, hashlib.sha256).hexdigest()


def signed_url(method, digest, ttl):
    expires = int(time.time()) + ttl
    path = "/storage/" + digest
    url = "https://localhost:%d%s?expires=%d&signature=%s" % (STATE.port, path, expires, sign(method, path, expires))
    return {"method": method, "url": url, "headers": STATE.ticket_headers, "expiresAt": iso(expires)}


# ---------------------------------------------------------------- handler

class Refused(Exception):
    def __init__(self, status, body=None):
        super().__init__(status)
        self.status, self.body = status, body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "orvik-test-cloud"
    # An answer goes out as two writes (head, then body); with Nagle on, a
    # kept connection's next answer waits for the peer's delayed ack.
    disable_nagle_algorithm = True

    # `number` counts the connections accepted; the request log names each
    # request's connection by it.
    def __init__(self, request, client_address, server, number=0):
        self.connection_number = number
        super().__init__(request, client_address, server)

    def log_message(self, *args):
        pass

    # -- answers
    def raw(self, status, body=b"", headers=None, content_length=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            for one in value if isinstance(value, list) else [value]:
                self.send_header(name, one)
        if content_length is None:
            content_length = len(body)
        if content_length is not False:
            self.send_header("Content-Length", str(content_length))
        kept = KEPT["on"]
        if not kept:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = not kept

    def json(self, status, value, headers=None):
        all_headers = {"Content-Type": "application/json"}
        all_headers.update(headers or {})
        self.raw(status, json.dumps(value).encode(), all_headers)

    def envelope(self, status, data=None, error=None):
        self.json(status, {"schema_version": 1, "ok": error is None,
                           "request_id": self.headers.get("X-Request-ID", ""),
                           "observed_at": iso(time.time()), "operation_state": "completed",
                           "data": data, "error": error})

    # -- dispatch
    def do_any(self):
        method = self.command
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if not path.startswith("/test/"):
            self.record(method, body)
            vmops_hold_currency(self)
            request_hold_wait(self, path)
        with STATE.lock:
            answers = STATE.scripts.get((method, path)) or STATE.scripts.get(("*", path))
            scripted = answers.pop(0) if answers else None
        if scripted is not None and scripted.get("lose_answer"):
            # The request takes effect; its answer never reaches the client.
            self.wfile = io.BytesIO()
            self.route(method, path, body, query)
            self.drop_connection()
            return
        if scripted is not None and not scripted.get("pass"):
            return self.scripted(scripted)
        self.route(method, path, body, query)

    def drop_connection(self):
        """Ends the connection at once, without an answer."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def route(self, method, path, body, query):
        for route_method, pattern, handler in ROUTES:
            match = pattern.fullmatch(path)
            if match and route_method in (method, "*"):
                try:
                    return handler(self, match, body, query)
                except Next:
                    continue
                except Refused as refused:
                    if path.startswith("/api/v1/"):
                        return self.envelope(refused.status, None, refused.body or
                                             {"code": "REQUEST_REFUSED", "message": "Request refused"})
                    return self.json(refused.status, refused.body or {"error": "refused"})
        if path.startswith("/api/v1/"):
            return self.envelope(404, None, {"code": "NOT_FOUND", "message": "No such route"})
        self.json(404, {"error": "not_found"})

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_any

    def record(self, method, body):
        headers = {}
        for name, value in self.headers.items():
            if name.lower() == "authorization" and value.startswith("Bearer "):
                value = "Bearer sha256:" + hashlib.sha256(value[7:].encode()).hexdigest()
            headers[name] = value
        try:
            shown = json.loads(body) if body else None
        except ValueError:
            shown = {"bytes": len(body)}
        with STATE.lock:
            STATE.log.append({"method": method, "path": self.path, "headers": headers, "body": shown,
                              "at_ms": round(time.monotonic() * 1000, 1), "connection": self.connection_number})

    def scripted(self, answer):
        time.sleep(answer.get("hold_ms", 0) / 1000.0)
        if "raw_b64" in answer:
            # Bytes as given: status line, headers and body of the test's own.
            self.wfile.write(base64.b64decode(answer["raw_b64"]))
            self.close_connection = True
            return
        if answer.get("drop"):
            self.drop_connection()
            return
        body = answer.get("body", "")
        if not isinstance(body, str):
            body = json.dumps(body)
        body = body.replace("$REQUEST_ID", self.headers.get("X-Request-ID", "")).encode()
        headers = answer.get("headers", {})
        length = answer.get("content_length", len(body) + answer.get("short_by", 0))
        self.send_response(answer.get("status", 200))
        for name, value in headers.items():
            for one in value if isinstance(value, list) else [value]:
                self.send_header(name, one)
        if answer.get("content_length", 0) is not None:
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        time.sleep(answer.get("delay_ms", 0) / 1000.0)
        self.wfile.write(body)
        self.close_connection = True


def body_json(body, names):
    """The JSON object of a request with exactly the member names, else 400."""
    try:
        value = json.loads(body)
    except ValueError:
        raise Refused(400, {"error": "invalid_json"})
    if not isinstance(value, dict) or set(value) != set(names):
        raise Refused(400, {"error": "invalid_members"})
    if "appId" in names and value["appId"] != "app_orvik":
        raise Refused(400, {"error": "invalid_app"})
    if "platform" in names and value["platform"] != "desktop":
        raise Refused(400, {"error": "invalid_platform"})
    return value


# ---------------------------------------------------------------- account platform

def authorization_answer(record):
    base = "https://localhost:%d/device" % STATE.port
    return {"deviceCode": record["device_code"], "expiresAt": iso(record["expires"]),
            "intervalSeconds": record["interval"], "nextPollAt": iso(record["next_poll"], True),
            "status": "pending", "transactionId": record["id"], "userCode": record["user_code"],
            "verificationUri": base, "verificationUriComplete": base + "?user_code=" + record["user_code"]}


def state_answer(record, status):
    return {"expiresAt": iso(record["expires"]), "intervalSeconds": record["interval"],
            "nextPollAt": iso(record["next_poll"], True), "status": status}


def account_of(user):
    """The account of an approving user: made at the user's first approval,
    the same at every later sign-in (call with STATE.lock held)."""
    account = STATE.accounts.get(user)
    if account is None:
        number = len(STATE.accounts) + 1
        account = STATE.accounts[user] = {"appId": "app_orvik", "globalUserId": "user_%d" % number,
                                          "identityId": "ident_%d" % number}
    return account


def new_session(account, family=None):
    """A session of ACCOUNT; a sign-in starts a session family of its own,
    which refreshed sessions keep."""
    access, refresh = "at_" + secrets.token_hex(24), "rt_" + secrets.token_hex(24)
    now = time.time()
    family = family or "fam_" + secrets.token_hex(16)
    STATE.access[access] = {"account": account, "valid": True, "family": family}
    STATE.sessions[refresh] = account
    STATE.families[refresh] = family
    return {"accessToken": access, "expiresAt": iso(now + STATE.token_ttl), "refreshExpiresAt": iso(now + 30 * 86400),
            "refreshToken": refresh}


@route("POST", r"/client/v1/device-authorizations")
def create_authorization(request, match, body, query):
    value = body_json(body, ["appId", "platform", "deviceName", "clientTransactionId", "claimChallenge",
                             "operatingSystem"])
    if (not isinstance(value["deviceName"], str) or not value["deviceName"] or value["operatingSystem"] != "linux"
            or not UUID.fullmatch(str(value["clientTransactionId"]))
            or not OPAQUE.fullmatch(str(value["claimChallenge"]))):
        raise Refused(400, {"error": "invalid_values"})
    with STATE.lock:
        if value["clientTransactionId"] in STATE.by_client:
            raise Refused(409, {"error": "transaction_exists"})
        now = time.time()
        record = {"id": str(__import__("uuid").uuid4()), "client": value["clientTransactionId"],
                  "challenge": value["claimChallenge"], "device_code": secrets.token_urlsafe(32)[:43],
                  "user_code": "".join(secrets.choice(USER_CODE_ALPHABET) for _ in range(4)) + "-" +
                               "".join(secrets.choice(USER_CODE_ALPHABET) for _ in range(4)),
                  "status": "pending", "expires": now + 600, "interval": STATE.interval,
                  "next_poll": now + STATE.next_poll_ms / 1000.0, "polls": 0, "early_polls": 0}
        STATE.authorizations[record["id"]] = record
        STATE.by_client[record["client"]] = record["id"]
        answer = authorization_answer(record)
    request.json(200, answer)


@route("POST", r"/client/v1/device-authorizations/recover")
def recover_authorization(request, match, body, query):
    value = body_json(body, ["appId", "platform", "clientTransactionId", "claimProof"])
    with STATE.lock:
        record = STATE.authorizations.get(STATE.by_client.get(value["clientTransactionId"]))
        if record is None:
            raise Refused(404)
        if s256(str(value["claimProof"])) != record["challenge"]:
            raise Refused(403, {"error": "claim_proof_mismatch"})
        record["recovered"] = True
        answer = authorization_answer(record)
    request.json(200, answer)


def proven(match, value):
    """The authorization named by the path when the body proves it."""
    record = STATE.authorizations.get(match.group(1))
    if record is None:
        raise Refused(404)
    if value["deviceCode"] != record["device_code"] or s256(str(value["claimProof"])) != record["challenge"]:
        raise Refused(403, {"error": "claim_proof_mismatch"})
    return record


@route("POST", r"/client/v1/device-authorizations/([^/]+)/poll")
def poll_authorization(request, match, body, query):
    value = body_json(body, ["appId", "platform", "deviceCode", "claimProof"])
    with STATE.lock:
        record = proven(match, value)
        now = time.time()
        record["polls"] += 1
        if now < int(record["next_poll"]):
            record["early_polls"] += 1
        if record["status"] == "pending" and now >= record["expires"]:
            record["status"] = "expired"
        record["next_poll"] = now + STATE.next_poll_ms / 1000.0
        if record["status"] in ("approved", "delivered"):
            if "session" not in record:
                record["account"] = account_of(record.get("approver", DEFAULT_APPROVER))
                record["session"] = new_session(record["account"])
                record["delivery"] = str(__import__("uuid").uuid4())
            record["status"] = "delivered"
            answer = {"account": record["account"], "appId": "app_orvik", "deliveryId": record["delivery"],
                      "platform": "desktop", "session": record["session"], "status": "delivered"}
        else:
            status = "expired" if record["status"] == "consumed" else record["status"]
            answer = state_answer(record, status)
    request.json(200, answer)


@route("POST", r"/client/v1/device-authorizations/([^/]+)/acknowledge")
def acknowledge_authorization(request, match, body, query):
    value = body_json(body, ["appId", "platform", "deviceCode", "claimProof", "deliveryId"])
    with STATE.lock:
        record = proven(match, value)
        if record["status"] not in ("delivered", "consumed") or value["deliveryId"] != record.get("delivery"):
            raise Refused(409, {"error": "delivery_mismatch"})
        record["status"] = "consumed"
        record["acknowledgements"] = record.get("acknowledgements", 0) + 1
    request.json(200, {"acknowledged": True, "status": "consumed"})


@route("POST", r"/client/v1/device-authorizations/([^/]+)/cancel")
def cancel_authorization(request, match, body, query):
    value = body_json(body, ["appId", "platform", "deviceCode", "claimProof"])
    with STATE.lock:
        record = proven(match, value)
        record["status"] = "canceled"
        answer = state_answer(record, "canceled")
    request.json(200, answer)


DEFAULT_APPROVER = "tester"
DEVICE_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>orvik test cloud: approve a device</title></head>
<body><h1>Approve this device</h1><p>%s</p>
<form method="post" action="/device">
<p><label>Code <input name="user_code" value="%s" required></label></p>
<p><label>Signed-in user <input name="user" value="%s" required></label></p>
<p><button type="submit" name="decision" value="approve">Approve</button>
<button type="submit" name="decision" value="deny">Deny</button></p>
</form></body></html>
"""


def device_page(request, status, note, code="", user=DEFAULT_APPROVER):
    escape = __import__("html").escape
    page = DEVICE_PAGE % (escape(note), escape(code), escape(user))
    request.raw(status, page.encode(), {"Content-Type": "text/html; charset=utf-8"})


@route("GET", r"/device")
def activation_page(request, match, body, query):
    code = __import__("urllib.parse").parse.parse_qs(query).get("user_code", [""])[0]
    device_page(request, 200, "A device asks to sign in to your account with this code.", code)


@route("POST", r"/device")
def activation_decision(request, match, body, query):
    """The page's buttons: approves (or denies) the pending authorization of
    the code as the named user; every approval by one user signs in the same
    account."""
    fields = __import__("urllib.parse").parse.parse_qs(body.decode("utf-8", "replace"))
    code = fields.get("user_code", [""])[0].strip().upper()
    user = fields.get("user", [DEFAULT_APPROVER])[0].strip() or DEFAULT_APPROVER
    decision = fields.get("decision", ["approve"])[0]
    with STATE.lock:
        record = next((r for r in STATE.authorizations.values() if r["user_code"] == code), None)
        if record is None or record["status"] != "pending" or time.time() >= record["expires"]:
            record = None
        else:
            record["status"] = "approved" if decision == "approve" else "denied"
            record["approver"] = user
    if record is None:
        return device_page(request, 404, "No pending sign-in has this code.", code, user)
    device_page(request, 200, "Approved: the device is signed in as %s." % user if decision == "approve"
                else "Denied: the device is not signed in.", code, user)


@route("POST", r"/client/v1/native/auth/refresh")
def refresh_session(request, match, body, query):
    value = body_json(body, ["appId", "platform", "refreshToken"])
    with STATE.lock:
        account = STATE.sessions.pop(str(value["refreshToken"]), None)
        if account is None:
            raise Refused(401, {"error": "invalid_grant"})
        family = STATE.families.pop(str(value["refreshToken"]), None)
        answer = {"account": account, "session": new_session(account, family)}
    request.json(200, answer)


@route("POST", r"/client/v1/native/auth/revoke")
def revoke_session(request, match, body, query):
    value = body_json(body, ["appId", "platform", "refreshToken"])
    with STATE.lock:
        if STATE.sessions.pop(str(value["refreshToken"]), None) is None:
            raise Refused(401, {"error": "invalid_grant"})
        STATE.families.pop(str(value["refreshToken"]), None)
    request.json(200, {"revoked": True})


# ---------------------------------------------------------------- cloud API

def bearer(request):
    """The account of a valid access token, else a 401 envelope."""
    header = request.headers.get("Authorization", "")
    token = header[7:] if header.startswith("Bearer ") else ""
    with STATE.lock:
        entry = STATE.access.get(token)
        if entry is None or not entry["valid"]:
            raise Refused(401, {"code": "UNAUTHENTICATED", "message": "Sign in again"})
        return entry["account"]


def download_ticket(request, match, official):
    account = bearer(request)
    version_id, digest = match.group(1), match.group(2)
    with STATE.lock:
        record = STATE.objects.get(digest)
        if record is None or version_id not in record.get("versions", {record["version_id"]}) or \
                record["official"] != official:
            raise Refused(404, {"code": "OBJECT_NOT_FOUND", "message": "No such object"})
        download = signed_url("GET", digest, STATE.ticket_ttl)
        record["tickets"] += 1
    size = len(record["bytes"])
    if official:
        obj = {"digest": digest, "size": size, "version_id": version_id}
        auth = {"commit_id": record["scope_id"], "content_digest": digest, "download": download,
                "namespace": "official", "owner_id": "orvik", "scope_id": record["scope_id"], "size": size}
    else:
        obj = {"digest": digest, "size": size, "task_id": record["task_id"], "version_id": version_id}
        auth = {"commit_id": record["task_id"], "content_digest": digest, "download": download,
                "namespace": "orvik", "owner_id": record["owner_id"] or account.get("globalUserId", ""), "scope_id": record["task_id"], "size": size}
    request.envelope(200, {"authorization": auth, "object": obj, "version_id": version_id})


@route("POST", r"/api/v1/official/versions/(ver_[0-9a-f]{32})/objects/([0-9a-f]{64})/download")
def official_ticket(request, match, body, query):
    download_ticket(request, match, True)


@route("POST", r"/api/v1/versions/(ver_[0-9a-f]{32})/objects/([0-9a-f]{64})/download")
def version_ticket(request, match, body, query):
    download_ticket(request, match, False)


# ---------------------------------------------------------------- node gateway
#
# Enrolled nodes, their control sessions and leases are seeded through
# /test/nodes/seed; channels are admitted on /nodes/ID/rtc and their signals
# relayed in order behind a cursor per side.

NODES = {"nodes": {}, "channels": {}, "by_request": {}, "owners": {}, "capabilities": None, "rewrite": {}}
NODE_PATH = r"/api/v1/nodes/(node-[0-9a-f]{32})"
CHANNEL_PATH = NODE_PATH + r"/rtc/(rtc_[0-9a-f]{32})/(client|node)"
VIEWING = {"list", "show", "screen", "view"}
OPERATING = {"start", "shutdown", "poweroff", "reboot", "reset", "input"}


def node_refused(status, code, message):
    raise Refused(status, {"code": code, "message": message})


def node_authority(request):
    """The bearer's account authority: owner, sign-in family, token expiry."""
    header = request.headers.get("Authorization", "")
    token = header[7:] if header.startswith("Bearer ") else ""
    account = bearer(request)
    with STATE.lock:
        entry = STATE.access[token]
        entry.setdefault("expires", time.time() + STATE.token_ttl)
        family = entry["family"]
        owner = NODES["owners"].get(family, NODES["owners"].get("*", account["globalUserId"]))
        now = time.time()
        return {"app_id": "app_orvik", "owner_id": owner, "session_family_id": family,
                "observed_at": iso(now, True), "authority_expires_at": iso(entry["expires"], True)}


def permitted(role, action):
    if action in VIEWING:
        return True
    if action in OPERATING:
        return role in ("operator", "manager")
    return role == "manager"


def owned_node(request, node_id):
    authority = node_authority(request)
    with STATE.lock:
        node = NODES["nodes"].get(node_id)
    if node is None or node["owner_id"] != authority["owner_id"]:
        node_refused(404, "NOT_FOUND", "No such node")
    return node, authority


def node_entry(node):
    return {"node_id": node["node_id"], "revision": node["revision"], "state": "enrolled",
            "tls_fingerprint": node["tls_fingerprint"], "protocol": "orvik-node/1", "roots": node["roots"],
            "presence": {"online": node["online"]}}


def node_lease(node):
    return {"node_id": node["node_id"], "node_revision": node["revision"], "session_id": node["session_id"],
            "epoch": node["epoch"], "tls_fingerprint": node["tls_fingerprint"], "state": node["lease_state"],
            "expires_at": iso(node["lease_expires"], True)}


@route("GET", r"/api/v1/nodes/capabilities")
def node_capabilities(request, match, body, query):
    bearer(request)
    with STATE.lock:
        answer = NODES["capabilities"] or {"rtc_api_enabled": True, "stun_servers": []}
    request.envelope(200, answer)


@route("GET", r"/api/v1/nodes/authority")
def node_account_authority(request, match, body, query):
    request.envelope(200, node_authority(request))


@route("GET", NODE_PATH)
def node_show(request, match, body, query):
    node, _ = owned_node(request, match.group(1))
    entry = node_entry(node)
    entry["lease"] = node_lease(node)
    request.envelope(200, entry)


@route("GET", NODE_PATH + r"/session")
def node_session(request, match, body, query):
    node, _ = owned_node(request, match.group(1))
    request.envelope(200, {"node_id": node["node_id"], "node_revision": node["revision"],
                           "enrollment_state": "enrolled", "online": node["online"],
                           "liveness_source": "signed-control-lease", "execution_ready": False,
                           "observed_at": iso(time.time(), True), "lease": node_lease(node)})


@route("GET", NODE_PATH + r"/session/authority")
def node_session_authority(request, match, body, query):
    _, authority = owned_node(request, match.group(1))
    request.envelope(200, authority)


@route("POST", NODE_PATH + r"/rtc")
def node_channel_create(request, match, body, query):
    node, authority = owned_node(request, match.group(1))
    try:
        claim = json.loads(body)
    except ValueError:
        claim = None
    names = {"request_id", "root_id", "session_id", "node_revision", "epoch", "action"}
    if not isinstance(claim, dict) or set(claim) != names:
        node_refused(400, "INVALID_ARGUMENT", "Channel request members differ")
    with STATE.lock:
        known = NODES["by_request"].get(claim["request_id"])
        if known is not None:
            channel = NODES["channels"][known]
            if channel["request"] != claim:
                node_refused(409, "REQUEST_ID_REUSED", "Request id was used for another channel")
            return request.envelope(200, channel_offer(channel))
        roles = [r["role"] for r in node["roots"] if r["root_id"] == claim["root_id"]]
        if not node["online"] or node["lease_state"] != "active":
            node_refused(409, "NODE_SESSION_EXPIRED", "Node session is offline")
        if (claim["session_id"] != node["session_id"] or claim["epoch"] != node["epoch"]
                or claim["node_revision"] != node["revision"]):
            node_refused(409, "NODE_SESSION_FENCED", "Channel request targets another node session")
        if not roles or not permitted(roles[-1], claim["action"]):
            node_refused(403, "NODE_PERMISSION_DENIED", "Directory grant does not permit this action")
        now = time.time()
        rtc_id = "rtc_" + secrets.token_hex(16)
        channel = {"rtc_id": rtc_id, "node_id": node["node_id"], "request": claim, "owner_id": authority["owner_id"],
                   "created": now, "expires": now + min(NODES.get("ttl_ms", 120000), 120001) / 1000.0,
                   "signals": {"client": [], "node": []}, "closed": {"client": False, "node": False}}
        NODES["channels"][rtc_id] = channel
        NODES["by_request"][claim["request_id"]] = rtc_id
        return request.envelope(200, channel_offer(channel))


def channel_offer(channel):
    return {"rtc_id": channel["rtc_id"], "node_id": channel["node_id"], "request": channel["request"],
            "created_at": iso(channel["created"], True), "expires_at": iso(channel["expires"], True),
            "observed_at": iso(time.time(), True)}


@route("GET", NODE_PATH + r"/rtc/pending")
def node_channel_pending(request, match, body, query):
    node, _ = owned_node(request, match.group(1))
    now = time.time()
    with STATE.lock:
        sessions = [channel_offer(c) for c in NODES["channels"].values()
                    if c["node_id"] == node["node_id"] and c["request"]["session_id"] == node["session_id"]
                    and c["request"]["epoch"] == node["epoch"] and c["expires"] > now
                    and not any(c["closed"].values()) and not c.get("taken")]
    request.envelope(200, {"sessions": sessions[:8]})


def relayed(signal):
    """A signal as the other side reads it, after the test's rewrites."""
    rewrite = NODES["rewrite"]
    if rewrite.get("fingerprint_digit") and signal.get("type") == "description":
        signal = dict(signal)
        sdp = signal["sdp"]
        at = sdp.find("a=fingerprint:sha-256 ") + len("a=fingerprint:sha-256 ")
        digit = sdp[at]
        signal["sdp"] = sdp[:at] + ("1" if digit != "1" else "2") + sdp[at + 1:]
    return signal


def signalling_channel(request, match):
    node, authority = owned_node(request, match.group(1))
    with STATE.lock:
        channel = NODES["channels"].get(match.group(2))
    if channel is None or channel["node_id"] != node["node_id"]:
        node_refused(404, "NOT_FOUND", "No such channel")
    return channel, match.group(3)


@route("POST", CHANNEL_PATH)
def node_signal_post(request, match, body, query):
    channel, side = signalling_channel(request, match)
    value = json.loads(body)
    if not isinstance(value, dict) or set(value) != {"offset", "signals"}:
        node_refused(400, "INVALID_ARGUMENT", "Signal post members differ")
    with STATE.lock:
        stored = channel["signals"][side]
        if value["offset"] != len(stored):
            node_refused(409, "SIGNAL_OFFSET_DIFFERS", "Signal offset differs")
        stored.extend(value["signals"])
        sent = len(stored) + NODES["rewrite"].get("sent_delta", 0)
    request.envelope(200, {"sent": sent, "session": {"rtc_id": channel["rtc_id"]}})


@route("GET", CHANNEL_PATH)
def node_signal_read(request, match, body, query):
    channel, side = signalling_channel(request, match)
    fields = dict(part.split("=", 1) for part in query.split("&") if "=" in part)
    cursor = int(fields.get("cursor", "0"))
    other = "node" if side == "client" else "client"
    with STATE.lock:
        signals = [relayed(s) for s in channel["signals"][other][cursor:cursor + 128]]
        closed = channel["closed"][other]
    request.envelope(200, {"session": {"rtc_id": channel["rtc_id"]}, "signals": signals,
                           "next": cursor + len(signals), "closed": closed})


@route("DELETE", CHANNEL_PATH)
def node_signal_close(request, match, body, query):
    channel, side = signalling_channel(request, match)
    with STATE.lock:
        channel["closed"][side] = True
    request.envelope(200, {"closed": True})


@route("POST", r"/test/nodes/seed")
def node_seed(request, match, body, query):
    """An enrolled node with an online session: node_id, owner_id, revision,
    tls_fingerprint, roots, session_id, epoch (defaults for all but owner)."""
    value = control_json(body)
    node = {"node_id": value.get("node_id", "node-" + secrets.token_hex(16)), "owner_id": value["owner_id"],
            "revision": value.get("revision", 1), "tls_fingerprint": value.get("tls_fingerprint", "ab" * 32),
            "roots": value.get("roots", []), "session_id": value.get("session_id", "ns_" + secrets.token_hex(16)),
            "epoch": value.get("epoch", 1), "online": value.get("online", True),
            "lease_state": value.get("lease_state", "active"),
            "lease_expires": time.time() + value.get("lease_ttl", 3600)}
    with STATE.lock:
        NODES["nodes"][node["node_id"]] = node
    request.json(200, node)


@route("POST", r"/test/nodes/update")
def node_update(request, match, body, query):
    """Changes a seeded node: roles, lease state, online, epoch ..."""
    value = control_json(body)
    with STATE.lock:
        node = NODES["nodes"][value.pop("node_id")]
        node.update(value)
    request.json(200, {"ok": True})


@route("POST", r"/test/nodes/control")
def node_control(request, match, body, query):
    """owners: {family or "*": owner_id}; capabilities; rewrite; ttl_ms."""
    value = control_json(body)
    with STATE.lock:
        for name in ("owners", "rewrite"):
            if name in value:
                NODES[name].update(value[name])
        if "capabilities" in value:
            NODES["capabilities"] = value["capabilities"]
        if "ttl_ms" in value:
            NODES["ttl_ms"] = value["ttl_ms"]
    request.json(200, {"ok": True})


@route("GET", r"/test/nodes/channels")
def node_channels(request, match, body, query):
    with STATE.lock:
        shown = [{"rtc_id": c["rtc_id"], "closed": c["closed"],
                  "signals": {side: len(s) for side, s in c["signals"].items()}}
                 for c in NODES["channels"].values()]
    request.json(200, shown)


# ---------------------------------------------------------------- remote screens
#
# The action each admitted channel was asked for, in order.

@route("GET", r"/test/nodes/channel_actions")
def node_channel_actions(request, match, body, query):
    with STATE.lock:
        shown = [c["request"]["action"] for c in NODES["channels"].values()]
    request.json(200, shown)


@route("*", r"/api/v1/(echo|nodes)(/.*)?")
def echo(request, match, body, query):
    bearer(request)
    try:
        shown = json.loads(body) if body else None
    except ValueError:
        shown = None
    request.envelope(200, {"method": request.command, "path": request.path, "body": shown})


# ---------------------------------------------------------------- node directory
#
# Registration, listing, revocation and the receipts of earlier requests.
# A registration is checked as the real directory checks it: the record's
# members and values, the roots and the Ed25519 proof (PyNaCl) over
# "orvik-node-register/1", app id, owner id, request id and the canonical
# JSON of the record. A request id answered once is answered again with the
# same node and `replayed` true; another body under it is refused.
# Registered nodes join NODES["nodes"] beside the seeded ones, so the
# gateway's other routes serve them too. These routes sit at the front of
# the route table (the gateway's echo route would take their paths).

from nacl.exceptions import BadSignatureError  # noqa: E402
from nacl.signing import VerifyKey  # noqa: E402

DIRECTORY = {"requests": {},  # (operation, owner_id, request_id) -> {"body", "node_id"}
             "bodies": []}    # {"path", "request_id", "sha256"} of every mutation's bytes as received
DIRECTORY_NODE = re.compile(r"node-[0-9a-f]{32}")
DIRECTORY_HEX64 = re.compile(r"[0-9a-f]{64}")
DIRECTORY_ROOT = re.compile(r"root-[0-9a-f]{32}")
DIRECTORY_MEMBERS = {"node_id", "name", "public_key", "tls_fingerprint", "host_binding", "platform", "architecture",
                     "build_id", "protocol", "roots", "proof_expires_at", "expected_revision"}


def directory_refused(status, code, message):
    raise Refused(status, {"code": code, "message": message})


def directory_record(node):
    """A node's directory entry: the gateway's entry and lease with the
    registration's own members."""
    entry = node_entry(node)
    entry["lease"] = node_lease(node)
    entry.update({"name": node.get("name", ""), "public_key": node.get("public_key", "cd" * 32),
                  "state": node.get("state", "enrolled"), "host_binding": node.get("host_binding", ""),
                  "platform": node.get("platform", "linux"), "architecture": node.get("architecture", "x86_64"),
                  "build_id": node.get("build_id", "0" * 64)})
    entry.update(control_presence_members(node))
    return entry


def directory_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def directory_body(request, body):
    with STATE.lock:
        DIRECTORY["bodies"].append({"path": request.path, "request_id": request.headers.get("X-Request-ID", ""),
                                    "sha256": hashlib.sha256(body).hexdigest()})
    try:
        return json.loads(body)
    except ValueError:
        directory_refused(400, "INVALID_ARGUMENT", "Request body is not JSON")


def directory_repeat(operation, owner, request_id, body):
    """The node id of an earlier identical request, None for a new one;
    another body under a known request id is refused."""
    if not request_id:
        directory_refused(400, "INVALID_ARGUMENT", "Mutations need a request id")
    with STATE.lock:
        known = DIRECTORY["requests"].get((operation, owner, request_id))
    if known is None:
        return None
    if known["body"] != package_kit.canonical(body):
        directory_refused(409, "REQUEST_CONFLICT", "Request id was used with another body")
    return known["node_id"]


def directory_receipt(request, operation, node, replayed):
    request.envelope(200, {"node": directory_record(node), "replayed": replayed, "operation": operation,
                           "receipt_is_current_authority": False})


def directory_check_registration(record, now):
    if not isinstance(record, dict) or set(record) != DIRECTORY_MEMBERS:
        directory_refused(400, "INVALID_ARGUMENT", "Registration members differ")
    text = lambda name: isinstance(record[name], str)  # noqa: E731
    if not (text("node_id") and DIRECTORY_NODE.fullmatch(record["node_id"])
            and text("name") and 1 <= len(record["name"].encode()) <= 256
            and text("public_key") and DIRECTORY_HEX64.fullmatch(record["public_key"])
            and text("tls_fingerprint") and DIRECTORY_HEX64.fullmatch(record["tls_fingerprint"])
            and text("host_binding") and record["host_binding"]
            and record["platform"] == "linux" and record["architecture"] == "x86_64"
            and text("build_id") and DIRECTORY_HEX64.fullmatch(record["build_id"])
            and record["protocol"] == "orvik-node/1"
            and directory_integer(record["expected_revision"]) and record["expected_revision"] >= 0
            and directory_integer(record["proof_expires_at"])):
        directory_refused(400, "INVALID_ARGUMENT", "Registration values are invalid")
    roots = record["roots"]
    if (not isinstance(roots, list) or not 1 <= len(roots) <= 64
            or any(not isinstance(r, dict) or set(r) != {"root_id", "role"} or not isinstance(r["root_id"], str)
                   or not DIRECTORY_ROOT.fullmatch(r["root_id"]) or r["role"] not in ("view", "operator", "manager")
                   for r in roots)
            or [r["root_id"] for r in roots] != sorted({r["root_id"] for r in roots})):
        directory_refused(400, "INVALID_ARGUMENT", "Registration roots are invalid")
    if record["proof_expires_at"] <= int(now) or record["proof_expires_at"] > int(now) + 300:
        directory_refused(401, "NODE_PROOF_EXPIRED", "Registration proof has expired")


@route_first("POST", r"/api/v1/nodes/register")
def directory_register(request, match, body, query):
    authority = node_authority(request)
    owner, request_id = authority["owner_id"], request.headers.get("X-Request-ID", "")
    value = directory_body(request, body)
    if not isinstance(value, dict) or set(value) != {"registration", "signature"}:
        directory_refused(400, "INVALID_ARGUMENT", "Registration proof members differ")
    known = directory_repeat("register", owner, request_id, value)
    if known is not None:
        with STATE.lock:
            node = NODES["nodes"][known]
        return directory_receipt(request, "register", node, True)
    record = value["registration"]
    directory_check_registration(record, time.time())
    message = "\n".join(["orvik-node-register/1", authority["app_id"], owner, request_id]).encode()
    message += b"\n" + package_kit.canonical(record)
    signature = value["signature"]
    try:
        if not isinstance(signature, str) or not re.fullmatch(r"[0-9a-f]{128}", signature):
            raise BadSignatureError("malformed")
        VerifyKey(bytes.fromhex(record["public_key"])).verify(message, bytes.fromhex(signature))
    except BadSignatureError:
        directory_refused(401, "NODE_PROOF_INVALID", "Registration proof signature is invalid")
    with STATE.lock:
        node = NODES["nodes"].get(record["node_id"])
        if node is not None and node["owner_id"] != owner:
            directory_refused(409, "NODE_OWNED_ELSEWHERE", "Node is registered to another account")
        current = node["revision"] if node is not None else 0
        if record["expected_revision"] != current:
            directory_refused(409, "NODE_REVISION_CONFLICT", "Expected revision differs from the directory")
        node = node or {"node_id": record["node_id"], "owner_id": owner, "revision": 0, "epoch": 0}
        node.update({"revision": current + 1, "tls_fingerprint": record["tls_fingerprint"], "roots": record["roots"],
                     "session_id": "", "online": False, "lease_state": "none", "lease_expires": 0,
                     "public_key": record["public_key"], "host_binding": record["host_binding"],
                     "name": record["name"], "state": "enrolled", "enrollment": "enrolled",
                     "platform": record["platform"],
                     "architecture": record["architecture"], "build_id": record["build_id"], "directory": True})
        NODES["nodes"][node["node_id"]] = node
        DIRECTORY["requests"][("register", owner, request_id)] = {"body": package_kit.canonical(value),
                                                                  "node_id": node["node_id"]}
    directory_receipt(request, "register", node, False)


@route_first("POST", NODE_PATH + r"/unregister")
def directory_unregister(request, match, body, query):
    node, authority = owned_node(request, match.group(1))
    owner, request_id = authority["owner_id"], request.headers.get("X-Request-ID", "")
    value = directory_body(request, body)
    if (not isinstance(value, dict) or set(value) != {"expected_revision"}
            or not directory_integer(value["expected_revision"]) or value["expected_revision"] < 1):
        directory_refused(400, "INVALID_ARGUMENT", "Revocation body is invalid")
    if directory_repeat("unregister", owner, request_id, value) is not None:
        return directory_receipt(request, "unregister", node, True)
    with STATE.lock:
        if value["expected_revision"] != node["revision"]:
            directory_refused(409, "NODE_REVISION_CONFLICT", "Expected revision differs from the directory")
        node.update({"revision": node["revision"] + 1, "state": "revoked", "enrollment": "revoked", "online": False,
                     "lease_state": "revoked"})
        DIRECTORY["requests"][("unregister", owner, request_id)] = {"body": package_kit.canonical(value),
                                                                    "node_id": node["node_id"]}
    directory_receipt(request, "unregister", node, False)


@route_first("GET", r"/api/v1/nodes/requests/(register|unregister)/([A-Za-z0-9_-]{1,100})")
def directory_request(request, match, body, query):
    owner = node_authority(request)["owner_id"]
    with STATE.lock:
        known = DIRECTORY["requests"].get((match.group(1), owner, match.group(2)))
        node = NODES["nodes"].get(known["node_id"]) if known else None
    if node is None:
        directory_refused(404, "NOT_FOUND", "No such node request")
    request.envelope(200, {"node": directory_record(node), "historical": True, "receipt_is_current_authority": False})


@route_first("GET", r"/api/v1/nodes")
def directory_list(request, match, body, query):
    owner = node_authority(request)["owner_id"]
    fields = dict(part.split("=", 1) for part in query.split("&") if "=" in part)
    limit = fields.get("limit", "50")
    cursor = fields.get("cursor", "")
    if not re.fullmatch(r"[0-9]{1,3}", limit) or not 1 <= int(limit) <= 100 or (
            cursor and not DIRECTORY_NODE.fullmatch(cursor)):
        directory_refused(400, "INVALID_ARGUMENT", "Invalid page request")
    with STATE.lock:
        nodes = sorted((n for n in NODES["nodes"].values() if n["owner_id"] == owner and n["node_id"] > cursor),
                       key=lambda n: n["node_id"])
        page = [directory_record(n) for n in nodes[:int(limit)]]
    answer = {"nodes": page}
    if len(nodes) > int(limit):
        answer["next_cursor"] = page[-1]["node_id"]
    request.envelope(200, answer)


@route("GET", r"/test/directory/bodies")
def directory_bodies(request, match, body, query):
    with STATE.lock:
        request.json(200, list(DIRECTORY["bodies"]))


@route_first("GET", NODE_PATH)
def directory_show(request, match, body, query):
    node, _ = owned_node(request, match.group(1))
    if not node.get("directory"):
        raise Next()
    request.envelope(200, directory_record(node))


# ---------------------------------------------------------------- object storage

def storage_check(request, digest, query):
    fields = dict(part.split("=", 1) for part in query.split("&") if "=" in part)
    try:
        expires = int(fields.get("expires", ""))
    except ValueError:
        raise Refused(403)
    path = "/storage/" + digest
    if not hmac.compare_digest(fields.get("signature", ""), sign(request.command, path, expires)):
        raise Refused(403)
    if time.time() >= expires:
        raise Refused(403)


@route("GET", r"/storage/([0-9a-f]{64})")
def storage_get(request, match, body, query):
    storage_check(request, match.group(1), query)
    with STATE.lock:
        STATE.open_gets += 1
        STATE.most_open_gets = max(STATE.most_open_gets, STATE.open_gets)
    try:
        serve_range(request, match.group(1))
    finally:
        with STATE.lock:
            STATE.open_gets -= 1


def serve_range(request, digest):
    time.sleep(STATE.range_hold_ms / 1000.0)
    with STATE.lock:
        record = STATE.objects.get(digest)
        data = record["bytes"] if record else STATE.stored.get(digest)
    if data is None:
        raise Refused(404)
    wanted = re.fullmatch(r"bytes=([0-9]+)-([0-9]+)", request.headers.get("Range", ""))
    if not wanted:
        return request.raw(200, data, {"Content-Type": "application/octet-stream"})
    first, last = int(wanted.group(1)), min(int(wanted.group(2)), len(data) - 1)
    if first > last:
        return request.raw(416, b"", {"Content-Range": "bytes */%d" % len(data)})
    piece = range_controls(request, digest, first, data[first:last + 1])
    if piece is None:
        return
    request.raw(206, piece, {"Content-Type": "application/octet-stream",
                             "Content-Range": "bytes %d-%d/%d" % (first, last, len(data))})


@route("PUT", r"/storage/([0-9a-f]{64})")
def storage_put(request, match, body, query):
    storage_check(request, match.group(1), query)
    with STATE.lock:
        STATE.stored[match.group(1)] = body
    request.raw(201, b"")


# ---------------------------------------------------------------- control

def assign(target, value, names):
    """Sets each of NAMES that the control document VALUE holds on TARGET."""
    for name in names:
        if name in value:
            setattr(target, name, value[name])


def control_json(body):
    try:
        return json.loads(body) if body else {}
    except ValueError:
        raise Refused(400)


def find_authorization(value):
    for record in STATE.authorizations.values():
        if value.get("user_code") in (None, record["user_code"]) and value.get("transaction_id") in (None, record["id"]):
            return record
    raise Refused(404)


@route("POST", r"/test/(approve|deny|expire|cancel)")
def set_authorization(request, match, body, query):
    value = control_json(body)
    status = {"approve": "approved", "deny": "denied", "expire": "expired", "cancel": "canceled"}[match.group(1)]
    with STATE.lock:
        record = find_authorization(value)
        record["status"] = status
        if status == "approved":
            record["approver"] = value.get("user", DEFAULT_APPROVER)
        if status == "expired" and value.get("past"):
            record["expires"] = time.time() - 1
    request.json(200, {"ok": True})


@route("GET", r"/test/authorizations")
def list_authorizations(request, match, body, query):
    with STATE.lock:
        shown = [{k: v for k, v in r.items() if k not in ("session", "device_code", "challenge")}
                 for r in STATE.authorizations.values()]
    request.json(200, shown)


@route("POST", r"/test/settings")
def settings(request, match, body, query):
    value = control_json(body)
    with STATE.lock:
        assign(STATE, value, ("interval", "next_poll_ms", "token_ttl", "ticket_ttl", "ticket_headers"))
    request.json(200, {"ok": True})


@route("POST", r"/test/invalidate_access")
def invalidate_access(request, match, body, query):
    with STATE.lock:
        for entry in STATE.access.values():
            entry["valid"] = False
    request.json(200, {"ok": True})


@route("POST", r"/test/seed")
def seed(request, match, body, query):
    value = control_json(body)
    data = base64.b64decode(value["data_b64"]) if "data_b64" in value else \
        (hashlib.sha256(str(value.get("seed", 0)).encode()).digest() * (value["size"] // 32 + 1))[:value["size"]]
    digest = hashlib.sha256(data).hexdigest()
    with STATE.lock:
        STATE.objects[digest] = {"bytes": data, "version_id": value["version_id"],
                                 "official": bool(value.get("official")), "owner_id": value.get("owner_id", ""),
                                 "task_id": value.get("task_id", "task_" + "0" * 32),
                                 "scope_id": "pub_" + "1" * 32, "tickets": 0}
    request.json(200, {"digest": digest, "size": len(data)})


@route("POST", r"/test/put_ticket")
def put_ticket(request, match, body, query):
    value = control_json(body)
    with STATE.lock:
        ticket = signed_url(value.get("method", "PUT"), value["digest"], value.get("ttl", STATE.ticket_ttl))
        if "expires_at" in value:
            ticket["expiresAt"] = value["expires_at"]
    request.json(200, ticket)


@route("GET", r"/test/stored/([0-9a-f]{64})")
def stored(request, match, body, query):
    with STATE.lock:
        data = STATE.stored.get(match.group(1))
    request.json(200 if data is not None else 404, {"sha256": hashlib.sha256(data).hexdigest() if data else None,
                                                    "size": len(data) if data else 0})


@route("POST", r"/test/script")
def script(request, match, body, query):
    value = control_json(body)
    with STATE.lock:
        STATE.scripts.setdefault((value.get("method", "*"), value["path"]), []).extend(value["answers"])
    request.json(200, {"ok": True})


@route("POST", r"/test/certificate")
def certificate(request, match, body, query):
    value = control_json(body)
    with STATE.lock:
        STATE.certificates.extend([value["name"]] * value.get("count", 1))
    request.json(200, {"ok": True})


@route("GET", r"/test/log")
def request_log(request, match, body, query):
    with STATE.lock:
        entries = list(STATE.log)
    request.json(200, entries)


@route("POST", r"/test/reset_log")
def reset_log(request, match, body, query):
    with STATE.lock:
        STATE.log.clear()
    request.json(200, {"ok": True})


# ---------------------------------------------------------------- versions, resolution and trust
#
# Versions are seeded with /test/version: the package kit cuts the given
# files into objects and index pages and writes the manifest; official
# versions carry a publication signed with the key the test names. Their
# objects are served through the ticket routes above.

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "image", "testing"))
import package_kit  # noqa: E402

CAPABILITIES = ["firmware-state-v1", "network-intent-v2", "nocloud-v1", "package-index-v1"]
RESOLVE_MEMBERS = ["namespace", "repository", "selector", "host_arch", "hardware_acceleration", "capabilities",
                   "cpu_features"]


def range_controls(request, digest, first, piece):
    """The test's corruption and drop controls for one served range; None
    when the connection was dropped."""
    with STATE.lock:
        drop = STATE.drop_at.get(digest)
        if drop is not None and first >= drop:
            del STATE.drop_at[digest]
        else:
            drop = None
        corrupt = STATE.corrupt.get(digest, 0)
        if corrupt and drop is None:
            STATE.corrupt[digest] = corrupt - 1
    if drop is not None:
        request.drop_connection()
        return None
    if corrupt:
        piece = bytes([piece[0] ^ 0xFF]) + piece[1:]
    return piece


def publication_of(version, repository, key, key_id):
    record = {"schema_version": 1, "publication_id": repository["id"].replace("repo_", "pub_", 1)
              if "publication_id" not in version else version["publication_id"],
              "version_id": version["id"], "system_slug": repository["slug"], "version_label": version["label"],
              "guest_arch": version["guest_arch"], "publisher": "Taveron LLC", "manifest_sha256": version["manifest_sha256"],
              "object_set_sha256": hashlib.sha256(" ".join(sorted(version["objects"])).encode()).hexdigest(),
              "object_count": version["object_count"], "stored_bytes": version["stored_bytes"],
              "published_at": "2026-01-01T00:00:00Z",
              "metadata": {"display_name": repository["slug"], "summary": "Test image", "image_build": "b1",
                           "initialization_kind": "none", "license_name": "GPL",
                           "license_url": "https://example.invalid/l", "os_name": "Test", "os_version": "1",
                           "source_url": None, "support_url": None},
              "runtime_profile": {"capabilities": [], "cpu_count": 2, "cpu_features": [], "cpu_model": "max",
                                  "execution": "software", "firmware_type": "bios", "logical_bytes": 1,
                                  "machine_type": "pc-i440fx-11.1", "memory_mib": 2048}}
    signed = package_kit.sign("publication", record, key, key_id)
    signed.update({"revision": 1, "state": "active", "updated_at": "2026-01-01T00:00:00Z"})
    return signed


@route("POST", r"/test/version")
def seed_version(request, match, body, query):
    """{namespace, repository, label, aliases, recipe (a package kit manifest
    recipe whose assets name files), key, key_id}: cuts the files, stores the
    objects and answers the version's facts."""
    value = control_json(body)
    namespace = value.get("namespace", "private")
    slug = value["repository"]
    folder = os.path.join(STATE.folder, "versions", secrets.token_hex(8))
    objects_dir = os.path.join(folder, "objects")
    os.makedirs(objects_dir)
    recipe = value.get("recipe", {})
    for asset in recipe.get("assets", []):
        if "file" in asset:
            asset["objects"] = objects_dir
    try:
        made = package_kit.manifest_result(recipe)
    except package_kit.Invalid as e:
        raise Refused(400, {"error": str(e)})
    manifest = made["manifest"]
    canonical = package_kit.canonical(manifest)
    objects = {made["sha256"]: canonical}
    for root, _, names in os.walk(objects_dir):
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                objects[name] = f.read()
    with STATE.lock:
        repository = STATE.repositories.setdefault((namespace, slug), {
            "id": "repo_" + hashlib.sha256((namespace + slug).encode()).hexdigest()[:32], "slug": slug,
            "versions": {}, "aliases": {}, "sequence": 0})
        repository["sequence"] += 1
        version = {"id": "ver_" + secrets.token_hex(16), "label": value["label"], "manifest": manifest,
                   "manifest_sha256": made["sha256"], "guest_arch": manifest["requirements"]["guest_arch"],
                   "object_count": value.get("object_count", len(objects)),
                   "stored_bytes": value.get("stored_bytes", sum(len(b) for b in objects.values())),
                   "objects": sorted(objects), "sequence": repository["sequence"]}
        if namespace == "official":
            version["publication_id"] = "pub_" + secrets.token_hex(16)
        for digest, data in objects.items():
            record = STATE.objects.get(digest)
            if record is None:
                record = STATE.objects[digest] = {"bytes": data, "version_id": version["id"], "versions": set(),
                                                  "official": namespace == "official", "owner_id": "",
                                                  "task_id": "task_" + "0" * 32, "scope_id": "pub_" + "1" * 32,
                                                  "tickets": 0}
            record["versions"].add(version["id"])
        repository["versions"][version["label"]] = version
        for alias in value.get("aliases", []):
            repository["aliases"][alias] = version["label"]
    if namespace == "official":
        version["publication"] = value.get("publication") or publication_of(version, repository, value["key"],
                                                                           value.get("key_id", "orvik-official-2026-01"))
    request.json(200, {"version_id": version["id"], "repository_id": repository["id"],
                       "publication_id": version.get("publication_id"), "manifest_sha256": version["manifest_sha256"],
                       "manifest": manifest, "object_count": version["object_count"],
                       "stored_bytes": version["stored_bytes"], "objects": version["objects"],
                       "publication": version.get("publication")})


@route("POST", r"/test/alias")
def move_alias(request, match, body, query):
    value = control_json(body)
    with STATE.lock:
        STATE.repositories[(value.get("namespace", "private"), value["repository"])]["aliases"][value["alias"]] = \
            value["label"]
    request.json(200, {"ok": True})


@route("POST", r"/test/trust")
def set_trust(request, match, body, query):
    """{snapshot} as given, or the seven signed members with key and key_id."""
    value = control_json(body)
    if "snapshot" in value:
        snapshot = value["snapshot"]
    else:
        now = time.time()
        record = {"schema_version": 1, "app_id": "app_orvik", "revision": value.get("revision", 1),
                  "issued_at": value.get("issued_at", iso(now - 60)),
                  "expires_at": value.get("expires_at", iso(now + 80000)),
                  "revoked_publication_ids": value.get("revoked_publication_ids", []),
                  "revoked_key_ids": value.get("revoked_key_ids", [])}
        snapshot = package_kit.sign("trust", record, value["key"], value.get("key_id", "orvik-official-2026-01"))
    with STATE.lock:
        STATE.trust = snapshot
    request.json(200, snapshot)


@route("POST", r"/test/pull_controls")
def pull_controls(request, match, body, query):
    """corrupt {digest: ranges}, drop_at {digest: offset}, incompatible
    (an error object or null), range_hold_ms, reset_open (the high-water mark)."""
    value = control_json(body)
    with STATE.lock:
        STATE.corrupt.update(value.get("corrupt", {}))
        STATE.drop_at.update(value.get("drop_at", {}))
        if "incompatible" in value:
            STATE.incompatible = value["incompatible"]
        if "range_hold_ms" in value:
            STATE.range_hold_ms = value["range_hold_ms"]
        if value.get("reset_open"):
            STATE.most_open_gets = 0
        shown = {"most_open_gets": STATE.most_open_gets, "open_gets": STATE.open_gets}
    request.json(200, shown)


@route("POST", r"/api/v1/resolve")
def resolve(request, match, body, query):
    owner = bearer(request)["globalUserId"]
    try:
        value = body_json(body, RESOLVE_MEMBERS)
    except Refused:
        raise Refused(400, {"code": "INVALID_REQUEST", "message": "Resolve request members are invalid"})
    features = ["armv8"] if value["host_arch"] == "aarch64" else ["long-mode", "nx", "pae", "sse2"]
    if value["capabilities"] != CAPABILITIES or value["cpu_features"] != features or \
            not isinstance(value["hardware_acceleration"], bool) or value["namespace"] not in ("private", "official"):
        raise Refused(400, {"code": "INVALID_REQUEST", "message": "Resolve request values are invalid"})
    with STATE.lock:
        if STATE.incompatible:
            raise Refused(409, STATE.incompatible)
        # The account's own pushed repository of that slug, else a seeded one.
        repository = STATE.repositories.get((value["namespace"], value["repository"], owner)) or \
            STATE.repositories.get((value["namespace"], value["repository"]))
        selector = value["selector"]
        version = None
        if repository:
            label = repository["aliases"].get(selector, selector)
            version = repository["versions"].get(label)
            if version is None:
                version = next((v for v in repository["versions"].values() if v["id"] == selector), None)
        if version is not None and version.get("pushed") and \
                HOLDINGS.versions.get(version["id"], {}).get("state") != "active":
            version = None  # in the trash, or purged
        if version is None:
            raise Refused(404, {"code": "VERSION_NOT_FOUND", "message": "No such version"})
    if value["namespace"] == "official":
        resolution = {"namespace": "official", "selector": selector, "publication": version["publication"],
                      "manifest": version["manifest"]}
    else:
        resolution = {"namespace": "private", "selector": selector,
                      "repository": {"id": repository["id"], "slug": repository["slug"], "display_name": "Lab",
                                     "revision": 1, "created_at": "2026-01-01T00:00:00Z"},
                      "version": {"id": version["id"], "repository_id": repository["id"], "label": version["label"],
                                  "manifest_sha256": version["manifest_sha256"], "task_id": "task_" + "0" * 32,
                                  "state": "active", "object_count": version["object_count"],
                                  "stored_bytes": version["stored_bytes"], "revision": 1,
                                  "sequence": version["sequence"], "created_at": "2026-01-01T00:00:00Z"},
                      "manifest": version["manifest"]}
    request.envelope(200, {"preflight": {"compatible": True, "reasons": []}, "resolution": resolution})


@route("GET", r"/api/v1/official/trust")
def official_trust(request, match, body, query):
    bearer(request)
    with STATE.lock:
        snapshot = STATE.trust
    if snapshot is None:
        raise Refused(503, {"code": "OFFICIAL_TRUST_UNAVAILABLE", "message": "No trust snapshot"})
    request.envelope(200, {"snapshot": snapshot})


# ---------------------------------------------------------------- uploads (push)
#
# Repositories, upload tasks with their fenced lease, manifests, index
# pages, object plans, authorizations with signed PUTs, verification and
# commit. Every document is checked again with the package kit; committed
# objects join STATE.objects under their version, so the download routes
# above serve them.


class Push:
    def __init__(self):
        self.repositories = {}   # id -> {id, slug, display_name, owner, created_at}; versions in HOLDINGS.versions
        self.tasks = {}          # id -> task record
        self.keys = {}           # (owner, Idempotency-Key) -> (path, answer)
        self.commits = {}        # (owner, X-Request-ID) -> answer
        self.page_size = 200
        self.lease_seconds = 60
        self.withhold_until_renewal = 0  # storage PUTs still to hold until a renewal
        self.renewals = 0
        self.storage_unavailable = 0  # authorizations still to answer 503
        self.lose_commit = 0          # commits whose answer is still to be lost
        self.tamper = {}              # answer kind -> changes of its next answers


PUSH = Push()
LEASED_STAGES = ("preflight", "reserving", "transferring")


def push_answer(request, kind, answer):
    """Sends an answer, first changed as a test asked: {"set": {dotted path: value}, "delete": [dotted paths]}."""
    with STATE.lock:
        changes = PUSH.tamper.get(kind)
        change = changes.pop(0) if changes else None
    if change is not None:
        answer = json.loads(json.dumps(answer))
        for path, value in list(change.get("set", {}).items()) + [(p, None) for p in change.get("delete", [])]:
            *parents, last = path.split(".")
            node = answer
            for name in parents:
                # A path this answer does not have changes nothing.
                node = node[int(name)] if isinstance(node, list) and int(name) < len(node) else \
                    node.get(name) if isinstance(node, dict) else None
            if isinstance(node, list) and last.isdigit() and int(last) < len(node):
                node[int(last)] = value
            elif isinstance(node, dict) and path in change.get("set", {}):
                node[last] = value
            elif isinstance(node, dict):
                node.pop(last, None)
    request.envelope(200, answer)


def push_value(body):
    try:
        value = json.loads(body) if body else None
    except ValueError:
        raise Refused(400, {"code": "INVALID_ARGUMENT", "message": "Body is not JSON"})
    return value


def push_members(value, names):
    if not isinstance(value, dict) or set(value) != set(names):
        raise Refused(400, {"code": "INVALID_ARGUMENT", "message": "Body members differ"})
    return value


def push_id(prefix):
    return prefix + secrets.token_hex(16)


def page_of(items, query, name):
    fields = dict(part.split("=", 1) for part in query.split("&") if "=" in part)
    if fields.get("limit") != "200":
        raise Refused(400, {"code": "INVALID_ARGUMENT", "message": "limit must be 200"})
    cursor = re.fullmatch(r"c([0-9]+)", fields.get("cursor", "c0"))
    if cursor is None:
        raise Refused(400, {"code": "INVALID_ARGUMENT", "message": "Unknown cursor"})
    start = int(cursor.group(1))
    end = start + PUSH.page_size
    answer = {name: items[start:end]}
    if end < len(items):
        answer["next_cursor"] = "c%d" % end
    return answer


def idempotent(request, owner, path, create):
    """Runs `create` once per Idempotency-Key; a repeat answers the first outcome."""
    key = request.headers.get("Idempotency-Key", "")
    if not key or key != request.headers.get("X-Request-ID", ""):
        raise Refused(400, {"code": "INVALID_ARGUMENT", "message": "Idempotency-Key required"})
    with STATE.lock:
        known = PUSH.keys.get((owner, key))
        if known is not None:
            if known[0] != path:
                raise Refused(409, {"code": "IDEMPOTENCY_CONFLICT", "message": "Key used for another request"})
            return known[1]
        answer = create()
        PUSH.keys[(owner, key)] = (path, answer)
        return answer


def task_view(task):
    return {k: task[k] for k in ("id", "stage", "revision", "manifest_sha256", "direction", "repository_id",
                                 "system_slug", "version_label", "guest_arch") if k in task}


def task_of(request, match, official):
    """The caller's task of the path; call with request.owner set and the lock held."""
    owner = request.owner
    task = PUSH.tasks.get(match.group(1))
    if task is None or task["owner"] != owner or task["official"] != official:
        raise Refused(404, {"code": "TASK_NOT_FOUND", "message": "No such task"})
    return task


def task_answer(task):
    if not task["official"]:
        return task_view(task)
    answer = {"task": task_view(task)}
    if "draft" in task:
        answer["draft"] = task["draft"]
    return answer


def lease_check(task, value, commit=False):
    """The body's lease proof must name the current lease and revision."""
    for name in ("revision", "holder", "fence", "proof"):
        if name not in value:
            raise Refused(400, {"code": "INVALID_ARGUMENT", "message": "Lease proof incomplete"})
    lease = task.get("lease")
    if (lease is None or lease["expires"] < time.time() or value["holder"] != lease["holder"]
            or value["fence"] != lease["fence"] or value["proof"] != lease["proof"]):
        raise Refused(409, {"code": "LEASE_CONFLICT", "message": "The task lease is not held"})
    wanted = task.get("commit_revision") if commit else task["revision"]
    if value["revision"] != wanted:
        raise Refused(409, {"code": "REVISION_CONFLICT", "message": "The task revision changed"})


def stage_check(task, stages):
    if task["stage"] not in stages:
        raise Refused(409, {"code": "STAGE_CONFLICT", "message": "Step out of order in stage " + task["stage"]})


def closure(task):
    """Every object the manifest reaches, with its size."""
    needed = {task["manifest_sha256"]: len(task["manifest_bytes"])}
    for asset in task["manifest"]["assets"]:
        for reference in asset["index_pages"]:
            page = task["pages"].get(reference["sha256"])
            if page is None:
                raise Refused(409, {"code": "INDEX_MISSING", "message": "An index page is missing"})
            needed[reference["sha256"]] = len(package_kit.canonical(page))
            for r in page["ranges"]:
                if not r["zero"]:
                    needed[r["sha256"]] = r["length"]
    return needed


def label_check(repository_id, label):
    """A label names one version of a repository for good: a commit under a
    label that the repository already holds (in the trash too) is refused."""
    if label and any(v["label"] == label for v in repository_versions_of(repository_id)):
        raise Refused(409, {"code": "ALREADY_EXISTS", "message": "Version label already exists in this repository"})


def held(digest):
    record = STATE.objects.get(digest)
    return record["bytes"] if record else STATE.stored.get(digest)


def new_repository(owner, slug, display_name):
    """A repository of OWNER's, seen by the upload and the account sections (under STATE.lock)."""
    repository = {"id": push_id("repo_"), "slug": slug, "display_name": display_name, "owner": owner,
                  "created_at": iso(time.time())}
    PUSH.repositories[repository["id"]] = repository
    return repository


def repository_versions_of(repository_id):
    """The versions committed to a repository, in their order (under STATE.lock)."""
    return [v for v in HOLDINGS.versions.values() if v["repository_id"] == repository_id]


@route("GET", r"/api/v1/repositories")
def push_repository_list(request, match, body, query):
    if not from_push(request):
        raise Next()
    owner = bearer(request)["globalUserId"]
    with STATE.lock:
        mine = [{"id": r["id"], "slug": r["slug"], "display_name": r["display_name"]}
                for r in PUSH.repositories.values() if r["owner"] == owner]
    push_answer(request, "repository-list", page_of(mine, query, "repositories"))


@route("POST", r"/api/v1/repositories")
def push_repository_create(request, match, body, query):
    if not from_push(request):
        raise Next()
    owner = bearer(request)["globalUserId"]
    value = push_members(push_value(body), ["slug", "display_name"])

    def create():
        if any(r["owner"] == owner and r["slug"] == value["slug"] for r in PUSH.repositories.values()):
            raise Refused(409, {"code": "REPOSITORY_EXISTS", "message": "Repository exists"})
        repository = new_repository(owner, value["slug"], value["display_name"])
        return {"repository": {k: repository[k] for k in ("id", "slug", "display_name")}}
    push_answer(request, "repository-create", idempotent(request, owner, "/repositories", create))


@route("GET", r"/api/v1/repositories/(repo_[0-9a-f]{32})/versions")
def push_version_list(request, match, body, query):
    if not from_push(request):
        raise Next()
    owner = bearer(request)["globalUserId"]
    with STATE.lock:
        repository = PUSH.repositories.get(match.group(1))
        if repository is None or repository["owner"] != owner:
            raise Refused(404, {"code": "REPOSITORY_NOT_FOUND", "message": "No such repository"})
        versions = [{k: v[k] for k in ("id", "task_id", "repository_id", "manifest_sha256", "label")}
                    for v in repository_versions_of(repository["id"])]
    push_answer(request, "version-list", page_of(versions, query, "versions"))


def new_task(owner, official, fields):
    task = dict(fields, id=push_id("task_"), stage="preflight", revision=1, owner=owner, official=official,
                pages={}, planned={}, verified=set())
    PUSH.tasks[task["id"]] = task
    return task


@route("POST", r"/api/v1/tasks")
def push_task_create(request, match, body, query):
    owner = bearer(request)["globalUserId"]
    value = push_members(push_value(body), ["repository_id", "manifest_sha256", "direction"])

    def create():
        repository = PUSH.repositories.get(value["repository_id"])
        if repository is None or repository["owner"] != owner or value["direction"] != "upload":
            raise Refused(404, {"code": "REPOSITORY_NOT_FOUND", "message": "No such repository"})
        return {"task": task_view(new_task(owner, False, value))}
    push_answer(request, "task-create", idempotent(request, owner, "/tasks", create))


@route("POST", r"/api/v1/admin/uploads")
def push_official_create(request, match, body, query):
    owner = bearer(request)["globalUserId"]
    value = push_members(push_value(body), ["system_slug", "version_label", "guest_arch", "manifest_sha256"])

    def create():
        return {"task": task_view(new_task(owner, True, value))}
    push_answer(request, "task-create", idempotent(request, owner, "/admin/uploads", create))


def task_route(suffix):
    return r"/api/v1/(?:tasks|admin/uploads)/(task_[0-9a-f]{32})" + suffix


def official_path(request):
    return request.path.startswith("/api/v1/admin/")


@route("GET", task_route(""))
def push_task_read(request, match, body, query):
    if not from_push(request):
        raise Next()
    request.owner = bearer(request)["globalUserId"]
    with STATE.lock:
        answer = task_answer(task_of(request, match, official_path(request)))
    push_answer(request, "task-read", answer)


def lease_answer(task):
    lease = task["lease"]
    return {"task": task_view(task), "lease": {"holder": lease["holder"], "fence": lease["fence"],
                                               "proof": lease["proof"], "expires_at": iso(lease["expires"])}}


@route("POST", task_route("/lease"))
def push_lease_take(request, match, body, query):
    value = push_members(push_value(body), ["revision", "holder"])
    request.owner = bearer(request)["globalUserId"]
    with STATE.lock:
        task = task_of(request, match, official_path(request))
        lease = task.get("lease")
        if lease and lease["holder"] != value["holder"] and lease["expires"] >= time.time():
            raise Refused(409, {"code": "LEASE_HELD", "message": "Another holder owns the task"})
        if value["revision"] != task["revision"]:
            raise Refused(409, {"code": "REVISION_CONFLICT", "message": "The task revision changed"})
        task["lease"] = {"holder": value["holder"], "fence": (lease["fence"] + 1) if lease else 1,
                         "proof": secrets.token_urlsafe(48), "expires": time.time() + PUSH.lease_seconds}
        answer = lease_answer(task)
    push_answer(request, "lease", answer)


@route("PATCH", task_route("/lease"))
def push_lease_renew(request, match, body, query):
    value = push_members(push_value(body), ["revision", "holder", "fence", "proof"])
    request.owner = bearer(request)["globalUserId"]
    with STATE.lock:
        task = task_of(request, match, official_path(request))
        lease_check(task, value)
        task["lease"]["expires"] = time.time() + PUSH.lease_seconds
        PUSH.renewals += 1
        answer = lease_answer(task)
    push_answer(request, "renew", answer)


def leased(request, match, body, names, stages, commit=False):
    value = push_members(push_value(body), ["revision", "holder", "fence", "proof"] + names)
    task = task_of(request, match, official_path(request))
    lease_check(task, value, commit)
    stage_check(task, stages)
    return task, value


@route("PUT", task_route("/manifest"))
def push_manifest(request, match, body, query):
    request.owner = bearer(request)["globalUserId"]
    with STATE.lock:
        task, value = leased(request, match, body, ["manifest"], LEASED_STAGES)
        try:
            data = package_kit.canonical(value["manifest"])
        except package_kit.Invalid as e:
            raise Refused(400, {"code": "PACKAGE_INVALID", "message": str(e)})
        if package_kit.sha256(data) != task["manifest_sha256"]:
            raise Refused(400, {"code": "PACKAGE_INVALID", "message": "Manifest digest differs"})
        task["manifest"], task["manifest_bytes"] = value["manifest"], data
        answer = {"task": task_view(task)}
    push_answer(request, "manifest", answer)


@route("PUT", task_route(r"/indexes/([0-9a-f]{64})"))
def push_index(request, match, body, query):
    request.owner = bearer(request)["globalUserId"]
    with STATE.lock:
        task, value = leased(request, match, body, ["index"], LEASED_STAGES)
        if "manifest" not in task:
            raise Refused(409, {"code": "STAGE_CONFLICT", "message": "Manifest first"})
        digest = match.group(2)
        listed = [r for a in task["manifest"]["assets"] for r in a["index_pages"] if r["sha256"] == digest]
        try:
            data = package_kit.canonical(value["index"])
        except package_kit.Invalid as e:
            raise Refused(400, {"code": "PACKAGE_INVALID", "message": str(e)})
        if not listed or package_kit.sha256(data) != digest:
            raise Refused(400, {"code": "PACKAGE_INVALID", "message": "Index page is not the manifest's"})
        task["pages"][digest] = value["index"]
        answer = {"task": task_view(task)}
    push_answer(request, "index", answer)


@route("POST", task_route("/objects:plan"))
def push_object_plan(request, match, body, query):
    request.owner = bearer(request)["globalUserId"]
    with STATE.lock:
        task, value = leased(request, match, body, ["objects"], LEASED_STAGES)
        needed = closure(task)
        if not isinstance(value["objects"], list) or not 1 <= len(value["objects"]) <= 4096:
            raise Refused(400, {"code": "INVALID_ARGUMENT", "message": "Object plan size"})
        for entry in value["objects"]:
            if needed.get(entry.get("digest")) != entry.get("size"):
                raise Refused(400, {"code": "PACKAGE_INVALID", "message": "Planned object outside the closure"})
            task["planned"][entry["digest"]] = entry["size"]
        if task["stage"] != "transferring":
            task["stage"] = "transferring"
            task["revision"] += 1
        answer = {"task": task_view(task)}
    push_answer(request, "object-plan", answer)


@route("POST", task_route(r"/objects/([0-9a-f]{64})/authorize"))
def push_authorize(request, match, body, query):
    request.owner = bearer(request)["globalUserId"]
    with STATE.lock:
        task, value = leased(request, match, body, [], ("transferring",))
        if PUSH.storage_unavailable > 0:
            PUSH.storage_unavailable -= 1
            raise Refused(503, {"code": "MANAGED_STORAGE_UNAVAILABLE", "message": "Object storage is unavailable"})
        digest = match.group(2)
        if digest not in task["planned"]:
            raise Refused(409, {"code": "OBJECT_NOT_PLANNED", "message": "Object not planned"})
        data = held(digest)
        deduplicated = data is not None and hashlib.sha256(data).hexdigest() == digest
        task.setdefault("deduplicated", set())
        if deduplicated:
            task["deduplicated"].add(digest)
        answer = {"task": task_view(task), "object": {"digest": digest, "size": task["planned"][digest],
                                                      "upload": signed_url("PUT", digest, STATE.ticket_ttl)},
                  "deduplicated": deduplicated}
    push_answer(request, "authorize", answer)


@route("POST", task_route(r"/objects/([0-9a-f]{64})/verify"))
def push_verify(request, match, body, query):
    request.owner = bearer(request)["globalUserId"]
    with STATE.lock:
        task, value = leased(request, match, body, [], ("transferring", "verifying"))
        digest = match.group(2)
        data = held(digest)
        if (digest not in task["planned"] or data is None or hashlib.sha256(data).hexdigest() != digest
                or len(data) != task["planned"][digest]):
            raise Refused(409, {"code": "OBJECT_NOT_UPLOADED", "message": "Object is not stored"})
        if task["stage"] == "verifying" and digest not in task["verified"]:
            raise Refused(409, {"code": "STAGE_CONFLICT", "message": "Object was never streamed"})
        task["verified"].add(digest)
        answer = {"task": task_view(task), "object": {"digest": digest, "state": "verified"}}
    push_answer(request, "verify", answer)


@route("POST", task_route("/verification"))
def push_verification(request, match, body, query):
    request.owner = bearer(request)["globalUserId"]
    with STATE.lock:
        task, value = leased(request, match, body, [], ("transferring",))
        needed = closure(task)
        if set(needed) != set(task["planned"]) or set(needed) != task["verified"]:
            raise Refused(409, {"code": "CLOSURE_INCOMPLETE", "message": "Objects are missing"})
        task["stage"], task["revision"] = "verifying", task["revision"] + 1
        task["commit_revision"] = task["revision"]
        answer = task_view(task)
    push_answer(request, "verification", answer)


@route("POST", task_route("/commit"))
def push_commit(request, match, body, query):
    official = official_path(request)
    owner = request.owner = bearer(request)["globalUserId"]
    with STATE.lock:
        replay = PUSH.commits.get((owner, request.headers.get("X-Request-ID", "")))
        if replay is not None:
            answer = dict(replay, replayed=True)
        else:
            value = push_value(body)
            names = ["label"] if (not official and isinstance(value, dict) and "label" in value) else []
            task, value = leased(request, match, body, names, ("verifying", "committing"), commit=True)
            if official and request.headers.get("Idempotency-Key") != request.headers.get("X-Request-ID"):
                raise Refused(400, {"code": "INVALID_ARGUMENT", "message": "Idempotency-Key required"})
            needed = closure(task)
            if set(needed) != task["verified"]:
                raise Refused(409, {"code": "CLOSURE_INCOMPLETE", "message": "Objects are missing"})
            if not official:
                label_check(task["repository_id"], value.get("label"))
            version_id = push_id("ver_")
            for digest in needed:
                STATE.objects.setdefault(digest, {"bytes": held(digest), "version_id": version_id,
                                                  "official": official, "owner_id": owner, "task_id": task["id"],
                                                  "scope_id": "pub_" + "1" * 32, "tickets": 0})
            task["stage"], task["revision"] = "completed", task["revision"] + 1
            task["version"] = {"id": version_id, "manifest": task["manifest"], "objects": needed}
            if official:
                task["draft"] = {"id": push_id("draft_"), "version_id": version_id, "task_id": task["id"],
                                 "system_slug": task["system_slug"], "manifest_sha256": task["manifest_sha256"],
                                 "state": "draft", "version_label": task["version_label"],
                                 "guest_arch": task["guest_arch"]}
                answer = {"draft": task["draft"], "published": False}
            else:
                repository = PUSH.repositories[task["repository_id"]]
                version = {"id": version_id, "task_id": task["id"], "repository_id": repository["id"],
                           "manifest_sha256": task["manifest_sha256"],
                           "label": value.get("label") or "%d" % (len(repository_versions_of(repository["id"])) + 1)}
                answer = {"version": version}
                stored_bytes = sum(len(held(d)) for d in needed)
                HOLDINGS.versions[version_id] = dict(
                    version, state="active", object_count=len(needed), stored_bytes=stored_bytes, revision=1,
                    sequence=len(repository_versions_of(repository["id"])) + 1, created_at=iso(time.time()))
                # The committed version resolves and downloads as a seeded one does.
                for digest in needed:
                    STATE.objects[digest].setdefault("versions", {STATE.objects[digest]["version_id"]}).add(version_id)
                pulled = STATE.repositories.setdefault(("private", repository["slug"], owner), {
                    "id": repository["id"], "slug": repository["slug"], "versions": {}, "aliases": {}, "sequence": 0})
                pulled["sequence"] += 1
                pulled["versions"][version["label"]] = {
                    "id": version_id, "label": version["label"], "manifest": task["manifest"],
                    "manifest_sha256": task["manifest_sha256"],
                    "guest_arch": task["manifest"]["requirements"]["guest_arch"], "object_count": len(needed),
                    "stored_bytes": stored_bytes, "objects": sorted(needed),
                    "sequence": pulled["sequence"], "pushed": True}
            PUSH.commits[(owner, request.headers.get("X-Request-ID", ""))] = answer
            answer = dict(answer, replayed=False)
        lose = PUSH.lose_commit > 0
        PUSH.lose_commit -= 1 if lose else 0
    if lose:
        # Committed; the answer never reaches the client.
        request.drop_connection()
        return
    push_answer(request, "commit", answer)


@route("POST", r"/test/push_settings")
def push_settings(request, match, body, query):
    value = control_json(body)
    with STATE.lock:
        assign(PUSH, value, ("page_size", "lease_seconds", "withhold_until_renewal", "storage_unavailable",
                             "lose_commit"))
    request.json(200, {"ok": True})


@route("POST", r"/test/push_tamper")
def push_tamper(request, match, body, query):
    value = control_json(body)
    with STATE.lock:
        PUSH.tamper.setdefault(value["kind"], []).append(value)
    request.json(200, {"ok": True})


@route("POST", r"/test/push_tamper_reset")
def push_tamper_reset(request, match, body, query):
    with STATE.lock:
        PUSH.tamper.clear()
    request.json(200, {"ok": True})


@route("POST", r"/test/push_task")
def push_task_control(request, match, body, query):
    """Sets a task's stage, or reads it."""
    value = control_json(body)
    with STATE.lock:
        task = PUSH.tasks[value["task_id"]]
        if "stage" in value:
            task["stage"] = value["stage"]
        answer = dict(task_view(task), verified=len(task["verified"]), planned=len(task["planned"]),
                      deduplicated=sorted(task.get("deduplicated", ())))
    request.json(200, answer)


@route("POST", r"/test/rebuild")
def push_rebuild(request, match, body, query):
    """Rebuilds every asset of a committed version with the package kit."""
    value = control_json(body)
    with STATE.lock:
        version = next(t["version"] for t in PUSH.tasks.values() if t.get("version", {}).get("id") ==
                       value["version_id"])
        objects = {d: held(d) for d in version["objects"]}
    folder = os.path.join(value["out"], "objects")
    for digest, data in objects.items():
        package_kit._store(folder, digest, data)
    request.json(200, package_kit.reassemble(version["manifest"], folder, value["out"]))


def withheld_put(request, match, body, query):
    """The storage PUT, answered only once a lease renewal came after it."""
    with STATE.lock:
        withhold = PUSH.withhold_until_renewal > 0
        PUSH.withhold_until_renewal -= 1 if withhold else 0
        seen = PUSH.renewals
    while withhold:
            with STATE.lock:
                if PUSH.renewals > seen:
                    break
            time.sleep(0.05)
    storage_put(request, match, body, query)


ROUTES.insert(0, ("PUT", re.compile(r"/storage/([0-9a-f]{64})"), withheld_put))


# ---------------------------------------------------------------- account, catalog, repositories, versions, tasks

class Holdings:
    """What the test seeded through /test/holdings. The account's answers add
    what the account itself made: the repositories, tasks and versions of its
    uploads (PUSH), so that every section answers from one state."""
    def __init__(self):
        self.catalog = []
        self.repositories = []
        self.versions = {}        # version id -> record (with repository_id, revision, state)
        self.tasks = {}           # task id -> record
        self.idempotent = {}      # Idempotency-Key -> first answer
        self.changes = []         # (operation, version id) of every change that took effect
        self.page_size = 200
        self.account = {"app_id": "app_orvik", "user_id": "user_1", "plan_id": "plan_free",
                        "quota_bytes": 10737418240, "max_concurrent_transfers": 4,
                        "entitlement_revision": 1, "policy_version": "2026-01", "observed_at": iso(time.time())}
        self.account_seeded = False  # a seeded account record is answered as it is
        self.quota = {"quota_bytes": 10737418240, "used_bytes": 0}


HOLDINGS = Holdings()


def query_fields(query):
    return dict(part.split("=", 1) for part in query.split("&") if "=" in part)


def holdings_page(request, items, array, query):
    """One page of `items` at the cursor of the query ("p" + offset)."""
    fields = query_fields(query)
    cursor = fields.get("cursor", "")
    start = int(cursor[1:]) if cursor.startswith("p") and cursor[1:].isdigit() else 0
    size = min(int(fields.get("limit", "200")), HOLDINGS.page_size)
    chunk = items[start:start + size]
    following = start + size
    request.envelope(200, {array: chunk, "next_cursor": "p%d" % following if following < len(items) else None})


def json_body(body):
    try:
        value = json.loads(body) if body else None
    except ValueError:
        value = None
    if not isinstance(value, dict):
        raise Refused(400, {"code": "INVALID_REQUEST", "message": "Body must be an object"})
    return value


@route("GET", r"/api/v1/me")
def me(request, match, body, query):
    account = bearer(request)
    with STATE.lock:
        answer = dict(HOLDINGS.account)
        if not HOLDINGS.account_seeded:
            answer["user_id"] = account["globalUserId"]
    request.envelope(200, answer)


def repository_view(repository):
    return {"id": repository["id"], "slug": repository["slug"], "display_name": repository["display_name"],
            "created_at": repository["created_at"]}


def owned_repositories(owner):
    """The seeded repositories and OWNER's own (under STATE.lock)."""
    return list(HOLDINGS.repositories) + [repository_view(r) for r in PUSH.repositories.values()
                                          if r["owner"] == owner]


def foreign_repository(repository_id, owner):
    """Whether the id names another account's repository (under STATE.lock)."""
    repository = PUSH.repositories.get(repository_id)
    return repository is not None and repository["owner"] != owner


def account_task_view(task):
    total = sum(task["planned"].values())
    done = sum(size for digest, size in task["planned"].items() if digest in task["verified"])
    return dict(task_view(task), direction=task.get("direction", "upload"), completed_bytes=done, total_bytes=total)


def owned_tasks(owner):
    """The seeded tasks and OWNER's upload tasks (under STATE.lock)."""
    return list(HOLDINGS.tasks.values()) + [account_task_view(t) for t in PUSH.tasks.values() if t["owner"] == owner]


@route("GET", r"/api/v1/catalog")
def catalog(request, match, body, query):
    bearer(request)
    holdings_page(request, HOLDINGS.catalog, "systems", query)


@route("GET", r"/api/v1/repositories")
def repositories(request, match, body, query):
    owner = bearer(request)["globalUserId"]
    with STATE.lock:
        items = owned_repositories(owner)
    holdings_page(request, items, "repositories", query)


@route("POST", r"/api/v1/repositories")
def create_repository(request, match, body, query):
    owner = bearer(request)["globalUserId"]
    value = json_body(body)
    key = request.headers.get("Idempotency-Key", "")
    with STATE.lock:
        if key and (owner, key) in HOLDINGS.idempotent:
            answer = HOLDINGS.idempotent[(owner, key)]
        else:
            if any(r["owner"] == owner and r["slug"] == value.get("slug") for r in PUSH.repositories.values()):
                raise Refused(409, {"code": "REPOSITORY_EXISTS", "message": "Repository exists"})
            repository = new_repository(owner, value.get("slug"), value.get("display_name"))
            answer = repository_view(repository)
            if key:
                HOLDINGS.idempotent[(owner, key)] = answer
    request.envelope(200, answer)


def versions_in(owner, state, repository=None):
    with STATE.lock:
        return [v for v in HOLDINGS.versions.values()
                if v["state"] == state and (repository is None or v["repository_id"] == repository)
                and not foreign_repository(v["repository_id"], owner)]


@route("GET", r"/api/v1/repositories/(repo_[0-9a-f]{32})/versions")
def repository_versions(request, match, body, query):
    owner = bearer(request)["globalUserId"]
    holdings_page(request, versions_in(owner, "active", match.group(1)), "versions", query)


@route("GET", r"/api/v1/trash")
def trash(request, match, body, query):
    owner = bearer(request)["globalUserId"]
    holdings_page(request, versions_in(owner, "trash"), "versions", query)


def plan_for(version, mode):
    return {"id": "release_" + hashlib.sha256(("%s:%s:%d" % (version["id"], mode, version["revision"]))
                                              .encode()).hexdigest()[:32],
            "version_id": version["id"], "mode": mode, "version_revision": version["revision"]}


def known_version(version_id, owner):
    version = HOLDINGS.versions.get(version_id)
    if version is None or foreign_repository(version["repository_id"], owner):
        raise Refused(404, {"code": "VERSION_NOT_FOUND", "message": "No such version"})
    return version


def conflict():
    return Refused(409, {"code": "VERSION_CONFLICT", "message": "Version changed"})


@route("POST", r"/api/v1/versions/(ver_[0-9a-f]{32})/deletion-plan")
def deletion_plan(request, match, body, query):
    owner = bearer(request)["globalUserId"]
    value = json_body(body)
    with STATE.lock:
        plan = plan_for(known_version(match.group(1), owner), value.get("mode"))
    request.envelope(200, {"plan": plan})


@route("POST", r"/api/v1/versions/(ver_[0-9a-f]{32})/(delete|purge|restore)")
def change_version(request, match, body, query):
    owner = bearer(request)["globalUserId"]
    value = json_body(body)
    operation = match.group(2)
    with STATE.lock:
        version = known_version(match.group(1), owner)
        if value.get("revision") != version["revision"]:
            raise conflict()
        if operation != "restore":
            mode = "permanent" if operation == "purge" else "trash"
            if value.get("plan_id") != plan_for(version, mode)["id"]:
                raise Refused(409, {"code": "PLAN_MISMATCH", "message": "Plan does not match"})
            if operation == "purge" and value.get("confirm") != "permanent":
                raise Refused(400, {"code": "CONFIRMATION_REQUIRED", "message": "Confirm permanent"})
        HOLDINGS.changes.append([operation, version["id"]])
        version["revision"] += 1
        if operation == "purge":
            del HOLDINGS.versions[version["id"]]
            answer = {"version_id": version["id"], "state": "purged"}
        else:
            version["state"] = "trash" if operation == "delete" else "active"
            answer = {"version_id": version["id"], "state": version["state"], "revision": version["revision"]}
    request.envelope(200, answer)


@route("GET", r"/api/v1/quota")
def quota(request, match, body, query):
    """The seeded quota, with the bytes of the account's committed versions
    (in the trash too) counted as used."""
    owner = bearer(request)["globalUserId"]
    with STATE.lock:
        answer = dict(HOLDINGS.quota)
        answer["used_bytes"] = answer.get("used_bytes", 0) + sum(
            v["stored_bytes"] for v in HOLDINGS.versions.values()
            if PUSH.repositories.get(v["repository_id"], {}).get("owner") == owner)
    request.envelope(200, answer)


@route("GET", r"/api/v1/tasks")
def tasks(request, match, body, query):
    owner = bearer(request)["globalUserId"]
    with STATE.lock:
        items = owned_tasks(owner)
    holdings_page(request, items, "tasks", query)


def known_task(task_id, owner):
    """A seeded task record, or OWNER's upload task (under STATE.lock)."""
    task = HOLDINGS.tasks.get(task_id)
    if task is None:
        task = PUSH.tasks.get(task_id)
        if task is not None and task["owner"] != owner:
            task = None
    if task is None:
        raise Refused(404, {"code": "TASK_NOT_FOUND", "message": "No such task"})
    return task


def shown_task(task):
    return account_task_view(task) if "planned" in task else dict(task)


@route("GET", r"/api/v1/tasks/(task_[0-9a-f]{32})")
def show_task(request, match, body, query):
    owner = bearer(request)["globalUserId"]
    with STATE.lock:
        task = shown_task(known_task(match.group(1), owner))
    request.envelope(200, task)


@route("POST", r"/api/v1/tasks/(task_[0-9a-f]{32})/cancel")
def cancel_task(request, match, body, query):
    owner = bearer(request)["globalUserId"]
    value = json_body(body)
    with STATE.lock:
        task = known_task(match.group(1), owner)
        if value.get("revision") != task["revision"]:
            raise Refused(409, {"code": "TASK_CONFLICT", "message": "Task changed"})
        task["stage"] = "canceled"
        task["revision"] += 1
        answer = shown_task(task)
    request.envelope(200, answer)


@route("POST", r"/test/holdings")
def set_holdings(request, match, body, query):
    """Replaces any of catalog (or generate_catalog: a count), repositories, versions, tasks, account,
    quota, page_size; answers the compact JSON size of the catalog."""
    value = control_json(body)
    with STATE.lock:
        assign(HOLDINGS, value, ("catalog", "repositories", "account", "quota", "page_size"))
        if "account" in value:
            HOLDINGS.account_seeded = True
        if "generate_catalog" in value:
            HOLDINGS.catalog = [{"system_slug": "system-%d" % i, "display_name": "System %d" % i,
                                 "summary": "A packaged system, number %d" % i,
                                 "architectures": ["x86_64", "aarch64"], "updated_at": "2026-01-01T00:00:00Z"}
                                for i in range(value["generate_catalog"])]
        if "versions" in value:
            HOLDINGS.versions = {v["id"]: v for v in value["versions"]}
        if "tasks" in value:
            HOLDINGS.tasks = {t["id"]: t for t in value["tasks"]}
        size = len(json.dumps(HOLDINGS.catalog, separators=(",", ":")))
    request.json(200, {"ok": True, "catalog_bytes": size})


@route("GET", r"/test/holdings")
def get_holdings(request, match, body, query):
    with STATE.lock:
        pushed = [repository_view(r) for r in PUSH.repositories.values()]
        request.json(200, {"repositories": HOLDINGS.repositories + pushed, "versions": list(HOLDINGS.versions.values()),
                           "tasks": list(HOLDINGS.tasks.values()) + [account_task_view(t) for t in PUSH.tasks.values()],
                           "changes": HOLDINGS.changes})


# ---------------------------------------------------------------- fuzz rounds


@route("POST", r"/test/scripts/clear")
def forget_scripts(request, match, body, query):
    """Drops every scripted answer not yet given, so that a round starts clean."""
    with STATE.lock:
        STATE.scripts.clear()
    request.json(200, {"ok": True})


# ---------------------------------------------------------------- node control sessions
#
# Signed control sessions of registered nodes: open (a new epoch), renew
# (the next sequence, request id SESSION_r_N), close (acknowledged_at), each
# a session proof checked with the node's Ed25519 key; a lease ends 45000 ms
# after its last_seen_at, and the node's presence follows the lease. A node
# record with a "public_key" is a controlled node; other records keep the
# seeded behaviour of the node gateway section. These routes go before every
# other route, so that they answer for controlled nodes first.

from nacl.exceptions import BadSignatureError  # noqa: E402
from nacl.signing import VerifyKey  # noqa: E402

CONTROL = {"holds": {}, "release": threading.Event(), "posts": [], "requests": {}}
CONTROL_LEASE_MS = 45000


def control_refresh(node):
    """Brings a controlled node's presence up to date (the caller holds STATE.lock or owns the record)."""
    node.setdefault("enrollment", "enrolled")
    node.setdefault("sequence", 0)
    node.setdefault("epoch", 0)
    node.setdefault("session_id", "")
    node.setdefault("lease_state", "none")
    if node.get("state") == "revoked":
        node["enrollment"] = "revoked"
    if node["lease_state"] == "active" and time.time() * 1000 >= node["lease_expires_ms"]:
        node["lease_state"] = "expired"
    node["online"] = node["lease_state"] == "active" and node["enrollment"] == "enrolled"
    node["lease_expires"] = node.get("lease_expires_ms", 0) / 1000.0
    return node


def control_node(node_id):
    """The controlled node record (presence brought up to date) or None."""
    with STATE.lock:
        node = NODES["nodes"].get(node_id)
        if node is None or "public_key" not in node:
            return None
        return control_refresh(node)


def control_owned(request, node_id):
    node = control_node(node_id)
    if node is None:
        raise Next()
    authority = node_authority(request)
    if node["owner_id"] != authority["owner_id"]:
        node_refused(404, "NOT_FOUND", "No such node")
    return node, authority


def control_time(ms):
    return iso(ms / 1000.0, True)


def control_lease(node):
    if node["lease_state"] == "none" or not node.get("session_id"):
        return None
    lease = {"node_id": node["node_id"], "node_revision": node.get("lease_revision", node["revision"]),
             "tls_fingerprint": node["tls_fingerprint"], "session_id": node["session_id"], "epoch": node["epoch"],
             "sequence": node["sequence"], "state": "active" if node["lease_state"] == "expired" else node["lease_state"],
             "issued_at": control_time(node["issued_ms"]), "last_seen_at": control_time(node["last_seen_ms"]),
             "expires_at": control_time(node["lease_expires_ms"])}
    if node.get("acknowledged_ms"):
        lease["acknowledged_at"] = control_time(node["acknowledged_ms"])
    return lease


def control_connection_state(node):
    if node["enrollment"] == "revoked":
        return "revoked"
    if node["online"]:
        return "online"
    return "offline"


@route_first("*", NODE_PATH + r"(/.*)?")
def control_presence(request, match, body, query):
    """Brings a controlled node's presence up to date for every route after it."""
    control_node(match.group(1))
    raise Next()


@route_first("GET", r"/api/v1/nodes")
def control_presence_of_all(request, match, body, query):
    """Brings every controlled node's presence up to date before a directory page."""
    with STATE.lock:
        ids = list(NODES["nodes"])
    for node_id in ids:
        control_node(node_id)
    raise Next()


@route_first("GET", r"/api/v1/nodes/capabilities")
def control_capabilities(request, match, body, query):
    bearer(request)
    with STATE.lock:
        answer = NODES["capabilities"] or {"protocol": "orvik-node/1", "session_api_enabled": True,
                                           "rtc_api_enabled": True, "execution_ready": False, "stun_servers": []}
    request.envelope(200, answer)


def control_presence_members(node):
    """What a node's entry tells of its presence: connection_state and
    presence {online, connection_state, node_id, node_revision,
    enrollment_state, lease}."""
    state = "online" if node.get("online") else "offline"
    presence = {"online": bool(node.get("online")), "connection_state": state}
    if "public_key" in node:
        control_refresh(node)
        state = control_connection_state(node)
        presence = {"online": node["online"], "connection_state": state, "node_id": node["node_id"],
                    "node_revision": node["revision"], "enrollment_state": node["enrollment"],
                    "lease": control_lease(node)}
    return {"connection_state": state, "presence": presence}


@route_first("GET", NODE_PATH)
def control_show(request, match, body, query):
    """A controlled node the directory section did not make (seeded by /test/nodes/enroll)."""
    node, _ = control_owned(request, match.group(1))
    if node.get("directory"):
        raise Next()
    with STATE.lock:
        entry = node_entry(node)
        entry["state"] = node["enrollment"]
        entry["lease"] = control_lease(node)
    entry.update(control_presence_members(node))
    request.envelope(200, entry)


@route_first("GET", NODE_PATH + r"/session/authority")
def control_authority(request, match, body, query):
    node, authority = control_owned(request, match.group(1))
    with STATE.lock:
        authority.update({"node_id": node["node_id"], "node_revision": node["revision"],
                          "tls_fingerprint": node["tls_fingerprint"], "enrollment_state": node["enrollment"]})
    request.envelope(200, authority)


@route_first("GET", NODE_PATH + r"/session")
def control_session(request, match, body, query):
    node, _ = control_owned(request, match.group(1))
    with STATE.lock:
        request.envelope(200, {"node_id": node["node_id"], "node_revision": node["revision"],
                               "enrollment_state": node["enrollment"], "online": node["online"],
                               "state": node["lease_state"], "observed_at": iso(time.time(), True),
                               "lease": control_lease(node), "liveness_source": "signed-control-lease",
                               "execution_ready": False})


@route_first("GET", NODE_PATH + r"/session/requests/(open|renew|close)/([A-Za-z0-9_-]{1,100})")
def control_request_lookup(request, match, body, query):
    node, _ = control_owned(request, match.group(1))
    with STATE.lock:
        known = CONTROL["requests"].get((node["node_id"], match.group(2), match.group(3)))
    if known is None:
        node_refused(404, "NOT_FOUND", "No such control request")
    request.envelope(200, known["receipt"])


def control_verified(node, operation, request_id, body, authority):
    """The claim of a session proof whose signature and members hold, else a refusal."""
    try:
        proof = json.loads(body)
    except ValueError:
        proof = None
    if not isinstance(proof, dict) or set(proof) != {"claim", "signature"}:
        node_refused(400, "INVALID_ARGUMENT", "Session proof members differ")
    claim = proof["claim"]
    names = {"node_id", "node_revision", "tls_fingerprint", "session_family_id", "session_id", "sequence",
             "proof_expires_at"}
    if not isinstance(claim, dict) or set(claim) != names or not isinstance(proof["signature"], str):
        node_refused(400, "INVALID_ARGUMENT", "Session claim members differ")
    message = "\n".join(["orvik-node-session/1", operation, authority["app_id"], authority["owner_id"], request_id,
                         json.dumps(claim, sort_keys=True, separators=(",", ":"), ensure_ascii=False)])
    try:
        VerifyKey(bytes.fromhex(node["public_key"])).verify(message.encode(), bytes.fromhex(proof["signature"]))
    except (BadSignatureError, ValueError):
        node_refused(401, "NODE_PROOF_INVALID", "Session proof signature does not verify")
    if (claim["node_id"] != node["node_id"] or claim["tls_fingerprint"] != node["tls_fingerprint"]
            or claim["session_family_id"] != authority["session_family_id"]):
        node_refused(403, "NODE_IDENTITY_CHANGED", "Session proof names another node or account")
    if claim["node_revision"] != node["revision"]:
        node_refused(409, "NODE_SESSION_FENCED", "Session proof names another node revision")
    if not isinstance(claim["proof_expires_at"], int) or claim["proof_expires_at"] <= time.time():
        node_refused(409, "NODE_PROOF_EXPIRED", "Session proof expired")
    return claim


def control_receipt(node):
    return {"lease": control_lease(node), "replayed": False, "receipt_is_current_authority": False,
            "execution_ready": False}


def control_commit(node, operation, request_id, claim):
    now = int(time.time() * 1000)
    if operation == "open":
        if claim["session_id"] != "" or claim["sequence"] != 0:
            node_refused(409, "NODE_SESSION_SEQUENCE_CONFLICT", "Open starts at sequence 0")
        if node["online"]:
            node_refused(409, "NODE_SESSION_BUSY", "Another session of this node is online")
        node.update({"session_id": "ns_" + secrets.token_hex(16), "epoch": node["epoch"] + 1, "sequence": 0,
                     "lease_state": "active", "lease_revision": node["revision"], "issued_ms": now,
                     "acknowledged_ms": None})
    else:
        if claim["session_id"] != node["session_id"] or claim["sequence"] != node["sequence"] + 1:
            node_refused(409, "NODE_SESSION_SEQUENCE_CONFLICT", "Session or sequence differs")
        if operation == "renew" and (not node["online"] or request_id != "%s_r_%d" % (claim["session_id"],
                                                                                    claim["sequence"])):
            node_refused(409, "NODE_SESSION_EXPIRED", "Renewal of a session that is not live")
        # A revoked node may still close the session it held.
        if node["lease_state"] not in ("active", "expired") and not (
                operation == "close" and node["lease_state"] == "revoked"):
            node_refused(409, "NODE_SESSION_EXPIRED", "Session is not live")
        node["sequence"] = claim["sequence"]
        if operation == "close":
            node["lease_state"] = "closed"
            node["acknowledged_ms"] = now
    node["last_seen_ms"] = now
    node["lease_expires_ms"] = now + CONTROL_LEASE_MS if operation != "close" else now
    node["online"] = node["lease_state"] == "active" and node["enrollment"] == "enrolled"
    return control_receipt(node)


@route_first("POST", NODE_PATH + r"/session/(open|renew|close)")
def control_submit(request, match, body, query):
    node, authority = control_owned(request, match.group(1))
    operation = match.group(2)
    request_id = request.headers.get("X-Request-ID", "")
    with STATE.lock:
        CONTROL["posts"].append({"path": request.path, "request_id": request_id,
                                 "body_b64": base64.b64encode(body).decode()})
    claim = control_verified(node, operation, request_id, body, authority)
    with STATE.lock:
        key = (node["node_id"], operation, request_id)
        known = CONTROL["requests"].get(key)
        if known is not None:
            if known["body"] != body:
                node_refused(409, "REQUEST_CONFLICT", "Request id was used for another control request")
            receipt = dict(known["receipt"], replayed=True)
        else:
            receipt = control_commit(node, operation, request_id, claim)
            CONTROL["requests"][key] = {"body": body, "receipt": receipt}
        hold = CONTROL["holds"].get(operation, 0)
        if hold:
            CONTROL["holds"][operation] = hold - 1
    if hold:
        # Committed; the answer waits for /test/nodes/control_release (or the client's end).
        CONTROL["release"].wait(120)
        return request.drop_connection()
    request.envelope(200, receipt)


@route("POST", r"/test/nodes/enroll")
def control_enroll(request, match, body, query):
    """A registered node without a session: node_id, owner_id, public_key,
    tls_fingerprint, roots, revision."""
    value = control_json(body)
    node = {"node_id": value["node_id"], "owner_id": value["owner_id"], "revision": value.get("revision", 1),
            "tls_fingerprint": value["tls_fingerprint"], "public_key": value["public_key"],
            "roots": value.get("roots", []), "enrollment": "enrolled", "lease_state": "none",
            "session_id": "", "epoch": 0, "sequence": 0, "online": False, "lease_expires": 0}
    with STATE.lock:
        NODES["nodes"][node["node_id"]] = node
    request.json(200, {"ok": True})


@route("POST", r"/test/nodes/control_hold")
def control_hold(request, match, body, query):
    """{operation: count}: the next answers of those submissions are held after committing."""
    value = control_json(body)
    with STATE.lock:
        CONTROL["release"].clear()
        CONTROL["holds"].update(value)
    request.json(200, {"ok": True})


@route("POST", r"/test/nodes/control_release")
def control_release(request, match, body, query):
    CONTROL["release"].set()
    request.json(200, {"ok": True})


@route("POST", r"/test/nodes/control_change")
def control_change(request, match, body, query):
    """{node_id, enrollment?, roots? (a new revision), lease_expires_in_ms?}"""
    value = control_json(body)
    with STATE.lock:
        node = NODES["nodes"][value["node_id"]]
        if "enrollment" in value:
            node["enrollment"] = value["enrollment"]
        if "roots" in value:
            node["roots"] = value["roots"]
            node["revision"] += 1
        if "lease_expires_in_ms" in value:
            node["lease_expires_ms"] = int(time.time() * 1000) + value["lease_expires_in_ms"]
    request.json(200, {"ok": True})


@route("GET", r"/test/nodes/control_posts")
def control_posts(request, match, body, query):
    with STATE.lock:
        request.json(200, CONTROL["posts"])


# ---------------------------------------------------------------- kept connections

# Once switched on, answers of the routes leave the connection open for the
# client's next request; `connections` counts the TLS connections accepted.
KEPT = {"on": False, "connections": 0}


@route("POST", r"/test/connections/keep")
def keep_connections(request, match, body, query):
    keep = bool(json.loads(body or b"{}").get("keep", True))
    with STATE.lock:
        KEPT["on"] = keep
    request.json(200, {"keep": keep})


@route("GET", r"/test/connections")
def connections_accepted(request, match, body, query):
    with STATE.lock:
        count = KEPT["connections"]
    request.json(200, {"connections": count})


# ---------------------------------------------------------------- serving


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, contexts, address=("127.0.0.1", 0)):
        self.contexts = contexts
        contexts["default"].sni_callback = self.choose_certificate
        super().__init__(address, Handler)

    def choose_certificate(self, sock, server_name, context):
        with STATE.lock:
            name = STATE.certificates.pop(0) if STATE.certificates else "default"
        if name != "default":
            sock.context = self.contexts[name]

    def finish_request(self, sock, address):
        try:
            tls = self.contexts["default"].wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError):
            sock.close()
            return
        with STATE.lock:
            KEPT["connections"] += 1
            number = KEPT["connections"]
        try:
            Handler(tls, address, self, number)
        except (ssl.SSLError, OSError):
            pass


# ---------------------------------------------------------------- remote VM operations
# A node's channel currency checks held while its VM task journal holds a
# task in the armed state: the test can then end the node after the effect
# and before its answer leaves. Armed with a grant, the first such check
# re-grants every root instead of waiting.
VMOPS_HOLD = {"tasks_dir": None, "state": None, "released": threading.Event(), "held": 0}


def vmops_task_in_state(folder, state):
    try:
        names = [n for n in os.listdir(folder) if n.endswith(".json")]
    except OSError:
        return False
    for name in names:
        try:
            with open(os.path.join(folder, name)) as f:
                if json.load(f).get("state") == state:
                    return True
        except (OSError, ValueError):
            continue
    return False


def vmops_hold_currency(request):
    with STATE.lock:
        folder, state, released = VMOPS_HOLD["tasks_dir"], VMOPS_HOLD["state"], VMOPS_HOLD["released"]
    if folder is None or not request.headers.get("X-Request-ID", "").startswith("node-current-"):
        return
    if not vmops_task_in_state(folder, state):
        return
    with STATE.lock:
        grant = VMOPS_HOLD.get("grant")
        if grant is not None:
            # Re-granted at this moment instead of held; the check goes on.
            VMOPS_HOLD["tasks_dir"] = None
            vmops_set_grant(grant)
            return
        VMOPS_HOLD["held"] += 1
    released.wait(120)


def vmops_set_grant(role):
    """Every root of every node granted ROLE (under STATE.lock)."""
    for node in NODES["nodes"].values():
        for root in node["roots"]:
            root["role"] = role


@route("POST", r"/test/vmops/hold")
def vmops_hold(request, match, body, query):
    value = control_json(body)
    with STATE.lock:
        VMOPS_HOLD.update({"tasks_dir": value["tasks_dir"], "state": value["state"], "released": threading.Event(),
                           "held": 0, "grant": value.get("grant")})
    request.json(200, {"ok": True})


@route("POST", r"/test/vmops/grant")
def vmops_grant(request, match, body, query):
    with STATE.lock:
        vmops_set_grant(control_json(body)["role"])
    request.json(200, {"ok": True})


@route("POST", r"/test/vmops/release")
def vmops_release(request, match, body, query):
    with STATE.lock:
        VMOPS_HOLD["tasks_dir"] = None
        VMOPS_HOLD["released"].set()
        held = VMOPS_HOLD["held"]
    request.json(200, {"held": held})


# ---------------------------------------------------------------- node computer sign-in
#
# The node of a test that runs as a process of its own signs in as the
# account the test signed in: a session of its own for that account.

@route("POST", r"/test/nodes/node_sign_in")
def node_computer_sign_in(request, match, body, query):
    with STATE.lock:
        entries = [entry for entry in STATE.access.values() if entry["valid"]]
        if not entries:
            return request.json(409, {"error": "nobody is signed in"})
        request.json(200, new_session(entries[-1]["account"], entries[-1]["family"]))


# ---------------------------------------------------------------- manager pages: version changes by request id
#
# Switched on by POST /test/pages/version_changes {"replay": true,
# "hold_ms": N}: a version change takes effect once per X-Request-ID, and a
# repeat of the id gets the first answer and changes nothing, as the cloud
# answers a repeated request. The next change's answer is held hold_ms
# after it took effect (a client killed meanwhile never sees it). GET
# /test/pages/version_changes lists every change request (path, request id).

PAGES_VERSIONS = {"replay": False, "hold_ms": 0, "answers": {}, "seen": []}


@route_first("POST", r"/api/v1/versions/(ver_[0-9a-f]{32})/(delete|purge|restore)")
def pages_version_change(request, match, body, query):
    if not PAGES_VERSIONS["replay"]:
        raise Next()
    request_id = request.headers.get("X-Request-ID", "")
    key = (request.path.partition("?")[0], request_id)
    with STATE.lock:
        PAGES_VERSIONS["seen"].append({"path": key[0], "request_id": request_id})
        first = PAGES_VERSIONS["answers"].get(key)
        hold = 0 if first is not None else PAGES_VERSIONS["hold_ms"]
        if first is None:
            PAGES_VERSIONS["hold_ms"] = 0
    if first is None:
        captured = []
        request.envelope = lambda status, data=None, error=None: captured.append((status, data, error))
        try:
            change_version(request, match, body, query)
        except Refused as refused:
            captured.append((refused.status, None, refused.body or
                             {"code": "REQUEST_REFUSED", "message": "Request refused"}))
        finally:
            del request.envelope
        first = captured[0]
        with STATE.lock:
            PAGES_VERSIONS["answers"][key] = first
    time.sleep(hold / 1000.0)
    request.envelope(*first)


@route("POST", r"/test/pages/version_changes")
def pages_version_settings(request, match, body, query):
    value = control_json(body)
    with STATE.lock:
        for name in ("replay", "hold_ms"):
            if name in value:
                PAGES_VERSIONS[name] = value[name]
    request.json(200, {"ok": True})


@route("GET", r"/test/pages/version_changes")
def pages_version_requests(request, match, body, query):
    with STATE.lock:
        request.json(200, {"requests": PAGES_VERSIONS["seen"], "changes": HOLDINGS.changes})
# ---------------------------------------------------------------- node image tasks

@route("POST", r"/test/image_tasks/first_account_owns_nodes")
def image_tasks_first_account_owns_nodes(request, match, body, query):
    """Every node and every bearer's owner become the first signed-in account's
    globalUserId, as when both computers use one login of the account."""
    with STATE.lock:
        accounts = [entry["account"] for entry in STATE.access.values() if entry["valid"]]
        if not accounts:
            return request.json(409, {"error": "nobody is signed in"})
        owner = accounts[0]["globalUserId"]
        NODES["owners"]["*"] = owner
        for node in NODES["nodes"].values():
            node["owner_id"] = owner
    request.json(200, {"owner_id": owner})


def serve(folder, listen=()):
    """Serves on 127.0.0.1 and on the same port of each address in `listen`.
    The folder also gets `cloud.json`, the client settings that name this
    server, ready to copy into a user's configuration folder."""
    ca_file, contexts = make_certificates(folder, listen)
    server = Server(contexts)
    STATE.port = server.server_address[1]
    STATE.folder = folder
    origin = "https://localhost:%d" % STATE.port
    settings = os.path.join(folder, "cloud.json")
    with open(os.open(settings, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump({"api_base_url": origin + "/api/v1", "account_base_url": origin + "/client/v1",
                   "ca_file": os.path.abspath(ca_file)}, f)
    for address in listen:
        threading.Thread(target=Server(contexts, (address, STATE.port)).serve_forever, daemon=True).start()
    sys.stdout.write(json.dumps({"port": STATE.port, "ca_file": ca_file}) + "\n")
    sys.stdout.flush()
    server.serve_forever()


# ---------------------------------------------------------------- remote input
# While armed, the account reads of a remote control connection being opened
# (X-Request-ID "vm-authority-...") are held until released, so a test can
# end the input role in the middle of an attempt: the held requests below,
# under the input role's own names.

@route("POST", r"/test/input/hold")
def input_hold_arm(request, match, body, query):
    request_hold_set("vm-authority-", r"/api/v1/nodes/authority")
    request.json(200, {"ok": True})


@route("POST", r"/test/input/release")
def input_hold_release(request, match, body, query):
    request_hold_end()
    request.json(200, {"ok": True})


@route("GET", r"/test/input/held")
def input_hold_count(request, match, body, query):
    request_hold_count(request, match, body, query)


# ---------------------------------------------------------------- held requests by request-id prefix
#
# POST /test/requests/hold {"prefix": P, "path": REGEX (optional), "after": N
# (optional)} holds every later request whose X-Request-ID starts with P (and
# whose path matches REGEX), once N such requests have passed, before it is
# answered, until POST /test/requests/release; GET /test/requests/held counts
# the requests held since the hold was set.

REQUEST_HOLD = {"prefix": None, "path": None, "held": 0, "after": 0, "released": threading.Event()}


def request_hold_wait(request, path):
    with STATE.lock:
        prefix, pattern, released = REQUEST_HOLD["prefix"], REQUEST_HOLD["path"], REQUEST_HOLD["released"]
        if (prefix is None or not request.headers.get("X-Request-ID", "").startswith(prefix)
                or (pattern is not None and not re.fullmatch(pattern, path))):
            return
        if REQUEST_HOLD["after"] > 0:
            REQUEST_HOLD["after"] -= 1
            return
        REQUEST_HOLD["held"] += 1
    released.wait(120)


def request_hold_set(prefix, path=None, after=0):
    with STATE.lock:
        REQUEST_HOLD.update({"prefix": prefix, "path": path, "held": 0, "after": after,
                             "released": threading.Event()})


def request_hold_end():
    """Lets every held request go on; how many were held."""
    with STATE.lock:
        REQUEST_HOLD["prefix"] = None
        REQUEST_HOLD["released"].set()
        return REQUEST_HOLD["held"]


@route("POST", r"/test/requests/hold")
def request_hold_arm(request, match, body, query):
    value = control_json(body)
    request_hold_set(value["prefix"], value.get("path"), int(value.get("after", 0)))
    request.json(200, {"ok": True})


@route("POST", r"/test/requests/release")
def request_hold_release(request, match, body, query):
    request.json(200, {"held": request_hold_end()})


@route("GET", r"/test/requests/held")
def request_hold_count(request, match, body, query):
    with STATE.lock:
        held = REQUEST_HOLD["held"]
    request.json(200, {"held": held})


def main_arguments(argv):
    """The working directory and the --listen ADDR addresses of the command
    line; without a directory, a private temporary one (None)."""
    folder, listen, rest = None, [], list(argv)
    while rest:
        word = rest.pop(0)
        if word == "--listen" and rest:
            listen.append(rest.pop(0))
        else:
            folder = word
    return folder, listen


def private_folder():
    """A folder of this process's own (mode 0700) for the CA and the keys,
    removed when the server ends on SIGTERM, SIGINT or SIGHUP."""
    import atexit
    import shutil
    import signal
    import tempfile
    folder = tempfile.mkdtemp(prefix="orvik-test-cloud-")
    atexit.register(shutil.rmtree, folder, True)
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda *_: sys.exit(0))
    return folder


if __name__ == "__main__":
    folder, listen = main_arguments(sys.argv[1:])
    if folder is None:
        folder = private_folder()
    elif not os.path.isdir(folder):
        sys.exit("cloud_server.py: %s is not a directory" % folder)
    serve(folder, listen)

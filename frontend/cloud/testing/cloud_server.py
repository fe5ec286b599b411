#!/usr/bin/python3
"""The cloud's loopback peer for tests: one HTTPS process on 127.0.0.1.

It plays the account platform (/client/v1: device authorizations, session
refresh and revocation), the cloud API (/api/v1: the response envelope, the
bearer check, object tickets) and object storage (/storage: signed GET and
PUT URLs). Tests steer it through /test/ (approvals, expiries, seeded
objects, scripted answers, certificates, the request log).

Started with a working directory argument; it writes a throwaway CA and its
certificates there and prints one JSON line {"port", "ca_file"}.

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


def route(method, pattern):
    def register(handler):
        ROUTES.append((method, re.compile(pattern), handler))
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


def make_certificates(folder):
    """The CA file and one server context per certificate name."""
    now = datetime.datetime.utcnow()
    year = datetime.timedelta(days=365)
    local = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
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
        self.access = {}         # access token -> account
        self.objects = {}        # digest -> record
        self.stored = {}         # digest -> bytes put through storage
        self.ticket_ttl = 300
        self.ticket_headers = None
        self.signing_key = secrets.token_bytes(32)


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
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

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
        with STATE.lock:
            answers = STATE.scripts.get((method, path)) or STATE.scripts.get(("*", path))
            scripted = answers.pop(0) if answers else None
        if scripted is not None and scripted.get("lose_answer"):
            # The request takes effect; its answer never reaches the client.
            self.wfile = io.BytesIO()
            self.route(method, path, body, query)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if scripted is not None and not scripted.get("pass"):
            return self.scripted(scripted)
        self.route(method, path, body, query)

    def route(self, method, path, body, query):
        for route_method, pattern, handler in ROUTES:
            match = pattern.fullmatch(path)
            if match and route_method in (method, "*"):
                try:
                    return handler(self, match, body, query)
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
            STATE.log.append({"method": method, "path": self.path, "headers": headers, "body": shown})

    def scripted(self, answer):
        time.sleep(answer.get("hold_ms", 0) / 1000.0)
        if "raw_b64" in answer:
            # Bytes as given: status line, headers and body of the test's own.
            self.wfile.write(base64.b64decode(answer["raw_b64"]))
            self.close_connection = True
            return
        if answer.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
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


def new_session(account):
    access, refresh = "at_" + secrets.token_hex(24), "rt_" + secrets.token_hex(24)
    now = time.time()
    STATE.access[access] = {"account": account, "valid": True}
    STATE.sessions[refresh] = account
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
                record["account"] = {"appId": "app_orvik", "globalUserId": "user_" + secrets.token_hex(8),
                                     "identityId": "ident_" + secrets.token_hex(8)}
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


@route("GET", r"/device")
def activation_page(request, match, body, query):
    request.raw(200, b"<html><body>Approve this device</body></html>", {"Content-Type": "text/html"})


@route("POST", r"/client/v1/native/auth/refresh")
def refresh_session(request, match, body, query):
    value = body_json(body, ["appId", "platform", "refreshToken"])
    with STATE.lock:
        account = STATE.sessions.pop(str(value["refreshToken"]), None)
        if account is None:
            raise Refused(401, {"error": "invalid_grant"})
        answer = {"account": account, "session": new_session(account)}
    request.json(200, answer)


@route("POST", r"/client/v1/native/auth/revoke")
def revoke_session(request, match, body, query):
    value = body_json(body, ["appId", "platform", "refreshToken"])
    with STATE.lock:
        if STATE.sessions.pop(str(value["refreshToken"]), None) is None:
            raise Refused(401, {"error": "invalid_grant"})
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
    bearer(request)
    version_id, digest = match.group(1), match.group(2)
    with STATE.lock:
        record = STATE.objects.get(digest)
        if record is None or record["version_id"] != version_id or record["official"] != official:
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
                "namespace": "orvik", "owner_id": record["owner_id"], "scope_id": record["task_id"], "size": size}
    request.envelope(200, {"authorization": auth, "object": obj, "version_id": version_id})


@route("POST", r"/api/v1/official/versions/(ver_[0-9a-f]{32})/objects/([0-9a-f]{64})/download")
def official_ticket(request, match, body, query):
    download_ticket(request, match, True)


@route("POST", r"/api/v1/versions/(ver_[0-9a-f]{32})/objects/([0-9a-f]{64})/download")
def version_ticket(request, match, body, query):
    download_ticket(request, match, False)


@route("*", r"/api/v1/(echo|nodes)(/.*)?")
def echo(request, match, body, query):
    bearer(request)
    try:
        shown = json.loads(body) if body else None
    except ValueError:
        shown = None
    request.envelope(200, {"method": request.command, "path": request.path, "body": shown})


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
        record = STATE.objects.get(match.group(1))
        data = record["bytes"] if record else STATE.stored.get(match.group(1))
    if data is None:
        raise Refused(404)
    wanted = re.fullmatch(r"bytes=([0-9]+)-([0-9]+)", request.headers.get("Range", ""))
    if not wanted:
        return request.raw(200, data, {"Content-Type": "application/octet-stream"})
    first, last = int(wanted.group(1)), min(int(wanted.group(2)), len(data) - 1)
    if first > last:
        return request.raw(416, b"", {"Content-Range": "bytes */%d" % len(data)})
    request.raw(206, data[first:last + 1], {"Content-Type": "application/octet-stream",
                                            "Content-Range": "bytes %d-%d/%d" % (first, last, len(data))})


@route("PUT", r"/storage/([0-9a-f]{64})")
def storage_put(request, match, body, query):
    storage_check(request, match.group(1), query)
    with STATE.lock:
        STATE.stored[match.group(1)] = body
    request.raw(201, b"")


# ---------------------------------------------------------------- control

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
        for name in ("interval", "next_poll_ms", "token_ttl", "ticket_ttl", "ticket_headers"):
            if name in value:
                setattr(STATE, name, value[name])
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


# ---------------------------------------------------------------- account, catalog, repositories, versions, tasks

class Holdings:
    """What the signed-in account holds; the test seeds it through /test/holdings."""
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
        self.quota = {"quota_bytes": 10737418240, "used_bytes": 0}


HOLDINGS = Holdings()


def query_fields(query):
    return dict(part.split("=", 1) for part in query.split("&") if "=" in part)


def page_of(request, items, array, query):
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
    bearer(request)
    request.envelope(200, HOLDINGS.account)


@route("GET", r"/api/v1/catalog")
def catalog(request, match, body, query):
    bearer(request)
    page_of(request, HOLDINGS.catalog, "systems", query)


@route("GET", r"/api/v1/repositories")
def repositories(request, match, body, query):
    bearer(request)
    with STATE.lock:
        items = list(HOLDINGS.repositories)
    page_of(request, items, "repositories", query)


@route("POST", r"/api/v1/repositories")
def create_repository(request, match, body, query):
    bearer(request)
    value = json_body(body)
    key = request.headers.get("Idempotency-Key", "")
    with STATE.lock:
        if key and key in HOLDINGS.idempotent:
            answer = HOLDINGS.idempotent[key]
        else:
            answer = {"id": "repo_" + secrets.token_hex(16), "slug": value.get("slug"),
                      "display_name": value.get("display_name"), "created_at": iso(time.time())}
            HOLDINGS.repositories.append(answer)
            if key:
                HOLDINGS.idempotent[key] = answer
    request.envelope(200, answer)


def versions_in(state, repository=None):
    with STATE.lock:
        return [v for v in HOLDINGS.versions.values()
                if v["state"] == state and (repository is None or v["repository_id"] == repository)]


@route("GET", r"/api/v1/repositories/(repo_[0-9a-f]{32})/versions")
def repository_versions(request, match, body, query):
    bearer(request)
    page_of(request, versions_in("active", match.group(1)), "versions", query)


@route("GET", r"/api/v1/trash")
def trash(request, match, body, query):
    bearer(request)
    page_of(request, versions_in("trash"), "versions", query)


def plan_for(version, mode):
    return {"id": "release_" + hashlib.sha256(("%s:%s:%d" % (version["id"], mode, version["revision"]))
                                              .encode()).hexdigest()[:32],
            "version_id": version["id"], "mode": mode, "version_revision": version["revision"]}


def known_version(version_id):
    version = HOLDINGS.versions.get(version_id)
    if version is None:
        raise Refused(404, {"code": "VERSION_NOT_FOUND", "message": "No such version"})
    return version


def conflict():
    return Refused(409, {"code": "VERSION_CONFLICT", "message": "Version changed"})


@route("POST", r"/api/v1/versions/(ver_[0-9a-f]{32})/deletion-plan")
def deletion_plan(request, match, body, query):
    bearer(request)
    value = json_body(body)
    with STATE.lock:
        plan = plan_for(known_version(match.group(1)), value.get("mode"))
    request.envelope(200, {"plan": plan})


@route("POST", r"/api/v1/versions/(ver_[0-9a-f]{32})/(delete|purge|restore)")
def change_version(request, match, body, query):
    bearer(request)
    value = json_body(body)
    operation = match.group(2)
    with STATE.lock:
        version = known_version(match.group(1))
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
    bearer(request)
    request.envelope(200, HOLDINGS.quota)


@route("GET", r"/api/v1/tasks")
def tasks(request, match, body, query):
    bearer(request)
    with STATE.lock:
        items = list(HOLDINGS.tasks.values())
    page_of(request, items, "tasks", query)


def known_task(task_id):
    task = HOLDINGS.tasks.get(task_id)
    if task is None:
        raise Refused(404, {"code": "TASK_NOT_FOUND", "message": "No such task"})
    return task


@route("GET", r"/api/v1/tasks/(task_[0-9a-f]{32})")
def show_task(request, match, body, query):
    bearer(request)
    with STATE.lock:
        task = dict(known_task(match.group(1)))
    request.envelope(200, task)


@route("POST", r"/api/v1/tasks/(task_[0-9a-f]{32})/cancel")
def cancel_task(request, match, body, query):
    bearer(request)
    value = json_body(body)
    with STATE.lock:
        task = known_task(match.group(1))
        if value.get("revision") != task["revision"]:
            raise Refused(409, {"code": "TASK_CONFLICT", "message": "Task changed"})
        task["stage"] = "canceled"
        task["revision"] += 1
        answer = dict(task)
    request.envelope(200, answer)


@route("POST", r"/test/holdings")
def set_holdings(request, match, body, query):
    """Replaces any of catalog (or generate_catalog: a count), repositories, versions, tasks, account,
    quota, page_size; answers the compact JSON size of the catalog."""
    value = control_json(body)
    with STATE.lock:
        for name in ("catalog", "repositories", "account", "quota", "page_size"):
            if name in value:
                setattr(HOLDINGS, name, value[name])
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
        request.json(200, {"repositories": HOLDINGS.repositories, "versions": list(HOLDINGS.versions.values()),
                           "tasks": list(HOLDINGS.tasks.values()), "changes": HOLDINGS.changes})


# ---------------------------------------------------------------- serving

class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, contexts):
        self.contexts = contexts
        contexts["default"].sni_callback = self.choose_certificate
        super().__init__(("127.0.0.1", 0), Handler)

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
        try:
            Handler(tls, address, self)
        except (ssl.SSLError, OSError):
            pass


def serve(folder):
    ca_file, contexts = make_certificates(folder)
    server = Server(contexts)
    STATE.port = server.server_address[1]
    sys.stdout.write(json.dumps({"port": STATE.port, "ca_file": ca_file}) + "\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    serve(sys.argv[1] if len(sys.argv) > 1 else os.getcwd())

#!/usr/bin/python3
"""Random image actions, uploads and downloads against a running web service.

Usage: image_fuzz.py ORVIK SECONDS [SEED]

Meant for a sanitizer build's orvik (-DORVIK_SANITIZE=address) with
ASAN_OPTIONS=log_path=DIR/asan: the service and the transfer workers it
starts are that build, and their reports land in DIR. A private home holds
one machine with a small disk and a finished export of it; then, until the time
is up, seeded random `image.*` actions (valid requests of each action with
one member changed, removed or added, descriptors made from the export's
own with one member changed, random request ids from a small pool), upload
paths and bodies (real objects, cut, lengthened or flipped, random ids and
digests, declared lengths that lie) and downloads (read whole or dropped).

Fails when the service ends or stops answering, when it answers 500 other
than INTERNAL_ERROR "Parameter is not a text", when a file appears outside
the transfer areas (the web home's `images`, the data root's `forms`, the
folders of machines that `orvik ls` lists, and the journals of the commands
the jobs ran), or when its resident memory,
open files or transfer areas keep growing (checked against the first
minute). Prints the seed, the rounds and the figures.
"""
import copy
import hashlib
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_checks as wc  # noqa: E402
import web_fuzz  # noqa: E402

ACTIONS = ["image.upload.begin", "image.upload.complete", "image.task", "image.tasks", "image.resume", "image.export",
           "image.push", "image.push.plan", "image.pull", "image.run", "image.frobnicate"]


def tree(path):
    out = {}
    for base, _, names in os.walk(path):
        for name in names:
            full = os.path.join(base, name)
            try:
                out[os.path.relpath(full, path)] = os.lstat(full).st_size
            except OSError:
                pass
    return out


def open_files(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


class ImageFuzzer(web_fuzz.Fuzzer):
    def __init__(self, home, port, seed, root_id, vm_id, export_job, descriptor, objects):
        super().__init__(home, port, seed)
        self.root_id, self.vm_id, self.export_job = root_id, vm_id, export_job
        self.descriptor, self.objects = descriptor, objects
        self.request_ids = ["fuzz-%d" % n for n in range(12)] + ["0b0e8a3c-4e1f-4a54-9b6e-7f1c2d3e4f50"]
        self.upload_ids = []
        self.job_ids = [export_job]

    def text(self):
        rng = self.rng
        return rng.choice(["", "--help", "-", "..", "../../etc/passwd", "x" * rng.randrange(300), "cloud://lab:v1",
                           "official://debian:12", "local", "node-%s/root-%s" % ("a" * 32, "b" * 32), self.vm_id,
                           self.root_id, self.export_job, "\u00e9\u4e2d", "/tmp", "a.b"] + self.upload_ids[-4:])

    def scalar(self):
        rng = self.rng
        if rng.random() < 0.4:
            return self.text()
        return web_fuzz.random_json(rng)

    def mutate(self, value, depth=0):
        """Changes, removes or adds one member somewhere in `value` (a copy)."""
        rng = self.rng
        if isinstance(value, dict) and value and depth < 4 and rng.random() < 0.7:
            name = rng.choice(sorted(value))
            kind = rng.randrange(4)
            if kind == 0:
                del value[name]
            elif kind == 1:
                value[name] = self.scalar()
            elif kind == 2:
                value[rng.choice(["x", "objects", "size", "digest", "format", "schema", "path", name + "_"])] = \
                    self.scalar()
            else:
                value[name] = self.mutate(value[name], depth + 1)
            return value
        if isinstance(value, list) and value and rng.random() < 0.6:
            index = rng.randrange(len(value))
            value[index] = self.mutate(value[index], depth + 1)
            return value
        return self.scalar()

    def valid_params(self, action):
        rng = self.rng
        if action == "image.upload.begin":
            return {"descriptor": copy.deepcopy(self.descriptor)}
        if action == "image.upload.complete":
            return {"upload_id": rng.choice(self.upload_ids or [self.export_job])}
        if action in ("image.task", "image.resume"):
            return {"job_id": rng.choice(self.job_ids)}
        if action == "image.export":
            return {"include": [], "eject": [], "plan": rng.random() < 0.5}
        if action in ("image.push", "image.push.plan"):
            node, root, vm = "node-" + "1" * 32, "root-" + "2" * 32, "vm-" + "3" * 32
            return {"root": "/", "authority": {"app_id": "a", "owner_id": "b", "session_family_id": "c"},
                    "target": {"schema": "orvik-vm-target/1", "ref": node + "/" + vm, "node_id": node,
                               "root_id": root, "vm_id": vm, "placement_revision": 1},
                    "arguments": {"repository": "lab", "version": "", "include_devices": [], "eject_devices": [],
                                  "template_init_device": ""}}
        if action == "image.pull":
            return {"source": "cloud://lab:v1", "location": "local", "timeout_ms": 1000}
        if action == "image.run":
            # Mostly for another architecture, so that few runs start a machine.
            params = {"location": "local", "name": "fuzz-run-%d" % rng.randrange(4)}
            if rng.random() < 0.9:
                params["arch"] = "aarch64"
            if self.upload_ids and rng.random() < 0.5:
                params["upload_id"] = rng.choice(self.upload_ids)
            else:
                params["source"] = "cloud://lab:v1"
            if rng.random() < 0.3:
                params["network_map"] = {}
            return params
        return {}

    def action(self):
        rng = self.rng
        action = rng.choice(ACTIONS)
        params = self.valid_params(action)
        for _ in range(rng.choice([0, 1, 1, 2, 3])):
            params = self.mutate(params)
        request = {"action": action, "params": params, "root_id": self.root_id,
                   "vm_id": self.vm_id if action == "image.export" else "",
                   "request_id": rng.choice(self.request_ids) if rng.random() < 0.9 else self.scalar()}
        if rng.random() < 0.1:
            request[rng.choice(["root_id", "vm_id"])] = self.scalar()
        body = json.dumps(request).encode()
        data = self.post("/api", body)
        answer = self.exchange(data)
        self.judge("/api", request, data, answer)
        try:
            envelope = json.loads(answer.partition(b"\r\n\r\n")[2])
            result = envelope.get("data") if envelope.get("ok") else None
        except (ValueError, AttributeError):
            result = None
        if isinstance(result, dict):
            if isinstance(result.get("upload_id"), str) and result["upload_id"] not in self.upload_ids:
                self.upload_ids.append(result["upload_id"])
            if isinstance(result.get("id"), str) and result["id"] not in self.job_ids:
                self.job_ids.append(result["id"])

    def post(self, path, body, length=None):
        head = "POST %s HTTP/1.1\r\nHost: %s\r\nOrigin: https://%s\r\nConnection: close\r\n" % (path, self.host, self.host)
        head += "Cookie: __Host-orvik=%s\r\nX-ORVIK-CSRF: %s\r\n" % (self.cookie, self.csrf)
        head += "Content-Type: application/octet-stream\r\nContent-Length: %s\r\n\r\n" % (
            len(body) if length is None else length)
        return head.encode() + body

    def upload(self):
        rng = self.rng
        digest, content = rng.choice(self.objects)
        upload = rng.choice(self.upload_ids + [self.export_job, "0" * 32, "A" * 32, "..", "x" * 32, ""])
        name = rng.choice([digest] * 4 + ["0" * 64, hashlib.sha256(b"x").hexdigest(), "..", "A" * 64, digest[:-1]])
        body = content
        kind = rng.randrange(6)
        if kind == 1:
            body = content[:rng.randrange(len(content) + 1)]
        elif kind == 2:
            body = content + os.urandom(rng.randrange(1, 100))
        elif kind == 3 and content:
            at = rng.randrange(len(content))
            body = content[:at] + bytes([content[at] ^ 1]) + content[at + 1:]
        elif kind == 4:
            body = os.urandom(rng.randrange(2000))
        length = rng.choice([None] * 6 + [len(body) + 1, max(0, len(body) - 1), 8388609, 2 ** 40])
        path = rng.choice(["/image/upload/%s/%s" % (upload, name)] * 6 +
                          ["/image/upload/%s" % upload, "/image/upload/%s/%s/x" % (upload, name),
                           "/image/upload/%s/%s?x=1" % (upload, name), "/image/upload/../%s" % name])
        data = self.post(path, body, length)
        if length is not None and length != len(body) and rng.random() < 0.5:
            answer = self.exchange(data[:len(data) - rng.randrange(len(body) + 1)], read=rng.random() < 0.5)
        else:
            answer = self.exchange(data)
        self.judge(path, None, data, answer)

    def download(self):
        rng = self.rng
        root = rng.choice([self.root_id] * 4 + ["root-" + "0" * 32, "..", ""])
        job = rng.choice(self.job_ids + ["0" * 32, "..", "A" * 32])
        path = "/image/download/%s/%s" % (root, job)
        data = ("GET %s HTTP/1.1\r\nHost: %s\r\nCookie: __Host-orvik=%s\r\nConnection: close\r\n\r\n"
                % (path, self.host, self.cookie)).encode()
        answer = self.exchange(data, read=rng.random() < 0.8)
        self.judge(path, None, data, answer)


# What a machine that a run made and started leaves beside its folder.
RUNTIME_FILES = (["local", "orvik", "data", "requests"], ["local", "orvik", "media-locks"],
                 ["local", "orvik", "runtime-locks"], ["local", "orvik", "logs"], ["runtime", "orvik"])


def allowed(path, machines):
    """Whether a new file of the private home lies in a transfer area, or is
    the own record of a command a transfer job ran (the export captures and
    journals, the pull and run journals of the data root, the cloud sign-in's
    locks)."""
    parts = path.split(os.sep)
    if len(machines) > 1 and (any(parts[:len(p)] == p for p in RUNTIME_FILES) or
                              (len(parts) == 3 and parts[:2] == ["local", "orvik"] and parts[2].endswith(".lock"))):
        return True
    if parts[:3] == ["local", "orvik", "web"]:
        return parts[3:4] == ["images"] or parts[3:] in (["service.log"], ["service.lock"])
    if parts[:3] == ["local", "orvik", "cloud"]:
        return len(parts) == 4 and parts[3].endswith(".lock")
    if parts[:3] == ["local", "orvik", "data"]:
        rest = parts[3:]
        return (rest[:1] in (["forms"], ["logs"]) or rest[:2] in (["cloud", "pulls"], ["cloud", "runs"], ["cloud", "uploads"], ["images", "exports"])
                or (rest[:1] == ["vms"] and len(rest) > 1 and rest[1] in machines))
    return False


def main():
    exe = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.randrange(2 ** 32)
    print("seed %d" % seed, flush=True)
    home = wc.Home(exe)
    try:
        vm_id = home.orvik("create", "fuzz", "--preset", "dos", "--disk-mib", "16")["data"]["vm_id"]
        port = wc.free_port()
        data = wc.enable(home, port)
        pid = data["pid"]
        b = wc.Browser(home, port)
        wc.check(b.login(data["password"])[0] == 200, "sign in")
        root_id = b.api("roots")[1]["data"]["roots"][0]["root_id"]
        status, started = b.api("image.export", root_id=root_id, vm_id=vm_id, request_id="fuzz-export")
        wc.check(started["ok"], started)
        job = started["data"]["id"]
        wc.eventually(lambda: b.api("image.task", root_id=root_id, request_id="t", params={"job_id": job})[1]
                      ["data"]["stage"] in ("completed", "failed"), 300, "the export")
        exported = os.path.join(home.web, "images", job, "image")
        with open(os.path.join(exported, "image.json")) as f:
            descriptor = json.load(f)
        objects = []
        for entry in descriptor["objects"]:
            with open(os.path.join(exported, "objects", entry["digest"][:2], entry["digest"]), "rb") as f:
                objects.append((entry["digest"], f.read()))
        before = tree(home.dir)
        fuzzer = ImageFuzzer(home, port, seed, root_id, vm_id, job, descriptor, objects)
        fuzzer.cookie, fuzzer.csrf = b.cookie, b.csrf
        start = time.monotonic()
        end = start + seconds
        rounds = 0
        first = None
        while time.monotonic() < end:
            kind = fuzzer.rng.randrange(10)
            if kind < 6:
                fuzzer.action()
            elif kind < 9:
                fuzzer.upload()
            else:
                fuzzer.download()
            rounds += 1
            if first is None and time.monotonic() > start + min(60, seconds / 4):
                first = (web_fuzz.rss_kib(pid), open_files(pid), sum(tree(os.path.join(home.web, "images")).values()))
            if rounds % 500 == 0:  # machines that runs started
                for machine in (home.orvik("ps", ok=None).get("data") or {}).get("machines", []):
                    if machine.get("vm_id"):
                        home.orvik("poweroff", machine["vm_id"], ok=None)
            if rounds % 1000 == 0:
                print("%d rounds: resident %d KiB, %d open files" % (rounds, web_fuzz.rss_kib(pid), open_files(pid)),
                      flush=True)
        web_fuzz.still_serving(home, pid, port)
        last = (web_fuzz.rss_kib(pid), open_files(pid), sum(tree(os.path.join(home.web, "images")).values()))
        machines = {m["vm_id"] for m in home.orvik("ls")["data"]["machines"]}
        new = sorted(path for path in set(tree(home.dir)) - set(before) if not allowed(path, machines))
        wc.check(not new, "files outside the transfer areas: %s" % new[:20])
        if first:
            wc.check(last[0] <= first[0] + 128 * 1024, "resident memory grew from %d to %d KiB" % (first[0], last[0]))
            wc.check(last[1] <= first[1] + 16, "open files grew from %d to %d" % (first[1], last[1]))
            wc.check(last[2] <= first[2] + 64 * 1048576, "the transfer area grew from %d to %d bytes" % (first[2], last[2]))
        print("seed %d: %d rounds in %.0f s, statuses %s, %d uploads, %d jobs; resident %s -> %d KiB, open files %s -> %d,"
              " transfer area %s -> %d bytes" % (seed, rounds, seconds, sorted(fuzzer.statuses.items()),
                                                len(fuzzer.upload_ids), len(fuzzer.job_ids), first and first[0], last[0],
                                                first and first[1], last[1], first and first[2], last[2]))
        return 0
    except wc.Failed as failure:
        print("FAILED with seed %d: %s" % (seed, failure))
        return 1
    finally:
        home.close()


if __name__ == "__main__":
    sys.exit(main())

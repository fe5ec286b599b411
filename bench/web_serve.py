#!/usr/bin/python3
"""The browser access service against nginx and the command line.

    bench/web_serve.py BUILD_DIR [--seconds S] [--server-cpus 0-3] [--client-cpus 4-7]

In a private home, `orvik web enable` on a free loopback port, then:

- wrk (4 threads, 32 connections, S seconds) on a static asset (/app.js
  when the build embeds it, else /icons/cpu.svg) and on a signed-in POST
  /api {"action":"capabilities"}, against nginx on another loopback port
  serving the same bytes (`return 200` of the same answer for /api) with
  the same certificate and key (identity.pem), both servers pinned to the
  server CPUs and wrk to the client CPUs (taskset). The same for POST /api
  {"action":"roots"}, the listing of every root with its machines (four
  stopped machines made first, --machines), against nginx answering the
  same bytes. Prints requests/s of each and the ratio orvik/nginx (goal:
  1/3 or more).
- hyperfine: /api {"action":"list"} by curl against `orvik list` (goal:
  the browser's answer in half the time or less), with what curl costs by
  itself beside it: `curl --version` and a signed-out GET /product.

Needs wrk, nginx (run on loopback with its own configuration; the packaged
service is not touched), hyperfine, curl and openssl.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend", "web", "testing"))
import web_checks  # noqa: E402


def web_pid(home):
    status = home.orvik("web", "status")["data"]
    if status.get("pid"):
        return int(status["pid"])
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().split(b"\0")
            with open("/proc/%s/environ" % entry, "rb") as f:
                env = f.read()
        except OSError:
            continue
        if len(words) > 1 and words[1] == b"__web" and home.env["LOCALAPPDATA"].encode() in env:
            return int(entry)
    raise SystemExit("cannot find the __web process")


def wrk(cpus, url, seconds, script=None):
    words = ["taskset", "-c", cpus, "wrk", "-t4", "-c32", "-d%ds" % seconds, "--latency"]
    if script:
        words += ["-s", script]
    out = subprocess.run(words + [url], capture_output=True, text=True).stdout
    match = re.search(r"Requests/sec:\s*([0-9.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        print("  %s: %s answers that were not 2xx" % (url, errors.group(1)))
    return float(match.group(1)) if match else 0.0


def lua(path, headers, body):
    with open(path, "w") as f:
        f.write('wrk.method = "POST"\n')
        f.write("wrk.body = %s\n" % json.dumps(body))
        for k, v in headers.items():
            f.write('wrk.headers[%s] = %s\n' % (json.dumps(k), json.dumps(v)))
    return path


def nginx_conf(tmp, port, pem, asset_path, asset_file, api_files, asset_type):
    answers = ""
    for location, api_file in api_files:
        with open(api_file) as f:
            api_body = f.read()
        escaped = api_body.replace("\\\\", "\\\\\\\\").replace("'", "\\\\'")
        answers += "    location = %s { default_type application/json; return 200 '%s'; }\n" % (location, escaped)
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
worker_processes 4;
pid %(tmp)s/nginx.pid;
error_log %(tmp)s/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(tmp)s/body;
  proxy_temp_path %(tmp)s/proxy;
  fastcgi_temp_path %(tmp)s/fastcgi;
  uwsgi_temp_path %(tmp)s/uwsgi;
  scgi_temp_path %(tmp)s/scgi;
  server {
    listen 127.0.0.1:%(port)d ssl;
    ssl_certificate %(pem)s;
    ssl_certificate_key %(pem)s;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 100000;
    location = %(asset_path)s { default_type %(asset_type)s; alias %(asset_file)s; }
%(answers)s  }
}
""" % {"tmp": tmp, "port": port, "pem": pem, "asset_path": asset_path, "asset_file": asset_file,
       "asset_type": asset_type, "answers": answers})
    return conf


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--server-cpus", default="0-3")
    p.add_argument("--client-cpus", default="4-7")
    p.add_argument("--machines", type=int, default=4)
    a = p.parse_args()
    for tool in ("wrk", "nginx", "hyperfine", "curl", "taskset"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("%s is not installed" % tool)
    exe = os.environ.get("ORVIK_EXE", os.path.join(a.build, "orvik"))
    home = web_checks.Home(exe)
    tmp = tempfile.mkdtemp(prefix="web-serve-")
    os.chmod(tmp, 0o755)  # nginx's workers read the answers as another user
    nginx = None
    try:
        port = web_checks.free_port()
        password = web_checks.enable(home, port)["password"]
        subprocess.run(["taskset", "-a", "-p", "-c", a.server_cpus, str(web_pid(home))], capture_output=True,
                       check=True)
        b = web_checks.Browser(home, port)
        if b.login(password)[0] != 200:
            sys.exit("cannot sign in")
        asset = "/app.js"
        status, head, body = b.get(asset)
        if status != 200:
            asset = "/icons/cpu.svg"
            status, head, body = b.get(asset)
        content_type = re.search(r"^Content-Type: ([^\r\n;]+)", head, re.M | re.I)
        asset_file = os.path.join(tmp, "asset")
        with open(asset_file, "w") as f:
            f.write(body)
        for n in range(a.machines):
            home.orvik("create", "bench-%d" % n, "--preset", "dos", "--disk-mib", "16")
        headers = {"Content-Type": "application/json", "Origin": b.base, "Cookie": "__Host-orvik=" + b.cookie,
                   "X-ORVIK-CSRF": b.csrf}
        api_files, scripts = [], {}
        for location, action in (("/api", "capabilities"), ("/api-roots", "roots")):
            request = {"action": action}
            status, _, api_body = b.post("/api", request)
            api_file = os.path.join(tmp, action + ".json")
            with open(api_file, "w") as f:
                f.write(api_body)
            api_files.append((location, api_file))
            scripts[action] = lua(os.path.join(tmp, action + ".lua"), headers, json.dumps(request))

        nport = web_checks.free_port()
        for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(tmp, d))
        conf = nginx_conf(tmp, nport, home.pem, asset, asset_file, api_files,
                          content_type.group(1) if content_type else "application/octet-stream")
        nginx = subprocess.Popen(["taskset", "-c", a.server_cpus, "/usr/sbin/nginx", "-c", conf, "-p", tmp],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if subprocess.run(["curl", "-sk", "-o", "/dev/null", "https://127.0.0.1:%d%s" % (nport, asset)]).returncode == 0:
                break
            time.sleep(0.1)

        print("%-28s %12s %12s %7s" % ("wrk (4 threads, 32 conns)", "orvik req/s", "nginx req/s", "ratio"))
        for name, path, nginx_path, lua_script in ((asset, asset, asset, None),
                                                   ("/api capabilities", "/api", "/api", scripts["capabilities"]),
                                                   ("/api roots", "/api", "/api-roots", scripts["roots"])):
            mine = wrk(a.client_cpus, "https://127.0.0.1:%d%s" % (port, path), a.seconds, lua_script)
            theirs = wrk(a.client_cpus, "https://127.0.0.1:%d%s" % (nport, nginx_path), a.seconds, lua_script)
            print("%-28s %12.0f %12.0f %7.2f" % (name, mine, theirs, mine / theirs if theirs else 0))

        root_id = b.api("roots")[1]["data"]["roots"][0]["root_id"]
        body = json.dumps({"action": "list", "root_id": root_id})
        curl = ("curl -s -o /dev/null --cacert %s -X POST -H 'Content-Type: application/json' -H 'Origin: %s' "
                "-H 'Cookie: __Host-orvik=%s' -H 'X-ORVIK-CSRF: %s' --data '%s' https://127.0.0.1:%d/api"
                % (home.pem, b.base, b.cookie, b.csrf, body, port))
        env = dict(os.environ)
        env.update(home.env)
        out = os.path.join(tmp, "hyperfine.json")
        # What curl costs by itself: its start alone, and a whole signed-out
        # request for the smallest answer (start, TLS set-up, one request).
        floor = "curl -s -o /dev/null --cacert %s https://127.0.0.1:%d/product" % (home.pem, port)
        subprocess.run(["hyperfine", "-N", "--warmup", "3", "--runs", "30", "--export-json", out,
                        "-n", "orvik list", "%s list" % exe, "-n", "/api list", curl,
                        "-n", "curl /product", floor, "-n", "curl --version", "curl --version"], env=env,
                       capture_output=True)
        with open(out) as f:
            results = {r["command"]: r["mean"] for r in json.load(f)["results"]}
        line, api = results.get("orvik list"), results.get("/api list")
        print("hyperfine: orvik list %.1f ms, /api list %.1f ms, ratio %.2f" % (line * 1e3, api * 1e3, api / line))
        print("curl alone: --version %.1f ms, /product %.1f ms" % (results["curl --version"] * 1e3,
                                                                  results["curl /product"] * 1e3))
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        home.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

"""A private desktop for window tests.

Starts an X server (Xvfb, display chosen with -displayfd), the openbox window
manager and, through the session bus the caller runs under
(dbus-run-session), the accessibility bus. Programs started here get a
private HOME, XDG_CONFIG_HOME (GSettings in a key file below it),
LOCALAPPDATA and a BROWSER script that records the address it is given
(the desktop's default handler of web addresses runs $BROWSER).
Every process the desktop starts is ended by its PID.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

SCREEN = "1600x1200x24"


def alive(pid):
    """Whether process PID runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    """Polls until predicate() is true; the limit only stops a hung test."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class Desktop:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="orvik-gui-")
        self.processes = []
        self.display = None
        for sub in ("home", "config", "local", "data", "runtime"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700)
        self.browser_log = os.path.join(self.root, "browser.log")
        self.browser = os.path.join(self.root, "browser.sh")
        with open(self.browser, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" >> "' + self.browser_log + '"\n')
        os.chmod(self.browser, 0o755)
        # The desktop's own handler of web addresses runs $BROWSER, so that
        # xdg-open never reaches a browser the machine happens to have.
        handler = os.path.join(self.root, "browser-handler.sh")
        with open(handler, "w") as f:
            f.write('#!/bin/sh\nexec "$BROWSER" "$@"\n')
        os.chmod(handler, 0o755)
        os.makedirs(os.path.join(self.root, "data", "applications"))
        with open(os.path.join(self.root, "data", "applications", "orvik-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + handler + " %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
        with open(os.path.join(self.root, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=orvik-test-browser.desktop\n"
                    "x-scheme-handler/https=orvik-test-browser.desktop\n")
        self.settings({})

    # ---- processes ----

    def start(self, tray_host=False):
        """With `tray_host`, a tray host (trayer) runs too, so that the tray
        manager a machine start brings up keeps its window hidden."""
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", SCREEN, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.processes.append(xvfb)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not report its display")
                number += chunk
        self.display = ":" + number.decode().strip()
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        self.processes.append(wm)
        wait_for(lambda: self._wm_running(), what="the window manager")
        self._accessibility_ready()
        if tray_host:
            self.processes.append(subprocess.Popen(
                ["trayer", "--edge", "bottom", "--widthtype", "pixel", "--width", "200"], env=self.env(),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_for(lambda: "panel" in self.x("xwininfo", "-root", "-tree").lower(), what="the tray host")
        return self

    def _accessibility_ready(self):
        """Starts the accessibility bus and its registry before any program
        needs them, so that no program waits on their start."""
        if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
            return
        # The bus launcher is started by the session bus: give it this
        # desktop's private folders, or its socket would lie in a folder that
        # other desktops (with the same display number) share and remove.
        env = self.env()
        subprocess.run(["dbus-update-activation-environment"] +
                       ["%s=%s" % (k, env[k]) for k in ("DISPLAY", "HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                                        "XDG_DATA_HOME", "GSETTINGS_BACKEND")],
                       env=env, capture_output=True, timeout=60, check=True)
        subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                        "org.a11y.Bus.GetAddress"], env=self.env(), capture_output=True, timeout=60, check=True)
        import pyatspi
        wait_for(lambda: pyatspi.Registry.getDesktop(0) is not None, 60, what="the accessibility registry")

    def _wm_running(self):
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(),
                             capture_output=True, text=True)
        return "window id" in out.stdout

    def managers(self, local=None):
        """PIDs of the managers (window or tray) running for a LOCALAPPDATA
        inside this desktop's folder, or for `local` exactly: starting a
        machine brings one up in the tray."""
        prefix = ("LOCALAPPDATA=" + self.root + "/").encode()
        exact = ("LOCALAPPDATA=" + local).encode() if local else None

        def ours(argv, environ):
            values = environ()
            return (exact in values) if exact else any(v.startswith(prefix) for v in values)
        return role_processes(b"__manager", ours)

    def end_managers(self):
        for pid in self.managers():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def stop(self):
        self.end_managers()
        for p in reversed(self.processes):
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.kill(p.pid, signal.SIGKILL)
                    p.wait()
        self.processes = []
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, **extra):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": self.display or "",
            "HOME": os.path.join(self.root, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "LOCALAPPDATA": os.path.join(self.root, "local"),
            "GSETTINGS_BACKEND": "keyfile",
            "BROWSER": self.browser,
            "LC_ALL": "C.UTF-8",
        }
        for key in ("DBUS_SESSION_BUS_ADDRESS",):
            if key in os.environ:
                env[key] = os.environ[key]
        env.update({k: v for k, v in extra.items() if v is not None})
        return env

    def settings(self, values):
        """Writes the GSettings key file: {"org/gnome/desktop/interface": {"key": "gvariant text"}}."""
        values = dict(values)
        interface = dict(values.get("org/gnome/desktop/interface", {}))
        interface.setdefault("toolkit-accessibility", "true")
        values["org/gnome/desktop/interface"] = interface
        path = os.path.join(self.root, "config", "glib-2.0", "settings")
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "keyfile"), "w") as f:
            for group, keys in values.items():
                f.write("[%s]\n" % group)
                for k, v in keys.items():
                    f.write("%s=%s\n" % (k, v))

    def preferences(self, text):
        path = os.path.join(self.root, "local", "orvik")
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "ui-preferences.json"), "w") as f:
            f.write(text)

    def launch(self, argv, test=None, cwd=None, **env):
        """Starts a program on the desktop; with `test`, it is ended when the test ends."""
        p = subprocess.Popen(argv, env=self.env(**env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             cwd=cwd)
        self.processes.append(p)
        if test is not None:
            test.addCleanup(self.end, p)
        return p

    def end(self, process):
        if process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
        try:
            process.communicate(timeout=20)
        except (ValueError, OSError):
            process.wait(timeout=20)

    # ---- X ----

    def x(self, *argv):
        return subprocess.run(list(argv), env=self.env(), capture_output=True, text=True, check=True).stdout

    def pointer(self, x, y):
        """Moves the pointer to (x, y) and returns once it is there. xdotool's
        --sync waits for the pointer to move, so a move to where it already
        is would wait out xdotool's own limit: that move is left out."""
        here = dict(line.split("=", 1) for line in self.x("xdotool", "getmouselocation", "--shell").split())
        if (int(here["X"]), int(here["Y"])) != (x, y):
            self.x("xdotool", "mousemove", "--sync", str(x), str(y))

    def click(self, x, y, clicks=1):
        """Clicks the first button at (x, y) `clicks` times."""
        self.pointer(x, y)
        self.x("xdotool", "click", "--repeat", str(clicks), "--delay", "80", "1")

    def window(self, classname, process=None, timeout=20.0):
        """The visible window of that WM_CLASS name (of the process, when given)."""
        argv = ["xdotool", "search", "--onlyvisible"]
        if process is not None:
            argv += ["--all", "--pid", str(process.pid)]
        argv += ["--classname", "^" + classname + "$"]

        def search():
            out = subprocess.run(argv, env=self.env(), capture_output=True, text=True)
            ids = out.stdout.split()
            return ids[-1] if ids else None
        return wait_for(search, timeout, what="window " + classname)

    def active_window(self):
        """The id of the active window as xdotool prints it; None while no
        window is active (a minimised window gives its focus to none), when
        xdotool fails instead of printing one."""
        out = subprocess.run(["xdotool", "getactivewindow"], env=self.env(), capture_output=True, text=True)
        return out.stdout.strip() if out.returncode == 0 else None

    def geometry(self, wid):
        out = self.x("xwininfo", "-id", wid)
        values = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Width", "Height", "Absolute upper-left X", "Absolute upper-left Y"):
                if line.startswith(key + ":"):
                    values[key] = int(line.split(":")[1])
        return values

    def key(self, wid, *keys):
        self.x("xdotool", "windowactivate", "--sync", wid)
        self.x("xdotool", "key", "--clearmodifiers", *keys)

    def type(self, wid, text):
        self.x("xdotool", "windowactivate", "--sync", wid)
        self.x("xdotool", "type", "--delay", "20", text)

    def screenshot(self, wid, path):
        self.x("import", "-window", wid, path)
        return path


def role_processes(role, keep=lambda argv, environ: True):
    """PIDs of this executable's processes in the hidden role `role` (their
    first argument) for which keep(argv, environ) holds; environ() reads
    the process's environment as a list of byte strings."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
            if len(argv) < 2 or argv[1] != role:
                continue

            def environ():
                with open("/proc/%s/environ" % entry, "rb") as f:
                    return f.read().split(b"\0")
            if keep(argv, environ):
                found.append(int(entry))
        except OSError:
            continue
    return found


def finish(process, timeout=20.0):
    """The JSON line the probe printed when it ended."""
    import json
    out, err = process.communicate(timeout=timeout)
    lines = [l for l in out.splitlines() if l.startswith("{")]
    if not lines:
        raise AssertionError("no result; exit %s; stderr: %s" % (process.returncode, err))
    return json.loads(lines[-1])

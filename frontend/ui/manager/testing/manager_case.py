"""The base of the manager's window tests: one desktop for a test class (the
session's accessibility bus lives in the runtime directory of the first
desktop), a private profile for each test, and every manager a test
started ended by its pid."""
import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.environ.get("ORVIK_GUI_FIXTURE", os.path.join(os.path.dirname(__file__), "../../../../tests/gui")))

from fixture import Desktop, alive, wait_for  # noqa: E402

EXE = os.environ["ORVIK_EXE"]


class ManagerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop().start()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()

    def setUp(self):
        self.local = os.path.join(self.desktop.root, "local-" + self._testMethodName)
        os.makedirs(self.local, mode=0o700)
        self.pids = []
        self.addCleanup(self.end_managers)

    def end_managers(self):
        for pid in self.pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        for pid in self.pids:
            wait_for(lambda: not alive(pid), 20, what="the manager to end")

    def env(self, **extra):
        return self.desktop.env(LOCALAPPDATA=self.local, **extra)

    def orvik(self, *words):
        out = subprocess.run([EXE, *words], env=self.env(), capture_output=True, text=True, timeout=120)
        return json.loads(out.stdout)

"""A machine's hardware form against the built executable."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pyatspi  # noqa: E402

import accessible  # noqa: E402
from fixture import Desktop, finish, wait_for  # noqa: E402

PROBE = os.environ.get("ORVIK_GUI_PROBE", "")
ORVIK = os.environ.get("ORVIK_EXE", "")
desktop = None


def setUpModule():
    global desktop
    desktop = Desktop().start()


def tearDownModule():
    desktop.stop()


class HardwareForm(unittest.TestCase):
    def orvik(self, *words):
        out = subprocess.run([ORVIK, "--root", self.root] + list(words), env=desktop.env(), capture_output=True,
                             text=True, timeout=120)
        return json.loads(out.stdout)

    def setUp(self):
        self.root = os.path.join(desktop.root, "root-" + self.id().rsplit(".", 1)[-1])
        created = self.orvik("create", "dos", "--preset", "dos", "--disk-mib", "0")
        self.assertTrue(created["ok"], created)
        self.vm = created["data"]["vm_id"]

    def leftovers(self):
        forms = os.path.join(self.root, "vms", self.vm, "forms")
        return [f for f in os.listdir(forms) if f.endswith(".json")] if os.path.isdir(forms) else []

    def test_changed_configuration_is_refused_and_the_form_stays_open(self):
        p = desktop.launch([PROBE, "hardware", self.root, self.vm, "compute"], self, ORVIK_EXE=ORVIK)
        wid = desktop.window("OrvikNativeForm", p)
        app = accessible.application(p.pid)
        # Another process changes the configuration meanwhile.
        shown = self.orvik("config", "show", self.vm)["data"]
        shown["memory_mib"] = 64
        doc = os.path.join(desktop.root, "other.json")
        with open(doc, "w") as f:
            json.dump(shown, f)
        applied = self.orvik("config", "apply", self.vm, "--file", doc, "--revision", str(shown["config_revision"]))
        self.assertTrue(applied["ok"], applied)
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Save"))
        status = wait_for(lambda: [l for l in accessible.find_all(app, pyatspi.ROLE_LABEL)
                                   if l.name.startswith("CONFIG_CONFLICT: ")], what="the conflict in the status")
        self.assertTrue(status)
        self.assertIsNone(p.poll(), "the form stays open")
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.orvik("config", "show", self.vm)["data"]["memory_mib"], 64)
        desktop.key(wid, "Escape")
        finish(p)

    def test_saved_form_applies_the_section(self):
        p = desktop.launch([PROBE, "hardware", self.root, self.vm, "compute"], self, ORVIK_EXE=ORVIK)
        desktop.window("OrvikNativeForm", p)
        app = accessible.application(p.pid)
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Save"))
        finish(p, timeout=120)
        after = self.orvik("config", "show", self.vm)["data"]
        self.assertEqual(after["config_revision"], 2)
        self.assertEqual(self.leftovers(), [])


class CreateForm(unittest.TestCase):
    """The new-machine form: the preset's numbers stay empty unless typed."""

    def orvik(self, root, *words):
        out = subprocess.run([ORVIK, "--root", root] + list(words), env=desktop.env(), capture_output=True,
                             text=True, timeout=120)
        return json.loads(out.stdout)

    def test_empty_optional_numbers_take_the_preset_values(self):
        root = os.path.join(desktop.root, "root-create")
        p = desktop.launch([PROBE, "create", root], self, ORVIK_EXE=ORVIK)
        wid = desktop.window("OrvikNativeForm", p)
        app = accessible.application(p.pid)
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Save"))
        result = finish(p, timeout=120)
        self.assertTrue(result["accepted"], result)
        self.assertEqual(result["arguments"][2:], ["--preset", "dos"])
        shown = self.orvik(root, "show", result["vm_id"])
        self.assertTrue(shown["ok"], shown)
        config = shown["data"]["config"]
        self.assertEqual((config["preset"]["id"], config["cpu"]["count"], config["memory_mib"]), ("dos", 1, 32))

    def test_a_typed_number_that_is_not_whole_is_refused(self):
        root = os.path.join(desktop.root, "root-create-bad")
        p = desktop.launch([PROBE, "create", root], self, ORVIK_EXE=ORVIK)
        wid = desktop.window("OrvikNativeForm", p)
        app = accessible.application(p.pid)
        cpus = [e for e in accessible.find_all(app, pyatspi.ROLE_TEXT) if e.name.startswith("CPU")]
        self.assertTrue(cpus, "the CPU count field")
        accessible.set_text(cpus[0], "1.5")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Save"))
        wait_for(lambda: [l for l in accessible.find_all(app, pyatspi.ROLE_LABEL)
                          if l.name.endswith(": Enter a whole number.")], what="the number refusal")
        self.assertIsNone(p.poll(), "the form stays open")
        self.assertFalse(os.path.isdir(os.path.join(root, "vms")) and os.listdir(os.path.join(root, "vms")))
        desktop.key(wid, "Escape")
        self.assertFalse(finish(p)["accepted"])


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""Commands of the manager window: on a real machine the start form, the
power-off question answered by Return and by Yes, and delete; the data
source menus, and the rail without a node source.
"""
import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.environ.get("ORVIK_GUI_FIXTURE", os.path.join(os.path.dirname(__file__), "../../../../tests/gui")))

import pyatspi  # noqa: E402

import accessible  # noqa: E402
from fixture import alive, wait_for  # noqa: E402
from manager_case import EXE, ManagerCase  # noqa: E402



def app_class(local):
    import hashlib
    return "OrvikManager-" + hashlib.sha256(os.path.join(local, "orvik").encode()).hexdigest()


class ManagerCommands(ManagerCase):
    def state(self, name):
        shown = self.orvik("show", name)
        return shown["data"]["runtime"]["state"] if shown["ok"] else None

    def names(self, app, role):
        for _ in range(20):
            try:
                return [n.name for n in accessible.find_all(app, role)]
            except Exception:
                pass
        return []

    def menu_entry(self, app, button, entry):
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, button))
        accessible.click(accessible.find(app, pyatspi.ROLE_MENU_ITEM, entry))

    def question(self, app):
        return wait_for(lambda: ([n for n in accessible.find_all(app, pyatspi.ROLE_ALERT)] or [None])[0],
                        what="the question")

    def test_start_poweroff_and_delete(self):
        vm = self.orvik("create", "m1", "--preset", "dos", "--disk-mib", "1")["data"]["vm_id"]
        result = self.orvik("manager")
        pid = result["data"]["pid"]

        def end():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
            if self.state("m1") == "running":
                self.orvik("poweroff", "m1")
        self.addCleanup(end)
        app = accessible.application(pid)
        wait_for(lambda: any(n.startswith("m1\t") for n in self.names(app, pyatspi.ROLE_LIST_ITEM)), what="the row")

        # Start (in the Power menu) opens its form with the default wait; Return submits it.
        self.menu_entry(app, "Power", "Start")
        form = self.desktop.window("OrvikNativeForm")
        field = accessible.find(app, pyatspi.ROLE_TEXT, "Startup wait (milliseconds)")
        self.assertEqual(field.queryText().getText(0, -1), "30000")
        self.desktop.key(form, "Return")
        wait_for(lambda: self.state("m1") == "running", 60, what="the machine to run")
        ps = self.orvik("ps")
        self.assertTrue(ps["ok"], ps)
        self.assertIn(vm, json.dumps(ps["data"]))
        wait_for(lambda: any(n.startswith("m1\t") and "\tRunning\t" in n
                             for n in self.names(app, pyatspi.ROLE_LIST_ITEM)), what="the running row")

        # "Force power off?" answered by Return changes nothing.
        self.menu_entry(app, "Power", "Force power off")
        alert = self.question(app)
        self.assertIn("Force power off?", [n.name for n in accessible.walk(alert)])
        self.desktop.x("xdotool", "key", "Return")
        wait_for(lambda: not accessible.find_all(app, pyatspi.ROLE_ALERT), what="the question to close")
        self.assertEqual(self.state("m1"), "running")
        # Yes stops it.
        self.menu_entry(app, "Power", "Force power off")
        accessible.click(accessible.find(self.question(app), pyatspi.ROLE_PUSH_BUTTON, "_Yes")
                         if accessible.find_all(self.question(app), pyatspi.ROLE_PUSH_BUTTON, "_Yes")
                         else accessible.find(self.question(app), pyatspi.ROLE_PUSH_BUTTON, "Yes"))
        wait_for(lambda: self.state("m1") == "stopped", 60, what="the machine to stop")

        # Delete asks, and Yes removes it from the list and keeps its files.
        self.menu_entry(app, "More", "Delete instance")
        alert = self.question(app)
        self.assertIn("Delete this instance from orvik? Its disks and other files will be kept.",
                      [n.name for n in accessible.walk(alert)])
        yes = accessible.find_all(alert, pyatspi.ROLE_PUSH_BUTTON, "_Yes") or \
            accessible.find_all(alert, pyatspi.ROLE_PUSH_BUTTON, "Yes")
        accessible.click(yes[0])
        wait_for(lambda: not [m for m in self.orvik("list")["data"]["machines"] if m["vm_id"] == vm],
                 what="the machine to go")
        retained = os.path.join(self.local, "orvik", "data", "retained")
        self.assertTrue(os.path.isdir(retained) and os.listdir(retained))

    def test_create_form_makes_a_machine(self):
        pid = self.orvik("manager")["data"]["pid"]
        self.addCleanup(lambda: alive(pid) and os.kill(pid, signal.SIGKILL))
        app = accessible.application(pid)
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Create"))
        form = self.desktop.window("OrvikNativeForm")
        # The execution choice says beside it when `host inspect` finds that
        # this computer's hypervisor cannot run guests.
        acceleration = self.orvik("host", "inspect")["data"]["acceleration"]
        cannot = (not acceleration["host_available"]["whpx"]
                  or acceleration["whpx_probe"].get("hardware_virtualization") is False)
        note = "This computer's KVM cannot run guests: choose Software emulation"
        labels = wait_for(lambda: [n for n in self.names(app, pyatspi.ROLE_LABEL) if n.startswith("Execution mode")],
                          what="the execution choice")
        self.assertEqual(labels, ["Execution mode\n" + note] if cannot else ["Execution mode"])
        if os.environ.get("ORVIK_MANAGER_SHOTS"):
            self.desktop.screenshot(form, os.path.join(os.environ["ORVIK_MANAGER_SHOTS"], "manager-create.png"))
        name = accessible.find(app, pyatspi.ROLE_TEXT, "Name")
        name.queryEditableText().setTextContents("made-here")
        # A number that is not one refuses the form; the optional numbers left
        # empty take the preset's values.
        disk = wait_for(lambda: [n for n in accessible.find_all(app, pyatspi.ROLE_TEXT, showing=False)
                                 if n.name.startswith("Disk MiB")], what="the disk field")[0]
        disk.queryEditableText().setTextContents("1x")
        self.desktop.key(form, "Return")
        wait_for(lambda: [n for n in self.names(app, pyatspi.ROLE_LABEL)
                          if n.startswith("Disk MiB") and n.endswith(": Enter a whole number.")], what="the refusal")
        disk.queryEditableText().setTextContents("")
        self.desktop.key(form, "Return")
        wait_for(lambda: [m for m in self.orvik("list")["data"]["machines"] if m["name"] == "made-here"], 60,
                 what="the created machine")
        made = self.orvik("show", "made-here")["data"]["config"]
        self.assertTrue(self.orvik("create", "reference", "--preset", made["preset"]["id"])["ok"])
        reference = self.orvik("show", "reference")["data"]["config"]
        self.assertEqual((made["memory_mib"], made["cpu"]), (reference["memory_mib"], reference["cpu"]))
        wait_for(lambda: any(n.startswith("made-here\t") for n in self.names(app, pyatspi.ROLE_LIST_ITEM)),
                 what="its row")

    def test_data_source_menus(self):
        pid = self.orvik("manager")["data"]["pid"]
        self.addCleanup(lambda: alive(pid) and os.kill(pid, signal.SIGKILL))
        app = accessible.application(pid)
        wid = self.desktop.window(app_class(self.local))
        # A data root registered through the Manage locations form.
        folder = os.path.join(self.local, "added-root")
        self.menu_entry(app, "Manage locations", "Add data source")
        form = self.desktop.window("OrvikNativeForm")
        accessible.find(app, pyatspi.ROLE_TEXT, "Full directory path").queryEditableText().setTextContents(folder)
        self.desktop.key(form, "Return")
        wait_for(lambda: any(r["path"].rstrip("/") == folder for r in self.orvik("root", "list")["data"]["roots"]),
                 what="the registered root")
        wait_for(lambda: any("added-root  ·  0" in n for n in self.names(app, pyatspi.ROLE_LIST_ITEM)),
                 what="its rail row")
        # Without a cloud sign-in the node observation lists no node source:
        # the placeholder stands for the nodes only until it has finished.
        wait_for(lambda: not [n for n in accessible.find_all(app, pyatspi.ROLE_LIST_ITEM)
                              if n.name.startswith("    Remote virtual machine")], what="no node row")
        # With a local source selected, its menu entries are offered.
        source = wait_for(lambda: [n for n in accessible.find_all(app, pyatspi.ROLE_LIST_ITEM)
                                   if "added-root  ·  0" in n.name], what="the added root")[0]
        x, y, w, h = accessible.extents(source)
        self.desktop.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        create = accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Create")
        wait_for(lambda: create.getState().contains(pyatspi.STATE_SENSITIVE), what="Create offered")
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Manage locations"))
        entries = {n.name: n.getState().contains(pyatspi.STATE_SENSITIVE)
                   for n in wait_for(lambda: accessible.find_all(app, pyatspi.ROLE_MENU_ITEM), what="the menu")}
        self.assertEqual(entries, {"Add data source": True, "Use this data source": True,
                                   "Remove data source": True, "Networks": True})
        self.desktop.x("xdotool", "key", "Escape")
        if os.environ.get("ORVIK_MANAGER_SHOTS"):
            self.desktop.screenshot(wid, os.path.join(os.environ["ORVIK_MANAGER_SHOTS"], "manager-node.png"))
        # The Agent Skill button opens the Skill setup page.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Install Agent Skill"))
        page = self.desktop.window("OrvikNativeList")
        self.desktop.key(page, "Escape")
        wait_for(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^OrvikNativeList$"],
                                            env=self.desktop.env(), capture_output=True, text=True).stdout.split(),
                 what="the setup page to close")

    def test_cloud_and_image_entries(self):
        pid = self.orvik("manager")["data"]["pid"]
        self.addCleanup(lambda: alive(pid) and os.kill(pid, signal.SIGKILL))
        app = accessible.application(pid)
        self.desktop.window(app_class(self.local))
        # Run image opens its form on the data source; a submitted run
        # becomes a background job, and its result page says so.
        self.menu_entry(app, "Storage media", "Run image")
        form = self.desktop.window("OrvikNativeForm")
        scope = wait_for(lambda: [n for n in accessible.find_all(app, pyatspi.ROLE_TEXT)
                                  if n.name == "Data sources"], what="the scope field")[0]
        self.assertEqual(scope.queryText().getText(0, -1), os.path.join(self.local, "orvik", "data"))
        source = wait_for(lambda: [n for n in accessible.find_all(app, pyatspi.ROLE_TEXT)
                                   if n.name.startswith("Image source")], what="the image field")[0]
        source.queryEditableText().setTextContents("/images/none")
        self.desktop.key(form, "Return")
        status = wait_for(lambda: [n for n in accessible.find_all(app, pyatspi.ROLE_TEXT) if n.name == "Status"],
                          what="the result page")[0]
        self.assertEqual(status.queryText().getText(0, -1),
                         "Task started in the background. Open Image tasks to view progress.")
        jobs = os.path.join(self.local, "orvik", "data", "forms", "transfers")
        self.assertEqual(len([n for n in os.listdir(jobs) if n.startswith("job-")]), 1)
        self.desktop.key(self.desktop.window("OrvikNativeForm"), "Escape")
        wait_for(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^OrvikNativeForm$"],
                                            env=self.desktop.env(), capture_output=True, text=True).stdout.split(),
                 what="the form to close")
        # The Cloud menu lists its entries; a page whose listing fails (this
        # profile has no cloud endpoint) shows the failure in the error box.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Cloud"))
        entries = [n.name for n in wait_for(lambda: accessible.find_all(app, pyatspi.ROLE_MENU_ITEM), what="the menu")]
        self.assertEqual(entries[:2], ["Cloud overview", "Private repositories"])
        self.assertEqual(len(entries), 13)
        accessible.click(accessible.find(app, pyatspi.ROLE_MENU_ITEM, "Private repositories"))
        alert, message = accessible.error_box(app)
        self.assertEqual(message, "The cloud service endpoint is not configured")
        accessible.close_error_box(app, alert)
        # Node tasks reads its first page under the cloud login: the same failure.
        accessible.click(accessible.find(app, pyatspi.ROLE_PUSH_BUTTON, "Cloud"))
        wait_for(lambda: accessible.find_all(app, pyatspi.ROLE_MENU_ITEM), what="the menu")
        accessible.click(accessible.find(app, pyatspi.ROLE_MENU_ITEM, "Node tasks"))
        alert, message = accessible.error_box(app)
        self.assertEqual(message, "The cloud service endpoint is not configured")
        accessible.close_error_box(app, alert)

    def start_form_after(self, change, message):
        """Opens the start form of the only machine of a second root, lets
        `change` act on the root from another process, submits the form
        and expects `message` in it; nothing starts."""
        root = os.path.join(self.local, "second")
        self.assertTrue(self.orvik("root", "register", root)["ok"])
        self.assertTrue(self.orvik("create", "far", "--preset", "dos", "--disk-mib", "1", "--root", root)["ok"])
        pid = self.orvik("manager")["data"]["pid"]
        self.addCleanup(lambda: alive(pid) and os.kill(pid, signal.SIGKILL))
        app = accessible.application(pid)
        wait_for(lambda: any(n.startswith("far\t") for n in self.names(app, pyatspi.ROLE_LIST_ITEM)), what="the row")
        self.menu_entry(app, "Power", "Start")
        form = self.desktop.window("OrvikNativeForm")
        change(root)
        self.desktop.key(form, "Return")
        accessible.find(app, pyatspi.ROLE_LABEL, message)
        self.assertFalse([m for m in self.orvik("ps")["data"].get("machines", []) if m.get("name") == "far"])
        self.desktop.key(form, "Escape")

    def test_start_form_refuses_a_deleted_machine(self):
        self.start_form_after(lambda root: self.assertTrue(self.orvik("delete", "far", "--root", root)["ok"]),
                              "The selected local VM no longer exists")


if __name__ == "__main__":
    unittest.main()

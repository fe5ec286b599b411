#!/usr/bin/python3
"""The browser page as a user drives it: headless Chromium through
chromium-driver and python3-selenium against the built orvik.

Usage: web_page.py ORVIK SCENARIO

Every scenario makes a private per-user folder (LOCALAPPDATA, XDG_*, HOME),
enables the web service on a free loopback port and gives Chromium an NSS
database that trusts the service's identity.pem as a peer, so no certificate
flag is passed. Exit status 0 passes, 77 skips (with the reason on standard
output), anything else fails.
"""
import base64
import io
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from web_checks import SKIP, Failed, GivenHome, Home, check, cloud_control, enable, free_port  # noqa: E402
import web_stream  # noqa: E402

# A folder for screenshots of the page, when set.
SHOTS = os.environ.get("ORVIK_WEB_SHOTS")

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException, TimeoutException
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.chrome.service import Service as ChromeService
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as missing:  # reported as a skip by main()
    webdriver = None
    IMPORT_ERROR = str(missing)

WAIT = 60

# Records the body of every request the page posts, before it leaves.
SPY = """
window.__sent = [];
const original = window.fetch;
window.fetch = function (url, init) {
  if (init && init.body) { try { window.__sent.push(JSON.parse(init.body)); } catch (e) { window.__sent.push(init.body); } }
  return original.apply(this, arguments);
};
"""


def trust(home):
    """An NSS database in HOME trusting the service certificate as a peer."""
    nssdb = os.path.join(home.env["HOME"], ".pki", "nssdb")
    os.makedirs(nssdb, mode=0o700)
    subprocess.run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True, env=home.env,
                   capture_output=True)
    cert = os.path.join(home.dir, "identity.crt")
    subprocess.run(["openssl", "x509", "-in", home.pem, "-out", cert], check=True, capture_output=True)
    subprocess.run(["certutil", "-A", "-d", "sql:" + nssdb, "-n", "orvik-web", "-t", "P,,", "-i", cert], check=True,
                   env=home.env, capture_output=True)


class Page:
    """One headless Chromium with the private home of `home`."""

    def __init__(self, home, base, accept_language="en-US", downloads=None):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--disable-gpu", "--window-size=1400,1000", "--no-first-run",
                    "--accept-lang=" + accept_language, "--lang=" + accept_language,
                    "--user-data-dir=" + os.path.join(home.dir, "chromium-" + accept_language)):
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        prefs = {"intl.accept_languages": accept_language}
        if downloads:
            prefs.update({"download.default_directory": downloads, "download.prompt_for_download": False})
        options.add_experimental_option("prefs", prefs)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = ChromeService(executable_path="/usr/bin/chromedriver", env=dict(home.env))
        self.driver = webdriver.Chrome(options=options, service=service)
        self.base = base
        self.driver.get(base + "/")
        self.wait(lambda d: d.execute_script("return document.readyState") == "complete")

    def wait(self, condition, what="condition", timeout=WAIT):
        try:
            # The page redraws its lists from fresh elements: an element that
            # went stale between finding and reading it is looked up again.
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(condition)
        except TimeoutException:
            raise Failed("waiting for %s; console: %s" % (what() if callable(what) else what, self.console()))

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def visible(self, css, what=None):
        return self.wait(lambda d: next((e for e in d.find_elements(By.CSS_SELECTOR, css) if e.is_displayed()), None),
                         what or css)

    def click(self, css):
        def attempt(d):
            element = next((e for e in d.find_elements(By.CSS_SELECTOR, css) if e.is_displayed()), None)
            if element is None or not element.is_enabled():
                return None
            element.click()
            return element
        return self.wait(attempt, css + " to click")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def console(self):
        return [entry for entry in self.driver.get_log("browser")]

    def sign_in(self, password):
        self.visible("#password").send_keys(password)
        self.click("#connect")
        self.visible("#app", "the application")

    def close(self):
        try:
            self.driver.quit()
        except Exception:
            pass


def script_errors(entries):
    """Console entries that are script or policy errors (failed requests, such
    as the 401 of a wrong password, are the network's and allowed)."""
    bad = []
    for entry in entries:
        message = entry.get("message", "")
        if entry.get("source") == "network":
            continue
        if entry.get("level") == "SEVERE" or "Content Security Policy" in message or "Uncaught" in message:
            bad.append(entry)
    return bad


def setup(exe, make_home=Home):
    if webdriver is None:
        print("needs python3-selenium: %s" % IMPORT_ERROR)
        return None
    for tool in ("/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/certutil"):
        if not os.access(tool, os.X_OK):
            print("needs %s (chromium, chromium-driver, libnss3-tools)" % tool)
            return None
    home = make_home(exe)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):  # sanitizer runs pass their settings on
        if name in os.environ:
            home.env[name] = os.environ[name]
    port = free_port()
    enable(home, port)
    trust(home)
    password = home.orvik("web", "password", "show")["data"]["password"]
    return home, "https://127.0.0.1:%d" % port, password


def settled(home, *words):
    """The data of a read command, asked again while a change holds the machine."""
    for _ in range(600):
        answer = home.orvik(*words, ok=None)
        if answer["ok"]:
            return answer["data"]
        check(answer["error"]["code"] == "OPERATION_BUSY", answer)
        time.sleep(0.05)
    raise Failed("%s stayed busy" % (words,))


def machine_ids(home, root):
    return sorted(m["vm_id"] for m in home.orvik("ls", "--root", root)["data"]["machines"])


def scenario_page(exe):
    made = setup(exe)
    if not made:
        return SKIP
    home, base, password = made
    pages = []
    try:
        default_root = os.path.join(home.env["LOCALAPPDATA"], "orvik", "data")
        second_root = os.path.join(home.dir, "second")
        evil = "<img src=x onerror=alert(1)>"
        first = home.orvik("create", "alpha", "--preset", "dos", "--disk-mib", "16")["data"]
        home.orvik("create", evil, "--preset", "dos", "--disk-mib", "16")
        home.orvik("--root", second_root, "create", "beta", "--preset", "dos", "--disk-mib", "16")
        home.orvik("--root", second_root, "create", "gamma", "--preset", "dos", "--disk-mib", "16")

        page = Page(home, base)
        pages.append(page)
        page.visible("#signin-form", "the sign-in card")
        check(page.js("return document.documentElement.lang") == "en", "English for en-US")
        # A wrong password shows the local text.
        page.visible("#password").send_keys("0" * 64)
        page.click("#connect")
        page.wait(lambda d: page.find("#signin-error").text != "", "the sign-in error")
        check(page.js("return document.getElementById('signin-error').textContent") ==
              "The password is incorrect. \u2066(UNAUTHENTICATED)\u2069",
              page.find("#signin-error").text)
        page.find("#password").clear()
        page.sign_in(password)
        check(page.find("#password").get_attribute("value") == "", "password field cleared")

        # The machines of each root are those `orvik ls --root` lists.
        roots = home.orvik("root", "list")["data"]["roots"]
        check(len(roots) == 2, roots)
        for root in roots:
            page.click('.source-item[data-source="%s"]' % root["root_id"])
            expected = machine_ids(home, root["path"])
            page.wait(lambda d: sorted(e.get_attribute("data-vm-id") for e in
                                       d.find_elements(By.CSS_SELECTOR, "#vm-rows tr")) == expected,
                      "the machines of %s" % root["path"])
        page.click('.source-item[data-source=""]')
        # The node tasks need the cloud service, which this home has none of.
        for button, text in (("#node-tasks", "The cloud service endpoint is not configured"),):
            page.js("document.getElementById('notice').textContent = ''")
            page.click(button)
            page.wait(lambda d: page.find("#notice").text != "", "the answer to " + button)
            notice = page.js("return document.getElementById('notice').textContent")
            check(notice == text + " \u2066(CAPABILITY_UNAVAILABLE)\u2069", repr(notice))
        # No image job yet: the task list says so.
        page.js("document.getElementById('notice').textContent = ''")
        page.click("#image-tasks")
        page.wait(lambda d: page.find("#notice").text != "", "the answer to #image-tasks")
        check(page.js("return document.getElementById('notice').textContent") == "Image tasks: 0",
              page.find("#notice").text)
        # The hostile name is text, not markup.
        page.wait(lambda d: d.execute_script(
            "const b = [...document.querySelectorAll('#vm-rows .vm-name')].find((e) => e.textContent === arguments[0]);"
            "if (b) b.closest('tr').click(); return !!b;", evil), "the machine named like markup")
        check(page.js("return document.querySelectorAll('#vm-rows img, #source-list img').length") == 0,
              "no element from a machine name")
        page.wait(lambda d: page.find("#detail h2").text == evil, "the detail panel")
        check(page.js("return document.querySelectorAll('img').length") == 0, "no image anywhere")
        try:
            page.driver.switch_to.alert
            raise Failed("an alert ran")
        except NoAlertPresentException:
            pass

        # Every dialog of the manager opens once, and Create makes a machine.
        dialogs(page, home)
        cloud_sign_in_hint(page, home)

        # Send keys on a stopped machine sends nothing.
        page.js(SPY)
        page.click('#vm-rows tr[data-vm-id="%s"] .vm-name' % first["vm_id"])
        page.visible("#viewer", "the screen view")
        page.wait(lambda d: page.find("#screen-overlay").text == "Virtual machine is not running", "not running")
        page.js("window.__sent = []")
        page.click("#send-keys")
        page.click("#form-submit")
        page.wait(lambda d: page.find("#form-error").text != "", "the send-keys error")
        check(page.find("#form-error").text == "Virtual machine is not running", page.find("#form-error").text)
        sent = [body.get("action") for body in page.js("return window.__sent")]
        check(not any(a.startswith("input.") or a.startswith("control.") for a in sent), sent)
        page.click("#form-cancel")

        # The network dialog adds an interface; a forward on 0.0.0.0 asks first.
        before = settled(home, "network", "nic", "list", first["vm_id"])["interfaces"]
        page.click("#viewer-network")
        page.click('#panel-actions [data-action="nic-add"]')
        page.visible("#form-dialog #field-mode")
        page.click("#form-submit")
        page.wait(lambda d: len(settled(home, "network", "nic", "list", first["vm_id"])["interfaces"])
                  == len(before) + 1 or page.find("#form-error").text, "the new interface")
        check(page.find("#form-error").text == "", "interface form: " + page.find("#form-error").text)
        page.wait(lambda d: len(settled(home, "network", "nic", "list", first["vm_id"])["interfaces"])
                  == len(before) + 1, "the new interface in `orvik network nic list`")
        added = [n for n in settled(home, "network", "nic", "list", first["vm_id"])["interfaces"]
                 if n["id"] not in [b["id"] for b in before]][0]
        # Each interface's card is titled as the user knows it, its id below.
        page.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, '#panel-body [data-nic="%s"]' % added["id"])) == 1,
                  "the new interface's card")
        titles = page.js("return [...document.querySelectorAll('#panel-body .panel-card strong')].map(e => e.textContent)")
        check(titles == ["Network adapter %d" % (i + 1) for i in range(len(titles))] and titles, titles)
        # The dialog names the machine's data source, not its host folder.
        hint = page.find("#panel-hint").text
        check(hint.startswith("Data source: ") and "/" not in hint, hint)
        page.click('#panel-body [data-nic="%s"] button:last-child' % added["id"])
        page.click('#panel-actions [data-action="forward-add"]')
        field = page.visible("#field-host_address")
        field.clear()
        field.send_keys("0.0.0.0")
        page.js("window.__sent = []")
        page.click("#form-submit")
        page.visible("#confirm-dialog", "the LAN confirmation")
        check(page.find("#confirm-text").text == page.js("return t('network_lan_confirm')"), "lan text")
        check("0.0.0.0:8080" in page.find("#confirm-detail").text, page.find("#confirm-detail").text)
        page.click("#confirm-ok")
        page.wait(lambda d: any(b.get("action") == "network.forward.add" for b in page.js("return window.__sent")),
                  "the forward request")
        sent = [b for b in page.js("return window.__sent") if b.get("action") == "network.forward.add"]
        check(sent[0]["params"].get("allow_lan") is True, sent)
        page.wait(lambda d: page.find("#form-error").text != "" or not page.find("#form-dialog").is_displayed(),
                  "the forward answer")
        # One on 127.0.0.1 asks nothing and sends no allow_lan.
        if page.find("#form-dialog").is_displayed():
            field = page.find("#field-host_address")
            field.clear()
            field.send_keys("127.0.0.1")
            page.js("window.__sent = []")
            page.click("#form-submit")
            page.wait(lambda d: any(b.get("action") == "network.forward.add" for b in page.js("return window.__sent")),
                      "the loopback forward request")
            check(not page.find("#confirm-dialog").is_displayed(), "no confirmation for loopback")
            sent = [b for b in page.js("return window.__sent") if b.get("action") == "network.forward.add"]
            check("allow_lan" not in sent[0]["params"], sent)
        page.wait(lambda d: home.orvik("network", "forward", "list", first["vm_id"], "--nic", added["id"],
                                       ok=None)["ok"], "the forward list")

        # The machine's own dialogs open once each.
        machine_dialogs(page)

        errors = script_errors(page.console())
        check(not errors, "console: %s" % errors)

        screen_stream(home, base, password, first["vm_id"])

        # Preferred languages.
        for accept, lang, direction in (("pt-PT", "pt-BR", "ltr"), ("sv", "en", "ltr"), ("ar", "ar", "rtl"),
                                        ("zh-HK", "zh-TW", "ltr"), ("fr-CA", "fr", "ltr")):
            other = Page(home, base, accept)
            pages.append(other)
            other.visible("#signin-form")
            got = other.js("return [document.documentElement.lang, document.documentElement.dir]")
            check(got == [lang, direction], "%s gives %s" % (accept, got))
            title = other.find("#signin-form h1").text
            check(accept in ("sv",) or title != "Connect to this computer", "translated title for %s" % accept)
            if lang == "ar":
                # A failure's code stays whole, brackets included, in a right-to-left text.
                other.visible("#password").send_keys("wrong")
                other.click("#connect")
                other.wait(lambda d: other.js("return document.getElementById('signin-error').textContent"), "refused")
                refused = other.js("return document.getElementById('signin-error').textContent")
                check(refused == other.js("return t('loginIncorrect')") + " \u2066(UNAUTHENTICATED)\u2069",
                      repr(refused))
            check(not script_errors(other.console()), other.console())
            other.close()
            pages.remove(other)
        # Every locale defines every key, and the tables have their sizes.
        sizes = page.js("""return [Object.keys(BASE).length, LOCALES.length, Object.keys(WEB_SUPPLEMENT).length,
            Object.keys(HUMAN_LABELS).length, Object.keys(PRODUCT_I18N.en).length, Object.keys(NETWORK_LABELS).length,
            Object.keys(IMAGE_LABELS).length, Object.keys(TRANSLATIONS['zh-CN']).length,
            LOCALES.filter(c => c !== 'en' && c !== 'zh-CN').map(c => Object.keys(TRANSLATIONS[c]).length)]""")
        check(sizes == [164, 12, 106, 13, 22, 18, 53, 164, [58] * 10], sizes)
        # The machine count follows each language's plural forms.
        counts = page.js("""return [vmCountText(1, 1, 'en'), vmCountText(2, 0, 'en'), vmCountText(1, 1, 'de'),
            vmCountText(3, 2, 'de'), vmCountText(1, 0, 'ar'), vmCountText(2, 0, 'ar'), vmCountText(1, 1, 'hi'),
            LOCALES.filter(c => !vmCountText(5, 1, c).includes('5') || /[{}]/.test(vmCountText(5, 1, c)))]""")
        check(counts == ["1 virtual machine · 1 running", "2 virtual machines · 0 running",
                         "1 virtuelle Maschine · 1 läuft", "3 virtuelle Maschinen · 2 laufen",
                         "جهاز افتراضي واحد · 0 قيد التشغيل", "جهازان افتراضيان · 0 قيد التشغيل",
                         "1 वर्चुअल मशीन · 1 चल रही है", []], counts)
        # The service's texts the page shows, and the page's keyed texts, are
        # in every language.
        missing = page.js("""return Object.entries(SERVICE_TEXTS).filter(([k, v]) => v.length !== LOCALES.length ||
            v[0] !== k || new Set(v).size !== LOCALES.length).map(([k]) => k).concat(
            Object.entries(PAGE_TEXTS).filter(([k, v]) => v.length !== LOCALES.length ||
            new Set(v).size !== LOCALES.length).map(([k]) => k))""")
        check(not missing, "keyed texts: %s" % missing)
        copies = page.js("""const out = [];
            for (const code of LOCALES.slice(1)) {
              const same = BASE_KEYS.filter(k => MERGED[code][k] === BASE[k] && !/^[A-Z{} ·%/]+$/.test(BASE[k]));
              if (same.length > 12) out.push([code, same.length]);
              for (const k of BASE_KEYS) if (typeof MERGED[code][k] !== 'string' || !MERGED[code][k]) out.push([code, k]);
            }
            return out;""")
        check(not copies, "locales that copy the English: %s" % copies)
    finally:
        for p in pages:
            p.close()
        home.close()


def no_script_errors(page, what):
    errors = script_errors(page.console())
    check(not errors, "%s: console: %s" % (what, errors))


def close_dialogs(page):
    page.js("for (const d of document.querySelectorAll('dialog[open]')) d.close();"
            "const p = document.getElementById('popover'); if (p) p.hidden = true;")


def cloud_sign_in_hint(page, home):
    """A cloud action of a profile with a cloud service but no sign-in says
    where to sign in, in its task dialog; other failures do not."""
    settings = os.path.join(home.env["XDG_CONFIG_HOME"], "orvik", "cloud.json")
    os.makedirs(os.path.dirname(settings), exist_ok=True)
    with open(settings, "w") as f:
        json.dump({"api_base_url": "https://127.0.0.1:9/api", "account_base_url": "https://127.0.0.1:9/account"}, f)
    try:
        page.click("#image-pull")
        page.visible("#field-source").send_keys("cloud://lab:v1")
        page.click("#form-submit")
        page.wait(lambda d: task_stage(page) == "failed", "the failed download", timeout=120)
        hint = page.find("#image-task-sign-in")
        check(hint.is_displayed(), "no sign-in hint")
        check(hint.text == "Sign in to orvik Cloud on this computer: run orvik login, or choose Cloud \u203a Sign in "
              "in the manager window.", hint.text)
        shown = [line.text for line in page.driver.find_elements(By.CSS_SELECTOR, "#image-task-details .plan-line")]
        check("code: LOGIN_REQUIRED" in shown, shown)
        if SHOTS:
            page.driver.save_screenshot(os.path.join(SHOTS, "web-sign-in.png"))
        close_task(page)
    finally:
        os.remove(settings)


def dialogs(page, home):
    """Create, the cleanup forms, help, about and the preferences, each once."""
    default_root = os.path.join(home.env["LOCALAPPDATA"], "orvik", "data")
    before = machine_ids(home, default_root)
    page.click('.source-item[data-source=""]')
    page.click("#create-button")
    page.visible("#form-dialog #field-name", "the create form")
    no_script_errors(page, "create form")
    choices = page.js("return [...document.querySelectorAll('#field-preset option')].map(o => o.value)")
    check(choices == ["dos", "win9x", "traditional", "modern-x64"], "preset choices: %s" % choices)
    check(page.js("return document.getElementById('field-preset').value") == "modern-x64", "default preset")
    page.js("document.getElementById('field-preset').value = 'dos'")
    # The execution choice: the preset's by default, and beside it whether
    # this computer's hypervisor can run guests, as `host inspect` says.
    executions = page.js("return [...document.querySelectorAll('#field-execution option')].map(o => o.value)")
    check(executions == ["", "software", "required"], "execution choices: %s" % executions)
    check(page.js("return document.getElementById('field-execution').value") == "", "default execution")
    acceleration = home.orvik("host", "inspect")["data"]["acceleration"]
    cannot = (not acceleration["host_available"]["whpx"]
              or acceleration["whpx_probe"].get("hardware_virtualization") is False)
    hints = page.js("return [...document.querySelectorAll('.field[data-key=execution] .hint')].map(p => p.textContent)")
    check(hints == (["This computer's KVM cannot run guests: choose Software emulation"] if cannot else []),
          "execution note: %s for %s" % (hints, acceleration))
    if SHOTS:
        page.driver.save_screenshot(os.path.join(SHOTS, "web-create.png"))
    page.js("document.getElementById('field-execution').value = 'software'")
    name = page.find("#field-name")
    name.clear()
    name.send_keys("delta")
    disk = page.find("#field-disk_mib")
    disk.clear()
    disk.send_keys("16")
    page.click("#form-submit")
    page.wait(lambda d: len(machine_ids(home, default_root)) == len(before) + 1 or page.find("#form-error").text,
              "the created machine")
    check(page.find("#form-error").text == "", "create form: " + page.find("#form-error").text)
    page.wait(lambda d: not page.find("#form-dialog").is_displayed(), "the create form to close")
    names = [m["name"] for m in home.orvik("ls", "--root", default_root)["data"]["machines"]]
    check("delta" in names, names)
    execution = home.orvik("show", "delta", "--root", default_root)["data"]["config"]["execution"]
    check(execution == "software", "the chosen execution: %s" % execution)
    no_script_errors(page, "create")

    for trigger in ("#cleanup-disks", "#cleanup-firmware", "#image-run", "#image-pull"):
        page.js("document.getElementById('notice').textContent = ''")
        page.click(trigger)
        page.wait(lambda d: page.find("#notice").text != "" or page.find("#form-dialog").is_displayed(),
                  "the answer to " + trigger)
        close_dialogs(page)
        no_script_errors(page, trigger)

    for entry in (0, 2):  # the user guide and about
        page.click("#help-button")
        page.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#popover button")) == 3, "the help menu")
        page.js("document.querySelectorAll('#popover button')[arguments[0]].click()", entry)
        page.visible("#product-dialog", "the product dialog")
        page.click("#product-close")
        no_script_errors(page, "help entry %d" % entry)

    for which in ("language", "appearance"):
        page.click('[data-open="%s"]' % which)
        page.visible("#prefs-dialog", "the %s preferences" % which)
        page.click("#prefs-close")
        no_script_errors(page, which)


def machine_dialogs(page):
    """The open machine's settings, devices, power menu and delete question."""
    close_dialogs(page)
    check(page.js("return document.getElementById('viewer-settings').title") == "", "no reason on a stopped machine")
    page.click("#viewer-settings")
    page.visible("#form-dialog", "the machine settings")
    close_dialogs(page)
    no_script_errors(page, "machine settings")
    page.click("#devices-toggle")
    page.click("#device-add")
    page.visible("#form-dialog", "the device form")
    close_dialogs(page)
    no_script_errors(page, "device form")
    page.click("#viewer-power")
    page.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#popover button")) > 0, "the power menu")
    close_dialogs(page)
    page.click("#viewer-delete")
    page.visible("#confirm-dialog", "the delete question")
    page.click("#confirm-cancel")
    no_script_errors(page, "delete question")
    page.click("#devices-toggle")


def screen_stream(home, base, password, vm_id):
    """The screen view against a scripted stand-in of the service's stream:
    pictures decoded side by side are drawn in the order they came, a
    failure text is noticed, a broken picture closes the socket (and the
    page opens another), and a new runtime id resizes the canvas."""
    import random
    import struct
    import threading
    noise = random.Random(7).randbytes(640 * 400 * 3)
    big = web_stream.encode_png(640, 400, noise)
    red = web_stream.encode_png(16, 16, b"\xff\x00\x00" * 256)
    blue = web_stream.encode_png(320, 200, b"\x00\x00\xff" * 64000)
    go, noticed, shown = threading.Event(), threading.Event(), threading.Event()

    def feed(socket):
        if peer.opened() == 1:
            # The small rectangle decodes long before the big picture under it.
            socket.picture(big, 0, 0, 640, 400, 640, 400, "r1")
            socket.wait_ack()
            socket.picture(red, 8, 8, 16, 16, 640, 400, "r1")
            socket.wait_ack()
            go.wait(120)
            socket.text(json.dumps({"ok": False, "error": {"code": "FRAME_UNAVAILABLE", "message": "stand-in failure",
                                                            "details": {}}, "request_id": ""}))
            noticed.wait(120)
            socket.picture(b"not a picture", 0, 0, 640, 400, 640, 400, "r1")
        elif peer.opened() == 2:
            socket.picture(blue, 0, 0, 320, 200, 320, 200, "r2")
            socket.wait_ack()
            shown.wait(120)
            # A header that is JSON but no object.
            socket.binary(struct.pack("<I", 4) + b"null" + blue)
        while True:
            socket.receive()

    peer = web_stream.StandIn(home.pem, int(base.rsplit(":", 1)[1]), feed)
    page = None
    try:
        page = Page(home, peer.base, "en-GB")  # a profile of its own beside the open page
        # The worker reads the socket; the page's own thread opens none.
        page.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
            "window.__pageSockets = 0; const Native = WebSocket;"
            "window.WebSocket = function (...words) { window.__pageSockets++; return new Native(...words); };")})
        page.driver.get(peer.base + "/")
        page.sign_in(password)
        page.click('#vm-rows tr[data-vm-id="%s"] .vm-name' % vm_id)
        pixel = ("const c = document.getElementById('screen');"
                 "return [c.width, c.height, ...c.getContext('2d').getImageData(arguments[0], arguments[1], 1, 1).data];")
        at = (100 * 640 + 100) * 3
        page.wait(lambda d: page.js(pixel, 10, 10) == [640, 400, 255, 0, 0, 255], "the rectangle over the picture")
        check(page.js(pixel, 100, 100) == [640, 400] + list(noise[at:at + 3]) + [255], page.js(pixel, 100, 100))
        check(page.js(pixel, 30, 30)[2:5] == list(noise[(30 * 640 + 30) * 3:(30 * 640 + 30) * 3 + 3]),
              "the picture beside the rectangle")
        go.set()
        page.wait(lambda d: page.js("return document.getElementById('notice').textContent") == "stand-in failure",
                  "the stream's failure text")
        noticed.set()
        page.wait(lambda d: peer.opened() == 2, "a new socket after the broken picture")
        page.wait(lambda d: page.js(pixel, 5, 5) == [320, 200, 0, 0, 255, 255], "the picture of the new runtime")
        shown.set()
        page.wait(lambda d: peer.opened() == 3, "a new socket after the header that is no object")
        check(page.js("return document.getElementById('notice').textContent") == "No display is available",
              page.js("return document.getElementById('notice').textContent"))
        check(not peer.errors, peer.errors)
        check(page.js("return window.__pageSockets") == 0, "the page's thread opened a screen socket")
        check(not script_errors(page.console()), page.console())
    finally:
        if page:
            page.close()
        peer.close()


def scenario_screen(exe):
    cd = os.path.join(os.path.dirname(exe), "tests", "guest-kit", "iso", "boot.iso")
    if not os.path.exists(cd):
        print("the build has no test CD (build the guest_iso target)")
        return SKIP
    try:
        from PIL import Image, ImageChops
    except ImportError as missing:
        print("needs python3-pil: %s" % missing)
        return SKIP
    made = setup(exe)
    if not made:
        return SKIP
    home, base, password = made
    page = None
    vm_id = None
    try:
        vm_id, serial_log = home.machine_with_cd("dos", "dos", cd)

        def serial():
            try:
                with open(serial_log, encoding="latin-1") as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        started = home.orvik("start", vm_id, ok=None)
        if not started["ok"]:
            print("the machine does not start here: %s" % started["error"])
            return SKIP
        page = Page(home, base)
        page.wait(lambda d: "ORVIK-MB-READY" in serial(), "the test kernel", timeout=480)
        page.sign_in(password)
        page.click('#vm-rows tr[data-vm-id="%s"] .vm-name' % vm_id)
        page.wait(lambda d: not page.find("#screen-overlay").is_displayed(), "the first frame")

        # Once the screen is still, the canvas is the screen capture.
        difference = None
        for attempt in range(100):
            shot = os.path.join(home.dir, "capture-%d.png" % attempt)
            home.orvik("screen", "capture", vm_id, "--output", shot)
            url = page.js("return document.getElementById('screen').toDataURL('image/png')")
            canvas = Image.open(io.BytesIO(base64.b64decode(url.split(",", 1)[1]))).convert("RGB")
            with Image.open(shot) as captured:
                captured = captured.convert("RGB")
                difference = (canvas.size, captured.size,
                              ImageChops.difference(canvas, captured).getbbox() if canvas.size == captured.size else "")
            if difference[2] is None:
                break
            time.sleep(0.2)
        check(difference[2] is None, "canvas against the capture: %s" % (difference,))

        # Control: keys reach the guest, F12 gives control back.
        page.click("#take-control")
        page.wait(lambda d: page.find("#control-pill").text == "Controlling · F12 to release", "control")
        check(not page.find("#control-hint").is_displayed(), "no view-only line while controlling")
        screen = page.find("#screen")
        start = len(serial())
        ActionChains(page.driver).send_keys_to_element(screen, "a").perform()
        page.wait(lambda d: "ORVIK-MB-KEY 1e" in serial()[start:] and "ORVIK-MB-KEY 9e" in serial()[start:],
                  "the guest's echo of a")
        ActionChains(page.driver).key_down(Keys.F12).key_up(Keys.F12).perform()
        page.wait(lambda d: page.find("#control-pill").text == "View only", "control given back")
        check(page.find("#control-hint").text == "View only · after taking control, press F12 to release",
              page.find("#control-hint").text)
        opened = page.wait(lambda d: (lambda e: e if e["ok"] else None)(home.orvik("control", "open", vm_id, ok=None)),
                           "orvik control open")["data"]
        home.orvik("control", "close", vm_id, "--session-id", opened["session_id"], "--epoch", str(opened["epoch"]))
        check("ORVIK-MB-KEY 3b" not in serial()[start:] and "ORVIK-MB-KEY 58" not in serial()[start:],
              "F12 is not sent")

        # Hard reset, confirmed, boots the guest again.
        boots = serial().count("ORVIK-MB-READY")
        page.click("#viewer-power")
        page.click('#popover [data-power="reset"]')
        page.visible("#confirm-dialog")
        check(page.find("#confirm-text").text == "Hard reset this virtual machine?", page.find("#confirm-text").text)
        page.click("#confirm-ok")
        page.wait(lambda d: serial().count("ORVIK-MB-READY") > boots, "the boot marker again", timeout=480)
        check(not script_errors(page.console()), page.console())
    finally:
        if page:
            page.close()
        if vm_id:
            home.orvik("poweroff", vm_id, ok=None)
        home.close()


# Texts the service may hand the page: markup, scripts, placeholders, bidi
# controls, very long and odd Unicode.
HOSTILE = ["<img src=x onerror=alert(1)>", "<script>alert(1)</script>", "\"><svg onload=alert(1)>", "{count}",
           "{state} · {mode}", "&lt;b&gt;", "<b>bold</b>", "javascript:alert(1)", "\u202e\u202a",
           "x" * 190, "\u4e2d\u6587\u0639\u0631\u0628\u064a", "<iframe src=/>", "' onmouseover='alert(1)",
           "<math><mi>x</mi></math>", "<style>*{display:none}</style>", "\U0001F600", "%s%n", "--help"]
PAGE_ACTIONS = ["roots", "capabilities", "show", "record.status", "control.open", "control.renew", "control.close",
                "input.key-down", "input.key-up", "input.move", "input.button", "input.wheel", "input.key", "start",
                "shutdown", "poweroff", "reset", "record.start", "record.stop", "config.apply", "device.add",
                "device.update", "device.remove", "media.eject", "storage.create", "media-catalog", "media.attach",
                "network.show", "network.capabilities", "network.list", "network.connect", "network.disconnect",
                "network.nic.add", "network.nic.update", "network.nic.remove", "network.forward.list",
                "network.forward.add", "network.forward.update", "network.forward.remove", "network.adapters",
                "network.inspect", "network.reconcile", "network.create", "network.update", "network.delete",
                "network.host.inspect", "network.host.prepare", "network.host.remove", "node.inventory", "node.tasks",
                "image.run", "image.tasks", "image.pull", "image.export", "storage.list", "storage.cleanup",
                "firmware.list", "firmware.cleanup", "create", "delete"]
# Elements that only markup from a text could add.
FOREIGN = ("img, iframe, object, embed, svg, math, style, b, script:not([src='/app.js']), "
           "link:not([href='/app.css'])")


def fuzz_value(rng, depth=0):
    kind = rng.randrange(9 if depth < 2 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return rng.choice([0, -1, 1, 65536, 2 ** 53, 1.5])
    if kind in (3, 4, 5):
        return rng.choice(HOSTILE + ["\u0000", "", "vm-" + "0" * 32, "root-" + "0" * 32, "nic-0", "tcp", "0.0.0.0"])
    if kind in (6, 7):
        return {rng.choice(["key", "value", "revision", "nic_id", "rule_id", "network_id", "device", "plan", "plan_id",
                            "allow_lan", "mode", "x", "y", "button", "state", "steps", "name", "media_id",
                            "writable", "cursor"]): fuzz_value(rng, depth + 1) for _ in range(rng.randrange(5))}
    return [fuzz_value(rng, depth + 1) for _ in range(rng.randrange(3))]


def scenario_fuzz(exe):
    import random
    seconds = float(os.environ.get("ORVIK_WEB_PAGE_FUZZ_SECONDS", "10"))
    seed = int(os.environ.get("ORVIK_WEB_PAGE_FUZZ_SEED", str(random.randrange(1 << 30))))
    rng = random.Random(seed)
    made = setup(exe)
    if not made:
        return SKIP
    home, base, password = made
    page = None
    try:
        page = Page(home, base)
        page.sign_in(password)
        page.js(SPY)
        vm_id = home.orvik("create", "fuzz", "--preset", "dos", "--disk-mib", "16")["data"]["vm_id"]
        root_id = home.orvik("root", "list")["data"]["roots"][0]["root_id"]
        deadline = time.monotonic() + seconds
        rounds = 0
        try:
            while time.monotonic() < deadline:
                rounds += 1
                step = rng.randrange(4)
                if step == 0:
                    # A machine named by hostile text, listed and shown.
                    created = home.orvik("create", rng.choice(HOSTILE) + str(rounds), "--preset", "dos",
                                         "--disk-mib", "0", ok=None)
                    page.click("#refresh")
                    if created["ok"]:
                        shown = created["data"]["name"]
                        page.wait(lambda d: d.execute_script(
                            "return [...document.querySelectorAll('#vm-rows .vm-name')]"
                            ".some((e) => e.textContent === arguments[0])", shown), "the machine named %r" % shown)
                elif step == 1:
                    # A network named by hostile text, shown in the registry dialog.
                    value = {"name": rng.choice(HOSTILE)[:60] or "n", "type": rng.choice(["internal", "shared-nat"])}
                    path = os.path.join(home.dir, "net.json")
                    with open(path, "w") as f:
                        json.dump(value, f)
                    home.orvik("network", "create", "--file", path, "--request-id", "fuzz-%d" % rounds, ok=None)
                    page.js("networkRegistry(arguments[0])", root_id)
                    page.wait(lambda d: d.find_element(By.ID, "panel-dialog").is_displayed(), "the registry")
                    page.js("document.getElementById('panel-dialog').close()")
                else:
                    # A random action with random parameters, as the page sends them.
                    action = rng.choice(PAGE_ACTIONS)
                    params = fuzz_value(rng)
                    target = rng.choice([None, {"root_id": root_id, "vm_id": vm_id}, {"root_id": "", "vm_id": ""},
                                         {"root_id": root_id, "vm_id": rng.choice(HOSTILE)}])
                    page.driver.execute_async_script(
                        "const done = arguments[arguments.length - 1];"
                        "api(arguments[0], arguments[1], arguments[2]).then(() => done(1),"
                        " (e) => { notice(e.message); done(0); });", action, params, target)
                foreign = page.js("return document.querySelectorAll(arguments[0]).length", FOREIGN)
                check(foreign == 0, "markup from a text after round %d" % rounds)
                try:
                    page.driver.switch_to.alert
                    raise Failed("an alert ran in round %d" % rounds)
                except NoAlertPresentException:
                    pass
                errors = script_errors(page.console())
                check(not errors, "script errors in round %d: %s" % (rounds, errors))
            # The service still answers.
            product = page.driver.execute_async_script(
                "const done = arguments[arguments.length - 1]; request('/product').then(done, (e) => done(String(e)));")
            check(isinstance(product, dict) and "version" in product, product)
        except Failed as failure:
            raise Failed("seed %d: %s" % (seed, failure))
        print("fuzz: %d rounds in %.0f s, seed %d" % (rounds, seconds, seed))
    finally:
        if page:
            page.close()
        home.close()


# Benchmarks (run by bench/web_page_bench.cpp): each prints "BENCH name value"
# lines with milliseconds.

# Installed before the page's own script: the time after navigation start at
# which the machine table first holds the expected number of rows.
LIST_WATCH = """
window.__listDrawn = null;
new MutationObserver((changes, observer) => {
  const rows = document.getElementById('vm-rows');
  if (rows && rows.children.length >= %d) { window.__listDrawn = performance.now(); observer.disconnect(); }
}).observe(document, { childList: true, subtree: true });
"""


def scenario_bench_ready(exe):
    count = int(os.environ.get("ORVIK_WEB_BENCH_MACHINES", "100"))
    runs = int(os.environ.get("ORVIK_WEB_BENCH_RUNS", "5"))
    made = setup(exe)
    if not made:
        return SKIP
    home, base, password = made
    page = None
    try:
        for n in range(count):
            home.orvik("create", "m%03d" % n, "--preset", "dos", "--disk-mib", "0")
        page = Page(home, base)
        page.sign_in(password)
        page.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": LIST_WATCH % count})
        for _ in range(runs):
            page.driver.get(base + "/")
            page.wait(lambda d: d.execute_script("return window.__listDrawn") is not None, "the machine list")
            print("BENCH page_ready_ms %.1f" % page.js("return window.__listDrawn"))
    finally:
        if page:
            page.close()
        home.close()


def scenario_bench_keys(exe):
    cd = os.path.join(os.path.dirname(exe), "tests", "guest-kit", "iso", "boot.iso")
    if not os.path.exists(cd):
        print("the build has no test CD (build the guest_iso target)")
        return SKIP
    presses = int(os.environ.get("ORVIK_WEB_BENCH_KEYS", "30"))
    made = setup(exe)
    if not made:
        return SKIP
    home, base, password = made
    page = None
    vm_id = None
    try:
        vm_id, serial_log = home.machine_with_cd("dos", "dos", cd)
        home.orvik("start", vm_id)
        page = Page(home, base)

        def serial():
            try:
                with open(serial_log, encoding="latin-1") as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        page.wait(lambda d: "ORVIK-MB-READY" in serial(), "the test kernel", timeout=480)
        page.sign_in(password)
        page.click('#vm-rows tr[data-vm-id="%s"] .vm-name' % vm_id)
        page.click("#take-control")
        page.wait(lambda d: page.find("#control-pill").text == "Controlling · F12 to release", "control")
        # The key press is timed from the browser's own event (wall clock:
        # time origin plus event time stamp), not from WebDriver's delivery.
        page.js("const s = document.getElementById('screen'); s.focus();"
                "s.addEventListener('keydown', (e) => { window.__keyAt = performance.timeOrigin + e.timeStamp; }, true);")
        for _ in range(presses):
            start = len(serial())
            page.js("window.__keyAt = null")
            ActionChains(page.driver).key_down("a").perform()
            began = time.monotonic()
            while "ORVIK-MB-KEY 1e" not in serial()[start:]:
                if time.monotonic() - began > 10:
                    raise Failed("no echo within 10 s")
                time.sleep(0.001)
            echoed = time.time() * 1000
            print("BENCH key_echo_ms %.1f" % (echoed - page.js("return window.__keyAt")))
            ActionChains(page.driver).key_up("a").perform()
            page.wait(lambda d: "ORVIK-MB-KEY 9e" in serial()[start:], "the key release")
    finally:
        if page:
            page.close()
        if vm_id:
            home.orvik("poweroff", vm_id, ok=None)
        home.close()


# Records the upload requests the page sends; with window.__closeAfter set,
# closes the form once that many objects have been stored.
UPLOAD_SPY = """
window.__uploads = [];
const sent = window.fetch;
window.fetch = async function (url, init) {
  const answer = await sent.apply(this, arguments);
  if (String(url).startsWith("/image/upload/")) {
    window.__uploads.push(String(url).split("/").pop());
    if (window.__closeAfter && window.__uploads.length >= window.__closeAfter) {
      window.__closeAfter = 0;
      document.getElementById("form-dialog").close();
    }
  }
  return answer;
};
"""


def run_form(page, folder, name):
    """Opens Run image, chooses `folder` through its directory input, names
    the machine and submits."""
    page.click("#image-run")
    page.visible("#image-folder").send_keys(folder)
    page.wait(lambda d: page.find("#field-source").get_attribute("value") == os.path.basename(folder),
              "the folder's name in the source field")
    field = page.find("#field-name")
    field.clear()
    field.send_keys(name)
    page.click("#form-submit")


def task_stage(page):
    return page.js("const s = document.getElementById('image-task-status');"
                   "return s && document.getElementById('product-dialog').open && s.dataset.stage || ''")


def close_task(page):
    page.js("document.getElementById('product-dialog').close(); document.getElementById('product-body').replaceChildren()")


def scenario_images(exe):
    import hashlib
    import zipfile
    made = setup(exe)
    if not made:
        return SKIP
    home, base, password = made
    page = None
    try:
        root = os.path.join(home.env["LOCALAPPDATA"], "orvik", "data")
        config = home.orvik("create", "exported", "--preset", "modern-x64", "--disk-mib", "16")["data"]
        vm_id = config["vm_id"]
        disc = os.path.join(home.dir, "disc.iso")
        with open(disc, "wb") as f:
            f.write(b"\0" * 65536)
        home.orvik("media", "attach", vm_id, "--device", "cd0", "--path", disc, "--format", "raw", "--revision",
                   str(config["config_revision"]))
        downloads = os.path.join(home.dir, "downloads")
        os.makedirs(downloads)
        page = Page(home, base, downloads=downloads)
        page.sign_in(password)

        # Export from the detail panel: the external disc is ejected.
        page.click('#vm-rows tr[data-vm-id="%s"]' % vm_id)
        page.wait(lambda d: page.find("#detail h2").text == "exported", "the detail panel")
        page.click('#detail button[aria-label="More"]')
        page.wait(lambda d: d.execute_script(
            "const b = [...document.querySelectorAll('[role=menuitem], .menu button')].find((e) => e.textContent === 'Export image');"
            "if (b && !b.disabled) b.click(); return !!b && !b.disabled;"), "the export entry")
        page.visible("#field-media-cd0")
        page.js("document.getElementById('field-media-cd0').value = 'eject'")
        page.click("#form-submit")
        page.wait(lambda d: task_stage(page) == "completed", "the export job", timeout=180)
        check(page.find("#image-task-status").text == "Completed", page.find("#image-task-status").text)
        check(not page.find("#image-task-start").is_displayed(), "Start offered for a completed job")
        # The task's values read as lines, not as JSON.
        shown = [line.text for line in page.driver.find_elements(By.CSS_SELECTOR, "#image-task-details .plan-line")]
        check(shown and not [line for line in shown if "{" in line or '"' in line]
              and [line for line in shown if line.startswith("output: ")], shown)
        link = page.find("#image-task-download")
        check(link.is_displayed(), "no Download link")
        href = link.get_attribute("href")
        job = href.rsplit("/", 1)[1]
        exported = os.path.join(home.web, "images", job, "image")
        words = json.load(open(os.path.join(root, "forms", "transfers", "job-" + job, "request.json")))["arguments"]
        check(words[-2:] == ["--eject-device", "cd0"], words)
        link.click()
        target = os.path.join(downloads, "orvik-image.zip")
        page.wait(lambda d: os.path.exists(target) and not [n for n in os.listdir(downloads) if n.endswith(".crdownload")],
                  "the downloaded ZIP", timeout=120)
        run = subprocess.run(["unzip", "-t", target], capture_output=True, text=True)
        check(run.returncode == 0, run.stdout + run.stderr)
        with zipfile.ZipFile(target) as z:
            descriptor = json.loads(z.read("image.json"))
            for entry in descriptor["objects"]:
                body = z.read("objects/%s/%s" % (entry["digest"][:2], entry["digest"]))
                check(hashlib.sha256(body).hexdigest() == entry["digest"], entry)
        close_task(page)

        # Run from that folder, closing the form after the first object; the
        # second submission sends only the objects still missing.
        objects = [o["digest"] for o in descriptor["objects"]]
        check(len(objects) >= 2, "the image has %d objects" % len(objects))
        page.js(UPLOAD_SPY + "window.__closeAfter = 1;")
        run_form(page, exported, "from-page")
        page.wait(lambda d: not page.js("return document.getElementById('form-dialog').open"), "the closed form")
        first = page.js("return window.__uploads.slice()")
        check(len(first) == 1, "uploads before the close: %s" % first)
        page.js("window.__uploads = []")
        run_form(page, exported, "from-page")
        page.wait(lambda d: task_stage(page) == "completed", "the run job", timeout=180)
        second = page.js("return window.__uploads.slice()")
        check(sorted(first + second) == sorted(objects) and not set(first) & set(second),
              "objects sent: %s then %s of %s" % (first, second, objects))
        names = [m["name"] for m in home.orvik("ls")["data"]["machines"]]
        check("from-page" in names, names)

        check(not page.find("#image-task-download").is_displayed(), "a Download link for a run")

        # A run from a cloud reference this profile cannot reach fails; Start
        # sends it again under its own job, and it fails again.
        close_task(page)
        page.click("#image-run")
        page.visible("#field-source").send_keys("cloud://lab:v1")
        page.click("#form-submit")
        page.wait(lambda d: task_stage(page) == "failed", "the failed run", timeout=120)
        start = page.find("#image-task-start")
        failing = [n for n in os.listdir(os.path.join(root, "forms", "transfers")) if n.startswith("job-") and
                   json.load(open(os.path.join(root, "forms", "transfers", n, "request.json")))["arguments"][2] ==
                   "cloud://lab:v1"]
        check(len(failing) == 1, failing)
        first_launch = json.load(open(os.path.join(root, "forms", "transfers", failing[0], "launch.json")))["pid"]
        check(start.is_displayed() and not page.find("#image-task-download").is_displayed(), "Start, no link")
        page.js(SPY + "window.__stages = []; new MutationObserver(() => window.__stages.push("
                "document.getElementById('image-task-status').dataset.stage)).observe("
                "document.getElementById('image-task-status'), {attributes: true, childList: true});")
        start.click()
        page.wait(lambda d: [m for m in page.js("return window.__sent") if m.get("action") == "image.resume"],
                  "the resumption")
        resumed = [m for m in page.js("return window.__sent") if m.get("action") == "image.resume"][0]
        failed_job = resumed["params"]["job_id"]
        check(resumed["request_id"] == "resume-" + failed_job, resumed)
        launches = os.path.join(root, "forms", "transfers", "job-" + failed_job, "launch.json")
        page.wait(lambda d: json.load(open(launches))["pid"] != first_launch, "a second worker")
        page.wait(lambda d: "starting" in page.js("return window.__stages") and task_stage(page) == "failed",
                  "the run starting and failing again: %s" % page.js("return window.__stages"), timeout=120)

        # The task list knows all three jobs.
        close_task(page)
        page.click("#image-tasks")
        page.visible("#field-job")
        check(page.js("return document.getElementById('field-job').options.length") == 3, "three tasks listed")
        no_script_errors(page, "the image workflows")
    finally:
        if page:
            page.close()
        home.close()


# ---------------------------------------------------------------- node machines
#
# Run inside the two-computer test (web_nodes_test.cpp): this home is
# computer A's, computer B serves its machines as the node "nodeB".

# What a loaded host's peer connections may cost a read on a node: it is asked again.
NODE_TRANSIENT = ("NODE_DIRECT_CONNECTION_FAILED", "TARGET_UNAVAILABLE")
NODE_ITEM = "return machineItems().find((item) => item.remote && item.name === arguments[0]) || null;"


def node_changes(page):
    """(operation, enabled) of every change button the detail panel shows."""
    return page.js("return [...document.querySelectorAll('#detail [data-node-change]')]"
                   ".map((b) => [b.dataset.nodeChange, !b.disabled]);")


def node_writes(page):
    return [b for b in page.js("return window.__sent") if isinstance(b, dict) and
            (b.get("action") or "").startswith(("node.command", "node.hardware", "node.config", "image.push"))]


def node_opened(page, steps, css):
    """Runs `steps` until `css` shows. A direct peer connection that the
    node's channel could not make in time (NODE_DIRECT_CONNECTION_FAILED, a
    matter of the host's load) is a failed read: it is asked again."""
    for attempt in range(4):
        page.js("window.__notices = []")
        steps()
        page.wait(lambda d: page.js("return [...document.querySelectorAll(arguments[0])].some((e) => e.offsetParent)"
                                    " || window.__notices.length > 0", css), lambda: "%s (%s)" % (css, page.js("return window.__notices")))
        notices = page.js("return window.__notices")
        if not notices:
            return page.visible(css)
        check(all(any(code in n for code in NODE_TRANSIENT) for n in notices) and attempt < 3, notices)


def node_select(page, name):
    item = page.wait(lambda d: page.js(NODE_ITEM, name), name + " listed")
    page.click('#vm-rows tr[data-vm-id="%s"]' % item["vm_id"])
    page.wait(lambda d: page.find("#detail h2").text == name, "the detail panel of " + name)


def node_try_every_change(page, name):
    """Sends each change of the page's module for NAME; the ones refused at once."""
    return page.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const item = machineItems().find((entry) => entry.remote && entry.name === arguments[0]);
        const changes = [["start"], ["shutdown"], ["poweroff"], ["reset"], ["delete"],
          ["config-apply", { config: {}, revision: 1 }], ["device-remove", { arguments: { device: "cd0", revision: 1 } }],
          ["nic-remove", { arguments: { nic: "nic0", revision: 1 } }]];
        (async () => {
          const out = [];
          for (const [operation, change] of changes) {
            try { out.push([operation, "answered", await orvikNodeManager.command(item, operation, change)]); }
            catch (error) { out.push([operation, "refused", error.code || String(error)]); }
          }
          done(out);
        })();""", name)


def node_b(exe, *words):
    """The data of computer B's own `orvik WORDS --json` (B serves meanwhile)."""
    base = os.environ["ORVIK_TEST_NODE_HOME"]
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    for name, folder in (("LOCALAPPDATA", "appdata"), ("HOME", "home"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run"), ("XDG_CACHE_HOME", "cache")):
        env[name] = os.path.join(base, folder)
    for _ in range(600):
        run = subprocess.run([exe] + list(words) + ["--json"], env=env, capture_output=True, text=True, timeout=120)
        answer = json.loads(run.stdout)
        if answer["ok"]:
            return answer["data"]
        check(answer["error"]["code"] == "OPERATION_BUSY", (words, answer))
        time.sleep(0.05)
    raise Failed("B's %s stayed busy" % (words,))


def node_change_done(page, count, what):
    """Waits until the page has sent COUNT changes, the last one resolved and its form closed."""
    page.wait(lambda d: len(node_writes(page)) == count and
              page.js("return localStorage.getItem('orvik-node-manager-pending-v1')") is None and
              not page.js("return document.getElementById('form-dialog').open"),
              lambda: "%s (form: %r, notices: %r, sent: %r)" % (what, page.find("#form-error").text,
                                                               page.js("return window.__notices"), node_writes(page)[-1:]),
              timeout=120)
    return node_writes(page)[-1]


def node_dialog(page, entry, css):
    """Opens the More menu's ENTRY (devices, networks) of the selected node machine until CSS shows."""
    page.js("document.getElementById('panel-dialog').open && document.getElementById('panel-dialog').close()")
    return node_opened(page, lambda: (page.click('#detail [data-node-more]'),
                                      page.click('#popover [data-node-change="%s"]' % entry)), css)


def node_choose(page, key, value):
    page.js("const s = document.getElementById('field-' + arguments[0]); s.value = arguments[1];", key, value)


def node_field(page, key, text):
    field = page.visible("#field-" + key)
    field.clear()
    field.send_keys(text)


# The answer of the page's next ACTION is lost: the request reaches the
# service and takes effect, the page sees the connection fail.
LOSE_NEXT = """
window.__lose = arguments[0];
if (!window.__losing) {
  window.__losing = true;
  const passed = window.fetch;
  window.fetch = function (url, init) {
    let action = null;
    try { action = JSON.parse(init.body).action; } catch (e) { action = null; }
    const answer = passed.apply(this, arguments);
    if (action === null || action !== window.__lose) return answer;
    window.__lose = null;
    return answer.then(async (response) => {
      window.__lost = await response.clone().text();
      throw new TypeError("Failed to fetch");
    });
  };
}
"""


def scenario_nodes(exe):
    made = setup(exe, GivenHome)
    if not made:
        return SKIP
    home, base, password = made
    page = None
    try:
        page = Page(home, base)
        page.sign_in(password)
        page.js(SPY)
        page.js("window.__notices = []; const shown = notice;"
                "window.notice = (text) => { window.__notices.push(String(text)); shown(text); };")
        # B's machines, each under its node root with the role A holds there.
        page.wait(lambda d: page.js("return machineItems().filter((item) => item.remote).length") == 250,
                  "B's 250 machines")
        sources = page.js("return [...document.querySelectorAll('#vm-rows tr')].filter((row) => "
                          "row.dataset.rootId === arguments[0]).map((row) => row.children[1].textContent)",
                          os.environ["ORVIK_TEST_NODE_ROOT"])
        check(len(sources) == 250 and set(sources) == {"nodeB · Manager"}, set(sources))
        node_select(page, "b0000")
        check(page.js("return [...document.querySelectorAll('#detail dd')].map((e) => e.textContent)")[2] == "Manager",
              page.find("#detail").text)
        changes = dict(node_changes(page))
        check(changes == {"start": True, "shutdown": False, "poweroff": False, "reset": False, "config-apply": True},
              changes)

        # A stored unresolved request: every change button is disabled, and
        # any change opens the original request and sends nothing.
        item = page.js(NODE_ITEM, "b0000")
        target = {"schema": "orvik-vm-target/1", "ref": item["ref"], "node_id": item["node_id"],
                  "root_id": item["root_id"], "vm_id": item["vm_id"], "placement_revision": item["placement_revision"]}
        ref = "%s/%s/vm/stored-1" % (target["node_id"], target["root_id"])
        record = {"schema": 1, "target": target, "operation": "start", "request_id": "stored-1", "request_ref": ref}
        page.js("localStorage.setItem('orvik-node-manager-pending-v1', arguments[0]); renderDetail();", json.dumps(record))
        check(not any(enabled for _, enabled in node_changes(page)), node_changes(page))
        check(page.find("#node-pending-hint").text ==
              "Result not confirmed. Check the original request before another operation.", page.find("#detail").text)
        page.js("window.__sent = []")
        for operation, outcome, value in node_try_every_change(page, "b0000"):
            check(outcome == "answered" and value is None, (operation, outcome, value))
            check(page.js("return document.getElementById('product-dialog').open") and
                  page.find("#node-original-ref").text == ref, (operation, page.find("#product-body").text))
        check(node_writes(page) == [], node_writes(page))
        # Checking it asks B, which never heard of it: it stays unresolved.
        page.click("#node-original-check")
        page.wait(lambda d: page.find("#node-original-result").text != "", "the check's answer")
        sent = [b["action"] for b in page.js("return window.__sent")]
        check("node.tasks.check" in sent, sent)
        check(page.js("return localStorage.getItem('orvik-node-manager-pending-v1')") == json.dumps(record),
              "the unresolved request was dropped")
        page.js("document.getElementById('product-dialog').close()")

        # The same record with one member more is damaged history: it blocks
        # every change as well, and names itself.
        page.js("localStorage.setItem('orvik-node-manager-pending-v1', arguments[0]); renderDetail();",
                json.dumps(dict(record, note="x")))
        check(not any(enabled for _, enabled in node_changes(page)), node_changes(page))
        page.js("window.__sent = []")
        for operation, outcome, value in node_try_every_change(page, "b0000"):
            check(outcome == "answered" and value is None, (operation, outcome, value))
            check("NODE_CLIENT_HISTORY_INVALID" in page.find("#node-original-result").text, page.find("#product-body").text)
        check(node_writes(page) == [], node_writes(page))
        page.js("document.getElementById('product-dialog').close()")

        # Without one, Start goes to B once under a new request id, and its
        # receipt resolves it.
        page.js("localStorage.removeItem('orvik-node-manager-pending-v1'); renderDetail();")
        page.js("window.__sent = []")
        page.click('#detail [data-node-change="start"]')
        page.wait(lambda d: len(node_writes(page)) == 1 and
                  page.js("return localStorage.getItem('orvik-node-manager-pending-v1')") is None, "the start", timeout=120)
        sent = node_writes(page)[0]
        check(sent["action"] == "node.command" and sent["params"]["operation"] == "start" and
              sent["params"]["target"] == target and sent["root_id"] == "" and sent["vm_id"] == "", sent)
        page.wait(lambda d: dict(node_changes(page)).get("poweroff") is True, "the running machine's buttons", timeout=120)
        page.click('#detail [data-node-change="poweroff"]')
        page.click("#confirm-ok")
        page.wait(lambda d: len(node_writes(page)) == 2 and
                  page.js("return localStorage.getItem('orvik-node-manager-pending-v1')") is None, "the power off",
                  timeout=120)
        check(node_writes(page)[1]["params"]["operation"] == "poweroff", node_writes(page))
        page.wait(lambda d: dict(node_changes(page)).get("start") is True, "the stopped machine's buttons", timeout=120)

        # The machine has no disk file: its plan names nothing to capture.
        page.js("window.__sent = []")
        node_opened(page, lambda: (page.click('#detail [data-node-more]'),
                                   page.click('#popover [data-node-change="cloud-push"]')), "#field-repository").send_keys("lab")
        for attempt in range(4):
            page.click("#form-submit")
            page.wait(lambda d: page.find("#form-error").text != "", "the plan's refusal")
            if not any(code in page.find("#form-error").text for code in NODE_TRANSIENT) or attempt == 3:
                break
            page.js("document.getElementById('form-error').textContent = ''")
        check("no-capturable-assets" in page.find("#form-error").text, page.find("#form-error").text)
        check(set(b["action"] for b in node_writes(page)) == {"image.push.plan"}, node_writes(page))
        page.click("#form-cancel")
        # Create disk from the devices dialog: one storage change, resolved.
        page.js("window.__sent = []")
        node_opened(page, lambda: (page.click('#detail [data-node-more]'), page.click('#popover [data-node-change="devices"]')),
                    '#panel-dialog [data-node-change="storage-create"]')
        page.click('#panel-dialog [data-node-change="storage-create"]')
        page.visible("#field-disk_mib").clear()
        page.find("#field-disk_mib").send_keys("1")
        page.click("#form-submit")
        page.wait(lambda d: len(node_writes(page)) == 1 and
                  page.js("return localStorage.getItem('orvik-node-manager-pending-v1')") is None and
                  not page.js("return document.getElementById('form-dialog').open"), "the disk", timeout=120)
        sent = node_writes(page)[0]
        check(sent["action"] == "node.hardware" and sent["params"]["operation"] == "storage-create" and
              sent["params"]["arguments"]["disk_mib"] == 1, sent)
        # Eject keeps the new disk in B's retained media; Attach takes it back.
        disk = node_b(exe, "media", "list", "b0000")["disk0"]
        check(disk["ownership"] == "internal" and disk["format"] == "qcow2", disk)
        node_dialog(page, "devices", '#panel-dialog li[data-device="disk0"] [data-node-change="media-attach"]')
        page.click('#panel-dialog li[data-device="disk0"] [data-node-change="media-eject"]')
        sent = node_change_done(page, 2, "the eject")
        check(sent["params"]["operation"] == "media-eject" and sent["params"]["arguments"]["device"] == "disk0", sent)
        check("disk0" not in node_b(exe, "media", "list", "b0000"), "disk0 still has its medium on B")
        node_dialog(page, "devices", '#panel-dialog li[data-device="disk0"] [data-node-change="media-attach"]')
        page.click('#panel-dialog li[data-device="disk0"] [data-node-change="media-attach"]')
        # An IDE disk is only attached writable.
        access = page.js("return [...document.getElementById('field-access').options].map((o) => o.value)")
        check(access == ["writable"], access)
        page.click("#form-submit")
        sent = node_change_done(page, 3, "the attachment")
        arguments_sent = sent["params"]["arguments"]
        check(sent["params"]["operation"] == "media-attach" and arguments_sent["device"] == "disk0" and
              arguments_sent["readonly"] is False and arguments_sent["asset"].startswith("disk-") and
              len(arguments_sent["asset_revision"]) == 64, sent)
        check(node_b(exe, "media", "list", "b0000").get("disk0") == disk, node_b(exe, "media", "list", "b0000"))
        page.js("document.getElementById('panel-dialog').close()")

        # The network dialog: an adapter added, a forward on it, both edited
        # and removed; B's own list shows each change.
        def nics():
            return node_b(exe, "network", "nic", "list", "b0000")["interfaces"]
        def fresh():
            """Waits until the network dialog shows B's current configuration."""
            revision = node_b(exe, "show", "b0000")["config"]["config_revision"]
            page.visible('#panel-dialog ul[data-revision="%d"]' % revision, "the network dialog at revision %d" % revision)
        first = [nic["id"] for nic in nics()]
        check(len(first) == 1, nics())
        page.js("window.__sent = []")
        node_dialog(page, "networks", '#panel-dialog [data-node-change="nic-add"]')
        page.click('#panel-dialog [data-node-change="nic-add"]')
        models = page.js("return [...document.getElementById('field-model').options].map((o) => o.value)")
        check("e1000" in models, models)
        node_choose(page, "model", "e1000")
        node_field(page, "slot", "5")
        page.click("#form-submit")
        sent = node_change_done(page, 1, "the new adapter")
        check(sent["action"] == "node.hardware" and sent["params"]["operation"] == "nic-add" and
              sent["params"]["arguments"]["nic"] == {"mode": "nat", "model": "e1000", "enabled": True,
                                                     "link_state": "connected", "slot": 5}, sent)
        added = [nic for nic in nics() if nic["id"] not in first]
        check(len(added) == 1 and added[0]["model"] == "e1000" and added[0]["slot"] == 5 and added[0]["enabled"] and
              added[0]["link_state"] == "connected", nics())
        nic_id = added[0]["id"]
        fresh()
        row = '#panel-dialog li[data-nic="%s"] ' % nic_id
        check(page.visible(row + '[data-node-change="forward-add"]').text == "Add port forward",
              page.find(row + '[data-node-change="forward-add"]').text)
        page.click(row + '[data-node-change="forward-add"]')
        check(page.find('label[for="field-guest_ipv4"]').text == "Guest IPv4", page.find("#form-fields").text)
        node_field(page, "name", "ssh")
        node_field(page, "host_port", "2222")
        node_field(page, "guest_port", "22")
        # A forward's guest address is its adapter's own fixed one.
        guest = added[0]["reserved_ipv4"]
        node_field(page, "guest_ipv4", guest)
        page.click("#form-submit")
        sent = node_change_done(page, 2, "the forward")
        check(sent["params"]["operation"] == "forward-add" and sent["params"]["arguments"]["nic"] == nic_id and
              "allow_lan" not in sent["params"]["arguments"], sent)
        forwards = [nic for nic in nics() if nic["id"] == nic_id][0]["forwards"]
        check(len(forwards) == 1 and forwards[0]["name"] == "ssh" and forwards[0]["host_address"] == "127.0.0.1" and
              forwards[0]["host_port"] == 2222 and forwards[0]["guest_port"] == 22 and
              forwards[0]["guest_ipv4"] == guest, forwards)
        rule_id = forwards[0]["rule_id"]
        fresh()
        # A forward open to other computers asks first; declined, nothing is sent.
        page.click('%s[data-rule="%s"] [data-node-change="forward-update"]' % (row, rule_id))
        node_field(page, "host_address", "192.0.2.7")
        page.click("#form-submit")
        page.visible("#confirm-cancel").click()
        page.wait(lambda d: page.find("#form-error").text != "", "the declined forward")
        check(len(node_writes(page)) == 2, node_writes(page))
        node_field(page, "host_address", "127.0.0.1")
        node_field(page, "host_port", "2223")
        page.click("#form-submit")
        sent = node_change_done(page, 3, "the edited forward")
        check(sent["params"]["operation"] == "forward-update" and sent["params"]["arguments"]["rule"]["rule_id"] == rule_id, sent)
        check([nic for nic in nics() if nic["id"] == nic_id][0]["forwards"][0]["host_port"] == 2223, nics())

        fresh()
        # A change whose answer is lost: B makes it, the page cannot tell, so
        # the request stays unresolved and blocks every change until the
        # check finds B's receipt.
        page.click(row + '[data-node-change="nic-update"]')
        node_choose(page, "link_state", "disconnected")
        page.js(LOSE_NEXT, "node.hardware")
        page.click("#form-submit")
        page.wait(lambda d: page.js("return document.getElementById('product-dialog').open"), "the original request")
        lost = json.loads(page.js("return localStorage.getItem('orvik-node-manager-pending-v1')") or "null")
        check(lost is not None and lost["operation"] == "nic-update" and lost["target"] == target and
              page.find("#node-original-ref").text == lost["request_ref"], lost)
        check(node_writes(page)[-1]["request_id"] == lost["request_id"], node_writes(page))
        check(page.js("return document.getElementById('form-dialog').open"), "the lost change's form closed")
        check(json.loads(page.js("return window.__lost"))["ok"], page.js("return window.__lost"))
        check([nic for nic in nics() if nic["id"] == nic_id][0]["link_state"] == "disconnected", nics())
        page.js("document.getElementById('product-dialog').close(); document.getElementById('form-dialog').close();"
                "document.getElementById('panel-dialog').close(); renderDetail();")
        check(not any(enabled for _, enabled in node_changes(page)), node_changes(page))
        writes = len(node_writes(page))
        node_dialog(page, "networks", '#panel-dialog [data-node-change="nic-add"]')
        network_buttons = page.js("return [...document.querySelectorAll('#panel-dialog [data-node-change]')].map((b) => !b.disabled)")
        check(not any(network_buttons), network_buttons)
        page.js("document.getElementById('panel-dialog').close()")
        page.click('#detail [data-node-more]')
        page.click('#popover [data-node-change="original"]')
        page.wait(lambda d: page.js("return document.getElementById('product-dialog').open"), "the original request")
        for attempt in range(4):
            page.js("document.getElementById('node-original-result').textContent = ''")
            page.click("#node-original-check")
            page.wait(lambda d: page.find("#node-original-result").text != "", "the check's answer", timeout=60)
            if not any(code in page.find("#node-original-result").text for code in NODE_TRANSIENT) or attempt == 3:
                break
        check(page.find("#node-original-result").text == "Completed", page.find("#product-body").text)
        check(page.js("return localStorage.getItem('orvik-node-manager-pending-v1')") is None, "still unresolved")
        check(len(node_writes(page)) == writes, node_writes(page))
        page.js("document.getElementById('product-dialog').close()")
        page.wait(lambda d: dict(node_changes(page)).get("start") is True, "the buttons after the check")

        # Removing the adapter takes its forward with it.
        node_dialog(page, "networks", row + '[data-node-change="nic-remove"]')
        page.click(row + '[data-node-change="nic-remove"]')
        page.click("#confirm-ok")
        sent = node_change_done(page, writes + 1, "the removal")
        check(sent["params"]["operation"] == "nic-remove" and sent["params"]["arguments"]["nic"] == nic_id, sent)
        check([nic["id"] for nic in nics()] == first, nics())
        page.js("document.getElementById('panel-dialog').close()")
        node_select(page, "b0000")

        # A viewer's grant: the machine still opens, every change is disabled.
        cloud_control("/test/vmops/grant", {"role": "view"})
        for _ in range(24):
            page.click("#refresh")
            try:
                page.wait(lambda d: page.js("const item = machineItems().find((entry) => entry.remote && "
                                            "entry.name === 'b0000'); return !!item && item.manager_role === 'view' && "
                                            "nodeSourceOf(item).available && item.connection_state === 'online';"),
                          "the viewer grant", timeout=5)
                break
            except Failed:
                continue
        check((page.js(NODE_ITEM, "b0000") or {}).get("manager_role") == "view",
              "the viewer grant in the inventory: %s" % page.js("return state.roots.map((s) => [s.source_key, s.manager_role, s.available, s.error, (s.machines || []).length])"))
        node_select(page, "b0000")
        check(page.find("#vm-rows tr[aria-selected=true]").find_element(By.CSS_SELECTOR, "td:nth-child(2)").text ==
              "nodeB · Viewer", "the role in the list")
        check(not any(enabled for _, enabled in node_changes(page)), node_changes(page))
        check(page.find('#detail [data-node-open]').is_enabled(), "Open is disabled for a viewer")
        page.click('#detail [data-node-more]')
        menu = page.js("return [...document.querySelectorAll('#popover [data-node-change]')].map((b) => [b.dataset.nodeChange, !b.disabled])")
        check(dict(menu) == {"cloud-push": False, "devices": True, "networks": True, "delete": False}, menu)
        page.js("closePopover()")
        page.js("window.__sent = []")
        refused = node_try_every_change(page, "b0000")
        check(all(outcome == "refused" and value == "NODE_PERMISSION_DENIED" for _, outcome, value in refused), refused)
        check(node_writes(page) == [], node_writes(page))
        # Its devices dialog offers no change either.
        node_opened(page, lambda: page.js("orvikNodeManager.hardware(machineItems().find((item) => item.remote && "
                                          "item.name === 'b0000'))"), '#panel-dialog [data-node-change="device-add"]')
        devices = page.js("return [...document.querySelectorAll('#panel-dialog [data-node-change]')].map((b) => !b.disabled)")
        check(not any(devices), devices)
        page.js("document.getElementById('panel-dialog').close()")
        bad = script_errors(page.console())
        check(not bad, bad)
    finally:
        if page:
            page.close()
        home.close()


def main():
    exe, name = sys.argv[1], sys.argv[2]
    import faulthandler
    faulthandler.dump_traceback_later(float(os.environ.get("ORVIK_WEB_CHECK_LIMIT", "560")), exit=True)
    try:
        result = globals()["scenario_" + name](exe)
    except Failed as failure:
        print("FAILED: %s" % failure)
        return 1
    return result or 0


if __name__ == "__main__":
    sys.exit(main())

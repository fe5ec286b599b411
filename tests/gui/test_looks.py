"""What the windows look like: icons pixel for pixel, the surface colour
of each appearance and the user's text size."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "frontend", "assets", "icons"))
import pyatspi  # noqa: E402

import accessible  # noqa: E402
from embed_icons import png_alpha  # noqa: E402
from fixture import Desktop, finish  # noqa: E402

PROBE = os.environ.get("ORVIK_GUI_PROBE", "")
ICONS = os.path.join(HERE, "..", "..", "frontend", "assets", "icons")
ICON_NAMES = ["monitor", "plus", "play", "stop", "power", "settings", "search", "folder", "disk", "cd", "record",
              "mouse", "network", "more", "chevron", "check", "sun", "moon", "globe", "arrow", "warning", "refresh",
              "copy", "eye", "eye_off", "languages", "eject", "close", "cpu", "memory", "keyboard", "info", "floppy"]
desktop = None


def setUpModule():
    global desktop
    desktop = Desktop().start()


def tearDownModule():
    desktop.stop()


def pixel(path, x, y):
    out = subprocess.run(["convert", path, "-format", "%%[hex:p{%d,%d}]" % (x, y), "info:"], capture_output=True,
                         text=True, check=True).stdout
    return "#" + out.strip()[:6].upper()


class Icons(unittest.TestCase):
    def expected(self, name, tmp, fg=(0x17, 0x28, 0x3D), bg=(0xFF, 0xFF, 0xFF)):
        """The mask is the SVG's alpha at 80 x 80; each channel blends as
        (fg * c + bg * (255 - c) + 127) / 255."""
        png = os.path.join(tmp, name + ".png")
        subprocess.run(["rsvg-convert", "-w", "80", "-h", "80", "-o", png,
                        os.path.join(ICONS, name.replace("_", "-") + ".svg")], check=True)
        with open(png, "rb") as f:
            _, _, alpha = png_alpha(f.read())
        body = bytearray()
        for c in alpha:
            for f_, b_ in zip(fg, bg):
                body.append((f_ * c + b_ * (255 - c) + 127) // 255)
        ppm = os.path.join(tmp, name + ".ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n80 80\n255\n" + bytes(body))
        return ppm

    def test_every_icon_at_80_is_its_blended_mask(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in ICON_NAMES:
                with self.subTest(icon=name):
                    p = desktop.launch([PROBE, "icon", name], self)
                    wid = desktop.window("OrvikIconProbe", p)
                    shot = os.path.join(tmp, name + "-shot.png")
                    desktop.x("import", "-window", wid, "-crop", "80x80+0+0", "+repage", shot)
                    diff = subprocess.run(["compare", "-metric", "AE", self.expected(name, tmp), shot, "null:"],
                                          capture_output=True, text=True)
                    self.assertEqual(diff.stderr.strip(), "0")
                    # The 20 px copy is filtered, inside its square only.
                    small = os.path.join(tmp, name + "-small.png")
                    desktop.x("import", "-window", wid, "-crop", "22x22+99+0", "+repage", small)
                    self.assertEqual(pixel(small, 0, 0), "#FF00FF")
                    self.assertEqual(pixel(small, 21, 21), "#FF00FF")
                    self.assertNotEqual(pixel(small, 1, 1), "#FF00FF")
                    desktop.end(p)


class Surfaces(unittest.TestCase):
    CASES = [
        ("no setting", {}, None, "#FFFFFF"),
        ("prefer-dark", {"color-scheme": "'prefer-dark'"}, None, "#17222E"),
        ("theme light over a dark desktop", {"color-scheme": "'prefer-dark'"},
         '{"schema_version": 1, "theme": "light"}', "#FFFFFF"),
        ("theme dark", {"color-scheme": "'default'"}, '{"schema_version": 1, "theme": "dark"}', "#17222E"),
    ]

    def test_surface_behind_a_form(self):
        try:
            with tempfile.TemporaryDirectory() as tmp:
                for what, interface, preferences, colour in self.CASES:
                    with self.subTest(what):
                        desktop.settings({"org/gnome/desktop/interface": interface})
                        desktop.preferences(preferences or "{}")
                        p = desktop.launch([PROBE, "form3"], self)
                        wid = desktop.window("OrvikNativeForm", p)
                        shot = desktop.screenshot(wid, os.path.join(tmp, "form.png"))
                        self.assertEqual(pixel(shot, 6, 6), colour)
                        self.assertEqual(pixel(shot, 700, 300), colour)
                        desktop.key(wid, "Escape")
                        finish(p)
        finally:
            desktop.settings({})
            desktop.preferences("{}")


class HighContrast(unittest.TestCase):
    def test_high_contrast_takes_the_theme_colours(self):
        try:
            desktop.settings({"org/gnome/desktop/a11y/interface": {"high-contrast": "true"},
                              "org/gnome/desktop/interface": {"color-scheme": "'prefer-dark'"}})
            desktop.preferences('{"schema_version": 1, "theme": "dark"}')
            m = finish(desktop.launch([PROBE, "metrics"], self))
            self.assertTrue(m["high_contrast"])
            self.assertFalse(m["dark"])
            self.assertNotIn(m["surface"], ("#17222E", "#FFFFFF"))
        finally:
            desktop.settings({})
            desktop.preferences("{}")


class TextSize(unittest.TestCase):
    def label_height(self):
        p = desktop.launch([PROBE, "form3"], self)
        wid = desktop.window("OrvikNativeForm", p)
        app = accessible.application(p.pid)
        label = accessible.find(app, pyatspi.ROLE_LABEL, "Name")
        e = label.queryText().getCharacterExtents(0, pyatspi.DESKTOP_COORDS)
        desktop.key(wid, "Escape")
        finish(p)
        return e[3]

    def metrics(self):
        p = desktop.launch([PROBE, "metrics"], self)
        return finish(p)

    def test_text_scaling_factor_is_capped_at_225_percent(self):
        try:
            normal = self.label_height()
            self.assertEqual(self.metrics()["font_px"], 14)
            desktop.settings({"org/gnome/desktop/interface": {"text-scaling-factor": "2.5"}})
            m = self.metrics()
            self.assertEqual(m["text_percent"], 225)
            self.assertEqual(m["font_px"], 32)  # 14 px at 225 %, rounded
            large = self.label_height()
            self.assertAlmostEqual(large / normal, 2.25, delta=0.2)
            desktop.settings({"org/gnome/desktop/interface": {"text-scaling-factor": "0.9"}})
            self.assertEqual(self.metrics()["text_percent"], 100)
        finally:
            desktop.settings({})


if __name__ == "__main__":
    unittest.main(verbosity=2)

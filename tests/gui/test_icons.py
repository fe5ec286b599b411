"""The SVG icons: well-formed, and each draws ink at the web size."""
import glob
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ICONS = os.path.join(HERE, "..", "..", "frontend", "assets", "icons")
sys.path.insert(0, ICONS)
from embed_icons import png_alpha  # noqa: E402


class SvgIcons(unittest.TestCase):
    def test_every_icon_is_well_formed_and_draws_ink(self):
        files = sorted(glob.glob(os.path.join(ICONS, "*.svg")))
        self.assertEqual(len(files), 33)
        with tempfile.TemporaryDirectory() as tmp:
            for path in files:
                with self.subTest(icon=os.path.basename(path)):
                    subprocess.run(["xmllint", "--noout", path], check=True)
                    out = os.path.join(tmp, "icon.png")
                    subprocess.run(["rsvg-convert", "-w", "20", "-h", "20", "-o", out, path], check=True)
                    with open(out, "rb") as f:
                        width, height, alpha = png_alpha(f.read())
                    self.assertEqual((width, height), (20, 20))
                    self.assertGreater(sum(1 for a in alpha if a > 128), 10)
                    with open(path, encoding="utf-8") as f:
                        text = f.read()
                    self.assertTrue(text.startswith('<svg width="20" height="20" viewBox="0 0 20 20" fill="none" '
                                                    'xmlns="http://www.w3.org/2000/svg">\n'))
                    self.assertTrue(text.endswith("</svg>\n"))
                    paths = text.count("<path ")
                    self.assertTrue(1 <= paths <= 4)
                    self.assertEqual(text.count('stroke="#17283D"'), paths)


if __name__ == "__main__":
    unittest.main(verbosity=2)

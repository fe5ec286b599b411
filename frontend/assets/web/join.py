#!/usr/bin/env python3
"""Joins the browser page's script from its modules and its text catalogue.

Usage: join.py WEB_DIR OUTPUT_JS

WEB_DIR/script/modules.txt names the modules in the order they are joined,
one a line ("#" starts a comment); the word "texts" stands for the text
tables generated from WEB_DIR/texts/<locale>.txt. Every .js file of
WEB_DIR/script must be named there once.

A locale file holds "key = text" rows under "[section]" headings. en.txt fixes
the sections, keys and their order; every other locale has the same, each
text non-empty and with the same "{name}" placeholders as its English text.
The "count" section is the exception: its rows are "group.category" (the
plural categories of the language, "other" always among them) and their
placeholders are those of the English "other" row of the group, or none.
Every key that a module names in t("key") and that WEB_DIR/index.html names
in a data-i18n attribute must be a text of a section t() reads. Anything
else fails the build with the file and line.
"""
import json
import re
import sys
from pathlib import Path

# The row syntax is the native windows' catalogue's, and so are its checks
# (imported without leaving compiled files in the source tree).
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "ui" / "text"))
from catalogue import fail, row_lines, split_row  # noqa: E402

LOCALES = ["en", "zh-CN", "zh-TW", "es", "fr", "de", "pt-BR", "ru", "ja", "ko", "ar", "hi"]
# The locales of the supplement's text lists (every one but en and zh-CN).
WEB_LOCALES = [code for code in LOCALES if code not in ("en", "zh-CN")]
SECTIONS = ["locale", "translations", "supplement", "labels", "send_keys", "network", "image", "page", "product",
            "service", "count"]
# Sections whose texts become a table of one text per locale, in LOCALES order.
LOCALE_LISTS = {"labels": "HUMAN_LABELS", "send_keys": "SEND_KEYS_LABELS", "network": "NETWORK_LABELS",
                "image": "IMAGE_LABELS", "page": "PAGE_TEXTS"}
PLURAL_CATEGORIES = {"zero", "one", "two", "few", "many", "other"}
KEY = re.compile(r"^[A-Za-z][A-Za-z0-9_.-]*$")
PLACEHOLDER = re.compile(r"\{(\w+)\}")


def read_locale(path):
    """Returns {section: [(key, text, line)]} in file order."""
    sections = {}
    current = None
    seen = set()
    for number, line in row_lines(path):
        if line.startswith("["):
            name = line.strip("[]")
            if line != f"[{name}]" or name not in SECTIONS:
                fail(path, number, f"unknown section {line}")
            if name in sections:
                fail(path, number, f"repeated section {name}")
            if list(sections) + [name] != SECTIONS[:len(sections) + 1]:
                fail(path, number, f"section {name} out of order (expected {SECTIONS[len(sections)]})")
            current = sections.setdefault(name, [])
            continue
        if current is None:
            fail(path, number, "row before the first section")
        key, text = split_row(path, number, line, KEY.match, seen)
        current.append((key, text, number))
    if list(sections) != SECTIONS:
        missing = [name for name in SECTIONS if name not in sections]
        fail(path, "end", f"missing section {missing[0]}")
    return sections


def placeholders(text):
    return sorted(set(PLACEHOLDER.findall(text)))


def check_plural(path, english, rows):
    groups = {}
    for key, text, line in rows:
        group, _, category = key.partition(".")
        if category not in PLURAL_CATEGORIES:
            fail(path, line, f"{key}: not a plural category")
        groups.setdefault(group, {})[category] = (text, line)
    if sorted(groups) != sorted(english):
        fail(path, "count", f"plural groups {sorted(groups)} differ from English {sorted(english)}")
    for group, forms in groups.items():
        if "other" not in forms:
            fail(path, "count", f"{group} has no other form")
        allowed = set(placeholders(english[group]["other"][0]))
        for category, (text, line) in forms.items():
            if not set(placeholders(text)) <= allowed:
                fail(path, line, f"{group}.{category}: placeholders {placeholders(text)} not of {sorted(allowed)}")
    return {group: {category: text for category, (text, _) in forms.items()} for group, forms in groups.items()}


def read_catalogue(texts):
    catalogue = {code: read_locale(texts / f"{code}.txt") for code in LOCALES}
    extra = sorted(p.name for p in texts.glob("*.txt") if p.stem not in LOCALES)
    if extra:
        sys.exit(f"{texts / extra[0]}: not one of the page's locales")
    english = catalogue["en"]
    for code in LOCALES[1:]:
        path = texts / f"{code}.txt"
        for section in SECTIONS:
            if section == "count":
                continue
            theirs = catalogue[code][section]
            for index, (key, _, _) in enumerate(english[section]):
                if index >= len(theirs):
                    fail(path, "end", f"[{section}] lacks {key}")
                if theirs[index][0] != key:
                    fail(path, theirs[index][2], f"[{section}] has {theirs[index][0]} where en.txt has {key}")
            if len(theirs) > len(english[section]):
                fail(path, theirs[len(english[section])][2], f"[{section}] has {theirs[-1][0]}, unknown in en.txt")
            for (key, text, _), (_, their_text, line) in zip(english[section], theirs):
                if placeholders(their_text) != placeholders(text):
                    fail(path, line, f"{key}: placeholders {placeholders(their_text)}, English {placeholders(text)}")
    english_plural = {}
    for key, text, line in english["count"]:
        group, _, category = key.partition(".")
        english_plural.setdefault(group, {})[category] = (text, line)
    if sorted(english_plural) != ["machines", "running"]:
        fail(texts / "en.txt", "count", "the plural groups are machines and running")
    counts = {}
    for code in LOCALES:
        forms = check_plural(texts / f"{code}.txt", english_plural, catalogue[code]["count"])
        counts[code] = [forms["machines"], forms["running"]]
    return catalogue, counts


def texts_module(catalogue, counts):
    """The text tables as the page reads them, one constant each."""
    rows = {code: {section: {key: text for key, text, _ in catalogue[code][section]} for section in SECTIONS}
            for code in LOCALES}
    english = rows["en"]
    base = dict(english["translations"], **english["supplement"])
    translations = {"en": {}, "zh-CN": dict(rows["zh-CN"]["translations"], **rows["zh-CN"]["supplement"])}
    for code in WEB_LOCALES:
        translations[code] = rows[code]["translations"]
    supplement = {key: [rows[code]["supplement"][key] for code in WEB_LOCALES] for key in english["supplement"]}

    def const(name, value, note):
        def inline(item):
            return json.dumps(item, ensure_ascii=False, separators=(", ", ": "))
        if isinstance(value, dict):
            body = "{\n" + ",\n".join(f"  {inline(key)}: {inline(item)}" for key, item in value.items()) + ",\n}"
        else:
            body = inline(value)
        return f"// {note}\nconst {name} = {body};\n"

    parts = [
        "// The page's texts, generated from frontend/assets/web/texts by join.py; do not edit.\n",
        const("LOCALES", LOCALES, "The locales; their order indexes every table of one text per locale."),
        const("WEB_LOCALES", WEB_LOCALES, "The locales of the WEB_SUPPLEMENT lists."),
        const("LOCALE_NAMES", {code: rows[code]["locale"]["locale_name"] for code in LOCALES},
              "Each locale's name in its own language."),
        const("BASE", base, "The English texts by key."),
        "const BASE_KEYS = Object.keys(BASE);\n",
        const("TRANSLATIONS", translations,
              "Per locale: zh-CN every key of BASE, the others the first rows of BASE."),
        const("WEB_SUPPLEMENT", supplement, "The other keys of BASE: their texts in WEB_LOCALES order."),
    ]
    for section, name in LOCALE_LISTS.items():
        parts.append(const(name, {key: [rows[code][section][key] for code in LOCALES] for key in english[section]},
                           f"The [{section}] texts, one per locale in LOCALES order."))
    parts.append(const("PRODUCT_KEYS", list(english["product"]), "Help, about and agent Skill texts."))
    parts.append(const("PRODUCT_I18N", {code: rows[code]["product"] for code in LOCALES},
                       "The product texts of each locale by key."))
    parts.append(const("SERVICE_TEXTS",
                       {text: [rows[code]["service"][key] for code in LOCALES] for key, text in
                        english["service"].items()},
                       "The service's own messages the page shows, by the English message."))
    parts.append(const("COUNT_FORMS", counts,
                       "The machine count's plural forms: the machines, then the running ones."))
    return "\n".join(parts)


# Keys the page looks up by name: t("key") in a module, the data-i18n
# attributes of the markup.
LOOKUP = re.compile(r'\bt\("([^"]+)"')
MARKUP_KEY = re.compile(r'data-i18n(?:-aria|-title|-placeholder)?="([^"]*)"')
# The sections t() reads.
LOOKED_UP = ["translations", "supplement", "labels", "send_keys", "network", "image", "page", "product"]


def check_lookups(web_dir, catalogue):
    """Every key the modules and the markup name literally is a text."""
    known = {key for section in LOOKED_UP for key, _, _ in catalogue["en"][section]}
    sources = sorted((web_dir / "script").glob("*.js")) + [web_dir / "index.html"]
    for path in sources:
        text = path.read_text(encoding="utf-8")
        pattern = MARKUP_KEY if path.suffix == ".html" else LOOKUP
        for match in pattern.finditer(text):
            if match.group(1) not in known:
                fail(path, text.count("\n", 0, match.start()) + 1, f"no text {match.group(1)} in en.txt")


def join(web_dir):
    script = web_dir / "script"
    order = []
    for number, line in enumerate((script / "modules.txt").read_text(encoding="utf-8").split("\n"), 1):
        name = line.split("#", 1)[0].strip()
        if not name:
            continue
        if name in order:
            fail(script / "modules.txt", number, f"{name} named twice")
        if name != "texts" and not (script / name).is_file():
            fail(script / "modules.txt", number, f"no module {name}")
        order.append(name)
    unnamed = sorted(p.name for p in script.glob("*.js") if p.name not in order)
    if unnamed:
        fail(script / "modules.txt", "end", f"module {unnamed[0]} is not named")
    if "texts" not in order:
        fail(script / "modules.txt", "end", "the texts are not named")
    pieces = []
    for name in order:
        if name == "texts":
            catalogue, counts = read_catalogue(web_dir / "texts")
            check_lookups(web_dir, catalogue)
            pieces.append(texts_module(catalogue, counts))
        else:
            pieces.append((script / name).read_text(encoding="utf-8"))
    return "\n".join(piece.rstrip("\n") + "\n" for piece in pieces)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: join.py WEB_DIR OUTPUT_JS\n")
        return 2
    text = join(Path(sys.argv[1]))
    target = Path(sys.argv[2])
    tmp = target.with_name(target.name + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Turns a text asset into a C++ source file holding its bytes.

Usage: embed.py INPUT OUTPUT SYMBOL

The output defines, in namespace orvik, `const char SYMBOL[]` (the bytes plus
a terminating NUL) and `const std::size_t SYMBOL_size` (the byte count
without the NUL).
"""
import os
import sys


def main() -> int:
    if len(sys.argv) != 4:
        sys.stderr.write("usage: embed.py INPUT OUTPUT SYMBOL\n")
        return 2
    source, target, symbol = sys.argv[1:]
    with open(source, "rb") as f:
        data = f.read()
    lines = [
        "// Generated from %s by frontend/assets/embed.py; do not edit.\n" % os.path.basename(source),
        "#include <cstddef>\n",
        "namespace orvik {\n",
        "extern const char %s[];\n" % symbol,
        "extern const std::size_t %s_size;\n" % symbol,
        "const char %s[] = {\n" % symbol,
    ]
    for i in range(0, len(data), 16):
        lines.append("  " + ", ".join(str(b if b < 128 else b - 256) for b in data[i:i + 16]) + ",\n")
    lines.append("  0};\n")
    lines.append("const std::size_t %s_size = %d;\n" % (symbol, len(data)))
    lines.append("}  // namespace orvik\n")
    text = "".join(lines)
    tmp = target + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, target)
    return 0


if __name__ == "__main__":
    sys.exit(main())

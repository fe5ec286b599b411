// Test support for text consoles: the screen a test expects, compared cell
// by cell with a picture (each 8x16 cell must be its character's glyph from
// the VGA font in exactly its two colours).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/vgafont.h"

namespace vt100_test {

constexpr uint32_t kGrey = 0xAAAAAA, kBlack = 0x000000;

// LEN cells from (COL, ROW) in the colours FG on BG.
struct Run {
    int col, row, len;
    uint32_t fg, bg;
};

struct Screen {
    std::vector<std::string> rows;  // code page 437 text; missing cells are blank
    std::vector<Run> colours;       // light grey on black elsewhere
};

// PIXEL(x, y) gives 0xRRGGBB. Empty when the COLS x ROWS cells match WANT;
// else the first differing cells.
inline std::string compare(int cols, int rows, const std::function<uint32_t(int, int)> &pixel, const Screen &want)
{
    std::string out;
    int bad = 0;
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++) {
            uint8_t ch = ' ';
            if (r < (int)want.rows.size() && c < (int)want.rows[r].size()) ch = (uint8_t)want.rows[r][c];
            uint32_t fg = kGrey, bg = kBlack;
            for (const Run &run : want.colours) {
                if (run.row == r && c >= run.col && c < run.col + run.len) {
                    fg = run.fg;
                    bg = run.bg;
                }
            }
            int wrong = 0;
            uint32_t seen = 0;
            for (int y = 0; y < 16; y++) {
                for (int x = 0; x < 8; x++) {
                    uint32_t want_px = (vgafont16[ch * 16 + y] & (0x80 >> x)) ? fg : bg;
                    uint32_t got = pixel(c * 8 + x, r * 16 + y);
                    if (got != want_px) {
                        wrong++;
                        seen = got;
                    }
                }
            }
            if (wrong && ++bad <= 4) {
                char line[160];
                snprintf(line, sizeof(line), "cell %d,%d: want 0x%02x %06x on %06x, %d pixels differ (one is %06x)\n",
                         c, r, ch, fg, bg, wrong, seen);
                out += line;
            }
        }
    }
    if (bad > 4) out += std::to_string(bad) + " cells differ\n";
    return out;
}

}  // namespace vt100_test

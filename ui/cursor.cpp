// Monochrome pointers turned into ARGB cursors, the mask taken back out of
// one, and the built-in cursors written as XPM text.
#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "ui/console.h"

namespace {

// The parser finds strings by position and does not check the array's length, so the header must
// agree with what follows: here one colour line and 32 rows of 32 characters. The space is the
// colour key itself and maps to None, leaving every pixel fully transparent.
const char *const cursor_hidden_xpm[] = {
    "32 32 1 1",
    "  c None",
    "                                ", "                                ", "                                ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ",
};

// Three colour lines follow the header, so the picture starts at index 4. Each row must keep its
// full 32 characters, trailing spaces included, because the parser reads that many from each
// string.
const char *const cursor_left_ptr_xpm[] = {
    "32 32 3 1",
    "X c #000000",
    ". c #ffffff",
    "  c None",
    "X                               ",
    "XX                              ",
    "X.X                             ",
    "X..X                            ",
    "X...X                           ",
    "X....X                          ",
    "X.....X                         ",
    "X......X                        ",
    "X.......X                       ",
    "X........X                      ",
    "X.....XXXXX                     ",
    "X..X..X                         ",
    "X.X X..X                        ",
    "XX  X..X                        ",
    "X    X..X                       ",
    "     X..X                       ",
    "      X..X                      ",
    "      X..X                      ",
    "       XX                       ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ", "                                ",
    "                                ", "                                ",
};

}  // namespace

int cursor_get_mono_bpl(DisplayCursor *c)
{
    // Rows are padded to whole bytes: a width of 32 takes 4 bytes, a width of 33 takes 5.
    return (c->width + 7) / 8;
}

// With transparent set, a set mask bit means see-through, or inverted if the image bit is set too.
// With it clear, a set mask bit means opaque. Opaque pixels take the foreground where the image
// bit is set and the background elsewhere.
void cursor_set_mono(DisplayCursor *c, uint32_t foreground, uint32_t background, const uint8_t *image,
                     int transparent, const uint8_t *mask)
{
    // When one bitmap serves as both image and mask, each set mask bit comes with a set image bit
    // and would count as inverted. This flag makes such pixels transparent instead.
    const bool expand_bitmap_only = image == mask;
    const int bpl = cursor_get_mono_bpl(c);
    // A marker for the later passes. It cannot be confused with a finished pixel, since the first
    // pass otherwise writes only 0 or values with alpha 0xff.
    const uint32_t inverted = 0x80000000;
    bool has_inverted = false;
    for (int y = 0; y < c->height; y++) {
        for (int x = 0; x < c->width; x++) {
            // The leftmost pixel is the highest bit: x = 10 is bit 0x20 of the row's second byte.
            uint8_t bit = 0x80 >> (x & 7);
            bool m = mask[y * bpl + x / 8] & bit;
            bool i = image[y * bpl + x / 8] & bit;
            uint32_t *p = &c->data[y * c->width + x];
            if (transparent && m) {
                if (expand_bitmap_only || !i) {
                    *p = 0;
                } else {
                    *p = inverted;
                    has_inverted = true;
                }
            } else if (!transparent && !m) {
                *p = 0;
            } else {
                *p = 0xff000000 | (i ? foreground : background);
            }
        }
    }
    if (!has_inverted) {
        return;
    }
    // ARGB cannot invert the screen: outline inverted pixels with the
    // background colour and draw them in the foreground colour.
    const int w = c->width, h = c->height;
    // This needs a pass of its own, because it looks at neighbours to the right and below, which
    // must already be classified. Outline pixels do not equal the marker, so the outline stays one
    // pixel wide.
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint32_t *p = &c->data[y * w + x];
            if (*p != 0) {
                continue;
            }
            // Each edge test comes before its read. Without the tests on x, the neighbour would be
            // taken from the adjoining row, and at the corners from outside the data.
            bool near = (x > 0 && p[-1] == inverted) || (x + 1 < w && p[1] == inverted) ||
                        (y > 0 && p[-w] == inverted) || (y + 1 < h && p[w] == inverted);
            if (near) {
                *p = 0xff000000 | background;
            }
        }
    }
    // The markers are replaced last, since the outline pass searches for them.
    for (int n = 0; n < w * h; n++) {
        if (c->data[n] == inverted) {
            c->data[n] = 0xff000000 | foreground;
        }
    }
}

void cursor_get_mono_mask(DisplayCursor *c, int transparent, uint8_t *mask)
{
    const int bpl = cursor_get_mono_bpl(c);
    // The loop below only sets bits, so the mask has to start at zero. The caller's buffer must
    // hold the bytes per line times the height.
    memset(mask, 0, (size_t)bpl * c->height);
    for (int y = 0; y < c->height; y++) {
        for (int x = 0; x < c->width; x++) {
            // Partial alpha is rounded: 0x80 and above counts as opaque, 0x7f and below as
            // transparent.
            bool opaque = (c->data[y * c->width + x] >> 24) >= 0x80;
            // With transparent 0 the bits mark opaque pixels, with any other value the transparent
            // ones, the same sense that cursor_set_mono gives the flag.
            if (opaque != (bool)transparent) {
                mask[y * bpl + x / 8] |= 0x80 >> (x & 7);
            }
        }
    }
}

DisplayCursor *cursor_parse_xpm(const char *const *xpm)
{
    unsigned width, height, colors, chars;
    if (sscanf(xpm[0], "%u %u %u %u", &width, &height, &colors, &chars) != 4) {
        fprintf(stderr, "%s: header parse error: \"%s\"\n", __func__, xpm[0]);
        return nullptr;
    }
    if (chars != 1) {
        fprintf(stderr, "%s: chars != 1 not supported\n", __func__);
        return nullptr;
    }
    // The table starts at zero, so a picture character that has no colour line becomes a
    // transparent pixel.
    uint32_t ctab[128] = {};
    for (unsigned i = 0; i < colors; i++) {
        char idx;
        char name[16];
        unsigned r, g, b;
        // %c does not skip blanks, so a space can be a key: "  c None" yields ' ' and "None". The
        // width of 15 leaves room in name for the terminating zero.
        if (sscanf(xpm[i + 1], "%c c %15s", &idx, name) == 2 && (unsigned char)idx < 128) {
            if (sscanf(name, "#%02x%02x%02x", &r, &g, &b) == 3) {
                // "#ff8000" becomes 0xffff8000, fully opaque.
                ctab[(unsigned char)idx] = 0xff000000 | r << 16 | g << 8 | b;
                continue;
            }
            if (strcmp(name, "None") == 0) {
                ctab[(unsigned char)idx] = 0;
                continue;
            }
        }
        fprintf(stderr, "%s: color parse error: \"%s\"\n", __func__, xpm[i + 1]);
        return nullptr;
    }
    // The bound is checked before the sizes are narrowed to 16 bits, where a larger number could
    // be cut to a wrong one.
    g_assert(width <= 512 && height <= 512);
    DisplayCursor *c = cursor_alloc((uint16_t)width, (uint16_t)height);
    for (unsigned y = 0; y < height; y++) {
        const char *line = xpm[colors + 1 + y];
        for (unsigned x = 0; x < width; x++) {
            // Masking with 0x7f keeps the index inside the 128 entries whatever byte the row
            // holds.
            c->data[y * width + x] = ctab[(unsigned char)line[x] & 0x7f];
        }
    }
    return c;
}

DisplayCursor *cursor_builtin_hidden(void)
{
    return cursor_parse_xpm(cursor_hidden_xpm);
}

DisplayCursor *cursor_builtin_left_ptr(void)
{
    return cursor_parse_xpm(cursor_left_ptr_xpm);
}

void cursor_print_ascii_art(DisplayCursor *c, const char *prefix)
{
    for (int y = 0; y < c->height; y++) {
        fprintf(stderr, "%s: %2d: |", prefix, y);
        for (int x = 0; x < c->width; x++) {
            uint32_t p = c->data[y * c->width + x];
            // Anything less than fully opaque prints as a blank, a stricter test than the 0x80
            // used for the mono mask. White and black print as '.' and 'X', the keys of the
            // built-in arrow, so its dump looks like its table.
            if ((p >> 24) < 0xff) {
                fputc(' ', stderr);
            } else if ((p & 0xffffff) == 0xffffff) {
                fputc('.', stderr);
            } else if ((p & 0xffffff) == 0) {
                fputc('X', stderr);
            } else {
                fputc('o', stderr);
            }
        }
        fprintf(stderr, "|\n");
    }
}

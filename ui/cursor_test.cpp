// Cursors: allocation bounds, monochrome conversion and the built-in
// pointer.
#include <gtest/gtest.h>
#include <string.h>

#include "ui/console.h"

namespace {

TEST(Cursor, AllocationBounds)
{
    DisplayCursor *c = cursor_alloc(512, 512);
    ASSERT_NE(c, nullptr);
    cursor_unref(c);
    EXPECT_EQ(cursor_alloc(513, 1), nullptr);
    EXPECT_EQ(cursor_alloc(1, 513), nullptr);
    c = cursor_alloc(10, 1);
    EXPECT_EQ(cursor_get_mono_bpl(c), 2);
    cursor_unref(c);
}

TEST(Cursor, MonochromeConversion)
{
    constexpr uint32_t fg = 0x112233, bg = 0x445566;
    struct Case {
        const char *name;
        int transparent;
        bool same_buffer;
        uint8_t mask, image;  // row 1 of a 10x3 cursor, pixels 0..7
        uint32_t at[4];       // pixels (0,1), (1,1), (1,0), (9,1)
    };
    const Case cases[] = {
        // Mask and image set on separate buffers: pixel 1 inverted; it
        // becomes the foreground, its transparent neighbours the outline.
        {"inverted", 1, false, 0xff, 0x40, {0xff000000 | bg, 0xff000000 | fg, 0xff000000 | bg, 0}},
        // The same buffer as image and mask: set bits transparent, clear
        // bits the background.
        {"bitmap only", 1, true, 0x40, 0x40, {0xff000000 | bg, 0, 0xff000000 | bg, 0xff000000 | bg}},
        // Without the transparent flag a clear mask bit is transparent.
        {"opaque mask", 0, false, 0xc0, 0x40, {0xff000000 | bg, 0xff000000 | fg, 0, 0}},
    };
    for (const Case &c : cases) {
        DisplayCursor *cur = cursor_alloc(10, 3);
        uint8_t mask[6] = {}, image[6] = {};
        if (c.transparent) memset(mask, 0xff, sizeof mask);
        mask[2] = c.mask;
        image[2] = c.image;
        if (c.same_buffer) memcpy(mask, image, sizeof mask);
        cursor_set_mono(cur, fg, bg, image, c.transparent, c.same_buffer ? image : mask);
        EXPECT_EQ(cur->data[10 * 1 + 0], c.at[0]) << c.name;
        EXPECT_EQ(cur->data[10 * 1 + 1], c.at[1]) << c.name;
        EXPECT_EQ(cur->data[10 * 0 + 1], c.at[2]) << c.name;
        EXPECT_EQ(cur->data[10 * 1 + 9], c.at[3]) << c.name;
        uint8_t back[6];
        cursor_get_mono_mask(cur, 0, back);
        EXPECT_EQ(back[2] & 0x40, (cur->data[11] >> 24) >= 0x80 ? 0x40 : 0) << c.name;
        cursor_unref(cur);
    }
}

TEST(Cursor, BuiltinLeftPointer)
{
    DisplayCursor *c = cursor_builtin_left_ptr();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->width, 32);
    EXPECT_EQ(c->height, 32);
    EXPECT_EQ(c->data[0], 0xff000000u);
    EXPECT_EQ(c->data[2 * 32 + 1], 0xffffffffu);
    EXPECT_EQ(c->data[2], 0u);
    EXPECT_EQ(c->hot_x, 0);
    cursor_unref(c);
    c = cursor_builtin_hidden();
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 32 * 32; i++) ASSERT_EQ(c->data[i], 0u);
    cursor_unref(c);
    const char *bad_header[] = {"32 32 x"};
    EXPECT_EQ(cursor_parse_xpm(bad_header), nullptr);
    const char *bad_colour[] = {"1 1 1 1", "X c red", "X"};
    EXPECT_EQ(cursor_parse_xpm(bad_colour), nullptr);
}

}  // namespace

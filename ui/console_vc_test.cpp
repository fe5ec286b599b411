// Text consoles in process: a "vc" character device with a front end of
// the test's own, for what no guest reaches (keys typed into the console,
// the scroll-back view, the text-display snapshot, the cursor blink) and
// for the decoder and the bounds under arbitrary bytes.
#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chardev/char.h"
#include "ui/console.h"
#include "ui/vt100.h"
#include "ui/vt100_test_util.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

using vt100_test::kBlack;
using vt100_test::kGrey;
using vt100_test::Screen;

struct Frontend {
    CharFrontend fe = {};
    std::string received;
    int room = 1024;  // bytes the front end takes at once
};

int fe_can_read(void *opaque)
{
    return ((Frontend *)opaque)->room;
}

void fe_read(void *opaque, const uint8_t *buf, int size)
{
    ((Frontend *)opaque)->received.append((const char *)buf, (size_t)size);
}

struct TextUpdates {
    DisplayChangeListener dcl = {};
    int cols = 0, rows = 0;
    int cursor_x = -1, cursor_y = -1;
    std::vector<std::vector<int>> updates;
};

TextUpdates *of(DisplayChangeListener *dcl)
{
    return (TextUpdates *)dcl;
}

const DisplayChangeListenerOps text_ops = {
    .dpy_name = "vc-test",
    .dpy_text_cursor = [](DisplayChangeListener *dcl, int x, int y) {
        of(dcl)->cursor_x = x;
        of(dcl)->cursor_y = y;
    },
    .dpy_text_resize = [](DisplayChangeListener *dcl, int w, int h) {
        of(dcl)->cols = w;
        of(dcl)->rows = h;
    },
    .dpy_text_update = [](DisplayChangeListener *dcl, int x, int y, int w, int h) {
        of(dcl)->updates.push_back({x, y, w, h});
    },
};

class ConsoleVc : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool once;
        if (!once) {
            module_call_init(MODULE_INIT_YOM);
            yavo_init_main_loop(&error_abort);
            once = true;
        }
        static int serial;
        label_ = "vct" + std::to_string(serial++);
    }
    void TearDown() override
    {
        if (chr_) {
            yavo_chr_fe_deinit(&front_.fe, true);
        }
    }

    // A "vc" device from its legacy text, with our front end on it.
    void open(const std::string &spec = "vc")
    {
        chr_ = yavo_chr_new(label_.c_str(), spec.c_str(), nullptr);
        ASSERT_NE(chr_, nullptr);
        ASSERT_TRUE(yavo_chr_fe_init(&front_.fe, chr_, &error_abort));
        yavo_chr_fe_set_handlers(&front_.fe, fe_can_read, fe_read, nullptr, nullptr, &front_, nullptr, true);
        for (int i = 0; (con_ = yavo_console_lookup_by_index((unsigned)i)); i++) {
            char *label = yavo_console_get_label(con_);
            bool mine = label_ == label;
            g_free(label);
            if (mine) break;
        }
        ASSERT_NE(con_, nullptr);
        write("\033[2J\033[H");  // the label line away
    }
    void write(const std::string &bytes)
    {
        yavo_chr_fe_write_all(&front_.fe, (const uint8_t *)bytes.data(), (int)bytes.size());
    }
    uint32_t pixel(int x, int y)
    {
        pixman_image_t *img = yavo_console_surface(con_)->image;
        const uint32_t *row = (const uint32_t *)((const uint8_t *)pixman_image_get_data(img) +
                                                 (size_t)y * pixman_image_get_stride(img));
        return row[x] & 0xFFFFFF;
    }
    std::string compare(const Screen &want)
    {
        return vt100_test::compare(80, 24, [this](int x, int y) { return pixel(x, y); }, want);
    }
    std::string cursor()
    {
        front_.received.clear();
        write("\033[6n");
        return front_.received;
    }

    std::string label_;
    Chardev *chr_ = nullptr;
    YavoConsole *con_ = nullptr;
    Frontend front_;
};

TEST_F(ConsoleVc, KeysReachTheFrontEnd)
{
    open();
    struct Case {
        int linux_code;  // -1: the key symbol below
        bool ctrl;
        int keysym;
        bool known;
        std::string bytes;
    };
    const Case cases[] = {
        {103, false, 0, true, "\033[A"},        {108, false, 0, true, "\033[B"},
        {106, false, 0, true, "\033[C"},        {105, false, 0, true, "\033[D"},
        {102, false, 0, true, "\033[1~"},       {107, false, 0, true, "\033[4~"},
        {104, false, 0, true, "\033[5~"},       {109, false, 0, true, "\033[6~"},
        {111, false, 0, true, "\033[3~"},       {14, false, 0, true, "\x7f"},
        {15, false, 0, true, "\t"},             {105, true, 0, true, "\x02"},
        {106, true, 0, true, "\x03"},           {102, true, 0, true, "\x04"},
        {107, true, 0, true, "\x05"},           {30, false, 0, false, ""},
        {111, true, 0, false, ""},              {112, false, 0, false, ""},
        {-5, false, 0, false, ""},              {-1, false, 0xE10F, true, "\033[15~"},
        {-1, false, 0xE17E, true, "\033[~"},    {-1, false, 'q', true, "q"},
        {-1, false, 0x1234, true, "\x34"},
    };
    for (const Case &c : cases) {
        front_.received.clear();
        if (c.linux_code == -1) {
            yavo_text_console_put_keysym(con_, c.keysym);
        } else {
            EXPECT_EQ(yavo_text_console_put_linux(con_, c.linux_code, c.ctrl), c.known) << c.linux_code;
        }
        EXPECT_EQ(front_.received, c.bytes) << c.linux_code << " " << c.keysym;
    }
    front_.received.clear();
    yavo_text_console_put_string(con_, "hi\0there", 8);
    EXPECT_EQ(front_.received, "hi");
    // Nothing of it was drawn: echo is off.
    EXPECT_EQ(compare({}), "");
}

TEST_F(ConsoleVc, KeysWaitForTheFrontEndAndOverflowIsDropped)
{
    open();
    front_.room = 0;
    front_.received.clear();
    yavo_text_console_put_string(con_, "abcdefghijklmnopqrstuvwxyz", 26);
    EXPECT_EQ(front_.received, "");
    front_.room = 3;
    yavo_chr_fe_accept_input(&front_.fe);
    EXPECT_EQ(front_.received, "abcdefghijklmnop");  // sixteen held, taken three at a time
}

TEST_F(ConsoleVc, EchoDrawsKeysAndTurnsReturnIntoNewline)
{
    open();
    yavo_chr_fe_set_echo(&front_.fe, true);
    front_.received.clear();
    yavo_text_console_put_string(con_, "ab\rc", 4);
    EXPECT_EQ(front_.received, "ab\nc");
    EXPECT_EQ(compare({{"ab", "c"}, {}}), "");
}

TEST_F(ConsoleVc, ScrollBackStopsAtTheRingAndOutputLeavesTheViewAlone)
{
    open();
    std::string text;
    for (int i = 0; i < 600; i++) text += (i ? "\r\n" : "") + std::to_string(i);
    write(text);
    auto top_is = [&](int first) {
        Screen s;
        for (int i = 0; i < 24; i++) s.rows.push_back(std::to_string(first + i));
        return compare(s);
    };
    EXPECT_EQ(top_is(576), "");
    for (int i = 0; i < 100; i++) yavo_text_console_put_linux(con_, 104, true);  // Ctrl+Page Up
    EXPECT_EQ(top_is(576 - 488), "");  // 512 lines kept, 24 of them on the screen
    for (int i = 0; i < 100; i++) yavo_text_console_put_linux(con_, 109, true);  // Ctrl+Page Down
    EXPECT_EQ(top_is(576), "");
    yavo_text_console_put_linux(con_, 103, true);  // Ctrl+Up: the bottom row goes out of view
    write("x");
    EXPECT_EQ(top_is(575), "");
    yavo_text_console_put_linux(con_, 108, true);  // Ctrl+Down
    Screen s;
    for (int i = 0; i < 24; i++) s.rows.push_back(std::to_string(576 + i));
    s.rows.back() += "x";
    EXPECT_EQ(compare(s), "");
    EXPECT_EQ(front_.received.find('\033'), std::string::npos);  // the scroll keys send nothing
}

TEST_F(ConsoleVc, TextDisplaysGetSnapshotsAndTheCursorBlinks)
{
    open("vc:80Cx24C");
    TextUpdates t;
    yavo_console_register_listener(con_, &t.dcl, &text_ops);
    EXPECT_EQ(t.cols, 80);
    EXPECT_EQ(t.rows, 24);
    write("\033[3;5H\033[1;31;46mQ");
    std::vector<console_ch_t> text(80 * 24, 0xFFFFFFFF);
    t.updates.clear();
    yavo_console_hw_text_update(con_, text.data());
    // Cyan is 3 and red 4 in VGA order; bold is bit 21.
    EXPECT_EQ(text[2 * 80 + 4], (console_ch_t)('Q' | 4 << 8 | 3 << 11 | 1 << 21));
    EXPECT_EQ(text[2 * 80 + 5], (console_ch_t)(' ' | 7 << 8));
    ASSERT_FALSE(t.updates.empty());
    EXPECT_EQ(t.cursor_x, 5);
    EXPECT_EQ(t.cursor_y, 2);
    // Nothing changed since: no update.
    t.updates.clear();
    t.cursor_x = -1;
    yavo_console_hw_text_update(con_, text.data());
    EXPECT_TRUE(t.updates.empty());
    EXPECT_EQ(t.cursor_x, -1);

    // The blink phase alternates with each toggle: the cursor cell shows
    // as a light block in one phase and plainly in the other.
    bool shown[2];
    for (bool &s : shown) {
        vt100_update_cursor();
        s = pixel(5 * 8, 2 * 16) == kGrey;  // the blank cell's top-left pixel
    }
    EXPECT_NE(shown[0], shown[1]);
    yavo_console_unregister_listener(&t.dcl);
}

TEST_F(ConsoleVc, GuestWritesReportOnlyTheCellsTheyTouch)
{
    open();
    struct Updates {
        DisplayChangeListener dcl = {};
        std::vector<std::vector<int>> rects;
    } u;
    static const DisplayChangeListenerOps ops = {
        .dpy_name = "vc-test-gfx",
        .dpy_gfx_update = [](DisplayChangeListener *dcl, int x, int y, int w, int h) {
            ((Updates *)dcl)->rects.push_back({x, y, w, h});
        },
    };
    yavo_console_register_listener(con_, &u.dcl, &ops);
    write("\033[5;11H");
    u.rects.clear();
    write("ab");
    ASSERT_EQ(u.rects.size(), 1u);
    // The two cells and the cursor cell after them, one rectangle.
    EXPECT_EQ(u.rects[0], (std::vector<int>{80, 64, 24, 16}));
    u.rects.clear();
    write("\033[24;1H\n");
    ASSERT_EQ(u.rects.size(), 1u);
    EXPECT_EQ(u.rects[0], (std::vector<int>{0, 0, 640, 384}));  // a scroll moves everything
    yavo_console_unregister_listener(&u.dcl);
}

TEST(ConsoleVcFont, PlaceholdersCarryTheirMessageCentred)
{
    struct Case {
        int w, h;
        const char *msg;
        int col, row;  // where the message starts
    };
    const Case cases[] = {
        {640, 480, "Display output is not active.", 25, 14},
        {16, 16, "Guest display has been unplugged", -15, 0},  // wider than the surface: clipped
    };
    for (const Case &c : cases) {
        DisplaySurface *s = yavo_create_placeholder_surface(c.w, c.h, c.msg);
        Screen want;
        want.rows.resize((size_t)c.row + 1);
        std::string line = c.col >= 0 ? std::string((size_t)c.col, ' ') + c.msg : std::string(c.msg + -c.col);
        want.rows[(size_t)c.row] = line;
        pixman_image_t *img = s->image;
        auto px = [img](int x, int y) {
            const uint8_t *row = (const uint8_t *)pixman_image_get_data(img) + (size_t)y * pixman_image_get_stride(img);
            return ((const uint32_t *)row)[x] & 0xFFFFFF;
        };
        EXPECT_EQ(vt100_test::compare(c.w / 8, c.h / 16, px, want), "") << c.msg;
        EXPECT_TRUE(is_placeholder(s));
        yavo_free_displaysurface(s);
    }
}

TEST(ConsoleVcDecoder, Utf8AgreesWithGLib)
{
    // Every sequence of up to three bytes with a lead byte at 0xC0 or
    // above, and the four-byte edges: a code point is drawn exactly when
    // GLib calls the sequence valid UTF-8.
    std::vector<std::string> seqs;
    for (int a = 0xC0; a < 0x100; a++) {
        for (int b = 0x80; b < 0xC0; b++) {
            seqs.push_back({(char)a, (char)b});
            if (a >= 0xE0) {
                for (int c = 0x80; c < 0xC0; c += 7) seqs.push_back({(char)a, (char)b, (char)c});
            }
            if (a >= 0xF0) seqs.push_back({(char)a, (char)b, (char)0x80, (char)0xBF});
        }
    }
    for (const std::string &s : seqs) {
        gunichar expect = g_utf8_get_char_validated(s.data(), (gssize)s.size());
        bool valid = expect < 0x110000 && g_utf8_skip[(uint8_t)s[0]] == (int)s.size();
        // The terminal's own decoder, through a 16-cell image.
        pixman_image_t *img = pixman_image_create_bits(PIXMAN_x8r8g8b8, 16, 16, nullptr, 64);
        VT100Terminal vt = {};
        vt100_init(&vt, img, CHARDEV_VC_ENCODING_UTF8, nullptr, [](VT100Terminal *) {});
        vt100_input(&vt, (const uint8_t *)s.data(), (int)s.size());
        bool drawn = vt.x > 0;
        EXPECT_EQ(drawn, valid) << std::hex << (int)(uint8_t)s[0] << " " << (int)(uint8_t)s[1] << " size "
                                << s.size();
        if (drawn && valid) {
            TextCell c = vt.cells[0];
            EXPECT_EQ(c.ch, unicode_to_cp437(expect));
        }
        vt100_fini(&vt);
        pixman_image_unref(img);
    }
    EXPECT_EQ(unicode_to_cp437(0xE9), 0x82);
    EXPECT_EQ(unicode_to_cp437(0x2588), 0xDB);
    EXPECT_EQ(unicode_to_cp437(0x41), 0x41);
    EXPECT_EQ(unicode_to_cp437(0x1F600), '?');
    EXPECT_EQ(unicode_to_cp437(0x20AC), '?');
}

TEST(ConsoleVcDecoder, ArbitraryBytesStayInBounds)
{
    // Screens down to one cell (an image smaller than a cell) and any
    // bytes: the cursor stays on the screen and the view on the ring.
    std::mt19937 rng(107);
    const int sizes[][2] = {{640, 384}, {8, 16}, {5, 3}, {17, 40}};
    for (const auto &sz : sizes) {
        pixman_image_t *img = pixman_image_create_bits(PIXMAN_x8r8g8b8, sz[0], sz[1], nullptr, 0);
        VT100Terminal vt = {};
        vt100_init(&vt, img, CHARDEV_VC_ENCODING_UTF8, nullptr, [](VT100Terminal *v) { fifo8_reset(&v->out_fifo); });
        static const char pool[] = "\033[;?0123456789mHJK@PnsuABCDGf\t\r\n\b78]P\a";
        for (int round = 0; round < 200; round++) {
            std::vector<uint8_t> buf(64);
            for (uint8_t &b : buf) {
                uint32_t r = rng();
                b = (r & 3) ? (uint8_t)pool[(r >> 2) % (sizeof(pool) - 1)] : (uint8_t)(r >> 8);
            }
            vt100_input(&vt, buf.data(), (int)buf.size());
            if (round % 50 == 0) vt100_keysym(&vt, VT100_KEY_CTRL_PAGEUP);
            ASSERT_GE(vt.x, 0);
            ASSERT_LE(vt.x, vt.width);
            ASSERT_GE(vt.y, 0);
            ASSERT_LT(vt.y, vt.height);
            ASSERT_LT(vt.y_displayed, vt.total_height);
            ASSERT_LE(vt.nb_esc_params, 3);
        }
        vt100_fini(&vt);
        pixman_image_unref(img);
    }
}

}  // namespace

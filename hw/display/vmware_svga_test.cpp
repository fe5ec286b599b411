// "vmware-svga" through the test protocol on the i440FX board (slot 2; the
// index/value ports at 0xc000, video memory at 0xe0000000, the FIFO at
// 0xfd000000): registers, the mode and the screen dump, the FIFO commands,
// malformed commands and FIFO pointers, and random guests.
#include <random>

#include "hw/display/display_test_util.h"

namespace {

constexpr unsigned kVram = 0xe0000000, kFifo = 0xfd000000;

std::vector<std::string> board(const std::string &device = "vmware-svga")
{
    return {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-nodefaults", "-vga", "none",
            "-device", device, "-accel", "ytest"};
}

const std::vector<std::string> kMap = {"outl 0xcf8 0x80001010", "outl 0xcfc 0xc000", "outl 0xcf8 0x80001014",
                                       "outl 0xcfc 0xe0000000", "outl 0xcf8 0x80001018", "outl 0xcfc 0xfd000000",
                                       "outl 0xcf8 0x80001004", "outw 0xcfc 0x3"};

std::string fmt(const char *f, unsigned a, unsigned b)
{
    char buf[96];
    snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

// Register writes and reads through the index and value ports.
std::vector<std::string> wr(unsigned index, unsigned value)
{
    return {fmt("outl 0xc000 0x%x", index, 0), fmt("outl 0xc001 0x%x", value, 0)};
}
std::vector<std::string> rd(unsigned index, unsigned value)
{
    return {fmt("outl 0xc000 0x%x", index, 0), fmt("inl 0xc001 = 0x%x", value, 0)};
}

std::string fifo_write(unsigned word, unsigned value)
{
    return fmt("writel 0x%x 0x%x", kFifo + 4 * word, value);
}

PpmImage dump(DisplayBoard &b)
{
    const std::string path = b.dir() + "/dump.ppm";
    EXPECT_EQ(b.ymp().request(R"({"execute": "screendump", "arguments": {"filename": ")" + path + R"("}})"),
              R"({"return": {}})");
    PpmImage img;
    EXPECT_TRUE(read_ppm(path, &img));
    return img;
}

unsigned readl(DisplayBoard &b, unsigned addr)
{
    std::string r = b.cmd(fmt("readl 0x%x", addr, 0));
    return r.size() > 3 ? (unsigned)strtoul(r.c_str() + 3, nullptr, 0) : ~0u;
}

// The driver's side of the FIFO: commands written at the guest's write
// position, wrapping from max to min, then published in "next".
struct Fifo {
    DisplayBoard &b;
    unsigned min = 16, max = 65536, next = 16;

    void reset(unsigned at = 16)
    {
        next = at;
        b.run("fifo", {fifo_write(0, min), fifo_write(1, max), fifo_write(2, at), fifo_write(3, at)});
    }
    void push(const std::vector<unsigned> &words)
    {
        for (unsigned w : words) {
            b.run("push", {fifo_write(next / 4, w)});
            next += 4;
            if (next >= max) next = min;
        }
        b.run("next", {fifo_write(2, next)});
    }
    void sync() { b.run("sync", wr(21, 1)); }
    unsigned stop() { return readl(b, kFifo + 12); }
};

// Mode WxH at 32 bits with the FIFO configured and SVGA mode on.
void svga_mode(DisplayBoard &b, Fifo &f, unsigned w, unsigned h)
{
    b.run("mode", wr(2, w));
    b.run("mode", wr(3, h));
    b.run("mode", wr(7, 32));
    f.reset();
    b.run("config", wr(20, 1));
    b.run("enable", wr(1, 1));
}

TEST(VmwareSvga, Registers)
{
    DisplayBoard b(board());
    ASSERT_TRUE(b.connected());
    b.run("map", kMap);
    b.run("identity", {"outl 0xcf8 0x80001000", "inl 0xcfc = 0x040515ad", "outl 0xcf8 0x80001008",
                       "inl 0xcfc = 0x03000000", "outl 0xcf8 0x8000102c", "inl 0xcfc = 0x040515ad",
                       "outl 0xcf8 0x8000100c", "inl 0xcfc = 0x4000"});
    struct Reg {
        unsigned index, value;
    };
    const Reg reads[] = {
        {0, 0x90000002}, {1, 0}, {4, 2368}, {5, 1770}, {6, 24}, {7, 32}, {8, 0}, {9, 0xff0000}, {10, 0xff00},
        {11, 0xff}, {13, kVram}, {14, 0}, {15, 16 << 20}, {16, 16 << 20}, {17, 0xe3}, {18, kFifo},
        {19, 65536}, {20, 0}, {22, 0}, {28, 32}, {29, 32768}, {30, 0}, {32, 0},
        // Past the known registers, the palette and past the scratch.
        {33, 0}, {1023, 0}, {1024, 0}, {1791, 0}, {1792 + 32768, 0}, {0x80000000, 0},
    };
    for (const Reg &r : reads) b.run(fmt("register %u", r.index, 0), rd(r.index, r.value));

    struct Write {
        const char *name;
        unsigned index, value, read_index, expect;
    };
    const Write writes[] = {
        {"id refused", 0, 0x12345678, 0, 0x90000002},
        {"id 0", 0, 0x90000000, 0, 0x90000000},
        {"width", 2, 2368, 2, 2368},
        {"width too large", 2, 2369, 2, 2368},
        {"height", 3, 1770, 3, 1770},
        {"height too large", 3, 0xffffffff, 3, 1770},
        {"bytes per line", 2, 800, 12, 3200},
        {"max width read only", 4, 5, 4, 2368},
        {"depth ignored", 6, 8, 6, 24},
        {"config", 20, 1, 20, 1},
        {"bpp 32 accepted", 7, 32, 20, 1},
        {"bpp 16 clears config", 7, 16, 20, 0},
        {"bpp stays", 7, 16, 7, 32},
        {"guest id", 23, 0x5009, 23, 0x5009},
        {"cursor x", 25, 17, 25, 17},
        {"cursor on", 27, 1, 27, 1},
        {"cursor on 2 leaves it", 27, 2, 27, 1},
        {"cursor off", 27, 0, 27, 0},
        {"last scratch", 1792 + 32767, 0xdeadbeef, 1792 + 32767, 0xdeadbeef},
        {"first scratch", 1792, 7, 1792, 7},
        {"palette ignored", 1100, 7, 1100, 0},
        {"past the scratch", 1792 + 32768, 9, 1792 + 32768, 0},
    };
    for (const Write &w : writes) {
        b.run(w.name, wr(w.index, w.value));
        b.run(w.name, rd(w.read_index, w.expect));
    }
    // The index port reads back; the BIOS port answers 0xcafe; other
    // offsets read all ones.
    b.run("ports", {"outl 0xc000 0x11", "inl 0xc000 = 0x11", "inl 0xc002 = 0xcafe", "outl 0xc002 0x1",
                    "inl 0xc004 = 0xffffffff", "inl 0xc00c = 0xffffffff"});
}

TEST(VmwareSvga, ModeSetFillCopyAndScreenDump)
{
    DisplayBoard b(board());
    ASSERT_TRUE(b.connected());
    b.run("map", kMap);
    Fifo f{b};
    svga_mode(b, f, 640, 480);
    b.run("pixels", {fmt("writel 0x%x 0x%x", kVram, 0x123456), fmt("writel 0x%x 0x%x", kVram + 640 * 4 + 4, 0xabcdef)});
    PpmImage img = dump(b);
    ASSERT_EQ(img.width, 640);
    ASSERT_EQ(img.height, 480);
    EXPECT_EQ(img.at(0, 0), 0x123456u);
    EXPECT_EQ(img.at(1, 1), 0xabcdefu);
    b.run("registers in svga mode", rd(12, 2560));

    // A fill of 0x00ff0000 writes bytes 00 00 ff 00 per pixel.
    f.push({2, 0x00ff0000, 10, 5, 3, 2});
    f.sync();
    EXPECT_EQ(f.stop(), 16u + 24);
    b.run("fill", {fmt("readl 0x%x = 0x%x", kVram + (5 * 640 + 10) * 4, 0x00ff0000),
                   fmt("readl 0x%x = 0x%x", kVram + (6 * 640 + 12) * 4, 0x00ff0000),
                   fmt("readl 0x%x = 0x%x", kVram + (7 * 640 + 10) * 4, 0),
                   fmt("readl 0x%x = 0x%x", kVram + (5 * 640 + 13) * 4, 0)});
    EXPECT_EQ(dump(b).at(11, 6), 0xff0000u);

    // A copy from row 10 to row 20 of 30 rows overlaps: the result is the
    // copy through a buffer.
    std::vector<std::string> rows;
    for (unsigned y = 10; y < 40; y++) rows.push_back(fmt("writel 0x%x 0x%x", kVram + (y * 640 + 100) * 4, y));
    b.run("rows", rows);
    f.push({3, 100, 10, 100, 20, 1, 30});
    f.sync();
    for (unsigned y = 20; y < 50; y++) {
        EXPECT_EQ(readl(b, kVram + (y * 640 + 100) * 4), y - 10) << "row " << y;
    }
    // And upwards.
    f.push({3, 100, 20, 101, 15, 1, 30});
    f.sync();
    for (unsigned y = 15; y < 45; y++) {
        EXPECT_EQ(readl(b, kVram + (y * 640 + 101) * 4), y - 5) << "row " << y;
    }
    img = dump(b);
    EXPECT_EQ(img.at(100, 49), 39u);

    // A new size is taken at the next refresh.
    b.run("resize", wr(2, 800));
    b.run("resize", wr(3, 600));
    img = dump(b);
    EXPECT_EQ(img.width, 800);
    EXPECT_EQ(img.height, 600);
    // With SVGA mode off the FIFO is not read.
    b.run("disable", wr(1, 0));
    unsigned stop = f.stop();
    f.push({2, 0xffffff, 0, 0, 1, 1});
    f.sync();
    dump(b);
    EXPECT_EQ(f.stop(), stop);
    EXPECT_EQ(readl(b, kVram), 0x123456u);
}

// A mode that does not fit video memory is never shown, and nothing of a
// command reaches past video memory.
TEST(VmwareSvga, ModesBeyondVideoMemory)
{
    DisplayBoard b(board("vmware-svga,vgamem_mb=1"));
    ASSERT_TRUE(b.connected());
    b.run("map", kMap);
    b.run("size", rd(15, 1 << 20));
    Fifo f{b};
    svga_mode(b, f, 512, 512);  // exactly 1 MiB
    EXPECT_EQ(dump(b).width, 512);
    b.run("too large", wr(2, 2368));
    b.run("too large", wr(3, 1770));
    PpmImage img = dump(b);
    EXPECT_EQ(img.width, 512);
    EXPECT_EQ(img.height, 512);
    // Rectangles are checked against the surface shown.
    f.push({2, 0xffffff, 0, 511, 512, 1, 2, 0xffffff, 0, 512, 512, 1});
    f.sync();
    EXPECT_EQ(readl(b, kVram + (511 * 512 + 511) * 4), 0xffffffu);
}

// Commands the guest gets wrong: each is consumed or left as the table
// says, nothing is drawn outside the screen, and the engine goes on.
TEST(VmwareSvga, MalformedCommands)
{
    DisplayBoard b(board());
    ASSERT_TRUE(b.connected());
    b.run("map", kMap);
    Fifo f{b};
    svga_mode(b, f, 640, 480);
    const unsigned big = 0xffffffff;
    struct Case {
        const char *name;
        std::vector<unsigned> words;
        unsigned consumed;  // words the device moves past
    };
    const Case cases[] = {
        {"update", {1, 0, 0, 640, 480}, 5},
        {"update out of range", {1, big, big, big, big}, 5},
        {"update verbose", {25, 600, 400, 100, 100}, 5},
        {"update missing two words", {1, 0, 0}, 0},
        {"five updates then a partial one", {1, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0,
                                             1, 1, 1, 0, 0}, 25},
        {"fill negative x", {2, 0xffffff, big, 0, 10, 10}, 6},
        {"fill too wide", {2, 0xffffff, 0, 0, 2369, 1}, 6},
        {"fill past the right edge", {2, 0xffffff, 600, 0, 41, 1}, 6},
        {"fill past the bottom", {2, 0xffffff, 0, 470, 1, 11}, 6},
        {"fill empty", {2, 0xffffff, 0, 0, 0, 0}, 6},
        {"copy source out", {3, 0, 479, 0, 0, 10, 2}, 7},
        {"copy destination out", {3, 0, 0, 639, 0, 2, 1}, 7},
        {"copy negative height", {3, 0, 0, 0, 0, 1, big}, 7},
        {"cursor 300 wide", {19, 0, 0, 0, 300, 10, 0, 1}, 8 + 100 + 100},
        {"cursor sizes overflowing", {19, 0, 0, 0, big, big, 0, big}, 0},
        {"cursor bpp 33", {19, 0, 0, 0, 2, 2, 0, 33}, 8 + 2 + 6},
        {"cursor bpp 8 falls back", {19, 0, 0, 0, 16, 16, 0, 8}, 8 + 16 + 64},
        {"cursor 64x64 bpp 1", {19, 0, 1, 1, 64, 64, 0, 1}, 8 + 128 + 128},
        {"cursor 32x32 bpp 32", {19, 0, 1, 1, 32, 32, 0, 32}, 8 + 32 + 1024},
        {"cursor missing its image", {19, 0, 0, 0, 32, 32, 0, 32, 0, 0}, 0},
        {"alpha cursor", {22, 0, 0, 0, 2, 2, 1, 2, 3, 4}, 10},
        {"alpha cursor too wide", {22, 0, 0, 0, 2368, 1}, 0},
        {"glyph", {24, 0, 0, 8}, 4 + 7 + 2},
        {"glyph of huge length", {24, 0, 0, big}, 0},
        {"raster-op fill", {13, 1, 2, 3, 4, 5, 6}, 7},
        {"raster-op copy", {14, 1, 2, 3, 4, 5, 6, 7}, 8},
        {"alpha blend", {28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 13},
        {"ignored commands", {0, 26, 27, 29, 30}, 5},
        {"unknown commands", {0x1234, big, 31}, 3},
    };
    for (const Case &c : cases) {
        f.reset();
        std::vector<unsigned> words = c.words;
        // The cursor words the commands announce.
        if (c.consumed > c.words.size()) words.resize(c.consumed, 0x5a5a5a5a);
        f.push(words);
        f.sync();
        EXPECT_EQ(f.stop(), 16 + 4 * c.consumed) << c.name;
        PpmImage img = dump(b);
        EXPECT_EQ(img.width, 640) << c.name;
        // Nothing was drawn: the screen's last pixel and the first byte
        // past it in video memory are untouched.
        EXPECT_EQ(img.at(639, 479), 0u) << c.name;
        EXPECT_EQ(readl(b, kVram + 640 * 480 * 4), 0u) << c.name;
    }

    // An update that straddles the wrap point is read whole.
    f.reset(65536 - 8);
    f.push({1, 0, 0, 10, 10});
    f.sync();
    EXPECT_EQ(f.stop(), 16u + 12);
}

// FIFO pointers the device refuses: nothing is read, stop stays.
TEST(VmwareSvga, FifoPointers)
{
    DisplayBoard b(board());
    ASSERT_TRUE(b.connected());
    b.run("map", kMap);
    Fifo f{b};
    svga_mode(b, f, 640, 480);
    struct Case {
        const char *name;
        unsigned min, max, next, stop;
        bool used;
    };
    const Case cases[] = {
        {"usable", 16, 65536, 36, 16, true},
        {"smallest gap", 16, 16 + 10240, 36, 16, true},
        {"gap too small", 16, 16 + 10236, 36, 16, false},
        {"min unaligned", 18, 65536, 36, 16, false},
        {"min below the registers", 12, 65536, 36, 16, false},
        {"max past the FIFO", 16, 65540, 36, 16, false},
        {"next past the FIFO", 16, 65536, 65536, 16, false},
        {"stop past the FIFO", 16, 65536, 36, 0x7ffffff0, false},
        {"next unaligned", 16, 65536, 37, 16, false},
        {"max below min", 40000, 16, 40020, 40000, false},
    };
    for (const Case &c : cases) {
        // An update at 16.
        b.run(c.name, {fifo_write(4, 1), fifo_write(5, 0), fifo_write(6, 0), fifo_write(7, 1), fifo_write(8, 1),
                       fifo_write(0, c.min), fifo_write(1, c.max), fifo_write(2, c.next), fifo_write(3, c.stop)});
        f.sync();
        EXPECT_EQ(f.stop(), c.used ? c.next : c.stop) << c.name;
        EXPECT_EQ(dump(b).width, 640) << c.name;
    }
    // A read position at the last word wraps back to min; one below min
    // reads the pointer words as commands and stays inside the FIFO.
    b.run("stop at the end", {fifo_write(0, 16), fifo_write(1, 65536), fifo_write(2, 16), fifo_write(3, 65532),
                              fifo_write(16383, 0)});
    f.sync();
    EXPECT_EQ(f.stop(), 16u);
    b.run("stop below min", {fifo_write(2, 16), fifo_write(3, 0)});
    f.sync();
    EXPECT_EQ(f.stop(), 16u);
}

// Random register and FIFO traffic, each batch followed by a refresh and a
// screen dump: the engine stays up and answers.
TEST(VmwareSvga, RandomGuest)
{
    DisplayBoard b(board("vmware-svga,vgamem_mb=1"));
    ASSERT_TRUE(b.connected());
    b.run("map", kMap);
    Fifo f{b};
    svga_mode(b, f, 320, 200);
    std::mt19937 rng(4242);
    auto pick = [&](unsigned n) { return (unsigned)(rng() % n); };
    static const unsigned regs[] = {1, 2, 3, 7, 20, 21, 24, 25, 26, 27, 0, 1792, 40000};
    static const unsigned cmds[] = {1, 2, 3, 13, 14, 19, 22, 24, 25, 28, 0, 99};
    auto value = [&]() -> unsigned {
        switch (pick(4)) {
        case 0: return pick(8);
        case 1: return pick(700);
        case 2: return 0xffffffff - pick(4);
        default: return (unsigned)rng();
        }
    };
    const std::string path = b.dir() + "/dump.ppm";
    for (int batch = 0; batch < 30; batch++) {
        for (int i = 0; i < 20; i++) {
            switch (pick(5)) {
            case 0: {
                unsigned r = regs[pick(sizeof regs / sizeof regs[0])];
                b.run("reg", wr(r, r == 1 || r == 20 ? 1 : value()));
                break;
            }
            case 1:
                b.run("pointer", {fifo_write(pick(4), pick(3) ? 4 * pick(16384) : value())});
                break;
            default: {
                std::vector<unsigned> words = {cmds[pick(sizeof cmds / sizeof cmds[0])]};
                for (unsigned n = pick(12); n; n--) words.push_back(value());
                f.push(words);
                break;
            }
            }
        }
        f.sync();
        std::string r = b.ymp().request(R"({"execute": "screendump", "arguments": {"filename": ")" + path + R"("}})");
        ASSERT_EQ(r, R"({"return": {}})") << "batch " << batch;
        PpmImage img;
        ASSERT_TRUE(read_ppm(path, &img)) << "batch " << batch;
        if (batch % 5 == 4) f.reset();
    }
    EXPECT_NE(b.ymp().request(R"({"execute": "query-status"})").find("\"return\""), std::string::npos);
}

}  // namespace

// "bochs-display" through the test protocol on the i440FX board: its
// registers, the video memory sizes it takes, and the modes the screen
// dump shows (slot 2; BAR 0 at 0xe0000000, BAR 2 at 0xfebf0000).
#include "hw/display/display_test_util.h"

namespace {

std::vector<std::string> board(const std::string &device)
{
    return {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-nodefaults", "-vga", "none",
            "-device", device, "-accel", "ytest"};
}

const std::vector<std::string> kMap = {"outl 0xcf8 0x80001010", "outl 0xcfc 0xe0000000", "outl 0xcf8 0x80001018",
                                       "outl 0xcfc 0xfebf0000", "outl 0xcf8 0x80001004", "outw 0xcfc 0x2"};

// A dispi register write: register I at 0xfebf0500 + 2 I.
std::string vbe(unsigned index, unsigned value)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "writew 0x%x 0x%x", 0xfebf0500 + 2 * index, value);
    return buf;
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

TEST(BochsDisplay, VideoMemorySizes)
{
    struct Case {
        const char *vgamem;
        const char *error;  // nullptr: starts, with REG10 64 KiB units
        unsigned reg10;
    };
    const Case cases[] = {
        {"20M", nullptr, 512},
        {"256M", nullptr, 4096},
        {"3M", "bochs-display: video memory too small", 0},
        {"300M", "bochs-display: video memory too big", 0},
    };
    for (const Case &c : cases) {
        std::string device = std::string("bochs-display,vgamem=") + c.vgamem;
        if (c.error) {
            int status = 0;
            std::string err;
            engine_run_batch(board(device), "", &status, &err);
            EXPECT_NE(status, 0) << device;
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            continue;
        }
        DisplayBoard b(board(device));
        ASSERT_TRUE(b.connected());
        b.run(device, kMap);
        b.run(device, {"readw 0xfebf0514 = " + std::to_string(c.reg10)});
    }
}

TEST(BochsDisplay, RegistersAndEdid)
{
    DisplayBoard b(board("bochs-display"));
    ASSERT_TRUE(b.connected());
    b.run("map", kMap);
    b.run("registers", {
        "outl 0xcf8 0x80001000", "inl 0xcfc = 0x11111234", "outl 0xcf8 0x80001008", "inl 0xcfc = 0x03800002",
        vbe(0, 0xb0c0), "readw 0xfebf0500 = 0xb0c5", "readw 0xfebf0514 = 256", "writew 0xfebf0514 0x1",
        "readw 0xfebf0514 = 256", "readw 0xfebf0516 = 0xffff", vbe(1, 800), "readw 0xfebf0502 = 800",
        "readb 0xfebf0503 = 3", "readl 0xfebf0500 = 0x0320b0c5", "writeb 0xfebf0503 0x1",
        "readw 0xfebf0502 = 0x120", "readl 0xfebf0513 = 0xff010000",
        // The byte-order register takes only its two values.
        "readl 0xfebf0600 = 8", "readl 0xfebf0604 = 0x1e1e1e1e", "writel 0xfebf0604 0x12345678",
        "readl 0xfebf0604 = 0x1e1e1e1e", "writel 0xfebf0604 0xbebebebe", "readl 0xfebf0604 = 0xbebebebe",
        "writel 0xfebf0604 0x1e1e1e1e",
        // The EDID block and the holes.
        "readl 0xfebf0000 = 0xffffff00", "readl 0xfebf0100 = 0xffffffff", "readl 0xfebf0700 = 0xffffffff",
    });
}

TEST(BochsDisplay, ModesOnScreen)
{
    DisplayBoard b(board("bochs-display"));
    ASSERT_TRUE(b.connected());
    b.run("map", kMap);
    // 800x600x32, virtual width 1024 (stride 4096), x offset 10, y offset
    // 2: the picture starts at 8232.
    b.run("mode", {vbe(1, 800), vbe(2, 600), vbe(3, 32), vbe(6, 1024), vbe(8, 10), vbe(9, 2), vbe(4, 1),
                   "writel 0xe0002028 0x00112233", "writel 0xe000302c 0x00445566",
                   "writel 0xe0002024 0x00ffffff"});
    PpmImage img = dump(b);
    ASSERT_EQ(img.width, 800);
    ASSERT_EQ(img.height, 600);
    EXPECT_EQ(img.at(0, 0), 0x112233u);
    EXPECT_EQ(img.at(1, 1), 0x445566u);
    EXPECT_EQ(img.at(799, 599), 0u);

    // Rows written after the mode was shown appear at the next refresh.
    b.run("draw", {"writel 0xe0002028 0x00abcdef", "writel 0xe0002028 0x00abcdef"});
    EXPECT_EQ(dump(b).at(0, 0), 0xabcdefu);

    // Depths other than 16 and 32, and a mode whose last row lies past
    // video memory, leave the picture as it is.
    b.run("odd depth", {vbe(3, 24)});
    img = dump(b);
    EXPECT_EQ(img.width, 800);
    EXPECT_EQ(img.at(0, 0), 0xabcdefu);
    b.run("past the end", {vbe(3, 32), vbe(9, 4000)});
    img = dump(b);
    EXPECT_EQ(img.width, 800);
    EXPECT_EQ(img.at(0, 0), 0xabcdefu);
    b.run("huge", {vbe(1, 0xffff), vbe(2, 0xffff), vbe(6, 0xffff), vbe(8, 0xffff), vbe(9, 0xffff)});
    EXPECT_EQ(dump(b).width, 800);

    // Big-endian pixels: the same word read as b8g8r8x8.
    b.run("big endian", {vbe(1, 800), vbe(2, 600), vbe(6, 1024), vbe(8, 10), vbe(9, 2),
                         "writel 0xfebf0604 0xbebebebe"});
    EXPECT_EQ(dump(b).at(0, 0), 0xcdab00u);

    // 16 bits per pixel, 64x64 at the start of video memory.
    b.run("r5g6b5", {"writel 0xfebf0604 0x1e1e1e1e", vbe(1, 64), vbe(2, 64), vbe(3, 16), vbe(6, 0), vbe(8, 0),
                     vbe(9, 0), "writew 0xe0000000 0xf800", "writew 0xe0000082 0x001f"});
    img = dump(b);
    ASSERT_EQ(img.width, 64);
    EXPECT_EQ(img.at(0, 0) & 0xf80000, 0xf80000u);
    EXPECT_EQ(img.at(1, 1) & 0x0000f8, 0x0000f8u);
    // Below 64 pixels nothing new is shown.
    b.run("small", {vbe(1, 63)});
    EXPECT_EQ(dump(b).width, 64);
}

}  // namespace

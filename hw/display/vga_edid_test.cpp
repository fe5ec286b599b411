// The EDID block at the start of the PCI VGA's BAR 2: the generator's 384
// bytes for the device's properties, read-only; absent with edid=off.
#include "hw/display/display_test_util.h"
#include "hw/display/edid.h"

namespace {

std::vector<std::string> board(const std::string &device)
{
    return {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-nodefaults", "-vga", "none",
            "-device", device, "-accel", "ytest", "-S"};
}

// BAR 2 of slot 2 at 0xfebf0000, memory decoding on; the 384 bytes read
// as dwords.
std::vector<uint8_t> read_edid(DisplayBoard &b)
{
    b.run("map", {"outl 0xcf8 0x80001018", "outl 0xcfc 0xfebf0000", "outl 0xcf8 0x80001004", "outw 0xcfc 0x2"});
    std::vector<uint8_t> got;
    for (unsigned off = 0; off < 384; off += 4) {
        char buf[64];
        snprintf(buf, sizeof(buf), "readl 0x%x", 0xfebf0000u + off);
        std::string r = b.cmd(buf);
        uint32_t v = (uint32_t)strtoul(r.c_str() + 3, nullptr, 0);
        for (int i = 0; i < 4; i++) got.push_back((uint8_t)(v >> (8 * i)));
    }
    return got;
}

TEST(VgaEdid, Bar2ServesTheMonitorsBlock)
{
    struct Case {
        const char *device;
        uint32_t xres, yres, xmax, ymax, refresh;
    };
    const Case cases[] = {
        {"VGA", 0, 0, 0, 0, 0},
        {"VGA,xres=1024,yres=768,xmax=1600,ymax=1200,refresh_rate=60000", 1024, 768, 1600, 1200, 60000},
        {"secondary-vga,xres=3840,yres=2160", 3840, 2160, 0, 0, 0},
    };
    for (const Case &c : cases) {
        DisplayBoard b(board(c.device));
        ASSERT_TRUE(b.connected());
        EdidInfo info = {};
        info.prefx = c.xres;
        info.prefy = c.yres;
        info.maxx = c.xmax;
        info.maxy = c.ymax;
        info.refresh_rate = c.refresh;
        std::vector<uint8_t> want(384, 0);
        yavo_edid_generate(want.data(), want.size(), &info);
        EXPECT_EQ(read_edid(b), want) << c.device;
        // Writes change nothing; single bytes and words read the same bytes.
        b.run(c.device, {"writel 0xfebf0000 0x12345678", "readb 0xfebf0001 = 0xff", "readw 0xfebf0006 = 0x00ff",
                         "readl 0xfebf0000 = 0xffffff00"});
    }
}

TEST(VgaEdid, EdidOffLeavesAllOnes)
{
    DisplayBoard b(board("VGA,edid=off"));
    ASSERT_TRUE(b.connected());
    std::vector<uint8_t> got = read_edid(b);
    EXPECT_EQ(got, std::vector<uint8_t>(384, 0xff));
}

}  // namespace

// Hostile guests: batches of pseudo-random register and video memory
// writes on each adapter, each batch followed by a screen dump. The engine
// must stay up and keep answering; nothing may reach outside video memory
// (run under AddressSanitizer to see that).
#include <random>

#include "hw/display/display_test_util.h"

namespace {

struct Adapter {
    const char *name;
    const char *vga;
    const char *device;  // an adapter added with -device, or nullptr
};

class DisplayHostile : public ::testing::TestWithParam<Adapter> {};

TEST_P(DisplayHostile, RandomRegistersAndMemoryThenScreenDumps)
{
    std::vector<std::string> args = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                                     "-nodefaults", "-vga", GetParam().vga, "-accel", "ytest"};
    if (GetParam().device) {
        args.insert(args.end(), {"-device", GetParam().device});
    }
    DisplayBoard b(args);
    ASSERT_TRUE(b.connected());
    // Video memory and the register BARs where the firmware would put them.
    b.run("map", {"outl 0xcf8 0x80001010", "outl 0xcfc 0xe0000000", "outl 0xcf8 0x80001014",
                  "outl 0xcfc 0xfe000000", "outl 0xcf8 0x80001018", "outl 0xcfc 0xfd000000",
                  "outl 0xcf8 0x80001004", "outw 0xcfc 0x2"});
    std::mt19937 rng(12345);
    auto pick = [&](unsigned n) { return (unsigned)(rng() % n); };
    static const unsigned index_ports[] = {0x3c4, 0x3ce, 0x3b4, 0x3d4, 0x3c0, 0x3c8, 0x3c7};
    const std::string dump = b.dir() + "/dump.ppm";
    for (int batch = 0; batch < 40; batch++) {
        for (int i = 0; i < 60; i++) {
            char cmd[96];
            switch (pick(8)) {
            case 0:
            case 1:  // an index register then its data port
            {
                unsigned port = index_ports[pick(7)];
                snprintf(cmd, sizeof(cmd), "outb 0x%x 0x%x", port, pick(256));
                b.cmd(cmd);
                snprintf(cmd, sizeof(cmd), "outb 0x%x 0x%x", port == 0x3c0 ? 0x3c0 : port + 1, pick(256));
                break;
            }
            case 2:  // any legacy port
                snprintf(cmd, sizeof(cmd), "outb 0x%x 0x%x", 0x3b0 + pick(0x30), pick(256));
                break;
            case 3:  // VBE
                snprintf(cmd, sizeof(cmd), "outw 0x1ce 0x%x", pick(12));
                b.cmd(cmd);
                snprintf(cmd, sizeof(cmd), "outw 0x1cf 0x%x", pick(2) ? pick(0x10000) : pick(64));
                break;
            case 4:  // the legacy window
                snprintf(cmd, sizeof(cmd), "writeb 0x%x 0x%x", 0xa0000 + pick(0x20000), pick(256));
                break;
            case 5:  // Cirrus blit registers and start
                snprintf(cmd, sizeof(cmd), "outb 0x3ce 0x%x", 0x20 + pick(0x1a));
                b.cmd(cmd);
                snprintf(cmd, sizeof(cmd), "outb 0x3cf 0x%x", pick(256));
                b.cmd(cmd);
                snprintf(cmd, sizeof(cmd), "outb 0x3ce 0x31");
                b.cmd(cmd);
                snprintf(cmd, sizeof(cmd), "outb 0x3cf 0x%x", pick(2) ? 0x02 : 0x04);
                break;
            case 6:  // BAR 0 (video memory or the Cirrus linear and blit windows)
                snprintf(cmd, sizeof(cmd), "writeb 0x%x 0x%x", 0xe0000000 + pick(0x2000000), pick(256));
                break;
            default:  // the register BARs
                snprintf(cmd, sizeof(cmd), "writew 0x%x 0x%x", (pick(2) ? 0xfd000000 : 0xfe000000) + pick(0x1000),
                         pick(0x10000));
                break;
            }
            b.cmd(cmd);
        }
        std::string r = b.ymp().request(R"({"execute": "screendump", "arguments": {"filename": ")" + dump +
                                         R"("}})");
        ASSERT_EQ(r, R"({"return": {}})") << "batch " << batch;
        PpmImage img;
        ASSERT_TRUE(read_ppm(dump, &img)) << "batch " << batch;
    }
    EXPECT_NE(b.ymp().request(R"({"execute": "query-status"})").find("\"return\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Adapters, DisplayHostile,
                         ::testing::Values(Adapter{"std", "std", nullptr}, Adapter{"cirrus", "cirrus", nullptr},
                                           Adapter{"bochs_display", "none", "bochs-display"},
                                           Adapter{"ati_vga", "none", "ati-vga"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The ATI register block (BAR 2 at 0xfd000000, video memory BAR 0 at
// 0xe0000000): random registers everywhere in the block, with values
// biased towards what starts blits and host-data streams: coordinates,
// sizes and pitches near their limits, offsets near the end of video
// memory, every datapath control, datatype and raster operation; each
// batch followed by a screen dump.
class AtiHostile : public ::testing::TestWithParam<const char *> {};

std::string ati_hostile_name(size_t index)
{
    static const char *const names[] = {"rage128p", "rv100", "no_pixman", "guest_cursor"};
    return names[index];
}

TEST_P(AtiHostile, RandomRegistersBlitsAndHostData)
{
    std::vector<std::string> args = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                                     "-nodefaults", "-vga", "none", "-device", GetParam(), "-accel", "ytest"};
    DisplayBoard b(args);
    ASSERT_TRUE(b.connected());
    b.run("map", {"outl 0xcf8 0x80001010", "outl 0xcfc 0xe0000000", "outl 0xcf8 0x80001018",
                  "outl 0xcfc 0xfd000000", "outl 0xcf8 0x80001004", "outw 0xcfc 0x2",
                  // A mode to draw into, the screen on.
                  "writel 0xfd000200 0x004f0000", "writel 0xfd000208 0x01df0000", "writel 0xfd000050 0x03000600",
                  "writel 0xfd000054 0"});
    std::mt19937 rng(4242);
    auto pick = [&](unsigned n) { return (unsigned)(rng() % n); };
    // The 2D registers and the ones they depend on.
    static const unsigned regs2d[] = {
        0x1404, 0x1408, 0x140c, 0x1410, 0x1414, 0x1418, 0x141c, 0x1420, 0x1428, 0x142c, 0x1434, 0x1438, 0x143c,
        0x146c, 0x147c, 0x1588, 0x1590, 0x1594, 0x1598, 0x15a0, 0x15ac, 0x15b0, 0x15d8, 0x15dc, 0x1640, 0x1644,
        0x1648, 0x164c, 0x16c0, 0x16c4, 0x16c8, 0x16e0, 0x16e4, 0x16e8, 0x16ec, 0x16f0, 0x1700, 0x0050, 0x0054,
        0x0200, 0x0208, 0x0224, 0x022c, 0x0260, 0x0264, 0x0268, 0x00e0, 0x0000, 0x0004, 0x0064, 0x0068};
    auto value = [&]() -> unsigned {
        switch (pick(8)) {
        case 0:
            return 0x3fff - pick(4);  // coordinates and sizes at their limit
        case 1:
            return pick(0x40);
        case 2:
            return 0x00ff0000u * pick(2) | 0x00cc0000u * pick(2) | pick(8) << 8 | pick(7);  // mixes, datatypes
        case 3:
            return 0x00ff0000u - pick(0x100) * 0x10000 + (pick(5) << 24) + pick(16);  // master control
        case 4:
            return pick(0x4000) << 16 | pick(0x4000);
        case 5:
            return 0x80000000u | (0x1000000 - pick(64));  // video memory's end
        default:
            return (unsigned)rng();
        }
    };
    const std::string dump = b.dir() + "/dump.ppm";
    for (int batch = 0; batch < 40; batch++) {
        for (int i = 0; i < 80; i++) {
            char cmd[96];
            switch (pick(7)) {
            case 0:
            case 1:
                snprintf(cmd, sizeof(cmd), "writel 0x%x 0x%x", 0xfd000000 + regs2d[pick(sizeof(regs2d) / 4)],
                         value());
                break;
            case 2:  // host data, last word now and then
                snprintf(cmd, sizeof(cmd), "writel 0x%x 0x%x", 0xfd0017c0 + 4 * pick(pick(8) ? 8 : 9),
                         (unsigned)rng());
                break;
            case 3:  // any register, any size
                snprintf(cmd, sizeof(cmd), "write%c 0x%x 0x%x", "bwl"[pick(3)], 0xfd000000 + (pick(0x4000) & ~3u),
                         value());
                break;
            case 4:
                snprintf(cmd, sizeof(cmd), "readl 0x%x", 0xfd000000 + (pick(0x4000) & ~3u));
                break;
            default: {  // a blit that may draw, near the edges
                static const unsigned rops[] = {0x00, 0xff, 0xf0, 0xcc, 0xcc, 0x66};
                static const unsigned datatypes[] = {2, 3, 4, 5, 6, 6, 0};
                unsigned keep = pick(16);
                unsigned gmc = keep | datatypes[pick(7)] << 8 | rops[pick(6)] << 16 | (1 + pick(3)) << 24 |
                               (pick(4) << 12) | (pick(2) << 14);
                unsigned pitch = pick(3) ? 40 * (1 + pick(4)) : pick(0x4000);
                unsigned offset = pick(3) ? 0x10 * pick(0x100) : 0x1000000 - 0x10 * pick(0x1000);
                const unsigned writes[][2] = {
                    {0x16e0, offset}, {0x16e4, pitch}, {0x16e8, pick(0x800) << 16 | pick(0x800)},
                    {0x146c, gmc}, {0x16c0, pick(4)}, {0x1434, pick(0x300) << 16 | pick(0x300)},
                    {0x1438, pick(0x300) << 16 | pick(0x300)}, {0x147c, (unsigned)rng()},
                    {pick(2) ? 0x143cu : 0x1598u, pick(0x200) << 16 | pick(0x200)}};
                for (const auto &w : writes) {
                    snprintf(cmd, sizeof(cmd), "writel 0x%x 0x%x", 0xfd000000 + w[0], w[1]);
                    b.cmd(cmd);
                }
                // Host data for it, enough to end some blits.
                for (unsigned n = pick(2) ? pick(40) : 0; n; n--) {
                    snprintf(cmd, sizeof(cmd), "writel 0x%x 0x%x", 0xfd0017c0 + 4 * pick(8), (unsigned)rng());
                    b.cmd(cmd);
                }
                snprintf(cmd, sizeof(cmd), "readl 0xfd001740");
                break;
            }
            }
            b.cmd(cmd);
        }
        std::string r = b.ymp().request(R"({"execute": "screendump", "arguments": {"filename": ")" + dump +
                                         R"("}})");
        ASSERT_EQ(r, R"({"return": {}})") << "batch " << batch;
        PpmImage img;
        ASSERT_TRUE(read_ppm(dump, &img)) << "batch " << batch;
    }
    EXPECT_NE(b.ymp().request(R"({"execute": "query-status"})").find("\"return\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Models, AtiHostile,
                         ::testing::Values("ati-vga", "ati-vga,model=rv100", "ati-vga,x-pixman=0,vgamem_mb=1",
                                           "ati-vga,guest_hwcursor=on"),
                         [](const auto &info) { return ati_hostile_name(info.index); });

}  // namespace

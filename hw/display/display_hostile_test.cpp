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
};

class DisplayHostile : public ::testing::TestWithParam<Adapter> {};

TEST_P(DisplayHostile, RandomRegistersAndMemoryThenScreenDumps)
{
    DisplayBoard b({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-nodefaults", "-vga",
                    GetParam().vga, "-accel", "ytest"});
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
                         ::testing::Values(Adapter{"std", "std"}, Adapter{"cirrus", "cirrus"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

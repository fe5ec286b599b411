// "vmware-svga" as the front end sees it: the frame channel's refresh runs
// the FIFO by itself, so a fill the driver queues reaches the published
// frame without a sync, and the cursor the FIFO defines is blended at the
// position the cursor registers give.
#include <chrono>
#include <random>

#include "frontend/platform/frame_channel.h"
#include "hw/display/display_test_util.h"

namespace {

std::string fmt(const char *f, unsigned a, unsigned b = 0)
{
    char buf[96];
    snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

TEST(VmwareSvgaFrame, FifoDrawsAndCursorReachTheChannel)
{
    // The engine takes channel names of the front end's form.
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string channel = "Local\\orvik-frame-run-";
    for (int i = 0; i < 32; i++) channel += hex[rd() % 16];
    DisplayBoard b({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-nodefaults", "-vga",
                    "none", "-device", "vmware-svga", "-accel", "ytest"},
                   {"--frame-channel", channel});
    ASSERT_TRUE(b.connected());
    const unsigned fifo = 0xfd000000;
    auto reg = [&](unsigned index, unsigned value) {
        b.run("register", {fmt("outl 0xc000 0x%x", index), fmt("outl 0xc001 0x%x", value)});
    };
    b.run("map", {"outl 0xcf8 0x80001010", "outl 0xcfc 0xc000", "outl 0xcf8 0x80001014", "outl 0xcfc 0xe0000000",
                  "outl 0xcf8 0x80001018", "outl 0xcfc 0xfd000000", "outl 0xcf8 0x80001004", "outw 0xcfc 0x3"});
    reg(2, 640);
    reg(3, 480);
    reg(7, 32);
    // The FIFO: a fill, then a 2x2 32-bit cursor (mask clear: opaque).
    const std::vector<unsigned> words = {2, 0x123456, 100, 100, 10, 10, 19, 1, 0, 0, 2, 2, 0, 32,
                                         0, 0, 0x00ff00, 0x00ff00, 0x00ff00, 0x00ff00};
    std::vector<std::string> script = {fmt("writel 0x%x 0x%x", fifo, 16), fmt("writel 0x%x 0x%x", fifo + 4, 65536),
                                       fmt("writel 0x%x 0x%x", fifo + 12, 16)};
    for (size_t i = 0; i < words.size(); i++) script.push_back(fmt("writel 0x%x 0x%x", fifo + 16 + 4 * (unsigned)i, words[i]));
    script.push_back(fmt("writel 0x%x 0x%x", fifo + 8, 16 + 4 * (unsigned)words.size()));
    b.run("fifo", script);
    reg(25, 20);
    reg(26, 30);
    reg(27, 1);
    reg(20, 1);
    reg(1, 1);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    orvik::DisplayFrame f;
    auto at = [&](unsigned x, unsigned y) {
        const uint8_t *p = &f.pixels[(y * 640 + x) * 4];
        return (uint32_t)p[2] << 16 | p[1] << 8 | p[0];
    };
    for (;;) {
        try {
            f = orvik::read_frame(channel, 0, true);
            if (f.width == 640 && f.height == 480 && f.pixels.size() == 640 * 480 * 4 && at(105, 105) == 0x123456 &&
                at(20, 30) == 0x00ff00) {
                break;
            }
        } catch (const std::exception &) {
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no frame with the fill and the cursor";
    }
    EXPECT_EQ(at(21, 31), 0x00ff00u);
    EXPECT_EQ(at(22, 30), 0u);
    EXPECT_EQ(at(99, 99), 0u);
    EXPECT_EQ(at(109, 109), 0x123456u);
    EXPECT_EQ(at(110, 110), 0u);
    // The device consumed both commands.
    b.run("stop", {fmt("readl 0x%x = 0x%x", fifo + 12, 16 + 4 * (unsigned)words.size())});

    // Moved, the cursor leaves nothing at its old place; hidden, it leaves
    // nothing at all (only what changed is copied, so the frame writer
    // must give back what lay under the cursor itself).
    const uint64_t moved_from = f.frame_counter;
    reg(25, 200);
    reg(26, 210);
    reg(27, 1);  // the position takes effect with this write
    for (;;) {
        try {
            f = orvik::read_frame(channel, 0, true);
            if (f.frame_counter > moved_from && f.pixels.size() == 640 * 480 * 4 && at(200, 210) == 0x00ff00) {
                break;
            }
        } catch (const std::exception &) {
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no frame with the cursor moved";
    }
    EXPECT_EQ(at(20, 30), 0u);
    EXPECT_EQ(at(21, 31), 0u);
    EXPECT_EQ(at(201, 211), 0x00ff00u);
    EXPECT_EQ(at(105, 105), 0x123456u);
    const uint64_t hidden_from = f.frame_counter;
    reg(27, 0);
    for (;;) {
        try {
            f = orvik::read_frame(channel, 0, true);
            if (f.frame_counter > hidden_from && f.pixels.size() == 640 * 480 * 4 && at(200, 210) == 0) {
                break;
            }
        } catch (const std::exception &) {
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no frame without the cursor";
    }
    EXPECT_EQ(at(201, 211), 0u);
    EXPECT_FALSE(f.cursor_composited);
    EXPECT_EQ(at(109, 109), 0x123456u);
}

}  // namespace

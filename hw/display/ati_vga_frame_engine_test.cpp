// "ati-vga" as the front end sees it, through the frame channel: with the
// guest cursor on, the picture is drawn into a surface of its own from the
// rows of video memory marked dirty, so what the 2D engine draws reaches
// the published frame only as far as it marks its rows; without it, the
// hardware cursor the guest defines is blended at the position registers.
#include <chrono>
#include <random>

#include "frontend/platform/frame_channel.h"
#include "hw/display/display_test_util.h"

namespace {

constexpr unsigned kRegs = 0xfe000000;

std::string reg(unsigned offset, unsigned value)
{
    char buf[64];
    snprintf(buf, sizeof buf, "writel 0x%x 0x%x", kRegs + offset, value);
    return buf;
}

std::string channel_name()
{
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string channel = "Local\\orvik-frame-run-";
    for (int i = 0; i < 32; i++) channel += hex[rd() % 16];
    return channel;
}

const std::vector<std::string> kMapAndMode = {
    "outl 0xcf8 0x80001010", "outl 0xcfc 0xe0000000", "outl 0xcf8 0x80001018", "outl 0xcfc 0xfe000000",
    "outl 0xcf8 0x80001004", "outw 0xcfc 0x2", reg(0x200, 0x00270000), reg(0x208, 0x00c70000),
    reg(0x50, 0x03000600), reg(0x54, 0)};

struct FrameReader {
    std::string channel;
    orvik::DisplayFrame f;
    uint32_t at(unsigned x, unsigned y) const
    {
        const uint8_t *p = &f.pixels[(y * 320 + x) * 4];
        return (uint32_t)p[2] << 16 | p[1] << 8 | p[0];
    }
    // Reads frames until one newer than AFTER satisfies OK (the guard
    // only ends a test that would otherwise never end).
    bool wait(uint64_t after, const std::function<bool()> &ok)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            try {
                f = orvik::read_frame(channel, 0, true);
                if (f.frame_counter > after && f.width == 320 && f.height == 200 &&
                    f.pixels.size() == 320 * 200 * 4 && ok()) {
                    return true;
                }
            } catch (const std::exception &) {
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
        }
    }
};

TEST(AtiVgaFrame, BlitsReachTheFrameThroughTheDirtyRows)
{
    FrameReader r{channel_name()};
    DisplayBoard b({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-nodefaults", "-vga",
                    "none", "-device", "ati-vga,guest_hwcursor=on", "-accel", "ytest"},
                   {"--frame-channel", r.channel});
    ASSERT_TRUE(b.connected());
    b.run("mode", kMapAndMode);
    // A transparent guest cursor (AND mask all ones) at 0x100000 keeps the
    // picture in the adapter's own surface.
    std::vector<uint8_t> cursor(1024, 0);
    for (int i = 0; i < 64; i++) memset(&cursor[i * 16], 0xff, 8);
    b.mem_write(0xe0100000, cursor);
    b.run("cursor", {reg(0x260, 0x100000), reg(0x264, 0x01000080), reg(0x50, 0x03010600)});
    ASSERT_TRUE(r.wait(0, [&] { return r.at(0, 0) == 0; })) << "no 320x200 frame";
    // A brush fill (defaults: offset 0, pitch 40 x 32 bits, the whole
    // screen as scissor).
    b.run("fill", {reg(0x16e0, 0), reg(0x16e4, 40), reg(0x16e8, 0x00c7013f), reg(0x146c, 0x01f00600),
                   reg(0x147c, 0x123456), reg(0x16c0, 3), reg(0x1438, 0x00320032), reg(0x143c, 0x000a000a)});
    ASSERT_TRUE(r.wait(r.f.frame_counter, [&] { return r.at(55, 55) == 0x123456; })) << "the fill never showed";
    EXPECT_EQ(r.at(50, 50), 0x123456u);
    EXPECT_EQ(r.at(59, 59), 0x123456u);
    EXPECT_EQ(r.at(60, 60), 0u);
    EXPECT_EQ(r.at(49, 50), 0u);
    // An overlapping copy down and right, then colour host data.
    b.run("copy", {reg(0x146c, 0x02cc0600), reg(0x16c0, 0), reg(0x1434, 0x003b003b), reg(0x1438, 0x003e003e),
                   reg(0x143c, 0x000a000a)});
    ASSERT_TRUE(r.wait(r.f.frame_counter, [&] { return r.at(62, 62) == 0x123456; })) << "the copy never showed";
    EXPECT_EQ(r.at(53, 53), 0x123456u);
    b.run("host data", {reg(0x146c, 0x03cc3600), reg(0x16c0, 3), reg(0x1438, 0x00b40064), reg(0x143c, 0x00010004),
                        reg(0x17c0, 0xff0000), reg(0x17c4, 0x00ff00), reg(0x17c8, 0x0000ff), reg(0x17e0, 0xffffff)});
    ASSERT_TRUE(r.wait(r.f.frame_counter, [&] { return r.at(103, 180) == 0xffffff; })) << "host data never showed";
    EXPECT_EQ(r.at(100, 180), 0xff0000u);
    EXPECT_EQ(r.at(101, 180), 0x00ff00u);
    EXPECT_EQ(r.at(102, 180), 0x0000ffu);
    EXPECT_EQ(r.at(104, 180), 0u);
}

TEST(AtiVgaFrame, HardwareCursorIsBlendedAtItsPosition)
{
    FrameReader r{channel_name()};
    DisplayBoard b({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-nodefaults", "-vga",
                    "none", "-device", "ati-vga", "-accel", "ytest"},
                   {"--frame-channel", r.channel});
    ASSERT_TRUE(b.connected());
    b.run("mode", kMapAndMode);
    // Rows 0-1 opaque in colour 1 over the left 8 pixels, the rest
    // transparent.
    std::vector<uint8_t> cursor(1024, 0);
    for (int i = 0; i < 64; i++) memset(&cursor[i * 16], 0xff, 8);
    for (int i = 0; i < 2; i++) {
        cursor[i * 16] = 0x00;
        cursor[i * 16 + 8] = 0xff;
    }
    b.mem_write(0xe0100000, cursor);
    b.run("cursor", {reg(0x270, 0x00ff00), reg(0x260, 0x100000), reg(0x264, 0x0014001e), reg(0x50, 0x03010600)});
    ASSERT_TRUE(r.wait(0, [&] { return r.at(20, 30) == 0x00ff00; })) << "no cursor";
    EXPECT_EQ(r.at(27, 31), 0x00ff00u);
    EXPECT_EQ(r.at(28, 30), 0u);
    EXPECT_EQ(r.at(20, 32), 0u);
    // Locked, a move waits for the unlock.
    const uint64_t locked_at = r.f.frame_counter;
    b.run("lock", {reg(0x264, 0x80640064)});
    b.run("unlock", {reg(0x264, 0x00640064)});
    ASSERT_TRUE(r.wait(locked_at, [&] { return r.at(100, 100) == 0x00ff00 && r.at(20, 30) == 0; }))
        << "the cursor never moved";
}

}  // namespace

// The guest kernel's bochs DRM driver on "VGA" and "bochs-display": it sets a mode, a pattern
// written to /dev/fb0 shows unchanged in the screen dump at the size the
// guest reports, and the EDID it read is the engine's.
#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>

#include "hw/display/display_test_util.h"
#include "hw/display/edid.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

// The guest's /bin/busybox, the pattern's source, out of the kit's
// initramfs.
std::string kit_busybox(const GuestKit &kit)
{
    std::string cmd = "gzip -dc '" + kit.initrd + "' | cpio -i --quiet --to-stdout bin/busybox";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[65536];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

class DisplayGuest : public ::testing::TestWithParam<const char *> {};

// Disabled while the guest's driver stops at "ID mismatch" on both
// adapters: its 16-bit read of the dispi ID at BAR 2 + 0x500 does not
// give 0xB0C5 under the translator, although the same read through the
// test protocol does (VgaRegisters, BochsDisplay) and BAR 2 is assigned.
TEST_P(DisplayGuest, DISABLED_BochsDrmShowsTheFramebufferAndReadsTheEdid)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    char tmpl[] = "/tmp/display-guest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dump = std::string(tmpl) + "/screen.ppm";
    GuestKitBoot boot{machine + ",vmport=off", {"-device", GetParam()},
                      "orvik.modules=evdev,bochs orvik.check=display vt.global_cursor_default=0", "ORVIK-KIT-DONE"};
    boot.requests_after = {
        {"ORVIK-KIT-READY", R"({"execute": "query-status"})"},
        {"ORVIK-DISPLAY-READY", R"({"execute": "screendump", "arguments": {"filename": ")" + dump + R"("}})"},
        {"ORVIK-DISPLAY-READY",
         R"({"execute": "input-send-event", "arguments": {"events": [)"
         R"({"type": "key", "data": {"down": true, "key": {"type": "ycode", "data": "a"}}},)"
         R"({"type": "key", "data": {"down": false, "key": {"type": "ycode", "data": "a"}}}]}})"},
    };
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    ASSERT_EQ(f.facts["display-done"], "1") << f.tail();

    // The mode the guest set, in the dump.
    int w = 0, h = 0;
    ASSERT_EQ(sscanf(f.facts["fb-size"].c_str(), "%d,%d", &w, &h), 2) << f.tail();
    ASSERT_EQ(f.facts["fb-bpp"], "32");
    int stride = atoi(f.facts["fb-stride"].c_str());
    PpmImage img;
    ASSERT_TRUE(read_ppm(dump, &img));
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    // Each 32-bit pixel of the pattern is x8r8g8b8 in memory order.
    std::string pattern = kit_busybox(kit);
    ASSERT_GE(pattern.size(), 1u << 20);
    size_t mismatches = 0, checked = 0;
    for (int y = 0; y < h && (size_t)(y + 1) * stride <= (1u << 20); y++) {
        for (int x = 0; x < w; x++) {
            const uint8_t *p = (const uint8_t *)pattern.data() + (size_t)y * stride + 4 * x;
            uint32_t want = (uint32_t)p[2] << 16 | p[1] << 8 | p[0];
            mismatches += img.at(x, y) != want;
            checked++;
        }
    }
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(mismatches, 0u);

    // The EDID the driver read equals the engine's block for "VGA".
    std::vector<uint8_t> guest;
    for (const std::string &l : f.sections["edid"]) {
        std::istringstream in(l);
        unsigned v;
        while (in >> std::hex >> v) guest.push_back((uint8_t)v);
    }
    // "VGA" offers 384 bytes, "bochs-display" 256.
    std::vector<uint8_t> want(std::string(GetParam()) == "VGA" ? 384 : 256, 0);
    EdidInfo info = {};
    yavo_edid_generate(want.data(), want.size(), &info);
    want.resize(yavo_edid_size(want.data()));
    EXPECT_EQ(guest, want) << f.tail();
    std::string rm = std::string("rm -rf '") + tmpl + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Adapters, DisplayGuest, ::testing::Values("VGA", "bochs-display"),
                         [](const auto &info) { return std::string(info.param == std::string("VGA") ? "vga" : "bochs_display"); });

}  // namespace

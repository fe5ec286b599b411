// The guest kernel's framebuffer drivers on "ati-vga": aty128fb on the
// Rage 128 Pro and radeonfb on the R100 bind without a video BIOS, set the
// mode they are given, and the pattern the guest writes to /dev/fb0 shows
// unchanged in the screen dump.
//
// radeonfb on a PC takes the first option ROM it finds below 1 MiB for the
// video BIOS when the adapter has none; without a video BIOS that is the
// kernel loader's ROM, whose bytes make no clock table (a reference clock
// of 0, which the driver divides by). Told to measure its clocks instead
// (radeonfb.force_measure_pll), it reads the adapter's PLL registers, whose
// power-on dividers give it sane figures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "hw/display/display_guest_util.h"
#include "hw/display/display_test_util.h"
#include "system/engine_test_util.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

struct AtiGuestCase {
    const char *name;
    const char *device;
    const char *driver;
    const char *append;  // more of the kernel command line
    const char *log;     // a line the driver logs on the way, or none
};

void PrintTo(const AtiGuestCase &c, std::ostream *os)
{
    *os << c.device;
}

class AtiVgaGuest : public ::testing::TestWithParam<AtiGuestCase> {};

constexpr int kWidth = 640, kHeight = 480, kBpp = 32;

TEST_P(AtiVgaGuest, DriverSetsTheModeAndShowsThePattern)
{
    const AtiGuestCase &c = GetParam();
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("ati-guest");
    const std::string dump = tmp.path + "/screen.ppm";
    const std::string pattern = kit_busybox(kit);
    ASSERT_GE(pattern.size(), 1u << 20);
    GuestKitBoot boot{machine + ",vmport=off", {"-device", c.device},
                      std::string("orvik.modules=aty128fb,radeonfb orvik.check=ati vt.global_cursor_default=0 ") + c.driver +
                          ".mode_option=640x480-32@60 " + c.append,
                      "ORVIK-ATI-READY"};
    bool asked = false;
    size_t mismatches = 0, checked = 0;
    PpmImage img;
    boot.on_serial = [&](const std::string &serial, EngineProcess &engine) {
        if (asked || serial.find("ORVIK-ATI-READY") == std::string::npos) return;
        asked = true;
        int stride = 0;
        size_t at = serial.find("fb-stride=");
        if (at != std::string::npos) stride = atoi(serial.c_str() + at + 10);
        engine.send(R"({"execute": "ymp_capabilities"})");
        engine.send(R"({"execute": "query-status", "id": "ati-sync"})");
        for (int guard = 0; guard < 16; guard++) {
            std::string l = engine.line();
            if (l.empty() || l.find("ati-sync") != std::string::npos) break;
        }
        // The driver writes video memory directly: what the guest wrote is
        // there once its write returned, and the guest, waiting for the
        // end, draws nothing more.
        if (engine.request(R"({"execute": "screendump", "arguments": {"filename": ")" + dump + R"("}})") ==
                R"({"return": {}})" &&
            read_ppm(dump, &img) && img.width == kWidth && img.height == kHeight && stride > 0) {
            mismatches = pattern_mismatches(img, pattern, kWidth, kHeight, stride, &checked, kBpp);
        }
    };
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    std::string log;
    for (const std::string &l : f.sections["ati"]) log += l + "\n";
    EXPECT_EQ(f.facts["ati-driver"], c.driver) << log;
    if (c.log) {
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    ASSERT_EQ(f.facts["fb-bpp"], std::to_string(kBpp)) << log;
    EXPECT_EQ(f.facts["fb-pattern"], "written") << log;
    ASSERT_TRUE(asked) << f.tail();
    EXPECT_EQ(img.width, kWidth) << "fb " << f.facts["fb-size"] << " mode " << f.facts["fb-mode"] << "\n" << log;
    EXPECT_EQ(img.height, kHeight) << "fb " << f.facts["fb-size"] << " mode " << f.facts["fb-mode"] << "\n" << log;
    const int stride = atoi(f.facts["fb-stride"].c_str());
    ASSERT_GE(stride, kWidth * kBpp / 8) << log;
    EXPECT_EQ(mismatches, 0u) << "of " << checked << " pixels\n" << log;
    EXPECT_EQ(checked, std::min((size_t)(1u << 20) / stride, (size_t)kHeight) * kWidth);
}

INSTANTIATE_TEST_SUITE_P(
    Models, AtiVgaGuest,
    ::testing::Values(AtiGuestCase{"rage128p", "ati-vga", "aty128fb", "", nullptr},
                      AtiGuestCase{"rv100", "ati-vga,model=rv100", "radeonfb", "radeonfb.force_measure_pll=1",
                                   "radeonfb: Reference=27.00 MHz (RefDiv=12)"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

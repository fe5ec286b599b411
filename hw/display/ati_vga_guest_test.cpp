// The guest kernel's aty128fb driver on "ati-vga" (the Rage 128 Pro): it
// binds without a video BIOS, and the mode it sets is what the screen dump
// shows. The R100 is not booted: the kit kernel's radeonfb, without a ROM
// of its own, takes the first option ROM below 1 MiB (the kernel loader's)
// for the video BIOS and divides by its PLL reference divider, 0; told to
// measure the PLL instead it reads PLL registers the adapter does not have
// and divides by zero again. Both end in an oops.
#include <gtest/gtest.h>

#include "hw/display/display_test_util.h"
#include "system/engine_test_util.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

struct AtiGuestCase {
    const char *name;
    const char *device;
    const char *driver;
    const char *append;  // more of the kernel command line
};

class AtiVgaGuest : public ::testing::TestWithParam<AtiGuestCase> {};

TEST_P(AtiVgaGuest, DriverBindsAndSetsAMode)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("ati-guest");
    const std::string dump = tmp.path + "/screen.ppm";
    GuestKitBoot boot{machine + ",vmport=off", {"-device", GetParam().device},
                      std::string("orvik.modules=aty128fb,radeonfb orvik.check=ati ") + GetParam().append,
                      "ORVIK-KIT-DONE"};
    bool asked = false;
    PpmImage img;
    boot.on_serial = [&](const std::string &serial, EngineProcess &engine) {
        if (asked || serial.find("ORVIK-ATI-READY") == std::string::npos) return;
        asked = true;
        engine.send(R"({"execute": "ymp_capabilities"})");
        engine.send(R"({"execute": "query-status", "id": "ati-sync"})");
        for (int guard = 0; guard < 16; guard++) {
            std::string l = engine.line();
            if (l.empty() || l.find("ati-sync") != std::string::npos) break;
        }
        if (engine.request(R"({"execute": "screendump", "arguments": {"filename": ")" + dump + R"("}})") ==
            R"({"return": {}})") {
            read_ppm(dump, &img);
        }
    };
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    ASSERT_TRUE(f.done) << f.tail();
    std::string log;
    for (const std::string &l : f.sections["ati"]) log += l + "\n";
    EXPECT_EQ(f.facts["ati-driver"], GetParam().driver) << log;
    ASSERT_FALSE(f.facts["fb-size"].empty()) << log;
    int fb_w = 0, fb_h = 0;
    sscanf(f.facts["fb-size"].c_str(), "%d,%d", &fb_w, &fb_h);
    // The visible mode, "U:640x480p-60" or the like; else the virtual size.
    int w = fb_w, h = fb_h;
    const std::string &mode = f.facts["fb-mode"];
    size_t colon = mode.find(':');
    if (colon != std::string::npos) sscanf(mode.c_str() + colon + 1, "%dx%d", &w, &h);
    EXPECT_GT(w, 0) << log;
    ASSERT_TRUE(asked) << f.tail();
    EXPECT_EQ(img.width, w) << "fb " << f.facts["fb-size"] << " mode " << mode << "\n" << log;
    EXPECT_EQ(img.height, h) << "fb " << f.facts["fb-size"] << " mode " << mode << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Models, AtiVgaGuest,
                         ::testing::Values(AtiGuestCase{"rage128p", "ati-vga", "aty128fb", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// Debian's OVMF drives "ramfb" as its graphics output: it writes the
// record "etc/ramfb", and the guest kit's kernel, started from fw_cfg,
// keeps drawing into that framebuffer with efifb, where the guest writes a
// pattern. Then the machine is stopped, and the screen dump must be the
// framebuffer's bytes in guest RAM, at the mode the kernel reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "hw/display/display_test_util.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(RamfbOvmf, FirmwareAndKernelDrawIntoGuestRam)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) {
        GTEST_SKIP() << "no Q35 board in this build";
    }
    const std::string code = "/usr/share/OVMF/OVMF_CODE_4M.fd", vars_template = "/usr/share/OVMF/OVMF_VARS_4M.fd";
    if (!std::filesystem::exists(code) || !std::filesystem::exists(vars_template)) {
        GTEST_SKIP() << "Debian's ovmf package is not installed";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("ramfb-ovmf");
    const std::string vars = tmp.path + "/vars.fd", ram = tmp.path + "/fb.bin", dump = tmp.path + "/dump.ppm";
    std::filesystem::copy_file(vars_template, vars);
    GuestKitBoot boot{machine + ",vmport=off",
                      {"-accel", "tcg", "-m", "512", "-vga", "none", "-device", "ramfb", "-drive",
                       "if=pflash,format=raw,readonly=on,file=" + code, "-drive", "if=pflash,format=raw,file=" + vars},
                      "orvik.check=fb-pattern",
                      "ORVIK-FB-PATTERN-DONE"};
    // Once the guest wrote its pattern to /dev/fb0 (check fb-pattern), the
    // kernel's log holds the framebuffer's address and mode: the machine is
    // stopped there, and its RAM and picture taken.
    uint64_t base = 0;
    int width = 0, height = 0, stride = 0;
    bool taken = false;
    std::string replies;
    boot.on_serial = [&](const std::string &serial, EngineProcess &engine) {
        if (taken || serial.find("ORVIK-FB-PATTERN-DONE") == std::string::npos) return;
        taken = true;
        std::smatch m;
        const std::regex fb_re("efifb: framebuffer at (0x[0-9a-f]+)");
        const std::regex mode_re("efifb: mode is (\\d+)x(\\d+)x32, linelength=(\\d+)");
        if (!std::regex_search(serial, m, fb_re)) return;
        base = strtoull(m[1].str().c_str(), nullptr, 16);
        if (!std::regex_search(serial, m, mode_re)) return;
        width = std::stoi(m[1]);
        height = std::stoi(m[2]);
        stride = std::stoi(m[3]);
        engine.request(R"({"execute": "ymp_capabilities"})");
        replies += engine.request(R"({"execute": "stop"})");
        replies += engine.request(R"({"execute": "pmemsave", "arguments": {"val": )" + std::to_string(base) +
                                  R"(, "size": )" + std::to_string((uint64_t)stride * height) + R"(, "filename": ")" +
                                  ram + R"("}})");
        replies += engine.request(R"({"execute": "screendump", "arguments": {"filename": ")" + dump + R"("}})");
    };
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    ASSERT_TRUE(taken) << f.tail();
    EXPECT_EQ(f.fact("fb-pattern"), "written") << f.tail();
    ASSERT_GT(width, 0) << "no efifb mode in the kernel log" << f.tail();
    EXPECT_EQ(replies, R"({"return": {}}{"return": {}}{"return": {}})");

    PpmImage img;
    ASSERT_TRUE(read_ppm(dump, &img));
    EXPECT_EQ(img.width, width);
    EXPECT_EQ(img.height, height);
    std::ifstream in(ram, std::ios::binary);
    std::string fb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(fb.size(), (size_t)stride * height);
    size_t differ = 0, lit = 0;
    for (int y = 0; y < img.height && y < height; y++) {
        for (int x = 0; x < img.width && x < width; x++) {
            const uint8_t *p = (const uint8_t *)fb.data() + (size_t)y * stride + (size_t)x * 4;
            uint32_t want = (uint32_t)p[2] << 16 | p[1] << 8 | p[0];
            if (img.at(x, y) != want) differ++;
            if (want) lit++;
        }
    }
    EXPECT_EQ(differ, 0u) << "pixels of the dump that differ from the framebuffer in RAM";
    EXPECT_GT(lit, 0u) << "nothing was drawn";
}

}  // namespace

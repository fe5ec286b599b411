// The guest kernel's bochs DRM driver on "VGA" and "bochs-display", its
// cirrus driver on "cirrus-vga" and its virtio_gpu driver on "virtio-vga":
// it sets a mode, a pattern written to /dev/fb0 shows unchanged in the
// screen dump at the size and depth the guest reports, and the EDID it read
// is the engine's (and passes edid-decode).
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "hw/display/display_guest_util.h"
#include "hw/display/display_test_util.h"
#include "hw/display/edid.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

// The bytes of an "od -tx1" section.
std::vector<uint8_t> section_bytes(const std::vector<std::string> &lines)
{
    std::vector<uint8_t> out;
    for (const std::string &l : lines) {
        std::istringstream in(l);
        unsigned v;
        while (in >> std::hex >> v) out.push_back((uint8_t)v);
    }
    return out;
}

// An adapter, its guest driver, the mode that driver sets without being
// told one, and the bytes of the EDID the engine offers it (0: none).
struct DisplayCase {
    const char *name;
    const char *device;
    const char *driver;
    int width, height, bpp;
    size_t edid_bytes;
};

void PrintTo(const DisplayCase &c, std::ostream *os)
{
    *os << c.device;
}

class DisplayGuest : public ::testing::TestWithParam<DisplayCase> {};

// The pages of the first MiB of video memory, read straight from BAR 0 at
// BAR0 with pmemsave into FILE, that differ from the pattern: they tell a
// picture the guest never put into video memory from one the display lost.
std::string vram_pages_differing(EngineProcess &engine, uint64_t bar0, const std::string &file,
                                 const std::string &pattern)
{
    char req[256];
    snprintf(req, sizeof req, R"({"execute": "pmemsave", "arguments": {"val": %llu, "size": 1048576, "filename": "%s"}})",
             (unsigned long long)bar0, file.c_str());
    std::string vram;
    if (engine.request(req) != R"({"return": {}})" || !guest_kit_read_file(file, &vram) || vram.size() != 1u << 20) {
        return "(video memory not read)";
    }
    std::string pages;
    for (size_t p = 0; p < 256; p++) {
        if (vram.compare(p * 4096, 4096, pattern, p * 4096, 4096) != 0) pages += " " + std::to_string(p);
    }
    return pages.empty() ? "none" : pages;
}

// The guest's bochs DRM driver finds the dispi ID through BAR 2 and sets
// 1280x800 from the EDID; the cirrus driver, which reads no EDID, sets its
// 1024x768 at 16 bits per pixel through the registers of BAR 1. The
// pattern goes to /dev/fb0 in one write: the kernel's fbdev emulation
// draws into a shadow buffer and copies to video memory only what each
// write's damage rectangle covers, and its rectangle of a write that lies
// in one line and ends exactly at the line's end is empty (with
// 4 KiB writes at a 5120-byte stride every fifth page never reaches video
// memory). The copy is done by a worker of the guest kernel after the write
// returned, so the dump is taken until it shows the pattern; video memory
// read directly says on failure whether the guest put the pixels there.
TEST_P(DisplayGuest, DrmShowsTheFramebufferAndReadsTheEdid)
{
    const DisplayCase &c = GetParam();
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("display-guest");
    const std::string dump = tmp.path + "/screen.ppm";
    const std::string pattern = kit_busybox(kit);
    ASSERT_GE(pattern.size(), 1u << 20);
    GuestKitBoot boot{machine + ",vmport=off", {"-device", c.device},
                      std::string("orvik.modules=evdev,") + c.driver +
                          " orvik.check=display vt.global_cursor_default=0", "ORVIK-KIT-DONE"};
    bool asked = false, seen = false;
    size_t mismatches = 0, checked = 0;
    int dumps = 0;
    std::string vram_pages;
    PpmImage img;
    boot.on_serial = [&](const std::string &serial, EngineProcess &engine) {
        if (asked || serial.find("ORVIK-DISPLAY-READY") == std::string::npos) return;
        asked = true;
        int w = 0, h = 0, stride = 0;
        size_t at = serial.find("fb-size=");
        if (at != std::string::npos) sscanf(serial.c_str() + at, "fb-size=%d,%d", &w, &h);
        at = serial.find("fb-stride=");
        if (at != std::string::npos) stride = atoi(serial.c_str() + at + 10);
        // BAR 0 is the first line of the device's resource file.
        uint64_t bar0 = 0;
        at = serial.find("\n0x", serial.find("ORVIK-BEGIN dmesg-drm"));
        if (at != std::string::npos) bar0 = strtoull(serial.c_str() + at + 1, nullptr, 16);
        engine.send(R"({"execute": "ymp_capabilities"})");
        engine.send(R"({"execute": "query-status", "id": "display-sync"})");
        for (int guard = 0; guard < 16; guard++) {
            std::string l = engine.line();
            if (l.empty() || l.find("display-sync") != std::string::npos) break;
        }
        const std::string request = R"({"execute": "screendump", "arguments": {"filename": ")" + dump + R"("}})";
        while (!seen && dumps < 500 && w > 0 && stride > 0) {
            dumps++;
            if (engine.request(request) != R"({"return": {}})" || !read_ppm(dump, &img)) break;
            if (img.width != w || img.height != h) continue;
            mismatches = pattern_mismatches(img, pattern, w, h, stride, &checked, c.bpp);
            seen = mismatches == 0;
        }
        if (!seen && bar0) vram_pages = vram_pages_differing(engine, bar0, tmp.path + "/vram.bin", pattern);
        engine.send(R"({"execute": "input-send-event", "arguments": {"events": [)"
                    R"({"type": "key", "data": {"down": true, "key": {"type": "ycode", "data": "a"}}},)"
                    R"({"type": "key", "data": {"down": false, "key": {"type": "ycode", "data": "a"}}}]}})");
    };
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    ASSERT_EQ(f.facts["display-done"], "1") << f.tail();

    // The mode the guest set, in the dump, showing the pattern.
    const int stride = c.width * c.bpp / 8;
    EXPECT_EQ(f.facts["fb-size"], std::to_string(c.width) + "," + std::to_string(c.height)) << f.tail();
    ASSERT_EQ(f.facts["fb-bpp"], std::to_string(c.bpp)) << f.tail();
    EXPECT_EQ(f.facts["fb-stride"], std::to_string(stride));
    EXPECT_EQ(img.width, c.width);
    EXPECT_EQ(img.height, c.height);
    // The guest's own framebuffer holds the pattern.
    EXPECT_EQ(f.facts["fb-readback"], "same") << f.tail();
    EXPECT_TRUE(seen) << mismatches << " pixels differ after " << dumps
                      << " dumps; video memory pages differing from the pattern: " << vram_pages;
    EXPECT_EQ(checked, std::min((size_t)(1u << 20) / stride, (size_t)c.height) * c.width);

    // The EDID the driver read equals the engine's block for the adapter.
    std::vector<uint8_t> guest = section_bytes(f.sections["edid"]);
    std::vector<uint8_t> want(c.edid_bytes, 0);
    if (c.edid_bytes) {
        EdidInfo info = {};
        yavo_edid_generate(want.data(), want.size(), &info);
        want.resize(yavo_edid_size(want.data()));
    }
    EXPECT_EQ(guest, want) << f.tail();
}

INSTANTIATE_TEST_SUITE_P(Adapters, DisplayGuest,
                         ::testing::Values(DisplayCase{"vga", "VGA", "bochs", 1280, 800, 32, 384},
                                           DisplayCase{"bochs_display", "bochs-display", "bochs", 1280, 800, 32, 256},
                                           DisplayCase{"cirrus", "cirrus-vga", "cirrus", 1024, 768, 16, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// virtio-vga with the guest's virtio_gpu driver: the 1280 x 800 head the
// device reports becomes the framebuffer, the pattern reaches the screen
// dump pixel for pixel through the GPU's transfers and flushes, and the
// connector's EDID is the device's and passes edid-decode.
TEST(VirtioGpuGuest, FramebufferShowsPixelExactAndEdidPasses)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("virtio-gpu-guest");
    const std::string dump = tmp.path + "/screen.ppm";
    GuestKitBoot boot{machine + ",vmport=off", {"-device", "virtio-vga"},
                      "orvik.modules=evdev orvik.check=virtio-gpu vt.global_cursor_default=0", "ORVIK-KIT-DONE"};
    std::string pattern = kit_busybox(kit);
    ASSERT_GE(pattern.size(), 1u << 20);
    // Once the guest has written the pattern, the dump is taken until it
    // shows it: the guest's driver flushes from a worker of its own, after
    // the write returned. The bound only stops a device that never shows it.
    bool seen = false;
    size_t last_mismatches = 0, checked = 0;
    int dumps = 0;
    PpmImage img;
    boot.on_serial = [&](const std::string &serial, EngineProcess &engine) {
        if (seen || dumps || serial.find("ORVIK-VGPU-READY") == std::string::npos) return;
        // The boot loop reads the engine's output on its own: negotiate and
        // read up to a reply of ours, then every answer is the next line.
        engine.send(R"({"execute": "ymp_capabilities"})");
        engine.send(R"({"execute": "query-status", "id": "vgpu-sync"})");
        for (int guard = 0; guard < 16; guard++) {
            std::string l = engine.line();
            if (l.empty() || l.find("vgpu-sync") != std::string::npos) break;
        }
        const std::string request = R"({"execute": "screendump", "arguments": {"filename": ")" + dump + R"("}})";
        while (!seen && dumps < 500) {
            dumps++;
            if (engine.request(request) != R"({"return": {}})" || !read_ppm(dump, &img)) break;
            if (img.width != 1280 || img.height != 800) continue;
            last_mismatches = pattern_mismatches(img, pattern, 1280, 800, 1280 * 4, &checked);
            seen = last_mismatches == 0;
        }
        engine.send(R"({"execute": "input-send-event", "arguments": {"events": [)"
                    R"({"type": "key", "data": {"down": true, "key": {"type": "ycode", "data": "a"}}},)"
                    R"({"type": "key", "data": {"down": false, "key": {"type": "ycode", "data": "a"}}}]}})");
    };
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    ASSERT_EQ(f.facts["vgpu-done"], "1") << f.tail();
    EXPECT_EQ(f.facts["fb-name"], "virtio_gpudrmfb") << f.tail();
    ASSERT_EQ(f.facts["fb-size"], "1280,800") << f.tail();
    ASSERT_EQ(f.facts["fb-bpp"], "32");
    EXPECT_EQ(f.facts["fb-stride"], "5120");
    EXPECT_EQ(img.width, 1280);
    EXPECT_EQ(img.height, 800);
    EXPECT_TRUE(seen) << last_mismatches << " pixels differ after " << dumps << " dumps";
    EXPECT_EQ(checked, (size_t)(1u << 20) / 5120 * 1280);

    // The device's EDID for head 0: the base block with 1280 x 800 preferred.
    std::vector<uint8_t> guest = section_bytes(f.sections["edid"]);
    std::vector<uint8_t> want(128, 0);
    EdidInfo info = {};
    info.prefx = 1280;
    info.prefy = 800;
    yavo_edid_generate(want.data(), want.size(), &info);
    EXPECT_EQ(guest, want) << f.tail();
    if (system("command -v edid-decode >/dev/null 2>&1") == 0 && !guest.empty()) {
        std::string path = tmp.path + "/edid.bin";
        FILE *out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fwrite(guest.data(), 1, guest.size(), out);
        fclose(out);
        FILE *p = popen(("edid-decode --check " + path + " 2>&1").c_str(), "r");
        std::string text;
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        int status = p ? pclose(p) : -1;
        EXPECT_EQ(WEXITSTATUS(status), 0) << text;
        EXPECT_NE(text.find("EDID conformity: PASS"), std::string::npos) << text;
    }
}

}  // namespace

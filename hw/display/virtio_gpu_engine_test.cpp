// The virtio GPU as a guest driver and a user see it, driven through the
// test protocol with the test-side virtio driver: the PCI identity and BAR
// layout of both carriers, the refusals of realize, the configuration
// space, tables of control commands with their answers (sizes, resources,
// backing lists up to the 16384-entry bound, host-memory cap, bounds), a
// frame that reaches the screen dump pixel for pixel, the VGA picture of
// "virtio-vga" before the driver binds a resource and after a reset.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "hw/display/virtio_gpu_test_util.h"

using namespace virtio_gpu_test;

namespace {

TEST(VirtioGpuEngine, IdentityAndBarLayoutOfBothCarriers)
{
    struct Case {
        const char *device;
        bool vga;
        uint32_t pci_class;
        uint32_t cap_bar;      // BAR of the virtio capabilities
        uint32_t common, isr, device_cfg, notify;
    } cases[] = {
        {"virtio-gpu-pci", false, 0x0380, 4, 0x0, 0x1000, 0x2000, 0x3000},
        {"virtio-vga", true, 0x0300, 2, 0x1000, 0x1800, 0x2000, 0x3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        Gpu g(std::string(c.device) + ",max_outputs=2", c.vga);
        ASSERT_TRUE(g.e.connected());
        // Modern only: 0x1040 + 16, revision 1, no legacy I/O BAR.
        EXPECT_EQ(g.e.cfg_read(kSlot, 0), 0x10501af4u);
        EXPECT_EQ(g.e.cfg_read(kSlot, 8) >> 16, c.pci_class);
        EXPECT_EQ(g.e.cfg_read(kSlot, 8) & 0xff, 1u);
        g.map();
        EXPECT_EQ(g.d.common_, c.common);
        EXPECT_EQ(g.d.isr_, c.isr);
        EXPECT_EQ(g.d.device_, c.device_cfg);
        EXPECT_EQ(g.d.notify_, c.notify);
        unsigned pos = g.e.cfg_read(kSlot, 0x34, "b");
        for (int guard = 0; pos && guard < 48; guard++) {
            if (g.e.cfg_read(kSlot, pos, "b") == 0x09 && g.e.cfg_read(kSlot, pos + 3, "b") == 1) {
                EXPECT_EQ(g.e.cfg_read(kSlot, pos + 4, "b"), c.cap_bar);
            }
            pos = g.e.cfg_read(kSlot, pos + 1, "b");
        }
        if (c.vga) {
            // 8 MiB of video memory in BAR 0; the dispi ID at BAR 2 + 0x500.
            g.d.cfg_write(0x10, 4, 0xffffffff);
            EXPECT_EQ(g.d.cfg_read(0x10, 4), 0xff800008u);
            g.d.cfg_write(0x10, 4, 0xfc000000);
            EXPECT_EQ(g.d.rd(2, 0xfe000500), 0xb0c5u);
        } else {
            EXPECT_EQ(g.d.cfg_read(0x10, 4), 0u);
        }
        // EDID offered; configuration: no event, two heads, no capsets.
        EXPECT_TRUE(g.d.device_features() & kEdid);
        EXPECT_EQ(g.d.rd(4, g.d.device_cfg(0)), 0u);
        EXPECT_EQ(g.d.rd(4, g.d.device_cfg(8)), 2u);
        EXPECT_EQ(g.d.rd(4, g.d.device_cfg(12)), 0u);
        EXPECT_EQ(g.d.rd(4, g.d.device_cfg(16)), 0u);
    }
}

TEST(VirtioGpuEngine, RealizeRefusals)
{
    const char *exe = getenv("ORVIK_EXE");
    ASSERT_NE(exe, nullptr);
    struct Case {
        const char *device;
        const char *message;  // empty: realizes
    } cases[] = {
        {"virtio-gpu-pci,max_outputs=16", ""},
        {"virtio-gpu-pci,max_outputs=17", "invalid max_outputs > 16"},
        {"virtio-gpu-pci,blob=on", "need rutabaga or udmabuf for blob resources"},
        {R"({"driver":"virtio-gpu-pci","max_outputs":1,"outputs":[{"name":"a"},{"name":"b"}]})",
         "invalid outputs > 1"},
        {R"({"driver":"virtio-gpu-pci","outputs":[{"name":"abcdefghijkl"}]})", ""},
        {R"({"driver":"virtio-gpu-pci","outputs":[{"name":"abcdefghijklm"}]})",
         "invalid output name 'abcdefghijklm' > 12"},
        {R"({"driver":"virtio-vga","max_outputs":2,"outputs":[{"name":"a"},{"name":"b","yres":600}]})",
         "must set both outputs[1].xres and outputs[1].yres"},
        {"virtio-gpu-pci,hostmem=3M", "hostmem must be a power of two"},
    };
    EngineTestDir tmp("virtio-gpu");
    std::string dir = tmp.path;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        // A device that realizes leaves an engine that quits when asked.
        std::string cmd = std::string(R"(printf '{"execute": "ymp_capabilities"}\n{"execute": "quit"}\n' | )") + exe +
                          " __engine --resource-dir " + dir +
                          " -- -machine pc-i440fx-11.1 -accel ytest -nodefaults -display none -device '" + c.device +
                          "' -ymp stdio 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        if (*c.message) {
            EXPECT_NE(out.find(std::string(": ") + c.message), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("orvik: "), std::string::npos) << out;
        }
    }
}

// One engine, one table: each step's answer depends on what the steps
// before it created.
TEST(VirtioGpuEngine, ControlCommandTable)
{
    Gpu g("virtio-gpu-pci");
    ASSERT_TRUE(g.e.connected());
    g.start();
    uint64_t page = g.backing(4096, 1);
    auto attach = [&](uint32_t id, std::vector<std::pair<uint64_t, uint32_t>> ents, uint32_t count) {
        Req r(kAttach);
        r.u32(id).u32(count);
        for (auto &e : ents) r.u64(e.first).u32(e.second).u32(0);
        return r;
    };
    struct Step {
        const char *what;
        Req req;
        uint32_t want;
        size_t split = 0;
    } steps[] = {
        {"short header", Req(kGetDisplayInfo).cut(23), kBadParameter},
        {"unknown command", Req(0x0999), kUnspec},
        {"capset info (3D)", Req(kCapsetInfo).u32(0).u32(0), kUnspec},
        {"3D context create", Req(0x0200).u32(0).u32(0), kUnspec},
        {"create id 0", create(0, 64, 64), kBadResource},
        {"create unknown format", create(1, 64, 64, 5), kBadParameter},
        {"create 39 bytes", create(7, 64, 64).cut(39), kBadParameter},
        {"unref of the 39-byte resource", Req(kUnref).u32(7).u32(0), kBadResource},
        {"create split over two descriptors", create(7, 64, 64), kOk, 30},
        {"create id 7 again", create(7, 16, 16), kBadResource},
        {"create 65536 x 65536 (2^34 bytes)", create(8, 65536, 65536), kOom},
        {"create a row too wide for any stride", create(8, 0x40000000, 0), kOom},
        {"create 8192 x 8192 (the cap)", create(8, 8192, 8192), kOom},
        {"create 8192 x 8191", create(8, 8192, 8191), kOk},
        {"unref it", Req(kUnref).u32(8).u32(0), kOk},
        {"unref it again", Req(kUnref).u32(8).u32(0), kBadResource},
        {"detach without backing", Req(kDetach).u32(7).u32(0), kUnspec},
        {"attach to no resource", attach(99, {{page, 4096}}, 1), kBadResource},
        {"attach an entry of length 0", attach(7, {{page, 0}}, 1), kUnspec},
        {"attach outside guest memory (one bounce page, then none)", attach(7, {{0x7ff000000000ull, 8192}}, 1),
         kUnspec},
        {"attach announcing more entries than sent", attach(7, {{page, 4096}}, 2), kUnspec},
        {"attach 16385 entries", attach(7, {}, 16385), kUnspec},
        {"set scanout without backing", Req(kSetScanout).u32(0).u32(0).u32(16).u32(16).u32(0).u32(7), kUnspec},
        {"attach one page", attach(7, {{page, 4096}}, 1), kOk},
        {"attach twice", attach(7, {{page, 4096}}, 1), kUnspec},
        {"transfer inside", rect_req(kTransfer, 0, 0, 64, 4).u64(0).u32(7).u32(0), kOk},
        {"transfer one pixel too wide", rect_req(kTransfer, 1, 0, 64, 4).u64(0).u32(7).u32(0), kBadParameter},
        {"transfer wrapping x", rect_req(kTransfer, 0xffffffc0, 0, 64, 4).u64(0).u32(7).u32(0), kBadParameter},
        {"transfer past the backing", rect_req(kTransfer, 0, 0, 64, 64).u64(0xfffff000).u32(7).u32(0), kOk},
        {"flush one pixel too tall", rect_req(kFlush, 0, 1, 64, 64).u32(7).u32(0), kBadParameter},
        {"flush on no head", rect_req(kFlush, 0, 0, 64, 64).u32(7).u32(0), kOk},
        {"flush of no resource", rect_req(kFlush, 0, 0, 1, 1).u32(9).u32(0), kBadResource},
        {"scanout 1 of one head", rect_req(kSetScanout, 0, 0, 16, 16).u32(1).u32(7), kBadScanout},
        {"scanout 15 wide", rect_req(kSetScanout, 0, 0, 15, 16).u32(0).u32(7), kBadParameter},
        {"scanout past the image", rect_req(kSetScanout, 49, 0, 16, 16).u32(0).u32(7), kBadParameter},
        {"scanout wrapping y", rect_req(kSetScanout, 0, 0xfffffff8, 16, 16).u32(0).u32(7), kBadParameter},
        {"scanout 16 wide", rect_req(kSetScanout, 48, 48, 16, 16).u32(0).u32(7), kOk},
        {"scanout of no resource", rect_req(kSetScanout, 0, 0, 16, 16).u32(0).u32(9), kBadResource},
        {"flush on the head", rect_req(kFlush, 0, 0, 64, 64).u32(7).u32(0), kOk},
        {"scanout off", rect_req(kSetScanout, 0, 0, 0, 0).u32(0).u32(0), kOk},
        {"blob create refused", Req(kCreateBlob).u32(9).u32(1).u32(0).u32(0).u64(0).u64(4096), kBadParameter},
        {"blob scanout refused", Req(kSetScanoutBlob).cut(96), kBadParameter},
        {"edid of head 3", Req(kGetEdid).u32(3).u32(0), kBadParameter},
        {"edid short", Req(kGetEdid).cut(28), kBadParameter},
        {"detach", Req(kDetach).u32(7).u32(0), kOk},
        {"detach again", Req(kDetach).u32(7).u32(0), kUnspec},
        {"transfer after detach", rect_req(kTransfer, 0, 0, 64, 4).u64(0).u32(7).u32(0), kUnspec},
        {"unref 7", Req(kUnref).u32(7).u32(0), kOk},
    };
    for (Step &s : steps) {
        SCOPED_TRACE(s.what);
        std::vector<uint8_t> resp = g.send(s.req, 24, s.split);
        EXPECT_EQ(le32(resp, 0), s.want);
    }
    // The largest backing list is read whole: 16384 entries of one page.
    ASSERT_EQ(g.answer(create(20, 32, 32)), kOk);
    std::vector<std::pair<uint64_t, uint32_t>> many(16384, {page, 4096});
    EXPECT_EQ(g.answer(attach(20, many, 16384)), kOk);
    EXPECT_EQ(g.answer(Req(kUnref).u32(20).u32(0)), kOk);
    // The engine is still serving, and answers in order.
    EXPECT_EQ(g.answer(Req(kGetDisplayInfo)), kOkDisplayInfo);
}

TEST(VirtioGpuEngine, AnswersCarryFencesDisplayInfoAndEdid)
{
    Gpu g(R"({"driver":"virtio-gpu-pci","max_outputs":3,"outputs":[{"name":"left"},{"name":"mid","xres":640,"yres":480}]})");
    ASSERT_TRUE(g.e.connected());
    g.start();
    // The fence id and context come back; the ring index does not.
    std::vector<uint8_t> r = g.send(Req(kCreate2d, 1, 0x1122334455667788ull, 9).u32(1).u32(2).u32(16).u32(16));
    EXPECT_EQ(le32(r, 0), kOk);
    EXPECT_EQ(le32(r, 4), 1u);
    EXPECT_EQ(le32(r, 8), 0x55667788u);
    EXPECT_EQ(le32(r, 12), 0x11223344u);
    EXPECT_EQ(le32(r, 16), 9u);
    EXPECT_EQ(r[20], 0);

    // Heads 0 (xres x yres) and 1 (from its output entry); head 2 dark.
    uint32_t used = 0;
    r = g.send(Req(kGetDisplayInfo), 408, 0, &used);
    EXPECT_EQ(used, 408u);
    EXPECT_EQ(le32(r, 0), kOkDisplayInfo);
    const uint32_t want[3][6] = {{0, 0, 1280, 800, 1, 0}, {0, 0, 640, 480, 1, 0}, {0, 0, 0, 0, 0, 0}};
    for (int head = 0; head < 3; head++) {
        for (int k = 0; k < 6; k++) EXPECT_EQ(le32(r, 24 + 24 * head + 4 * k), want[head][k]) << head << "," << k;
    }
    // A short answer buffer still gets what fits.
    r = g.send(Req(kGetDisplayInfo), 100, 0, &used);
    EXPECT_EQ(used, 100u);

    // EDID of head 0: named "left", 1280 x 800 preferred; head 2 unnamed.
    r = g.send(Req(kGetEdid).u32(0).u32(0), 1056, 0, &used);
    EXPECT_EQ(used, 1056u);
    EXPECT_EQ(le32(r, 0), kOkEdid);
    EXPECT_EQ(le32(r, 24), 1024u);
    const uint8_t header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
    EXPECT_TRUE(std::equal(header, header + 8, r.begin() + 32));
    std::string blob(r.begin() + 32, r.end());
    EXPECT_NE(blob.find("left"), std::string::npos);
    unsigned sum = 0;
    for (int i = 0; i < 128; i++) sum += r[32 + i];
    EXPECT_EQ(sum % 256, 0u);
    // Preferred mode in the first detailed timing: 1280 x 800.
    EXPECT_EQ(r[32 + 54 + 2] | (r[32 + 54 + 4] >> 4) << 8, 1280);
    EXPECT_EQ(r[32 + 54 + 5] | (r[32 + 54 + 7] >> 4) << 8, 800);
    r = g.send(Req(kGetEdid).u32(2).u32(0), 1056);
    EXPECT_EQ(le32(r, 0), kOkEdid);

    // The cursor queue returns its records with nothing written, short or not.
    for (size_t len : {56u, 20u}) {
        Req c(0x300);
        c.u32(0).u32(10).u32(20).u32(0).u32(1).u32(3).u32(4).u32(0);
        c.cut(len);
        uint64_t a = g.d.alloc(len);
        g.d.write_bytes(a, c.b);
        g.d.add_chain(g.cursor, {{a, (uint32_t)len, false}});
        g.d.kick(g.cursor);
        auto u = g.d.wait_used(g.cursor, 1);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].len, 0u);
    }

    // Events: clearing 0 changes nothing; the configuration is read-only.
    g.d.wr(4, g.d.device_cfg(4), 0);
    EXPECT_EQ(g.d.rd(4, g.d.device_cfg(0)), 0u);
    g.d.wr(4, g.d.device_cfg(8), 7);
    EXPECT_EQ(g.d.rd(4, g.d.device_cfg(8)), 3u);
}

// The picture: virtio-vga shows its VGA until a resource is bound, then the
// resource's pixels exactly as transferred, and the VGA again after a reset.
TEST(VirtioGpuEngine, FrameReachesTheScreenDumpPixelExact)
{
    Gpu g("virtio-vga", true);
    ASSERT_TRUE(g.e.connected());
    g.start();
    EngineTestDir tmp("virtio-gpu");
    std::string dir = tmp.path;
    const std::string dump = dir + "/screen.ppm";
    // A 640 x 480 VBE mode through the dispi registers at BAR 2 + 0x500.
    const uint16_t dispi[][2] = {{1, 640}, {2, 480}, {3, 32}, {4, 0x41}};
    for (auto &r : dispi) g.d.wr(2, 0xfe000500 + 2 * r[0], r[1]);
    // Palette access off (attribute index bit 5) so the VGA shows the mode:
    // the read of port 0x3DA (BAR 2 + 0x41A) puts the flip-flop on the index.
    g.d.rd(1, 0xfe00041a);
    g.d.wr(1, 0xfe000400, 0x20);
    PpmImage img;
    ASSERT_EQ(g.screendump(dump), R"({"return": {}})");
    ASSERT_TRUE(read_ppm(dump, &img));
    EXPECT_EQ(img.width, 640);
    EXPECT_EQ(img.height, 480);

    const uint32_t w = 80, h = 48, stride = w * 4;
    uint64_t back = g.backing(stride * h, 3);
    ASSERT_EQ(g.answer(create(5, w, h)), kOk);
    ASSERT_EQ(g.answer(Req(kAttach).u32(5).u32(2).u64(back).u32(stride * 20).u32(0).u64(back + stride * 20).u32(
                  stride * (h - 20)).u32(0)),
              kOk);
    // Rows 0-23 whole, then a 30-pixel window of rows 24-47 at x 10
    // (copied row by row, the source advancing by the image stride).
    ASSERT_EQ(g.answer(rect_req(kTransfer, 0, 0, w, 24).u64(0).u32(5).u32(0)), kOk);
    ASSERT_EQ(g.answer(rect_req(kTransfer, 10, 24, 30, 24).u64(24 * stride + 40).u32(5).u32(0)), kOk);
    ASSERT_EQ(g.answer(rect_req(kSetScanout, 0, 0, w, h).u32(0).u32(5)), kOk);
    ASSERT_EQ(g.answer(rect_req(kFlush, 0, 0, w, h).u32(5).u32(0)), kOk);
    ASSERT_EQ(g.screendump(dump), R"({"return": {}})");
    ASSERT_TRUE(read_ppm(dump, &img));
    ASSERT_EQ(img.width, (int)w);
    ASSERT_EQ(img.height, (int)h);
    std::vector<uint8_t> src = g.d.read_bytes(back, stride * h);
    size_t bad = 0;
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            bool copied = y < 24 || (x >= 10 && x < 40);
            const uint8_t *p = src.data() + y * stride + 4 * x;
            uint32_t want = copied ? ((uint32_t)p[2] << 16 | p[1] << 8 | p[0]) : 0;
            bad += img.at((int)x, (int)y) != want;
        }
    }
    EXPECT_EQ(bad, 0u);

    // A device reset drops the resources and gives head 0 back to the VGA.
    g.d.set_status(0);
    ASSERT_EQ(g.screendump(dump), R"({"return": {}})");
    ASSERT_TRUE(read_ppm(dump, &img));
    EXPECT_EQ(img.width, 640);
    EXPECT_EQ(img.height, 480);
    EXPECT_EQ(g.e.quit(), 0);
}

}  // namespace

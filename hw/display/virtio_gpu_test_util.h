// Test support for the virtio GPU: requests of the control queue built
// word by word, and a GPU on the PC board driven through the test protocol
// by the test-side virtio driver of hw/virtio.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "hw/display/display_test_util.h"
#include "hw/input/input_engine_util.h"
#include "hw/virtio/virtio_test_driver.h"

namespace virtio_gpu_test {

using virtio_test::Buf;
using virtio_test::Driver;
using virtio_test::Queue;

inline constexpr int kSlot = 4;
inline constexpr uint64_t kVersion1 = 1ull << 32;
inline constexpr uint64_t kEdid = 1ull << 1;

enum : uint32_t {
    kGetDisplayInfo = 0x100,
    kCreate2d = 0x101,
    kUnref = 0x102,
    kSetScanout = 0x103,
    kFlush = 0x104,
    kTransfer = 0x105,
    kAttach = 0x106,
    kDetach = 0x107,
    kCapsetInfo = 0x108,
    kGetEdid = 0x10a,
    kCreateBlob = 0x10c,
    kSetScanoutBlob = 0x10d,
    kOk = 0x1100,
    kOkDisplayInfo = 0x1101,
    kOkEdid = 0x1104,
    kUnspec = 0x1200,
    kOom = 0x1201,
    kBadScanout = 0x1202,
    kBadResource = 0x1203,
    kBadParameter = 0x1205,
};

// A request under construction: the 24-byte header, then 32/64-bit words.
struct Req {
    std::vector<uint8_t> b;
    explicit Req(uint32_t type, uint32_t flags = 0, uint64_t fence = 0, uint32_t ctx = 0)
    {
        u32(type).u32(flags).u64(fence).u32(ctx).u32(0x77);  // ring_idx and padding
    }
    Req &u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
        return *this;
    }
    Req &u64(uint64_t v) { return u32((uint32_t)v).u32((uint32_t)(v >> 32)); }
    Req &cut(size_t n)
    {
        b.resize(n);
        return *this;
    }
};

inline uint32_t le32(const std::vector<uint8_t> &v, size_t at)
{
    if (v.size() < at + 4) return ~0u;
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | (uint32_t)v[at + 3] << 24;
}

inline Req create(uint32_t id, uint32_t w, uint32_t h, uint32_t format = 2)
{
    return std::move(Req(kCreate2d).u32(id).u32(format).u32(w).u32(h));
}
inline Req rect_req(uint32_t type, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    return std::move(Req(type).u32(x).u32(y).u32(w).u32(h));
}

// The device option at the test's slot (key=value or JSON form).
inline std::string with_slot(const std::string &device)
{
    if (device[0] == '{') return R"({"addr":")" + std::to_string(kSlot) + R"(",)" + device.substr(1);
    return device + ",addr=" + std::to_string(kSlot);
}

struct Gpu {
    InputEngine e;
    Driver d;
    Queue ctrl, cursor;
    bool vga;
    Gpu(const std::string &device, bool is_vga = false)
        : e({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-vga", "none", "-nodefaults",
             "-display", "none", "-device", with_slot(device)}),
          d([this](const std::string &s) { return e.cmd(s); }, kSlot << 3), vga(is_vga)
    {
    }
    void map()
    {
        d.map_bars();
        if (vga) {
            // Video memory in BAR 0, the virtio registers in the 64-bit BAR 2,
            // MSI-X in BAR 4.
            d.cfg_write(0x10, 4, 0xfc000000);
            d.cfg_write(0x18, 4, 0xfe000000);
            d.cfg_write(0x1c, 4, 0);
            d.cfg_write(0x20, 4, 0xfebf0000);
        }
    }
    void start()
    {
        map();
        ASSERT_EQ(d.init_modern(kVersion1 | kEdid), kVersion1 | kEdid);
        ctrl = d.setup_queue(0);
        cursor = d.setup_queue(1);
        d.driver_ok();
    }
    // Sends REQ (split into two descriptors at SPLIT when non-zero) with a
    // RESP_LEN-byte answer buffer; the answer and the used length.
    std::vector<uint8_t> send(const Req &req, size_t resp_len = 24, size_t split = 0, uint32_t *used_len = nullptr)
    {
        uint64_t a = d.alloc(req.b.size() ? req.b.size() : 1);
        if (!req.b.empty()) d.write_bytes(a, req.b);
        uint64_t r = d.alloc(resp_len);
        d.fill(r, resp_len, 0);
        std::vector<Buf> bufs;
        if (split && split < req.b.size()) {
            bufs = {{a, (uint32_t)split, false}, {a + split, (uint32_t)(req.b.size() - split), false}};
        } else {
            bufs = {{a, (uint32_t)req.b.size(), false}};
        }
        bufs.push_back({r, (uint32_t)resp_len, true});
        d.add_chain(ctrl, bufs);
        d.kick(ctrl);
        auto used = d.wait_used(ctrl, 1);
        EXPECT_EQ(used.size(), 1u);
        if (used_len) *used_len = used.empty() ? ~0u : used[0].len;
        return d.read_bytes(r, resp_len);
    }
    uint32_t answer(const Req &req) { return le32(send(req), 0); }
    // Guest memory with BYTES bytes of PATTERN.
    uint64_t backing(size_t bytes, uint8_t seed)
    {
        uint64_t a = d.alloc(bytes, 4096);
        std::vector<uint8_t> v(bytes);
        for (size_t i = 0; i < bytes; i++) v[i] = (uint8_t)(i * 7 + seed + (i >> 8));
        d.write_bytes(a, v);
        return a;
    }
    std::string screendump(const std::string &path)
    {
        return e.ymp().request(R"({"execute": "screendump", "arguments": {"filename": ")" + path + R"("}})");
    }
};

}  // namespace virtio_gpu_test

// virtio-iommu-pci as a guest driver sees it, through the test protocol on
// the i440FX board: the request protocol (attach, detach, map, unmap,
// probe, their errors) as a table of requests and answers, and the
// translation of a virtio-rng-pci behind it (bypass, mapped DMA, faults).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Buf;
using virtio_test::Driver;
using virtio_test::Queue;

namespace {

// Builds virtio-iommu requests byte by byte, sends them through a small guest driver and compares
// the status and length that come back. The fixture boots one board with the IOMMU, an rng and an
// rtc; init_iommu() must run before send(), since it sets up the request queue and the one
// response buffer that send() reuses. The translation tests run a second driver for the rng beside
// the first and watch where its writes land. Faults show up on the event queue, which needs a
// buffer before the access that causes them.
constexpr int kIommuDevfn = 4 << 3, kRngDevfn = 5 << 3, kRtcDevfn = 6 << 3;
constexpr uint64_t kVersion1 = 1ull << 32, kBypassConfig = 1ull << 6;
constexpr uint8_t kOk = 0, kUnsupp = 2, kDevErr = 3, kInval = 4, kRange = 5, kNoent = 6;
constexpr uint8_t kAttach = 1, kDetach = 2, kMap = 3, kUnmap = 4, kProbe = 5;

// Little-endian whatever the host: 0x1234 is stored as 34 12 00 00. The vector must already reach
// off + 4, as the index is not checked.
void put32(std::vector<uint8_t> &v, size_t off, uint32_t x)
{
    for (int i = 0; i < 4; i++) v[off + i] = (uint8_t)(x >> (8 * i));
}
void put64(std::vector<uint8_t> &v, size_t off, uint64_t x)
{
    for (int i = 0; i < 8; i++) v[off + i] = (uint8_t)(x >> (8 * i));
}
// Starts at the highest byte, so the byte at off ends up lowest, the reverse of put64().
uint64_t get64(const std::vector<uint8_t> &v, size_t off)
{
    uint64_t x = 0;
    for (int i = 7; i >= 0; i--) x = x << 8 | v[off + i];
    return x;
}

// The domain is at byte 4, the endpoint at 8, the flags at 12, and the last four bytes stay zero.
// The endpoint is the PCI requester id, on bus 0 the same as the devfn: 5 << 3 = 0x28 for the rng.
std::vector<uint8_t> attach(uint32_t dom, uint32_t ep, uint32_t flags = 0)
{
    std::vector<uint8_t> r(20, 0);
    r[0] = kAttach;
    put32(r, 4, dom);
    put32(r, 8, ep);
    put32(r, 12, flags);
    return r;
}
// Shares the layout of attach; with the default flags the bytes from 12 on are zero.
std::vector<uint8_t> detach(uint32_t dom, uint32_t ep)
{
    std::vector<uint8_t> r = attach(dom, ep);
    r[0] = kDetach;
    return r;
}
// The end is inclusive: 0x1000 to 0x1fff is one 4 KiB page, and ~0 as the end reaches the top of
// the address space. Flags 3 allow reading and writing, 1 only reading.
std::vector<uint8_t> map(uint32_t dom, uint64_t start, uint64_t end, uint64_t phys, uint32_t flags = 3)
{
    std::vector<uint8_t> r(36, 0);
    r[0] = kMap;
    put32(r, 4, dom);
    put64(r, 8, start);
    put64(r, 16, end);
    put64(r, 24, phys);
    put32(r, 32, flags);
    return r;
}
std::vector<uint8_t> unmap(uint32_t dom, uint64_t start, uint64_t end)
{
    std::vector<uint8_t> r(28, 0);
    r[0] = kUnmap;
    put32(r, 4, dom);
    put64(r, 8, start);
    put64(r, 16, end);
    return r;
}
// Only the first 8 bytes carry data; the other 64 are reserved and stay zero.
std::vector<uint8_t> probe(uint32_t ep)
{
    std::vector<uint8_t> r(72, 0);
    r[0] = kProbe;
    put32(r, 4, ep);
    return r;
}

class VirtioIommuEngine : public VirtioEngineFixture {
protected:
    // The extra text is pasted into the JSON object behind the address, so it must begin with a
    // comma. The rng needs iommu_platform=on for its DMA to go through the IOMMU.
    bool boot(const std::string &extra_iommu = "")
    {
        return start({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-accel",
                      "ytest", "-vga", "none", "-nodefaults", "-m", "128", "-device",
                      "{\"driver\": \"virtio-iommu-pci\", \"addr\": \"4\"" + extra_iommu + "}", "-device",
                      "virtio-rng-pci,addr=5,disable-legacy=on,iommu_platform=on", "-device",
                      "virtio-rtc-pci,addr=6"});
    }
    void init_iommu(Driver &d)
    {
        // These windows must not overlap those of the rng driver, which lie at 0xc100, 0xfebf4000
        // and 0xfe100000.
        d.map_bars(0xc000, 0xfebf0000, 0xfe000000);
        d.init_modern(kVersion1 | kBypassConfig);
        req_ = d.setup_queue(0);
        ev_ = d.setup_queue(1);
        d.driver_ok();
        resp_ = d.alloc(1024, 16);
    }
    // Sends one request; returns the status byte and the used length.
    std::pair<uint8_t, uint32_t> send(Driver &d, const std::vector<uint8_t> &r, uint32_t resp_len = 4)
    {
        uint64_t in = d.alloc(r.size(), 16);
        d.write_bytes(in, r);
        // The filler keeps a status byte the device never wrote from reading as 0, which would
        // pass for success.
        d.fill(resp_, 1024, 0xee);
        d.add_chain(req_, {{in, (uint32_t)r.size(), false}, {resp_, resp_len, true}});
        d.kick(req_);
        auto used = d.wait_used(req_, 1);
        // 0xff is none of the expected status codes, so a request that is not answered fails the
        // caller's comparison.
        if (used.size() != 1) return {0xff, 0};
        uint32_t len = used[0].len;
        // The status sits in the last four bytes written, not at a fixed place. A probe with 516
        // bytes has it at offset 512, a plain 4-byte answer at offset 0.
        uint64_t status_at = len >= 4 ? resp_ + len - 4 : resp_;
        return {(uint8_t)d.rd(1, status_at), len};
    }
    Queue req_, ev_;
    uint64_t resp_ = 0;
};

// Requests and their answers, in order, on one device: the rng endpoint
// is requester id 0x28, the rtc 0x30.
TEST_F(VirtioIommuEngine, RequestTable)
{
    ASSERT_TRUE(boot()) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kIommuDevfn);
    init_iommu(d);
    struct Case {
        const char *what;
        std::vector<uint8_t> req;
        uint8_t status;
        uint32_t resp_len = 4;
    };
    std::vector<uint8_t> bad_type(20, 0);
    bad_type[0] = 9;
    // Twenty bytes end in the middle of the end address, so the request has a valid type but not
    // all its fields.
    std::vector<uint8_t> short_map = map(1, 0, 0xfff, 0);
    short_map.resize(20);
    // The rows build on each other and cannot be reordered. The unmap up to 0x17ff would split the
    // page at 0x1000 and is refused, so the next row still has both mappings to remove. The
    // refused move to domain 5 takes the rng out of domain 1 all the same; that was its last
    // endpoint, so the map after it finds no domain. The last two rows show that the room for the
    // answer is checked before the endpoint is looked up.
    const Case cases[] = {
        {"unknown type", bad_type, kUnsupp},
        {"attach with unknown flags", attach(1, 0x28, 2), kInval},
        {"attach of no device", attach(1, 0x1234), kNoent},
        {"attach", attach(1, 0x28), kOk},
        {"map", map(1, 0x1000, 0x1fff, 0x100000), kOk},
        {"overlapping map", map(1, 0x1800, 0x27ff, 0x200000), kInval},
        {"map whose start exceeds its end", map(1, 0x9000, 0x8000, 0), kInval},
        {"map with unknown flags", map(1, 0x9000, 0x9fff, 0, 8), kInval},
        {"map in no domain", map(7, 0x9000, 0x9fff, 0), kNoent},
        {"short map", short_map, kInval},
        {"adjacent map", map(1, 0x2000, 0x2fff, 0x300000), kOk},
        {"unmap cutting a mapping", unmap(1, 0, 0x17ff), kRange},
        {"unmap of the whole space", unmap(1, 0, ~0ull), kOk},
        {"unmap of nothing", unmap(1, 0x1000, 0x1fff), kOk},
        {"whole-space map", map(1, 0, ~0ull, 0), kOk},
        {"unmap in no domain", unmap(9, 0, 0xfff), kNoent},
        {"rtc into domain 5", attach(5, 0x30), kOk},
        {"rng moves to domain 5 with bypass", attach(5, 0x28, 1), kInval},
        {"domain 1 went with its last endpoint", map(1, 0, 0xfff, 0), kNoent},
        {"rng into a bypass domain", attach(6, 0x28, 1), kOk},
        {"map in a bypass domain", map(6, 0, 0xfff, 0), kInval},
        {"detach from another domain", detach(5, 0x28), kInval},
        {"detach", detach(6, 0x28), kOk},
        {"detach again", detach(6, 0x28), kNoent},
        {"probe of no device", probe(0x1234), kNoent, 516},
        {"probe answer that does not fit", probe(0x1234), kDevErr},
    };
    for (const Case &c : cases) {
        auto [status, len] = send(d, c.req, c.resp_len);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(len, c.resp_len) << c.what;
    }
    // Probe: 512 bytes of properties, then the tail.
    auto [st, len] = send(d, probe(0x28), 516);
    EXPECT_EQ(st, kOk);
    EXPECT_EQ(len, 516u);
    // No room for the properties: DEVERR in the 4-byte tail.
    auto [st2, len2] = send(d, probe(0x28), 64);
    EXPECT_EQ(st2, kDevErr);
    EXPECT_EQ(len2, 4u);
    EXPECT_EQ(d.status() & virtio_test::kNeedsReset, 0);

    // A bypass value other than 0 or 1 breaks the device.
    d.wr(1, d.device_cfg(36), 2);
    EXPECT_NE(d.status() & virtio_test::kNeedsReset, 0);
    std::string out = stop_engine();
    EXPECT_NE(out.find("invalid config.bypass value '2'"), std::string::npos) << out;
}

TEST_F(VirtioIommuEngine, ConfigurationAndProbedRegions)
{
    ASSERT_TRUE(boot(", \"aw-bits\": 48, \"granule\": \"64k\", \"reserved-regions\": "
                     "[\"0xfee00000:0xfeefffff:1\", \"0x10000:0x1ffff:0\"]"))
        << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kIommuDevfn);
    init_iommu(d);
    // A 64k granule leaves the low 16 bits of the page size mask clear and sets all above.
    EXPECT_EQ(d.rd(8, d.device_cfg(0)), ~0xffffull);
    // The last input address that 48 address bits allow.
    EXPECT_EQ(d.rd(8, d.device_cfg(16)), (1ull << 48) - 1);
    EXPECT_EQ(d.rd(4, d.device_cfg(28)), 0xffffffffu);
    // The size of the property area. The status follows it, hence the 516 bytes given to a probe.
    EXPECT_EQ(d.rd(4, d.device_cfg(32)), 512u);
    EXPECT_EQ(d.rd(1, d.device_cfg(36)), 1u);
    auto [st, len] = send(d, probe(0x28), 516);
    ASSERT_EQ(st, kOk);
    ASSERT_EQ(len, 516u);
    // Room for three properties of 24 bytes each: a 4-byte header and 20 bytes of value.
    std::vector<uint8_t> props = d.read_bytes(resp_, 72);
    // In address order: the reserved range, then the MSI window.
    EXPECT_EQ(props[0], 1);
    // The length leaves out the header, so the second property starts at 4 + 20 = 24 and its
    // subtype is at 28. The command line names the two regions in the opposite order, which shows
    // the sorting.
    EXPECT_EQ(props[2], 20);
    EXPECT_EQ(props[4], 0);
    EXPECT_EQ(get64(props, 8), 0x10000u);
    EXPECT_EQ(get64(props, 16), 0x1ffffu);
    EXPECT_EQ(props[28], 1);
    EXPECT_EQ(get64(props, 32), 0xfee00000u);
    EXPECT_EQ(get64(props, 40), 0xfeefffffu);
    EXPECT_EQ(props[48], 0);  // no third property
}

TEST_F(VirtioIommuEngine, RealizeErrors)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-device", "virtio-iommu-pci,aw-bits=31"}, "aw-bits must be within [32,64]"},
        {{"-device", "{\"driver\": \"virtio-iommu-pci\", \"reserved-regions\": [\"0x1000:0x1fff:2\"]}"},
         "reserved region 0 has an invalid type"},
        {{"-device", "pci-bridge,id=br,chassis_nr=1", "-device", "virtio-iommu-pci,bus=br,addr=1"},
         "virtio-iommu-pci must be plugged on the root bus"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-machine", "pc-i440fx-11.1", "-accel", "ytest", "-vga", "none",
                                         "-nodefaults"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The result is not checked, because start-up is meant to fail; the message is in the
        // output collected at exit.
        start(args);
        std::string out = wait_engine_exit();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.message << "\n[" << out << "]";
        restart();
    }
}

// The rng's DMA: straight to memory before any attach (boot bypass), then
// through its domain's mappings, and a fault record for a write to a
// read-only mapping.
TEST_F(VirtioIommuEngine, TranslationOfAnEndpoint)
{
    ASSERT_TRUE(boot()) << errors_;
    Driver io([this](const std::string &s) { return cmd(s); }, kIommuDevfn);
    init_iommu(io);
    Driver rng([this](const std::string &s) { return cmd(s); }, kRngDevfn);
    rng.alloc(16 << 20);  // its own memory, above the IOMMU driver's
    rng.map_bars(0xc100, 0xfebf4000, 0xfe100000);
    // Bit 33 is the access-platform feature: with it the rng's ring and buffer addresses are
    // subject to translation.
    ASSERT_EQ(rng.init_modern(kVersion1 | 1ull << 33), kVersion1 | 1ull << 33);
    Queue q = rng.setup_queue(0);
    rng.driver_ok();

    uint64_t buf = rng.alloc(64, 64);
    rng.fill(buf, 64, 0);
    rng.add_chain(q, {{buf, 64, true}});
    rng.kick(q);
    ASSERT_EQ(rng.wait_used(q, 1).size(), 1u);
    // 64 random bytes are all zero so rarely that any nonzero content proves the write.
    EXPECT_NE(rng.read_bytes(buf, 64), std::vector<uint8_t>(64, 0));

    // Attached: RAM identity-mapped (the rings), an IOVA window onto a
    // separate buffer, a read-only window.
    uint64_t target = rng.alloc(4096, 4096);
    uint64_t ro = rng.alloc(4096, 4096);
    rng.fill(target, 4096, 0);
    rng.fill(ro, 4096, 0);
    EXPECT_EQ(send(io, attach(1, 0x28)).first, kOk);
    // Attaching ends the bypass, so the rings need this mapping before the next kick. It covers
    // the 128 MiB of RAM, each address onto itself.
    EXPECT_EQ(send(io, map(1, 0, (128ull << 20) - 1, 0)).first, kOk);
    EXPECT_EQ(send(io, map(1, 0x40000000, 0x40000fff, target)).first, kOk);
    EXPECT_EQ(send(io, map(1, 0x50000000, 0x50000fff, ro, 1)).first, kOk);
    // 0x40000010 is 0x10 into the window and must land at target + 16, so the 16 bytes before it
    // stay zero.
    rng.add_chain(q, {{0x40000010, 32, true}});
    rng.kick(q);
    ASSERT_EQ(rng.wait_used(q, 1).size(), 1u);
    EXPECT_EQ(rng.read_bytes(target, 16), std::vector<uint8_t>(16, 0));
    EXPECT_NE(rng.read_bytes(target + 16, 32), std::vector<uint8_t>(32, 0));

    uint64_t ev = io.alloc(24, 8);
    io.fill(ev, 24, 0xee);
    // The buffer must be queued before the faulting access, or the device has nowhere to put the
    // record.
    io.add_chain(ev_, {{ev, 24, true}});
    io.kick(ev_);
    rng.add_chain(q, {{0x50000000, 32, true}});
    rng.kick(q);
    auto faults = io.wait_used(ev_, 1);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].len, 24u);
    std::vector<uint8_t> rec = io.read_bytes(ev, 24);
    EXPECT_EQ(rec[0], 2);                        // mapping fault
    EXPECT_EQ(rec[4] | rec[5] << 8, 0x102);      // write, address valid
    EXPECT_EQ(rec[8], 0x28);                     // the rng
    EXPECT_EQ(get64(rec, 16), 0x50000000u);
    // The refused write must also leave the page behind the mapping untouched.
    EXPECT_EQ(rng.read_bytes(ro, 32), std::vector<uint8_t>(32, 0));
}

}  // namespace

namespace {

// Without boot bypass a device nobody attached has no DMA: its first ring
// access is reported as a fault of an unknown endpoint.
TEST_F(VirtioIommuEngine, UnknownEndpointFaultsWithoutBootBypass)
{
    ASSERT_TRUE(boot(", \"boot-bypass\": false")) << errors_;
    Driver io([this](const std::string &s) { return cmd(s); }, kIommuDevfn);
    init_iommu(io);
    EXPECT_EQ(io.rd(1, io.device_cfg(36)), 0u);
    uint64_t ev = io.alloc(24, 8);
    io.add_chain(ev_, {{ev, 24, true}});
    io.kick(ev_);
    Driver rng([this](const std::string &s) { return cmd(s); }, kRngDevfn);
    rng.alloc(16 << 20);
    rng.map_bars(0xc100, 0xfebf4000, 0xfe100000);
    rng.init_modern(kVersion1 | 1ull << 33);
    Queue q = rng.setup_queue(0);
    rng.driver_ok();
    uint64_t buf = rng.alloc(64, 64);
    rng.fill(buf, 64, 0);
    rng.add_chain(q, {{buf, 64, true}});
    rng.kick(q);
    // Waits on the IOMMU's event queue, as the rng cannot complete a buffer: its used ring is
    // behind the same blocked DMA.
    auto faults = io.wait_used(ev_, 1);
    ASSERT_EQ(faults.size(), 1u);
    std::vector<uint8_t> rec = io.read_bytes(ev, 24);
    EXPECT_EQ(rec[0], 0);                    // unknown endpoint
    EXPECT_EQ(rec[4] | rec[5] << 8, 0x100);  // address valid
    EXPECT_EQ(rec[8], 0x28);
    EXPECT_EQ(rng.read_bytes(buf, 64), std::vector<uint8_t>(64, 0));
}

}  // namespace

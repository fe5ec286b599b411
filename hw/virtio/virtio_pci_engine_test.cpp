// The virtio PCI transport and the virtio core as a guest driver sees them,
// driven through the test protocol on the i440FX board with virtio-rng-pci:
// identity, negotiation, split and packed rings, indirect tables, the
// configuration-access window, vectors, and malformed chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_test_driver.h"
#include "hw/virtio/virtio_engine_fixture.h"

using virtio_test::Buf;
using virtio_test::Driver;
using virtio_test::Queue;

namespace {

constexpr int kDevfn = 4 << 3;
constexpr uint64_t kVersion1 = 1ull << 32;
constexpr uint64_t kIndirect = 1ull << 28;
constexpr uint64_t kEventIdx = 1ull << 29;
constexpr uint64_t kPacked = 1ull << 34;
constexpr uint64_t kInOrder = 1ull << 35;

class VirtioPciEngine : public VirtioEngineFixture {
protected:
    bool boot(const std::string &device)
    {
        return start({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                      "-accel", "ytest", "-vga", "none", "-nodefaults", "-device",
                      device + ",addr=4"});
    }
    Driver driver()
    {
        Driver d([this](const std::string &c) { return cmd(c); }, kDevfn);
        d.map_bars();
        return d;
    }
    bool alive() { return cmd("readb 0x0").rfind("OK", 0) == 0; }
};

struct IdentityCase {
    const char *device;
    uint32_t id;      // vendor | device << 16
    uint32_t rev;     // revision byte
    uint32_t subsys;  // subsystem id
    bool io_bar;      // BAR 0 is an I/O BAR
};

TEST_F(VirtioPciEngine, IdentityFollowsTheLayout)
{
    // Transitional on a conventional bus: I/O BAR 0, device id 0x1005 and
    // subsystem 4; modern-only: 0x1040 + 4 and revision 1.
    static const IdentityCase cases[] = {
        {"virtio-rng-pci", 0x10051af4, 0, 4, true},
        {"virtio-rng-pci-transitional", 0x10051af4, 0, 4, true},
        {"virtio-rng-pci-non-transitional", 0x10441af4, 1, 0x1100, false},
        {"virtio-rng-pci,disable-modern=on", 0x10051af4, 0, 4, true},
    };
    for (const IdentityCase &c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_TRUE(boot(c.device)) << errors_;
        Driver d = driver();
        EXPECT_EQ(d.cfg_read(0x00, 4), c.id);
        EXPECT_EQ(d.cfg_read(0x08, 1), c.rev);
        if (c.subsys != 0x1100) {
            EXPECT_EQ(d.cfg_read(0x2e, 2), c.subsys);
        }
        EXPECT_EQ(d.cfg_read(0x10, 4) & 1, c.io_bar ? 1u : 0u);
        EXPECT_EQ(d.cfg_read(0x3d, 1), 1u);  // INTA
        restart();
    }
}

TEST_F(VirtioPciEngine, DeviceWithoutModernUnderDisableLegacyFails)
{
    // The engine ends at start-up with the message (it may have connected).
    boot("virtio-rng-pci,disable-modern=on,disable-legacy=on");
    char buf[4096];
    ssize_t n;
    while ((n = read(err_fd_, buf, sizeof buf)) > 0) errors_.append(buf, n);
    EXPECT_NE(errors_.find("device cannot work as neither modern nor legacy mode is enabled"),
              std::string::npos)
        << errors_;
}

struct RingCase {
    const char *name;
    const char *device;
    bool legacy;
    uint64_t features;
    bool indirect;
};

// Entropy arrives in every ring layout; each buffer gets its bytes back
// with the length written.
// Once the driver has set FEATURES_OK the negotiated features are fixed:
// a later driver-feature write, dropping a bit or adding one the device
// offers, changes nothing the device uses (the transitional device's I/O
// BAR shows the device's own copy), and an indirect chain still works.
TEST_F(VirtioPciEngine, FeaturesAreFixedOnceFeaturesOkIsSet)
{
    struct Case {
        const char *what;
        uint64_t negotiated, rewritten;
    } cases[] = {
        {"dropping a negotiated bit", kVersion1 | kIndirect, kVersion1},
        {"adding an offered bit", kVersion1, kVersion1 | kIndirect | kEventIdx},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(boot("virtio-rng-pci")) << errors_;
        Driver d = driver();
        ASSERT_EQ(d.init_modern(c.negotiated), c.negotiated);
        ASSERT_NE(d.status() & virtio_test::kFeaturesOk, 0) << "features accepted";
        d.wr(4, d.common(8), 0);
        d.wr(4, d.common(12), (uint32_t)c.rewritten);
        d.wr(4, d.common(8), 1);
        d.wr(4, d.common(12), (uint32_t)(c.rewritten >> 32));
        EXPECT_EQ(d.in(4, 0xc000 + 4), (uint32_t)c.negotiated) << "the device kept its features";
        if (c.negotiated & kIndirect) {
            Queue q = d.setup_queue(0);
            d.driver_ok();
            uint64_t b = d.alloc(64);
            d.fill(b, 64, 0);
            unsigned id = d.add_indirect(q, {{b, 32, true}, {b + 32, 32, true}}, 3);
            d.kick(q);
            auto used = d.wait_used(q, 1);
            ASSERT_EQ(used.size(), 1u);
            EXPECT_EQ(used[0].id, id);
            EXPECT_EQ(used[0].len, 64u) << "the indirect table was followed";
            EXPECT_EQ(d.status() & virtio_test::kNeedsReset, 0);
        }
        restart();
    }
}

TEST_F(VirtioPciEngine, EntropyReachesTheBuffersInEveryLayout)
{
    static const RingCase cases[] = {
        {"modern split", "virtio-rng-pci", false, kVersion1 | kEventIdx, false},
        {"modern split, no ioeventfd", "virtio-rng-pci,ioeventfd=off", false, kVersion1, false},
        {"modern indirect", "virtio-rng-pci", false, kVersion1 | kIndirect, true},
        {"legacy split", "virtio-rng-pci,disable-modern=on", true, 0, false},
        {"legacy indirect", "virtio-rng-pci,disable-modern=on", true, kIndirect, true},
        {"packed", "virtio-rng-pci,packed=on", false, kVersion1 | kPacked, false},
        {"packed indirect", "virtio-rng-pci,packed=on", false, kVersion1 | kPacked | kIndirect, true},
        {"in order", "virtio-rng-pci,in_order=on", false, kVersion1 | kInOrder, false},
        {"packed in order", "virtio-rng-pci,packed=on,in_order=on", false,
         kVersion1 | kPacked | kInOrder, false},
    };
    for (const RingCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(boot(c.device)) << errors_;
        Driver d = driver();
        uint64_t f = c.legacy ? d.init_legacy((uint32_t)c.features) : d.init_modern(c.features);
        EXPECT_EQ(f, c.features);
        Queue q = d.setup_queue(0);
        d.driver_ok();
        uint64_t b1 = d.alloc(64), b2 = d.alloc(32), b3 = d.alloc(16);
        d.fill(b1, 64, 0);
        unsigned id1, id2;
        if (c.indirect) {
            id1 = d.add_indirect(q, {{b1, 32, true}, {b1 + 32, 32, true}}, 7);
            id2 = d.add_indirect(q, {{b2, 32, true}}, 9);
        } else {
            id1 = d.add_chain(q, {{b1, 32, true}, {b1 + 32, 32, true}}, 7);
            id2 = d.add_chain(q, {{b2, 16, true}, {b2 + 16, 16, true}, {b3, 16, true}}, 9);
        }
        d.kick(q);
        auto used = d.wait_used(q, 2);
        ASSERT_EQ(used.size(), 2u);
        EXPECT_EQ(used[0].id, id1);
        EXPECT_EQ(used[0].len, 64u);
        EXPECT_EQ(used[1].id, id2);
        EXPECT_EQ(used[1].len, c.indirect ? 32u : 48u);
        std::vector<uint8_t> got = d.read_bytes(b1, 64);
        EXPECT_NE(got, std::vector<uint8_t>(64, 0));
        EXPECT_EQ(d.status() & virtio_test::kNeedsReset, 0);
        restart();
    }
}

struct ChainErrorCase {
    const char *name;
    const char *message;
    // Builds the bad request into the queue (split layout, queue of 8).
    void (*build)(Driver &d, Queue &q);
};

void publish(Driver &d, Queue &q, uint16_t head) { d.split_publish(q, head); }

const ChainErrorCase kChainErrors[] = {
    {"head equal to the ring size", "Guest says index 8 is available",
     [](Driver &d, Queue &q) { publish(d, q, 8); }},
    {"next index equal to the table size", "Desc next is 8",
     [](Driver &d, Queue &q) {
         d.write_desc(q.desc, 0, d.alloc(16), 16, virtio_test::kDescWrite | virtio_test::kDescNext, 8);
         publish(d, q, 0);
     }},
    {"chain looping back", "Looped descriptor",
     [](Driver &d, Queue &q) {
         uint64_t b = d.alloc(16);
         d.write_desc(q.desc, 0, b, 16, virtio_test::kDescWrite | virtio_test::kDescNext, 1);
         d.write_desc(q.desc, 1, b, 16, virtio_test::kDescWrite | virtio_test::kDescNext, 0);
         publish(d, q, 0);
     }},
    {"indirect table of length 0", "Invalid size for indirect buffer table",
     [](Driver &d, Queue &q) {
         d.write_desc(q.desc, 0, d.alloc(16), 0, virtio_test::kDescIndirect, 0);
         publish(d, q, 0);
     }},
    {"indirect table of length 24", "Invalid size for indirect buffer table",
     [](Driver &d, Queue &q) {
         d.write_desc(q.desc, 0, d.alloc(32), 24, virtio_test::kDescIndirect, 0);
         publish(d, q, 0);
     }},
    {"read-only after writable", "Incorrect order for descriptors",
     [](Driver &d, Queue &q) {
         uint64_t b = d.alloc(32);
         d.write_desc(q.desc, 0, b, 16, virtio_test::kDescWrite | virtio_test::kDescNext, 1);
         d.write_desc(q.desc, 1, b + 16, 16, 0, 0);
         publish(d, q, 0);
     }},
    {"zero-sized buffer", "virtio: zero sized buffers are not allowed",
     [](Driver &d, Queue &q) {
         uint64_t b = d.alloc(32);
         d.write_desc(q.desc, 0, b, 16, virtio_test::kDescWrite | virtio_test::kDescNext, 1);
         d.write_desc(q.desc, 1, b + 16, 0, virtio_test::kDescWrite, 0);
         publish(d, q, 0);
     }},
    {"more than 1024 pieces", "virtio: too many write descriptors in indirect table",
     [](Driver &d, Queue &q) {
         // An indirect table of 1025 one-byte buffers.
         const unsigned n = 1025;
         uint64_t table = d.alloc(16 * n, 16), buf = d.alloc(n);
         std::vector<uint8_t> t(16 * n);
         for (unsigned i = 0; i < n; i++) {
             uint64_t a = buf + i;
             for (int k = 0; k < 8; k++) t[16 * i + k] = (uint8_t)(a >> (8 * k));
             t[16 * i + 8] = 1;
             uint16_t f = virtio_test::kDescWrite | (i + 1 < n ? virtio_test::kDescNext : 0);
             t[16 * i + 12] = (uint8_t)f;
             t[16 * i + 14] = (uint8_t)((i + 1) & 0xff);
             t[16 * i + 15] = (uint8_t)((i + 1) >> 8);
         }
         d.write_bytes(table, t);
         d.write_desc(q.desc, 0, table, 16 * n, virtio_test::kDescIndirect, 0);
         publish(d, q, 0);
     }},
};

// A malformed chain puts the device into its error state: the driver sees
// NEEDS_RESET, nothing is used, the engine goes on, and a reset revives it.
TEST_F(VirtioPciEngine, MalformedChainsBreakTheDeviceUntilReset)
{
    for (const ChainErrorCase &c : kChainErrors) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(boot("virtio-rng-pci,ioeventfd=off")) << errors_;
        Driver d = driver();
        d.init_modern(kVersion1 | kIndirect);
        Queue q = d.setup_queue(0, 8);
        d.driver_ok();
        c.build(d, q);
        d.kick(q);
        EXPECT_TRUE(d.wait_status(virtio_test::kNeedsReset));
        EXPECT_TRUE(d.take_used(q).empty());
        EXPECT_TRUE(alive());
        // Reset and a fresh queue work again.
        d.init_modern(kVersion1);
        Queue q2 = d.setup_queue(0, 8);
        d.driver_ok();
        uint64_t b = d.alloc(16);
        d.add_chain(q2, {{b, 16, true}});
        d.kick(q2);
        EXPECT_EQ(d.wait_used(q2, 1).size(), 1u);
        std::string out = stop_engine();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        restart();
    }
}

TEST_F(VirtioPciEngine, QueueEnableOtherThanOneBreaksTheDevice)
{
    ASSERT_TRUE(boot("virtio-rng-pci")) << errors_;
    Driver d = driver();
    d.init_modern(kVersion1);
    d.wr(2, d.common(22), 0);
    d.wr(2, d.common(28), 2);
    EXPECT_TRUE(d.status() & virtio_test::kNeedsReset);
}

TEST_F(VirtioPciEngine, VectorsBeyondTheTableReadBackAsNoVector)
{
    ASSERT_TRUE(boot("virtio-rng-pci")) << errors_;
    Driver d = driver();
    d.init_modern(kVersion1);
    Queue q = d.setup_queue(0);
    d.set_queue_vector(q, 0x1234);
    EXPECT_EQ(d.queue_vector(q), 0xffff);
    d.set_queue_vector(q, 1);
    EXPECT_EQ(d.queue_vector(q), 1);
    d.wr(2, d.common(16), 2);  // two vectors: 2 is beyond
    EXPECT_EQ(d.rd(2, d.common(16)), 0xffffu);
}

TEST_F(VirtioPciEngine, CompletionSignalsMsixVector)
{
    ASSERT_TRUE(boot("virtio-rng-pci")) << errors_;
    Driver d = driver();
    d.init_modern(kVersion1);
    Queue q = d.setup_queue(0);
    uint64_t mailbox = d.alloc(4, 4);
    d.wr(4, mailbox, 0);
    d.msix_enable_to_ram(1, mailbox, 0xcafe);
    d.set_queue_vector(q, 1);
    d.driver_ok();
    uint64_t b = d.alloc(16);
    d.add_chain(q, {{b, 16, true}});
    d.kick(q);
    ASSERT_EQ(d.wait_used(q, 1).size(), 1u);
    EXPECT_EQ(d.rd(4, mailbox), 0xcafeu);
}

TEST_F(VirtioPciEngine, WithoutMsixCompletionSetsIsr)
{
    ASSERT_TRUE(boot("virtio-rng-pci,vectors=0,disable-modern=on")) << errors_;
    Driver d = driver();
    d.init_legacy(0);
    Queue q = d.setup_queue(0);
    d.driver_ok();
    uint64_t b = d.alloc(16);
    d.add_chain(q, {{b, 16, true}});
    d.kick(q);
    ASSERT_EQ(d.wait_used(q, 1).size(), 1u);
    EXPECT_EQ(d.isr() & 1, 1);
    EXPECT_EQ(d.isr(), 0);  // reading clears it
}

// The PCI configuration access capability reaches the modern regions.
TEST_F(VirtioPciEngine, ConfigurationAccessWindow)
{
    ASSERT_TRUE(boot("virtio-rng-pci")) << errors_;
    Driver d = driver();
    d.init_modern(kVersion1);
    ASSERT_NE(d.cfg_cap_, 0u);
    // Status through the window: offset 20 of the common region, one byte.
    d.cfg_write(d.cfg_cap_ + 8, 4, 20);
    d.cfg_write(d.cfg_cap_ + 12, 4, 1);
    EXPECT_EQ(d.cfg_read(d.cfg_cap_ + 16, 1), 0xbu);
    // Length 3 reaches nothing: the window keeps what it had.
    d.cfg_write(d.cfg_cap_ + 16, 4, 0x55);
    d.cfg_write(d.cfg_cap_ + 12, 4, 3);
    EXPECT_EQ(d.cfg_read(d.cfg_cap_ + 16, 4), 0x55u);
    // Length 4 at 0x1001 reads the ISR (aligned down to 0x1000).
    d.cfg_write(d.cfg_cap_ + 8, 4, 0x1001);
    d.cfg_write(d.cfg_cap_ + 12, 4, 4);
    EXPECT_EQ(d.cfg_read(d.cfg_cap_ + 16, 4), 0u);
}

TEST_F(VirtioPciEngine, ResetKeepsFeatureSelects)
{
    ASSERT_TRUE(boot("virtio-rng-pci")) << errors_;
    Driver d = driver();
    d.init_modern(kVersion1);
    Queue q = d.setup_queue(0);
    d.wr(4, d.common(0), 1);
    d.set_status(0);
    EXPECT_EQ(d.rd(4, d.common(0)), 1u);
    EXPECT_EQ(d.rd(4, d.common(12)), 0u);  // driver features cleared
    d.wr(2, d.common(22), 0);
    EXPECT_EQ(d.rd(2, d.common(28)), 0u);  // queue no longer enabled
    (void)q;
}

TEST_F(VirtioPciEngine, FeatureWordsAboveSixtyThreeAreIgnored)
{
    ASSERT_TRUE(boot("virtio-rng-pci")) << errors_;
    Driver d = driver();
    d.init_modern(kVersion1);
    d.wr(4, d.common(8), 2);
    d.wr(4, d.common(12), 0xffffffff);
    EXPECT_EQ(d.rd(4, d.common(12)), 0u);
    d.wr(4, d.common(0), 2);
    EXPECT_EQ(d.rd(4, d.common(4)), 0u);
}

// With max-bytes 64 per period of 1000 ms a guest offering 4096 bytes gets
// 64; more comes only once the virtual clock has passed the period.
TEST_F(VirtioPciEngine, EntropyRateLimit)
{
    ASSERT_TRUE(boot("virtio-rng-pci,max-bytes=64,period=1000,ioeventfd=off")) << errors_;
    Driver d = driver();
    d.init_modern(kVersion1);
    Queue q = d.setup_queue(0);
    d.driver_ok();
    uint64_t b = d.alloc(4096), b2 = d.alloc(4096);
    d.add_chain(q, {{b, 4096, true}});
    d.kick(q);
    auto used = d.wait_used(q, 1);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].len, 64u);
    d.add_chain(q, {{b2, 4096, true}});
    d.kick(q);
    EXPECT_TRUE(d.take_used(q).empty());
    EXPECT_EQ(cmd("clock_step 1000000000").rfind("OK", 0), 0u);
    used = d.wait_used(q, 1);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].len, 64u);
}

// Behind a PCI Express root port the generic type comes up modern-only
// with a PCI Express endpoint capability and 4 KiB of configuration space;
// its registers work as on a conventional bus.
TEST_F(VirtioPciEngine, ModernOnlyBehindARootPort)
{
    ASSERT_TRUE(start({"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off", "-accel",
                       "ytest", "-vga", "none", "-nodefaults", "-device",
                       "pcie-root-port,id=rp,chassis=1,addr=4", "-device", "virtio-rng-pci,bus=rp"}))
        << errors_;
    Driver port([this](const std::string &c) { return cmd(c); }, kDevfn);
    port.cfg_write(0x18, 4, 0x00010100);  // secondary and subordinate bus 1
    port.cfg_write(0x1c, 2, 0xf0f0);       // no I/O window
    port.cfg_write(0x20, 4, 0xfe10fe00);   // memory window 0xfe000000-0xfe1fffff
    port.cfg_write(0x24, 4, 0xfff0);       // no prefetchable window...
    port.cfg_write(0x28, 4, 0);
    port.cfg_write(0x2c, 4, 0);
    port.cfg_write(0x04, 2, 0x6);
    Driver d([this](const std::string &c) { return cmd(c); }, 0, 1);
    EXPECT_EQ(d.cfg_read(0x00, 4), 0x10441af4u);
    EXPECT_EQ(d.cfg_read(0x08, 1), 1u);
    // The capability list holds the PCI Express capability (id 0x10).
    bool express = false;
    unsigned pos = d.cfg_read(0x34, 1);
    for (int guard = 0; pos && guard < 48; guard++) {
        if (d.cfg_read(pos, 1) == 0x10) express = true;
        pos = d.cfg_read(pos + 1, 1);
    }
    EXPECT_TRUE(express);
    EXPECT_EQ(d.cfg_read(0x10, 4), 0u);  // no legacy I/O BAR
    // Both memory BARs inside the port's memory window.
    d.map_bars(0, 0xfe100000, 0xfe000000);
    EXPECT_EQ(d.init_modern(kVersion1), kVersion1);
    Queue q = d.setup_queue(0);
    d.driver_ok();
    uint64_t b = d.alloc(32);
    d.add_chain(q, {{b, 32, true}});
    d.kick(q);
    auto used = d.wait_used(q, 1);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].len, 32u);
}

}  // namespace

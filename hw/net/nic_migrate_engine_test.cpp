// Saved state of vmxnet3 and of the igb's virtual functions on the Q35
// board: a first engine under the test protocol sets the card up (an
// active vmxnet3 with its rings part used; two igbvf functions with MSI-X),
// saves to a file over the machine protocol, and a fresh engine loading the
// file carries on where the first stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ytest_migrate_util.h"

namespace {

constexpr uint64_t kBar = 0xe0000000;
constexpr int kDevfn = 3 << 3;

std::vector<uint8_t> le(uint64_t v, int n)
{
    std::vector<uint8_t> b;
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
    return b;
}

class NicMigrate : public YtestMigrateFixture {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        YtestMigrateFixture::SetUp();
    }
    std::vector<std::string> board(const std::string &device)
    {
        std::vector<std::string> a = {"-machine", "q35", "-accel", "ytest", "-vga", "none", "-nodefaults",
                                      "-m", "64", "-device", device};
        std::vector<std::string> y = ymp_args();
        a.insert(a.end(), y.begin(), y.end());
        return a;
    }
    uint32_t rd(uint64_t addr) { return (uint32_t)in("readl", addr); }
    void wr(uint64_t addr, uint32_t v) { out("writel", addr, v); }
    void wrw(uint64_t addr, uint32_t v) { out("writew", addr, v); }
    uint32_t rdw(uint64_t addr) { return (uint32_t)in("readw", addr); }
    void cfg_write(int devfn, int reg, uint32_t v) { pci_cfg_write(pci_cfg_addr(0, devfn, reg), v); }
};

// vmxnet3: BAR 0 at kBar, BAR 1 at kBar + 0x1000, MSI-X at kBar + 0x2000.
constexpr uint64_t kShared = 0x10000, kQdt = 0x11000, kMcast = 0x12000, kTxRing = 0x20000, kTxComp = 0x21000,
                   kRxRing = 0x22000, kRxComp = 0x23000, kBuf = 0x30000;
constexpr uint64_t kB0 = kBar, kB1 = kBar + 0x1000;

class Vmxnet3Migrate : public NicMigrate {
protected:
    // A transmit descriptor for one 60-byte frame with the ring's
    // generation bit, end of packet set.
    void put_tx(int idx, uint8_t gen)
    {
        std::vector<uint8_t> d = le(kBuf, 8);
        auto w2 = le(60u | (uint32_t)gen << 14, 4), w3 = le(1u << 12, 4);
        d.insert(d.end(), w2.begin(), w2.end());
        d.insert(d.end(), w3.begin(), w3.end());
        mem_write(kTxRing + 16 * idx, d);
    }
    // The completion at IDX: the ring index it completes and its
    // generation bit (0xff when the slot is still zero).
    std::pair<uint32_t, int> completion(int idx)
    {
        std::vector<uint8_t> b = mem_read(kTxComp + 16 * idx, 16);
        if (b.size() < 16) return {0, -2};
        bool zero = true;
        for (uint8_t x : b) zero = zero && !x;
        if (zero) return {0, 0xff};
        return {(uint32_t)(b[0] | (b[1] & 0x0f) << 8), b[15] >> 7};
    }
};

TEST_F(Vmxnet3Migrate, ActiveDeviceRingsAndMasksSurviveSaveAndLoad)
{
    const std::string file = dir_ + "/state";
    std::vector<std::string> args = board("vmxnet3,addr=3,romfile=");
    ASSERT_TRUE(start(args)) << errors_;
    cfg_write(kDevfn, 0x10, (uint32_t)kB0);
    cfg_write(kDevfn, 0x14, (uint32_t)kB1);
    cfg_write(kDevfn, 0x18, (uint32_t)(kBar + 0x2000));
    cfg_write(kDevfn, 0x04, 0x6);
    // The shared area: magic, Linux, one queue each way, MTU 1500, receive
    // mode, two multicast addresses, a VLAN bit.
    std::vector<uint8_t> shared(1024, 0);
    auto put = [&](size_t off, uint64_t v, int n) {
        auto b = le(v, n);
        std::copy(b.begin(), b.end(), shared.begin() + (long)off);
    };
    put(0, 0xBABEFEE1, 4);
    put(12, 2u << 2, 4);
    put(40, kQdt, 8);
    put(56, 1500, 4);
    put(60, 1, 2);
    shared[62] = 1;
    shared[63] = 1;
    put(120, 0x06, 4);
    put(124, 12, 2);
    put(128, kMcast, 8);
    put(136 + 4 * 3, 0x55, 4);
    mem_write(kShared, shared);
    mem_write(kMcast, {0x01, 0, 0x5e, 0, 0, 1, 0x01, 0, 0x5e, 0, 0, 2});
    std::vector<uint8_t> qdt(512, 0);
    auto qput = [&](size_t off, uint64_t v, int n) {
        auto b = le(v, n);
        std::copy(b.begin(), b.end(), qdt.begin() + (long)off);
    };
    qput(16, kTxRing, 8);
    qput(32, kTxComp, 8);
    qput(56, 32, 4);
    qput(64, 32, 4);
    qput(256 + 16, kRxRing, 8);
    qput(256 + 24, kRxRing + 0x800, 8);
    qput(256 + 32, kRxComp, 8);
    qput(256 + 56, 32, 4);
    qput(256 + 60, 32, 4);
    qput(256 + 64, 32, 4);
    mem_write(kQdt, qdt);
    mem_write(kBuf, std::vector<uint8_t>(60, 0x42));
    wr(kB1 + 0x10, (uint32_t)kShared);
    wr(kB1 + 0x18, 0);
    wr(kB1 + 0x20, 0xCAFE0000);
    ASSERT_EQ(rd(kB1 + 0x20), 0u) << "activation failed";
    // Three frames out of the transmit ring; vector 0 unmasked, 1 not.
    for (int i = 0; i < 3; i++) put_tx(i, 1);
    wr(kB0 + 0x600, 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(completion(i), std::make_pair((uint32_t)i, 1));
    wr(kB0 + 0x0, 0);
    save_to(file);

    ASSERT_TRUE(start_incoming(args, file)) << errors_;
    EXPECT_EQ(rd(kB1 + 0x20), 0u);  // still active
    EXPECT_EQ(rd(kB0 + 0x0), 0u);
    EXPECT_EQ(rd(kB0 + 0x8), 1u);
    // The transmit ring and its completion ring go on from slot 3.
    put_tx(3, 1);
    wr(kB0 + 0x600, 4);
    EXPECT_EQ(completion(3), std::make_pair(3u, 1));
    EXPECT_EQ(completion(4), std::make_pair(0u, 0xff));
    // The statistics command writes the saved counters: three frames
    // before the save and one after, sent or discarded (no back end).
    wr(kB1 + 0x20, 0xF00D0001);
    std::vector<uint8_t> stats = mem_read(kQdt + 88, 80);
    ASSERT_EQ(stats.size(), 80u);
    uint64_t sum = 0;
    for (int k : {2, 4, 6, 8, 9}) sum += stats[8 * k];
    EXPECT_EQ(sum, 4u) << testing::PrintToString(stats);
}

// A card whose activation failed stays inactive and keeps answering the
// failed command after the load.
TEST_F(Vmxnet3Migrate, InactiveDeviceSavesAndLoads)
{
    const std::string file = dir_ + "/state";
    std::vector<std::string> args = board("vmxnet3,addr=3,romfile=");
    ASSERT_TRUE(start(args)) << errors_;
    cfg_write(kDevfn, 0x10, (uint32_t)kB0);
    cfg_write(kDevfn, 0x14, (uint32_t)kB1);
    cfg_write(kDevfn, 0x04, 0x6);
    wr(kB1 + 0x20, 0xCAFE0000);  // no shared area: refused
    ASSERT_EQ(rd(kB1 + 0x20), 1u);
    save_to(file);
    ASSERT_TRUE(start_incoming(args, file)) << errors_;
    EXPECT_EQ(rd(kB1 + 0x20), 1u);
    EXPECT_EQ(rd(kB0 + 0x8), 1u);  // vectors masked
}

// igbvf: the VFs' configuration space and MSI-X table come back, and the
// VF window still reaches the PF's registers.
constexpr uint64_t kEcam = 0xb0000000;
constexpr uint32_t kSriov = 0x160;
constexpr uint64_t kVfMmio = 0xd0000000, kVfMsix = 0xd0100000;

class IgbVfMigrate : public NicMigrate {
protected:
    uint64_t ecfg(int devfn, uint32_t off) { return kEcam + ((uint64_t)devfn << 12) + off; }
    static int vf_devfn(int n) { return kDevfn + 0x80 + 2 * n; }
    void setup_ecam()
    {
        pci_cfg_write(pci_cfg_addr(0, 0, 0x60), 0xb0000001);
    }
};

TEST_F(IgbVfMigrate, VirtualFunctionsSurviveSaveAndLoad)
{
    const std::string file = dir_ + "/state";
    std::vector<std::string> args = board("igb,addr=3,romfile=");
    ASSERT_TRUE(start(args)) << errors_;
    setup_ecam();
    cfg_write(kDevfn, 0x10, (uint32_t)kBar);
    cfg_write(kDevfn, 0x04, 0x6);
    wr(ecfg(kDevfn, kSriov + 0x24), (uint32_t)kVfMmio);
    wr(ecfg(kDevfn, kSriov + 0x30), (uint32_t)kVfMsix);
    wrw(ecfg(kDevfn, kSriov + 0x10), 2);
    wrw(ecfg(kDevfn, kSriov + 0x08), 0x9);
    struct Vf {
        int n;
        uint32_t msix_addr, msix_data, rdbal;
    } vfs[] = {{0, 0xfee00000, 0x4041, 0x123400}, {1, 0xfee01000, 0x4052, 0x567800}};
    for (const Vf &v : vfs) {
        wrw(ecfg(vf_devfn(v.n), 0x04), 0x6);
        wrw(ecfg(vf_devfn(v.n), 0x72), 0x8000);  // MSI-X enable
        uint64_t table = kVfMsix + 0x4000ull * v.n;
        wr(table, v.msix_addr);
        wr(table + 8, v.msix_data);
        wr(table + 12, 0);  // unmasked
        wr(kVfMmio + 0x4000ull * v.n + 0x2800, v.rdbal);
        wr(kVfMmio + 0x4000ull * v.n + 0x2828, 1u << 25);  // queue enabled
    }
    save_to(file);

    ASSERT_TRUE(start_incoming(args, file)) << errors_;
    setup_ecam();
    for (const Vf &v : vfs) {
        SCOPED_TRACE(v.n);
        EXPECT_EQ(rdw(ecfg(vf_devfn(v.n), 0x04)) & 0x6, 0x6u);
        EXPECT_EQ(rdw(ecfg(vf_devfn(v.n), 0x72)) & 0x8000, 0x8000u);
        uint64_t table = kVfMsix + 0x4000ull * v.n;
        EXPECT_EQ(rd(table), v.msix_addr);
        EXPECT_EQ(rd(table + 8), v.msix_data);
        EXPECT_EQ(rd(table + 12) & 1, 0u);
        EXPECT_EQ(rd(kVfMmio + 0x4000ull * v.n + 0x2800), v.rdbal);
        EXPECT_EQ(rd(kVfMmio + 0x4000ull * v.n + 0x2828) & (1u << 25), 1u << 25);
    }
    EXPECT_EQ(rdw(ecfg(kDevfn, kSriov + 0x10)), 2u);
}

}  // namespace

// The igb on the Q35 board over the test protocol: SR-IOV from the PF's
// capability (VFs appearing and leaving, their BARs, the VF register
// window onto the PF's queues and mailbox), the mailbox and VF reset,
// extended causes routed to a VF's MSI-X vectors, advanced-descriptor
// transmit and receive, and hostile register and capability writes.
#include <gtest/gtest.h>

#include "hw/net/nic_ytest_util.h"

namespace {

using net_test::Frame;

enum : uint32_t {
    CTRL = 0x0, STATUS = 0x8, EERD = 0x14, CTRL_EXT = 0x18, ICR = 0xC0, ICS = 0xC8, IMS = 0xD0, IMC = 0xD8,
    RCTL = 0x100, TCTL = 0x400, P2VMB = 0xC00, V2PMB = 0xC40, MBVFICR = 0xC80, VFLRE = 0xC88, VFRE = 0xC8C,
    VFTE = 0xC90, GPIE = 0x1514, EICS = 0x1520, EIMS = 0x1524, EICR = 0x1580, EITR = 0x1680, IVAR0 = 0x1700,
    RDBAL = 0xC000, RDLEN = 0xC008, SRRCTL = 0xC00C, RDH = 0xC010, RDT = 0xC018, TDBAL = 0xE000, TDLEN = 0xE008,
    TDH = 0xE010, TDT = 0xE018, PVTCTRL = 0x10000, VTIVAR = 0x11700,
};

constexpr uint64_t kEcam = 0xb0000000;
constexpr int kPf = 3 << 3;
constexpr uint32_t kSriov = 0x160;
constexpr uint64_t kVfMmio = 0xd0000000, kVfMsix = 0xd0100000;
const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x76};

class IgbEngine : public NicYtest {
protected:
    void SetUp() override
    {
        NicYtest::SetUp();
        ASSERT_TRUE(start_card("igb,mac=52:54:00:12:34:76", "q35")) << errors_;
        EXPECT_EQ(cmd("outl 0xcf8 0x80000060"), "OK");
        EXPECT_EQ(cmd("outl 0xcfc 0xb0000001"), "OK");
    }
    uint64_t ecfg(int devfn, uint32_t off) { return kEcam + ((uint64_t)devfn << 12) + off; }
    uint32_t ecfg_read(int devfn, uint32_t off, int size = 4)
    {
        const char *c = size == 2 ? "readw " : "readl ";
        return (uint32_t)strtoull(cmd(c + hex(ecfg(devfn, off))).substr(3).c_str(), nullptr, 16);
    }
    void ecfg_write(int devfn, uint32_t off, uint32_t v, int size = 4)
    {
        const char *c = size == 2 ? "writew " : "writel ";
        EXPECT_EQ(cmd(c + hex(ecfg(devfn, off)) + " " + hex(v)), "OK");
    }
    static int vf_devfn(int n) { return kPf + 0x80 + 2 * n; }
    uint64_t vf_bar0(int n) { return kVfMmio + 0x4000ull * n; }
    uint32_t vf_rd(int n, uint32_t off)
    {
        return (uint32_t)strtoull(cmd("readl " + hex(vf_bar0(n) + off)).substr(3).c_str(), nullptr, 16);
    }
    void vf_wr(int n, uint32_t off, uint32_t v) { EXPECT_EQ(cmd("writel " + hex(vf_bar0(n) + off) + " " + hex(v)), "OK"); }
    // Programs the VF BARs and enables `n` VFs with memory decoding.
    void enable_vfs(int n)
    {
        ecfg_write(kPf, kSriov + 0x24, (uint32_t)kVfMmio);
        ecfg_write(kPf, kSriov + 0x28, 0);
        ecfg_write(kPf, kSriov + 0x30, (uint32_t)kVfMsix);
        ecfg_write(kPf, kSriov + 0x34, 0);
        ecfg_write(kPf, kSriov + 0x10, (uint32_t)n, 2);
        ecfg_write(kPf, kSriov + 0x08, 0x9, 2);
        for (int i = 0; i < n; i++) ecfg_write(vf_devfn(i), 0x04, 0x6, 2);
    }
};

TEST_F(IgbEngine, SriovCapabilityCreatesVfsOnThePfQueues)
{
    EXPECT_EQ(ecfg_read(kPf, kSriov) & 0xffff, 0x10u);
    EXPECT_EQ(ecfg_read(kPf, kSriov + 0x0C), 0x00080008u);  // InitialVFs, TotalVFs
    EXPECT_EQ(ecfg_read(kPf, kSriov + 0x14), 0x00020080u);  // offset, stride
    EXPECT_EQ(ecfg_read(kPf, kSriov + 0x18) >> 16, 0x10CAu);
    EXPECT_EQ(ecfg_read(kPf, kSriov + 0x24), 0xCu);  // 64-bit prefetchable
    EXPECT_EQ(ecfg_read(vf_devfn(0), 0x08), 0xffffffffu);

    enable_vfs(2);
    EXPECT_EQ(ecfg_read(vf_devfn(0), 0x00), 0xffffffffu);  // VF IDs read all ones
    EXPECT_EQ(ecfg_read(vf_devfn(1), 0x08), 0x02000001u);
    EXPECT_EQ(ecfg_read(vf_devfn(2), 0x08), 0xffffffffu);  // beyond NumVFs
    EXPECT_EQ((rd(STATUS) >> 14) & 0x1f, 0x2u | 0x10u);

    // The VF window: each VF reaches its own PF queues.
    struct Case {
        int vf;
        uint32_t vf_off, pf_off;
    } cases[] = {
        {0, 0x2800, RDBAL}, {1, 0x2800, RDBAL + 0x40}, {1, 0x2908, RDLEN + 0x200 + 0x40},
        {1, 0x3808, TDLEN + 0x40}, {0, 0x0808, 0x0808}, {1, 0x0800, 0x0840},
        {1, 0x1680, EITR + 19 * 4}, {0, 0x1688, EITR + 24 * 4},
    };
    uint32_t v = 0x40000;
    for (const Case &c : cases) {
        v += 0x100;
        vf_wr(c.vf, c.vf_off, v);
        EXPECT_EQ(rd(c.pf_off), v) << std::hex << c.vf_off;
        EXPECT_EQ(vf_rd(c.vf, c.vf_off), v) << std::hex << c.vf_off;
    }
    // STATUS is read-only through a VF; untranslated offsets read 0.
    uint32_t status = rd(STATUS);
    vf_wr(0, 0x0008, 0);
    EXPECT_EQ(vf_rd(0, 0x0008), status);
    EXPECT_EQ(vf_rd(0, 0x3830), 0u);

    // Clearing VF Enable takes them away again.
    ecfg_write(kPf, kSriov + 0x08, 0, 2);
    EXPECT_EQ(ecfg_read(vf_devfn(0), 0x08), 0xffffffffu);
    EXPECT_EQ((rd(STATUS) >> 18) & 1, 0u);
    // The window is gone: nothing answers there, which reads all ones.
    EXPECT_EQ(vf_rd(1, 0x2800), 0xffffffffu);
}

TEST_F(IgbEngine, MailboxAndVfReset)
{
    enable_vfs(4);
    wr(ICR, 0xffffffff);
    // After reset every VF sees a PF reset in progress; PFRSTD ends it
    // and the first read clears the done bit.
    EXPECT_EQ(rd(V2PMB + 4 * 3), 0x40u);
    wr(CTRL_EXT, 1u << 14);
    EXPECT_EQ(vf_rd(3, 0xC40), 0x80u);
    EXPECT_EQ(vf_rd(3, 0xC40), 0u);

    // A VF request: MBVFICR bit and VMMB; RVFU from the PF clears it.
    vf_wr(2, 0xC40, 0x1);
    EXPECT_EQ(rd(MBVFICR), 1u << 2);
    EXPECT_EQ(rd(ICR) & 0x100, 0x100u);
    wr(P2VMB + 8, 0x10);
    EXPECT_EQ(rd(MBVFICR), 0u);
    // The VF owns the buffer: the PF cannot take it.
    vf_wr(3, 0xC40, 0x4);
    wr(P2VMB + 12, 0x8);
    EXPECT_EQ(rd(P2VMB + 12) & 0x8, 0u);
    // PF status once, then cleared by the read.
    wr(P2VMB + 4, 0x1);
    EXPECT_EQ(vf_rd(1, 0xC40) & 0x10, 0x10u);
    EXPECT_EQ(vf_rd(1, 0xC40) & 0x10, 0u);

    // PVTCTRL(2) bit 26 resets VF 2: its queues and enables go.
    wr(RDBAL + 0x28 + 2 * 0x40, 0x02000000);
    wr(TDBAL + 0x28 + 10 * 0x40, 0x02000000);
    wr(PVTCTRL + 0x200, 0x04000000);
    EXPECT_EQ(rd(RDBAL + 0x28 + 2 * 0x40) & 0x02000000, 0u);
    EXPECT_EQ(rd(TDBAL + 0x28 + 10 * 0x40) & 0x02000000, 0u);
    EXPECT_EQ(rd(VFRE) & 4, 0u);
    EXPECT_EQ(rd(VFTE) & 4, 0u);
    EXPECT_EQ(rd(VFLRE) & 4, 4u);
    EXPECT_EQ(rd(PVTCTRL + 0x200), 0u);
}

TEST_F(IgbEngine, RegisterRules)
{
    wr(IMS, 0x4);
    EXPECT_EQ(rd(IMC), 0x4u);
    wr(EERD, 1023u << 2 | 1);
    EXPECT_EQ(rd(EERD) & 2, 2u);
    wr(EERD, 1024u << 2 | 1);
    EXPECT_EQ(rd(EERD) & 2, 0u);
    wr(EERD, 13u << 2 | 1);
    EXPECT_EQ(rd(EERD) >> 16, 0x10C9u);
    wr(0x3B14, 0x5a5a);
    EXPECT_EQ(rd(0xE0D4), 0x5a5au);
    wr(VTIVAR + 8, 0x8180);
    EXPECT_EQ(rd(IVAR0 + 8) & 0xffff, 0x9190u);
    wr(EITR, 0x80001234);
    EXPECT_EQ(rd(EITR), 0x1234u);
    // EIAC only changes in MSI-X mode.
    wr(0x152C, 0xff);
    EXPECT_EQ(rd(0x152C), 0u);
}

TEST_F(IgbEngine, EveryQueueTakesItsResetValues)
{
    // The last transmit queue's registers reset like the first one's, at
    // start and after a software reset.
    constexpr uint32_t kLast = 15 * 0x40;
    EXPECT_EQ(rd(TDBAL + kLast + 0x14), 0x2A00u);
    wr(TDBAL + kLast + 0x14, 0);
    wr(TDBAL + kLast + 0x28, 1u << 25);
    wr(0x0000, 1u << 26);
    EXPECT_EQ(rd(TDBAL + kLast + 0x14), 0x2A00u);
    EXPECT_EQ(rd(TDBAL + kLast + 0x28), 0u);
    EXPECT_EQ(rd(TDBAL + 0x14), 0x2A00u);
}

TEST_F(IgbEngine, ExtendedCausesReachTheVfVectors)
{
    enable_vfs(8);
    // MSI-X on PF and VF 0, every vector masked: a delivery shows as a
    // pending bit.
    ecfg_write(kPf, 0x70, 0x80000000 | 0x11);
    cfg_write(0x1c, 0xe0040000);
    cfg_write(0x20, 0);
    ecfg_write(vf_devfn(0), 0x70, 0x80000000 | 0x11);
    ecfg_write(vf_devfn(7), 0x70, 0x80000000 | 0x11);
    wr(GPIE, 0x10);
    wr(EIMS, 0x01ffffff);
    auto vf_pba = [&](int n) {
        return strtoull(cmd("readl " + hex(kVfMsix + 0x4000ull * n + 0x2000)).substr(3).c_str(), nullptr, 16);
    };
    wr(EICS, 1u << 22);  // VF 0, vector 0
    EXPECT_EQ(vf_pba(0), 1u);
    wr(EICS, 1u << 2);  // VF 7, vector 1
    EXPECT_EQ(vf_pba(7), 2u);
    wr(EICS, 1u << 0);  // PF vector 0 (cause 0 is beyond VF 7)
    EXPECT_EQ(strtoull(cmd("readl 0xe0042000").substr(3).c_str(), nullptr, 16) & 1, 1u);
    // With only two VFs, cause 12 has nobody to go to: it stays in EICR.
    ecfg_write(kPf, kSriov + 0x08, 0, 2);
    ecfg_write(kPf, kSriov + 0x10, 2, 2);
    ecfg_write(kPf, kSriov + 0x08, 0x9, 2);
    rd(EICR);
    wr(0x152C, 1u << 12);
    wr(EICS, 1u << 12);
    EXPECT_EQ(rd(EICR) & (1u << 12), 1u << 12);
}

TEST_F(IgbEngine, TransmitAndReceiveWithAdvancedDescriptors)
{
    // Transmit: an advanced data descriptor with EOP and RS.
    Frame f(60);
    for (size_t i = 0; i < f.size(); i++) f[i] = (uint8_t)(0x30 + i);
    mem_write(0x200000, f);
    mem_write(0x100000, desc(0x200000, 60 | 0x2B300000, 60u << 14));
    wr(TDBAL, 0x100000);
    wr(TDLEN, 8 * 16);
    wr(TCTL, 0x2);
    wr(TDT, 1);
    EXPECT_EQ(frame_from_card(), f);
    EXPECT_EQ(rd(TDH), 1u);
    EXPECT_EQ(mem_read(0x10000c, 1)[0] & 1, 1);

    // The link comes up when auto-negotiation, restarted through the
    // PHY, completes.
    EXPECT_EQ(rd(STATUS) & 2, 0u);
    wr(0x20, 1u << 26 | 1u << 21 | 0x1340);
    EXPECT_EQ(cmd("clock_step 600000000").substr(0, 2), "OK");
    EXPECT_EQ(rd(STATUS) & 2, 2u);

    // Receive into queue 0, one buffer of 2 KiB per descriptor.
    for (int i = 0; i < 4; i++) mem_write(0x300000 + 16 * i, desc(0x400000 + 0x1000 * i, 0, 0));
    wr(RDBAL, 0x300000);
    wr(RDLEN, 4 * 16);
    wr(SRRCTL, 2 | 1u << 25);
    wr(RDH, 0);
    wr(RDT, 3);
    wr(RCTL, 0x2 | 0x8000 | 0x04000000);
    Frame g(80, 0x77);
    memcpy(g.data(), kMac, 6);
    ASSERT_TRUE(frame_to_card(g, [&] { return rd(RDH) == 1; }));
    std::vector<uint8_t> d = mem_read(0x300000, 16);
    EXPECT_EQ(d[8] & 3, 3);  // DD, EOP
    EXPECT_EQ(d[12] | d[13] << 8, 80);
    EXPECT_EQ(mem_read(0x400000, 80), g);
}

// Any value at any register, through the PF, the VF windows and the SR-IOV
// capability: the engine keeps answering.
TEST_F(IgbEngine, HostileRegisterWritesKeepTheEngineUp)
{
    enable_vfs(8);
    wr(TCTL, 0x2);
    wr(RCTL, 0x2);
    uint32_t seed = 7;
    auto next = [&]() {
        seed = seed * 1103515245 + 12345;
        return seed >> 4;
    };
    const uint32_t values[] = {0, 0xffffffff, 0x80, 0x8181, 0x04000000, 0x10, 0x1000, 0x00100000};
    for (int i = 0; i < 1500; i++) {
        uint32_t v = values[next() % 8];
        switch (next() % 4) {
        case 0: wr((next() % 0x20000) & ~3u, v); break;
        case 1: vf_wr((int)(next() % 8), (next() % 0x4000) & ~3u, v); break;
        case 2: ecfg_write(kPf, kSriov + ((next() % 0x40) & ~1u), v & 0xffff, 2); break;
        default: wr(TDBAL + 0x18 + 0x40 * (next() % 16), v & 0xff); break;
        }
    }
    EXPECT_EQ(cmd("readl " + hex(kBar0 + STATUS)).substr(0, 2), "OK");
}

}  // namespace

// NVMe SR-IOV through the test protocol: the primary capabilities and the
// secondary controller list, Virtualization Management's resource rules,
// virtual functions that stay fenced until their secondary controller is
// online, and secondary controllers going offline with their VFs.

#include "hw/nvme/nvme_ytest_fixture.h"
#include "system/engine_test_util.h"

namespace {

using namespace nvme_ytest;

constexpr uint64_t kEcam = 0xB0000000;
constexpr int kPf = 4 << 3;
constexpr uint32_t kSriov = 0x120;
constexpr uint64_t kVfBar = 0xD0000000;

class NvmeSriovYtest : public NvmeYtest {
protected:
    void SetUp() override
    {
        NvmeYtest::SetUp();
        std::vector<std::string> args = {
            "-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off", "-vga", "none", "-nodefaults",
            "-accel", "ytest", "-m", "256", "-device", "nvme-subsys,id=s0", "-device",
            "nvme,serial=SR-01,subsys=s0,addr=04.0,max_ioqpairs=6,sriov_max_vfs=2,sriov_vq_flexible=4,"
            "sriov_vi_flexible=2"};
        ASSERT_TRUE(start(args)) << errors_;
        cfg_write(0x10, (uint32_t)kBar);
        cfg_write(0x14, 0);
        cfg_write(0x04, 0x0006);
        out("outl", 0xCF8, 0x80000060);
        out("outl", 0xCFC, kEcam | 1);
    }
    uint64_t ecfg(int devfn, uint32_t off) { return kEcam + ((uint64_t)devfn << 12) + off; }
    std::vector<uint8_t> identify(uint8_t cns, uint16_t cntid = 0)
    {
        Cmd c;
        c.opc = 0x06;
        c.prp1 = kData;
        c.cdw10 = (uint32_t)cntid << 16 | cns;
        EXPECT_EQ(admin(c).status, 0);
        return mem_read(kData, 4096);
    }
    uint16_t virt_mngmt(uint8_t act, uint8_t rt, uint16_t cntlid, uint16_t nr)
    {
        Cmd c;
        c.opc = 0x1C;
        c.cdw10 = (uint32_t)cntlid << 16 | (uint32_t)rt << 8 | act;
        c.cdw11 = nr;
        return admin(c).status;
    }
    // A function-level reset of the PF; the guest then enables decoding
    // again.
    void function_reset()
    {
        out("writew", ecfg(kPf, 0x80 + 8), 0x8000);
        cfg_write(0x10, (uint32_t)kBar);
        cfg_write(0x04, 0x0006);
    }
    static uint16_t le16(const std::vector<uint8_t> &b, size_t o) { return (uint16_t)(b[o] | b[o + 1] << 8); }
    void enable_vfs(uint16_t n)
    {
        out("writel", ecfg(kPf, kSriov + 0x24), (uint32_t)kVfBar | 4);
        out("writel", ecfg(kPf, kSriov + 0x28), 0);
        out("writew", ecfg(kPf, kSriov + 0x10), n);
        out("writew", ecfg(kPf, kSriov + 0x08), 0x9);
        for (int i = 0; i < n; i++) out("writew", ecfg(kPf + 1 + i, 0x04), 0x6);
    }
    uint64_t vf_size_ = 0;
};

TEST_F(NvmeSriovYtest, CapabilitiesAndSecondaryList)
{
    enable();
    std::vector<uint8_t> pri = identify(0x14);
    EXPECT_EQ(pri[4], 3);                // CRT
    EXPECT_EQ(le16(pri, 32), 4);         // VQFRT
    EXPECT_EQ(le16(pri, 42), 3);         // VQPRT
    EXPECT_EQ(le16(pri, 44), 2);         // VQFRSM
    EXPECT_EQ(le16(pri, 64), 2);         // VIFRT
    EXPECT_EQ(le16(pri, 74), 63);        // VIPRT
    EXPECT_EQ(le16(pri, 76), 1);         // VIFRSM
    std::vector<uint8_t> sec = identify(0x15);
    EXPECT_EQ(sec[0], 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(le16(sec, 32 * (i + 1)), i + 1);      // SCID
        EXPECT_EQ(le16(sec, 32 * (i + 1) + 2), 0);      // PCID
        EXPECT_EQ(le16(sec, 32 * (i + 1) + 8), i + 1);  // VFN
    }
    EXPECT_EQ(identify(0x15, 2)[0], 1);
    // The SR-IOV capability: two VFs right behind the PF.
    EXPECT_EQ(in("readl", ecfg(kPf, kSriov)) & 0xffff, 0x10u);
    EXPECT_EQ(in("readl", ecfg(kPf, kSriov + 0x14)), 0x00010001u);
}

TEST_F(NvmeSriovYtest, VirtualizationManagementRules)
{
    enable();
    struct Case {
        uint8_t act, rt;
        uint16_t cntlid, nr, status;
    };
    auto run = [&](const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            EXPECT_EQ(virt_mngmt(c.act, c.rt, c.cntlid, c.nr) & 0x7FF, c.status & 0x7FF)
                << "act " << (int)c.act << " rt " << (int)c.rt << " cntlid " << c.cntlid << " nr " << c.nr;
        }
    };
    run({
        {8, 0, 1, 3, 0x4121},  // more VQ than VQFRSM
        {8, 0, 7, 1, 0x411F},  // no such secondary controller
        {8, 2, 1, 1, 0x4122},  // bad resource type
        {1, 0, 5, 1, 0x411F},  // primary allocation for another controller
        {1, 0, 0, 5, 0x4121},  // beyond VQFRT
        {9, 0, 2, 0, 0x4120},  // online without resources
        {8, 0, 1, 2, 0x4122},  // the primary still holds the flexible pool
        {3, 0, 1, 0, 0x4002},
        {1, 0, 0, 0, 0},       // the primary gives its flexible queues up...
    });
    function_reset();  // ...at its function reset
    enable();
    run({
        {8, 0, 1, 2, 0},
        {8, 0, 2, 2, 0},
        {8, 0, 2, 2, 0},       // the same again needs nothing more
        {8, 1, 1, 1, 0x4122},  // the primary kept its flexible interrupts
        {9, 0, 1, 0, 0x4120},  // no interrupt resource yet
    });
    std::vector<uint8_t> sec = identify(0x15);
    EXPECT_EQ(le16(sec, 32 + 10), 2);  // NVQ of SCID 1
    EXPECT_EQ(le16(sec, 64 + 10), 2);  // NVQ of SCID 2
    EXPECT_EQ(le16(identify(0x14), 36), 4);  // VQRFA
}

TEST_F(NvmeSriovYtest, VirtualFunctionsAreFencedUntilOnline)
{
    enable();
    // The primary gives up its flexible queues and interrupts at its next
    // function reset; then both secondaries get theirs.
    EXPECT_EQ(virt_mngmt(1, 0, 0, 0), 0);
    EXPECT_EQ(virt_mngmt(1, 1, 0, 0), 0);
    function_reset();
    enable();
    for (uint16_t sc : {1, 2}) {
        EXPECT_EQ(virt_mngmt(8, 0, sc, 2), 0);
        EXPECT_EQ(virt_mngmt(8, 1, sc, 1), 0);
    }
    enable_vfs(2);
    vf_size_ = 0;
    {
        // The VF BAR's size, from the PF's VF BAR register.
        out("writel", ecfg(kPf, kSriov + 0x24), 0xFFFFFFFF);
        uint32_t mask = (uint32_t)in("readl", ecfg(kPf, kSriov + 0x24)) & ~0xFu;
        vf_size_ = (uint64_t)(~mask + 1u);
        out("writel", ecfg(kPf, kSriov + 0x24), (uint32_t)kVfBar | 4);
    }
    ASSERT_NE(vf_size_, 0u);
    uint64_t vf0 = kVfBar, vf1 = kVfBar + vf_size_;
    EXPECT_EQ(in("readl", ecfg(kPf + 1, 0x08)) >> 8, 0x010802u);
    // Offline: only CSTS answers, with CFS.
    EXPECT_EQ(in("readl", vf0 + 0x1C), 0x2u);
    EXPECT_EQ(in("readq", vf0 + 0x00), 0u);
    EXPECT_EQ(virt_mngmt(9, 0, 1, 0), 0);
    EXPECT_NE(in("readq", vf0 + 0x00), 0u);
    EXPECT_EQ(in("readl", vf0 + 0x1C), 0u);
    EXPECT_EQ(in("readl", vf1 + 0x1C), 0x2u);
    // The online VF's controller comes up.
    out("writel", vf0 + 0x24, 3u << 16 | 3);
    out("writeq", vf0 + 0x28, 0x300000);
    out("writeq", vf0 + 0x30, 0x301000);
    out("writel", vf0 + 0x14, 1 | 6u << 16 | 4u << 20);
    EXPECT_EQ(in("readl", vf0 + 0x1C), 1u);
    // The offline one refuses to start.
    out("writel", vf1 + 0x14, 1 | 6u << 16 | 4u << 20);
    EXPECT_EQ(in("readl", vf1 + 0x1C), 0x2u);

    // VF Enable cleared: every secondary controller goes offline and
    // gives its resources back.
    out("writew", ecfg(kPf, kSriov + 0x08), 0);
    std::vector<uint8_t> sec = identify(0x15);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(sec[32 * (i + 1) + 4], 0) << i;
        EXPECT_EQ(le16(sec, 32 * (i + 1) + 10), 0) << i;
    }
    EXPECT_EQ(le16(identify(0x14), 36), 0);  // VQRFA
}

// Refused configurations, and the migration blocker of an SR-IOV
// controller, on one engine through YMP.
TEST(NvmeSriovEngine, RefusedConfigurationsAndMigrationBlocker)
{
    EngineProcess engine({"-machine", "pc-q35-11.1", "-nodefaults", "-S", "-m", "128", "-device",
                          "nvme-subsys,id=s0", "-device",
                          "pcie-root-port,id=rp0,chassis=1", "-device",
                          "nvme,serial=SR-01,subsys=s0,max_ioqpairs=6,sriov_max_vfs=2,sriov_vq_flexible=4,"
                          "sriov_vi_flexible=2",
                          "-ymp", "stdio"});
    engine.negotiate();
    struct Case {
        const char *opts, *err;
    } cases[] = {
        {"", "subsystem is required for the use of SR-IOV"},
        {"\"subsys\": \"s0\", ", "both sriov_vq_flexible and sriov_vi_flexible must be set"},
        {"\"subsys\": \"s0\", \"max_ioqpairs\": 6, \"sriov_vq_flexible\": 3, \"sriov_vi_flexible\": 2, ",
         "sriov_vq_flexible must be greater than or equal to 4 (sriov_max_vfs * 2)"},
        {"\"subsys\": \"s0\", \"max_ioqpairs\": 5, \"sriov_vq_flexible\": 4, \"sriov_vi_flexible\": 2, ",
         "(max_ioqpairs - sriov_vq_flexible) must be greater than or equal to 2"},
        {"\"subsys\": \"s0\", \"max_ioqpairs\": 6, \"sriov_vq_flexible\": 4, \"sriov_vi_flexible\": 2, "
         "\"sriov_max_vq_per_vf\": 1, ",
         "sriov_max_vq_per_vf must meet"},
    };
    for (const Case &c : cases) {
        std::string reply = engine.request(std::string(R"({"execute": "device_add", "arguments": {"driver": "nvme", "bus": "rp0", )") +
                                           R"("serial": "SR-01", )" + c.opts + R"("sriov_max_vfs": 2}})");
        EXPECT_NE(reply.find(c.err), std::string::npos) << c.opts << "\n" << reply;
    }
    std::string reply = engine.request(R"({"execute": "migrate", "arguments": {"uri": "file:/dev/null"}})");
    EXPECT_NE(reply.find("Migration is not supported for SR-IOV"), std::string::npos) << reply;
    EXPECT_EQ(engine.quit(), 0);
}

}  // namespace

// The controller memory buffer through the test protocol: its capability
// and registers, CMBMSC enabling it at a base address and refusing a
// window that would wrap, commands whose data and submission queue live
// in it, a mapping that mixes it with guest RAM, and the legacy mode.

#include "hw/nvme/nvme_ytest_fixture.h"

namespace {

using namespace nvme_ytest;

constexpr uint64_t kCmb = 0xC0000000;
constexpr uint64_t kCmbSize = 1 << 20;

class NvmeCmbYtest : public NvmeYtest {
protected:
    void start_with_cmb(const std::string &extra = "")
    {
        start_q35(",cmb_size_mb=1" + extra);
        cfg_write(0x18, (uint32_t)kCmb | 0xC);
        cfg_write(0x1C, 0);
    }
};

TEST_F(NvmeCmbYtest, RegistersAndEnable)
{
    start_with_cmb();
    EXPECT_EQ((in("readq", kBar + 0x00) >> 57) & 1, 1u) << "CAP.CMBS";
    EXPECT_EQ(in("readl", kBar + 0x38), 0u) << "CMBLOC before CRE";
    EXPECT_EQ(in("readl", kBar + 0x3C), 0u) << "CMBSZ before CRE";
    out("writel", kBar + 0x50, 1);
    EXPECT_EQ(in("readl", kBar + 0x38), 0x62u);
    EXPECT_EQ(in("readl", kBar + 0x3C), (1u << 12) | 0x21D);
    // A base whose window wraps past 2^64 is refused.
    out("writel", kBar + 0x54, 0xFFFFFFFF);
    out("writel", kBar + 0x50, 0xFFF80003);
    EXPECT_EQ(in("readl", kBar + 0x58) & 1, 1u) << "CMBSTS.CBAI";
    // Clearing CRE hides the registers again.
    out("writel", kBar + 0x50, 0);
    EXPECT_EQ(in("readl", kBar + 0x3C), 0u);
}

TEST_F(NvmeCmbYtest, DataAndQueuesInTheBuffer)
{
    start_with_cmb();
    out("writel", kBar + 0x54, 0);
    out("writel", kBar + 0x50, (uint32_t)kCmb | 3);
    enable();
    // Identify into the buffer.
    Cmd id;
    id.opc = 0x06;
    id.prp1 = kCmb + 0x1000;
    id.cdw10 = 1;
    ASSERT_EQ(admin(id).status, 0);
    std::vector<uint8_t> model = mem_read(kCmb + 0x1000 + 24, 14);
    EXPECT_EQ(std::string(model.begin(), model.end()), "YAVO NVMe Ctrl");
    // PRP1 in the buffer and PRP2 in RAM.
    id.prp1 = kCmb + kCmbSize - 0x800;
    id.prp2 = kData;
    EXPECT_EQ(admin(id).status, 0x4012);

    // An I/O submission queue in the buffer, its completion queue in RAM.
    const uint64_t sq = kCmb + 0x10000, buf = kCmb + 0x20000;
    mem_write(kIoCq, std::vector<uint8_t>(16 * kIoEntries, 0));
    Cmd cq;
    cq.opc = 0x05;
    cq.prp1 = kIoCq;
    cq.cdw10 = (kIoEntries - 1) << 16 | 1;
    cq.cdw11 = 0x1;
    ASSERT_EQ(admin(cq).status, 0);
    Cmd sqc;
    sqc.opc = 0x01;
    sqc.prp1 = sq;
    sqc.cdw10 = (kIoEntries - 1) << 16 | 1;
    sqc.cdw11 = 1u << 16 | 0x1;
    ASSERT_EQ(admin(sqc).status, 0);
    io_ = {};
    auto io_cmd = [&](const Cmd &c) {
        submit(io_, 1, sq, kIoEntries, c);
        Cqe e{};
        EXPECT_TRUE(reap(io_, 1, kIoCq, kIoEntries, &e));
        return e.status;
    };
    std::vector<uint8_t> pattern(512);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (uint8_t)(i * 5 + 1);
    mem_write(buf, pattern);
    Cmd wr;
    wr.opc = 0x01;
    wr.nsid = 1;
    wr.prp1 = buf;
    ASSERT_EQ(io_cmd(wr), 0);
    Cmd rd;
    rd.opc = 0x02;
    rd.nsid = 1;
    rd.prp1 = kData;
    ASSERT_EQ(io_cmd(rd), 0);
    EXPECT_EQ(mem_read(kData, 512), pattern);
    rd.prp1 = buf + 0x1000;
    rd.cdw10 = 1;  // block 1, as the disk was made
    ASSERT_EQ(io_cmd(rd), 0);
    std::vector<uint8_t> got = mem_read(buf + 0x1000, 512);
    for (size_t k = 0; k < 512; k++) ASSERT_EQ(got[k], disk_byte(512 + k)) << k;
    // A transfer that runs from the end of the buffer into RAM is refused.
    rd.prp1 = kCmb + kCmbSize - 0x100;
    rd.prp2 = kData;
    EXPECT_EQ(io_cmd(rd), 0x4012);
}

TEST_F(NvmeCmbYtest, LegacyModeIsEnabledAtOnce)
{
    start_with_cmb(",legacy-cmb=on");
    EXPECT_EQ(in("readl", kBar + 0x3C), (1u << 12) | 0x21D);
    enable();
    Cmd id;
    id.opc = 0x06;
    id.prp1 = kCmb;
    id.cdw10 = 1;
    ASSERT_EQ(admin(id).status, 0);
    EXPECT_EQ(mem_read(kCmb + 24, 4), (std::vector<uint8_t>{'Y', 'A', 'V', 'O'}));
}

}  // namespace

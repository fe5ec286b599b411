// The test devices behind VT-d on Q35 through the test protocol (edu with
// a 40-bit DMA mask, so that its addresses reach the translated range): the
// pattern DMA of "iommu-testdev" walks tables built in guest RAM or leaves
// its fault record, "edu" DMAs through the same translation, and the MSIs
// of "edu" in remappable format follow the interrupt remapping entries.
#include "hw/misc/testdev_ytest_util.h"

namespace {

constexpr uint64_t kRegs = 0xFED90000;
constexpr uint64_t kRoot = 0x100000, kCtx = 0x101000;
constexpr uint64_t kL4 = 0x102000, kL3 = 0x103000, kL2 = 0x104000, kL1 = 0x105000;
constexpr uint64_t kIrt = 0x300000;
constexpr int kEduSlot = 4, kItdSlot = 5;
constexpr uint16_t kEduSid = kEduSlot << 3, kItdSid = kItdSlot << 3;
constexpr uint64_t kEdu = 0xFE000000, kItd = 0xFE100000;

class TestdevVtdYtest : public TestdevYtest {
protected:
    void SetUp() override
    {
        TestdevYtest::SetUp();
        ASSERT_TRUE(start(q35({"-device", "intel-iommu", "-device", "edu,addr=4,dma_mask=0xffffffffff", "-device",
                               "iommu-testdev,addr=5"})))
            << errors_;
        map_bar(kEduSlot, 0, kEdu);
        map_bar(kItdSlot, 0, kItd);
    }

    void reg_write(uint64_t off, uint64_t v, bool q = false) { out(q ? "writeq" : "writel", kRegs + off, v); }
    uint64_t reg_read(uint64_t off, bool q = false) { return in(q ? "readq" : "readl", kRegs + off); }

    // Root entry of bus 0, context entries of both functions (4-level,
    // domain 1) sharing one table whose leaves the cases fill in.
    void tables()
    {
        fill(kRoot, 0x6000, 0);
        qword(kRoot, kCtx | 1);
        for (uint16_t sid : {kEduSid, kItdSid}) {
            qword(kCtx + sid * 16, kL4 | 1);
            qword(kCtx + sid * 16 + 8, (1 << 8) | 2);
        }
        qword(kL4, kL3 | 3);
        qword(kL3 + 8, kL2 | 3);  // IOVA 1 GiB ..
        qword(kL2, kL1 | 3);
        reg_write(0x20, kRoot, true);
        reg_write(0x18, 0x40000000);
        reg_write(0x18, 0x80000000);
        ASSERT_EQ(reg_read(0x1C) & 0xC0000000u, 0xC0000000u);
    }
    void invalidate_all()
    {
        reg_write(0x28, (1ull << 63) | (1ull << 61), true);
        reg_write(0xF8, (1ull << 63) | (1ull << 60), true);
    }
    void clear_faults()
    {
        reg_write(0x22C, 0x80000000);
        reg_write(0x34, 0x7F);
    }
    // Pattern DMA of iommu-testdev: its verdict.
    uint32_t itd_dma(uint64_t iova, uint64_t check, uint32_t len)
    {
        out("writel", kItd + 0x04, (uint32_t)iova);
        out("writel", kItd + 0x08, (uint32_t)(iova >> 32));
        out("writel", kItd + 0x1C, (uint32_t)check);
        out("writel", kItd + 0x20, (uint32_t)(check >> 32));
        out("writel", kItd + 0x0C, len);
        out("writel", kItd + 0x14, 1);
        EXPECT_EQ(in("readl", kItd), 0u);
        return (uint32_t)in("readl", kItd + 0x10);
    }
};

TEST_F(TestdevVtdYtest, PatternDmaWalksTheTablesOrRecordsTheFault)
{
    tables();
    struct Write {
        uint64_t addr, val;
    };
    struct Case {
        const char *what;
        std::vector<Write> writes;
        uint64_t iova, gpa;
        uint32_t result;
        int reason;  // 0: no fault
    } const cases[] = {
        {"4 KiB page", {{kL1 + 8, 0x20000 | 3}}, 0x40001000, 0x20000, 0, 0},
        {"2 MiB page", {{kL2 + 8, 0x200000 | 0x83}}, 0x40210000, 0x210000, 0, 0},
        {"1 GiB page", {{kL3 + 16, 0x83}}, 0x80030000, 0x30000, 0, 0},
        {"pass-through", {{kCtx + kItdSid * 16, 0x8 | 1}}, 0x50000, 0x50000, 0, 0},
        {"read-only page", {{kL1 + 8, 0x20000 | 1}}, 0x40001000, 0x20000, 0xDEAD0002, 0x05},
        {"root entry not present", {{kRoot, 0}}, 0x40001000, 0x20000, 0xDEAD0002, 0x01},
        {"context entry not present", {{kCtx + kItdSid * 16, 0}}, 0x40001000, 0x20000, 0xDEAD0002, 0x02},
        {"reserved bits in a leaf", {{kL1 + 8, 0x20000 | 3 | (1ull << 62)}}, 0x40001000, 0x20000, 0xDEAD0002,
         0x0C},
        {"mapped elsewhere", {{kL1 + 8, 0x60000 | 3}}, 0x40001000, 0x20000, 0xDEAD0004, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tables();
        for (const Write &w : c.writes) qword(w.addr, w.val);
        fill(c.gpa, 4096, 0xEE);
        invalidate_all();
        clear_faults();
        EXPECT_EQ(itd_dma(c.iova, c.gpa, 4096), c.result);
        uint64_t hi = reg_read(0x228, true);
        if (c.reason == 0) {
            EXPECT_EQ(hi >> 63, 0u) << "no fault";
        } else {
            EXPECT_EQ(hi, (1ull << 63) | ((uint64_t)c.reason << 32) | kItdSid);
            EXPECT_EQ(reg_read(0x220, true), c.iova);
        }
    }
}

TEST_F(TestdevVtdYtest, EduDmaGoesThroughTheSameTables)
{
    tables();
    qword(kL1 + 8 * 3, 0x70000 | 3);  // IOVA 0x40003000: readable source
    qword(kL1 + 8 * 4, 0x71000 | 3);  // IOVA 0x40004000: target
    invalidate_all();
    EXPECT_EQ(cmd("write 0x70010 4 0xC0FFEE11"), "OK");
    fill(0x71000, 16, 0);
    struct Step {
        uint64_t src, dst, cmd;
    } const steps[] = {{0x40003010, 0x40000, 1}, {0x40000, 0x40004020, 3}};
    for (const Step &s : steps) {
        out("writeq", kEdu + 0x80, s.src);
        out("writeq", kEdu + 0x88, s.dst);
        out("writeq", kEdu + 0x90, 4);
        out("writeq", kEdu + 0x98, s.cmd);
        clock_step(100 * 1000 * 1000);
    }
    EXPECT_EQ(mem_read(0x71020, 4), (std::vector<uint8_t>{0xC0, 0xFF, 0xEE, 0x11}));
    EXPECT_EQ(reg_read(0x228, true) >> 63, 0u);
}

// edu's MSI in remappable format (its address carries the handle, bit 3
// says the data's subhandle is added) through the remapping table: the
// source-id checks of SVT 1 and 2, fault-processing disable and reserved
// bits. An MSI that is delivered leaves no record.
TEST_F(TestdevVtdYtest, EduMsiFollowsTheRemappingEntries)
{
    fill(kIrt, 0x1000, 0);
    reg_write(0xB8, kIrt | 3, true);  // 16 entries
    reg_write(0x18, 0x01000000);
    reg_write(0x18, 0x02000000);
    ASSERT_EQ(reg_read(0x1C) & 0x03000000u, 0x03000000u);
    const uint64_t irte = 1 | (0x41ull << 16);
    struct Case {
        const char *what;
        uint32_t handle;
        bool shv;
        uint16_t data;
        uint32_t index;
        uint64_t lo, hi;
        int reason;  // 0: delivered, -1: refused silently
    } const cases[] = {
        {"no source check", 1, false, 0, 1, irte, 0, 0},
        {"SVT 1, requester matches", 2, false, 0, 2, irte, (1ull << 18) | kEduSid, 0},
        {"SVT 1, other requester", 3, false, 0, 3, irte, (1ull << 18) | kItdSid, 0x26},
        {"SVT 1, function ignored by SQ 3", 4, false, 0, 4, irte, (1ull << 18) | (3ull << 16) | (kEduSid + 5),
         0},
        {"SVT 2, bus in range", 5, false, 0, 5, irte, (2ull << 18) | 0x0000, 0},
        {"SVT 2, bus out of range", 6, false, 0, 6, irte, (2ull << 18) | 0x0102, 0x26},
        {"SVT 3", 7, false, 0, 7, irte, 3ull << 18, 0x26},
        {"subhandle added", 8, true, 2, 10, irte, 0, 0},
        {"entry not present", 11, false, 0, 11, 0, 0, 0x22},
        {"not present, fault processing disabled", 12, false, 0, 12, 2, 0, -1},
        {"reserved bits", 13, false, 0, 13, irte | (1ull << 12), 0, 0x24},
        {"handle beyond the table", 3, true, 20, 23, 0, 0, 0x21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_faults();
        if (c.index < 16) {
            qword(kIrt + c.index * 16, c.lo);
            qword(kIrt + c.index * 16 + 8, c.hi);
        }
        uint64_t addr = 0xFEE00000 | (c.handle << 5) | (1 << 4) | (c.shv ? 1 << 3 : 0);
        enable_msi(kEduSlot, addr, c.data);
        out("writel", kEdu + 0x64, ~0u);
        out("writel", kEdu + 0x60, 1);
        uint64_t hi = reg_read(0x228, true);
        if (c.reason <= 0) {
            EXPECT_EQ(hi >> 63, 0u);
        } else {
            EXPECT_EQ(hi, (1ull << 63) | ((uint64_t)c.reason << 32) | kEduSid);
            EXPECT_EQ(reg_read(0x220, true), (uint64_t)c.index << 48);
        }
    }
}

}  // namespace

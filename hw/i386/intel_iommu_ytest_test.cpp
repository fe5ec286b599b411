// The VT-d unit as a guest drives it through the test protocol on Q35:
// register defaults and refused configurations, DMA of a bus-master IDE
// function through root, context and page tables built in guest RAM (page
// sizes, pass-through, every fault a DMA can produce, fault-processing
// disable), and the invalidation queue with each descriptor type.

#include "hw/i386/iommu_ytest_util.h"

namespace {

constexpr uint64_t kRegs = 0xFED90000;
// The IDE function sits at 00:05.0.
constexpr uint16_t kSid = kIdeDevid;
constexpr uint64_t kRoot = 0x100000, kCtx = 0x101000;
constexpr uint64_t kL4 = 0x102000, kL3 = 0x103000, kL2 = 0x104000, kL1 = 0x105000;
constexpr uint64_t kReadFault = 1ull << 62;

class VtdYtest : public IommuYtest {
protected:
    std::vector<std::string> args(const std::string &opts) { return IommuYtest::args("intel-iommu" + opts); }

    void reg_write(uint64_t off, uint64_t v, bool q = false) { out(q ? "writeq" : "writel", kRegs + off, v); }
    uint64_t reg_read(uint64_t off, bool q = false) { return in(q ? "readq" : "readl", kRegs + off); }
    // Root entry of bus 0, context entry of the IDE function (4-level,
    // domain 1) and a 4-level table whose leaves the cases fill in.
    void tables()
    {
        fill(kRoot, 0x6000, 0);
        qword(kRoot, kCtx | 1);
        qword(kCtx + kSid * 16, kL4 | 1);
        qword(kCtx + kSid * 16 + 8, (1 << 8) | 2);
        qword(kL4, kL3 | 3);
        qword(kL3 + 8, kL2 | 3);  // IOVA 1 GiB ..
        qword(kL2, kL1 | 3);
    }

    void enable_translation()
    {
        reg_write(0x20, kRoot, true);
        reg_write(0x18, 0x40000000);  // set root table pointer
        reg_write(0x18, 0x80000000);  // translation on
        EXPECT_EQ(reg_read(0x1C) & 0xC0000000u, 0xC0000000u);
    }

    void invalidate_all()
    {
        reg_write(0x28, (1ull << 63) | (1ull << 61), true);  // context cache, global
        reg_write(0xF8, (1ull << 63) | (1ull << 60), true);  // IOTLB, global
    }

    void clear_faults()
    {
        reg_write(0x22C, 0x80000000);
        reg_write(0x34, 0x7F);
    }
};

TEST_F(VtdYtest, RegisterDefaultsAndRefusedConfigurations)
{
    struct Reg {
        uint64_t off;
        bool q;
        uint64_t want;
    };
    struct Config {
        const char *opts;
        std::vector<Reg> regs;
    } configs[] = {
        {"", {{0x0, false, 0x10}, {0x8, true, 0x80D2008C222F0606ull}, {0x10, true, 0xF00F4A},
              {0x38, false, 0x80000000}, {0xA0, false, 0x80000000}, {0x1C, false, 0}, {0x90, true, 0}}},
        {",aw-bits=39", {{0x8, true, 0x80D2008C22260206ull}}},
        {",intremap=off", {{0x10, true, 0xF42}}},
        {",caching-mode=on,eim=on", {{0x8, true, 0x80D2008C222F0686ull}, {0x10, true, 0xF00F5A}}},
    };
    for (const Config &c : configs) {
        SCOPED_TRACE(c.opts);
        ASSERT_TRUE(start(args(c.opts))) << errors_;
        for (const Reg &r : c.regs) {
            EXPECT_EQ(reg_read(r.off, r.q), r.want) << std::hex << r.off;
        }
        // IQA reads back only QS and DW before queued invalidation is on.
        reg_write(0x90, 0x12345807, true);
        EXPECT_EQ(reg_read(0x90, true), 0x807u);
        TearDown();
        SetUp();
    }
    struct Refusal {
        const char *opts;
        const char *message;
    } refusals[] = {
        {",intremap=off,eim=on", "eim=on cannot be selected without intremap=on"},
        {",aw-bits=40", "Legacy mode: supported values for aw-bits are: 39, 48"},
        {",fsts=on", "fsts is only available in scalable mode"},
        {",pasid-bits=8", "Need to set scalable mode for PASID"},
        {",scalable-mode=on,fsts=on,aw-bits=39", "Scalable mode(fsts=on): supported value for aw-bits is: 48"},
        {",scalable-mode=on,pasid-bits=21", "PASID width 21 exceeds Max PASID Width 20 allowed in PCI spec"},
        {",scalable-mode=on,fsts=on,svm=on", "Need to set device IOTLB for svm"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.opts);
        start(args(r.opts));
        drain_errors();
        EXPECT_NE(errors_.find(r.message), std::string::npos) << errors_;
        TearDown();
        SetUp();
    }
}

// Each case maps the PRD table and the buffer (or breaks the tables) and
// either finds the disk's data at data_gpa or one fault recorded with
// its reason, page and request type.
TEST_F(VtdYtest, DeviceDmaWalksTheTablesOrRecordsTheFault)
{
    ASSERT_TRUE(start(args(""))) << errors_;
    ide_setup();
    enable_translation();
    struct Write {
        uint64_t addr, val;
    };
    struct Case {
        const char *what;
        std::vector<Write> writes;
        uint64_t prd_iova, prd_gpa, data_iova, data_gpa;
        int reason;  // 0: the data arrives
        uint64_t fault_addr;
        bool fault_read;
    } cases[] = {
        {"4 KiB pages", {{kL1, 0x10000 | 3}, {kL1 + 8, 0x20000 | 3}},
         0x40000000, 0x10000, 0x40001000, 0x20000, 0, 0, false},
        {"2 MiB page", {{kL2 + 8, 0x200000 | 0x83}},
         0x40210000, 0x210000, 0x40220000, 0x220000, 0, 0, false},
        {"1 GiB page", {{kL3 + 16, 0x00000000 | 0x83}},
         0x80010000, 0x10000, 0x80030000, 0x30000, 0, 0, false},
        {"pass-through", {{kCtx + kSid * 16, 0x8 | 1}},
         0x10000, 0x10000, 0x40000, 0x40000, 0, 0, false},
        {"3-level table", {{kCtx + kSid * 16, kL3 | 1}, {kCtx + kSid * 16 + 8, (1 << 8) | 1},
                           {kL1, 0x10000 | 3}, {kL1 + 8, 0x20000 | 3}},
         0x40000000, 0x10000, 0x40001000, 0x20000, 0, 0, false},
        {"root entry not present", {{kRoot, 0}}, 0x40000000, 0x10000, 0, 0, 0x01, 0x40000000, true},
        {"reserved bits in the root entry", {{kRoot + 8, 1}}, 0x40000000, 0x10000, 0, 0, 0x0A, 0x40000000, true},
        {"context entry not present", {{kCtx + kSid * 16, 0}}, 0x40000000, 0x10000, 0, 0, 0x02, 0x40000000, true},
        {"translation type 3", {{kCtx + kSid * 16, kL4 | 0xC | 1}}, 0x40000000, 0x10000, 0, 0, 0x03, 0x40000000,
         true},
        {"device-IOTLB type without support", {{kCtx + kSid * 16, kL4 | 0x4 | 1}}, 0x40000000, 0x10000, 0, 0,
         0x03, 0x40000000, true},
        {"unsupported level count", {{kCtx + kSid * 16 + 8, (1 << 8) | 3}}, 0x40000000, 0x10000, 0, 0, 0x03,
         0x40000000, true},
        {"reserved bits in the context entry", {{kCtx + kSid * 16, kL4 | 0x10 | 1}}, 0x40000000, 0x10000, 0, 0,
         0x0B, 0x40000000, true},
        {"no read permission", {{kL1, 0x10000 | 2}}, 0x40000000, 0x10000, 0, 0, 0x06, 0x40000000, true},
        {"no write permission", {{kL1, 0x10000 | 3}, {kL1 + 8, 0x20000 | 1}},
         0x40000000, 0x10000, 0x40001000, 0x20000, 0x05, 0x40001000, false},
        {"unreadable table below the top", {{kL3 + 8, 0xFFFFFFF000ull | 3}}, 0x40000000, 0x10000, 0, 0, 0x07,
         0x40000000, true},
        {"reserved bits in a leaf", {{kL1, 0x10000 | 3 | (1ull << 62)}}, 0x40000000, 0x10000, 0, 0, 0x0C,
         0x40000000, true},
        {"translation into the interrupt range", {{kL1, 0xFEE00000ull | 3}}, 0x40000000, 0x10000, 0, 0, 0x0E,
         0x40000000, true},
        {"fault processing disabled", {{kCtx + kSid * 16, kL4 | 2 | 1}, {kL1, 0x10000 | 2}},
         0x40000000, 0x10000, 0, 0, -1, 0, true},
        {"fault processing disabled: root faults still count", {{kCtx + kSid * 16, kL4 | 2 | 1}, {kRoot, 0}},
         0x40000000, 0x10000, 0, 0, 0x01, 0x40000000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tables();
        for (const Write &w : c.writes) qword(w.addr, w.val);
        // One PRD of 4096 bytes with end of table.
        if (c.data_gpa) fill(c.data_gpa, 4096, 0xEE);
        qword(c.prd_gpa, (c.data_iova & 0xFFFFFFFF) | (0x80001000ull << 32));
        invalidate_all();
        clear_faults();
        ide_read(c.prd_iova);
        uint64_t hi = reg_read(0x228, true), lo = reg_read(0x220, true);
        if (c.reason == 0) {
            EXPECT_EQ(hi >> 63, 0u) << "no fault";
            std::vector<uint8_t> got = mem_read(c.data_gpa, 4096);
            for (size_t k = 0; k < got.size(); k++) ASSERT_EQ(got[k], iommu_disk_byte(k)) << k;
        } else if (c.reason < 0) {
            EXPECT_EQ(hi >> 63, 0u) << "suppressed";
            EXPECT_EQ(reg_read(0x34) & 2, 0u);
        } else {
            EXPECT_EQ(hi, (1ull << 63) | (c.fault_read ? kReadFault : 0) | ((uint64_t)c.reason << 32) | kSid);
            EXPECT_EQ(lo, c.fault_addr);
            EXPECT_EQ(reg_read(0x34) & 2, 2u) << "FSTS.PPF";
        }
    }
    // A second fault from the same source while F is set is compressed;
    // clearing F clears PPF.
    tables();
    clear_faults();
    invalidate_all();
    qword(kRoot, 0);
    ide_read(0x40000000);
    ide_read(0x50000000);
    EXPECT_EQ(reg_read(0x220, true), 0x40000000u);
    EXPECT_EQ(reg_read(0x34) & 3, 2u) << "no overflow";
    reg_write(0x22C, 0x80000000);
    EXPECT_EQ(reg_read(0x34) & 2, 0u);
}

TEST_F(VtdYtest, InvalidationQueueRunsEachDescriptor)
{
    ASSERT_TRUE(start(args(""))) << errors_;
    constexpr uint64_t kQueue = 0x300000, kStatus = 0x301000;
    fill(kQueue, 0x2000, 0);
    reg_write(0x90, kQueue, true);
    reg_write(0x18, 0x04000000);
    EXPECT_EQ(reg_read(0x1C) & 0x04000000u, 0x04000000u);
    // Register-based invalidation is refused while the queue runs.
    reg_write(0xF8, (1ull << 63) | (1ull << 60), true);
    EXPECT_EQ(reg_read(0xF8, true) >> 63, 1u);

    struct Desc {
        const char *what;
        uint64_t lo, hi;
        bool ok;
    } descs[] = {
        {"context cache, global", 0x01 | (1 << 4), 0, true},
        {"context cache, domain", 0x01 | (2 << 4) | (5 << 16), 0, true},
        {"context cache, device", 0x01 | (3 << 4) | (0x28ull << 32), 0, true},
        {"context cache, no granularity", 0x01, 0, false},
        {"context cache, reserved bit", 0x01 | (1 << 4) | (1 << 6), 0, false},
        {"IOTLB, global", 0x02 | (1 << 4), 0, true},
        {"IOTLB, domain", 0x02 | (2 << 4) | (1 << 16), 0, true},
        {"IOTLB, page with AM 18", 0x02 | (3 << 4) | (1 << 16), 0x40000000 | 18, true},
        {"IOTLB, page with AM 19", 0x02 | (3 << 4) | (1 << 16), 0x40000000 | 19, false},
        {"device IOTLB of a source without address space", 0x03 | (0x1234ull << 32), 0x7000 | 1, true},
        {"interrupt entry cache", 0x04 | (1 << 4) | (7ull << 32), 0, true},
        {"wait, fence only", 0x05 | (1 << 6), 0, true},
        {"wait without any action", 0x05, 0, false},
        {"PASID-based IOTLB in a 128-bit queue", 0x06 | (2 << 4), 0, false},
        {"PASID cache in a 128-bit queue", 0x07, 0, false},
        {"page group response without PASID", 0x09ull << 0, 0, false},
        {"unknown type", 0x0F, 0, false},
    };
    uint16_t tail = 0;
    for (const Desc &d : descs) {
        SCOPED_TRACE(d.what);
        qword(kQueue + tail * 16, d.lo);
        qword(kQueue + tail * 16 + 8, d.hi);
        uint16_t next = (uint16_t)(tail + 1);
        reg_write(0x88, (uint64_t)next << 4, true);
        if (d.ok) {
            EXPECT_EQ(reg_read(0x34) & 0x10, 0u);
            EXPECT_EQ(reg_read(0x80, true), (uint64_t)next << 4);
        } else {
            EXPECT_EQ(reg_read(0x34) & 0x10, 0x10u) << "IQE";
            EXPECT_EQ(reg_read(0x80, true), (uint64_t)tail << 4) << "the head stays on it";
            // Replace it by a fence, clear IQE and go on.
            qword(kQueue + tail * 16, 0x05 | (1 << 6));
            qword(kQueue + tail * 16 + 8, 0);
            reg_write(0x34, 0x10);
            reg_write(0x88, (uint64_t)next << 4, true);
            EXPECT_EQ(reg_read(0x80, true), (uint64_t)next << 4);
        }
        tail = next;
    }
    // A wait with status write and interrupt: the status lands, ICS.IWC is
    // set; a second one writes its status but finds IWC already set.
    for (uint32_t data : {0xABCD1234u, 0x5555AAAAu}) {
        qword(kQueue + tail * 16, 0x05 | (1 << 5) | (1 << 4) | ((uint64_t)data << 32));
        qword(kQueue + tail * 16 + 8, kStatus);
        tail++;
        reg_write(0x88, (uint64_t)tail << 4, true);
        EXPECT_EQ(in("readl", kStatus), data);
        EXPECT_EQ(reg_read(0x9C), 1u) << "ICS.IWC";
        EXPECT_EQ(reg_read(0xA0), 0xC0000000u) << "masked: IP stays set";
    }
    reg_write(0x9C, 1);
    EXPECT_EQ(reg_read(0xA0), 0x80000000u) << "clearing IWC clears IP";
    // A tail beyond the queue stops it.
    reg_write(0x88, 256ull << 4, true);
    EXPECT_EQ(reg_read(0x34) & 0x10, 0x10u) << "IQE";
    // Disabling after a non-wait descriptor is refused; after a wait it
    // takes effect.
    reg_write(0x34, 0x10);
    qword(kQueue + tail * 16, 0x04);
    tail++;
    reg_write(0x88, (uint64_t)tail << 4, true);
    reg_write(0x18, 0);
    EXPECT_EQ(reg_read(0x1C) & 0x04000000u, 0x04000000u) << "still on";
    qword(kQueue + tail * 16, 0x05 | (1 << 6));
    tail++;
    reg_write(0x88, (uint64_t)tail << 4, true);
    reg_write(0x18, 0);
    EXPECT_EQ(reg_read(0x1C) & 0x04000000u, 0u);
    EXPECT_EQ(reg_read(0x80, true), 0u);
}

}  // namespace

namespace {

// A machine reset turns translation off until the guest enables it again:
// the device's DMA then reaches guest addresses directly.
TEST_F(VtdYtest, ResetTurnsTranslationOff)
{
    ASSERT_TRUE(start(args(""))) << errors_;
    ide_setup();
    tables();
    enable_translation();
    out("outb", 0xCF9, 0x06);
    ASSERT_TRUE(poll("readl", kRegs + 0x1C, 0xFFFFFFFF, 0)) << "GSTS clears";
    EXPECT_EQ(reg_read(0x8, true), 0x80D2008C222F0606ull);
    ide_setup();
    fill(0x20000, 4096, 0xEE);
    prd(0x10000, 0x20000);
    ide_read(0x10000);
    expect_disk_data(0x20000);
    EXPECT_EQ(reg_read(0x228, true) >> 63, 0u);
}

}  // namespace

namespace {

// I/O APIC interrupts in remappable format go through the interrupt
// remapping table; each refused entry leaves its fault record (the I/O
// APIC's messages carry no requester id, so no source-id check applies).
TEST_F(VtdYtest, IoApicInterruptsFollowTheRemappingTable)
{
    ASSERT_TRUE(start(args(""))) << errors_;
    constexpr uint64_t kIrt = 0x300000;
    fill(kIrt, 0x1000, 0);
    reg_write(0xB8, kIrt | 3, true);  // 16 entries
    reg_write(0x18, 0x01000000);      // set the table pointer
    reg_write(0x18, 0x02000000);      // remapping on
    EXPECT_EQ(reg_read(0x1C) & 0x03000000u, 0x03000000u);
    struct Case {
        const char *what;
        uint32_t index;
        uint64_t irte_lo, irte_hi;
        bool remappable;
        int reason;  // 0: delivered without a fault
    } cases[] = {
        {"valid entry", 5, 1 | (0x40ull << 16), 0, true, 0},
        {"compatibility format passes", 0, 0, 0, false, 0},
        {"index beyond the table", 20, 0, 0, true, 0x21},
        {"entry not present", 2, 0, 0, true, 0x22},
        {"not present with fault processing disabled", 3, 2, 0, true, -1},
        {"reserved bits in the low word", 4, 1 | (1ull << 12), 0, true, 0x24},
        {"reserved bits in the high word", 6, 1, 1ull << 20, true, 0x24},
        {"reserved bits with fault processing disabled", 7, 1 | 2 | (1ull << 12), 0, true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reg_write(0x22C, 0x80000000);
        reg_write(0x34, 0x7F);
        if (c.index < 16) {
            qword(kIrt + c.index * 16, c.irte_lo);
            qword(kIrt + c.index * 16 + 8, c.irte_hi);
        }
        // Pin 5: edge, vector 0x40, in remappable form with the index.
        uint64_t entry = 0x40;
        if (c.remappable) entry |= (1ull << 48) | ((uint64_t)(c.index & 0x7FFF) << 49);
        out("writel", 0xFEC00000, 0x10 + 2 * 5);
        out("writel", 0xFEC00010, (uint32_t)entry);
        out("writel", 0xFEC00000, 0x11 + 2 * 5);
        out("writel", 0xFEC00010, (uint32_t)(entry >> 32));
        EXPECT_EQ(cmd("set_irq_in /machine/q35/ioapic unnamed-gpio-in 5 1"), "OK");
        EXPECT_EQ(cmd("set_irq_in /machine/q35/ioapic unnamed-gpio-in 5 0"), "OK");
        uint64_t hi = reg_read(0x228, true);
        if (c.reason <= 0) {
            EXPECT_EQ(hi >> 63, 0u);
        } else {
            EXPECT_EQ(hi, (1ull << 63) | ((uint64_t)c.reason << 32) | 0xFFFF);
            EXPECT_EQ(reg_read(0x220, true), (uint64_t)c.index << 48);
        }
    }
}

}  // namespace

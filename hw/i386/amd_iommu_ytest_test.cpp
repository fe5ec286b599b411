// The AMD-Vi unit as a guest drives it through the test protocol on Q35:
// the extended feature and status registers, DMA of a bus-master IDE
// function through the device table and page tables built in guest RAM
// (page sizes, pass-through, the faults and their events), every command
// of the command buffer, the event log and its overflow, and a command
// buffer and event log that were never given a length.

#include <algorithm>

#include "hw/i386/iommu_ytest_util.h"

namespace {

constexpr uint64_t kRegs = 0xFED80000;
constexpr uint64_t kDevtab = 0x100000, kL3 = 0x102000, kL2 = 0x103000, kL1 = 0x104000;
constexpr uint64_t kCmdbuf = 0x200000, kEvtlog = 0x210000;
constexpr uint64_t kRW = 3ull << 61, kR = 1ull << 61, kW = 2ull << 61;

class AmdViYtest : public IommuYtest {
protected:
    void reg_write(uint64_t off, uint64_t v) { out("writeq", kRegs + off, v); }
    uint64_t reg_read(uint64_t off) { return in("readq", kRegs + off); }

    // Device table of 256 entries, 256-entry command buffer and event log,
    // the unit, its log and its commands on.
    void enable(uint64_t control_extra = 0)
    {
        fill(kDevtab, 0x2000, 0);
        fill(kCmdbuf, 0x1000, 0);
        fill(kEvtlog, 0x1000, 0);
        reg_write(0x00, kDevtab | 1);
        reg_write(0x08, kCmdbuf | (8ull << 56));
        reg_write(0x10, kEvtlog | (8ull << 56));
        reg_write(0x18, 0x1005 | control_extra);
    }

    uint32_t cmd_tail = 0;
    void command(uint64_t c0, uint64_t c1)
    {
        qword(kCmdbuf + cmd_tail, c0);
        qword(kCmdbuf + cmd_tail + 8, c1);
        cmd_tail = (cmd_tail + 16) % 0x1000;
        reg_write(0x2008, cmd_tail);
    }

    uint32_t evt_seen = 0;
    // The events logged since the last call (word 0 of each).
    std::vector<uint64_t> events()
    {
        std::vector<uint64_t> out;
        uint32_t tail = (uint32_t)reg_read(0x2018);
        while (evt_seen != tail) {
            out.push_back(in("readq", kEvtlog + evt_seen));
            evt_seen = (evt_seen + 16) % 0x1000;
        }
        reg_write(0x2010, evt_seen);
        return out;
    }

    void dte(uint16_t devid, uint64_t d0, uint64_t d1 = 0, uint64_t d2 = 0)
    {
        qword(kDevtab + devid * 32ull, d0);
        qword(kDevtab + devid * 32ull + 8, d1);
        qword(kDevtab + devid * 32ull + 16, d2);
    }
};

TEST_F(AmdViYtest, FeatureAndStatusRegisters)
{
    struct Config {
        const char *opts;
        uint64_t efr;
    } configs[] = {{"", 0x29D3}, {",xtsup=on,dma-translation=off", 0x2DD7}};
    for (const Config &c : configs) {
        SCOPED_TRACE(c.opts);
        ASSERT_TRUE(start(args(std::string("amd-iommu") + c.opts))) << errors_;
        EXPECT_EQ(reg_read(0x30), c.efr);
        reg_write(0x30, 0);
        EXPECT_EQ(reg_read(0x30), c.efr) << "read-only";
        TearDown();
        SetUp();
    }
    ASSERT_TRUE(start(args("amd-iommu"))) << errors_;
    enable();
    EXPECT_EQ(reg_read(0x2020), 0x18u) << "command buffer and event log running";
    // A completion wait with interrupt sets bit 2; bits 0-2, 5, 6 clear by
    // writing 1, bits 3, 4, 7 keep their value.
    command((1ull << 60) | 2, 0);
    EXPECT_EQ(reg_read(0x2020) & 4, 4u);
    reg_write(0x2020, 0xFF);
    EXPECT_EQ(reg_read(0x2020), 0x18u);
    // The low half of the command base alone does not move the buffer.
    out("writel", kRegs + 0x08, 0x300000);
    command((1ull << 60) | 1 | 0x220000, 0x1111);
    EXPECT_EQ(in("readq", 0x220000), 0x1111u) << "still the old buffer";
}

TEST_F(AmdViYtest, DeviceDmaThroughTheDeviceTable)
{
    ASSERT_TRUE(start(args("amd-iommu,dma-remap=on"))) << errors_;
    ide_setup();
    enable();
    const uint64_t mode3 = (3ull << 9) | kL3 | 3;  // V, TV, 3 levels
    struct Case {
        const char *what;
        uint64_t dte0;
        std::vector<std::pair<uint64_t, uint64_t>> ptes;
        uint64_t prd_iova, prd_gpa, data_iova, data_gpa;
        std::vector<uint64_t> events;  // none: the data arrives
    } cases[] = {
        {"4 KiB pages", mode3 | kRW,
         {{kL3 + 8, kL2 | (2 << 9) | 1 | kRW}, {kL2, kL1 | (1 << 9) | 1 | kRW},
          {kL1, 0x10000 | 1 | kRW}, {kL1 + 8, 0x20000 | 1 | kRW}},
         0x40000000, 0x10000, 0x40001000, 0x20000, {}},
        {"2 MiB page", mode3 | kRW,
         {{kL3 + 8, kL2 | (2 << 9) | 1 | kRW}, {kL2 + 8, 0x200000 | 0xFF000 | (7 << 9) | 1 | kRW}},
         0x40210000, 0x210000, 0x40220000, 0x220000, {}},
        {"entry not valid: untranslated", 0, {}, 0x10000, 0x10000, 0x30000, 0x30000, {}},
        {"mode 0 with permission: identity", kRW | 3, {}, 0x10000, 0x10000, 0x30000, 0x30000, {}},
        {"page not present", mode3 | kRW,
         {{kL3 + 8, kL2 | (2 << 9) | 1 | kRW}, {kL2, kL1 | (1 << 9) | 1 | kRW}},
         0x40000000, 0x10000, 0, 0, {(0x2009ull << 48) | kIdeDevid}},
        {"buffer without write permission", mode3 | kRW,
         {{kL3 + 8, kL2 | (2 << 9) | 1 | kRW}, {kL2, kL1 | (1 << 9) | 1 | kRW},
          {kL1, 0x10000 | 1 | kRW}, {kL1 + 8, 0x20000 | 1 | kR}},
         0x40000000, 0x10000, 0x40001000, 0x20000, {(0x200Aull << 48) | kIdeDevid}},
        {"address beyond 3 levels", mode3 | kRW, {}, 0x80000000, 0x10000, 0, 0, {}},
        {"reserved bits in the entry", mode3 | kRW | 0x4, {}, 0x40000000, 0x10000, 0, 0,
         {(0x1000ull << 48) | kIdeDevid}},
        {"unreadable table", (3ull << 9) | 0xFFFFFFF000ull | 3 | kRW, {}, 0x40000000, 0x10000, 0, 0,
         {(0x4000ull << 48) | kIdeDevid}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fill(kL3, 0x3000, 0);
        for (auto &p : c.ptes) qword(p.first, p.second);
        dte(kIdeDevid, c.dte0, 7);
        command((2ull << 60) | kIdeDevid, 0);  // the entry changed
        command(8ull << 60, 0);                // and everything is forgotten
        events();
        if (c.data_gpa) fill(c.data_gpa, 4096, 0xEE);
        prd(c.prd_gpa, c.data_iova);
        ide_read(c.prd_iova);
        std::vector<uint64_t> got = events();
        if (c.events.empty() && c.data_gpa) {
            EXPECT_TRUE(got.empty());
            expect_disk_data(c.data_gpa);
        } else {
            for (uint64_t e : c.events) {
                EXPECT_NE(std::find(got.begin(), got.end(), e), got.end()) << std::hex << e;
            }
        }
    }
}

TEST_F(AmdViYtest, CommandsAndTheEventLog)
{
    ASSERT_TRUE(start(args("amd-iommu"))) << errors_;
    enable(1ull << 3);
    struct Cmd {
        const char *what;
        uint64_t c0, c1;
        uint64_t event;  // 0: none
    } cmds[] = {
        {"completion wait, store", (1ull << 60) | 1 | 0x220000, 0xAABBCCDD11223344ull, 0},
        {"completion wait, reserved bits", (1ull << 60) | (1ull << 52), 0, 0x5001ull << 48},
        {"invalidate device table entry", (2ull << 60) | 0x28, 0, 0},
        {"invalidate device table entry, reserved bits", (2ull << 60) | (1ull << 16), 0, 0x5002ull << 48},
        {"invalidate IOMMU pages", (3ull << 60) | (7ull << 32), 0x40000000, 0},
        {"invalidate IOMMU pages, reserved bits", (3ull << 60) | (1ull << 20), 0, 0x5003ull << 48},
        {"invalidate IOTLB pages", (4ull << 60) | 0x28, 0x40000001, 0},
        {"invalidate IOTLB pages, reserved bits", (4ull << 60) | 0x28, 2, 0x5004ull << 48},
        {"invalidate interrupt table", (5ull << 60) | 0x28, 0, 0},
        {"invalidate interrupt table, reserved bits", (5ull << 60), 1, 0x5005ull << 48},
        {"prefetch", 6ull << 60, 0, 0},
        {"complete PPR request", 7ull << 60, 0, 0},
        {"invalidate all", 8ull << 60, 0, 0},
        {"invalidate all, reserved bits", (8ull << 60) | 1, 0, 0x5008ull << 48},
        {"opcode 0", 0, 0, 0x5000ull << 48},
        {"opcode 9", 9ull << 60, 0, 0x5009ull << 48},
        {"opcode 15", 15ull << 60, 0, 0x500Full << 48},
    };
    for (const Cmd &c : cmds) {
        SCOPED_TRACE(c.what);
        command(c.c0, c.c1);
        EXPECT_EQ(reg_read(0x2000), cmd_tail) << "the head follows";
        std::vector<uint64_t> got = events();
        if (c.event) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], c.event);
            EXPECT_EQ(reg_read(0x2020) & 2, 2u) << "event interrupt";
            reg_write(0x2020, 2);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
    EXPECT_EQ(in("readq", 0x220000), 0xAABBCCDD11223344ull);
    // A one-entry log is full at once: the event sets the overflow bit and
    // later ones are dropped until it is cleared.
    reg_write(0x18, 0);
    reg_write(0x10, kEvtlog);
    reg_write(0x18, 0x1005 | (1ull << 3));
    evt_seen = 0;
    command(9ull << 60, 0);
    EXPECT_EQ(reg_read(0x2020) & 1, 1u) << "overflow";
    EXPECT_EQ(reg_read(0x2018), 0u);
    // A command buffer and an event log without length: nothing runs,
    // nothing is written, the engine goes on.
    reg_write(0x18, 0);
    TearDown();
    SetUp();
    ASSERT_TRUE(start(args("amd-iommu"))) << errors_;
    reg_write(0x18, 0x1005);
    reg_write(0x2008, 0x10);
    reg_write(0x2008, 0x7FFF0);
    EXPECT_EQ(reg_read(0x2000), 0u);
    EXPECT_EQ(reg_read(0x30), 0x29D3u) << "still answering";
}

}  // namespace

namespace {

TEST_F(AmdViYtest, RefusedConfigurations)
{
    struct Refusal {
        std::vector<std::string> extra;
        const char *message;
    } refusals[] = {
        {{"-device", "amd-iommu,pci-id=nope"}, "Cannot find PCI device 'nope'"},
        {{"-device", "amd-iommu", "-device", "intel-iommu"}, "does not support multiple vIOMMUs"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.message);
        std::vector<std::string> a = {"-machine", "pc-q35-11.1", "-vga", "none", "-nodefaults", "-accel", "ytest"};
        a.insert(a.end(), r.extra.begin(), r.extra.end());
        start(a);
        drain_errors();
        EXPECT_NE(errors_.find(r.message), std::string::npos) << errors_;
        TearDown();
        SetUp();
    }
}

}  // namespace

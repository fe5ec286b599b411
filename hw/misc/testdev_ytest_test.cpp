// The test devices as a guest drives them on Q35 through the test
// protocol: "edu" (identification, liveness, the factorial worker with its
// MSI, DMA in both directions and refused ranges) and "iommu-testdev"
// (arming, attribute checks, the pattern written and verified, failures).
#include "hw/misc/testdev_ytest_util.h"

namespace {

// Starts a Q35 machine per test, drives one emulated test device through port and memory accesses,
// and compares what the registers and guest RAM then hold with fixed values. Two fixtures start
// the machine and place BAR 0 in SetUp, and their rd and wr add that base; the last two tests
// start the machine in their own bodies. The checks are mostly tables whose rows run in order on
// one running machine, so device state carries from row to row. The slot numbers must agree with
// the "addr=" given to each device.
constexpr int kEduSlot = 4, kItdSlot = 5;
constexpr uint64_t kEdu = 0xFE000000, kItd = 0xFE100000;

class EduYtest : public TestdevYtest {
protected:
    void SetUp() override
    {
        TestdevYtest::SetUp();
        ASSERT_TRUE(start(q35({"-device", "edu,addr=4"}))) << errors_;
        map_bar(kEduSlot, 0, kEdu);
    }
    uint64_t rd(uint64_t off, const char *op = "readl") { return in(op, kEdu + off); }
    void wr(uint64_t off, uint64_t v, const char *op = "writel") { out(op, kEdu + off, v); }
    // Register 0x08 takes the operand and later gives the result, so it is read only after bit 0
    // of 0x20, the busy bit, has cleared. Masking to that bit lets the helper work with
    // raise-when-done (0x80) set too.
    uint32_t factorial(uint32_t n)
    {
        wr(0x08, n);
        EXPECT_TRUE(poll("readl", kEdu + 0x20, 1, 0)) << "the worker ends";
        return (uint32_t)rd(0x08);
    }
};

TEST_F(EduYtest, IdentityLivenessAndAccessSizes)
{
    EXPECT_EQ(cfg_readl(kEduSlot, 0), 0x11E81234u);
    EXPECT_EQ(cfg_readl(kEduSlot, 8), 0x00FF0010u);
    EXPECT_EQ(rd(0x00), 0x010000EDu);
    wr(0x04, 0x12345678);
    // The liveness register returns the complement of what was written: ~0x12345678 is 0xEDCBA987.
    EXPECT_EQ(rd(0x04), 0xEDCBA987u);
    // Below 0x80 only 4-byte accesses count; from 0x80 on 4 or 8.
    EXPECT_EQ(rd(0x00, "readw"), 0xFFFFu);
    // Had this 2-byte write been taken, the next read would give 0xFFFFEEEE instead of the earlier
    // complement.
    wr(0x04, 0x1111, "writew");
    EXPECT_EQ(rd(0x04), 0xEDCBA987u);
    wr(0x80, 0x1122334455667788ull, "writeq");
    EXPECT_EQ(rd(0x80, "readq"), 0x1122334455667788ull);
    EXPECT_EQ(rd(0x80, "readb"), 0xFFu);
}

TEST_F(EduYtest, FactorialWorkerAndItsInterrupt)
{
    // Results are kept modulo 2^32: 13! is 6227020800, less 4294967296 gives 1932053504, and 34!
    // holds 32 factors of two, so its low 32 bits are 0.
    struct Case {
        uint32_t n, want;
    } const cases[] = {{0, 1}, {1, 1}, {5, 120}, {12, 479001600}, {13, 1932053504}, {34, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(factorial(c.n), c.want) << c.n;
    }
    EXPECT_EQ(rd(0x24), 0u) << "no interrupt without raise-when-done";

    // Raise-when-done with MSI aimed at RAM: the message lands there.
    enable_msi(kEduSlot, 0x80000, 0x4321);
    // Clearing the target first means that 0x4321 found there can only come from a new message.
    fill(0x80000, 4, 0);
    wr(0x20, 0x80);
    EXPECT_EQ(factorial(6), 720u);
    // The helper waited for the busy bit alone, so the interrupt status is polled on its own.
    ASSERT_TRUE(poll("readl", kEdu + 0x24, 1, 1)) << "the factorial interrupt";
    EXPECT_EQ(in("readl", 0x80000), 0x4321u);
    // Writing a mask to 0x64 acknowledges those bits of the status at 0x24; without it the next
    // check would still see bit 0.
    wr(0x64, 1);
    EXPECT_EQ(rd(0x24), 0u);
    // A raise through 0x60 signals again.
    fill(0x80000, 4, 0);
    wr(0x60, 0x8000);
    EXPECT_EQ(rd(0x24), 0x8000u);
    EXPECT_EQ(in("readl", 0x80000), 0x4321u);
}

TEST_F(EduYtest, DmaBothWaysAndRefusedRanges)
{
    enable_msi(kEduSlot, 0x80000, 0x77);
    EXPECT_EQ(cmd("write 0x10000 8 0x0102030405060708"), "OK");
    // The 0xEE background covers all three RAM targets of the table, so a stray write by a refused
    // transfer would show.
    fill(0x20000, 0x100, 0xEE);
    // In cmd, bit 0 starts the transfer, bit 1 selects device to RAM, and bit 2 asks for an
    // interrupt. The device buffer spans 0x40000 to 0x40FFF: 0x40FF8 plus 16 ends 8 bytes beyond
    // it, and 0x40FF9 plus 8 ends one byte beyond. The wrapping count is 2^64 - 9, so 0x40010 plus
    // it comes to 0x40007, an end that looks valid unless the overflow is noticed.
    struct Case {
        const char *what;
        uint64_t src, dst, cnt, cmd;
        bool moved;
    } const cases[] = {
        {"into the buffer", 0x10000, 0x40010, 8, 1 | 4, true},
        {"out of the buffer", 0x40010, 0x20000, 8, 1 | 2 | 4, true},
        {"past the buffer's end", 0x10000, 0x40FF8, 16, 1, false},
        {"below the buffer", 0x10000, 0x3FFF8, 8, 1, false},
        {"wrapping count", 0x40010, 0x20040, ~0ull - 8, 1 | 2, false},
        {"out of the buffer's end", 0x40FF9, 0x20080, 8, 1 | 2, false},
    };
    // The second row reads back what the first put in the buffer, so these two must stay in this
    // order.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Acknowledges every pending bit, so the status read at the end of the row belongs to this
        // transfer alone.
        wr(0x64, ~0u);
        wr(0x80, c.src, "writeq");
        wr(0x88, c.dst, "writeq");
        wr(0x90, c.cnt, "writeq");
        wr(0x98, c.cmd, "writeq");
        EXPECT_EQ(rd(0x98, "readq"), c.cmd) << "running";
        // Registers are held while the transfer runs.
        wr(0x90, 1, "writeq");
        EXPECT_EQ(rd(0x90, "readq"), c.cnt);
        // The transfer completes on the virtual clock, which stands still until stepped; that is
        // why the running state above can be checked without a race. The step is 100 ms.
        clock_step(100 * 1000 * 1000);
        // Refused transfers also finish and drop bit 0, so completion alone does not tell that
        // data moved.
        EXPECT_EQ(rd(0x98, "readq") & 1, 0u) << "done";
        EXPECT_EQ(rd(0x24), (c.cmd & 4) ? 0x100u : 0u);
    }
    // The bytes went in and came out again; refused transfers left the
    // other targets alone.
    std::vector<uint8_t> got = mem_read(0x20000, 8);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(mem_read(0x20040, 8), std::vector<uint8_t>(8, 0xEE));
    EXPECT_EQ(mem_read(0x20080, 8), std::vector<uint8_t>(8, 0xEE));
    // A command without bit 0 is not taken.
    wr(0x98, 6, "writeq");
    // The 2 is left from the table's last row, whose command 3 lost bit 0 on completion; had 6
    // been stored, it would read back as 6.
    EXPECT_EQ(rd(0x98, "readq"), 2u);
}

class IommuTestdevYtest : public TestdevYtest {
protected:
    void SetUp() override
    {
        TestdevYtest::SetUp();
        ASSERT_TRUE(start(q35({"-device", "iommu-testdev,addr=5"}))) << errors_;
        map_bar(kItdSlot, 0, kItd);
    }
    uint32_t rd(uint64_t off) { return (uint32_t)in("readl", kItd + off); }
    void wr(uint64_t off, uint32_t v) { out("writel", kItd + off, v); }
};

TEST_F(IommuTestdevYtest, DmaPatternVerdicts)
{
    EXPECT_EQ(cfg_readl(kItdSlot, 0), 0x00051B36u);
    EXPECT_EQ(rd(0x10), 0xFFFFFFFFu);
    EXPECT_EQ(rd(0x18), 2u);
    // In attrs, bit 0 means secure and bits 1 and 2 hold the space; the rows about matching the
    // two also set bit 3. So 0xB is secure with space 1 and is refused, while 9 is secure with
    // space 0 and passes. With 128 MB of RAM ending at 0x8000000, the last row's 0x2000 bytes from
    // 0x7FFF000 run 0x1000 past the end.
    struct Case {
        const char *what;
        bool arm;
        uint32_t len, attrs;
        uint64_t iova, check;
        uint32_t result;
    } const cases[] = {
        {"not armed", false, 64, 2, 0x30000, 0x30000, 0xDEAD0005},
        {"length 0", true, 0, 2, 0x30000, 0x30000, 0xDEAD0001},
        {"space 0 not secure", true, 64, 8, 0x30000, 0x30000, 0xDEAD0006},
        {"space 1 secure", true, 64, 0xB, 0x30000, 0x30000, 0xDEAD0006},
        {"space 0 secure", true, 64, 9, 0x30000, 0x30000, 0},
        {"space 2", true, 64, 0xC, 0x30000, 0x30000, 0},
        {"written and found", true, 4099, 2, 0x31000, 0x31000, 0},
        {"a page past written", true, 4, 2, 0x31000 + 8192, 0x31000 + 8192, 0},
        {"checked elsewhere", true, 64, 2, 0x34000, 0x35000, 0xDEAD0004},
        {"past guest memory", true, 0x2000, 2, 0x7FFF000, 0x7FFF000, 0xDEAD0002},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wr(0x04, (uint32_t)c.iova);
        wr(0x08, (uint32_t)(c.iova >> 32));
        wr(0x1C, (uint32_t)c.check);
        wr(0x20, (uint32_t)(c.check >> 32));
        wr(0x0C, c.len);
        wr(0x18, c.attrs);
        wr(0x14, c.arm);
        EXPECT_EQ(rd(0x10), c.arm ? 0xFFFFFFFEu : 0xFFFFFFFFu);
        // Reading register 0 is what triggers the DMA; the read itself gives 0 and the verdict
        // appears at 0x10. The order of arming, triggering and reading the result therefore
        // matters.
        EXPECT_EQ(rd(0x00), 0u);
        EXPECT_EQ(rd(0x10), c.result);
        // Disarmed by the run.
        EXPECT_EQ(rd(0x00), 0u);
        // One arming serves one run, so the second trigger gives the same verdict as the row that
        // never armed.
        EXPECT_EQ(rd(0x10), 0xDEAD0005u);
    }
    EXPECT_EQ(mem_read(0x31000, 8), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12}));
    // The pattern is 0x12345678 in little-endian order. A length of 4099 is 4096 + 3, so the final
    // word is cut after three bytes and the fourth keeps its 0.
    EXPECT_EQ(mem_read(0x31000 + 4096, 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0}));
}

}  // namespace

namespace {

class PcTestdevYtest : public TestdevYtest {};

// The data word through both port windows, the memory window, the
// interrupt lines (past the ISA bus's 16 they do nothing) and the flush
// port, which leaves memory as it was.
TEST_F(PcTestdevYtest, PortsWindowAndLines)
{
    ASSERT_TRUE(start(q35({"-device", "pc-testdev"}))) << errors_;
    struct Case {
        const char *op;
        uint16_t port;
        uint32_t val, word;
    } const cases[] = {
        {"outl", 0xE0, 0x11223344, 0x11223344},
        {"outw", 0xE2, 0xAABB, 0xAABB3344},
        {"outb", 0xE1, 0xCC, 0xAABBCC44},
        {"outl", 0xE8, 0x55667788, 0x55667788},
        {"outw", 0xEA, 0x1234, 0x12347788},
        {"outb", 0xEB, 0xFE, 0xFE347788},
    };
    // Each row's expected word builds on the row before: 0xAABB written at 0xE2 replaces the upper
    // half of 0x11223344 and gives 0xAABB3344. Both windows are read after each write because they
    // show the same word.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        out(c.op, c.port, c.val);
        EXPECT_EQ(in("inl", 0xE0), c.word);
        EXPECT_EQ(in("inl", 0xE8), c.word);
    }
    EXPECT_EQ(in("inw", 0xE2), 0xFE34u);
    EXPECT_EQ(in("inb", 0xEB), 0xFEu);

    out("writel", 0xFF000010, 0x89ABCDEF);
    out("writeb", 0xFF00FFFF, 0x5A);
    EXPECT_EQ(in("readw", 0xFF000012), 0x89ABu);
    EXPECT_EQ(in("readb", 0xFF00FFFF), 0x5Au);

    EXPECT_EQ(cmd("write 0x20000 4 0x01020304"), "OK");
    // The address lies in the same 4 KB page as the four bytes just written, which must survive
    // the flush.
    out("outl", 0xE4, 0x20010);
    EXPECT_EQ(in("inl", 0xE4), 0u);
    EXPECT_EQ(mem_read(0x20000, 4), (std::vector<uint8_t>{1, 2, 3, 4}));

    // Each line is raised and then lowered, so none stays asserted.
    for (uint16_t line : {4, 15, 16, 23}) {
        out("outb", 0x2000 + line, 1);
        out("outb", 0x2000 + line, 0);
    }
    EXPECT_EQ(in("inb", 0x2004), 0u);
}

}  // namespace

namespace {

class PciTestdevYtest : public TestdevYtest {};

// Each test started through either BAR: its header, and which writes the
// device counts (the notifier of an eventfd test takes the matching ones
// before they reach it, so a data-matching one counts nothing).
TEST_F(PciTestdevYtest, TestsHeadersAndCountedWrites)
{
    ASSERT_TRUE(start(q35({"-device", "pci-testdev,addr=6"}))) << errors_;
    const uint64_t mem = 0xFE200000;
    const uint16_t io = 0xC100;
    // Bit 0 marks an I/O BAR. The command register written by map_bar next turns on this BAR and
    // the memory one together.
    cfg_writel(6, 0x14, io | 1);
    map_bar(6, 0, (uint32_t)mem);
    EXPECT_EQ(cfg_readl(6, 0), 0x00051B36u);
    struct Write {
        const char *op;
        uint32_t val;
    };
    struct Case {
        bool portio;
        unsigned kind;
        const char *name;
        uint8_t data;
        std::vector<Write> writes;
        uint32_t counted;
    } const cases[] = {
        {false, 0, "mmio-no-eventfd", 0xFA, {{"b", 0xFA}, {"w", 0xFA}, {"b", 0xFB}}, 1},
        {false, 1, "mmio-wildcard-eventfd", 0xCE, {{"b", 0xFA}, {"w", 0x1234}, {"l", 1}}, 0},
        {false, 2, "mmio-datamatch-eventfd", 0xFA, {{"b", 0xFA}, {"b", 0xFB}, {"w", 0xFA}}, 0},
        {true, 0, "portio-no-eventfd", 0xFA, {{"b", 0xFA}, {"b", 0x00}}, 1},
        {true, 1, "portio-wildcard-eventfd", 0xCE, {{"b", 0x11}, {"w", 0x22}}, 1},
        {true, 2, "portio-datamatch-eventfd", 0xFA, {{"b", 0xFA}, {"b", 0x01}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Tests are numbered 0 to 2 for memory and 3 to 5 for ports, and each has its own trigger
        // offset: port kind 2 is number 5 at offset 128 + 5 = 133.
        unsigned number = (c.portio ? 3 : 0) + c.kind;
        uint32_t offset = (c.portio ? 128 : 2048) + number;
        auto rd = [&](uint32_t off) {
            return c.portio ? (uint32_t)in("inb", io + off) : (uint32_t)in("readb", mem + off);
        };
        auto wr = [&](const char *size, uint32_t off, uint32_t v) {
            std::string op = c.portio ? std::string("out") + size : std::string("write") + size;
            out(op.c_str(), c.portio ? io + off : mem + off, v);
        };
        wr("b", 0, c.kind);
        EXPECT_EQ(rd(0), number);
        EXPECT_EQ(rd(1), 1u);
        // The offset is read a byte at a time, low byte first: 2050 is 0x02 at 4 and 0x08 at 5.
        EXPECT_EQ(rd(4) | rd(5) << 8, offset);
        EXPECT_EQ(rd(8), c.data);
        std::string name;
        for (uint32_t i = 16; i < 16 + strlen(c.name); i++) name += (char)rd(i);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(rd(16 + (uint32_t)strlen(c.name)), 0u) << "past the header";
        // In the first row only the byte 0xFA counts: the same value as a word has the wrong
        // width, and 0xFB the wrong data.
        for (const Write &w : c.writes) wr(w.op, offset, w.val);
        wr("b", offset + 1, c.data);  // elsewhere: never counted
        EXPECT_EQ(rd(12), c.counted);
    }
    // Kind 3 stops the running test and starts none.
    out("writeb", mem, 3);
    // Byte 16 is where a running test's name begins, so 0 there means no test is selected.
    EXPECT_EQ(in("readb", mem + 16), 0u);
}

}  // namespace

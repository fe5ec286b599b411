// The NVMe controller as a guest driver sees it, through the test
// protocol: register values and the enable sequence, admin commands on
// the admin queue, I/O queues with PRP lists and SGL chains (well-formed
// and hostile), doorbells out of range, and shadow doorbells holding
// values past the end of their queue.

#include "hw/nvme/nvme_ytest_fixture.h"

namespace {

using namespace nvme_ytest;

// Each case is a full attempt to enable the controller followed by a disable, so the cases do not
// depend on each other.
TEST_F(NvmeYtest, RegistersAndEnable)
{
    start_q35();
    // The fields that matter to these tests: queues of up to 2048 entries (0x7FF, zero-based), a
    // doorbell stride of 0, hence 8 bytes per queue pair, and a largest page size field of 4, or
    // 64 KiB.
    EXPECT_EQ(in("readq", kBar + 0x00), 0x004008200F0107FFull) << "CAP";
    EXPECT_EQ(in("readl", kBar + 0x08), 0x00010400u) << "VS";
    EXPECT_EQ(in("readl", kBar + 0x1C), 0u) << "CSTS";
    EXPECT_EQ(in("readl", kBar + 0x1000), 0u) << "doorbells read as 0";
    out("writel", kBar + 0x20, 0x4E564D65);  // subsystem reset: not supported
    EXPECT_EQ(in("readl", kBar + 0x1C), 0u);

    // The good CC value is 0x460001, as enable() writes it, and each bad case departs from the
    // good start in one field. Page size 5 is one above the maximum in CAP, and 0x464001 adds a
    // shutdown request, which does not stop the controller from becoming ready. CSTS 0x2 is the
    // fatal status bit, 0x1 is ready.
    struct Case {
        const char *what;
        uint32_t aqa;
        uint64_t asq, acq;
        uint32_t cc;
        uint32_t csts;
    } cases[] = {
        {"ASQ not page aligned", 0x70007, kAsq + 0x80, kAcq, 0x460001, 0x2},
        {"ACQ not page aligned", 0x70007, kAsq, kAcq + 8, 0x460001, 0x2},
        {"admin command set only", 0x70007, kAsq, kAcq, 0x460071, 0x2},
        {"page size above the maximum", 0x70007, kAsq, kAcq, 0x460001 | 5u << 7, 0x2},
        {"admin submission queue of no entries", 0x70000, kAsq, kAcq, 0x460001, 0x2},
        {"enable with shutdown", 0x70007, kAsq, kAcq, 0x464001, 0x1},
        {"a good start", 0x70007, kAsq, kAcq, 0x460001, 0x1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        out("writel", kBar + 0x24, c.aqa);
        out("writeq", kBar + 0x28, c.asq);
        out("writeq", kBar + 0x30, c.acq);
        // The queue registers are written first because setting the enable bit is what makes the
        // controller check them.
        out("writel", kBar + 0x14, c.cc);
        EXPECT_EQ(in("readl", kBar + 0x1C), c.csts);
        // Clearing the enable bit also clears the fatal status, without which the next case would
        // start from a failed controller.
        out("writel", kBar + 0x14, 0);
        EXPECT_EQ(in("readl", kBar + 0x1C), 0u) << "disable clears the status";
    }
    // A shutdown request with the enable bit clear still completes: 0x8 is the value 2 in the
    // shutdown status field at bits 2-3.
    out("writel", kBar + 0x14, 0x8000);
    EXPECT_EQ(in("readl", kBar + 0x1C), 0x8u) << "shutdown complete";
    out("writel", kBar + 0x14, 0);
}

// BAR 0 (and BAR 4) sizes for controller properties, and the registers
// answer once BAR 0 is mapped.
class NvmeBarYtest : public NvmeYtest {
public:
    // The size probe overwrites the addresses that start_q35() programmed, so the BAR has to be
    // mapped again before any register access. The final enable() shows that the controller also
    // works with this layout.
    void check(const std::string &props, uint32_t bar0_size, uint32_t bar4_size)
    {
        start_q35(props);
        auto bar_size = [&](uint32_t reg) {
            // Address bits below a BAR's size stay 0 after writing all ones. A 16 KiB BAR reads
            // back 0xFFFFC000 once the four flag bits are masked, and ~v + 1 gives 0x4000. An
            // absent BAR reads 0 and is reported as size 0.
            cfg_write(reg, 0xFFFFFFFF);
            out("outl", 0xCF8, kCfg | reg);
            uint32_t v = (uint32_t)in("inl", 0xCFC) & ~0xFu;
            return v ? ~v + 1 : 0;
        };
        EXPECT_EQ(bar_size(0x10), bar0_size);
        EXPECT_EQ(bar_size(0x20), bar4_size);
        cfg_write(0x10, (uint32_t)kBar);
        cfg_write(0x14, 0);
        cfg_write(0x04, 0x0006);
        EXPECT_EQ(in("readl", kBar + 0x08), 0x00010400u) << "the registers answer";
        enable();
    }
};

// 64 I/O queue pairs and 65 vectors: registers up to 0x1208, the MSI-X
// table at 0x2000, the PBA at 0x3000, 16 KiB in all.
TEST_F(NvmeBarYtest, MsixInsideBar0)
{
    check("", 0x4000, 0);
}

TEST_F(NvmeBarYtest, MsixInABarOfItsOwn)
{
    // Without the MSI-X table, BAR 0 only has to hold registers up to 0x1208, which rounds up to
    // the next power of two, 0x2000. The 65 vectors of 16 bytes take 0x410 bytes and fit the 4 KiB
    // BAR 4.
    check(",msix-exclusive-bar=on", 0x2000, 0x1000);
}

TEST_F(NvmeYtest, AdminCommands)
{
    start_q35();
    enable();
    Cmd id;
    id.opc = 0x06;
    id.prp1 = kData;
    id.cdw10 = 1;
    ASSERT_EQ(admin(id).status, 0);
    std::vector<uint8_t> ctrl = mem_read(kData, 4096);
    // The serial number is a 20-byte field padded with spaces, not terminated by a zero.
    EXPECT_EQ(std::string(ctrl.begin() + 4, ctrl.begin() + 24), "YT-01               ");
    EXPECT_EQ(std::string(ctrl.begin() + 24, ctrl.begin() + 38), "YAVO NVMe Ctrl");
    // The limit is 2^7 pages of 4 KiB, so 512 KiB or 1024 blocks; the I/O test relies on it for
    // its transfer one block too long.
    EXPECT_EQ(ctrl[77], 7) << "MDTS";

    id.cdw10 = 0;
    id.nsid = 1;
    ASSERT_EQ(admin(id).status, 0);
    std::vector<uint8_t> ns = mem_read(kData, 32);
    EXPECT_EQ(ns[0] | ns[1] << 8 | ns[2] << 16, kDiskBytes / 512) << "NSZE";

    // The cases run in order on one controller. The default temperature threshold (343 K) is read
    // before it is set, and the current value (300) after. Every queue creation here is refused,
    // so no I/O queue exists when the loop ends. Counts are zero-based: 63 in both halves of the
    // queue count means 64 pairs, which makes identifier 65 the first one refused.
    struct Case {
        const char *what;
        Cmd c;
        uint16_t status;
        uint32_t result;
    } cases[] = {
        {"identify of no namespace", {0x06, 0, 0, 0, kData, 0, 0}, 0x400B, 0},
        {"identify of an unknown CNS", {0x06, 0, 0, 0, kData, 0, 0x7F}, 0x4002, 0},
        {"active namespace list", {0x06, 0, 0, 0, kData, 0, 0x02}, 0, 0},
        {"unknown admin opcode", {0x7E}, 0x4001, 0},
        {"SGL on the admin queue", {0x06, 0x40, 0, 0, kData, 0, 1}, 0x4002, 0},
        {"fused admin command", {0x06, 0x01, 0, 0, kData, 0, 1}, 0x0002, 0},
        {"log page at an unaligned offset", {0x02, 0, 0xFFFFFFFF, 0, kData, 0, 0x00FF0002, 0, 2}, 0x4002, 0},
        {"SMART log of namespace 0", {0x02, 0, 0, 0, kData, 0, 0x007F0002}, 0x400B, 0},
        {"SMART log of all namespaces", {0x02, 0, 0xFFFFFFFF, 0, kData, 0, 0x007F0002}, 0, 0},
        {"log page beyond MDTS", {0x02, 0, 0xFFFFFFFF, 0, kData, 0, 0xFFFF0002, 0xFFFF}, 0x4002, 0},
        {"unknown log page", {0x02, 0, 0, 0, kData, 0, 0x007F0077}, 0x4002, 0},
        {"number of queues", {0x0A, 0, 0, 0, 0, 0, 0x07}, 0, 63u << 16 | 63},
        {"temperature threshold default", {0x0A, 0, 0, 0, 0, 0, 0x104}, 0, 343},
        {"saving a feature", {0x09, 0, 0, 0, 0, 0, 0x80000004}, 0x410D, 0},
        {"set temperature threshold", {0x09, 0, 0, 0, 0, 0, 0x04, 300}, 0, 0},
        {"temperature threshold current", {0x0A, 0, 0, 0, 0, 0, 0x04}, 0, 300},
        {"unknown feature", {0x0A, 0, 0, 0, 0, 0, 0x7F}, 0x4002, 0},
        {"create CQ of size 0", {0x05, 0, 0, 0, kIoCq, 0, 1, 1}, 0x4102, 0},
        {"create CQ not page aligned", {0x05, 0, 0, 0, kIoCq + 8, 0, 3u << 16 | 1, 1}, 0x4013, 0},
        {"create CQ beyond the queue count", {0x05, 0, 0, 0, kIoCq, 0, 3u << 16 | 65, 1}, 0x4101, 0},
        {"create SQ on a missing CQ", {0x01, 0, 0, 0, kIoSq, 0, 3u << 16 | 1, 2u << 16 | 1}, 0x4100, 0},
        {"delete a missing SQ", {0x00, 0, 0, 0, 0, 0, 5}, 0x4101, 0},
        {"delete the admin CQ", {0x04, 0, 0, 0, 0, 0, 0}, 0x4100, 0},
        {"doorbell buffer not page aligned", {0x7C, 0, 0, 0, kDbs + 4, kEis}, 0x4002, 0},
        {"abort of nothing", {0x08, 0, 0, 0, 0, 0, 0x12340000}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cqe e = admin(c.c);
        EXPECT_EQ(e.status, c.status);
        // A zero in the result column means "not checked", so a case that expects a result of 0
        // would not be verified here.
        if (!c.status && c.result) {
            EXPECT_EQ(e.result, c.result);
        }
    }
    // Features: queues were created, so the count is fixed now.
    create_io_queues();
    Cmd nq;
    nq.opc = 0x09;
    nq.cdw10 = 0x07;
    // The same feature could be read freely above; setting it after queue creation is a command
    // sequence error.
    EXPECT_EQ(admin(nq).status, 0x400C);
    Cmd del_cq;
    del_cq.opc = 0x04;
    del_cq.cdw10 = 1;
    // Code 0x0C of type 1 comes without the "do not retry" bit, as the deletion can succeed once
    // the submission queue is gone.
    EXPECT_EQ(admin(del_cq).status, 0x010C) << "its submission queue is still there";
}

TEST_F(NvmeYtest, IoCommandsAndHostileMappings)
{
    start_q35();
    enable();
    create_io_queues();

    // PRP list: three pages from a page-aligned PRP1.
    put64(kList, kData + 0x1000);
    // PRP1 covers the first page and this list the other two, so a command of 24 blocks (cdw12 =
    // 23) uses it. The write at the end of the test relies on the same list.
    put64(kList + 8, kData + 0x2000);
    // An SGL chain: a segment of one data block and a pointer to a last
    // segment with the second data block.
    auto sgl_desc = [](uint64_t addr, uint32_t len, uint8_t type) {
        // A descriptor is an 8-byte address, a 4-byte length and a type in the top four bits of
        // the last byte: 0 is a data block, 2 a segment, 3 the last segment, 4 a keyed data block.
        std::vector<uint8_t> d(16, 0);
        for (int i = 0; i < 8; i++) d[i] = (uint8_t)(addr >> (8 * i));
        for (int i = 0; i < 4; i++) d[8 + i] = (uint8_t)(len >> (8 * i));
        d[15] = (uint8_t)(type << 4);
        return d;
    };
    std::vector<uint8_t> seg = sgl_desc(kData, 512, 0);
    // Its length counts the bytes of the segment it points to, here one 16-byte descriptor.
    std::vector<uint8_t> next = sgl_desc(kSgl + 0x100, 16, 3);
    seg.insert(seg.end(), next.begin(), next.end());
    mem_write(kSgl, seg);
    mem_write(kSgl + 0x100, sgl_desc(kData + 0x1000, 512, 0));
    // A segment whose only descriptor points back at itself.
    std::vector<uint8_t> keyed = sgl_desc(kData, 512, 4);
    std::vector<uint8_t> plain = sgl_desc(kData + 0x1000, 512, 0);
    keyed.insert(keyed.end(), plain.begin(), plain.end());
    // The keyed descriptor comes first in a 32-byte segment, so it is met while walking a list.
    // The same type placed directly in the command is a separate case with a different status.
    mem_write(kSgl + 0x300, keyed);
    // This list entry lies 16 bytes into a page. Only PRP1 may carry a page offset, so the
    // controller must refuse it.
    put64(kList + 0x800, kData + 0x1010);
    // Following this descriptor leads back to it with no data ever described; the controller must
    // give up with an error instead of looping.
    mem_write(kSgl + 0x200, sgl_desc(kSgl + 0x200, 16, 2));
    // Flag 0x40 selects SGLs, and the 16-byte descriptor then takes the place of both PRP fields.
    // NLB is the real block count, at least 1, and is stored zero-based.
    auto sgl_cmd = [&](uint64_t addr, uint32_t len, uint8_t type, uint8_t opc, uint32_t nlb) {
        Cmd c;
        c.opc = opc;
        c.flags = 0x40;
        c.nsid = 1;
        std::vector<uint8_t> d = sgl_desc(addr, len, type);
        memcpy(&c.prp1, d.data(), 8);
        memcpy(&c.prp2, d.data() + 8, 8);
        c.cdw12 = nlb - 1;
        return c;
    };

    // Order matters: reads that compare data come before the write zeroes, which clears all 2048
    // blocks. That command may exceed MDTS because it transfers no data. The last block is 2047,
    // so two blocks from there run past the end. The wrapping case starts at 2^64 - 1, where start
    // plus length overflows to 1 and would pass a check of the sum alone. Block count 0x400 is
    // zero-based, so 1025 blocks against a limit of 1024.
    struct Case {
        const char *what;
        Cmd c;
        uint16_t status;
        uint64_t check_lba;  // data at kData holds this block when status is 0
    } cases[] = {
        {"read of one block", {0x02, 0, 1, 0, kData, 0, 5, 0, 0}, 0, 5},
        {"read of three pages through a PRP list", {0x02, 0, 1, 0, kData, kList, 8, 0, 23}, 0, 8},
        {"read ending at the last block", {0x02, 0, 1, 0, kData, 0, kDiskBytes / 512 - 1, 0, 0}, 0,
         kDiskBytes / 512 - 1},
        {"read one block past the end", {0x02, 0, 1, 0, kData, 0, kDiskBytes / 512 - 1, 0, 1},
         0x4080, 0},
        {"read of a wrapping range", {0x02, 0, 1, 0, kData, 0, 0xFFFFFFFF, 0xFFFFFFFF, 1}, 0x4080, 0},
        {"namespace 0", {0x02, 0, 0, 0, kData, 0, 0}, 0x400B, 0},
        {"a namespace that is not there", {0x02, 0, 2, 0, kData, 0, 0}, 0x4002, 0},
        {"PRP2 not page aligned", {0x02, 0, 1, 0, kData, kData + 0x1010, 0, 0, 15}, 0x4013, 0},
        {"PRP list entry not page aligned", {0x02, 0, 1, 0, kData, kList + 0x800, 0, 0, 23}, 0x4013, 0},
        {"PRP into the controller's registers", {0x02, 0, 1, 0, kBar, 0, 0}, 0x4004, 0},
        {"transfer one block beyond MDTS", {0x02, 0, 1, 0, kData, kList, 0, 0, 0x400}, 0x4002, 0},
        {"reserved PSDT", {0x02, 0xC0, 1, 0, kData, 0, 0}, 0x4002, 0},
        {"unknown I/O opcode", {0x7F, 0, 1}, 0x4001, 0},
        {"SGL data block", sgl_cmd(kData, 512, 0, 0x02, 1), 0, 0},
        {"SGL chain of two segments", sgl_cmd(kSgl, 32, 2, 0x02, 2), 0, 0},
        {"SGL shorter than the transfer", sgl_cmd(kData, 512, 0, 0x02, 2), 0x400F, 0},
        {"SGL segment of a bad length", sgl_cmd(kSgl, 17, 2, 0x02, 2), 0x400D, 0},
        {"SGL segment pointing at itself", sgl_cmd(kSgl + 0x200, 16, 2, 0x02, 1), 0x400D, 0},
        {"SGL keyed data block", sgl_cmd(kData, 512, 4, 0x02, 1), 0x400D, 0},
        {"keyed data block inside a segment", sgl_cmd(kSgl + 0x300, 32, 3, 0x02, 2), 0x4011, 0},
        {"write zeroes of the whole disk, beyond MDTS", {0x08, 0, 1, 0, 0, 0, 0, 0, 0x7FF}, 0, 0},
        {"flush of all namespaces", {0x00, 0, 0xFFFFFFFF}, 0, 0},
        {"flush of namespace 0", {0x00, 0, 0}, 0x400B, 0},
        {"verify", {0x0C, 0, 1, 0, 0, 0, 16, 0, 7}, 0, 0},
        {"dataset management without deallocate", {0x09, 0, 1, 0, kData, 0, 0}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The filler keeps data left by an earlier case from passing for a successful read.
        mem_write(kData, std::vector<uint8_t>(512, 0xEE));
        Cqe e = io(c.c);
        EXPECT_EQ(e.status, c.status);
        // Data is compared for plain PRP reads only, and only the first block; the SGL cases check
        // the status alone.
        if (!c.status && c.c.opc == 0x02 && c.c.flags == 0) {
            std::vector<uint8_t> got = mem_read(kData, 512);
            for (size_t k = 0; k < 512; k++) {
                ASSERT_EQ(got[k], disk_byte(c.check_lba * 512 + k)) << k;
            }
        }
    }
    // The zeroed blocks read as zero; a compare of them succeeds, a compare
    // against other data fails.
    mem_write(kData, std::vector<uint8_t>(512, 0));
    Cmd cmp;
    cmp.opc = 0x05;
    cmp.nsid = 1;
    cmp.prp1 = kData;
    EXPECT_EQ(io(cmp).status, 0);
    // One changed byte in the block is enough to turn the compare into a failure.
    mem_write(kData, std::vector<uint8_t>(1, 0x01));
    EXPECT_EQ(io(cmp).status, 0x4285);
    // A write of three pages reads back.
    std::vector<uint8_t> pat(3 * 4096);
    for (size_t k = 0; k < pat.size(); k++) pat[k] = (uint8_t)(k ^ 0xA5);
    mem_write(kData, pat);
    Cmd wr;
    wr.opc = 0x01;
    wr.nsid = 1;
    wr.prp1 = kData;
    wr.prp2 = kList;
    wr.cdw10 = 100;
    wr.cdw12 = 23;
    EXPECT_EQ(io(wr).status, 0);
    // Clearing the buffer means the pattern can only come back from the disk. The same command is
    // then reused as a read with just its opcode changed.
    mem_write(kData, std::vector<uint8_t>(pat.size(), 0));
    wr.opc = 0x02;
    EXPECT_EQ(io(wr).status, 0);
    EXPECT_EQ(mem_read(kData, pat.size()), pat);
}

TEST_F(NvmeYtest, DoorbellsOutOfRangeAreIgnored)
{
    start_q35();
    enable();
    create_io_queues();
    // An asynchronous event request waits for the next event.
    Cmd aer;
    aer.opc = 0x0C;
    // This bypasses admin(), which would wait for a completion that does not come until an event
    // happens.
    submit(q_, 0, kAsq, kAdminEntries, aer);

    // A completion head at the queue size: ignored, reported as an error
    // event with information 1 (invalid doorbell write value).
    out("writel", kBar + 0x1004 + 8, kIoEntries);
    Cqe e{};
    // The request submitted above completes now and takes the next slot of the admin completion
    // ring, so it must be reaped before another admin command is issued.
    ASSERT_TRUE(reap(q_, 0, kAcq, kAdminEntries, &e));
    EXPECT_EQ(e.status, 0);
    // The bytes from the lowest are event type 0 (error), information 1 and log page 1, where the
    // details can be read.
    EXPECT_EQ(e.result, 0x010100u);

    // Doorbells of missing queues and misaligned ones change nothing.
    out("writel", kBar + 0x1000 + 8 * 7, 1);
    out("writew", kBar + 0x1002, 1);

    // Shadow doorbells: a tail past the queue in guest memory is not used.
    Cmd dbbuf;
    dbbuf.opc = 0x7C;
    dbbuf.prp1 = kDbs;
    dbbuf.prp2 = kEis;
    ASSERT_EQ(admin(dbbuf).status, 0);
    // Set only after the controller accepted the buffers; from here on reap() mirrors its heads
    // into them.
    shadow_ = kDbs;
    std::vector<uint8_t> shadow = mem_read(kDbs, 16);
    // Offset 8 is the tail word of queue 1, which is 0 because no I/O command has been submitted
    // yet.
    EXPECT_EQ(shadow[8], 0) << "the queue's tail was written to its shadow doorbell";
    struct Case {
        const char *what;
        uint32_t shadow_tail;
    } cases[] = {
        {"shadow tail equal to the queue size", kIoEntries},
        {"shadow tail far past the queue", 0xFFFF},
        {"shadow tail above 16 bits", 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cmd rd;
        rd.opc = 0x02;
        rd.nsid = 1;
        rd.prp1 = kData;
        rd.cdw10 = 3;
        // The steps of submit() are spelled out so that a bad shadow tail can be planted between
        // writing the entry and ringing the doorbell.
        mem_write(kIoSq + 64ull * io_.sq_tail, encode(rd, 0x55));
        io_.sq_tail = (io_.sq_tail + 1) % kIoEntries;
        // The 8-byte write covers the tail word and the completion head word next to it, which
        // reap() writes again afterwards.
        put64(kDbs + 8, c.shadow_tail);
        // The register carries the correct tail, so the command has to complete whatever the
        // shadow word claims.
        out("writel", kBar + 0x1008, io_.sq_tail);
        Cqe r{};
        ASSERT_TRUE(reap(io_, 1, kIoCq, kIoEntries, &r));
        EXPECT_EQ(r.status, 0);
        // Had the controller used the shadow value, its head would have moved past the one valid
        // entry.
        EXPECT_EQ(r.sq_head, io_.sq_tail) << "exactly the one entry was fetched";
        std::vector<uint8_t> ei = mem_read(kEis + 8, 4);
        // The controller publishes the tail it has seen, at the same offset in the second buffer
        // as the shadow tail has in the first.
        EXPECT_EQ(ei[0], io_.sq_tail) << "event index";
    }
    // The controller still answers.
    Cmd id;
    id.opc = 0x06;
    id.prp1 = kData;
    id.cdw10 = 1;
    EXPECT_EQ(admin(id).status, 0);
}

TEST_F(NvmeYtest, ZonedNamespace)
{
    // 16 zones of 128 blocks on a 1 MiB image, at most 2 open at once.
    std::string zimg = dir_ + "/zoned.raw";
    std::string mk = "truncate -s 1M '" + zimg + "'";
    ASSERT_EQ(system(mk.c_str()), 0);
    start_q35("", {"-drive", "file=" + zimg + ",format=raw,if=none,id=z0", "-device",
                   "nvme-ns,drive=z0,zoned=on,zoned.zone_size=64K,zoned.max_open=2"});
    // CSS value 6 enables all supported I/O command sets; the default 0 covers only the NVM set,
    // without zones.
    enable(6);
    create_io_queues();
    // Issues a zone report and leaves it in guest memory at kData, where zone_wp() reads it. Call
    // this first, and again after anything that changes a zone or overwrites the buffer.
    auto zone_state = [&](int zone) {
        Cmd r;
        r.opc = 0x7A;
        r.nsid = 2;
        r.prp1 = kData;
        // A 64-byte header and 16 descriptors of 64 bytes are 1088 bytes, or 272 dwords, passed
        // zero-based as 271.
        r.cdw12 = (64 + 64 * 16) / 4 - 1;
        EXPECT_EQ(io(r).status, 0);
        std::vector<uint8_t> rep = mem_read(kData, 64 + 64 * 16);
        EXPECT_EQ(rep[0], 16) << "zones reported";
        return rep[64 + 64 * zone + 1] >> 4;
    };
    // Sends no command: it decodes the little-endian write pointer at byte 24 of the zone's
    // descriptor in the last report.
    auto zone_wp = [&](int zone) {
        std::vector<uint8_t> d = mem_read(kData + 64 + 64 * zone + 24, 8);
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) v = v << 8 | d[i];
        return v;
    };
    // The cases build on each other. Zones 0 and 1 are opened by writes; the write to zone 2 would
    // make three open, so zone 0 is closed. The first append to zone 3 closes zone 1 in the same
    // way, leaving 2 and 3 open. Appends name the zone's start and return the block chosen, 384
    // and then 385. The write of 128 blocks at 257 would end one block past zone 2.
    struct Case {
        const char *what;
        Cmd c;
        uint16_t status;
        uint32_t result;
    } cases[] = {
        {"write at zone 0's write pointer", {0x01, 0, 2, 0, kData, 0, 0, 0, 0}, 0, 0},
        {"write behind the write pointer", {0x01, 0, 2, 0, kData, 0, 0, 0, 0}, 0x41BC, 0},
        {"write past the write pointer", {0x01, 0, 2, 0, kData, 0, 5, 0, 0}, 0x41BC, 0},
        {"write at zone 1", {0x01, 0, 2, 0, kData, 0, 128, 0, 0}, 0, 0},
        {"write at zone 2 closes the oldest open zone", {0x01, 0, 2, 0, kData, 0, 256, 0, 0}, 0, 0},
        {"write across the zone's end", {0x01, 0, 2, 0, kData, kList, 257, 0, 127}, 0x41B8, 0},
        {"append to zone 3", {0x7D, 0, 2, 0, kData, 0, 384, 0, 0}, 0, 384},
        {"second append to zone 3", {0x7D, 0, 2, 0, kData, 0, 384, 0, 0}, 0, 385},
        {"append not at a zone start", {0x7D, 0, 2, 0, kData, 0, 385, 0, 0}, 0x4002, 0},
        {"read across into the next zone", {0x02, 0, 2, 0, kData, 0, 127, 0, 1}, 0x41B8, 0},
        {"finish an empty zone", {0x79, 0, 2, 0, 0, 0, 512, 0, 0, 0x02}, 0, 0},
        {"write to a full zone", {0x01, 0, 2, 0, kData, 0, 512, 0, 0}, 0x41B9, 0},
        {"zone action on an unaligned LBA", {0x79, 0, 2, 0, 0, 0, 513, 0, 0, 0x01}, 0x4002, 0},
        {"unknown zone action", {0x79, 0, 2, 0, 0, 0, 512, 0, 0, 0x77}, 0x4002, 0},
        {"zone commands on the conventional namespace", {0x79, 0, 1, 0, 0, 0, 0, 0, 0, 0x01}, 0x4001, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mem_write(kData, std::vector<uint8_t>(512, 0x11));
        Cqe e = io(c.c);
        EXPECT_EQ(e.status, c.status);
        // Only the two appends expect a nonzero result; for the rest the field is not compared.
        if (c.result) {
            EXPECT_EQ(e.result, c.result);
        }
    }
    EXPECT_EQ(zone_state(0), 0x4) << "closed";
    EXPECT_EQ(zone_state(2), 0x2) << "implicitly open";
    EXPECT_EQ(zone_state(4), 0xE) << "full";
    EXPECT_EQ(zone_wp(4), ~0ull) << "a full zone reports no write pointer";
    // Two appended blocks move the pointer of zone 3 from 384 to 386. This still reads the report
    // fetched for zone 4, as no command ran in between.
    EXPECT_EQ(zone_wp(3), 386u);
    // Reset of every zone: all empty again, write pointers at their starts.
    Cmd reset;
    reset.opc = 0x79;
    reset.nsid = 2;
    // The low byte 0x04 is the reset action and bit 8 selects all zones, so the start block in
    // cdw10 stays 0.
    reset.cdw13 = 0x104;
    EXPECT_EQ(io(reset).status, 0);
    for (int z : {0, 2, 3, 4}) {
        // This call also refreshes the report, so it has to come before the write pointer check
        // below.
        EXPECT_EQ(zone_state(z), 0x1) << z;
        EXPECT_EQ(zone_wp(z), 128u * z) << z;
    }
}

}  // namespace

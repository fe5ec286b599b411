// Copy through the test protocol: ranges copied back to back to a
// destination, the index of the first range not copied, and the limits
// and formats the command refuses; copies of namespaces with protection
// information (checked on the source, generated or checked on the
// destination) and into zoned namespaces (at the write pointer).

#include "hw/nvme/nvme_ytest_fixture.h"

namespace {

using namespace nvme_ytest;

struct Range {
    uint64_t slba;
    uint16_t nlb;  // blocks, not 0's based
    uint32_t snsid = 0;  // formats 2 and 3
    uint32_t elbt = 0;   // expected initial reference tag (format 0 and 2)
};

// Extra command fields of a copy.
struct CopyOpts {
    unsigned fmt = 0, nr = 0;
    uint32_t nsid = 1;
    uint16_t prinfor = 0, prinfow = 0;
    uint32_t reftag = 0;
};

class NvmeCopyYtest : public NvmeYtest {
protected:
    Cqe copy(uint64_t sdlba, const std::vector<Range> &ranges, unsigned fmt = 0, unsigned nr = 0)
    {
        CopyOpts o;
        o.fmt = fmt;
        o.nr = nr;
        return copy(sdlba, ranges, o);
    }
    Cqe copy(uint64_t sdlba, const std::vector<Range> &ranges, const CopyOpts &o)
    {
        unsigned fmt = o.fmt, nr = o.nr;
        std::vector<uint8_t> d(32 * std::max<size_t>(ranges.size(), 1) + 64 * 40, 0);
        for (size_t i = 0; i < ranges.size(); i++) {
            for (int b = 0; b < 4; b++) d[32 * i + b] = (uint8_t)(ranges[i].snsid >> (8 * b));
            for (int b = 0; b < 8; b++) d[32 * i + 8 + b] = (uint8_t)(ranges[i].slba >> (8 * b));
            d[32 * i + 16] = (uint8_t)(ranges[i].nlb - 1);
            d[32 * i + 17] = (uint8_t)((ranges[i].nlb - 1) >> 8);
            for (int b = 0; b < 4; b++) d[32 * i + 24 + b] = (uint8_t)(ranges[i].elbt >> (8 * b));
        }
        mem_write(kList, std::vector<uint8_t>(d.begin(), d.begin() + std::min<size_t>(d.size(), 4096)));
        Cmd c;
        c.opc = 0x19;
        c.nsid = o.nsid;
        c.prp1 = kList;
        c.prp2 = kList + 0x1000;
        c.cdw10 = (uint32_t)sdlba;
        c.cdw11 = (uint32_t)(sdlba >> 32);
        c.cdw12 = ((nr ? nr : (unsigned)ranges.size()) - 1) | fmt << 8 | (uint32_t)o.prinfor << 12 |
                  (uint32_t)o.prinfow << 26;
        c.cdw14 = o.reftag;
        return io(c);
    }
    // A read or write of NLB blocks at LBA of namespace NSID with PRINFO
    // and reference tag REFTAG; the status.
    uint16_t rw(uint8_t opc, uint32_t nsid, uint64_t lba, uint32_t nlb, uint16_t prinfo = 0,
                uint32_t reftag = 0)
    {
        Cmd c;
        c.opc = opc;
        c.nsid = nsid;
        c.prp1 = kData;
        c.prp2 = kData + 0x1000;
        c.cdw10 = (uint32_t)lba;
        c.cdw12 = (nlb - 1) | (uint32_t)prinfo << 26;
        c.cdw14 = reftag;
        return io(c).status;
    }
    std::vector<uint8_t> read_block(uint64_t lba, uint32_t nsid = 1)
    {
        EXPECT_EQ(rw(0x02, nsid, lba, 1), 0);
        return mem_read(kData, 512);
    }
    // Lets the host use descriptor formats 2 and 3 (Host Behavior Support).
    void enable_copy_formats()
    {
        std::vector<uint8_t> hbs(512, 0);
        hbs[4] = 0x0C;
        mem_write(kData, hbs);
        Cmd sf;
        sf.opc = 0x09;
        sf.prp1 = kData;
        sf.cdw10 = 0x16;
        ASSERT_EQ(admin(sf).status, 0);
    }
    // Namespace 2: type 1 protection information in 8 bytes of separate
    // metadata; namespace 3 (ZONED) zoned with 128-block zones.
    void start_pi_and_zoned(const std::string &zoned = "")
    {
        std::vector<std::string> more;
        for (int i = 0; i < 2; i++) {
            std::string img = dir_ + "/ns" + std::to_string(i) + ".raw";
            std::string mk = "truncate -s 1M '" + img + "'";
            ASSERT_EQ(system(mk.c_str()), 0);
            std::string id = "n" + std::to_string(i);
            more.insert(more.end(), {"-drive", "file=" + img + ",format=raw,if=none,id=" + id, "-device",
                                     "nvme-ns,drive=" + id +
                                         (i ? ",zoned=on,zoned.zone_size=64K" + zoned : ",ms=8,pi=1")});
        }
        start_q35("", more);
        enable(6);
        create_io_queues();
        enable_copy_formats();
    }
    // Zone Z of namespace 3: state and write pointer.
    std::pair<int, uint64_t> zone(uint32_t z)
    {
        Cmd r;
        r.opc = 0x7A;
        r.nsid = 3;
        r.prp1 = kData;
        r.cdw10 = z * 128;
        r.cdw12 = 128 / 4 - 1;
        EXPECT_EQ(io(r).status, 0);
        std::vector<uint8_t> d = mem_read(kData + 64, 64);
        uint64_t wp = 0;
        for (int i = 7; i >= 0; i--) wp = wp << 8 | d[24 + i];
        return {d[1] >> 4, wp};
    }
    static std::vector<uint8_t> disk_block(uint64_t lba)
    {
        std::vector<uint8_t> b(512);
        for (size_t k = 0; k < 512; k++) b[k] = disk_byte(lba * 512 + k);
        return b;
    }
};

TEST_F(NvmeCopyYtest, RangesLandBackToBack)
{
    start_q35();
    enable();
    create_io_queues();
    Cqe e = copy(100, {{0, 2}, {10, 1}});
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(read_block(100), disk_block(0));
    EXPECT_EQ(read_block(101), disk_block(1));
    EXPECT_EQ(read_block(102), disk_block(10));
    // The third range lies past the end: the first two are copied and
    // dword 0 names the third.
    e = copy(200, {{20, 1}, {21, 1}, {2047, 2}});
    EXPECT_EQ(e.status, 0x4080);
    EXPECT_EQ(e.result, 2u);
    EXPECT_EQ(read_block(201), disk_block(21));
}

TEST_F(NvmeCopyYtest, Refusals)
{
    start_q35();
    enable();
    create_io_queues();
    struct Case {
        const char *what;
        uint64_t sdlba;
        std::vector<Range> ranges;
        unsigned fmt, nr;
        uint16_t status;
    } cases[] = {
        {"more ranges than MSRC", 0, {{0, 1}}, 0, 129, 0x4183},
        {"format 1 on a 16-bit guard namespace", 0, {{0, 1}}, 1, 0, 0x410A},
        {"format 2 not enabled by the host", 0, {{0, 1}}, 2, 0, 0x4002},
        {"unknown format", 0, {{0, 1}}, 4, 0, 0x4002},
        {"total above MCL", 0, {{0, 100}, {200, 100}}, 0, 0, 0x4183},
        {"destination past the end", 2047, {{0, 2}}, 0, 0, 0x4080},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(copy(c.sdlba, c.ranges, c.fmt, c.nr).status, c.status) << c.what;
    }
}

// Protection information within one namespace: the source's tuples are
// checked with the range's tags, the destination's generated with the
// command's reference tag running across the ranges, or checked.
TEST_F(NvmeCopyYtest, ProtectedNamespaceCopiesWithItsTuples)
{
    start_pi_and_zoned();
    std::vector<uint8_t> data(4 * 512);
    for (size_t k = 0; k < data.size(); k++) data[k] = (uint8_t)(k * 7 + 3);
    mem_write(kData, data);
    ASSERT_EQ(rw(0x01, 2, 0, 4, 0x8, 0), 0) << "written with tuples generated, tags 0..3";
    CopyOpts o;
    o.nsid = 2;
    o.prinfor = 0x8 | 0x7;  // strip, check all
    o.prinfow = 0x8 | 0x1;  // generate, reference tag of SDLBA
    o.reftag = 100;
    Cqe e = copy(100, {{0, 2, 0, 0}, {2, 2, 0, 2}}, o);
    ASSERT_EQ(e.status, 0);
    // The copy reads back with every check and the destination's tags.
    ASSERT_EQ(rw(0x02, 2, 100, 4, 0x7, 100), 0);
    EXPECT_EQ(mem_read(kData, 4 * 512), data);
    EXPECT_EQ(rw(0x02, 2, 102, 1, 0x1, 102), 0) << "the tag ran on across the ranges";
    struct Case {
        const char *what;
        std::vector<Range> ranges;
        uint16_t prinfor, prinfow;
        uint32_t reftag;
        uint16_t status;
        uint32_t first_not_copied;
    } cases[] = {
        {"source reference tag is not its LBA", {{0, 2, 0, 0}, {2, 2, 0, 7}}, 0x9, 0x9, 200, 0x4181, 1},
        {"PRACT of reading and writing differ", {{0, 1}}, 0x8, 0x0, 200, 0x4002, 0},
        {"destination checks the source's tuples", {{0, 1}}, 0x1, 0x1, 200, 0x0284, 0},
        {"destination reference tag is not its LBA", {{0, 1}}, 0x9, 0x9, 7, 0x4181, 0},
    };
    for (const Case &c : cases) {
        CopyOpts co;
        co.nsid = 2;
        co.prinfor = c.prinfor;
        co.prinfow = c.prinfow;
        co.reftag = c.reftag;
        e = copy(200, c.ranges, co);
        EXPECT_EQ(e.status, c.status) << c.what;
        if (c.status) {
            EXPECT_EQ(e.result, c.first_not_copied) << c.what;
        }
    }
    // Only the first range of the first case reached the disk.
    EXPECT_EQ(rw(0x02, 2, 200, 2, 0x1, 200), 0);
    EXPECT_EQ(read_block(202, 2), std::vector<uint8_t>(512, 0)) << "nothing of a refused range";
}

// Between a namespace without metadata and one whose metadata is exactly
// its tuple: generated on the way in, stripped on the way out.
TEST_F(NvmeCopyYtest, ProtectedAndPlainNamespacesCopyEitherWay)
{
    start_pi_and_zoned();
    CopyOpts in;
    in.fmt = 2;
    in.nsid = 2;
    in.prinfow = 0x8;
    in.reftag = 10;
    ASSERT_EQ(copy(10, {{4, 2, 1}}, in).status, 0);
    ASSERT_EQ(rw(0x02, 2, 10, 2, 0x7, 10), 0);
    std::vector<uint8_t> want = disk_block(4), more = disk_block(5);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(mem_read(kData, 1024), want);
    CopyOpts out;
    out.fmt = 2;
    out.nsid = 1;
    out.prinfor = 0x8 | 0x5;
    ASSERT_EQ(copy(300, {{10, 2, 2, 10}}, out).status, 0);
    EXPECT_EQ(read_block(300), disk_block(4));
    EXPECT_EQ(read_block(301), disk_block(5));
    // Without PRACT the formats do not meet.
    in.prinfow = 0;
    EXPECT_EQ(copy(20, {{4, 1, 1}}, in).status, 0x4185);
    out.prinfor = 0;
    EXPECT_EQ(copy(310, {{10, 1, 2}}, out).status, 0x4185);
    EXPECT_EQ(read_block(310), disk_block(310));
}

// Into a zoned namespace: the ranges go at the zone's write pointer and
// move it; copies elsewhere in a zone, into a full zone or past the end are
// refused with the zone statuses and move nothing.
TEST_F(NvmeCopyYtest, ZonedDestinationTakesRangesAtItsWritePointer)
{
    start_pi_and_zoned(",zoned.max_open=1");
    CopyOpts o;
    o.fmt = 2;
    o.nsid = 3;
    ASSERT_EQ(copy(0, {{0, 2, 1}, {10, 1, 1}}, o).status, 0);
    auto [state, wp] = zone(0);
    EXPECT_EQ(state, 0x2) << "implicitly open";
    EXPECT_EQ(wp, 3u);
    EXPECT_EQ(read_block(2, 3), disk_block(10));
    ASSERT_EQ(copy(3, {{20, 1, 1}}, o).status, 0);
    EXPECT_EQ(zone(0).second, 4u);
    // Within the zoned namespace, zone 0 into zone 1 (which closes zone 0:
    // one zone open at most).
    CopyOpts self;
    self.nsid = 3;
    ASSERT_EQ(copy(128, {{0, 4}}, self).status, 0);
    EXPECT_EQ(read_block(128 + 3, 3), disk_block(20));
    EXPECT_EQ(zone(0).first, 0x4) << "closed";
    Cmd finish;
    finish.opc = 0x79;
    finish.nsid = 3;
    finish.cdw10 = 256;
    finish.cdw13 = 0x02;
    ASSERT_EQ(io(finish).status, 0);
    struct Case {
        const char *what;
        uint64_t sdlba;
        std::vector<Range> ranges;
        unsigned fmt;
        uint16_t status;
        uint32_t first_not_copied;
    } cases[] = {
        {"behind the write pointer", 0, {{0, 1, 1}}, 2, 0x41BC, 0},
        {"ahead of the write pointer", 5, {{0, 1, 1}}, 2, 0x41BC, 0},
        {"into a full zone (it cannot be opened)", 256, {{0, 1, 1}}, 2, 0x41BF, 0},
        {"past the zone's capacity", 128 + 4, {{0, 100, 1}, {0, 28, 1}}, 2, 0x41B8, 1},
        {"past the end", 16 * 128, {{0, 1, 1}}, 2, 0x4080, 0},
        {"a source read across zones", 128 + 104, {{127, 2}}, 0, 0x41B8, 0},
    };
    for (const Case &c : cases) {
        CopyOpts co;
        co.fmt = c.fmt;
        co.nsid = 3;
        Cqe e = copy(c.sdlba, c.ranges, co);
        EXPECT_EQ(e.status, c.status) << c.what;
        if (c.first_not_copied) {
            EXPECT_EQ(e.result, c.first_not_copied) << c.what;
        }
    }
    EXPECT_EQ(zone(0).second, 4u);
    EXPECT_EQ(zone(1).second, 128u + 4 + 100) << "only the range that fit";
    EXPECT_EQ(zone(2).first, 0xE);
    // The zone still takes writes at its pointer.
    mem_write(kData, std::vector<uint8_t>(512, 0x3C));
    EXPECT_EQ(rw(0x01, 3, 128 + 104, 1), 0);
}

}  // namespace

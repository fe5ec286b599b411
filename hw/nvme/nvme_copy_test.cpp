// Copy through the test protocol: ranges copied back to back to a
// destination, the index of the first range not copied, and the limits
// and formats the command refuses.

#include "hw/nvme/nvme_ytest_fixture.h"

namespace {

using namespace nvme_ytest;

struct Range {
    uint64_t slba;
    uint16_t nlb;  // blocks, not 0's based
};

class NvmeCopyYtest : public NvmeYtest {
protected:
    Cqe copy(uint64_t sdlba, const std::vector<Range> &ranges, unsigned fmt = 0, unsigned nr = 0)
    {
        std::vector<uint8_t> d(32 * std::max<size_t>(ranges.size(), 1) + 64 * 40, 0);
        for (size_t i = 0; i < ranges.size(); i++) {
            for (int b = 0; b < 8; b++) d[32 * i + 8 + b] = (uint8_t)(ranges[i].slba >> (8 * b));
            d[32 * i + 16] = (uint8_t)(ranges[i].nlb - 1);
            d[32 * i + 17] = (uint8_t)((ranges[i].nlb - 1) >> 8);
        }
        mem_write(kList, std::vector<uint8_t>(d.begin(), d.begin() + std::min<size_t>(d.size(), 4096)));
        Cmd c;
        c.opc = 0x19;
        c.nsid = 1;
        c.prp1 = kList;
        c.prp2 = kList + 0x1000;
        c.cdw10 = (uint32_t)sdlba;
        c.cdw11 = (uint32_t)(sdlba >> 32);
        c.cdw12 = ((nr ? nr : (unsigned)ranges.size()) - 1) | fmt << 8;
        return io(c);
    }
    std::vector<uint8_t> read_block(uint64_t lba)
    {
        Cmd rd;
        rd.opc = 0x02;
        rd.nsid = 1;
        rd.prp1 = kData;
        rd.cdw10 = (uint32_t)lba;
        EXPECT_EQ(io(rd).status, 0);
        return mem_read(kData, 512);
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

}  // namespace

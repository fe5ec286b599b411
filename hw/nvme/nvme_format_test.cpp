// Format NVM through the test protocol: refused identifiers, formats and
// protection settings, then a namespace formatted to 4096-byte blocks
// (zeroed, resized in Identify) and to a protected format with metadata.

#include "hw/nvme/nvme_ytest_fixture.h"

namespace {

using namespace nvme_ytest;

class NvmeFormatYtest : public NvmeYtest {
protected:
    uint16_t format(uint32_t nsid, uint32_t cdw10)
    {
        Cmd c;
        c.opc = 0x80;
        c.nsid = nsid;
        c.cdw10 = cdw10;
        return admin(c).status;
    }
    std::vector<uint8_t> identify_ns()
    {
        Cmd id;
        id.opc = 0x06;
        id.nsid = 1;
        id.prp1 = kList;
        return admin(id).status == 0 ? mem_read(kList, 32) : std::vector<uint8_t>{};
    }
};

TEST_F(NvmeFormatYtest, FormatsAndRefusals)
{
    start_q35();
    enable();
    create_io_queues();
    struct Case {
        const char *what;
        uint32_t nsid, cdw10;
        uint16_t status;
    } refused[] = {
        {"namespace 0", 0, 4, 0x400B},
        {"namespace above the limit", 300, 4, 0x400B},
        {"namespace not attached", 5, 4, 0x4002},
        {"format beyond the list", 1, 15, 0x410A},
        {"protection without metadata", 1, 0 | 1u << 5, 0x410A},
        {"protection type above 3", 1, 1 | 5u << 5, 0x4002},
    };
    for (const Case &c : refused) {
        EXPECT_EQ(format(c.nsid, c.cdw10), c.status) << c.what;
    }
    // 4096-byte blocks: the namespace is zeroed and has 256 blocks.
    ASSERT_EQ(format(0xFFFFFFFF, 4), 0);
    std::vector<uint8_t> id = identify_ns();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id[0] | id[1] << 8, 256) << "NSZE";
    EXPECT_EQ(id[26] & 0xF, 4) << "FLBAS";
    Cmd rd;
    rd.opc = 0x02;
    rd.nsid = 1;
    rd.prp1 = kData;
    rd.cdw10 = 3;
    mem_write(kData, std::vector<uint8_t>(4096, 0xEE));
    ASSERT_EQ(io(rd).status, 0);
    EXPECT_EQ(mem_read(kData, 4096), std::vector<uint8_t>(4096, 0));
    rd.cdw10 = 256;
    EXPECT_EQ(io(rd).status, 0x4080) << "beyond the new size";
    // 512-byte blocks with 8 bytes of separate metadata and type 1 protection.
    ASSERT_EQ(format(1, 1 | 1u << 5), 0);
    id = identify_ns();
    EXPECT_EQ(id[26] & 0x1F, 1) << "FLBAS";
    EXPECT_EQ(id[29], 1) << "DPS";
    EXPECT_EQ(id[0] | id[1] << 8, (1 << 20) / (512 + 8)) << "NSZE";
    Cmd wr;
    wr.opc = 0x01;
    wr.nsid = 1;
    wr.prp1 = kData;
    wr.cdw12 = 1u << 29;  // PRACT: the controller makes the tuples
    ASSERT_EQ(io(wr).status, 0);
    rd.cdw10 = 0;
    rd.cdw12 = 1u << 29 | 1u << 28;  // check the guard
    EXPECT_EQ(io(rd).status, 0);
}

}  // namespace

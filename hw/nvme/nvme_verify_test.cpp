// Compare and Verify with metadata through the test protocol: a compare
// covers the separate metadata too, and a verify of a protected namespace
// checks the stored tuples (a guard changed in the image fails it).

#include <fcntl.h>
#include <unistd.h>

#include "hw/nvme/nvme_ytest_fixture.h"

namespace {

using namespace nvme_ytest;

class NvmeVerifyYtest : public NvmeYtest {
protected:
    std::string sparse(const char *name)
    {
        std::string p = dir_ + "/" + name;
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
        return p;
    }
    uint16_t cmd2(uint8_t opc, uint32_t slba, uint32_t cdw12, uint64_t mptr = 0)
    {
        Cmd c;
        c.opc = opc;
        c.nsid = 2;
        c.prp1 = kData;
        c.mptr = mptr;
        c.cdw10 = slba;
        c.cdw12 = cdw12;
        return io(c).status;
    }
    static constexpr uint64_t kMeta = kData + 0x10000;
};

TEST_F(NvmeVerifyYtest, CompareCoversTheMetadata)
{
    std::string img = sparse("meta.raw");
    start_q35("", {"-drive", "file=" + img + ",format=raw,if=none,id=d1", "-device",
                   "nvme-ns,drive=d1,nsid=2,ms=8"});
    enable();
    create_io_queues();
    mem_write(kData, std::vector<uint8_t>(512, 0x11));
    mem_write(kMeta, std::vector<uint8_t>(8, 0x22));
    ASSERT_EQ(cmd2(0x01, 3, 0, kMeta), 0);
    struct Case {
        const char *what;
        uint8_t data, meta;
        uint16_t status;
    } cases[] = {
        {"same data and metadata", 0x11, 0x22, 0},
        {"other metadata", 0x11, 0x23, 0x4285},
        {"other data", 0x12, 0x22, 0x4285},
    };
    for (const Case &c : cases) {
        mem_write(kData, std::vector<uint8_t>(512, c.data));
        mem_write(kMeta, std::vector<uint8_t>(8, c.meta));
        EXPECT_EQ(cmd2(0x05, 3, 0, kMeta), c.status) << c.what;
    }
}

TEST_F(NvmeVerifyYtest, VerifyChecksStoredProtectionInformation)
{
    std::string img = sparse("pi.raw");
    start_q35("", {"-drive", "file=" + img + ",format=raw,if=none,id=d1", "-device",
                   "nvme-ns,drive=d1,nsid=2,ms=8,pi=1"});
    enable();
    create_io_queues();
    mem_write(kData, std::vector<uint8_t>(1024, 0x77));
    // PRACT: the controller makes the tuples; reference tags from 5.
    Cmd wr;
    wr.opc = 0x01;
    wr.nsid = 2;
    wr.prp1 = kData;
    wr.cdw10 = 5;
    wr.cdw12 = 1 | 1u << 29;
    wr.cdw14 = 5;
    ASSERT_EQ(io(wr).status, 0);
    Cmd vf;
    vf.opc = 0x0C;
    vf.nsid = 2;
    vf.cdw10 = 5;
    vf.cdw12 = 1 | 0x5u << 26;  // guard and reference tag checks
    vf.cdw14 = 5;
    EXPECT_EQ(io(vf).status, 0);
    // Change the guard of block 6 in the image (metadata behind the data).
    uint64_t nlbas = (1 << 20) / (512 + 8);
    int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t bad[2] = {0xDE, 0xAD};
    ASSERT_EQ(pwrite(fd, bad, 2, (off_t)(nlbas * 512 + 6 * 8)), 2);
    close(fd);
    uint16_t st = io(vf).status;
    EXPECT_EQ(st & 0x7FF, 0x282) << std::hex << st;
}

}  // namespace

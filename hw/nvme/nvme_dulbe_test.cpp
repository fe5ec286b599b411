// Deallocated and unwritten blocks through the test protocol: a namespace
// over a sparse image reads zeroes until the host turns DULBE on in Error
// Recovery; then reads, compares and verifies of unwritten blocks fail,
// and a written block reads back. A deallocated range of a namespace with
// separate metadata has its metadata zeroed too.

#include <fcntl.h>
#include <unistd.h>

#include "hw/nvme/nvme_ytest_fixture.h"

namespace {

using namespace nvme_ytest;

TEST_F(NvmeYtest, UnwrittenBlocksFailWithDulbe)
{
    std::string sparse = dir_ + "/sparse.raw";
    int fd = open(sparse.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    start_q35("", {"-drive", "file=" + sparse + ",format=raw,if=none,id=d1", "-device",
                   "nvme-ns,drive=d1,nsid=2"});
    enable();
    create_io_queues();
    Cmd rd;
    rd.opc = 0x02;
    rd.nsid = 2;
    rd.prp1 = kData;
    rd.cdw10 = 64;
    EXPECT_EQ(io(rd).status, 0) << "DULBE off: zeroes";
    Cmd sf;
    sf.opc = 0x09;
    sf.nsid = 2;
    sf.cdw10 = 0x05;
    sf.cdw11 = 1u << 16;
    ASSERT_EQ(admin(sf).status, 0);
    Cmd wr;
    wr.opc = 0x01;
    wr.nsid = 2;
    wr.prp1 = kData;
    wr.cdw10 = 8;
    wr.cdw12 = 7;  // eight blocks: a whole 4 KiB of the image
    mem_write(kData, std::vector<uint8_t>(4096, 0x3C));
    ASSERT_EQ(io(wr).status, 0);
    struct Case {
        const char *what;
        uint8_t opc;
        uint32_t slba;
        uint16_t status;
    } cases[] = {
        {"read of an unwritten block", 0x02, 64, 0x4287},
        {"read of a written block", 0x02, 9, 0},
        {"read across the boundary", 0x02, 15, 0x4287},
        {"compare of an unwritten block", 0x05, 64, 0x0287},
        {"verify of an unwritten block", 0x0C, 64, 0x0287},
    };
    for (const Case &c : cases) {
        Cmd cmd;
        cmd.opc = c.opc;
        cmd.nsid = 2;
        cmd.prp1 = kData;
        cmd.cdw10 = c.slba;
        cmd.cdw12 = c.slba == 15 ? 1 : 0;
        EXPECT_EQ(io(cmd).status, c.status) << c.what;
    }
}

TEST_F(NvmeYtest, DeallocatedRangesLoseTheirMetadata)
{
    std::string img = dir_ + "/meta.raw";
    int fd = open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    start_q35("", {"-drive", "file=" + img + ",format=raw,if=none,id=d1,discard=unmap", "-device",
                   "nvme-ns,drive=d1,nsid=2,ms=8"});
    enable();
    create_io_queues();
    const uint64_t kMeta = kData + 0x10000;
    auto rw = [&](uint8_t opc) {
        Cmd c;
        c.opc = opc;
        c.nsid = 2;
        c.prp1 = kData;
        c.mptr = kMeta;
        c.cdw12 = 7;
        return io(c).status;
    };
    mem_write(kData, std::vector<uint8_t>(4096, 0x5A));
    mem_write(kMeta, std::vector<uint8_t>(64, 0xAB));
    ASSERT_EQ(rw(0x01), 0);
    mem_write(kMeta, std::vector<uint8_t>(64, 0));
    ASSERT_EQ(rw(0x02), 0);
    EXPECT_EQ(mem_read(kMeta, 64), std::vector<uint8_t>(64, 0xAB));
    // Deallocate the eight blocks.
    std::vector<uint8_t> range(16, 0);
    range[4] = 8;
    mem_write(kList, range);
    Cmd dsm;
    dsm.opc = 0x09;
    dsm.nsid = 2;
    dsm.prp1 = kList;
    dsm.cdw11 = 1u << 2;
    ASSERT_EQ(io(dsm).status, 0);
    mem_write(kMeta, std::vector<uint8_t>(64, 0xEE));
    ASSERT_EQ(rw(0x02), 0);
    EXPECT_EQ(mem_read(kMeta, 64), std::vector<uint8_t>(64, 0));
    EXPECT_EQ(mem_read(kData, 16), std::vector<uint8_t>(16, 0));
}

}  // namespace

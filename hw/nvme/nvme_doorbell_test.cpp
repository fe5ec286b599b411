// Event-notifier doorbells ("ioeventfd"): with the shadow doorbell buffer
// the I/O queues' doorbell writes only wake the queues, which take their
// tails and heads from the shadow doorbells, whatever value the register
// write carried; the admin queue keeps its register doorbells.

#include "hw/nvme/nvme_ytest_fixture.h"

namespace {

using namespace nvme_ytest;

constexpr uint64_t kIoSq2 = 0x104000, kIoCq2 = 0x105000;

class NvmeDoorbellYtest : public NvmeYtest {
protected:
    // A shadow doorbell (4 bytes: the tail and head of a pair sit side by side).
    void shadow(uint64_t addr, uint32_t v)
    {
        mem_write(addr, {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
    }
    void dbbuf()
    {
        Cmd c;
        c.opc = 0x7C;
        c.prp1 = kDbs;
        c.prp2 = kEis;
        ASSERT_EQ(admin(c).status, 0);
    }
    // One read on queue QID through the shadow doorbells: the register
    // doorbells are written with BOGUS (past any queue); false when no
    // completion came.
    bool read_through_shadow(Queue &q, int qid, uint64_t sq, uint64_t cq, uint32_t bogus,
                             uint64_t lba)
    {
        Cmd rd;
        rd.opc = 0x02;
        rd.nsid = 1;
        rd.prp1 = kData;
        rd.cdw10 = (uint32_t)lba;
        mem_write(sq + 64ull * q.sq_tail, encode(rd, (uint16_t)(0x200 + q.sq_tail)));
        q.sq_tail = (q.sq_tail + 1) % kIoEntries;
        shadow(kDbs + 8ull * qid, q.sq_tail);
        out("writel", kBar + 0x1000 + 8ull * qid, bogus);
        for (int i = 0; i < 100000; i++) {
            std::vector<uint8_t> e = mem_read(cq + 16ull * q.cq_head, 16);
            if ((e[14] & 1) != q.phase) continue;
            if ((e[14] >> 1 | e[15] << 7) != 0) {
                ADD_FAILURE() << "status " << (e[14] >> 1 | e[15] << 7);
                return false;
            }
            q.cq_head = (q.cq_head + 1) % kIoEntries;
            if (!q.cq_head) q.phase ^= 1;
            shadow(kDbs + 8ull * qid + 4, q.cq_head);
            out("writel", kBar + 0x1004 + 8ull * qid, bogus);
            return true;
        }
        return false;
    }
    std::vector<uint8_t> disk_block(uint64_t lba)
    {
        std::vector<uint8_t> b(512);
        for (size_t k = 0; k < 512; k++) b[k] = disk_byte(lba * 512 + k);
        return b;
    }
};

// A queue made before the buffer was configured and one made after: three
// rounds of the 4-entry queues each, so both heads must come through.
TEST_F(NvmeDoorbellYtest, QueuesFollowTheirShadowDoorbells)
{
    start_q35(",ioeventfd=on");
    enable();
    create_io_queues();
    dbbuf();
    ASSERT_TRUE(create_io_queue_pair(2, kIoCq2, kIoSq2, kIoEntries));
    Queue q2;
    for (int round = 0; round < 3 * (int)kIoEntries; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(read_through_shadow(io_, 1, kIoSq, kIoCq, 0xFFFF, round));
        EXPECT_EQ(mem_read(kData, 512), disk_block(round));
        ASSERT_TRUE(read_through_shadow(q2, 2, kIoSq2, kIoCq2, kIoEntries, 100 + round));
        EXPECT_EQ(mem_read(kData, 512), disk_block(100 + round));
    }
    // A shadow tail past the queue is ignored: nothing is fetched until the
    // shadow holds a tail inside it.
    Cmd rd;
    rd.opc = 0x02;
    rd.nsid = 1;
    rd.prp1 = kData;
    rd.cdw10 = 7;
    mem_write(kIoSq + 64ull * io_.sq_tail, encode(rd, 0x77));
    shadow(kDbs + 8, 0xFFFF);
    out("writel", kBar + 0x1008, 0);
    // The admin queue still takes its register doorbells meanwhile.
    Cmd id;
    id.opc = 0x06;
    id.prp1 = kData;
    id.cdw10 = 1;
    EXPECT_EQ(admin(id).status, 0);
    std::vector<uint8_t> e = mem_read(kIoCq + 16ull * io_.cq_head, 16);
    EXPECT_NE(e[14] & 1, io_.phase) << "no completion for an ignored tail";
    io_.sq_tail = (io_.sq_tail + 1) % kIoEntries;
    shadow(kDbs + 8, io_.sq_tail);
    out("writel", kBar + 0x1008, 0);
    Cqe c{};
    ASSERT_TRUE(reap(io_, 1, kIoCq, kIoEntries, &c));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(mem_read(kData, 512), disk_block(7));
}

// Without the property the register doorbell decides: a value past the
// queue is refused (an error event) and the shadow tail is not taken up
// by that write.
TEST_F(NvmeDoorbellYtest, WithoutTheNotifiersRegistersDecide)
{
    start_q35();
    enable();
    create_io_queues();
    dbbuf();
    Cmd aer;
    aer.opc = 0x0C;
    submit(q_, 0, kAsq, kAdminEntries, aer);
    Cmd rd;
    rd.opc = 0x02;
    rd.nsid = 1;
    rd.prp1 = kData;
    mem_write(kIoSq, encode(rd, 0x66));
    shadow(kDbs + 8, 1);
    out("writel", kBar + 0x1008, 0xFFFF);
    Cqe e{};
    ASSERT_TRUE(reap(q_, 0, kAcq, kAdminEntries, &e));
    EXPECT_EQ(e.result, 0x010100u) << "invalid doorbell write value";
}

}  // namespace

// UFS logical units through the test protocol: COMMAND UPIUs to a "ufs-lu"
// (its scsi-hd) and to the well-known units, the RESPONSE UPIU's status,
// sense, residual and flags, data through the PRDT, the device and
// geometry descriptors as units are added, and the multi-circular queues.
#include <string.h>

#include "hw/scsi/ufs_ytest_fixture.h"

using namespace ufs_ytest;

namespace {

struct Reply {
    uint8_t ocs, status, response, flags;
    uint32_t residual;
    uint8_t sense_key, asc;  // 0xFF: no sense expected
};

void check_reply(const Done &d, const Reply &r)
{
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(d.ocs, r.ocs);
    if (r.ocs) return;
    EXPECT_EQ(d.rsp[0], 0x21);
    EXPECT_EQ(d.rsp[1], r.flags);
    EXPECT_EQ(d.rsp[6], r.response);
    EXPECT_EQ(d.rsp[7], r.status);
    EXPECT_EQ(be32(d.rsp, 12), r.residual);
    if (r.sense_key != 0xFF) {
        EXPECT_EQ(be16(d.rsp, 10), 20);
        EXPECT_EQ(be16(d.rsp, 32), 18);
        EXPECT_EQ(d.rsp[34] & 0x7F, 0x70);
        EXPECT_EQ(d.rsp[36] & 0xF, r.sense_key);
        EXPECT_EQ(d.rsp[46], r.asc);
    }
}

TEST_F(UfsYtest, CommandsToUnits)
{
    ASSERT_TRUE(boot()) << errors_;
    bring_up();
    // The disk's power-on unit attention comes first.
    Xfer tur;
    tur.upiu = command(0, 0, {0, 0, 0, 0, 0, 0});
    check_reply(run(tur), {0, 2, 1, 0, 0, 6, 0x29});

    std::vector<uint8_t> read8 = {0x28, 0, 0, 0, 0, 2, 0, 0, 8, 0};  // LBA 2, 8 blocks of 4 KiB
    struct Case {
        const char *name;
        uint8_t lun;
        uint32_t expected;
        std::vector<uint8_t> cdb;
        std::vector<Prd> prdt;
        Reply reply;
        std::vector<uint8_t> data;  // expected prefix at kData
    } cases[] = {
        {"read-exact", 0, 32768, read8, {{kData, 32768}}, {0, 0, 0, 0, 0, 0xFF, 0}, {}},
        {"read-underflow", 0, 65536, read8, {{kData, 32768}}, {0, 0, 0, 0x20, 32768, 0xFF, 0}, {}},
        {"read-overflow", 0, 16384, read8, {{kData, 16384}, {kData + 0x10000, 16384}},
         {0, 0, 0, 0x40, 16384, 0xFF, 0}, {}},
        {"read-no-prdt", 0, 32768, read8, {}, {0, 0, 0, 0x20, 32768, 0xFF, 0}, {}},
        {"read-capacity", 0, 8, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {{kData, 8}}, {0, 0, 0, 0, 0, 0xFF, 0},
         {0, 0, 0, 0xFF, 0, 0, 0x10, 0}},
        {"inquiry-lu0", 0, 36, {0x12, 0, 0, 0, 36, 0}, {{kData, 36}}, {0, 0, 0, 0, 0, 0xFF, 0},
         {0x00, 0x00, 0x05}},
        {"lba-out-of-range", 0, 4096, {0x28, 0, 0, 0, 1, 0, 0, 0, 1, 0}, {{kData, 4096}},
         {0, 2, 1, 0x20, 4096, 5, 0x21}, {}},
        {"report-luns-on-lu0", 0, 64, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, {{kData, 64}},
         {0, 0, 0, 0x20, 48, 0xFF, 0}, {0, 0, 0, 8, 0, 0, 0, 0, 0, 0}},
        {"inquiry-wlu-std", 0xD0, 36, {0x12, 0, 0, 0, 36, 0}, {{kData, 36}}, {0, 0, 0, 0, 0, 0xFF, 0},
         {0x1E, 0x00, 0x06, 0x02, 31, 0, 0, 2, 'Y', 'A', 'V', 'O', ' ', ' ', ' ', ' ', 'Y', 'A', 'V', 'O', ' ', 'U'}},
        {"inquiry-wlu-vpd0", 0xB0, 64, {0x12, 1, 0, 0, 64, 0}, {{kData, 64}}, {0, 0, 0, 0x20, 58, 0xFF, 0},
         {0x1E, 0x00, 0, 2, 0x00, 0x87}},
        {"inquiry-wlu-vpd87", 0xC4, 8, {0x12, 1, 0x87, 0, 8, 0}, {{kData, 8}}, {0, 0, 0, 0, 0, 0xFF, 0},
         {0x1E, 0x87, 0, 4, 0x3F, 0xFF, 0, 0}},
        {"inquiry-wlu-vpd80", 0x81, 64, {0x12, 1, 0x80, 0, 64, 0}, {{kData, 64}}, {0, 2, 1, 0x20, 64, 5, 0x24}, {}},
        {"inquiry-wlu-page-no-evpd", 0x81, 64, {0x12, 0, 0x80, 0, 64, 0}, {{kData, 64}},
         {0, 2, 1, 0x20, 64, 5, 0x24}, {}},
        {"request-sense-wlu", 0xC4, 18, {0x03, 0, 0, 0, 18, 0}, {{kData, 18}}, {0, 0, 0, 0, 0, 0xFF, 0}, {0x70}},
        {"start-stop-device", 0xD0, 0, {0x1B, 0, 0, 0, 1, 0}, {}, {0, 0, 0, 0, 0, 0xFF, 0}, {}},
        {"start-stop-boot", 0xB0, 0, {0x1B, 0, 0, 0, 1, 0}, {}, {0, 2, 1, 0, 0, 5, 0x20}, {}},
        {"tur-wlu", 0x81, 0, {0x00, 0, 0, 0, 0, 0}, {}, {0, 2, 1, 0, 0, 5, 0x20}, {}},
        {"report-luns-select", 0x81, 64, {0xA0, 0, 1, 0, 0, 0, 0, 0, 0, 64, 0, 0}, {{kData, 64}},
         {0, 2, 1, 0x20, 64, 5, 0x24}, {}},
        {"inquiry-wlu-prdt-outside-ram", 0xD0, 36, {0x12, 0, 0, 0, 36, 0}, {{0x20000000, 36}},
         {1, 0, 0, 0, 0, 0xFF, 0}, {}},
        {"inquiry-lu0-prdt-outside-ram", 0, 36, {0x12, 0, 0, 0, 36, 0}, {{0x20000000, 36}},
         {0, 0, 0, 0, 0, 0xFF, 0}, {}},
        {"lun-0x50", 0x50, 0, {0x00, 0, 0, 0, 0, 0}, {}, {1, 0, 0, 0, 0, 0xFF, 0}, {}},
        {"lun-without-unit", 3, 0, {0x00, 0, 0, 0, 0, 0}, {}, {1, 0, 0, 0, 0, 0xFF, 0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        d_->fill(kData, 0x20000, 0x5A);
        Xfer x;
        x.upiu = command(c.lun, c.expected, c.cdb);
        x.prdt = c.prdt;
        check_reply(run(1, x), c.reply);
        if (!c.data.empty()) {
            EXPECT_EQ(d_->read_bytes(kData, c.data.size()), c.data);
        }
        if (!strcmp(c.name, "read-exact")) {
            std::vector<uint8_t> got = d_->read_bytes(kData, 32768);
            for (size_t k = 0; k < got.size(); k += 1021) EXPECT_EQ(got[k], disk_byte(8192 + k)) << k;
            EXPECT_EQ(d_->read_bytes(kData + 32768, 1)[0], 0x5A);
        }
        if (!strcmp(c.name, "read-overflow")) {
            // The two pieces hold the first 16 KiB each; nothing beyond.
            EXPECT_EQ(d_->read_bytes(kData + 0x10000, 1)[0], disk_byte(8192 + 16384));
            EXPECT_EQ(d_->read_bytes(kData + 0x10000 + 16384, 1)[0], 0x5A);
        }
    }

    // A write through a PRDT of two pieces reaches the image.
    std::vector<uint8_t> pattern(8192);
    for (size_t k = 0; k < pattern.size(); k++) pattern[k] = (uint8_t)(k * 3 + 1);
    d_->write_bytes(kData, std::vector<uint8_t>(pattern.begin(), pattern.begin() + 4096));
    d_->write_bytes(kData + 0x8000, std::vector<uint8_t>(pattern.begin() + 4096, pattern.end()));
    Xfer w;
    w.upiu = command(0, 8192, {0x2A, 0, 0, 0, 0, 10, 0, 0, 2, 0});
    w.prdt = {{kData, 4096}, {kData + 0x8000, 4096}};
    check_reply(run(2, w), {0, 0, 0, 0, 0, 0xFF, 0});
    Xfer sync;
    sync.upiu = command(0, 0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    check_reply(run(2, sync), {0, 0, 0, 0, 0, 0xFF, 0});
    EXPECT_EQ(image_bytes("lu0.raw", 10 * 4096, 8192), pattern);
}

TEST_F(UfsYtest, UnitsInDescriptorsAndReportLuns)
{
    std::string big0 = image("big0.raw", 1ull << 30, false);
    std::string big5 = image("big5.raw", 1ull << 29, false);
    ASSERT_TRUE(boot("",
                     {"-drive", "file=" + big0 + ",format=raw,if=none,id=b0", "-drive",
                      "file=" + big5 + ",format=raw,if=none,id=b5", "-device", "ufs-lu,drive=b5,lun=5", "-device",
                      "ufs-lu,drive=b0,lun=0"},
                     false))
        << errors_;
    bring_up();
    Xfer q;
    q.upiu = query(0x01, 0x01, 0x00, 0, 0, 0xFF);
    Done d = run(q);
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(d.rsp[32 + 6], 2);  // bNumberLU
    q.upiu = query(0x01, 0x01, 0x07, 0, 0, 0xFF);
    d = run(q);
    ASSERT_TRUE(d.completed);
    uint64_t total = (uint64_t)be32(d.rsp, 32 + 4) << 32 | be32(d.rsp, 32 + 8);
    EXPECT_EQ(total, 3145728u);
    q.upiu = query(0x01, 0x01, 0x02, 5, 0, 0xFF);
    d = run(q);
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(d.rsp[32 + 2], 5);
    EXPECT_EQ(be32(d.rsp, 32 + 0x0F), (1u << 29) / 4096);
    Xfer r;
    r.upiu = command(0xD0, 64, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0});
    r.prdt = {{kData, 64}};
    d = run(r);
    check_reply(d, {0, 0, 0, 0x20, 40, 0xFF, 0});
    std::vector<uint8_t> want = {0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(d_->read_bytes(kData, 24), want);
    // Only "ufs-lu" goes on the controller's bus.
    restart();
    std::string img = image("other.raw", 65536, false);
    std::string out = refused(machine_args("", {"-drive", "file=" + img + ",format=raw,if=none,id=o",
                                                "-device", "scsi-hd,bus=ufs0,drive=o"},
                                           false));
    EXPECT_NE(out.find("ufs-bus"), std::string::npos) << out;
}

class UfsMcq : public UfsYtest {
protected:
    static constexpr uint64_t kSq = 0x300000, kCq = 0x310000;
    void cfg(uint32_t q, uint32_t off, uint32_t v) { wr(0x400 + 64 * q + off, v); }
    uint32_t cfg_rd(uint32_t q, uint32_t off) { return rd(0x400 + 64 * q + off); }
    void op(uint32_t q, uint32_t off, uint32_t v) { wr(0x1000 + 48 * q + off, v); }
    uint32_t op_rd(uint32_t q, uint32_t off) { return rd(0x1000 + 48 * q + off); }
    // Creates completion queue Q with N entries and submission queue Q
    // with M entries on it.
    void create(uint32_t q, uint32_t n, uint32_t m)
    {
        cfg(q, 0x24, (uint32_t)(kCq + 0x1000 * q));
        cfg(q, 0x28, 0);
        cfg(q, 0x20, 1u << 31 | (n * 8 - 1));
        cfg(q, 0x04, (uint32_t)(kSq + 0x1000 * q));
        cfg(q, 0x08, 0);
        cfg(q, 0x00, 1u << 31 | q << 16 | (m * 8 - 1));
    }
    void submit(uint32_t q, uint32_t index, const Xfer &x)
    {
        uint64_t ucd = kUcd + 0x1000ull * (16 + index);
        d_->write_bytes(kSq + 0x1000 * q + 32ull * index, utrd_of(x, ucd));
        write_ucd(x, ucd);
    }
};

TEST_F(UfsMcq, QueuesAndCompletionEntries)
{
    ASSERT_TRUE(boot(",mcq=on,mcq-maxq=4")) << errors_;
    bring_up();
    EXPECT_EQ(rd(0x00) >> 30 & 1, 1u);
    EXPECT_EQ(rd(0x04), 0x00020203u);
    EXPECT_EQ(rd(0x380), 0x1F00u);
    EXPECT_EQ(cfg_rd(1, 0x0C), 0x1030u);
    EXPECT_EQ(cfg_rd(1, 0x30), 0x1054u);
    // A submission queue on a completion queue that does not exist is refused.
    cfg(1, 0x00, 1u << 31 | 1u << 16 | 31);
    EXPECT_EQ(cfg_rd(1, 0x00), 0u);
    // Too small, and beyond mcq-maxq.
    cfg(1, 0x20, 1u << 31 | 6);
    EXPECT_EQ(cfg_rd(1, 0x20), 0u);
    cfg(5, 0x20, 1u << 31 | 15);
    EXPECT_EQ(cfg_rd(5, 0x20), 0u);
    create(1, 2, 4);
    EXPECT_EQ(cfg_rd(1, 0x00), 1u << 31 | 1u << 16 | 31);
    // Deleting a completion queue still in use is refused.
    cfg(1, 0x20, 0);
    EXPECT_NE(cfg_rd(1, 0x20), 0u);
    // Three NOPs into a completion queue of two entries: one is written,
    // the others wait for the host to move the head.
    for (uint32_t i = 0; i < 3; i++) {
        Xfer x;
        x.upiu = nop_out((uint8_t)(0x40 + i));
        submit(1, i, x);
    }
    d_->fill(kCq + 0x1000, 64, 0xEE);
    op(1, 0x04, 96);
    for (int i = 0; i < 200 && op_rd(1, 0x20) == 0; i++) {
    }
    EXPECT_EQ(op_rd(1, 0x00), 96u);
    EXPECT_EQ(op_rd(1, 0x20), 32u);
    EXPECT_EQ(op_rd(1, 0x24), 1u);
    EXPECT_NE(rd(0x20) & (1u << 20), 0u);
    std::vector<uint8_t> e = d_->read_bytes(kCq + 0x1000, 32);
    uint64_t ucd = kUcd + 0x1000ull * 16;
    EXPECT_EQ(e[0], (uint8_t)(ucd | 1));  // the submission queue id in the low bits
    EXPECT_EQ(e[16], 0);                  // OCS
    EXPECT_EQ(e[20], 0x40);               // task tag
    EXPECT_EQ(d_->read_bytes(kCq + 0x1000 + 32, 1)[0], 0xEE);
    EXPECT_EQ(d_->read_bytes(ucd + kRspOff, 4), (std::vector<uint8_t>{0x20, 0, 0, 0x40}));
    // The host takes the entry: the next one lands in the second slot.
    op(1, 0x1C, 32);
    for (int i = 0; i < 200 && op_rd(1, 0x20) == 32; i++) {
    }
    EXPECT_EQ(op_rd(1, 0x20), 0u);
    EXPECT_EQ(d_->read_bytes(kCq + 0x1000 + 32 + 20, 1)[0], 0x41);
    op(1, 0x1C, 0);
    for (int i = 0; i < 200 && op_rd(1, 0x20) == 0; i++) {
    }
    EXPECT_EQ(op_rd(1, 0x20), 32u);
    EXPECT_EQ(d_->read_bytes(kCq + 0x1000 + 20, 1)[0], 0x42);
    op(1, 0x24, 1);
    EXPECT_EQ(op_rd(1, 0x24), 0u);
    // A tail outside the queue is stored but takes nothing; neither does
    // one that is not a multiple of an entry.
    uint32_t head = op_rd(1, 0x00);
    for (uint32_t bad : {4u * 32u, 200u, 33u}) {
        op(1, 0x04, bad);
        EXPECT_EQ(op_rd(1, 0x04), bad);
        EXPECT_EQ(op_rd(1, 0x00), head);
    }
    // Writes to operation registers of queues beyond mcq-maxq are dropped.
    op(5, 0x04, 32);
    EXPECT_EQ(op_rd(5, 0x04), 0u);
    // A queue of one entry refuses every doorbell but 0.
    create(2, 2, 1);
    op(2, 0x04, 32);
    EXPECT_EQ(op_rd(2, 0x04), 32u);
    EXPECT_EQ(op_rd(2, 0x00), 0u);
    // Deleting the submission queue, then its completion queue.
    op(1, 0x04, 96);
    cfg(1, 0x00, 0);
    EXPECT_EQ(cfg_rd(1, 0x00), 0u);
    cfg(1, 0x20, 0);
    EXPECT_EQ(cfg_rd(1, 0x20), 0u);
}

}  // namespace

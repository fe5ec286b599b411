// pvscsi through the test protocol on the i440FX board: its PCI identity,
// the command engine with its argument words and results, ring set-up as
// the rings-state page shows it, and request descriptors through the
// rings with their completions: data reaching guest memory, scatter-gather
// lists, direction and addressing faults, short transfers, sense cut to
// the room given, abort and adapter reset.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Driver;

namespace {

constexpr int kDevfn = 4 << 3;
constexpr uint32_t kBar = 0xfebf0000;
// These are page-aligned because the set-up commands take page numbers, not byte addresses: kRs is
// passed as 0x100.
constexpr uint64_t kRs = 0x100000, kReq = 0x101000, kCmp = 0x102000, kMsg = 0x103000;
constexpr uint64_t kData = 0x110000, kSg = 0x120000, kSense = 0x130000;
constexpr size_t kDisk = 1 << 20;

// k * 7 repeats every 256 bytes, so the sector number k >> 9 is added to tell sectors apart. Byte
// 1024, the start of sector 2, is 5, while byte 0 is 3.
uint8_t disk_byte(size_t k) { return (uint8_t)(k * 7 + 3 + (k >> 9)); }

// The defaults address LUN 0 of the disk at bus 0, target 0, so a test sets only what it wants to
// differ.
struct Desc {
    uint64_t context = 0x1000;
    uint64_t addr = kData;
    uint64_t len = 0;
    uint32_t sense_len = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> cdb;
    uint8_t lun[8] = {};
    uint8_t bus = 0;
    uint8_t target = 0;
};

// host_status reports faults of the adapter or transport, scsi_status the answer of the disk; a
// bad opcode leaves the first at 0 and sets the second to 2.
struct Completion {
    uint64_t context;
    uint32_t sense_len;
    uint16_t host_status, scsi_status;
};

// Plays the guest's side of the rings. After boot() and setup_rings(), a request goes through
// put(), kick() and next(). prod_ and cmp_seen_ count requests and completions without wrapping
// and are reduced to a slot number only when an address is formed.
class PvscsiYtest : public VirtioEngineFixture {
protected:
    std::unique_ptr<Driver> d_;
    uint32_t prod_ = 0, cmp_seen_ = 0;

    // extra is joined directly to the device option after addr=4, so it has to begin with a comma.
    void boot(const std::string &extra = "")
    {
        std::string img = dir_ + "/disk.raw";
        std::vector<uint8_t> data(kDisk);
        for (size_t k = 0; k < kDisk; k++) data[k] = disk_byte(k);
        int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        ASSERT_TRUE(start({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-accel", "ytest",
                           "-vga", "none", "-nodefaults", "-drive", "file=" + img + ",if=none,id=d0,format=raw",
                           "-device", "pvscsi,id=pv,addr=4" + extra, "-device",
                           "scsi-hd,bus=pv.0,scsi-id=0,drive=d0,serial=pv0"}))
            << errors_;
        d_.reset(new Driver([this](const std::string &s) { return cmd(s); }, kDevfn));
        d_->cfg_write(0x10, 4, kBar);
        // Turns on memory decoding and bus mastering once the BAR is placed. The adapter needs the
        // latter to read descriptors and write completions.
        d_->cfg_write(0x04, 2, 0x6);
    }
    uint32_t reg(uint32_t off) { return (uint32_t)d_->rd(4, kBar + off); }
    void set(uint32_t off, uint32_t v) { d_->wr(4, kBar + off, v); }
    // The number goes to offset 0 and then the argument words, in order, to offset 4. The command
    // runs when its last word arrives, and its result is read at offset 8.
    void command(uint32_t c, const std::vector<uint32_t> &args = {})
    {
        set(0, c);
        for (uint32_t a : args) set(4, a);
    }
    uint32_t rs(uint32_t off) { return (uint32_t)d_->rd(4, kRs + off); }
    // Lays out the 132 words of ring set-up: two page counts, the 64-bit page number of the state
    // page, 32 request page numbers from word 4 and 32 completion page numbers from word 68. Each
    // number takes two words, low first; the high ones stay 0 because the pages lie below 4 GiB.
    std::vector<uint32_t> rings_args(uint32_t req_pages, uint32_t cmp_pages)
    {
        std::vector<uint32_t> a(132, 0);
        a[0] = req_pages;
        a[1] = cmp_pages;
        a[2] = (uint32_t)(kRs >> 12);
        for (uint32_t i = 0; i < 32; i++) {
            // Entry 0 is the page the helpers really use. The others only fill the table: request
            // page 1 becomes 0x112, which lies among the test data, so requests are run with one
            // page per ring.
            a[4 + 2 * i] = (uint32_t)((kReq >> 12) + (i ? 16 + i : 0));
            a[68 + 2 * i] = (uint32_t)((kCmp >> 12) + (i ? 64 + i : 0));
        }
        return a;
    }
    void setup_rings()
    {
        command(3, rings_args(1, 1));
        ASSERT_EQ(reg(8), 0u);
        // New rings start at index 0, so the local counters have to restart with them.
        prod_ = cmp_seen_ = 0;
    }
    // Writes the descriptor into its slot but doesn't announce it; the device is told by kick().
    void put(const Desc &d)
    {
        std::vector<uint8_t> b(128, 0);
        auto put64 = [&](int off, uint64_t v) {
            for (int i = 0; i < 8; i++) b[off + i] = (uint8_t)(v >> (8 * i));
        };
        put64(0, d.context);
        put64(8, d.addr);
        put64(16, d.len);
        put64(24, kSense);
        for (int i = 0; i < 4; i++) b[32 + i] = (uint8_t)(d.sense_len >> (8 * i));
        for (int i = 0; i < 4; i++) b[36 + i] = (uint8_t)(d.flags >> (8 * i));
        // The CDB has 16 bytes of room, 40 to 55. A longer one would run into its own length at
        // byte 56 and the LUN behind it.
        for (size_t i = 0; i < d.cdb.size(); i++) b[40 + i] = d.cdb[i];
        b[56] = (uint8_t)d.cdb.size();
        for (int i = 0; i < 8; i++) b[57 + i] = d.lun[i];
        b[66] = d.bus;
        b[67] = d.target;
        // A 4 KiB page holds 32 descriptors of 128 bytes. More than 32 puts without waiting for
        // completions would overwrite requests not yet taken.
        d_->write_bytes(kReq + (prod_ % 32) * 128, b);
        prod_++;
    }
    void kick()
    {
        // The producer index is published after the descriptor is in memory and before the
        // doorbell write, or the device could find nothing new or a half-written request.
        d_->wr(4, kRs, prod_);
        set(0x4018, 0);
    }
    // Waits for the next completion (polling the ring, bounded).
    bool next(Completion *c)
    {
        // Offset 12 of the state page is the completion producer index; it differs from cmp_seen_
        // once something new has been posted.
        for (int i = 0; i < 10000 && rs(12) == cmp_seen_; i++) {
        }
        if (rs(12) == cmp_seen_) return false;
        // One page holds 128 completions of 32 bytes, hence the wrap at 128.
        std::vector<uint8_t> e = d_->read_bytes(kCmp + (cmp_seen_ % 128) * 32, 32);
        cmp_seen_++;
        auto get = [&](int off, int n) {
            uint64_t v = 0;
            // Goes from the highest byte down, so the little-endian field ends up in the right
            // order for any width.
            for (int i = n - 1; i >= 0; i--) v = v << 8 | e[off + i];
            return v;
        };
        c->context = get(0, 8);
        EXPECT_EQ(get(8, 8), 0u);  // data length is always 0
        c->sense_len = (uint32_t)get(16, 4);
        c->host_status = (uint16_t)get(20, 2);
        c->scsi_status = (uint16_t)get(22, 2);
        return true;
    }
};

TEST_F(PvscsiYtest, IdentityAndCommandEngine)
{
    boot();
    // The vendor ID 0x15ad is in the low half and the device ID 0x07c0 in the high half. The
    // subsystem IDs at 0x2c repeat them.
    EXPECT_EQ(d_->cfg_read(0x00, 4), 0x07c015adu);
    EXPECT_EQ(d_->cfg_read(0x2c, 4), 0x07c015adu);
    // Class 01, subclass 00, a SCSI controller, with revision 2 in the low byte.
    EXPECT_EQ(d_->cfg_read(0x08, 4), 0x01000002u);
    EXPECT_EQ(d_->cfg_read(0x3d, 1), 1u);
    EXPECT_EQ(d_->cfg_read(0x7c, 1), 0x05u);  // MSI
    // Numbers outside 1..9 fail at once, so does a data word without a command.
    command(12);
    EXPECT_EQ(reg(8), 0xffffffffu);
    // Takes no arguments, so it completes at once, and its 0 replaces the failure left before it.
    command(1);
    EXPECT_EQ(reg(8), 0u);
    set(4, 5);
    EXPECT_EQ(reg(8), 0xffffffffu);
    // The message ring before the rings answers 34 and sets nothing up.
    command(8, {1, 0, (uint32_t)(kMsg >> 12), 0});
    // Supplies the remaining 30 of the 34 words; the command isn't carried out until all have
    // arrived.
    for (int i = 4; i < 34; i++) set(4, 0);
    EXPECT_EQ(reg(8), 34u);
    // Ring set-up waits for its 132nd word.
    std::vector<uint32_t> a = rings_args(1, 1);
    // Filled with a pattern so that the values checked later must have been written by the device.
    d_->fill(kRs, 4096, 0xee);
    command(3, std::vector<uint32_t>(a.begin(), a.begin() + 131));
    // 0xfffffffe means that words are still missing, as opposed to 0xffffffff for failure.
    EXPECT_EQ(reg(8), 0xfffffffeu);
    set(4, a[131]);
    EXPECT_EQ(reg(8), 0u);
    // Sizes are rounded up to a power of two: 3 request pages hold 96 descriptors, which becomes
    // 128, log2 7. Both failing rows expect 10 and 12, the values of the row before them, since a
    // refused set-up must leave the state page alone.
    struct {
        uint32_t req, cmp;
        uint32_t status, req_log2, cmp_log2;
    } rings[] = {
        {1, 1, 0, 5, 7}, {3, 1, 0, 7, 7}, {32, 32, 0, 10, 12}, {0, 1, 0xffffffff, 10, 12}, {1, 33, 0xffffffff, 10, 12},
    };
    for (const auto &c : rings) {
        SCOPED_TRACE(std::to_string(c.req) + "/" + std::to_string(c.cmp));
        command(3, rings_args(c.req, c.cmp));
        EXPECT_EQ(reg(8), c.status);
        EXPECT_EQ(rs(8), c.req_log2);
        EXPECT_EQ(rs(20), c.cmp_log2);
    }
    EXPECT_EQ(rs(0), 0u);
    EXPECT_EQ(rs(16), 0u);
    // The message ring: 17 pages fail, 2 pages give 64 entries (log2 6).
    std::vector<uint32_t> m(34, 0);
    m[0] = 17;
    command(8, m);
    EXPECT_EQ(reg(8), 0xffffffffu);
    m[0] = 2;
    m[2] = (uint32_t)(kMsg >> 12);
    m[4] = (uint32_t)(kMsg >> 12) + 1;
    command(8, m);
    EXPECT_EQ(reg(8), 34u);
    EXPECT_EQ(rs(136), 6u);
    // Device reset: bad LUN bytes, a target above 64, an empty target.
    struct {
        uint32_t target, lun_lo, lun_hi, status;
    } resets[] = {
        {0, 0, 0, 0}, {65, 0, 0, 0xffffffff}, {0, 1, 0, 0xffffffff}, {0, 0, 0x100, 0xffffffff}, {3, 0, 0, 0xffffffff},
    };
    for (const auto &r : resets) {
        command(5, {r.target, r.lun_lo, r.lun_hi});
        EXPECT_EQ(reg(8), r.status) << r.target;
    }
    // Abort of a context nobody has: success, nothing else.
    command(6, {0x1234, 0, 0, 0});
    EXPECT_EQ(reg(8), 0u);
}

TEST_F(PvscsiYtest, RequestsThroughTheRings)
{
    boot();
    setup_rings();
    set(0x2010, 1);
    // The first command meets the power-on unit attention.
    Desc tur;
    // Six zero bytes are TEST UNIT READY, which moves no data. It uses up the unit attention that
    // would otherwise make the first read fail.
    tur.cdb = {0, 0, 0, 0, 0, 0};
    tur.sense_len = 32;
    put(tur);
    kick();
    Completion ua;
    ASSERT_TRUE(next(&ua));
    // Status 2 is CHECK CONDITION, and key 6 in byte 2 of the sense data is UNIT ATTENTION.
    EXPECT_EQ(ua.scsi_status, 2);
    EXPECT_EQ(d_->read_bytes(kSense + 2, 1)[0] & 0xf, 6);
    std::vector<uint8_t> read10 = {0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0};     // LBA 2, 1 block
    std::vector<uint8_t> write10 = {0x2a, 0, 0, 0, 0, 8, 0, 0, 1, 0};    // LBA 8, 1 block
    uint8_t lun0_set[8] = {1};
    // Flag 0x08 means data to the host, 0x10 data to the device, and 0 leaves the direction
    // unchecked. A mismatch gives 0x1d, a bad address 0x11, and a buffer smaller than the transfer
    // 0x12. A larger buffer is no error: READ CAPACITY returns 8 bytes into 512.
    struct Case {
        const char *name;
        std::vector<uint8_t> cdb;
        uint32_t flags;
        uint64_t len;
        uint8_t bus, target;
        const uint8_t *lun;
        uint32_t sense_room;
        uint16_t host, scsi;
        uint32_t sense_len;
    } cases[] = {
        {"read", read10, 0x08, 512, 0, 0, nullptr, 0, 0x00, 0, 0},
        {"read-no-direction", read10, 0x00, 512, 0, 0, nullptr, 0, 0x00, 0, 0},
        {"read-capacity-large-buffer", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x08, 512, 0, 0, nullptr, 0, 0x00, 0, 0},
        {"read-to-device", read10, 0x10, 512, 0, 0, nullptr, 0, 0x1d, 0, 0},
        {"write-to-host", write10, 0x08, 512, 0, 0, nullptr, 0, 0x1d, 0, 0},
        {"target-65", read10, 0x08, 512, 0, 65, nullptr, 0, 0x11, 0, 0},
        {"bus-1", read10, 0x08, 512, 1, 0, nullptr, 0, 0x11, 0, 0},
        {"lun-byte-0", read10, 0x08, 512, 0, 0, lun0_set, 0, 0x11, 0, 0},
        {"empty-target", read10, 0x08, 512, 0, 5, nullptr, 0, 0x11, 0, 0},
        {"short-buffer", read10, 0x08, 256, 0, 0, nullptr, 0, 0x12, 0, 0},
        {"bad-opcode-sense-cut", {0xff, 0, 0, 0, 0, 0}, 0, 0, 0, 0, nullptr, 8, 0x00, 2, 8},
    };
    uint64_t ctx = 0x500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        d_->fill(kData, 4096, 0);
        Desc d;
        d.context = ++ctx;
        d.cdb = c.cdb;
        d.flags = c.flags;
        d.len = c.len;
        d.bus = c.bus;
        d.target = c.target;
        if (c.lun) memcpy(d.lun, c.lun, 8);
        d.sense_len = c.sense_room;
        put(d);
        kick();
        Completion got;
        ASSERT_TRUE(next(&got));
        EXPECT_EQ(got.context, ctx);
        EXPECT_EQ(got.host_status, c.host);
        EXPECT_EQ(got.scsi_status, c.scsi);
        EXPECT_EQ(got.sense_len, c.sense_len);
        if (c.sense_len) {
            // The mask drops the valid bit, leaving 0x70 for current errors in fixed format. The
            // sense is cut to the 8 bytes of room given.
            EXPECT_EQ(d_->read_bytes(kSense, 1)[0] & 0x7f, 0x70);
        }
        if (!strcmp(c.name, "read")) {
            std::vector<uint8_t> data = d_->read_bytes(kData, 512);
            // The read starts at LBA 2, byte 1024 of the disk, and every 97th byte is sampled.
            for (size_t k = 0; k < 512; k += 97) EXPECT_EQ(data[k], disk_byte(1024 + k)) << k;
        }
        // Offset 4 is the request consumer index; it must catch up even when the request was
        // refused.
        EXPECT_EQ(rs(4), prod_);
    }
    // Bit 0 shows a pending completion interrupt, and writing 1 to it clears it.
    EXPECT_EQ(reg(0x100c) & 1, 1u);
    set(0x100c, 1);
    EXPECT_EQ(reg(0x100c), 0u);

    // A scatter-gather list of 4096, 0 and 4096 bytes for a 6144-byte read
    // fills the first piece and 2048 bytes of the third.
    auto elem = [](std::vector<uint8_t> &b, uint64_t addr, uint32_t len) {
        for (int i = 0; i < 8; i++) b.push_back((uint8_t)(addr >> (8 * i)));
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(len >> (8 * i)));
        for (int i = 0; i < 4; i++) b.push_back(0);
    };
    std::vector<uint8_t> sg;
    elem(sg, kData, 4096);
    // An empty element in the middle must be passed over and not end the list.
    elem(sg, kData + 0x2000, 0);
    elem(sg, kData + 0x4000, 4096);
    d_->write_bytes(kSg, sg);
    d_->fill(kData, 0x8000, 0x5a);
    Desc d;
    d.context = 0x777;
    d.addr = kSg;
    d.len = 6144;
    // 0x08 is data to the host, and 0x01 makes addr point to a scatter-gather list instead of the
    // data.
    d.flags = 0x09;
    // 12 blocks are 6144 bytes: 4096 fill the first piece and the other 2048 go to the third.
    d.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 12, 0};
    put(d);
    kick();
    Completion got;
    ASSERT_TRUE(next(&got));
    EXPECT_EQ(got.host_status, 0);
    EXPECT_EQ(d_->read_bytes(kData + 4095, 1)[0], disk_byte(4095));
    EXPECT_EQ(d_->read_bytes(kData + 0x4000, 1)[0], disk_byte(4096));
    EXPECT_EQ(d_->read_bytes(kData + 0x4000 + 2047, 1)[0], disk_byte(6143));
    // The byte after the transfer and the target of the empty element both keep the fill value
    // 0x5a.
    EXPECT_EQ(d_->read_bytes(kData + 0x4000 + 2048, 1)[0], 0x5a);
    EXPECT_EQ(d_->read_bytes(kData + 0x2000, 1)[0], 0x5a);

    // A producer 1024 or more ahead is taken as inconsistent: nothing is taken.
    uint32_t before = rs(4);
    d_->wr(4, kRs, before + 5000);
    set(0x3014, 0);
    EXPECT_EQ(rs(4), before);
    // Adapter reset forgets the rings and keeps the interrupt mask.
    command(1);
    // The mask is the 1 written at the start of this test.
    EXPECT_EQ(reg(0x2010), 1u);
    // One step ahead is a plausible index, so if nothing is taken now, it is because the rings are
    // gone and not because of the distance check above.
    d_->wr(4, kRs, before + 1);
    set(0x4018, 0);
    EXPECT_EQ(rs(4), before);
}

}  // namespace

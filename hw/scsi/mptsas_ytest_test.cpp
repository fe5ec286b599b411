// mptsas1068 through the test protocol: the doorbell handshake with its
// 16-bit replies, IOC facts and init, the reply FIFO, SCSI I/O through the
// request FIFO with turbo and full replies, and configuration pages with
// their status codes and SAS topology.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Driver;

namespace {

// PCI devfn packs the slot above three function bits, so slot 4, function 0 is 0x20. It has to
// agree with addr=4 on the device option in boot().
constexpr int kDevfn = 4 << 3;
constexpr uint32_t kMmio = 0xfebf0000;
// Guest memory areas 64 KiB apart, so a request, the reply frames, data, sense and configuration
// pages can't overwrite each other. The eight reply frames take 0x800 bytes of theirs.
constexpr uint64_t kReq = 0x100000, kReplies = 0x110000, kData = 0x120000, kSense = 0x130000, kPage = 0x140000;
constexpr size_t kDisk = 1 << 20;

// k * 11 repeats every 256 bytes, which alone would make all sectors equal. Adding the sector
// number k >> 9 tells them apart: byte 3 is 40 in sector 0 and 41 in sector 1, so a read from the
// wrong block shows.
uint8_t disk_byte(size_t k) { return (uint8_t)(k * 11 + 7 + (k >> 9)); }

// Packs bytes into 32-bit words, lowest byte first, and pads the last word with zeros. A 12-byte
// message becomes 3 words.
std::vector<uint32_t> words(const std::vector<uint8_t> &b)
{
    std::vector<uint32_t> w((b.size() + 3) / 4, 0);
    for (size_t i = 0; i < b.size(); i++) w[i / 4] |= (uint32_t)b[i] << (8 * (i % 4));
    return w;
}

// Runs the adapter inside a started machine and talks to it as a guest driver would. boot() has to
// come first, since it creates d_, which the other register and memory helpers use. handshake()
// carries a message through the doorbell, and ioc_init() and config() only lay out message bytes
// and pass them to it.
class MptsasYtest : public VirtioEngineFixture {
protected:
    std::unique_ptr<Driver> d_;

    void boot()
    {
        std::vector<std::string> args = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                                         "-accel", "ytest", "-vga", "none", "-nodefaults", "-device",
                                         "mptsas1068,id=mpt,addr=4"};
        // Disks sit at targets 0 and 3 with a gap between them, so the tests can tell an empty
        // target from an occupied one.
        for (int t : {0, 3}) {
            std::string img = dir_ + "/disk" + std::to_string(t) + ".raw";
            std::vector<uint8_t> data(kDisk);
            for (size_t k = 0; k < kDisk; k++) data[k] = disk_byte(k);
            int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
            close(fd);
            std::string id = "d" + std::to_string(t);
            args.insert(args.end(), {"-drive", "file=" + img + ",if=none,id=" + id + ",format=raw", "-device",
                                     "scsi-hd,bus=mpt.0,scsi-id=" + std::to_string(t) + ",drive=" + id});
        }
        ASSERT_TRUE(start(args)) << errors_;
        d_.reset(new Driver([this](const std::string &s) { return cmd(s); }, kDevfn));
        // Places the I/O BAR and then the memory BAR before the command register is written. The
        // value 0x7 there turns on I/O decoding, memory decoding and bus mastering; without the
        // last the adapter could not fetch requests or write replies.
        d_->cfg_write(0x10, 4, 0xc000);
        d_->cfg_write(0x14, 4, kMmio);
        d_->cfg_write(0x04, 2, 0x7);
    }
    uint32_t reg(uint32_t off) { return (uint32_t)d_->rd(4, kMmio + off); }
    void set(uint32_t off, uint32_t v) { d_->wr(4, kMmio + off, v); }

    // A message through the doorbell; returns the reply bytes.
    std::vector<uint8_t> handshake(const std::vector<uint8_t> &msg)
    {
        // The opening doorbell word carries 0x42 in its top byte and the word count from bit 16.
        // Three words give 0x42030000; more than 255 would spill into the top byte.
        std::vector<uint32_t> w = words(msg);
        set(0x00, 0x42000000u | (uint32_t)w.size() << 16);
        set(0x30, 0);
        for (uint32_t v : w) set(0x00, v);
        std::vector<uint8_t> reply;
        // A reply comes out 16 bits per read, in the low half of the register. Bit 27 must be set
        // here, showing that the handshake is still running.
        uint32_t first = reg(0x00);
        EXPECT_EQ(first & 0x08000000u, 0x08000000u);
        reply.push_back((uint8_t)first);
        reply.push_back((uint8_t)(first >> 8));
        uint32_t second = reg(0x00);
        reply.push_back((uint8_t)second);
        reply.push_back((uint8_t)(second >> 8));
        // The first two reads gave bytes 0 to 3, and byte 2 is the reply length in 32-bit words. A
        // length of 5 therefore means 10 half-words, so 8 more reads and 20 bytes in all.
        for (int i = 2; i < reply[2] * 2; i++) {
            uint32_t v = reg(0x00);
            reply.push_back((uint8_t)v);
            reply.push_back((uint8_t)(v >> 8));
        }
        set(0x30, 0);
        return reply;
    }
    // Does no bounds check, so the caller must know that b holds at least off + 2 bytes.
    static uint16_t w16(const std::vector<uint8_t> &b, size_t off) { return (uint16_t)(b[off] | b[off + 1] << 8); }
    // Byte 3 is the function code, 0x02 for init. Byte 6 allows one bus, which is why a request
    // for bus 1 fails later, and byte 12 asks for 128-byte reply frames, which fit the 0x100
    // spacing used for the posted ones.
    std::vector<uint8_t> ioc_init(uint8_t who, uint8_t max_devices)
    {
        std::vector<uint8_t> m(44, 0);
        m[0] = who;
        m[3] = 0x02;
        m[5] = max_devices;
        m[6] = 1;
        m[12] = 128;
        return handshake(m);
    }
    // Builds a 40-byte request whose last part is one scatter-gather element: flags and length at
    // byte 28, the address of kPage at byte 32. A room of 256 makes the word 0xD1000100, and the
    // adapter may write no more than room bytes of the page.
    std::vector<uint8_t> config(uint8_t action, uint8_t type, uint8_t number, uint8_t ext_type, uint32_t addr,
                                uint32_t room)
    {
        std::vector<uint8_t> m(40, 0);
        m[0] = action;
        m[3] = 0x04;
        m[6] = ext_type;
        m[22] = number;
        m[23] = type;
        for (int i = 0; i < 4; i++) m[24 + i] = (uint8_t)(addr >> (8 * i));
        uint32_t sge = 0xD1000000u | room;
        for (int i = 0; i < 4; i++) m[28 + i] = (uint8_t)(sge >> (8 * i));
        for (int i = 0; i < 4; i++) m[32 + i] = (uint8_t)(kPage >> (8 * i));
        return handshake(m);
    }
};

// Follows the top nibble of the doorbell through the adapter's states: 1 when ready, 2 once init
// is done, 4 after a fault and 1 again after reset. The steps depend on each other, so their order
// matters.
TEST_F(MptsasYtest, DoorbellFactsAndInit)
{
    boot();
    EXPECT_EQ(reg(0x00), 0x10000000u);
    EXPECT_EQ(reg(0x44), 0xFFFFFFFFu);  // empty reply FIFO
    EXPECT_EQ(reg(0x30) & 0x08, 0u);
    std::vector<uint8_t> facts_msg(12, 0);
    facts_msg[3] = 0x03;
    facts_msg[8] = 0x55;
    std::vector<uint8_t> f = handshake(facts_msg);
    // 80 bytes is a length field of 20 words, read as 40 half-words.
    ASSERT_EQ(f.size(), 80u);
    EXPECT_EQ(w16(f, 0), 0x0105);
    EXPECT_EQ(f[3], 0x03);
    EXPECT_EQ(f[8], 0x55);
    EXPECT_EQ(w16(f, 30), 0x2102);
    EXPECT_EQ(f[38], 8);
    EXPECT_EQ(f[46], 8);
    EXPECT_EQ(f[59], 0x01);
    // The handshake is over: the doorbell is the state again.
    EXPECT_EQ(reg(0x00), 0x10000000u);
    std::vector<uint8_t> r = ioc_init(0x07, 0);
    EXPECT_EQ(r[2], 5);
    // State 2 in the top nibble and the WhoInit value 7 in the bits below it.
    EXPECT_EQ(reg(0x00), 0x27000000u);
    f = handshake(facts_msg);
    EXPECT_EQ(f[46], 0);  // 256 devices
    EXPECT_EQ(f[21], 0x07);
    // Port facts of port 0 and of a port past the last.
    std::vector<uint8_t> pf(12, 0);
    pf[3] = 0x05;
    EXPECT_EQ(handshake(pf)[21], 0x30);
    pf[6] = 8;
    EXPECT_EQ(handshake(pf)[21], 0);
    // An unlisted function faults the adapter; the diagnostic reset behind
    // its unlock sequence clears it, and WhoInit survives.
    std::vector<uint8_t> bad(12, 0);
    // Sent by hand because handshake() expects a reply, and this message ends in a fault instead.
    bad[3] = 0x30;
    set(0x00, 0x42030000u);
    for (uint32_t v : words(bad)) set(0x00, v);
    // The mask keeps the state nibble and the low 16 bits and ignores what lies between, WhoInit
    // included. What remains is state 4 with code 1.
    EXPECT_EQ(reg(0x00) & 0xF000FFFFu, 0x40000001u);
    // The keys must be written in this order. The 0x80 read back next shows that the diagnostic
    // register now accepts writes, and the later 0x84 keeps that bit and adds the reset bit 0x04.
    for (uint32_t v : {0x4u, 0xBu, 0x2u, 0x7u, 0xDu}) set(0x04, v);
    EXPECT_EQ(reg(0x08), 0x80u);
    set(0x08, 0x84);
    EXPECT_EQ(reg(0x00), 0x17000000u);
}

// Init must come before the I/O, and its limit of 8 devices makes target 8 out of range while
// target 5 is merely empty. Each full reply uses one of the eight posted frames, which the loop
// hands back afterwards.
TEST_F(MptsasYtest, ScsiIoThroughTheFifos)
{
    boot();
    ioc_init(0, 8);
    set(0x34, 0);
    for (int i = 0; i < 8; i++) set(0x44, (uint32_t)(kReplies + 0x100 * i));
    // Row order matters. The first command to a disk meets its power-on unit attention and moves
    // no data, so row one clears it for target 0 and the later read there succeeds. The read at
    // target 3 is that disk's first command, hence 0x45 although the request is well formed.
    struct Case {
        const char *name;
        uint8_t target, bus;
        uint32_t dir;  // control bits 24-25
        std::vector<uint8_t> cdb;
        uint32_t data_len;
        uint16_t ioc_status;  // 0xffff: turbo reply expected
    } cases[] = {
        {"unit-attention", 0, 0, 0, {0, 0, 0, 0, 0, 0}, 0, 0x45},
        {"read", 0, 0, 2, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, 0xffff},
        {"read-any-direction", 3, 0, 3, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, 0x45},
        {"read-as-write", 0, 0, 1, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, 0x44},
        {"data-too-short", 0, 0, 2, {0x28, 0, 0, 0, 0, 1, 0, 0, 2, 0}, 512, 0x44},
        {"target-8", 8, 0, 2, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, 0x42},
        {"empty-target", 5, 0, 2, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, 0x43},
        {"bus-1", 0, 1, 2, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, 0x41},
    };
    uint32_t ctx = 0x700;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        d_->fill(kData, 1024, 0);
        // A 48-byte request header followed by one 8-byte scatter-gather element.
        std::vector<uint8_t> m(48 + 8, 0);
        m[0] = c.target;
        m[1] = c.bus;
        m[3] = 0x00;
        m[4] = (uint8_t)c.cdb.size();
        m[5] = 18;
        // A fresh context per case, so a reply left from an earlier request can't pass for this
        // one.
        ++ctx;
        for (int i = 0; i < 4; i++) m[8 + i] = (uint8_t)(ctx >> (8 * i));
        uint32_t control = c.dir << 24;
        for (int i = 0; i < 4; i++) m[20 + i] = (uint8_t)(control >> (8 * i));
        for (size_t i = 0; i < c.cdb.size(); i++) m[24 + i] = c.cdb[i];
        for (int i = 0; i < 4; i++) m[40 + i] = (uint8_t)(c.data_len >> (8 * i));
        for (int i = 0; i < 4; i++) m[44 + i] = (uint8_t)(kSense >> (8 * i));
        uint32_t sge = 0xD1000000u | c.data_len;  // simple, last, end of buffer and list
        for (int i = 0; i < 4; i++) m[48 + i] = (uint8_t)(sge >> (8 * i));
        for (int i = 0; i < 4; i++) m[52 + i] = (uint8_t)(kData >> (8 * i));
        d_->write_bytes(kReq, m);
        set(0x40, (uint32_t)kReq);
        uint32_t v = 0xFFFFFFFFu;
        // The I/O finishes some time after the post, and 0xFFFFFFFF means the reply FIFO is still
        // empty. The bound turns a lost reply into a failure instead of a hang.
        for (int i = 0; i < 10000 && v == 0xFFFFFFFFu; i++) v = reg(0x44);
        ASSERT_NE(v, 0xFFFFFFFFu);
        if (c.ioc_status == 0xffff) {
            // A turbo reply is just the request's context, with no frame in memory to read or give
            // back.
            EXPECT_EQ(v, ctx);
            EXPECT_EQ(d_->rd(1, kData + 3), disk_byte(512 + 3));
        } else {
            // Bit 31 marks a full reply, and the other bits hold the frame address shifted right
            // by one. The frame at 0x110000 arrives as 0x80088000; masking and shifting left
            // restores it.
            ASSERT_EQ(v & 0x80000000u, 0x80000000u);
            uint64_t frame = (uint64_t)(v & 0x7FFFFFFFu) << 1;
            std::vector<uint8_t> rf = d_->read_bytes(frame, 36);
            EXPECT_EQ(rf[2], 9);
            EXPECT_EQ(rf[8] | rf[9] << 8, (int)(ctx & 0xffff));
            EXPECT_EQ(w16(rf, 14), c.ioc_status);
            set(0x44, (uint32_t)frame);  // the frame is free again
        }
    }
    // None of the failed requests may fault the adapter: it is still in state 2.
    EXPECT_EQ(reg(0x00) & 0xF0000000u, 0x20000000u);
}

// Pages are asked for without init, so configuration has to work in the ready state too.
TEST_F(MptsasYtest, ConfigurationPages)
{
    boot();
    // For SAS devices the top bits of addr choose the lookup: 0x0000FFFF asks for the first
    // device, 0x20000009 for handle 9. Handles are target + 9, so handle 10 would be target 1,
    // which has no disk and gives 0x0022.
    struct Case {
        const char *name;
        uint8_t action, type, number, ext;
        uint32_t addr;
        uint16_t status;
        int length;  // page length in words (standard) or extended length; -1: not checked
    } cases[] = {
        {"mfg0-header", 0, 0x09, 0, 0, 0, 0x0000, 19},
        {"ext-type-below-0x10", 0, 0x0F, 0, 0x05, 0, 0x0021, -1},
        {"ioc-page-7", 0, 0x01, 7, 0, 0, 0x0022, -1},
        {"type-2", 0, 0x02, 0, 0, 0, 0x0021, -1},
        {"write-ioc1", 2, 0x01, 1, 0, 0, 0x0025, -1},
        {"bad-action", 7, 0x01, 1, 0, 0, 0x0020, -1},
        {"sas-io-unit-0", 1, 0x0F, 0, 0x10, 0, 0x0000, 36},
        {"sas-device-next", 1, 0x0F, 0, 0x12, 0x0000FFFF, 0x0000, 9},
        {"sas-device-handle-9", 1, 0x0F, 0, 0x12, 0x20000009, 0x0000, 9},
        {"sas-device-handle-10", 1, 0x0F, 0, 0x12, 0x2000000A, 0x0022, -1},
        {"sas-phy-8", 1, 0x0F, 0, 0x13, 8, 0x0022, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        d_->fill(kPage, 256, 0xee);
        std::vector<uint8_t> r = config(c.action, c.type, c.number, c.ext, c.addr, 256);
        ASSERT_EQ(r.size(), 24u);
        EXPECT_EQ(w16(r, 14), c.status);
        if (c.length >= 0) {
            // Extended pages (type 0x0F) report their length as 16 bits at byte 4, the others in
            // one byte at 21.
            EXPECT_EQ(c.type == 0x0F ? w16(r, 4) : r[21], c.length);
        }
    }
    // SAS I/O unit page 0 with disks at targets 0 and 3.
    config(1, 0x0F, 0, 0x10, 0, 256);
    // A 16-byte head plus eight 16-byte phy records, the same 144 bytes as the 36 words reported
    // above.
    std::vector<uint8_t> p = d_->read_bytes(kPage, 144);
    for (int i = 0; i < 8; i++) {
        bool dev = i == 0 || i == 3;
        EXPECT_EQ(p[16 + 16 * i + 3], dev ? 0x09 : 0x02) << i;
        EXPECT_EQ(w16(p, 16 + 16 * i + 8), dev ? i + 9 : 0) << i;
    }
    // SAS device page 0 of the disks at targets 0 and 3 (handles 9 and 12),
    // which have no WWN: each gets its own non-zero SAS address made from
    // the adapter's (slot 4), so the guest can tell them from empty phys.
    for (int t : {0, 3}) {
        SCOPED_TRACE(t);
        d_->fill(kPage, 256, 0xee);
        config(1, 0x0F, 0, 0x12, 0x20000000u | (uint32_t)(t + 9), 256);
        std::vector<uint8_t> dev = d_->read_bytes(kPage, 36);
        uint64_t sas = 0;
        for (int k = 0; k < 8; k++) sas |= (uint64_t)dev[12 + k] << (8 * k);
        // Target + 1 is added from bit 24, so target 0 gives 0x3525400001000400 and target 3 gives
        // 0x3525400004000400.
        EXPECT_EQ(sas, 0x3525400000000400ull + ((uint64_t)(t + 1) << 24));
        EXPECT_EQ(w16(dev, 24), t + 9);  // the device handle, after the parent handle, phy and access status
    }
    // A 16-byte buffer takes only the first 16 bytes of manufacturing page 0.
    d_->fill(kPage, 256, 0xee);
    std::vector<uint8_t> r = config(1, 0x09, 0, 0, 0, 16);
    // The reply still states the full page length, 19 words or 76 bytes, even when the buffer took
    // less.
    EXPECT_EQ(r[21], 19);
    std::vector<uint8_t> m = d_->read_bytes(kPage, 20);
    // The text starts after the 4-byte page header, so 16 bytes of room leave 12 characters.
    EXPECT_EQ(std::string(m.begin() + 4, m.begin() + 16), "YAVO MPT Fus");
    // The first byte past the buffer keeps the fill value, proving that the copy stopped in time.
    EXPECT_EQ(m[16], 0xee);
}

}  // namespace

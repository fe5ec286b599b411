// megasas and megasas-gen2 through the test protocol on Q35: the firmware
// status word as the properties shape it, the queue set-up, frames of
// every kind with their status bytes, sense and reply-queue entries,
// firmware commands with their records and length checks, aborts, and the
// resets by interrupt mask and by the diagnostic unlock sequence.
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
constexpr uint32_t kMmio = 0xfe000000, kIo = 0xc000;
constexpr uint64_t kFrames = 0x100000, kQinfo = 0x110000, kReply = 0x111000, kProd = 0x112000,
                   kCons = 0x112100, kData = 0x120000, kSense = 0x130000;
constexpr size_t kDisk = 1 << 20;

uint8_t disk_byte(size_t k) { return (uint8_t)(k * 5 + 1 + (k >> 9)); }

struct Frame {
    uint8_t cmd = 0;
    uint8_t sense_len = 0;
    uint8_t target = 0, lun = 0, cdb_len = 0, sge_count = 0;
    uint64_t context = 0;
    uint16_t flags = 0;
    uint32_t data_len = 0;
    uint32_t w24 = 0, w28 = 0, w32 = 0, w36 = 0;  // body words
    std::vector<uint8_t> cdb;                      // at 32 for SCSI frames
    std::vector<std::pair<uint32_t, uint32_t>> sgl;  // 32-bit elements
    uint32_t sgl_off = 48;
};

class MegasasYtest : public VirtioEngineFixture {
protected:
    std::unique_ptr<Driver> d_;
    int next_frame_ = 0;

    void boot(const std::string &dev, bool gen2)
    {
        std::string img = dir_ + "/disk.raw";
        std::vector<uint8_t> data(kDisk);
        for (size_t k = 0; k < kDisk; k++) data[k] = disk_byte(k);
        int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        ASSERT_TRUE(start({"-machine", "pc-q35-11.1,acpi=off", "-accel", "ytest", "-vga", "none", "-nodefaults",
                           "-drive", "file=" + img + ",if=none,id=d0,format=raw", "-device", dev + ",id=m,addr=4",
                           "-device", "scsi-hd,bus=m.0,scsi-id=0,drive=d0,serial=m0"}))
            << errors_;
        d_.reset(new Driver([this](const std::string &s) { return cmd(s); }, kDevfn));
        if (gen2) {
            d_->cfg_write(0x10, 4, kIo);
            d_->cfg_write(0x14, 4, kMmio);
            d_->cfg_write(0x18, 4, 0);
        } else {
            d_->cfg_write(0x10, 4, kMmio);
            d_->cfg_write(0x14, 4, 0);
            d_->cfg_write(0x18, 4, kIo);
        }
        d_->cfg_write(0x04, 2, 0x7);
    }
    uint32_t reg(uint32_t off) { return (uint32_t)d_->rd(4, kMmio + off); }
    void set(uint32_t off, uint32_t v) { d_->wr(4, kMmio + off, v); }
    uint64_t frame_addr(int i) { return kFrames + (uint64_t)i * 0x800; }

    // Posts a frame and returns its address; its status byte starts at 0xFF.
    uint64_t post(const Frame &f)
    {
        uint64_t a = frame_addr(next_frame_++ % 16);
        std::vector<uint8_t> b(256, 0);
        auto st32 = [&](int off, uint32_t v) {
            for (int i = 0; i < 4; i++) b[off + i] = (uint8_t)(v >> (8 * i));
        };
        b[0] = f.cmd;
        b[1] = f.sense_len;
        b[2] = 0xFF;
        b[4] = f.target;
        b[5] = f.lun;
        b[6] = f.cdb_len;
        b[7] = f.sge_count ? f.sge_count : (uint8_t)f.sgl.size();
        st32(8, (uint32_t)f.context);
        st32(12, (uint32_t)(f.context >> 32));
        b[16] = (uint8_t)f.flags;
        b[17] = (uint8_t)(f.flags >> 8);
        st32(20, f.data_len);
        st32(24, f.w24);
        st32(28, f.w28);
        st32(32, f.w32);
        st32(36, f.w36);
        for (size_t i = 0; i < f.cdb.size() && i < 16; i++) b[32 + i] = f.cdb[i];
        for (size_t i = 0; i < f.sgl.size(); i++) {
            st32((int)(f.sgl_off + 8 * i), f.sgl[i].first);
            st32((int)(f.sgl_off + 8 * i + 4), f.sgl[i].second);
        }
        d_->write_bytes(a, b);
        set(0x40, (uint32_t)a);
        return a;
    }
    // The frame's status byte once it is not 0xFF (bounded polling).
    uint8_t status(uint64_t a)
    {
        uint8_t s = 0xFF;
        for (int i = 0; i < 10000 && s == 0xFF; i++) s = (uint8_t)d_->rd(1, a + 2);
        return s;
    }
    uint8_t run(const Frame &f) { return status(post(f)); }
    void init_queue(uint32_t entries, uint8_t *st)
    {
        std::vector<uint8_t> q(32, 0);
        q[4] = (uint8_t)entries;
        q[5] = (uint8_t)(entries >> 8);
        for (int i = 0; i < 4; i++) q[8 + i] = (uint8_t)(kReply >> (8 * i));
        for (int i = 0; i < 4; i++) q[16 + i] = (uint8_t)(kProd >> (8 * i));
        for (int i = 0; i < 4; i++) q[24 + i] = (uint8_t)(kCons >> (8 * i));
        d_->write_bytes(kQinfo, q);
        Frame f;
        f.cmd = 0;
        f.w24 = (uint32_t)kQinfo;
        *st = run(f);
    }
    Frame dcmd(uint32_t opcode, uint32_t len, uint8_t mbox0 = 0)
    {
        Frame f;
        f.cmd = 5;
        f.w24 = opcode;
        f.w28 = mbox0;
        f.sgl_off = 40;
        if (len) f.sgl = {{(uint32_t)kData, len}};
        return f;
    }
};

TEST_F(MegasasYtest, FirmwareStatusWord)
{
    struct {
        const char *dev;
        bool gen2;
        uint32_t word;
    } cases[] = {
        {"megasas-gen2", true, 0xB45003F0},
        {"megasas-gen2,max_sge=0,max_cmds=4096", true, 0xB4100800},
        {"megasas-gen2,max_sge=200,msix=off", true, 0xB05003F0},
        {"megasas,msix=off", false, 0xB05003E8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dev);
        boot(c.dev, c.gen2);
        EXPECT_EQ(reg(0xB0), c.word);
        EXPECT_EQ(reg(0x18), c.word);
        EXPECT_EQ(reg(0xB4), 15u);
        EXPECT_EQ(d_->in(4, kIo + 0xB0), c.word);  // the I/O window carries the same registers
        restart();
    }
}

TEST_F(MegasasYtest, FramesAndFirmwareCommands)
{
    boot("megasas", false);
    EXPECT_EQ(d_->cfg_read(0x00, 4), 0x00601000u);
    EXPECT_EQ(d_->cfg_read(0x2c, 4), 0x10131000u);
    uint8_t st;
    init_queue(2049, &st);
    EXPECT_EQ(st, 0x03);  // more entries than slots
    init_queue(64, &st);
    EXPECT_EQ(st, 0x00);
    EXPECT_EQ(reg(0xB0) & 0xF0000000u, 0xC0000000u);
    init_queue(2049, &st);
    EXPECT_EQ(st, 0x00);  // a second init changes nothing
    set(0x34, 0);         // interrupts on
    d_->wr(4, kProd, 0);

    // A first command may meet the power-on unit attention.
    Frame tur;
    tur.cmd = 3;
    tur.cdb = {0, 0, 0, 0, 0, 0};
    tur.cdb_len = 6;
    tur.sgl = {{(uint32_t)kData, 512}};
    run(tur);

    std::vector<uint8_t> inquiry = {0x12, 0, 0, 0, 36, 0};
    struct Case {
        const char *name;
        uint8_t cmd, target, lun, cdb_len;
        std::vector<uint8_t> cdb;
        std::vector<std::pair<uint32_t, uint32_t>> sgl;
        uint32_t data_len;
        uint8_t status, scsi_status, sense_key;
    } cases[] = {
        {"unknown-frame", 0x09, 0, 0, 0, {}, {}, 0, 0x01, 0, 0},
        {"ld-target-64", 3, 64, 0, 6, inquiry, {{kData, 36}}, 36, 0x0C, 0, 0},
        {"ld-lun-1", 3, 0, 1, 6, inquiry, {{kData, 36}}, 36, 0x0C, 0, 0},
        {"pd-empty-target", 4, 3, 0, 6, inquiry, {{kData, 36}}, 36, 0x0C, 0, 0},
        {"no-sge", 3, 0, 0, 6, inquiry, {}, 36, 0x2D, 2, 0x4},
        {"zero-length-sge", 3, 0, 0, 6, inquiry, {{kData, 0}}, 36, 0x2D, 2, 0x4},
        {"short-sgl", 3, 0, 0, 6, inquiry, {{kData, 16}}, 36, 0x2D, 2, 0x4},
        {"cdb-17", 3, 0, 0, 17, inquiry, {{kData, 36}}, 36, 0x2D, 2, 0x5},
        {"inquiry", 3, 0, 0, 6, inquiry, {{kData, 36}}, 36, 0x00, 0, 0},
        {"pd-inquiry", 4, 0, 0, 6, inquiry, {{kData, 36}}, 36, 0x00, 0, 0},
        {"bad-opcode", 3, 0, 0, 6, {0xff, 0, 0, 0, 0, 0}, {{kData, 16}}, 0, 0x2D, 2, 0x5},
    };
    uint32_t ctx = 0x100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        d_->fill(kSense, 64, 0);
        Frame f;
        f.cmd = c.cmd;
        f.target = c.target;
        f.lun = c.lun;
        f.cdb_len = c.cdb_len;
        f.cdb = c.cdb;
        f.sgl = c.sgl;
        f.data_len = c.data_len;
        f.sense_len = 18;
        f.w24 = (uint32_t)kSense;
        f.context = ++ctx;
        uint64_t a = post(f);
        EXPECT_EQ(status(a), c.status);
        EXPECT_EQ(d_->rd(1, a + 3), c.scsi_status);
        if (c.sense_key) {
            EXPECT_EQ(d_->rd(1, a + 1), 18u);
            EXPECT_EQ(d_->rd(1, kSense + 2) & 0xf, c.sense_key);
        }
        // The context is the newest reply-queue entry.
        uint32_t head = (uint32_t)d_->rd(4, kProd);
        EXPECT_EQ(d_->rd(4, kReply + 4 * ((head + 63) % 64)), ctx);
    }
    EXPECT_EQ(d_->read_bytes(kData + 8, 4), std::vector<uint8_t>({'Y', 'A', 'V', 'O'}));
    EXPECT_EQ(reg(0xA0), 1u);
    set(0xA0, 0);
    EXPECT_EQ(reg(0xA0), 0u);

    // LD read of 2 blocks at LBA 1 through two elements.
    d_->fill(kData, 2048, 0);
    Frame rd;
    rd.cmd = 1;
    rd.data_len = 2;
    rd.w32 = 1;
    rd.sgl_off = 40;
    rd.sgl = {{(uint32_t)kData, 512}, {(uint32_t)kData + 1024, 512}};
    EXPECT_EQ(run(rd), 0x00);
    EXPECT_EQ(d_->rd(1, kData + 5), disk_byte(512 + 5));
    EXPECT_EQ(d_->rd(1, kData + 1024 + 7), disk_byte(1024 + 7));

    // Firmware commands: records and length checks.
    struct DcmdCase {
        const char *name;
        uint32_t opcode, len;
        uint8_t mbox0, status;
    } dcmds[] = {
        {"unknown-opcode", 0x12345678, 64, 0, 0x00},
        {"ctrl-info-short", 0x01010000, 1024, 0, 0x03},
        {"ctrl-info", 0x01010000, 2048, 0, 0x00},
        {"ld-list-long", 0x03010000, 2048, 0, 0x03},
        {"ld-list", 0x03010000, 1032, 0, 0x00},
        {"ld-query", 0x03010100, 12, 0, 0x00},
        {"cfg-read", 0x04010000, 4096, 0, 0x00},
        {"cfg-read-long", 0x04010000, 4097, 0, 0x03},
        {"pd-info", 0x02020000, 512, 0, 0x00},
        {"pd-info-absent-lun", 0x02020000, 512, 3, 0x00},
        {"ld-info", 0x03020000, 384, 0, 0x00},
        {"ld-info-out-of-range", 0x03020000, 384, 64, 0x0C},
        {"event-wait-short", 0x01040500, 255, 0, 0x03},
        {"pd-list", 0x02010000, 32, 0, 0x00},
    };
    for (const DcmdCase &c : dcmds) {
        SCOPED_TRACE(c.name);
        d_->fill(kData, 4096, 0);
        EXPECT_EQ(run(dcmd(c.opcode, c.len, c.mbox0)), c.status);
        if (!strcmp(c.name, "ctrl-info")) {
            auto text = [&](uint64_t off, size_t n) {
                std::vector<uint8_t> b = d_->read_bytes(kData + off, n);
                return std::string(b.begin(), b.end());
            };
            EXPECT_EQ(text(192, 10), std::string("1.70-YAVO\0", 10));
            EXPECT_EQ(text(1600, 10), std::string("2.5+-YAVO\0", 10));
            EXPECT_EQ(text(1344, 24), "LSI MegaRAID SAS 8708EM2");
            EXPECT_EQ(text(1424, 11), std::string("YAVO123456\0", 11));
            EXPECT_EQ(d_->rd(2, kData + 1464), 1000u);
            EXPECT_EQ(d_->rd(2, kData + 1472), 1u);
        } else if (!strcmp(c.name, "ld-list")) {
            EXPECT_EQ(d_->rd(4, kData), 1u);
            EXPECT_EQ(d_->rd(8, kData + 16), kDisk / 512);
        } else if (!strcmp(c.name, "ld-query")) {
            EXPECT_EQ(d_->rd(4, kData), 12u);
            EXPECT_EQ(d_->rd(4, kData + 4), 1u);
        } else if (!strcmp(c.name, "cfg-read")) {
            EXPECT_EQ(d_->rd(4, kData), 32u + 544u);
            EXPECT_EQ(d_->rd(2, kData + 14), 40u);
        } else if (!strcmp(c.name, "pd-info")) {
            EXPECT_EQ(d_->rd(2, kData + 184), 0x18u);
            EXPECT_EQ(d_->read_bytes(kData + 4 + 8, 4), std::vector<uint8_t>({'Y', 'A', 'V', 'O'}));
            EXPECT_EQ(d_->rd(1, kData + 101), 0x83u);
        } else if (!strcmp(c.name, "pd-info-absent-lun")) {
            EXPECT_EQ(d_->rd(2, kData + 184), 0x10u);  // the LUN answers as not present
            EXPECT_EQ(d_->rd(1, kData + 4), 0x7Fu);
        } else if (!strcmp(c.name, "ld-info")) {
            EXPECT_EQ(d_->rd(8, kData + 256), kDisk / 512);
            EXPECT_EQ(d_->rd(1, kData + 305), 0x83u);
        } else if (!strcmp(c.name, "pd-list")) {
            EXPECT_EQ(d_->rd(4, kData), 32u);
            EXPECT_EQ(d_->rd(4, kData + 4), 1u);
        }
    }
    Frame two = dcmd(0x01020100, 64);
    two.sgl.push_back({(uint32_t)kData + 0x100, 64});
    EXPECT_EQ(run(two), 0x20);

    // An event wait stays outstanding; an abort with another context is
    // refused, with its own context it is accepted but does not end it.
    Frame wait = dcmd(0x01040500, 256);
    wait.context = 0xabc;
    uint64_t wa = post(wait);
    Frame ab;
    ab.cmd = 6;
    ab.w24 = 0xabd;
    ab.w32 = (uint32_t)wa;
    EXPECT_EQ(run(ab), 0x05);
    ab.w24 = 0xabc;
    EXPECT_EQ(run(ab), 0x00);
    EXPECT_EQ(d_->rd(1, wa + 2), 0xFFu);

    // The unlock sequence gates the diagnostic reset.
    for (uint32_t v : {0x0u, 0x4u, 0xBu, 0x3u}) set(0xFC, v);
    set(0xF8, 4);
    EXPECT_EQ(reg(0xB0) & 0xF0000000u, 0xC0000000u);
    for (uint32_t v : {0x0u, 0x4u, 0xBu, 0x2u, 0x7u, 0xDu}) set(0xFC, v);
    EXPECT_EQ(reg(0xF8), 0x80u);
    set(0xF8, 4);
    EXPECT_EQ(reg(0xF8), 0u);
    EXPECT_EQ(reg(0xB0) & 0xF0000000u, 0xB0000000u);
    EXPECT_EQ(reg(0x34), 0xFFFFFFFFu);
    // After the reset a new init frame is taken again.
    init_queue(2049, &st);
    EXPECT_EQ(st, 0x03);
}

}  // namespace

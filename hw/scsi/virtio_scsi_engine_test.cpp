// virtio-scsi-pci with scsi-hd and scsi-cd as a guest driver sees them,
// through the test protocol on the i440FX board: CDBs and their replies,
// sense data and unit attentions, the built-in target for missing LUNs,
// data reaching the image, and the requests the adapter refuses.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Driver;
using virtio_test::Queue;

namespace {

constexpr int kDevfn = 4 << 3;
constexpr uint64_t kVersion1 = 1ull << 32, kHotplug = 1ull << 1, kChange = 1ull << 2;
constexpr size_t kImageSize = 4 << 20;
constexpr unsigned kCdb = 32, kSense = 96;

enum { kOk = 0, kOverrun = 1, kBadTarget = 3, kFailure = 9 };

typedef std::vector<uint8_t> Bytes;

struct Reply {
    uint8_t response = 0xff;
    uint8_t status = 0xff;
    uint32_t sense_len = 0;
    uint32_t residual = 0;
    Bytes sense;
    Bytes data;
    // key/asc/ascq of fixed sense, as one number.
    uint32_t sense_code() const
    {
        if (sense.size() < 14) return 0;
        return (uint32_t)sense[2] << 16 | (uint32_t)sense[12] << 8 | sense[13];
    }
};

Bytes lun_addr(int target, int lun)
{
    Bytes l(8, 0);
    l[0] = 1;
    l[1] = (uint8_t)target;
    l[2] = (uint8_t)(0x40 | (lun >> 8));
    l[3] = (uint8_t)lun;
    return l;
}

class VirtioScsiEngine : public VirtioEngineFixture {
protected:
    std::string image_, iso_;

    void make_file(const std::string &path, size_t size, uint8_t base)
    {
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        Bytes pattern(size);
        for (size_t i = 0; i < size; i++) pattern[i] = (uint8_t)(base + i / 512);
        ASSERT_EQ(write(fd, pattern.data(), pattern.size()), (ssize_t)pattern.size());
        close(fd);
    }
    Bytes image_bytes(size_t off, size_t len)
    {
        Bytes b(len);
        int fd = open(image_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), len, (off_t)off), (ssize_t)len);
        close(fd);
        return b;
    }
    // scsi-hd at 0:0 (serial "hd0") and 0:1, scsi-cd at 1:0 with a 2 MiB
    // medium.
    bool boot()
    {
        image_ = dir_ + "/disk.raw";
        iso_ = dir_ + "/cd.iso";
        make_file(image_, kImageSize, 0);
        make_file(iso_, 2 << 20, 0x40);
        return start({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                      "-accel", "ytest", "-vga", "none", "-nodefaults",
                      "-drive", "file=" + image_ + ",if=none,id=d0,format=raw,discard=unmap",
                      "-drive", "file=" + iso_ + ",if=none,id=cd0,format=raw,media=cdrom,readonly=on",
                      "-drive", "file=" + dir_ + "/disk.raw,if=none,id=d1,format=raw,readonly=on",
                      "-device", "virtio-scsi-pci,id=scsi,addr=4",
                      "-device", "scsi-hd,bus=scsi.0,scsi-id=0,lun=0,drive=d0,serial=hd0",
                      "-device", "scsi-hd,bus=scsi.0,scsi-id=0,lun=1,drive=d1,share-rw=on",
                      "-device", "scsi-cd,bus=scsi.0,scsi-id=1,lun=0,drive=cd0"});
    }

    std::unique_ptr<Driver> d_;
    Queue q_;

    void setup()
    {
        ASSERT_TRUE(boot()) << errors_;
        d_.reset(new Driver([this](const std::string &s) { return cmd(s); }, kDevfn));
        d_->map_bars();
        d_->init_modern(kVersion1 | kHotplug | kChange);
        d_->setup_queue(0);
        d_->setup_queue(1);
        q_ = d_->setup_queue(2);
        d_->driver_ok();
    }

    Reply send(const Bytes &lun, Bytes cdb, const Bytes &out = {}, uint32_t in_len = 0,
               bool both = false)
    {
        Driver &d = *d_;
        cdb.resize(kCdb, 0);
        Bytes hdr = lun;
        hdr.resize(19, 0);
        hdr[8] = 0x77;  // tag
        hdr.insert(hdr.end(), cdb.begin(), cdb.end());
        uint64_t h = d.alloc(hdr.size());
        d.write_bytes(h, hdr);
        std::vector<virtio_test::Buf> bufs = {{h, (uint32_t)hdr.size(), false}};
        if (!out.empty()) {
            uint64_t a = d.alloc(out.size());
            d.write_bytes(a, out);
            bufs.push_back({a, (uint32_t)out.size(), false});
        }
        uint64_t resp = d.alloc(12 + kSense);
        d.fill(resp, 12 + kSense, 0xee);
        bufs.push_back({resp, 12 + kSense, true});
        uint64_t in = 0;
        if (in_len) {
            in = d.alloc(in_len);
            d.fill(in, in_len, 0xee);
            bufs.push_back({in, in_len, true});
        }
        if (both) {
            uint64_t a = d.alloc(16);
            bufs.insert(bufs.begin() + 1, {a, 16, false});
        }
        d.add_chain(q_, bufs);
        d.kick(q_);
        auto used = d.wait_used(q_, 1);
        Reply r;
        EXPECT_EQ(used.size(), 1u);
        Bytes rb = d.read_bytes(resp, 12 + kSense);
        r.sense_len = rb[0] | rb[1] << 8 | rb[2] << 16 | (uint32_t)rb[3] << 24;
        r.residual = rb[4] | rb[5] << 8 | rb[6] << 16 | (uint32_t)rb[7] << 24;
        r.status = rb[10];
        r.response = rb[11];
        if (r.sense_len <= kSense) r.sense.assign(rb.begin() + 12, rb.begin() + 12 + r.sense_len);
        if (in_len) r.data = d.read_bytes(in, in_len);
        return r;
    }
    // Takes the power-on unit attention of a device away.
    void clear_ua(const Bytes &lun)
    {
        for (int i = 0; i < 3; i++) {
            if (send(lun, {0x00}).status == 0) return;
        }
    }
};

TEST_F(VirtioScsiEngine, UnitAttentionAndTargetCommands)
{
    setup();
    Bytes hd = lun_addr(0, 0);
    // INQUIRY passes a pending unit attention; TEST UNIT READY reports it once.
    Reply inq = send(hd, {0x12, 0, 0, 0, 36}, {}, 36);
    EXPECT_EQ(inq.status, 0);
    Reply tur = send(hd, {0x00});
    EXPECT_EQ(tur.response, kOk);
    EXPECT_EQ(tur.status, 2);
    EXPECT_EQ(tur.sense_code(), 0x062900u);
    EXPECT_EQ(send(hd, {0x00}).status, 0);
    clear_ua(lun_addr(0, 1));
    clear_ua(lun_addr(1, 0));

    // A LUN the target lacks: the built-in target answers.
    Bytes missing = lun_addr(0, 2);
    Reply noinq = send(missing, {0x12, 0, 0, 0, 36}, {}, 36);
    EXPECT_EQ(noinq.status, 0);
    EXPECT_EQ(noinq.data[0], 0x7f);
    Reply notur = send(missing, {0x00});
    EXPECT_EQ(notur.status, 2);
    EXPECT_EQ(notur.sense_code(), 0x052500u);

    // REPORT LUNS: LUN 0 and LUN 1, cut to the allocation length.
    Reply rl = send(hd, {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 64}, {}, 64);
    EXPECT_EQ(rl.status, 0);
    EXPECT_EQ(rl.data[3], 16);
    EXPECT_EQ(rl.data[16 + 1], 1);
    Reply rl_short = send(hd, {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 15}, {}, 15);
    EXPECT_EQ(rl_short.sense_code(), 0x052400u);

    // REQUEST SENSE after a CHECK CONDITION returns it in the asked format.
    send(hd, {0xff});
    Reply rs = send(hd, {0x03, 1, 0, 0, 252}, {}, 252);
    EXPECT_EQ(rs.status, 0);
    EXPECT_EQ(rs.data[0], 0x72);
    EXPECT_EQ(rs.data[1], 5);
    EXPECT_EQ(rs.data[2], 0x20);
}

struct CdbCase {
    const char *name;
    int target;
    Bytes cdb;
    uint32_t in_len;
    uint8_t status;
    uint32_t sense;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // expected reply bytes
};

TEST_F(VirtioScsiEngine, EmulatedCommandReplies)
{
    setup();
    clear_ua(lun_addr(0, 0));
    clear_ua(lun_addr(1, 0));
    const uint64_t last = kImageSize / 512 - 1;
    const CdbCase cases[] = {
        {"inquiry-36", 0, {0x12, 0, 0, 0, 36}, 36, 0, 0,
         {{0, 0}, {2, 5}, {3, 0x12}, {4, 31}, {7, 0x12}, {8, 'Y'}, {16, 'Y'}, {21, 'H'}, {32, '2'}, {35, '+'}}},
        {"inquiry-96", 0, {0x12, 0, 0, 0, 96}, 96, 0, 0, {{4, 91}}},
        {"vpd-00", 0, {0x12, 1, 0x00, 0, 64}, 64, 0, 0,
         {{3, 6}, {4, 0}, {5, 0x80}, {6, 0x83}, {7, 0xb0}, {8, 0xb1}, {9, 0xb2}}},
        {"vpd-80", 0, {0x12, 1, 0x80, 0, 64}, 64, 0, 0, {{3, 3}, {4, 'h'}, {5, 'd'}, {6, '0'}}},
        {"vpd-b2", 0, {0x12, 1, 0xb2, 0, 64}, 64, 0, 0, {{3, 4}, {5, 0xe0}, {6, 2}}},
        {"vpd-cd", 1, {0x12, 1, 0x00, 0, 64}, 64, 0, 0, {{0, 5}, {3, 2}, {4, 0}, {5, 0x83}}},
        {"vpd-b0-cd", 1, {0x12, 1, 0xb0, 0, 64}, 64, 2, 0x052400, {}},
        {"inquiry-evpd-bad", 0, {0x12, 1, 0x42, 0, 64}, 64, 2, 0x052400, {}},
        {"read-capacity-10", 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 0, 0,
         {{2, (uint8_t)(last >> 8)}, {3, (uint8_t)last}, {6, 2}}},
        {"read-capacity-16", 0, {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 32, 0, 0,
         {{6, (uint8_t)(last >> 8)}, {7, (uint8_t)last}, {10, 2}, {14, 0x80}}},
        {"mode-sense-08", 0, {0x1a, 0, 0x08, 0, 64}, 64, 0, 0,
         {{0, 31}, {3, 8}, {6, (uint8_t)(kImageSize / 512 >> 8)}, {10, 2}, {12, 0x08}, {13, 0x12}, {14, 4}, {32, 0}}},
        {"mode-sense-all", 0, {0x1a, 8, 0x3f, 0, 255}, 255, 0, 0,
         {{4, 0x01}, {16, 0x04}, {40, 0x05}, {72, 0x08}}},
        {"mode-sense-2a-hd", 0, {0x1a, 0, 0x2a, 0, 64}, 64, 2, 0x052400, {}},
        {"mode-sense-saved", 0, {0x1a, 0, 0xc8, 0, 64}, 64, 2, 0x053900, {}},
        {"mode-sense-cd", 1, {0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 255}, 255, 0, 0,
         {{8, 0x01}, {20, 0x08}, {40, 0x0e}, {56, 0x2a}}},
        {"get-configuration", 1, {0x46, 0, 0, 0, 0, 0, 0, 0, 40}, 40, 0, 0,
         {{3, 36}, {7, 0x08}, {14, 0}, {18, 1}, {36, 0x39}}},
        {"mechanism-status-hd", 0, {0xbd, 0, 0, 0, 0, 0, 0, 0, 0, 8}, 8, 2, 0x052400, {}},
        {"read-toc-1", 1, {0x43, 0, 1, 0, 0, 0, 0, 0, 12}, 12, 0, 0, {{1, 0x0a}, {2, 1}, {3, 1}}},
        {"read-toc-9", 1, {0x43, 0, 9, 0, 0, 0, 0, 0, 12}, 12, 2, 0x052400, {}},
        {"dvd-structure-cd", 1, {0xad, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 8, 2, 0x053000, {}},
        {"event-status", 1, {0x4a, 1, 0, 0, 0x10, 0, 0, 0, 8}, 8, 0, 0, {{1, 4}, {3, 0x10}, {5, 2}}},
        {"event-status-async", 1, {0x4a, 0, 0, 0, 0x10, 0, 0, 0, 8}, 8, 2, 0x052400, {}},
        {"alloc-too-long", 0, {0x12, 0, 0, 0x01, 0x01}, 257, 0, 0, {{4, 251}}},
        {"read-beyond", 0, {0x28, 0, 0, 0, (uint8_t)((last - 6) >> 8), (uint8_t)(last - 6), 0, 0, 8}, 4096, 2, 0x052100, {}},
        {"read-protect-bits", 0, {0x28, 0x20, 0, 0, 0, 0, 0, 0, 1}, 512, 2, 0x052400, {}},
        {"unknown-opcode", 0, {0xff}, 0, 2, 0x052000, {}},
        {"verify-bytchk", 0, {0x2f, 2, 0, 0, 0, 0, 0, 0, 0}, 0, 2, 0x052400, {}},
        {"seek-beyond", 0, {0x2b, 0, 0, 0x10, 0, 0}, 0, 2, 0x052100, {}},
    };
    for (const CdbCase &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = send(lun_addr(c.target, 0), c.cdb, {}, c.in_len);
        EXPECT_EQ(r.response, kOk);
        EXPECT_EQ(r.status, c.status);
        if (c.status) {
            EXPECT_EQ(r.sense_code(), c.sense);
            EXPECT_EQ(r.sense_len, 18u);
        }
        for (const auto &b : c.bytes) {
            ASSERT_LT(b.first, r.data.size());
            EXPECT_EQ(r.data[b.first], b.second) << "byte " << b.first;
        }
    }
}

TEST_F(VirtioScsiEngine, DataAndRefusedRequests)
{
    setup();
    Bytes hd = lun_addr(0, 0);
    clear_ua(hd);
    clear_ua(lun_addr(0, 1));
    Bytes data(2048);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7);
    Reply w = send(hd, {0x2a, 0, 0, 0, 0, 8, 0, 0, 4}, data);
    EXPECT_EQ(w.response, kOk);
    EXPECT_EQ(w.status, 0);
    Reply r = send(hd, {0x28, 0, 0, 0, 0, 8, 0, 0, 4}, {}, 2048);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, data);
    // More buffer than the command asks for: only the command's blocks move.
    Reply big = send(hd, {0x28, 0, 0, 0, 0, 8, 0, 0, 1}, {}, 4096);
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(Bytes(big.data.begin(), big.data.begin() + 512), Bytes(data.begin(), data.begin() + 512));
    EXPECT_EQ(big.data[512], 0xee);
    // A read-only disk refuses writes.
    Reply ro = send(lun_addr(0, 1), {0x2a, 0, 0, 0, 0, 8, 0, 0, 1}, Bytes(512, 1));
    EXPECT_EQ(ro.sense_code(), 0x072700u);
    // Too little buffer, the wrong direction, buffers both ways, nobody there.
    EXPECT_EQ(send(hd, {0x28, 0, 0, 0, 0, 0, 0, 0, 8}, {}, 2048).response, kOverrun);
    EXPECT_EQ(send(hd, {0x2a, 0, 0, 0, 0, 0, 0, 0, 1}, {}, 512).response, kOverrun);
    EXPECT_EQ(send(hd, {0x00}, {}, 16, true).response, kFailure);
    EXPECT_EQ(send(lun_addr(5, 0), {0x00}).response, kBadTarget);
    Bytes bad = hd;
    bad[2] = 0x80;
    EXPECT_EQ(send(bad, {0x00}).response, kBadTarget);
    // TEST UNIT READY with a data buffer is accepted.
    EXPECT_EQ(send(hd, {0x00}, {}, 16).status, 0);
    // UNMAP of one range, then the device goes on.
    Bytes unmap = {0, 22, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 8, 0, 0, 0, 0};
    Reply um = send(hd, {0x42, 0, 0, 0, 0, 0, 0, 0, 24}, unmap);
    EXPECT_EQ(um.status, 0);
    unmap[3] = 8;
    EXPECT_EQ(send(hd, {0x42, 0, 0, 0, 0, 0, 0, 0, 24}, unmap).sense_code(), 0x051a00u);
    stop_engine();
    EXPECT_EQ(image_bytes(8 * 512, 2048), data);
    EXPECT_EQ(image_bytes(32 * 512, 4096), Bytes(4096, 0));
}

TEST_F(VirtioScsiEngine, ModeSelectChangesTheWriteCache)
{
    setup();
    Bytes hd = lun_addr(0, 0);
    clear_ua(hd);
    // Caching page with WCE clear, then sense it back.
    Bytes list = {0, 0, 0, 0, 0x08, 0x12, 0x00};
    list.resize(4 + 20, 0);
    EXPECT_EQ(send(hd, {0x15, 0x10, 0, 0, (uint8_t)list.size()}, list).status, 0);
    Reply ms = send(hd, {0x1a, 8, 0x08, 0, 64}, {}, 64);
    EXPECT_EQ(ms.data[6], 0);
    // A non-changeable bit in page 0x01 is refused and nothing changes.
    Bytes bad = {0, 0, 0, 0, 0x08, 0x12, 0x04};
    bad.resize(4 + 20, 0);
    bad.insert(bad.end(), {0x01, 0x0a, 0x00});
    bad.resize(bad.size() + 9, 0);
    EXPECT_EQ(send(hd, {0x15, 0x10, 0, 0, (uint8_t)bad.size()}, bad).sense_code(), 0x052600u);
    EXPECT_EQ(send(hd, {0x1a, 8, 0x08, 0, 64}, {}, 64).data[6], 0);
    // PF clear is refused.
    EXPECT_EQ(send(hd, {0x15, 0x00, 0, 0, (uint8_t)list.size()}, list).sense_code(), 0x052400u);
}

}  // namespace

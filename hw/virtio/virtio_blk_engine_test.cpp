// virtio-blk-pci as a guest driver sees it, through the test protocol on
// the i440FX board with a raw image: reads and writes reach the file,
// flush, device id, discard and write zeroes, and the requests a disk must
// refuse.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_test_driver.h"
#include "hw/virtio/virtio_engine_fixture.h"

using virtio_test::Driver;
using virtio_test::Queue;

namespace {

constexpr int kDevfn = 4 << 3;
constexpr uint64_t kVersion1 = 1ull << 32;
constexpr uint64_t kPacked = 1ull << 34;
constexpr uint64_t kDiscard = 1ull << 13, kWriteZeroes = 1ull << 14, kFlush = 1ull << 9;
constexpr size_t kImageSize = 1 << 20;

enum { kIn = 0, kOut = 1, kFlushT = 4, kGetId = 8, kDiscardT = 11, kWriteZeroesT = 13 };
enum { kOk = 0, kIoErr = 1, kUnsupp = 2 };

class VirtioBlkEngine : public VirtioEngineFixture {
protected:
    std::string image_;

    void make_image()
    {
        image_ = dir_ + "/disk.raw";
        int fd = open(image_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> pattern(kImageSize);
        for (size_t i = 0; i < kImageSize; i++) pattern[i] = (uint8_t)(i / 512);
        ASSERT_EQ(write(fd, pattern.data(), pattern.size()), (ssize_t)pattern.size());
        close(fd);
    }
    std::vector<uint8_t> image_bytes(size_t off, size_t len)
    {
        std::vector<uint8_t> b(len);
        int fd = open(image_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), len, (off_t)off), (ssize_t)len);
        close(fd);
        return b;
    }
    bool boot(const std::string &extra)
    {
        make_image();
        return start({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                      "-accel", "ytest", "-vga", "none", "-nodefaults", "-drive",
                      "file=" + image_ + ",if=none,id=d0,format=raw,discard=unmap", "-device",
                      "virtio-blk-pci,drive=d0,addr=4,serial=abc" + extra});
    }

    // One request: header, optional out data, optional in data, status.
    struct Req {
        uint32_t type;
        uint64_t sector;
        std::vector<uint8_t> out;
        uint32_t in_len;
    };
    struct Result {
        uint8_t status;
        uint32_t used_len;
        std::vector<uint8_t> in;
    };
    std::vector<Result> run(Driver &d, Queue &q, const std::vector<Req> &reqs)
    {
        std::vector<uint64_t> in_addr, st_addr;
        std::vector<unsigned> ids;
        for (const Req &r : reqs) {
            uint64_t hdr = d.alloc(16);
            std::vector<uint8_t> h(16);
            for (int k = 0; k < 4; k++) h[k] = (uint8_t)(r.type >> (8 * k));
            for (int k = 0; k < 8; k++) h[8 + k] = (uint8_t)(r.sector >> (8 * k));
            d.write_bytes(hdr, h);
            std::vector<virtio_test::Buf> bufs = {{hdr, 16, false}};
            if (!r.out.empty()) {
                uint64_t a = d.alloc(r.out.size());
                d.write_bytes(a, r.out);
                bufs.push_back({a, (uint32_t)r.out.size(), false});
            }
            uint64_t in = 0;
            if (r.in_len) {
                in = d.alloc(r.in_len);
                d.fill(in, r.in_len, 0xee);
                bufs.push_back({in, r.in_len, true});
            }
            uint64_t st = d.alloc(1);
            d.wr(1, st, 0xff);
            bufs.push_back({st, 1, true});
            in_addr.push_back(in);
            st_addr.push_back(st);
            ids.push_back(d.add_chain(q, bufs, (uint16_t)in_addr.size()));
        }
        d.kick(q);
        auto used = d.wait_used(q, reqs.size());
        std::vector<Result> out;
        EXPECT_EQ(used.size(), reqs.size());
        for (size_t i = 0; i < reqs.size(); i++) {
            Result r;
            r.status = (uint8_t)d.rd(1, st_addr[i]);
            r.used_len = 0;
            for (const auto &u : used) {
                if (u.id == ids[i]) r.used_len = u.len;
            }
            if (reqs[i].in_len) r.in = d.read_bytes(in_addr[i], reqs[i].in_len);
            out.push_back(r);
        }
        return out;
    }
};

struct LayoutCase {
    const char *name;
    const char *extra;
    bool legacy;
    uint64_t features;
};

TEST_F(VirtioBlkEngine, ReadWriteFlushAndIdInEveryLayout)
{
    static const LayoutCase cases[] = {
        {"modern", "", false, kVersion1 | kFlush},
        {"legacy", ",disable-modern=on", true, kFlush},
        {"packed", ",packed=on", false, kVersion1 | kPacked | kFlush},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(boot(c.extra)) << errors_;
        Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
        d.map_bars();
        uint64_t f = c.legacy ? d.init_legacy((uint32_t)c.features) : d.init_modern(c.features);
        EXPECT_EQ(f, c.features);
        Queue q = d.setup_queue(0);
        d.driver_ok();
        // Capacity in 512-byte sectors at the start of the configuration.
        uint64_t cap = c.legacy ? (uint64_t)d.in(4, d.io_base_ + 20) | (uint64_t)d.in(4, d.io_base_ + 24) << 32
                                : d.rd(8, d.device_cfg(0));
        EXPECT_EQ(cap, kImageSize / 512);
        std::vector<uint8_t> data(1024, 0x5a);
        // Requests in flight together have no order: the write completes first.
        auto wres = run(d, q, {{kOut, 4, data, 0}});
        ASSERT_EQ(wres.size(), 1u);
        EXPECT_EQ(wres[0].status, kOk);
        auto res = run(d, q,
                       {{kOut, 4, data, 0},
                        {kIn, 4, {}, 1024},
                        {kIn, 0, {}, 512},
                        {kFlushT, 0, {}, 0},
                        {kGetId, 0, {}, 20}});
        ASSERT_EQ(res.size(), 5u);
        for (const Result &r : res) EXPECT_EQ(r.status, kOk);
        EXPECT_EQ(res[1].in, data);
        EXPECT_EQ(res[1].used_len, 1025u);
        EXPECT_EQ(res[2].in, std::vector<uint8_t>(512, 0));
        EXPECT_EQ(std::string(res[4].in.begin(), res[4].in.begin() + 4), std::string("abc\0", 4));
        stop_engine();
        EXPECT_EQ(image_bytes(4 * 512, 1024), data);
        EXPECT_EQ(image_bytes(6 * 512, 1), std::vector<uint8_t>(1, 6));
        restart();
    }
}

// Reads and writes on neighbouring sectors taken from one kick: each goes
// to the disk in its own direction, whichever came first, and the data of
// every one is right (requests are merged only with their own kind).
TEST_F(VirtioBlkEngine, ReadsAndWritesOfOneKickKeepTheirDirection)
{
    ASSERT_TRUE(boot("")) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    d.map_bars();
    ASSERT_EQ(d.init_modern(kVersion1), kVersion1);
    Queue q = d.setup_queue(0);
    d.driver_ok();
    const std::vector<uint8_t> a(1024, 0xa1), b(1024, 0xb2), c(512, 0xc3);
    auto pattern = [](uint64_t sector, size_t sectors) {
        std::vector<uint8_t> p;
        for (size_t i = 0; i < sectors; i++) p.insert(p.end(), 512, (uint8_t)(sector + i));
        return p;
    };
    auto res = run(d, q,
                   {{kOut, 8, a, 0},       // write 8-9
                    {kIn, 10, {}, 1024},   // read 10-11, right after it
                    {kIn, 20, {}, 1024},   // read 20-21
                    {kOut, 22, b, 0},      // write 22-23, right after it
                    {kIn, 24, {}, 512},    // read 24
                    {kOut, 25, c, 0},      // write 25
                    {kIn, 26, {}, 512}});  // read 26
    ASSERT_EQ(res.size(), 7u);
    for (const Result &r : res) EXPECT_EQ(r.status, kOk);
    EXPECT_EQ(res[1].in, pattern(10, 2));
    EXPECT_EQ(res[2].in, pattern(20, 2));
    EXPECT_EQ(res[4].in, pattern(24, 1));
    EXPECT_EQ(res[6].in, pattern(26, 1));
    EXPECT_EQ(res[1].used_len, 1025u);
    stop_engine();
    EXPECT_EQ(image_bytes(8 * 512, 1024), a);
    EXPECT_EQ(image_bytes(10 * 512, 1024), pattern(10, 2)) << "a read wrote nothing";
    EXPECT_EQ(image_bytes(20 * 512, 1024), pattern(20, 2));
    EXPECT_EQ(image_bytes(22 * 512, 1024), b);
    EXPECT_EQ(image_bytes(24 * 512, 512), pattern(24, 1));
    EXPECT_EQ(image_bytes(25 * 512, 512), c);
    EXPECT_EQ(image_bytes(26 * 512, 512), pattern(26, 1));
}

TEST_F(VirtioBlkEngine, DiscardAndWriteZeroes)
{
    ASSERT_TRUE(boot("")) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    d.map_bars();
    d.init_modern(kVersion1 | kDiscard | kWriteZeroes);
    Queue q = d.setup_queue(0);
    d.driver_ok();
    auto seg = [](uint64_t sector, uint32_t n, uint32_t flags) {
        std::vector<uint8_t> s(16);
        for (int k = 0; k < 8; k++) s[k] = (uint8_t)(sector >> (8 * k));
        for (int k = 0; k < 4; k++) s[8 + k] = (uint8_t)(n >> (8 * k));
        for (int k = 0; k < 4; k++) s[12 + k] = (uint8_t)(flags >> (8 * k));
        return s;
    };
    auto res = run(d, q,
                   {{kWriteZeroesT, 0, seg(8, 8, 1), 0},
                    {kDiscardT, 0, seg(16, 8, 0), 0},
                    {kDiscardT, 0, seg(16, 8, 1), 0},
                    {kWriteZeroesT, 0, seg(8, 8, 2), 0},
                    {kDiscardT - 1, 0, seg(16, 8, 0), 0},
                    {kDiscardT, 0, seg(kImageSize / 512, 1, 0), 0}});
    ASSERT_EQ(res.size(), 6u);
    EXPECT_EQ(res[0].status, kOk);
    EXPECT_EQ(res[1].status, kOk);
    EXPECT_EQ(res[2].status, kUnsupp);  // discard takes no flags
    EXPECT_EQ(res[3].status, kUnsupp);  // write zeroes knows only unmap
    EXPECT_EQ(res[4].status, kUnsupp);  // type 10 has no out bit
    EXPECT_EQ(res[5].status, kIoErr);   // past the end
    stop_engine();
    EXPECT_EQ(image_bytes(8 * 512, 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(image_bytes(16 * 512, 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(image_bytes(24 * 512, 1), std::vector<uint8_t>(1, 24));
}

// Requests outside the disk or misaligned complete with an I/O error;
// unknown ones are unsupported; the device goes on.
TEST_F(VirtioBlkEngine, RefusedRequestsComplete)
{
    ASSERT_TRUE(boot(",logical_block_size=4096,physical_block_size=4096")) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    d.map_bars();
    d.init_modern(kVersion1);
    Queue q = d.setup_queue(0);
    d.driver_ok();
    auto res = run(d, q,
                   {{kIn, 4, {}, 4096},
                    {kIn, 0, {}, 512},
                    {kIn, kImageSize / 512, {}, 4096},
                    {kIn, ~0ull - 7, {}, 4096},
                    {6, 0, {}, 0},
                    {kIn, 8, {}, 0},
                    {kIn, 8, {}, 4096}});
    ASSERT_EQ(res.size(), 7u);
    EXPECT_EQ(res[0].status, kIoErr);
    EXPECT_EQ(res[1].status, kIoErr);
    EXPECT_EQ(res[2].status, kIoErr);
    EXPECT_EQ(res[3].status, kIoErr);
    EXPECT_EQ(res[4].status, kUnsupp);
    EXPECT_EQ(res[5].status, kOk);  // only the status byte: nothing moves
    EXPECT_EQ(res[6].status, kOk);
    std::vector<uint8_t> want(4096);
    for (size_t j = 0; j < want.size(); j++) want[j] = (uint8_t)(8 + j / 512);
    EXPECT_EQ(res[6].in, want);
}

TEST_F(VirtioBlkEngine, MissingHeaderBreaksTheDevice)
{
    ASSERT_TRUE(boot("")) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    d.map_bars();
    d.init_modern(kVersion1);
    Queue q = d.setup_queue(0);
    d.driver_ok();
    uint64_t b = d.alloc(8);
    d.add_chain(q, {{b, 8, false}, {b, 1, true}});  // header of 8 bytes
    d.kick(q);
    EXPECT_TRUE(d.wait_status(virtio_test::kNeedsReset));
    std::string out = stop_engine();
    EXPECT_NE(out.find("virtio-blk request outhdr too short"), std::string::npos) << out;
}

}  // namespace

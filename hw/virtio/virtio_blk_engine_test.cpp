// virtio-blk-pci as a guest driver sees it, through the test protocol on
// the i440FX board with a raw image: reads and writes reach the file,
// flush, device id, discard and write zeroes, and the requests a disk must
// refuse; the zone commands on the zoned memory disk of the test engine.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_test_driver.h"
#include "hw/virtio/virtio_engine_fixture.h"

using virtio_test::Driver;
using virtio_test::Queue;

namespace {

// Sends block requests to a virtio disk as a guest driver would and checks the status byte, the
// data returned, the used length and what is left on the disk. Each test boots an engine, puts a
// Driver on top of cmd(), maps the BARs, negotiates features and sets up queue 0 before
// driver_ok(). Most requests then go through run(), which builds one chain per request, kicks once
// and matches completions by id; chains that break the device are built by hand. File contents are
// compared after stop_engine(), and the tests on the zoned disk, which has no file, look at zone
// reports. Loops over cases end with restart() so that the next one can boot.
constexpr int kDevfn = 4 << 3;
// The feature constants are masks to be ORed together, unlike the bit numbers in
// hw/virtio/virtio.h: kPacked is bit 34, that is VIRTIO_F_RING_PACKED.
constexpr uint64_t kVersion1 = 1ull << 32;
constexpr uint64_t kPacked = 1ull << 34;
constexpr uint64_t kDiscard = 1ull << 13, kWriteZeroes = 1ull << 14, kFlush = 1ull << 9;
// 1 MiB, which is 2048 sectors of 512 bytes, so 2048 is the first sector past the end.
constexpr size_t kImageSize = 1 << 20;

// Bit 0 of a type says that data goes from the driver to the device, hence the odd numbers for
// write, discard and write zeroes.
enum { kIn = 0, kOut = 1, kFlushT = 4, kGetId = 8, kDiscardT = 11, kWriteZeroesT = 13 };
enum { kOk = 0, kIoErr = 1, kUnsupp = 2, kZoneInvalid = 3, kZoneUnaligned = 4 };
constexpr uint64_t kZonedF = 1ull << 17;
// Append is the one odd value here, as it is the one zone command that carries data to the disk.
enum {
    kAppendT = 15,
    kReportT = 16,
    kOpenT = 18,
    kCloseT = 20,
    kFinishT = 22,
    kResetT = 24,
    kResetAllT = 26
};

class VirtioBlkEngine : public VirtioEngineFixture {
protected:
    std::string image_;

    // Gives each sector its own number as its fill byte, so sector 6 is full of 0x06 and a
    // misplaced transfer shows. The byte wraps at 256, so sectors 0 and 256 look the same; the
    // tests compare low sectors. The function returns void because ASSERT_* can't be used in any
    // other.
    void make_image()
    {
        image_ = dir_ + "/disk.raw";
        // O_TRUNC starts the image afresh, so a later boot in the same test doesn't find what the
        // case before it wrote.
        int fd = open(image_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> pattern(kImageSize);
        for (size_t i = 0; i < kImageSize; i++) pattern[i] = (uint8_t)(i / 512);
        ASSERT_EQ(write(fd, pattern.data(), pattern.size()), (ssize_t)pattern.size());
        close(fd);
    }
    // Reads straight from the file, past the engine. Call it after stop_engine(), when the engine
    // can no longer be holding back writes.
    std::vector<uint8_t> image_bytes(size_t off, size_t len)
    {
        std::vector<uint8_t> b(len);
        int fd = open(image_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), len, (off_t)off), (ssize_t)len);
        close(fd);
        return b;
    }
    // EXTRA is glued to the device option, so it is either empty or begins with a comma, as
    // ",packed=on" does.
    bool boot(const std::string &extra)
    {
        make_image();
        // addr=4 must agree with kDevfn: slot 4, function 0 is 4 << 3 = 32. discard=unmap lets
        // discards through to the file, where DiscardAndWriteZeroes looks for zeroes.
        return start({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                      "-accel", "ytest", "-vga", "none", "-nodefaults", "-drive",
                      "file=" + image_ + ",if=none,id=d0,format=raw,discard=unmap", "-device",
                      "virtio-blk-pci,drive=d0,addr=4,serial=abc" + extra});
    }

    // One request: header, optional out data, optional in data, status.
    struct Req {
        // An empty OUT or an IN_LEN of 0 leaves that descriptor out of the chain, so a flush
        // consists of header and status only.
        uint32_t type;
        uint64_t sector;
        std::vector<uint8_t> out;
        uint32_t in_len;
    };
    struct Result {
        uint8_t status;
        // Bytes the device says it wrote, the status byte included. It stays 0 if no completion
        // carried the request's id.
        uint32_t used_len;
        std::vector<uint8_t> in;
    };
    // Puts all requests in the ring, kicks once and waits for as many completions. Results come
    // back in the order of REQS, whichever finished first. There is one for each request even if
    // completions are short, because the count is checked with EXPECT and not ASSERT.
    std::vector<Result> run(Driver &d, Queue &q, const std::vector<Req> &reqs)
    {
        std::vector<uint64_t> in_addr, st_addr;
        std::vector<unsigned> ids;
        for (const Req &r : reqs) {
            uint64_t hdr = d.alloc(16);
            std::vector<uint8_t> h(16);
            // The header is little-endian: type in bytes 0-3, sector in bytes 8-15, with bytes 4-7
            // left zero. Sector 0x100 thus sets h[9] to 1.
            for (int k = 0; k < 4; k++) h[k] = (uint8_t)(r.type >> (8 * k));
            for (int k = 0; k < 8; k++) h[8 + k] = (uint8_t)(r.sector >> (8 * k));
            d.write_bytes(hdr, h);
            std::vector<virtio_test::Buf> bufs = {{hdr, 16, false}};
            // Buffers the device reads must come before those it writes, so the chain is header,
            // out data, in data and, as its very last byte, the status.
            if (!r.out.empty()) {
                uint64_t a = d.alloc(r.out.size());
                d.write_bytes(a, r.out);
                bufs.push_back({a, (uint32_t)r.out.size(), false});
            }
            uint64_t in = 0;
            if (r.in_len) {
                in = d.alloc(r.in_len);
                // A known filler shows which bytes the device left alone; ReportsAsManyZonesAsFit
                // relies on 0xee.
                d.fill(in, r.in_len, 0xee);
                bufs.push_back({in, r.in_len, true});
            }
            uint64_t st = d.alloc(1);
            // 0xff is none of the status codes, so a status that was never written can't pass for
            // kOk.
            d.wr(1, st, 0xff);
            bufs.push_back({st, 1, true});
            // Pushed even when there is no in buffer, where it is 0, so that index i means the
            // same request in all three vectors.
            in_addr.push_back(in);
            st_addr.push_back(st);
            ids.push_back(d.add_chain(q, bufs, (uint16_t)in_addr.size()));
        }
        // A single kick after the last chain lets the device find the requests together, which the
        // test of mixed directions depends on.
        d.kick(q);
        auto used = d.wait_used(q, reqs.size());
        std::vector<Result> out;
        EXPECT_EQ(used.size(), reqs.size());
        for (size_t i = 0; i < reqs.size(); i++) {
            Result r;
            r.status = (uint8_t)d.rd(1, st_addr[i]);
            r.used_len = 0;
            // Completions may arrive in any order, so the entry is found by the id that add_chain
            // returned and not by position.
            for (const auto &u : used) {
                if (u.id == ids[i]) r.used_len = u.len;
            }
            if (reqs[i].in_len) r.in = d.read_bytes(in_addr[i], reqs[i].in_len);
            out.push_back(r);
        }
        return out;
    }
};

// One ring layout to try. FEATURES is both what the driver asks for and exactly what it must get;
// LEGACY picks init_legacy, whose feature word has 32 bits.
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
        // 1 MiB / 512 = 2048. The legacy branch reads the capacity in two halves because a port
        // access moves at most 4 bytes, starting at 20 where the legacy registers end.
        EXPECT_EQ(cap, kImageSize / 512);
        std::vector<uint8_t> data(1024, 0x5a);
        // Requests in flight together have no order: the write completes first.
        auto wres = run(d, q, {{kOut, 4, data, 0}});
        // The same write is sent again in the batch below. As the sectors already hold this data,
        // the read beside it gets the same bytes whichever of the two runs first.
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
        // 1024 bytes of data plus the status byte.
        EXPECT_EQ(res[1].used_len, 1025u);
        // Sector 0 of the pattern is all zeroes; run() had filled the buffer with 0xee, so these
        // zeroes did come from the disk.
        EXPECT_EQ(res[2].in, std::vector<uint8_t>(512, 0));
        // The id field has 20 bytes and a shorter serial is padded with zeroes. The explicit
        // length 4 keeps the NUL in the expected string, which would otherwise end at "abc".
        EXPECT_EQ(std::string(res[4].in.begin(), res[4].in.begin() + 4), std::string("abc\0", 4));
        stop_engine();
        EXPECT_EQ(image_bytes(4 * 512, 1024), data);
        // The write covered sectors 4 and 5, so sector 6 must still hold its own number.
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
    // None of these bytes occurs in the pattern of sectors 8 to 26, which runs from 0x08 to 0x1a,
    // so written and original data can't be confused.
    const std::vector<uint8_t> a(1024, 0xa1), b(1024, 0xb2), c(512, 0xc3);
    // What make_image() put there: pattern(10, 2) is 512 bytes of 0x0a followed by 512 of 0x0b.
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
    // Sector 24 lies between two written areas, 22-23 and 25, and must have survived both.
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
    // One discard or write zeroes segment, sent as out data: sector in bytes 0-7, sector count in
    // 8-11, flags in 12-15, all little-endian. seg(8, 8, 1) sets bytes 0 and 8 to 8 and byte 12 to
    // 1.
    auto seg = [](uint64_t sector, uint32_t n, uint32_t flags) {
        std::vector<uint8_t> s(16);
        for (int k = 0; k < 8; k++) s[k] = (uint8_t)(sector >> (8 * k));
        for (int k = 0; k < 4; k++) s[8 + k] = (uint8_t)(n >> (8 * k));
        for (int k = 0; k < 4; k++) s[12 + k] = (uint8_t)(flags >> (8 * k));
        return s;
    };
    // The two requests that succeed touch separate ranges, sectors 8-15 and 16-23, so the outcome
    // doesn't depend on their order. The last one starts at sector 2048, the first that doesn't
    // exist.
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
    // Sector 24 follows the discarded range directly and must be untouched.
    EXPECT_EQ(image_bytes(24 * 512, 1), std::vector<uint8_t>(1, 24));
}

// Requests outside the disk or misaligned complete with an I/O error;
// unknown ones are unsupported; the device goes on.
TEST_F(VirtioBlkEngine, RefusedRequestsComplete)
{
    // With 4 KiB blocks a request must start on a multiple of 8 sectors and cover whole blocks, so
    // requests that were fine in the other tests become misaligned here.
    ASSERT_TRUE(boot(",logical_block_size=4096,physical_block_size=4096")) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    d.map_bars();
    d.init_modern(kVersion1);
    Queue q = d.setup_queue(0);
    d.driver_ok();
    // In order: a start inside a block (sector 4), half a kilobyte only, the first sector past the
    // end, and sector 2^64 - 8. That one is aligned, but adding its 8 sectors wraps to 0, so an
    // end check by plain addition would let it through. Type 6 is none of the types above.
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
    // A valid read queued behind the refused ones still succeeds, so an I/O error doesn't stop the
    // queue.
    EXPECT_EQ(res[6].status, kOk);
    std::vector<uint8_t> want(4096);
    for (size_t j = 0; j < want.size(); j++) want[j] = (uint8_t)(8 + j / 512);
    EXPECT_EQ(res[6].in, want);
}

// A header of 8 bytes instead of 16 is an error of the driver and not of one request: the device
// asks for a reset. The chain is made by hand because run() sends full headers and waits for a
// completion.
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

// --- Zoned disks ---

// The test engine's zoned memory disk ("test-zoned") of 64 KiB zones
// (128 sectors) behind the device.
class VirtioBlkZonedEngine : public VirtioBlkEngine {
protected:
    // 65536 / 512.
    static constexpr uint64_t kZoneSectors = 128;

    // Boots the engine that has the zoned disk. Its path is that of ORVIK_EXE with the last
    // component replaced: "/b/orvik" gives "/b/orvik_zoned_test_engine", and without a slash
    // rfind() + 1 is 0, which leaves the bare name. DISK_OPTS is empty or starts with a comma.
    bool boot_zoned(const std::string &disk_opts, const std::vector<std::string> &more = {})
    {
        const char *exe = getenv("ORVIK_EXE");
        if (!exe) return false;
        std::string engine = std::string(exe);
        engine = engine.substr(0, engine.rfind('/') + 1) + "orvik_zoned_test_engine";
        // Copied before setenv(), which may invalidate the pointer that getenv() returned.
        std::string saved = exe;
        setenv("ORVIK_EXE", engine.c_str(), 1);
        std::vector<std::string> args = {
            "-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
            "-accel", "ytest", "-vga", "none", "-nodefaults", "-drive",
            "driver=test-zoned,if=none,id=d0" + disk_opts, "-device", "virtio-blk-pci,drive=d0,addr=4"};
        args.insert(args.end(), more.begin(), more.end());
        bool ok = start(args);
        // Put back whether or not the start worked, since the environment belongs to the whole
        // test process and later tests need the ordinary engine.
        setenv("ORVIK_EXE", saved.c_str(), 1);
        return ok;
    }
    // Brings the driver up and hands the queue back through Q. What was granted is kept in
    // features_ and not checked here; the default also asks for discard, which this disk doesn't
    // offer.
    void ready(Driver &d, Queue &q, uint64_t want = kVersion1 | kZonedF | kDiscard)
    {
        d.map_bars();
        features_ = d.init_modern(want);
        q = d.setup_queue(0);
        d.driver_ok();
    }
    static uint64_t le64(const std::vector<uint8_t> &b, size_t off)
    {
        uint64_t v = 0;
        for (int k = 0; k < 8; k++) v |= (uint64_t)b[off + k] << (8 * k);
        return v;
    }
    // A zone descriptor as report() decodes it, members in the order of the bytes: cap at 0, start
    // at 8, wp at 16, type at 24, state at 25. The first three are in sectors.
    struct Zone {
        uint64_t cap, start, wp;
        uint8_t type, state;
    };
    // A report of up to N zones from SECTOR: the header's count and the zones.
    std::pair<uint64_t, std::vector<Zone>> report(Driver &d, Queue &q, uint64_t sector, size_t n)
    {
        // 64 bytes of header and 64 for each zone, so 16 zones take 1088 bytes.
        auto r = run(d, q, {{kReportT, sector, {}, (uint32_t)(64 + 64 * n)}});
        EXPECT_EQ(r[0].status, kOk);
        std::vector<Zone> zones;
        uint64_t count = le64(r[0].in, 0);
        // Bounded by N as well, so a count larger than the area could hold doesn't lead to reads
        // past the buffer.
        for (size_t i = 0; i < count && i < n; i++) {
            size_t o = 64 + 64 * i;
            zones.push_back({le64(r[0].in, o), le64(r[0].in, o + 8), le64(r[0].in, o + 16),
                             r[0].in[o + 24], r[0].in[o + 25]});
        }
        return {count, zones};
    }
    uint64_t features_ = 0;
};

// The feature and the zoned configuration as the guest's driver reads them;
// a host-managed disk offers no discard.
TEST_F(VirtioBlkZonedEngine, OffersZonesAndTheirLimits)
{
    ASSERT_TRUE(boot_zoned(",max-append=64,max-open=3,max-active=5")) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    Queue q;
    ready(d, q);
    EXPECT_EQ(features_, kVersion1 | kZonedF);
    // 16 zones of 128 sectors, 2048 in all.
    EXPECT_EQ(d.rd(8, d.device_cfg(0)), 16 * kZoneSectors);
    EXPECT_EQ(d.rd(4, d.device_cfg(72)), kZoneSectors);
    // This and the next two fields return the numbers given to the disk: 3 open zones, 5 active
    // zones and 64 sectors for an append. The field at 88 is in bytes.
    EXPECT_EQ(d.rd(4, d.device_cfg(76)), 3u);
    EXPECT_EQ(d.rd(4, d.device_cfg(80)), 5u);
    EXPECT_EQ(d.rd(4, d.device_cfg(84)), 64u);
    EXPECT_EQ(d.rd(4, d.device_cfg(88)), 512u);
    EXPECT_EQ(d.rd(1, d.device_cfg(92)), 1u);  // host-managed
}

// Appends land at the write pointer and say where; finish fills a zone,
// reset and reset all empty zones; open and close change the state; data
// written by appends reads back.
TEST_F(VirtioBlkZonedEngine, ZoneCommandsAct)
{
    ASSERT_TRUE(boot_zoned("")) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    Queue q;
    ready(d, q);
    auto [count, zones] = report(d, q, 0, 16);
    ASSERT_EQ(count, 16u);
    for (size_t i = 0; i < zones.size(); i++) {
        EXPECT_EQ(zones[i].start, i * kZoneSectors);
        EXPECT_EQ(zones[i].cap, kZoneSectors);
        EXPECT_EQ(zones[i].wp, i * kZoneSectors);
        EXPECT_EQ(zones[i].type, 2);   // sequential write required
        EXPECT_EQ(zones[i].state, 1);  // empty
    }
    const std::vector<uint8_t> a(1024, 0xa1), b(512, 0xb2);
    // An append names the start of the zone, not a position in it; the 8 in bytes bring back the
    // sector where the data landed.
    auto r = run(d, q, {{kAppendT, 2 * kZoneSectors, a, 8}});
    EXPECT_EQ(r[0].status, kOk);
    EXPECT_EQ(le64(r[0].in, 0), 2 * kZoneSectors);
    r = run(d, q, {{kAppendT, 2 * kZoneSectors, b, 8}});
    EXPECT_EQ(r[0].status, kOk);
    // The first append wrote 1024 bytes, 2 sectors, so the second lands at 256 + 2 = 258 although
    // it named sector 256 again.
    EXPECT_EQ(le64(r[0].in, 0), 2 * kZoneSectors + 2);
    r = run(d, q, {{kIn, 2 * kZoneSectors, {}, 1536}});
    std::vector<uint8_t> ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(r[0].in, ab);
    // These act on three different zones and may finish in any order. The close of zone 5 has its
    // own run() because it must come after the open.
    r = run(d, q,
            {{kFinishT, 3 * kZoneSectors, {}, 0},
             {kOpenT, 4 * kZoneSectors, {}, 0},
             {kOpenT, 5 * kZoneSectors, {}, 0}});
    for (const Result &x : r) EXPECT_EQ(x.status, kOk);
    r = run(d, q, {{kCloseT, 5 * kZoneSectors, {}, 0}});
    EXPECT_EQ(r[0].status, kOk);
    std::tie(count, zones) = report(d, q, 2 * kZoneSectors, 4);
    ASSERT_EQ(count, 4u);
    // 2 + 1 sectors were appended: 256 + 3 = 259.
    EXPECT_EQ(zones[0].wp, 2 * kZoneSectors + 3);
    EXPECT_EQ(zones[0].state, 2);  // implicitly open
    // The write pointer of a full zone stands at its end, which is the start of the next: 4 * 128
    // = 512.
    EXPECT_EQ(zones[1].wp, 4 * kZoneSectors);
    EXPECT_EQ(zones[1].state, 14);  // full
    EXPECT_EQ(zones[2].state, 3);   // explicitly open
    EXPECT_EQ(zones[3].state, 1);   // closed with nothing written: empty
    // An append to the full zone fails, and nothing is written.
    r = run(d, q, {{kAppendT, 3 * kZoneSectors, b, 8}});
    EXPECT_EQ(r[0].status, kZoneInvalid);
    r = run(d, q, {{kResetT, 2 * kZoneSectors, {}, 0}});
    EXPECT_EQ(r[0].status, kOk);
    std::tie(count, zones) = report(d, q, 2 * kZoneSectors, 2);
    EXPECT_EQ(zones[0].wp, 2 * kZoneSectors);
    EXPECT_EQ(zones[0].state, 1);
    // Zone 3 stays full: the reset acted on zone 2 alone.
    EXPECT_EQ(zones[1].state, 14);
    r = run(d, q, {{kIn, 2 * kZoneSectors, {}, 512}});
    // Sectors at or above the write pointer read as zeroes, so the appended data must be gone
    // after the reset.
    EXPECT_EQ(r[0].in, std::vector<uint8_t>(512, 0));
    r = run(d, q, {{kResetAllT, 0, {}, 0}});
    EXPECT_EQ(r[0].status, kOk);
    std::tie(count, zones) = report(d, q, 0, 16);
    for (const Zone &z : zones) {
        EXPECT_EQ(z.wp, z.start);
        EXPECT_EQ(z.state, 1);
    }
}

// A report from the middle lists the zones from the one holding the sector
// on; the area decides how many zones fit.
TEST_F(VirtioBlkZonedEngine, ReportsAsManyZonesAsFit)
{
    ASSERT_TRUE(boot_zoned("")) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    Queue q;
    ready(d, q);
    // Sector 14 * 128 + 5 = 1797 lies inside zone 14, so of the 16 zones asked for only 14 and 15
    // remain to be listed.
    auto [count, zones] = report(d, q, 14 * kZoneSectors + 5, 16);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(zones[0].start, 14 * kZoneSectors);
    EXPECT_EQ(zones[1].start, 15 * kZoneSectors);
    // The smallest area: status, header and one descriptor (129 bytes).
    std::tie(count, zones) = report(d, q, 0, 1);
    EXPECT_EQ(count, 1u);
    // 160 bytes hold the header, one descriptor and half of another. The half must not be used, so
    // byte 128 still has the filler from run().
    auto r = run(d, q, {{kReportT, 0, {}, 64 + 64 + 32}});
    EXPECT_EQ(r[0].status, kOk);
    EXPECT_EQ(le64(r[0].in, 0), 1u);
    EXPECT_EQ(r[0].in[128], 0xee) << "written past the descriptors that fit";
}

// More zones than one request to the backend asks for: the report is
// gathered in chunks and counts every zone.
TEST_F(VirtioBlkZonedEngine, LargeReportIsGatheredWhole)
{
    // Zones of 4096 bytes are 8 sectors long, so zone i starts at i * 8.
    ASSERT_TRUE(boot_zoned(",zone-size=4096,zones=10000,max-append=8")) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    Queue q;
    ready(d, q);
    auto r = run(d, q, {{kAppendT, 9999 * 8, std::vector<uint8_t>(512, 1), 8}});
    EXPECT_EQ(r[0].status, kOk);
    auto [count, zones] = report(d, q, 0, 10000);
    ASSERT_EQ(count, 10000u);
    ASSERT_EQ(zones.size(), 10000u);
    // The first and last zone and both sides of 4096 and 8192: a zone lost or repeated where two
    // chunks meet would shift the start of those after it.
    for (size_t i : {(size_t)0, (size_t)4095, (size_t)4096, (size_t)8191, (size_t)8192, (size_t)9999}) {
        EXPECT_EQ(zones[i].start, i * 8) << i;
    }
    // The one sector appended to the last zone moved its pointer from 79992 to 79993, so its state
    // too came through the long report.
    EXPECT_EQ(zones[9999].wp, 9999 * 8 + 1u);
}

// The smaller last zone of a disk whose size is no multiple of the zone
// size takes its own length.
TEST_F(VirtioBlkZonedEngine, LastShortZoneResets)
{
    ASSERT_TRUE(boot_zoned(",zones=4,last-zone=16384")) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    Queue q;
    ready(d, q);
    // 16384 bytes are 32 sectors, so the capacity is 3 * 128 + 32 = 416.
    EXPECT_EQ(d.rd(8, d.device_cfg(0)), 3 * kZoneSectors + 32);
    auto r = run(d, q, {{kFinishT, 3 * kZoneSectors, {}, 0}, {kResetT, 3 * kZoneSectors, {}, 0}});
    EXPECT_EQ(r[0].status, kOk);
    EXPECT_EQ(r[1].status, kOk);
    auto [count, zones] = report(d, q, 3 * kZoneSectors, 1);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(zones[0].cap, 32u);
    EXPECT_EQ(zones[0].state, 1);
}

// Each zone command passes its trace points, with what it asked and got.
TEST_F(VirtioBlkZonedEngine, ZoneCommandsAreTraced)
{
    std::string log = dir_ + "/trace.txt";
    ASSERT_TRUE(boot_zoned("", {"-trace", "virtio_blk_*zone*", "-D", log})) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    Queue q;
    ready(d, q);
    // Room for two zones, which the trace must show as "zones 2" and "nr_zones 2".
    run(d, q, {{kReportT, 0, {}, 64 + 64 * 2}});
    run(d, q, {{kAppendT, kZoneSectors, std::vector<uint8_t>(512, 1), 8}});
    run(d, q, {{kFinishT, 2 * kZoneSectors, {}, 0}});
    run(d, q, {{kResetAllT, 0, {}, 0}});
    // The log is read once the engine has ended, so that it is complete.
    stop_engine();
    std::string out;
    char buf[4096];
    FILE *f = fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
    // Pieces of lines, since the text between them isn't fixed here. The numbers follow from the
    // requests above: the append to zone 1 is at 128 = 0x80, the finish of zone 2 at 256 = 0x100
    // with length 128, and reset all covers 16 * 128 = 2048 sectors.
    for (const char *line : {"virtio_blk_handle_zone_report ", "sector 0x0 zones 2",
                             "virtio_blk_zone_report_complete ", "nr_zones 2 ret 0",
                             "virtio_blk_handle_zone_append ", "sector 0x80",
                             "virtio_blk_zone_append_complete ", "append sector 0x80 ret 0",
                             "virtio_blk_handle_zone_mgmt ", "op 2 sector 0x100 len 128",
                             "virtio_blk_handle_zone_reset_all ", "sector 0x0 len 2048",
                             "virtio_blk_zone_mgmt_complete "}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
    }
}

// One command that must be refused: DISK holds extra disk options, OUT_BYTES the size of the data
// (0 sends none), STATUS the expected answer.
struct ZoneRefusal {
    const char *name;
    const char *disk;
    uint32_t type;
    uint64_t sector;
    size_t out_bytes;
    uint8_t status;
};

// Zone commands the device must refuse, each with its status; the disk
// keeps its data and the device goes on serving.
TEST_F(VirtioBlkZonedEngine, RefusedZoneCommands)
{
    const uint64_t end = 16 * kZoneSectors;
    // Some limits in numbers: the append at 2047 needs two sectors and would end at 2049, past
    // 2048; 8192 bytes are 16 sectors against a largest append of 8; 2 * 65536 bytes are 256
    // sectors for a zone of 128. Sector 257 isn't a multiple of the 8 sectors that a granularity
    // of 4096 asks for. conventional=2 makes zones 0 and 1 conventional, so the append goes to
    // zone 1.
    static const ZoneRefusal cases[] = {
        {"report past the end", "", kReportT, end + 1, 0, kZoneInvalid},
        {"report at a huge sector", "", kReportT, ~0ull >> 1, 0, kZoneInvalid},
        {"reset past the end", "", kResetT, end, 0, kZoneInvalid},
        {"finish past the end", "", kFinishT, end + kZoneSectors, 0, kZoneInvalid},
        {"open at a huge sector", "", kOpenT, ~0ull, 0, kZoneInvalid},
        {"append past the end", "", kAppendT, end, 512, kZoneInvalid},
        {"append over the end", "", kAppendT, end - 1, 1024, kZoneInvalid},
        {"append to a conventional zone", ",conventional=2", kAppendT, kZoneSectors, 512,
         kZoneInvalid},
        {"append off the granularity", ",granularity=4096", kAppendT, 2 * kZoneSectors + 1, 4096,
         kZoneUnaligned},
        {"append over the largest", ",max-append=8", kAppendT, 0, 8192, kZoneInvalid},
        {"append without appends", ",max-append=0", kAppendT, 0, 512, kUnsupp},
        {"append bigger than the zone", "", kAppendT, 0, 2 * 65536, kZoneInvalid},
    };
    for (const ZoneRefusal &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(boot_zoned(c.disk)) << errors_;
        Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
        Queue q;
        ready(d, q);
        // The in area is large enough for each command, 128 bytes for a report and 8 for the rest,
        // so a refusal can't be due to a short buffer.
        auto r = run(d, q, {{c.type, c.sector, std::vector<uint8_t>(c.out_bytes, 0x77),
                             c.type == kReportT ? 64u + 64 : 8u}});
        EXPECT_EQ(r[0].status, c.status);
        // Nothing moved, and the device still answers.
        auto [count, zones] = report(d, q, 0, 16);
        EXPECT_EQ(count, 16u);
        // A write pointer still at its zone's start shows that the refused command wrote nothing
        // and changed no pointer.
        for (const Zone &z : zones) EXPECT_EQ(z.wp, z.start);
        r = run(d, q, {{kIn, 0, {}, 512}});
        EXPECT_EQ(r[0].status, kOk);
        EXPECT_EQ(r[0].in, std::vector<uint8_t>(512, 0));
        restart();
    }
}

struct ShortArea {
    const char *name;
    uint32_t type;
    uint32_t in_len;
    const char *message;
};

// An in area too small for what the command returns breaks the device,
// and the request still completes with status 3.
TEST_F(VirtioBlkZonedEngine, ShortInAreasBreakTheDevice)
{
    // Each length is below what the command returns: 127 of the 128 bytes for a header and one
    // zone, 4 of the 8 for the sector of an append.
    static const ShortArea cases[] = {
        {"report", kReportT, 127, "in buffer too small for zone report"},
        {"append", kAppendT, 4, "Driver provided input buffer less than size of append_sector"},
    };
    for (const ShortArea &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(boot_zoned("")) << errors_;
        Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
        Queue q;
        ready(d, q);
        // A broken device puts nothing in the used ring: the status byte
        // tells how the request ended.
        uint64_t hdr = d.alloc(16), data = d.alloc(512), in = d.alloc(c.in_len), st = d.alloc(1);
        // One byte is enough for the type, as both are below 256; the sector stays 0.
        std::vector<uint8_t> h(16);
        h[0] = (uint8_t)c.type;
        d.write_bytes(hdr, h);
        d.wr(1, st, 0xff);
        std::vector<virtio_test::Buf> bufs = {{hdr, 16, false}};
        // Only append has data for the device to read, and it must stand before the buffers the
        // device writes.
        if (c.type == kAppendT) bufs.push_back({data, 512, false});
        bufs.push_back({in, c.in_len, true});
        bufs.push_back({st, 1, true});
        d.add_chain(q, bufs);
        d.kick(q);
        EXPECT_TRUE(d.wait_status(virtio_test::kNeedsReset));
        EXPECT_EQ(d.rd(1, st), kZoneInvalid);
        std::string text = stop_engine();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        restart();
    }
}

// An ordinary disk offers no zones and refuses zone commands as unsupported.
TEST_F(VirtioBlkEngine, ZoneCommandsOnAnOrdinaryDiskAreUnsupported)
{
    ASSERT_TRUE(boot("")) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    d.map_bars();
    // The zoned bit is asked for and has to be missing from the result, while the commands below
    // are sent all the same.
    EXPECT_EQ(d.init_modern(kVersion1 | kZonedF), kVersion1);
    Queue q = d.setup_queue(0);
    d.driver_ok();
    auto res = run(d, q,
                   {{kReportT, 0, {}, 128},
                    {kResetT, 0, {}, 0},
                    {kResetAllT, 0, {}, 0},
                    {kAppendT, 0, std::vector<uint8_t>(512, 1), 8}});
    for (const Result &r : res) EXPECT_EQ(r.status, kUnsupp);
    stop_engine();
    // Sector 0 still has its pattern byte 0, so the append's data, all ones, didn't reach the
    // file.
    EXPECT_EQ(image_bytes(0, 1), std::vector<uint8_t>(1, 0));
}

}  // namespace

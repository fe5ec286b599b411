// Random CDBs with random data-out lists into scsi-hd and scsi-cd behind
// virtio-scsi-pci: opcodes across the whole range (the known ones more
// often), LBAs about the end of the medium, transfer and allocation
// lengths from zero to far beyond the buffers, hostile MODE SELECT
// parameter lists, data-in and data-out buffers of any size. Every request
// must complete with a valid response, at most the sense the adapter has
// room for and a residual within the buffer; the device writes nothing
// past the buffer, nothing in the residual's bytes of a GOOD reply, and
// but for reads nothing past the 64 KiB an emulated reply holds; the disks
// keep answering. The stream comes from a seeded generator and never
// depends on the replies, so a seed replays a failure.
//
// ORVIK_SCSI_CDB_FUZZ_SEED=N replays one seed; ORVIK_SCSI_CDB_FUZZ_SECONDS
// keeps drawing new seeds for that long (one seed otherwise).
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>
#include <sstream>

#include "hw/scsi/virtio_scsi_fixture.h"

using namespace virtio_scsi_test;

namespace {

constexpr unsigned kRequestsPerSeed = 1500;
// Buffer room: data-out up to 576 KiB (beyond the 512 KiB WRITE SAME
// buffer), data-in up to 320 KiB (beyond the 128 KiB bounce buffer and the
// 64 KiB emulated replies), each followed by a guard that must stay as it
// was.
constexpr uint32_t kMaxOut = 576 << 10, kMaxIn = 320 << 10, kGuard = 64;
constexpr uint8_t kFill = 0xee;
// The default disks: 8192 blocks of 512 bytes, the CD 1024 of 2048.
constexpr uint64_t kDiskBlocks = kImageSize / 512, kCdBlocks = (2 << 20) / 2048;

const uint8_t kOpcodes[] = {
    0x00, 0x01, 0x03, 0x04, 0x08, 0x0a, 0x0b, 0x12, 0x15, 0x16, 0x17, 0x1a, 0x1b, 0x1d, 0x1e, 0x23, 0x25,
    0x28, 0x2a, 0x2b, 0x2e, 0x2f, 0x35, 0x37, 0x3b, 0x3c, 0x41, 0x42, 0x43, 0x44, 0x46, 0x4a, 0x4c, 0x4d,
    0x51, 0x52, 0x53, 0x55, 0x56, 0x57, 0x5a, 0x5c, 0x5e, 0x5f, 0x7f, 0x88, 0x8a, 0x8e, 0x8f, 0x91, 0x93,
    0x9e, 0x9f, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa8, 0xaa, 0xac, 0xad, 0xae, 0xaf, 0xb6, 0xb9, 0xbb,
    0xbd, 0xbe, 0xbf};

const uint8_t kPages[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x0a, 0x0d, 0x0e,
                          0x1a, 0x1c, 0x2a, 0x31, 0x3f, 0x00};

class ScsiCdbFuzz : public VirtioScsiEngine {
protected:
    std::mt19937_64 rng_;
    uint64_t seed_ = 0;
    unsigned count_ = 0;
    std::deque<std::string> recent_;
    uint64_t hdr_ = 0, out_ = 0, resp_ = 0, in_ = 0;
    // Replies seen: GOOD, CHECK CONDITION, other statuses, refused by the
    // adapter; data-in bytes the devices moved.
    uint64_t good_ = 0, check_ = 0, other_ = 0, refused_ = 0, moved_ = 0;

    uint64_t r(uint64_t n) { return n ? rng_() % n : 0; }
    bool chance(unsigned one_in) { return r(one_in) == 0; }

    // A number of any size, small ones more often.
    uint64_t value()
    {
        switch (r(6)) {
        case 0: return 0;
        case 1: return 1 + r(8);
        case 2: return r(0x100);
        case 3: return r(0x10000);
        case 4: return ~0ull >> r(64);
        default: return rng_();
        }
    }
    // An LBA about the medium's end, at its start or anywhere.
    uint64_t lba(uint64_t blocks)
    {
        switch (r(5)) {
        case 0: return r(16);
        case 1: return blocks - 1 - r(4);
        case 2: return blocks + r(4);
        case 3: return r(blocks);
        default: return value();
        }
    }
    static void be_put(Bytes &b, size_t at, uint64_t v, unsigned n)
    {
        for (unsigned i = 0; i < n && at + i < b.size(); i++) b[at + i] = (uint8_t)(v >> (8 * (n - 1 - i)));
    }

    // A MODE SELECT parameter list: a header of the command's size, block
    // descriptors and pages whose lengths are right, off by some or
    // anything, cut anywhere.
    Bytes mode_list(bool ten)
    {
        Bytes l(ten ? 8 : 4, 0);
        unsigned bd = chance(2) ? 0 : chance(2) ? 8 : chance(2) ? 16 : (unsigned)r(0x40);
        if (ten) {
            be_put(l, 0, chance(3) ? value() : 0, 2);
            l[2] = (uint8_t)(chance(3) ? value() : 0);
            l[4] = (uint8_t)(chance(4) ? r(2) : 0);  // LONGLBA
            be_put(l, 6, chance(4) ? value() : bd, 2);
        } else {
            l[0] = (uint8_t)(chance(3) ? value() : 0);
            l[2] = (uint8_t)(chance(3) ? value() : 0);
            l[3] = (uint8_t)(chance(4) ? value() : bd);
        }
        for (unsigned i = 0; i < bd; i++) l.push_back((uint8_t)(i % 8 == 6 ? 2 : chance(3) ? rng_() : 0));
        for (unsigned n = (unsigned)r(4); n; n--) {
            uint8_t page = chance(6) ? (uint8_t)rng_() : kPages[r(sizeof kPages)];
            bool sub = chance(5);
            unsigned len = chance(3) ? (unsigned)r(sub ? 0x200 : 0x100) : 0x0a + (unsigned)r(0x16);
            l.push_back(page | (sub ? 0x40 : 0));
            if (sub) {
                l.push_back((uint8_t)(chance(2) ? 0 : rng_()));
                l.push_back((uint8_t)(len >> 8));
            }
            l.push_back((uint8_t)len);
            for (unsigned i = 0, m = chance(4) ? (unsigned)r(len + 8) : len; i < m; i++)
                l.push_back((uint8_t)(chance(2) ? 0 : rng_()));
        }
        if (chance(4)) l.resize(r(l.size() + 1));
        return l;
    }

    // The next CDB and its buffers.
    void draw(Bytes *cdb, Bytes *out, uint32_t *in_len, uint64_t blocks, unsigned block_size)
    {
        uint8_t op = chance(3) ? (uint8_t)rng_() : kOpcodes[r(sizeof kOpcodes)];
        static const unsigned sizes[] = {6, 10, 10, 12, 16, 16, 6, 10, 12, 16, 16, 16, 10, 10, 6, 6};
        unsigned size = chance(8) ? 1 + (unsigned)r(kCdb) : sizes[op >> 4];
        cdb->assign(size, 0);
        (*cdb)[0] = op;
        for (unsigned i = 1; i < size; i++) (*cdb)[i] = (uint8_t)(chance(2) ? 0 : chance(2) ? r(8) : rng_());
        uint64_t len = chance(3) ? value() : r(chance(4) ? 300 : 9);
        unsigned g = op >> 5;
        if (g == 0 && size >= 6) {
            be_put(*cdb, 1, lba(blocks) & 0x1fffff, 3);
            (*cdb)[4] = (uint8_t)len;
        } else if ((g == 1 || g == 2) && size >= 10) {
            be_put(*cdb, 2, lba(blocks), 4);
            be_put(*cdb, 7, len, 2);
        } else if (g == 4 && size >= 16) {
            be_put(*cdb, 2, lba(blocks), 8);
            be_put(*cdb, 10, len, 4);
        } else if (g == 5 && size >= 12) {
            be_put(*cdb, 2, lba(blocks), 4);
            be_put(*cdb, 6, len, 4);
        }
        out->clear();
        *in_len = 0;
        if (op == 0x15 || op == 0x55) {
            if (cdb->size() < (op == 0x15 ? 6u : 10u)) cdb->resize(op == 0x15 ? 6 : 10, 0);
            *out = mode_list(op == 0x55);
            if (!chance(4)) (*cdb)[1] |= 0x10;  // PF
            uint64_t plen = chance(4) ? value() : out->size();
            if (op == 0x15)
                (*cdb)[4] = (uint8_t)plen;
            else
                be_put(*cdb, 7, plen, 2);
            return;
        }
        // The direction the command has, or the other, or none.
        bool writes = op == 0x0a || op == 0x2a || op == 0x2e || op == 0x8a || op == 0x8e || op == 0xaa ||
                      op == 0xae || op == 0x41 || op == 0x93 || op == 0x42 || op == 0x3b || op == 0x4c ||
                      op == 0x1d || op == 0x5f || op == 0xa4 || op == 0xb6;
        // What the command would move: blocks for reads and writes, one
        // block for WRITE SAME, bytes otherwise.
        bool in_blocks = op == 0x08 || op == 0x0a || op == 0x28 || op == 0x2a || op == 0x2e || op == 0x88 ||
                         op == 0x8a || op == 0x8e || op == 0xa8 || op == 0xaa || op == 0xae;
        uint64_t want = op == 0x41 || op == 0x93 ? block_size : in_blocks ? len * block_size : len;
        if (g == 0 && in_blocks && len == 0) want = 256 * block_size;
        want = std::min<uint64_t>(want, writes ? kMaxOut : kMaxIn);
        uint32_t any = (uint32_t)(chance(8) ? r(kMaxIn + 1) : r(4097));
        unsigned dir = (unsigned)r(16);
        if (dir < 13) {
            uint32_t n = chance(3) ? any : (uint32_t)want;
            if (writes) {
                out->resize(std::min<uint64_t>(n, kMaxOut));
            } else {
                *in_len = n;
            }
        } else if (dir < 15) {
            if (writes)
                *in_len = any;
            else
                out->resize(any);
        } else if (chance(4)) {
            out->resize(chance(4) ? kMaxOut - r(0x10000) : r(0x10000));
        }
        // Buffers both ways, which the adapter refuses.
        if (chance(24) && *in_len == 0) *in_len = (uint32_t)r(4097);
        if (!out->empty()) {
            if (out->size() <= 4096 || chance(4)) {
                for (auto &b : *out) b = (uint8_t)(chance(2) ? rng_() : 0);
                // UNMAP: a list header and descriptors about the end.
                if (op == 0x42 && out->size() >= 24 && chance(2)) {
                    be_put(*out, 0, chance(3) ? value() : out->size() - 2, 2);
                    be_put(*out, 2, chance(3) ? value() : (out->size() - 8) & ~15u, 2);
                    for (size_t at = 8; at + 16 <= out->size(); at += 16) {
                        be_put(*out, at, lba(blocks), 8);
                        be_put(*out, at + 8, value(), 4);
                    }
                }
            } else {
                std::fill(out->begin(), out->end(), (uint8_t)rng_());
            }
        }
    }

    std::string describe(const Bytes &lun, const Bytes &cdb, size_t out, uint32_t in)
    {
        std::ostringstream s;
        s << "lun " << (int)lun[1] << ":" << (int)lun[3] << " cdb";
        char b[4];
        for (uint8_t c : cdb) {
            snprintf(b, sizeof b, " %02x", c);
            s << b;
        }
        s << " out " << out << " in " << in;
        return s.str();
    }

    std::string context()
    {
        std::ostringstream s;
        s << "seed " << seed_ << " (ORVIK_SCSI_CDB_FUZZ_SEED=" << seed_ << "), request " << count_
          << "; the last requests:";
        for (const std::string &l : recent_) s << "\n  " << l;
        return s.str();
    }

    // One request; false once the engine stopped answering or broke a bound.
    bool one()
    {
        Bytes lun;
        uint64_t blocks = kDiskBlocks;
        unsigned block_size = 512;
        switch (r(16)) {
        case 0: lun = lun_addr(0, 1); break;  // read-only
        case 1: lun = lun_addr(0, 5); break;  // no such LUN: the built-in target
        case 2: case 3: case 4: case 5: case 6: case 7:
            lun = lun_addr(1, 0);
            blocks = kCdBlocks;
            block_size = 2048;
            break;
        default: lun = lun_addr(0, 0); break;
        }
        Bytes cdb, out;
        uint32_t in_len;
        draw(&cdb, &out, &in_len, blocks, block_size);
        recent_.push_back(describe(lun, cdb, out.size(), in_len));
        if (recent_.size() > 8) recent_.pop_front();

        Driver &d = *d_;
        Bytes hdr = lun;
        hdr.resize(19, 0);
        hdr[8] = (uint8_t)count_;  // tag
        Bytes c = cdb;
        c.resize(kCdb, 0);
        hdr.insert(hdr.end(), c.begin(), c.end());
        d.write_bytes(hdr_, hdr);
        std::vector<virtio_test::Buf> bufs = {{hdr_, (uint32_t)hdr.size(), false}};
        if (!out.empty()) {
            d.write_bytes(out_, out);
            bufs.push_back({out_, (uint32_t)out.size(), false});
        }
        d.fill(resp_, 12 + kSense + kGuard, kFill);
        bufs.push_back({resp_, 12 + kSense, true});
        if (in_len) {
            d.fill(in_, in_len + kGuard, kFill);
            bufs.push_back({in_, in_len, true});
        }
        d.add_chain(q_, bufs);
        d.kick(q_);
        auto used = d.wait_used(q_, 1);
        if (used.size() != 1) {
            ADD_FAILURE() << "no reply: " << context() << "\n" << stop_engine();
            return false;
        }
        Bytes rb = d.read_bytes(resp_, 12 + kSense + kGuard);
        if (rb.size() != 12 + kSense + kGuard) {
            ADD_FAILURE() << "the engine stopped answering: " << context() << "\n" << stop_engine();
            return false;
        }
        uint32_t sense_len = rb[0] | rb[1] << 8 | rb[2] << 16 | (uint32_t)rb[3] << 24;
        uint32_t residual = rb[4] | rb[5] << 8 | rb[6] << 16 | (uint32_t)rb[7] << 24;
        uint8_t response = rb[11];
        bool ok = true;
        if (response > 9) ADD_FAILURE() << "response " << (int)response, ok = false;
        if (sense_len > kSense) ADD_FAILURE() << "sense length " << sense_len, ok = false;
        if (residual > std::max<uint64_t>(in_len, out.size())) ADD_FAILURE() << "residual " << residual, ok = false;
        if (Bytes(rb.begin() + 12 + kSense, rb.end()) != Bytes(kGuard, kFill))
            ADD_FAILURE() << "written past the response", ok = false;
        // The residual counts only for GOOD status (it is 0 otherwise; and
        // it counts from the command's length, which the buffer may
        // exceed): then nothing is written in the residual's bytes at the
        // buffer's end (a bounded look), and nothing past 64 KiB but by
        // the reads. The guard after the buffer stays in any case.
        uint8_t op = cdb[0], status = rb[10];
        bool good = response == kOk && status == 0;
        if (in_len && residual <= in_len) {
            uint32_t done = good ? in_len - residual : in_len;
            uint32_t look = std::min<uint32_t>(in_len - done, 4096);
            Bytes tail = d.read_bytes(in_ + done, look + (done + look == in_len ? kGuard : 0));
            if (done + look != in_len) {
                Bytes guard = d.read_bytes(in_ + in_len, kGuard);
                tail.insert(tail.end(), guard.begin(), guard.end());
            }
            if (tail != Bytes(tail.size(), kFill) || tail.size() != look + kGuard)
                ADD_FAILURE() << "written past the " << done << " bytes transferred", ok = false;
            bool read = op == 0x08 || op == 0x28 || op == 0xa8 || op == 0x88;
            if (good && !read && in_len > 65536) {
                Bytes past = d.read_bytes(in_ + 65536, std::min<uint32_t>(in_len - 65536, 4096));
                if (past != Bytes(past.size(), kFill)) ADD_FAILURE() << "a reply beyond 64 KiB", ok = false;
            }
        }
        if (!ok) ADD_FAILURE() << context();
        if (response != kOk)
            refused_++;
        else
            (status == 0 ? good_ : status == 2 ? check_ : other_)++;
        if (good && in_len && residual <= in_len) moved_ += in_len - residual;
        return ok;
    }

    void run(uint64_t seed)
    {
        seed_ = seed;
        rng_.seed(seed);
        recent_.clear();
        setup();
        if (HasFailure()) return;
        hdr_ = d_->alloc(64);
        resp_ = d_->alloc(12 + kSense + kGuard);
        out_ = d_->alloc(kMaxOut, 4096);
        in_ = d_->alloc(kMaxIn + kGuard, 4096);
        for (count_ = 0; count_ < kRequestsPerSeed; count_++) {
            if (!one()) return;
        }
        // Every device still answers.
        for (const Bytes &lun : {lun_addr(0, 0), lun_addr(0, 1), lun_addr(1, 0)}) {
            Reply inq = send(lun, {0x12, 0, 0, 0, 36}, {}, 36);
            EXPECT_EQ(inq.response, kOk) << context();
            EXPECT_EQ(inq.status, 0) << context();
        }
    }
};

TEST_F(ScsiCdbFuzz, DisksSurviveRandomCdbs)
{
    const char *secs = getenv("ORVIK_SCSI_CDB_FUZZ_SECONDS");
    const char *one_seed = getenv("ORVIK_SCSI_CDB_FUZZ_SEED");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs ? atoi(secs) : 0);
    uint64_t seed = one_seed ? strtoull(one_seed, nullptr, 0) : 1;
    unsigned runs = 0;
    for (;;) {
        run(seed);
        if (HasFailure()) return;
        runs++;
        if (one_seed || std::chrono::steady_clock::now() >= until) break;
        seed++;
        restart();
    }
    printf("%u runs of %u requests, seeds from %llu: %llu good, %llu check condition, %llu other status, "
           "%llu refused by the adapter, %llu bytes in\n",
           runs, kRequestsPerSeed, one_seed ? (unsigned long long)strtoull(one_seed, nullptr, 0) : 1ull,
           (unsigned long long)good_, (unsigned long long)check_, (unsigned long long)other_,
           (unsigned long long)refused_, (unsigned long long)moved_);
}

}  // namespace

// The NVMe controller driven as a guest driver would, through the test
// protocol: a Q35 machine with one controller at 00:04.0 over a 1 MiB raw
// disk, the admin queue and one I/O queue pair in guest RAM.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace nvme_ytest {

// This makes 2048 blocks of 512 bytes, so the last valid block is 2047.
constexpr int kDiskBytes = 1 << 20;
constexpr uint64_t kBar = 0xE0000000;
// Bit 31 enables the configuration access and device 4 is 4 << 11 = 0x2000; cfg_write() ORs the
// register offset into the low bits.
constexpr uint32_t kCfg = 0x80002000;  // 00:04.0
constexpr uint64_t kAsq = 0x100000, kAcq = 0x101000;
constexpr uint64_t kIoSq = 0x102000, kIoCq = 0x103000;
constexpr uint64_t kData = 0x200000, kList = 0x280000, kSgl = 0x290000;
constexpr uint64_t kDbs = 0x2A0000, kEis = 0x2A1000;
constexpr uint32_t kAdminEntries = 8, kIoEntries = 4;

// The low byte of k * 13 repeats every 256 bytes, so the block number k >> 9 is added to tell
// neighbouring blocks apart: block 5 starts with 0x5F, block 6 with 0x60.
inline uint8_t disk_byte(size_t k)
{
    return (uint8_t)(k * 13 + 0x5A + (k >> 9));
}

// The test tables fill this by position, so reordering or inserting fields silently changes their
// commands.
struct Cmd {
    uint8_t opc = 0;
    uint8_t flags = 0;
    uint32_t nsid = 0;
    uint64_t mptr = 0;
    uint64_t prp1 = 0, prp2 = 0;
    uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0, cdw14 = 0, cdw15 = 0;
};

// With the phase tag shifted out, bits 0-7 of the status are the code, bits 8-10 the code type and
// bit 14 is "do not retry": 0x4285 is code 0x85 of type 2 with no retry.
struct Cqe {
    uint32_t result;
    uint16_t sq_head, status;  // status without the phase tag
};

// Tests call start_q35(), enable() and create_io_queues() in that order; admin() needs the first
// two and io() all three.
class NvmeYtest : public YtestEngineFixture {
protected:
    std::string disk_path()
    {
        std::string p = dir_ + "/disk.raw";
        std::vector<uint8_t> data(kDiskBytes);
        for (size_t k = 0; k < data.size(); k++) data[k] = disk_byte(k);
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        return p;
    }

    void put64(uint64_t addr, uint64_t v)
    {
        std::vector<uint8_t> b(8);
        for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (8 * i));
        mem_write(addr, b);
    }
    void cfg_write(uint32_t reg, uint32_t val) { pci_cfg_write(kCfg | reg, val); }

    // EXTRA is appended to the controller's device properties, so it must start with a comma. MORE
    // follows the controller on the command line, where further namespaces can attach to it.
    void start_q35(const std::string &extra = "", const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args = {
            "-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off", "-vga", "none",
            "-nodefaults", "-accel", "ytest", "-m", "256",
            "-drive", "file=" + disk_path() + ",format=raw,if=none,id=d0",
            "-device", "nvme,serial=YT-01,drive=d0,addr=04.0" + extra};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(start(args)) << errors_;
        cfg_write(0x10, (uint32_t)kBar);
        cfg_write(0x14, 0);
        // Memory decoding (bit 1) makes the BAR answer and bus mastering (bit 2) lets the
        // controller reach the queues in RAM.
        cfg_write(0x04, 0x0006);
    }

    // Enables the controller with an admin queue pair of kAdminEntries.
    void enable(uint32_t css = 0)
    {
        // Both queue sizes are zero-based: 8 entries give 0x70007.
        out("writel", kBar + 0x24, (kAdminEntries - 1) << 16 | (kAdminEntries - 1));
        out("writeq", kBar + 0x28, kAsq);
        out("writeq", kBar + 0x30, kAcq);
        // Stale entries with phase 1 would look like new completions, so the ring is cleared
        // before the controller starts.
        mem_write(kAcq, std::vector<uint8_t>(16 * kAdminEntries, 0));
        // Entry sizes are powers of two: 6 for 64-byte commands, 4 for 16-byte completions. With
        // CSS 0 the value is 0x460001.
        out("writel", kBar + 0x14, 1 | css << 4 | 6u << 16 | 4u << 20);
        ASSERT_EQ(in("readl", kBar + 0x1C), 1u) << "ready";
        q_ = {};
    }

    // The phase is the tag expected in the next completion; it starts at 1 because the ring starts
    // zeroed.
    struct Queue {
        uint32_t sq_tail = 0, cq_head = 0;
        uint8_t phase = 1;
    };

    std::vector<uint8_t> encode(const Cmd &c, uint16_t cid)
    {
        std::vector<uint8_t> e(64, 0);
        auto p32 = [&](int off, uint32_t v) {
            for (int i = 0; i < 4; i++) e[off + i] = (uint8_t)(v >> (8 * i));
        };
        auto p64 = [&](int off, uint64_t v) {
            p32(off, (uint32_t)v);
            p32(off + 4, (uint32_t)(v >> 32));
        };
        e[0] = c.opc;
        e[1] = c.flags;
        e[2] = (uint8_t)cid;
        e[3] = (uint8_t)(cid >> 8);
        p32(4, c.nsid);
        p64(16, c.mptr);
        p64(24, c.prp1);
        p64(32, c.prp2);
        p32(40, c.cdw10);
        p32(44, c.cdw11);
        p32(48, c.cdw12);
        p32(52, c.cdw13);
        p32(56, c.cdw14);
        p32(60, c.cdw15);
        return e;
    }

    // Places C in queue QID's next slot and rings its doorbell.
    void submit(Queue &q, int qid, uint64_t sq, uint32_t entries, const Cmd &c)
    {
        // The entry must be in memory before the doorbell announces it. Nothing here checks for a
        // full ring; callers keep few commands outstanding.
        mem_write(sq + 64ull * q.sq_tail, encode(c, (uint16_t)(0x100 + q.sq_tail)));
        q.sq_tail = (q.sq_tail + 1) % entries;
        out("writel", kBar + 0x1000 + 8ull * qid, q.sq_tail);
    }

    // Waits for the next completion of queue QID and consumes it.
    bool reap(Queue &q, int qid, uint64_t cq, uint32_t entries, Cqe *out_cqe)
    {
        for (int i = 0; i < 100000; i++) {
            std::vector<uint8_t> e = mem_read(cq + 16ull * q.cq_head, 16);
            uint16_t st = (uint16_t)(e[14] | e[15] << 8);
            if ((st & 1) == q.phase) {
                out_cqe->result = (uint32_t)(e[0] | e[1] << 8 | e[2] << 16 | (uint32_t)e[3] << 24);
                out_cqe->sq_head = (uint16_t)(e[8] | e[9] << 8);
                out_cqe->status = st >> 1;
                q.cq_head = (q.cq_head + 1) % entries;
                // The controller inverts the tag on each pass over the ring, so the expected phase
                // flips when the head wraps to 0.
                if (!q.cq_head) q.phase ^= 1;
                // With shadow doorbells on, the head also goes to guest memory, ahead of the
                // register write. One byte holds it because the rings are far shorter than 256
                // entries.
                if (shadow_) {
                    std::vector<uint8_t> h = {(uint8_t)q.cq_head, 0, 0, 0};
                    mem_write(shadow_ + 8ull * qid + 4, h);
                }
                out("writel", kBar + 0x1004 + 8ull * qid, q.cq_head);
                return true;
            }
        }
        return false;
    }

    // Runs one command to completion. On a timeout the test is marked failed and the returned
    // entry is all zeros.
    Cqe admin(const Cmd &c)
    {
        submit(q_, 0, kAsq, kAdminEntries, c);
        Cqe e{};
        EXPECT_TRUE(reap(q_, 0, kAcq, kAdminEntries, &e)) << "admin opcode " << (int)c.opc;
        return e;
    }

    // The I/O queue pair QID of ENTRIES entries (completions cleared, on
    // vector 0, contiguous); false when the controller refused either.
    bool create_io_queue_pair(uint32_t qid, uint64_t cq_addr, uint64_t sq_addr, uint32_t entries)
    {
        mem_write(cq_addr, std::vector<uint8_t>(16 * entries, 0));
        Cmd cq;
        cq.opc = 0x05;
        cq.prp1 = cq_addr;
        cq.cdw10 = (entries - 1) << 16 | qid;
        cq.cdw11 = 0x3;
        // The completion queue has to exist first, since the submission queue names it in the
        // upper half of cdw11.
        if (admin(cq).status != 0) return false;
        Cmd sq;
        sq.opc = 0x01;
        sq.prp1 = sq_addr;
        sq.cdw10 = (entries - 1) << 16 | qid;
        sq.cdw11 = qid << 16 | 0x1;
        return admin(sq).status == 0;
    }

    // One I/O queue pair (identifier 1) on vector 0.
    void create_io_queues()
    {
        ASSERT_TRUE(create_io_queue_pair(1, kIoCq, kIoSq, kIoEntries));
        io_ = {};
    }

    Cqe io(const Cmd &c)
    {
        submit(io_, 1, kIoSq, kIoEntries, c);
        Cqe e{};
        EXPECT_TRUE(reap(io_, 1, kIoCq, kIoEntries, &e)) << "I/O opcode " << (int)c.opc;
        return e;
    }

    Queue q_, io_;
    uint64_t shadow_ = 0;  // the shadow doorbell buffer, once configured
};

}  // namespace nvme_ytest

// The UFS controller driven as a guest driver would, through the test
// protocol: a Q35 machine with "ufs" at 00:04.0 and logical units over raw
// images, the transfer request list and command descriptors in guest RAM.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

namespace ufs_ytest {

constexpr int kDevfn = 4 << 3;
constexpr uint32_t kBar = 0xE0000000;
constexpr uint64_t kUtrl = 0x100000;  // transfer request list
constexpr uint64_t kUcd = 0x110000;   // command descriptors, 4 KiB per slot
constexpr uint64_t kData = 0x200000;
constexpr uint32_t kRspOff = 0x200, kPrdtOff = 0x400;
constexpr size_t kDisk = 1 << 20;

inline uint8_t disk_byte(size_t k) { return (uint8_t)(k * 11 + 5 + (k >> 12)); }

struct Prd {
    uint64_t addr;
    uint32_t len;
};

// One transfer: the request UPIU and how the descriptor places things.
struct Xfer {
    std::vector<uint8_t> upiu;
    std::vector<Prd> prdt;
    bool intr = true;
    uint64_t ucd = 0;               // 0: the slot's own descriptor
    uint32_t rsp_off = kRspOff;     // bytes
    uint32_t rsp_len = 288;         // bytes
    uint32_t prdt_off = kPrdtOff;   // bytes
    int prdt_count = -1;            // -1: prdt.size()
};

struct Done {
    bool completed = false;
    uint8_t ocs = 0xFF;
    std::vector<uint8_t> rsp;
};

class UfsYtest : public VirtioEngineFixture {
protected:
    std::unique_ptr<virtio_test::Driver> d_;

    std::string image(const std::string &name, size_t size, bool pattern)
    {
        std::string p = dir_ + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        if (pattern) {
            std::vector<uint8_t> data(size);
            for (size_t k = 0; k < size; k++) data[k] = disk_byte(k);
            EXPECT_EQ(write(fd, data.data(), size), (ssize_t)size);
        } else {
            EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
        }
        close(fd);
        return p;
    }
    std::vector<uint8_t> image_bytes(const std::string &name, size_t off, size_t len)
    {
        std::vector<uint8_t> b(len);
        int fd = open((dir_ + "/" + name).c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), len, (off_t)off), (ssize_t)len);
        close(fd);
        return b;
    }

    // Starts the engine with ARGS expecting it to refuse them: waits for it
    // to end and returns everything it printed.
    std::string refused(const std::vector<std::string> &args)
    {
        if (start(args) && conn_ >= 0) {
            char c;
            while (read(conn_, &c, 1) == 1) {
            }
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return stop_engine();
    }

    std::vector<std::string> machine_args(const std::string &ufs_extra, const std::vector<std::string> &more,
                                          bool lu0)
    {
        std::vector<std::string> args = {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off", "-vga", "none",
                                         "-nodefaults", "-accel", "ytest", "-m", "256"};
        if (lu0) {
            args.insert(args.end(), {"-drive", "file=" + image("lu0.raw", kDisk, true) + ",format=raw,if=none,id=d0"});
        }
        args.insert(args.end(), {"-device", "ufs,id=ufs0,addr=04.0" + ufs_extra});
        if (lu0) args.insert(args.end(), {"-device", "ufs-lu,drive=d0,lun=0"});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // Starts Q35 with the controller and, by default, LU 0 over a 1 MiB
    // patterned image. Returns false when the engine refused to start.
    bool boot(const std::string &ufs_extra = "", const std::vector<std::string> &more = {}, bool lu0 = true)
    {
        if (!start(machine_args(ufs_extra, more, lu0))) return false;
        d_.reset(new virtio_test::Driver([this](const std::string &s) { return cmd(s); }, kDevfn));
        d_->cfg_write(0x10, 4, kBar);
        d_->cfg_write(0x04, 2, 0x6);
        return true;
    }
    uint32_t rd(uint32_t off) { return (uint32_t)d_->rd(4, kBar + off); }
    void wr(uint32_t off, uint32_t v) { d_->wr(4, kBar + off, v); }

    // Enables the controller, brings the link up and sets the list base.
    void bring_up()
    {
        wr(0x34, 1);
        wr(0x94, 0);
        wr(0x90, 0x16);
        ASSERT_EQ(rd(0x30) & 0xF, 0xFu);
        wr(0x20, 0xFFFFFFFF);
        wr(0x50, (uint32_t)kUtrl);
        wr(0x54, 0);
    }

    uint64_t ucd_of(uint32_t slot, const Xfer &x) { return x.ucd ? x.ucd : kUcd + 0x1000ull * slot; }

    static std::vector<uint8_t> utrd_of(const Xfer &x, uint64_t ucd)
    {
        std::vector<uint8_t> utrd(32, 0);
        auto p32 = [&](int off, uint32_t v) {
            for (int i = 0; i < 4; i++) utrd[off + i] = (uint8_t)(v >> (8 * i));
        };
        p32(0, x.intr ? 1u << 24 : 0);
        p32(8, 0x0F);  // OCS "invalid" until the controller writes it
        p32(16, (uint32_t)ucd);
        p32(20, (uint32_t)(ucd >> 32));
        p32(24, (x.rsp_off / 4) << 16 | (x.rsp_len / 4));
        uint32_t n = x.prdt_count < 0 ? (uint32_t)x.prdt.size() : (uint32_t)x.prdt_count;
        p32(28, (x.prdt_off / 4) << 16 | n);
        return utrd;
    }

    // Writes X's command descriptor (UPIU and PRDT) at UCD.
    void write_ucd(const Xfer &x, uint64_t ucd)
    {
        if (ucd < 0x10000000) {
            d_->fill(ucd, 0x1000, 0);
            d_->write_bytes(ucd, x.upiu);
            std::vector<uint8_t> prdt;
            for (const Prd &p : x.prdt) {
                for (int i = 0; i < 8; i++) prdt.push_back((uint8_t)(p.addr >> (8 * i)));
                for (int i = 0; i < 4; i++) prdt.push_back(0);
                uint32_t dbc = p.len - 1;
                for (int i = 0; i < 4; i++) prdt.push_back((uint8_t)(dbc >> (8 * i)));
            }
            if (!prdt.empty()) d_->write_bytes(ucd + x.prdt_off, prdt);
        }
    }

    // Places X in SLOT without ringing.
    void place(uint32_t slot, const Xfer &x)
    {
        uint64_t ucd = ucd_of(slot, x);
        d_->write_bytes(kUtrl + 32ull * slot, utrd_of(x, ucd));
        write_ucd(x, ucd);
    }

    // Waits until SLOT's doorbell bit clears. The disk's requests complete
    // on the engine's worker threads, so a loaded host may take many polls:
    // the bound is generous wall time, not a count of polls.
    bool wait_slot(uint32_t slot)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        do {
            if (!(rd(0x58) & (1u << slot))) return true;
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    Done run(uint32_t slot, const Xfer &x)
    {
        place(slot, x);
        wr(0x58, 1u << slot);
        Done d;
        d.completed = wait_slot(slot);
        if (d.completed) {
            d.ocs = d_->read_bytes(kUtrl + 32ull * slot + 8, 1)[0];
            uint64_t ucd = ucd_of(slot, x);
            d.rsp = d_->read_bytes(ucd + x.rsp_off, 288);
        }
        return d;
    }
    Done run(const Xfer &x) { return run(0, x); }
};

// UPIU builders.
inline std::vector<uint8_t> nop_out(uint8_t tag)
{
    std::vector<uint8_t> u(32, 0);
    u[0] = 0x00;
    u[3] = tag;
    return u;
}

inline std::vector<uint8_t> query(uint8_t function, uint8_t opcode, uint8_t idn, uint8_t index = 0,
                                  uint8_t selector = 0, uint16_t length = 0, uint32_t value = 0)
{
    std::vector<uint8_t> u(32, 0);
    u[0] = 0x16;
    u[3] = 0x2A;
    u[5] = function;
    u[12] = opcode;
    u[13] = idn;
    u[14] = index;
    u[15] = selector;
    u[18] = (uint8_t)(length >> 8);
    u[19] = (uint8_t)length;
    for (int i = 0; i < 4; i++) u[20 + i] = (uint8_t)(value >> (24 - 8 * i));
    return u;
}

inline std::vector<uint8_t> command(uint8_t lun, uint32_t expected, const std::vector<uint8_t> &cdb,
                                    uint8_t flags = 0)
{
    std::vector<uint8_t> u(32, 0);
    u[0] = 0x01;
    u[1] = flags;
    u[2] = lun;
    u[3] = 0x11;
    for (int i = 0; i < 4; i++) u[12 + i] = (uint8_t)(expected >> (24 - 8 * i));
    for (size_t i = 0; i < cdb.size() && i < 16; i++) u[16 + i] = cdb[i];
    return u;
}

inline uint32_t be32(const std::vector<uint8_t> &b, size_t off)
{
    return (uint32_t)b[off] << 24 | (uint32_t)b[off + 1] << 16 | (uint32_t)b[off + 2] << 8 | b[off + 3];
}
inline uint16_t be16(const std::vector<uint8_t> &b, size_t off) { return (uint16_t)(b[off] << 8 | b[off + 1]); }

}  // namespace ufs_ytest

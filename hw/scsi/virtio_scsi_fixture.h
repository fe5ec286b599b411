// Test support: virtio-scsi-pci with scsi-hd and scsi-cd driven through the
// test protocol on the i440FX board, as a guest driver sees them: the
// fixture boots the engine, sets the adapter up and sends one CDB at a
// time with its data, returning the response, status, sense and data.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

namespace virtio_scsi_test {

using virtio_test::Driver;
using virtio_test::Queue;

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

inline Bytes lun_addr(int target, int lun)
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
    // The board and the adapter at 00:04.0; the disks come after.
    std::vector<std::string> board_args(const std::vector<std::string> &disks)
    {
        std::vector<std::string> a = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                                      "-accel", "ytest", "-vga", "none", "-nodefaults",
                                      "-device", "virtio-scsi-pci,id=scsi,addr=4"};
        a.insert(a.end(), disks.begin(), disks.end());
        return a;
    }
    // scsi-hd at 0:0 (serial "hd0") and 0:1, scsi-cd at 1:0 with a 2 MiB
    // medium.
    bool boot()
    {
        image_ = dir_ + "/disk.raw";
        iso_ = dir_ + "/cd.iso";
        make_file(image_, kImageSize, 0);
        make_file(iso_, 2 << 20, 0x40);
        return start(board_args({"-drive", "file=" + image_ + ",if=none,id=d0,format=raw,discard=unmap",
                                 "-drive", "file=" + iso_ + ",if=none,id=cd0,format=raw,media=cdrom,readonly=on",
                                 "-drive", "file=" + dir_ + "/disk.raw,if=none,id=d1,format=raw,readonly=on",
                                 "-device", "scsi-hd,bus=scsi.0,scsi-id=0,lun=0,drive=d0,serial=hd0",
                                 "-device", "scsi-hd,bus=scsi.0,scsi-id=0,lun=1,drive=d1,share-rw=on",
                                 "-device", "scsi-cd,bus=scsi.0,scsi-id=1,lun=0,drive=cd0"}));
    }

    std::unique_ptr<Driver> d_;
    Queue q_;

    // Boots the default disks (or ARGS, the whole command line) and sets
    // the adapter up with its three queues.
    void setup(const std::vector<std::string> &args = {})
    {
        ASSERT_TRUE(args.empty() ? boot() : start(args)) << errors_;
        d_.reset(new Driver([this](const std::string &s) { return cmd(s); }, kDevfn));
        d_->map_bars();
        d_->init_modern(kVersion1 | kHotplug | kChange);
        d_->setup_queue(0);
        d_->setup_queue(1);
        q_ = d_->setup_queue(2);
        d_->driver_ok();
    }

    // A request on the command queue whose reply is still to come.
    struct Pending {
        uint64_t resp = 0, in = 0;
        uint32_t in_len = 0;
    };
    Pending submit(const Bytes &lun, Bytes cdb, const Bytes &out = {}, uint32_t in_len = 0, bool both = false)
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
        Pending p;
        p.resp = d.alloc(12 + kSense);
        d.fill(p.resp, 12 + kSense, 0xee);
        bufs.push_back({p.resp, 12 + kSense, true});
        p.in_len = in_len;
        if (in_len) {
            p.in = d.alloc(in_len);
            d.fill(p.in, in_len, 0xee);
            bufs.push_back({p.in, in_len, true});
        }
        if (both) {
            uint64_t a = d.alloc(16);
            bufs.insert(bufs.begin() + 1, {a, 16, false});
        }
        d.add_chain(q_, bufs);
        d.kick(q_);
        return p;
    }
    // The reply of P once the device has returned its chain.
    Reply collect(const Pending &p)
    {
        Driver &d = *d_;
        auto used = d.wait_used(q_, 1);
        Reply r;
        EXPECT_EQ(used.size(), 1u);
        Bytes rb = d.read_bytes(p.resp, 12 + kSense);
        r.sense_len = rb[0] | rb[1] << 8 | rb[2] << 16 | (uint32_t)rb[3] << 24;
        r.residual = rb[4] | rb[5] << 8 | rb[6] << 16 | (uint32_t)rb[7] << 24;
        r.status = rb[10];
        r.response = rb[11];
        if (r.sense_len <= kSense) r.sense.assign(rb.begin() + 12, rb.begin() + 12 + r.sense_len);
        if (p.in_len) r.data = d.read_bytes(p.in, p.in_len);
        return r;
    }
    Reply send(const Bytes &lun, Bytes cdb, const Bytes &out = {}, uint32_t in_len = 0, bool both = false)
    {
        return collect(submit(lun, cdb, out, in_len, both));
    }
    // Takes the power-on unit attention of a device away.
    void clear_ua(const Bytes &lun)
    {
        for (int i = 0; i < 3; i++) {
            if (send(lun, {0x00}).status == 0) return;
        }
    }
};

}  // namespace virtio_scsi_test

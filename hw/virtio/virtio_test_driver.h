// Test support: a small virtio driver that runs in the test, not in a guest.
// It reaches the device through the engine's test protocol (`-accel ytest`):
// PCI configuration through ports 0xCF8/0xCFC, BARs it programs itself,
// rings it writes into guest RAM. Split and packed rings, direct and
// indirect chains, modern (capabilities in BAR 4) and legacy (I/O BAR 0).
//
// Usage: give it a function that sends one test-protocol command and
// returns the reply (YtestEngineFixture::cmd), the device's slot, then
// call init_modern() or init_legacy() and setup_queue().
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace virtio_test {

constexpr uint16_t kDescNext = 1, kDescWrite = 2, kDescIndirect = 4;
constexpr uint16_t kPackedAvail = 1 << 7, kPackedUsed = 1 << 15;
constexpr uint8_t kAck = 1, kDriver = 2, kDriverOk = 4, kFeaturesOk = 8, kNeedsReset = 0x40;

// One buffer of a chain: guest address, length, device-writable or not.
struct Buf {
    uint64_t addr;
    uint32_t len;
    bool write;
};

struct Queue {
    unsigned index = 0;
    unsigned size = 0;
    uint64_t desc = 0, avail = 0, used = 0;
    // split
    uint16_t avail_idx = 0;
    uint16_t last_used = 0;
    unsigned free_head = 0;
    // packed
    bool packed = false;
    unsigned next_avail = 0;
    bool avail_wrap = true;
    unsigned next_used = 0;
    bool used_wrap = true;
    std::map<uint16_t, unsigned> chain_len;  // packed: descriptors per buffer id
};

class Driver {
public:
    using Cmd = std::function<std::string(const std::string &)>;

    Driver(Cmd cmd, int devfn, int bus = 0) : cmd_(std::move(cmd)), devfn_(devfn), bus_(bus) {}

    // --- raw access ---
    static std::string hex(uint64_t v)
    {
        char b[32];
        snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
        return b;
    }
    static uint64_t reply_value(const std::string &r)
    {
        if (r.rfind("OK ", 0) != 0) return ~0ull;
        return strtoull(r.c_str() + 3, nullptr, 16);
    }
    void wr(int size, uint64_t addr, uint64_t v)
    {
        static const char *n[] = {"", "writeb", "writew", "", "writel", "", "", "", "writeq"};
        cmd_(std::string(n[size]) + " " + hex(addr) + " " + hex(v));
    }
    uint64_t rd(int size, uint64_t addr)
    {
        static const char *n[] = {"", "readb", "readw", "", "readl", "", "", "", "readq"};
        return reply_value(cmd_(std::string(n[size]) + " " + hex(addr)));
    }
    void out(int size, uint16_t port, uint32_t v)
    {
        static const char *n[] = {"", "outb", "outw", "", "outl"};
        cmd_(std::string(n[size]) + " " + hex(port) + " " + hex(v));
    }
    uint32_t in(int size, uint16_t port)
    {
        static const char *n[] = {"", "inb", "inw", "", "inl"};
        return (uint32_t)reply_value(cmd_(std::string(n[size]) + " " + hex(port)));
    }
    void write_bytes(uint64_t addr, const std::vector<uint8_t> &data)
    {
        std::string h = "0x";
        char b[3];
        for (uint8_t c : data) {
            snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        cmd_("write " + hex(addr) + " " + std::to_string(data.size()) + " " + h);
    }
    std::vector<uint8_t> read_bytes(uint64_t addr, size_t len)
    {
        std::string r = cmd_("read " + hex(addr) + " " + std::to_string(len));
        std::vector<uint8_t> out;
        if (r.rfind("OK 0x", 0) != 0) return out;
        for (size_t i = 5; i + 1 < r.size(); i += 2) {
            out.push_back((uint8_t)strtoul(r.substr(i, 2).c_str(), nullptr, 16));
        }
        return out;
    }
    void fill(uint64_t addr, size_t len, uint8_t v)
    {
        cmd_("memset " + hex(addr) + " " + std::to_string(len) + " " + hex(v));
    }

    // --- PCI configuration ---
    void cfg_select(int reg)
    {
        out(4, 0xcf8, 0x80000000u | bus_ << 16 | devfn_ << 8 | (reg & 0xfc));
    }
    uint32_t cfg_read(int reg, int size)
    {
        cfg_select(reg);
        return in(size, (uint16_t)(0xcfc + (reg & 3)));
    }
    void cfg_write(int reg, int size, uint32_t v)
    {
        cfg_select(reg);
        out(size, (uint16_t)(0xcfc + (reg & 3)), v);
    }

    // Places the BARs (I/O BAR 0, MSI-X BAR 1, 64-bit BAR 4) and enables
    // decoding and bus mastering.
    void map_bars(uint16_t io_base = 0xc000, uint32_t msix_base = 0xfebf0000,
                  uint64_t mem_base = 0xfe000000)
    {
        io_base_ = io_base;
        msix_base_ = msix_base;
        mem_base_ = mem_base;
        cfg_write(0x10, 4, io_base);
        cfg_write(0x14, 4, msix_base);
        cfg_write(0x20, 4, (uint32_t)mem_base);
        cfg_write(0x24, 4, (uint32_t)(mem_base >> 32));
        cfg_write(0x04, 2, 0x7);
        // Vendor capabilities of the modern layout.
        unsigned pos = cfg_read(0x34, 1);
        for (int guard = 0; pos && guard < 48; guard++) {
            unsigned id = cfg_read(pos, 1);
            if (id == 0x09) {
                unsigned type = cfg_read(pos + 3, 1);
                uint32_t off = cfg_read(pos + 8, 4);
                if (type == 1) common_ = off;
                if (type == 3) isr_ = off;
                if (type == 4) device_ = off;
                if (type == 2) {
                    notify_ = off;
                    notify_mult_ = cfg_read(pos + 16, 4);
                }
                if (type == 5) cfg_cap_ = pos;
            }
            if (id == 0x11) msix_cap_ = pos;
            pos = cfg_read(pos + 1, 1);
        }
    }

    // --- modern registers ---
    uint64_t common(unsigned off) const { return mem_base_ + common_ + off; }
    uint64_t device_cfg(unsigned off) const { return mem_base_ + device_ + off; }
    uint8_t status() { return legacy_ ? (uint8_t)in(1, io_base_ + 18) : (uint8_t)rd(1, common(20)); }
    void set_status(uint8_t s)
    {
        if (legacy_) {
            out(1, io_base_ + 18, s);
        } else {
            wr(1, common(20), s);
        }
    }
    uint8_t isr() { return legacy_ ? (uint8_t)in(1, io_base_ + 19) : (uint8_t)rd(1, mem_base_ + isr_); }
    uint64_t device_features()
    {
        if (legacy_) return in(4, io_base_);
        wr(4, common(0), 0);
        uint64_t lo = rd(4, common(4));
        wr(4, common(0), 1);
        uint64_t hi = rd(4, common(4));
        return hi << 32 | lo;
    }

    // Reset, negotiate `want` (masked by what the device offers), FEATURES_OK.
    // Returns the accepted features.
    uint64_t init_modern(uint64_t want)
    {
        legacy_ = false;
        set_status(0);
        set_status(kAck);
        set_status(kAck | kDriver);
        uint64_t f = device_features() & want;
        wr(4, common(8), 0);
        wr(4, common(12), (uint32_t)f);
        wr(4, common(8), 1);
        wr(4, common(12), (uint32_t)(f >> 32));
        set_status(kAck | kDriver | kFeaturesOk);
        features_ = f;
        return f;
    }
    uint64_t init_legacy(uint32_t want)
    {
        legacy_ = true;
        set_status(0);
        set_status(kAck);
        set_status(kAck | kDriver);
        uint32_t f = (uint32_t)device_features() & want;
        out(4, io_base_ + 4, f);
        features_ = f;
        return f;
    }
    // Waits until the status has `bits` (see wait_used for the bound).
    bool wait_status(uint8_t bits, long tries = 5000000)
    {
        for (long t = 0; t < tries; t++) {
            if ((status() & bits) == bits) return true;
        }
        return false;
    }
    void driver_ok() { set_status(status() | kDriverOk); }
    bool has(unsigned bit) const { return (features_ >> bit) & 1; }

    // Guest memory for rings and buffers (a bump allocator from 1 MiB).
    uint64_t alloc(size_t len, size_t align = 16)
    {
        next_mem_ = (next_mem_ + align - 1) & ~(uint64_t)(align - 1);
        uint64_t a = next_mem_;
        next_mem_ += len;
        return a;
    }

    // Sets queue `index` up with `size` entries (0: the device's size).
    Queue setup_queue(unsigned index, unsigned size = 0)
    {
        Queue q;
        q.index = index;
        q.packed = has(34);
        if (legacy_) {
            out(2, io_base_ + 14, index);
            q.size = in(2, io_base_ + 12);
            q.desc = alloc(16 * q.size + 6 + 2 * q.size + 4096 + 6 + 8 * q.size, 4096);
            fill(q.desc, 16 * q.size + 6 + 2 * q.size + 4096 + 6 + 8 * q.size, 0);
            q.avail = q.desc + 16 * q.size;
            q.used = (q.avail + 6 + 2 * q.size + 4095) & ~4095ull;
            out(4, io_base_ + 8, (uint32_t)(q.desc >> 12));
            return q;
        }
        wr(2, common(22), index);
        q.size = size ? size : (unsigned)rd(2, common(24));
        wr(2, common(24), q.size);
        q.desc = alloc(16 * q.size, 16);
        q.avail = alloc(q.packed ? 4 : 6 + 2 * q.size, 4);
        q.used = alloc(q.packed ? 4 : 6 + 8 * q.size, 4);
        fill(q.desc, 16 * q.size, 0);
        fill(q.avail, q.packed ? 4 : 6 + 2 * q.size, 0);
        fill(q.used, q.packed ? 4 : 6 + 8 * q.size, 0);
        wr(4, common(32), (uint32_t)q.desc);
        wr(4, common(36), (uint32_t)(q.desc >> 32));
        wr(4, common(40), (uint32_t)q.avail);
        wr(4, common(44), (uint32_t)(q.avail >> 32));
        wr(4, common(48), (uint32_t)q.used);
        wr(4, common(52), (uint32_t)(q.used >> 32));
        wr(2, common(28), 1);
        return q;
    }

    // Writes one 16-byte descriptor (split: next index; packed: buffer id).
    void write_desc(uint64_t table, unsigned i, uint64_t addr, uint32_t len, uint16_t flags,
                    uint16_t next_or_id)
    {
        std::vector<uint8_t> d(16);
        for (int k = 0; k < 8; k++) d[k] = (uint8_t)(addr >> (8 * k));
        for (int k = 0; k < 4; k++) d[8 + k] = (uint8_t)(len >> (8 * k));
        d[12] = (uint8_t)(next_or_id & 0xff);
        d[13] = (uint8_t)(next_or_id >> 8);
        d[14] = (uint8_t)flags;
        d[15] = (uint8_t)(flags >> 8);
        // Split rings: flags at 12, next at 14. Packed: id at 12, flags at 14.
        if (!packed_layout_) {
            d[12] = (uint8_t)flags;
            d[13] = (uint8_t)(flags >> 8);
            d[14] = (uint8_t)(next_or_id & 0xff);
            d[15] = (uint8_t)(next_or_id >> 8);
        }
        write_bytes(table + 16 * i, d);
    }

    // Split ring: puts `head` into the available ring (without kicking).
    void split_publish(Queue &q, uint16_t head)
    {
        wr(2, q.avail + 4 + 2 * (q.avail_idx % q.size), head);
        q.avail_idx++;
        wr(2, q.avail + 2, q.avail_idx);
    }

    // Adds a direct chain and returns its head (split) or buffer id (packed).
    unsigned add_chain(Queue &q, const std::vector<Buf> &bufs, uint16_t id = 0)
    {
        packed_layout_ = q.packed;
        if (q.packed) {
            unsigned first = q.next_avail;
            bool first_wrap = q.avail_wrap;
            uint16_t first_flags = 0;
            for (size_t k = 0; k < bufs.size(); k++) {
                uint16_t f = (bufs[k].write ? kDescWrite : 0) | (k + 1 < bufs.size() ? kDescNext : 0);
                f |= q.avail_wrap ? kPackedAvail : kPackedUsed;
                if (k == 0) {
                    first_flags = f;
                    // The head's flags are written last, making the chain visible.
                    write_desc(q.desc, q.next_avail, bufs[k].addr, bufs[k].len,
                               (uint16_t)(f ^ (kPackedAvail | kPackedUsed)), id);
                } else {
                    write_desc(q.desc, q.next_avail, bufs[k].addr, bufs[k].len, f, id);
                }
                if (++q.next_avail == q.size) {
                    q.next_avail = 0;
                    q.avail_wrap = !q.avail_wrap;
                }
            }
            (void)first_wrap;
            q.chain_len[id] = (unsigned)bufs.size();
            wr(2, q.desc + 16 * first + 14, first_flags);
            return id;
        }
        unsigned head = q.free_head;
        for (size_t k = 0; k < bufs.size(); k++) {
            unsigned i = (head + k) % q.size;
            uint16_t f = (bufs[k].write ? kDescWrite : 0) | (k + 1 < bufs.size() ? kDescNext : 0);
            write_desc(q.desc, i, bufs[k].addr, bufs[k].len, f, (uint16_t)((i + 1) % q.size));
        }
        q.free_head = (head + (unsigned)bufs.size()) % q.size;
        split_publish(q, (uint16_t)head);
        return head;
    }

    // Adds an indirect chain: the table goes to guest memory.
    unsigned add_indirect(Queue &q, const std::vector<Buf> &bufs, uint16_t id = 0)
    {
        packed_layout_ = q.packed;
        uint64_t table = alloc(16 * bufs.size(), 16);
        for (size_t k = 0; k < bufs.size(); k++) {
            uint16_t f = (bufs[k].write ? kDescWrite : 0);
            if (!q.packed && k + 1 < bufs.size()) f |= kDescNext;
            write_desc(table, (unsigned)k, bufs[k].addr, bufs[k].len, f, (uint16_t)(k + 1));
        }
        if (q.packed) {
            uint16_t f = kDescIndirect | (q.avail_wrap ? kPackedAvail : kPackedUsed);
            write_desc(q.desc, q.next_avail, table, (uint32_t)(16 * bufs.size()), f, id);
            if (++q.next_avail == q.size) {
                q.next_avail = 0;
                q.avail_wrap = !q.avail_wrap;
            }
            return id;
        }
        unsigned head = q.free_head;
        write_desc(q.desc, head, table, (uint32_t)(16 * bufs.size()), kDescIndirect, 0);
        q.free_head = (head + 1) % q.size;
        split_publish(q, (uint16_t)head);
        return head;
    }

    void kick(const Queue &q)
    {
        if (legacy_) {
            out(2, io_base_ + 16, q.index);
        } else {
            wr(2, mem_base_ + notify_ + (uint64_t)notify_mult_ * q.index, q.index);
        }
    }

    struct Used {
        uint32_t id;
        uint32_t len;
    };

    // Used entries published since the last call (split or packed).
    std::vector<Used> take_used(Queue &q)
    {
        std::vector<Used> out;
        if (q.packed) {
            for (unsigned guard = 0; guard < q.size; guard++) {
                uint64_t d = q.desc + 16 * q.next_used;
                uint16_t flags = (uint16_t)rd(2, d + 14);
                bool avail = flags & kPackedAvail, used = flags & kPackedUsed;
                if (avail != used || used != q.used_wrap) break;
                uint16_t id = (uint16_t)rd(2, d + 12);
                out.push_back({id, (uint32_t)rd(4, d + 8)});
                // One used descriptor stands for its whole chain.
                auto it = q.chain_len.find(id);
                q.next_used += it == q.chain_len.end() ? 1 : it->second;
                if (q.next_used >= q.size) {
                    q.next_used -= q.size;
                    q.used_wrap = !q.used_wrap;
                }
            }
            return out;
        }
        uint16_t idx = (uint16_t)rd(2, q.used + 2);
        while (q.last_used != idx) {
            uint64_t e = q.used + 4 + 8 * (q.last_used % q.size);
            out.push_back({(uint32_t)rd(4, e), (uint32_t)rd(4, e + 4)});
            q.last_used++;
        }
        return out;
    }

    // Waits until `count` used entries are there, polling the ring through
    // the protocol: ioeventfd kicks and block requests complete in the
    // engine's main loop after the notify write. The bound only stops a
    // device that never answers.
    std::vector<Used> wait_used(Queue &q, size_t count, long tries = 5000000)
    {
        std::vector<Used> all;
        for (long t = 0; t < tries && all.size() < count; t++) {
            auto got = take_used(q);
            all.insert(all.end(), got.begin(), got.end());
        }
        return all;
    }

    // MSI-X: vector `v` writes `data` to guest RAM at `addr` when it fires.
    void msix_enable_to_ram(unsigned v, uint64_t addr, uint32_t data)
    {
        uint64_t e = msix_base_ + 16 * v;
        wr(4, e, (uint32_t)addr);
        wr(4, e + 4, (uint32_t)(addr >> 32));
        wr(4, e + 8, data);
        wr(4, e + 12, 0);
        uint32_t ctl = cfg_read(msix_cap_ + 2, 2);
        cfg_write(msix_cap_ + 2, 2, ctl | 0x8000);
    }
    void set_queue_vector(const Queue &q, uint16_t v)
    {
        wr(2, common(22), q.index);
        wr(2, common(26), v);
    }
    uint16_t queue_vector(const Queue &q)
    {
        wr(2, common(22), q.index);
        return (uint16_t)rd(2, common(26));
    }

    uint16_t io_base_ = 0xc000;
    uint32_t msix_base_ = 0xfebf0000;
    uint64_t mem_base_ = 0xfe000000;
    uint32_t common_ = 0, isr_ = 0, device_ = 0, notify_ = 0, notify_mult_ = 0;
    unsigned cfg_cap_ = 0, msix_cap_ = 0;
    bool legacy_ = false;
    uint64_t features_ = 0;

private:
    Cmd cmd_;
    int devfn_, bus_;
    uint64_t next_mem_ = 0x100000;
    bool packed_layout_ = false;
};

}  // namespace virtio_test

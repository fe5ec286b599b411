// Test helpers of the DMA controller tests: both controllers (with high
// page registers) on the test ISA bus over 18 MiB of guest RAM at address
// 0, port helpers that program a channel as a guest does, and a recording
// channel handler.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "hw/dma/i8257.h"
#include "hw/isa/isa-test-bus.h"
#include "system/ioport.h"
#include "system/physmem.h"
#include "util/loop_test_helpers.h"

inline constexpr uint64_t kTestRamSize = 18 << 20;

inline I8257State *test_dma[2];

// Port of register n (0-7 channel registers, 8-15 control) of the
// controller serving channel nchan.
inline uint32_t dma_port(int nchan, int n)
{
    return nchan < 4 ? (uint32_t)n : 0xc0u + 2u * (uint32_t)n;
}

// Page register ports of channels 0-7; the high page at 0x400 above.
inline constexpr uint32_t kPagePort[8] = {0x87, 0x83, 0x81, 0x82, 0x8f, 0x8b, 0x89, 0x8a};

inline I8257State *dma_of(int nchan) { return test_dma[nchan < 4 ? 0 : 1]; }
inline IsaDma *isadma_of(int nchan) { return ISADMA(dma_of(nchan)); }
inline IsaDmaClass *dma_class(int nchan) { return ISADMA_GET_CLASS(isadma_of(nchan)); }

// Programs a channel masked: mode (the channel bits are added), address
// and count in transfer units, page and high page.
inline void dma_program(int nchan, uint8_t mode, uint16_t addr, uint16_t count, uint8_t page,
                        uint8_t pageh = 0)
{
    int ch = nchan & 3;
    cpu_outb(dma_port(nchan, 10), (uint8_t)(4 | ch));
    cpu_outb(dma_port(nchan, 12), 0);
    cpu_outb(dma_port(nchan, 11), (uint8_t)(mode | ch));
    cpu_outb(dma_port(nchan, 2 * ch), addr & 0xff);
    cpu_outb(dma_port(nchan, 2 * ch), addr >> 8);
    cpu_outb(dma_port(nchan, 2 * ch + 1), count & 0xff);
    cpu_outb(dma_port(nchan, 2 * ch + 1), count >> 8);
    cpu_outb(kPagePort[nchan], page);
    if (nchan == 6) {
        // 0x489 is also controller 1's last high page port.
        dma_of(6)->regs[2].pageh = pageh;
    } else {
        cpu_outb(kPagePort[nchan] + 0x400, pageh);
    }
}

inline void dma_unmask(int nchan) { cpu_outb(dma_port(nchan, 10), (uint8_t)(nchan & 3)); }

// A 16-bit register read through the flip-flop, low byte first.
inline uint16_t dma_read16(int nchan, int n)
{
    cpu_outb(dma_port(nchan, 12), 0);
    uint16_t lo = cpu_inb(dma_port(nchan, n));
    return (uint16_t)(lo | cpu_inb(dma_port(nchan, n)) << 8);
}
inline uint16_t dma_addr_reg(int nchan) { return dma_read16(nchan, 2 * (nchan & 3)); }
inline uint16_t dma_count_reg(int nchan) { return dma_read16(nchan, 2 * (nchan & 3) + 1); }

// One round of the main loop's bottom halves.
inline void dma_bh_round() { aio_bh_poll(yavo_get_aio_context()); }

// A device on a channel: each call moves up to `chunk` bytes (a pattern
// byte (seed + position) into memory, or memory into `read`), records the
// call and, at the end of the transfer, releases the request when
// `release_at_end`, or starts over when `wrap` (auto-initialisation).
struct TestDev {
    int nchan = 0;
    int chunk = 1 << 30;
    bool to_memory = true;
    bool release_at_end = true;
    bool wrap = false;
    uint8_t seed = 0x40;
    std::vector<uint8_t> read;
    struct Call {
        int nchan, pos, len;
    };
    std::vector<Call> calls;
    int depth = 0, max_depth = 0;

    static int handler(void *opaque, int nchan, int pos, int len)
    {
        TestDev *t = (TestDev *)opaque;
        t->calls.push_back({nchan, pos, len});
        t->max_depth = std::max(t->max_depth, ++t->depth);
        IsaDmaClass *k = dma_class(t->nchan);
        int n = std::min(t->chunk, len - pos);
        if (n > 0) {
            std::vector<uint8_t> buf(n);
            if (t->to_memory) {
                for (int i = 0; i < n; i++) {
                    buf[i] = (uint8_t)(t->seed + pos + i);
                }
                std::vector<uint8_t> copy = buf;
                EXPECT_EQ(k->write_memory(isadma_of(t->nchan), nchan, buf.data(), pos, n), n);
                EXPECT_EQ(buf, copy) << "the device's buffer was altered";
            } else {
                EXPECT_EQ(k->read_memory(isadma_of(t->nchan), nchan, buf.data(), pos, n), n);
                t->read.insert(t->read.end(), buf.begin(), buf.end());
            }
            pos += n;
        }
        if (pos >= len) {
            if (t->wrap) {
                pos = 0;
            } else if (t->release_at_end) {
                k->release_DREQ(isadma_of(t->nchan), nchan);
            }
        }
        t->depth--;
        return pos;
    }

    void attach(int chan)
    {
        nchan = chan;
        dma_class(chan)->register_channel(isadma_of(chan), chan, handler, this);
    }
    void hold() { dma_class(nchan)->hold_DREQ(isadma_of(nchan), nchan); }
    void release() { dma_class(nchan)->release_DREQ(isadma_of(nchan), nchan); }
};

inline uint8_t guest_byte(hwaddr a)
{
    uint8_t v = 0;
    address_space_read(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, &v, 1);
    return v;
}

inline void guest_fill(hwaddr a, uint8_t c, hwaddr len)
{
    address_space_set(&address_space_memory, a, c, len, MEMTXATTRS_UNSPECIFIED);
}

// A device that moves nothing.
inline int test_idle_handler(void *, int, int pos, int) { return pos; }

// Both controllers, reset, every channel back on the placeholder handler
// (a TestDev attaches its own), no request held and no round pending.
class I8257Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        bql_lock();
        IsaBus *bus = test_isa_bus();
        if (!test_dma[0]) {
            test_main_ctx();
            MemoryRegion *ram = g_new0(MemoryRegion, 1);
            ASSERT_TRUE(memory_region_init_ram(ram, nullptr, "dma-test-ram", kTestRamSize,
                                               &error_abort));
            memory_region_add_subregion(get_system_memory(), 0, ram);
            i8257_dma_init(test_machine_tree(), bus, true);
            test_dma[0] = I8257(isa_bus_get_dma(bus, 0));
            test_dma[1] = I8257(isa_bus_get_dma(bus, 4));
        }
        for (int c = 0; c < 8; c++) {
            // Unregistered: the placeholder; its request is withdrawn.
            dma_class(c)->register_channel(isadma_of(c), c, test_idle_handler, nullptr);
            dma_class(c)->release_DREQ(isadma_of(c), c);
        }
        for (I8257State *d : test_dma) {
            device_cold_reset(DEVICE(d));
            for (I8257Channel &r : d->regs) {
                r = I8257Channel{{0, 0}, {0, 0}, 0, 0, 0, 0, 0, test_idle_handler, nullptr};
            }
        }
        test_drain(yavo_get_aio_context());
        dma_bh_round();
    }
    void TearDown() override
    {
        for (int c = 0; c < 8; c++) {
            dma_class(c)->register_channel(isadma_of(c), c, test_idle_handler, nullptr);
        }
        bql_unlock();
    }
};

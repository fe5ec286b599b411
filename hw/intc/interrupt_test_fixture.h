// Test fixture for interrupt sources driven through their MMIO windows:
// system memory, a virtual clock the test moves, a catcher of the MSI
// writes that land in the local APIC window, and recorders for interrupt
// lines. Everything runs under the big lock, as the main loop does.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "hw/core/irq.h"
#include "hw/core/sysbus.h"
#include "hw/core/test-machine-tree.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/cpus-clock.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/rcu.h"
#include "util/timer.h"

struct MsiWrite {
    uint64_t addr;
    uint32_t data;
    bool operator==(const MsiWrite &o) const { return addr == o.addr && data == o.data; }
};

// One interrupt line's history: its level and the number of rising edges.
struct LineRecord {
    int level = 0;
    int raises = 0;
};

class InterruptDeviceTest : public ::testing::Test {
protected:
    static inline int64_t clock_ns;
    static int64_t get_clock() { return clock_ns; }
    static void set_clock(int64_t t) { clock_ns = t; }
    static inline const CpusClockOps clock_ops = {get_clock, set_clock};

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        if (!yavo_get_aio_context()) yavo_init_main_loop(&error_abort);
        bql_lock();
        if (!get_system_memory()) machine_memory_init();
        test_machine_tree();
        clock_ns = 0;
        cpus_set_clock_ops(&clock_ops);
        yavo_clock_enable(YAVO_CLOCK_VIRTUAL, true);
        memory_region_init_io(&msi_window_, nullptr, &msi_ops, this, "test-msi-window", 0x100000);
        memory_region_add_subregion(get_system_memory(), 0xFEE00000, &msi_window_);
        lines_ = yavo_allocate_irqs(record_line, records_, kLines);
    }

    void TearDown() override
    {
        for (DeviceState *dev : devices_) object_unparent(OBJECT(dev));
        memory_region_del_subregion(get_system_memory(), &msi_window_);
        if (OBJECT(&msi_window_)->parent) {
            object_unparent(OBJECT(&msi_window_));
        } else {
            object_unref(OBJECT(&msi_window_));
        }
        yavo_free_irqs(lines_, kLines);
        yavo_clock_enable(YAVO_CLOCK_VIRTUAL, false);
        cpus_set_clock_ops(nullptr);
        bql_unlock();
        drain_call_rcu();
    }

    // Realizes a system-bus device, maps its window 0 at BASE and, unless
    // the caller still has lines to connect, resets it.
    DeviceState *realize(DeviceState *dev, hwaddr base, bool reset = true)
    {
        EXPECT_TRUE(sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort));
        sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, base);
        if (reset) device_cold_reset(dev);
        devices_.push_back(dev);
        return dev;
    }

    // Moves the virtual clock to T, running the timers due on the way.
    void run_until(int64_t t) { yavo_clock_advance_virtual_time(t); }
    int64_t now() const { return clock_ns; }

    static uint32_t rd32(hwaddr a) { return address_space_ldl_le(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, nullptr); }
    static uint64_t rd64(hwaddr a) { return address_space_ldq_le(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, nullptr); }
    static void wr32(hwaddr a, uint32_t v) { address_space_stl_le(&address_space_memory, a, v, MEMTXATTRS_UNSPECIFIED, nullptr); }
    static void wr64(hwaddr a, uint64_t v) { address_space_stq_le(&address_space_memory, a, v, MEMTXATTRS_UNSPECIFIED, nullptr); }
    static void wr16(hwaddr a, uint16_t v) { address_space_stw_le(&address_space_memory, a, v, MEMTXATTRS_UNSPECIFIED, nullptr); }

    static constexpr int kLines = 32;
    LineRecord records_[kLines];
    yavo_irq *lines_ = nullptr;
    std::vector<MsiWrite> msis_;

private:
    static void record_line(void *opaque, int n, int level)
    {
        LineRecord *r = &((LineRecord *)opaque)[n];
        if (level && !r->level) r->raises++;
        r->level = level;
    }
    static uint64_t msi_read(void *, hwaddr, unsigned) { return 0; }
    static void msi_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
    {
        ((InterruptDeviceTest *)opaque)->msis_.push_back({0xFEE00000 + addr, (uint32_t)data});
    }
    static inline const MemoryRegionAccessOps msi_ops = {
        .read = msi_read,
        .write = msi_write,
        .endianness = DEVICE_LITTLE_ENDIAN,
        .valid = {.min_size = 4, .max_size = 4},
        .impl = {.min_size = 4, .max_size = 4},
    };

    MemoryRegion msi_window_ = {};

protected:
    std::vector<DeviceState *> devices_;  // unparented at the end of the test
};

// Test support: one fw_cfg device on ports 0x510/0x514 over 1 MiB of RAM at
// address 0, created for each test and removed after it, and the guest's
// side of the interface (selector, data port, DMA descriptors).
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "hw/core/test-machine-tree.h"
#include "hw/nvram/fw_cfg.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/module.h"
#include "util/rcu.h"

class FwCfgFixture : public ::testing::Test {
public:
    static constexpr hwaddr kRamSize = 1 << 20;
    static constexpr hwaddr kDesc = 0x1000;  // where tests put descriptors
    static constexpr hwaddr kBuf = 0x2000;   // and buffers

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        if (!get_system_memory()) {
            machine_memory_init();
        }
        test_machine_tree();
        static MemoryRegion *ram;
        if (!ram) {
            ram = new MemoryRegion();
            memory_region_init_ram(ram, nullptr, "fw_cfg-test.ram", kRamSize, &error_abort);
            memory_region_add_subregion(get_system_memory(), 0, ram);
        }
        std::vector<uint8_t> zero(kRamSize);
        physical_memory_write(0, zero.data(), kRamSize);
        s = make_device();
    }
    void TearDown() override
    {
        remove_device();
        bql_unlock();
        drain_call_rcu();
    }

    virtual FWCfgDevice *make_device() { return fw_cfg_init_io_dma(FW_CFG_IO_BASE, &address_space_memory); }
    void remove_device()
    {
        if (!s) {
            return;
        }
        if (object_dynamic_cast(OBJECT(s), TYPE_FW_CFG_IO)) {
            FWCfgIoState *io = FW_CFG_IO(s);
            memory_region_del_subregion(get_system_io(), &io->comb_iomem);
            if (s->dma_enabled) {
                memory_region_del_subregion(get_system_io(), &io->dma_iomem);
            }
        }
        if (object_dynamic_cast(OBJECT(s), TYPE_FW_CFG_MEM)) {
            FWCfgMemState *m = FW_CFG_MEM(s);
            memory_region_del_subregion(get_system_memory(), &m->ctl_iomem);
            memory_region_del_subregion(get_system_memory(), &m->data_iomem);
            if (s->dma_enabled) {
                memory_region_del_subregion(get_system_memory(), &m->dma_iomem);
            }
        }
        object_unparent(OBJECT(s));
        s = nullptr;
    }

    void select(uint16_t key)
    {
        address_space_stw_le(&address_space_io, 0x510, key, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    uint8_t data_byte() { return (uint8_t)address_space_ldub(&address_space_io, 0x511, MEMTXATTRS_UNSPECIFIED, nullptr); }
    std::string read_bytes(size_t n)
    {
        std::string out;
        for (size_t i = 0; i < n; i++) {
            out.push_back((char)data_byte());
        }
        return out;
    }

    // Puts a descriptor at kDesc and starts it with the two 32-bit writes
    // firmware uses; returns the control word written back.
    uint32_t dma(uint32_t control, uint32_t length, uint64_t address, hwaddr desc = kDesc)
    {
        FWCfgDmaAccess d = {__builtin_bswap32(control), __builtin_bswap32(length),
                            __builtin_bswap64(address)};
        physical_memory_write(desc, &d, sizeof(d));
        address_space_stl_be(&address_space_io, 0x514, (uint32_t)(desc >> 32), MEMTXATTRS_UNSPECIFIED, nullptr);
        address_space_stl_be(&address_space_io, 0x518, (uint32_t)desc, MEMTXATTRS_UNSPECIFIED, nullptr);
        uint32_t back = 0;
        physical_memory_read(desc, &back, 4);
        return __builtin_bswap32(back);
    }
    std::string guest(hwaddr addr, size_t n)
    {
        std::string out(n, '\0');
        physical_memory_read(addr, out.data(), n);
        return out;
    }

    FWCfgDevice *s = nullptr;
};

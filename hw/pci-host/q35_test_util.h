// Test helpers of the Q35 host tests: a "q35-pcihost" over memory spaces of
// its own (128 MiB of RAM at 0, a PCI space whose every byte reads 0x5A, an
// I/O space), with views of normal and SMM accesses; its MMCONFIG window
// goes into the process's system memory.
#pragma once

#include <glib.h>
#include <string.h>

#include <string>

#include "hw/core/sysbus.h"
#include "hw/core/test-machine-tree.h"
#include "hw/pci-host/q35.h"
#include "migration/savevm.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"

namespace q35test {

inline const uint64_t kRamSize = 128ULL << 20;

inline uint64_t pci_marker_read(void *, hwaddr, unsigned) { return 0x5a5a5a5a; }
inline void pci_marker_write(void *, hwaddr, uint64_t, unsigned) {}
inline const MemoryRegionAccessOps pci_marker_ops = {
    .read = pci_marker_read,
    .write = pci_marker_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false},
    .impl = {1, 4, false},
};

struct Env {
    MemoryRegion *sys = nullptr;
    MemoryRegion *ram = nullptr;
    MemoryRegion *ram_alias = nullptr;
    MemoryRegion *pci = nullptr;
    MemoryRegion *pci_marker = nullptr;
    MemoryRegion *io = nullptr;
    GuestAddressSpace sys_as;
    GuestAddressSpace smm_as;
    GuestAddressSpace io_as;
    Q35HostDevice *host = nullptr;
    MCHPCIDevice *mch = nullptr;
    bool has_smm_as = false;

    // Creates the host with `props` set ("name", "value" pairs on the host
    // or, prefixed with "mch.", on the MCH); on a realize failure the
    // message goes to `err` and `host` stays null.
    Env(std::initializer_list<std::pair<const char *, const char *>> props = {},
        std::string *err = nullptr)
    {
        module_call_init(MODULE_INIT_YOM);
        if (!bql_locked()) {
            bql_lock();
        }
        if (!get_system_memory()) {
            machine_memory_init();
        }
        Object *machine = test_machine_tree();
        // One SMM view per machine: drop one another host left behind.
        if (object_property_find(machine, "smram")) {
            object_property_del(machine, "smram");
        }

        sys = g_new0(MemoryRegion, 1);
        // One RAM block for the whole program: RAM names are unique.
        static MemoryRegion *shared_ram;
        if (!shared_ram) {
            shared_ram = g_new0(MemoryRegion, 1);
            memory_region_init_ram(shared_ram, nullptr, "t-ram", kRamSize, &error_abort);
        }
        ram = shared_ram;
        memset(memory_region_get_ram_ptr(ram), 0, kRamSize);
        ram_alias = g_new0(MemoryRegion, 1);
        pci = g_new0(MemoryRegion, 1);
        pci_marker = g_new0(MemoryRegion, 1);
        io = g_new0(MemoryRegion, 1);
        memory_region_init(sys, nullptr, "t-sys", UINT64_MAX);
        memory_region_init_alias(ram_alias, nullptr, "t-ram-below-4g", ram, 0, kRamSize);
        memory_region_add_subregion(sys, 0, ram_alias);
        memory_region_init(pci, nullptr, "t-pci", UINT64_MAX);
        memory_region_init_io(pci_marker, nullptr, &pci_marker_ops, nullptr, "t-pci-marker",
                              1ULL << 32);
        memory_region_add_subregion(pci, 0, pci_marker);
        memory_region_init(io, nullptr, "t-io", 0x10000);
        address_space_init(&sys_as, sys, "t-sys");
        address_space_init(&io_as, io, "t-io");

        DeviceState *dev = ydev_new(TYPE_Q35_HOST_DEVICE);
        Object *o = OBJECT(dev);
        object_property_set_link(o, "ram-mem", OBJECT(ram), &error_abort);
        object_property_set_link(o, "pci-mem", OBJECT(pci), &error_abort);
        object_property_set_link(o, "system-mem", OBJECT(sys), &error_abort);
        object_property_set_link(o, "io-mem", OBJECT(io), &error_abort);
        object_property_set_uint(o, "below-4g-mem-size", kRamSize, &error_abort);
        for (const auto &p : props) {
            Object *target = o;
            const char *name = p.first;
            if (!strncmp(name, "mch.", 4)) {
                target = OBJECT(&Q35_HOST_DEVICE(o)->mch);
                name += 4;
            }
            object_property_parse(target, name, p.second, &error_abort);
        }
        Error *local = nullptr;
        if (!sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &local)) {
            if (err) {
                *err = error_get_pretty(local);
            }
            error_free(local);
            object_unparent(o);
            return;
        }
        host = Q35_HOST_DEVICE(o);
        mch = &host->mch;
        device_cold_reset(DEVICE(mch));
        if (mch->has_smm_ranges) {
            address_space_init(&smm_as, &mch->smram, "t-smm");
            has_smm_as = true;
        }
    }

    ~Env()
    {
        if (has_smm_as) {
            address_space_destroy(&smm_as);
        }
        address_space_destroy(&sys_as);
        address_space_destroy(&io_as);
        Object *m = test_machine_tree();
        if (object_property_find(m, "smram")) {
            object_property_del(m, "smram");
        }
        if (host) {
            // The MMCONFIG window lives in the process's system memory.
            pcie_host_mmcfg_unmap(&host->parent_obj);
        }
        // The host stays mapped into this test's spaces and is left behind;
        // its saved-state entries go so that the next host can register.
        if (host) {
            DeviceState *devs[] = {DEVICE(mch), DEVICE(host)};
            for (DeviceState *d : devs) {
                if (DEVICE_GET_CLASS(d)->vmsd) {
                    vmstate_unregister(OBJECT(d), DEVICE_GET_CLASS(d)->vmsd, d);
                }
            }
        }
        drain_call_rcu();
    }

    void cfg_write(uint32_t off, uint32_t val, unsigned len)
    {
        pci_host_config_write_common(&mch->parent_obj, off, PCI_CONFIG_SPACE_SIZE, val, len);
    }
    uint32_t cfg_read(uint32_t off, unsigned len)
    {
        return pci_host_config_read_common(&mch->parent_obj, off, PCI_CONFIG_SPACE_SIZE, len);
    }
    uint32_t read(uint64_t addr)
    {
        return address_space_ldl_le(&sys_as, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    void write(uint64_t addr, uint32_t v)
    {
        address_space_stl_le(&sys_as, addr, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    void out(uint32_t port, uint32_t v, unsigned len)
    {
        uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        address_space_write(&io_as, port, MEMTXATTRS_UNSPECIFIED, b, len);
    }
    uint32_t in(uint32_t port, unsigned len)
    {
        uint8_t b[4] = {0, 0, 0, 0};
        address_space_read(&io_as, port, MEMTXATTRS_UNSPECIFIED, b, len);
        return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
    }
    uint32_t smm_read(uint64_t addr)
    {
        return address_space_ldl_le(&smm_as, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    // A dword through the MMCONFIG window (the process's system memory).
    uint32_t mmcfg_read(uint64_t addr)
    {
        return address_space_ldl_le(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    // A word of RAM itself, whatever the map shows.
    uint32_t *ram_word(uint64_t offset)
    {
        return (uint32_t *)((uint8_t *)memory_region_get_ram_ptr(ram) + offset);
    }
};

}  // namespace q35test

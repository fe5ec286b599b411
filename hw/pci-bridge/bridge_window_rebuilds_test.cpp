// How often guest configuration writes to a bridge rebuild the memory map:
// a write that changes no forwarded range rebuilds nothing (closed windows
// following their base registers, rewriting the same values), and a
// command write that moves the windows, the bridge's own BAR and its
// bus-master view together rebuilds it once. Building a machine costs the
// same number of rebuilds whatever the number of root ports: realizing a
// port rebuilds nothing (its MSI-X BAR is filled before it is mapped, its
// windows are closed), and the machine-done hook maps every bus-master view
// in one rebuild.
#include <gtest/gtest.h>

#include "bridge_test_support.h"
#include "hw/pci/msi.h"

namespace {

using bridgetest::Env;

constexpr int BR = PCI_DEVFN(3, 0);

struct Counter {
    MemoryTopologyListener l{};
    int rebuilds = 0;
};

void count_begin(MemoryTopologyListener *l)
{
    ((Counter *)((char *)l - offsetof(Counter, l)))->rebuilds++;
}

struct Write {
    uint32_t reg;
    uint32_t val;
    unsigned len;
};

struct RebuildCase {
    const char *what;
    std::vector<Write> setup;  // not counted
    std::vector<Write> writes;
    int rebuilds;
    // Memory and prefetchable windows after the writes.
    uint64_t mem_base, mem_size, pref_base, pref_size;
    bool bar_mapped;
};

constexpr uint32_t kMem = PCI_COMMAND_MEMORY;
constexpr uint32_t kOn = PCI_COMMAND_MEMORY | PCI_COMMAND_IO | PCI_COMMAND_MASTER;
constexpr uint64_t kBar = 0xe0000000;  // the SHPC BAR, 64-bit

TEST(PciBridgeRebuildTest, ConfigWritesRebuildTheMapOnlyWhenItChanges)
{
    const std::vector<Write> bar = {{PCI_BASE_ADDRESS_0, (uint32_t)kBar, 4}, {PCI_BASE_ADDRESS_0 + 4, 0, 4}};
    const std::vector<Write> windows = {{PCI_MEMORY_BASE, 0x00100010, 4}, {PCI_PREF_MEMORY_BASE, 0x00210021, 4}};
    auto cat = [](std::vector<Write> a, const std::vector<Write> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const RebuildCase cases[] = {
        {"memory base and limit with decode off", {}, {{PCI_MEMORY_BASE, 0xfa00, 2}, {PCI_MEMORY_LIMIT, 0xfa1f, 2}},
         0, 0xfa000000, 0, 0, 0, false},
        {"closed window moved with decode on", {{PCI_COMMAND, kMem, 2}, {PCI_MEMORY_BASE, 0x0020, 2}},
         {{PCI_MEMORY_BASE, 0x0030, 2}, {PCI_MEMORY_BASE, 0x0040, 2}}, 0, 0x400000, 0, 0, 0x100000, false},
        {"upper prefetchable base probed with decode off", windows,
         {{PCI_PREF_BASE_UPPER32, 0xffffffff, 4}, {PCI_PREF_BASE_UPPER32, 0, 4}}, 0, 0x100000, 0, 0x200000, 0,
         false},
        {"upper prefetchable base probed with decode on", cat(windows, {{PCI_COMMAND, kMem, 2}}),
         {{PCI_PREF_BASE_UPPER32, 0xffffffff, 4}, {PCI_PREF_BASE_UPPER32, 0, 4}}, 2, 0x100000, 0x100000,
         0x200000, 0x100000, false},
        {"same window values again", cat(windows, {{PCI_COMMAND, kMem, 2}}), windows, 0, 0x100000, 0x100000,
         0x200000, 0x100000, false},
        {"command opens windows and BAR at once", cat(windows, bar), {{PCI_COMMAND, kOn, 2}}, 1,
         0x100000, 0x100000, 0x200000, 0x100000, true},
        {"command closes them at once", cat(cat(windows, bar), {{PCI_COMMAND, kOn, 2}}), {{PCI_COMMAND, 0, 2}},
         1, 0x100000, 0, 0x200000, 0, false},
        {"BAR sizing with decode off", cat(windows, bar),
         {{PCI_BASE_ADDRESS_0, 0xffffffff, 4}, {PCI_BASE_ADDRESS_0, (uint32_t)kBar, 4}}, 0, 0x100000, 0,
         0x200000, 0, false},
        {"same command again", cat(cat(windows, bar), {{PCI_COMMAND, kOn, 2}}), {{PCI_COMMAND, kOn, 2}}, 0,
         0x100000, 0x100000, 0x200000, 0x100000, true},
    };
    for (const RebuildCase &c : cases) {
        SCOPED_TRACE(c.what);
        Env e;
        PCIDevice *d = e.add_bridge("pci-bridge", BR, {{"chassis_nr", "1"}});
        ASSERT_TRUE(d);
        PCIBridge *br = PCI_BRIDGE(d);
        for (const Write &w : c.setup) {
            e.cfg_wr(0, BR, w.reg, w.val, w.len);
        }
        Counter n;
        n.l.name = "rebuilds";
        n.l.begin = count_begin;
        memory_listener_register(&n.l, &e.host->mem_as);
        n.rebuilds = 0;
        for (const Write &w : c.writes) {
            e.cfg_wr(0, BR, w.reg, w.val, w.len);
        }
        EXPECT_EQ(n.rebuilds, c.rebuilds);
        memory_listener_unregister(&n.l);
        EXPECT_EQ(br->windows[PCI_BRIDGE_WIN_MEM].addr, c.mem_base);
        EXPECT_EQ(memory_region_size(&br->windows[PCI_BRIDGE_WIN_MEM]), c.mem_size);
        EXPECT_EQ(br->windows[PCI_BRIDGE_WIN_PREF_MEM].addr, c.pref_base);
        EXPECT_EQ(memory_region_size(&br->windows[PCI_BRIDGE_WIN_PREF_MEM]), c.pref_size);
        EXPECT_EQ(d->bar_regions[0].addr, c.bar_mapped ? kBar : PCI_BAR_UNMAPPED);
    }
}

TEST(PciBridgeRebuildTest, StartUpRebuildsDoNotGrowWithRootPorts)
{
    msi_nonbroken = true;
    struct Case {
        int ports;
        bool master;  // bus mastering on before the machine is done
        int done_rebuilds;
    } const cases[] = {{1, true, 1}, {8, true, 1}, {32, true, 1}, {32, false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ports << " ports, bus mastering " << c.master);
        Env e("t-pcie-host");
        MemoryRegion ram;
        memory_region_init_ram(&ram, OBJECT(e.host), "t-dma-ram", 0x1000, &error_abort);
        memory_region_add_subregion(get_system_memory(), 0x10000000, &ram);
        Counter n;
        n.l.name = "rebuilds";
        n.l.begin = count_begin;
        memory_listener_register(&n.l, &e.host->mem_as);
        n.rebuilds = 0;
        std::vector<PCIDevice *> ports;
        for (int i = 0; i < c.ports; i++) {
            std::string slot = std::to_string(i + 1);
            PCIDevice *d = e.add_bridge("pcie-root-port", PCI_DEVFN(1 + i / 8, i % 8),
                                        {{"chassis", "1"}, {"slot", slot.c_str()},
                                         {"multifunction", i % 8 == 0 ? "on" : "off"}});
            ASSERT_TRUE(d);
            ports.push_back(d);
        }
        EXPECT_EQ(n.rebuilds, 0) << "realizing the ports";
        for (PCIDevice *d : ports) {
            e.cfg_wr(0, d->devfn, PCI_COMMAND, c.master ? PCI_COMMAND_MASTER : 0, 2);
        }
        n.rebuilds = 0;
        e.bus->machine_done.notify(&e.bus->machine_done, nullptr);
        EXPECT_EQ(n.rebuilds, c.done_rebuilds) << "the machine is done";
        memory_listener_unregister(&n.l);

        // Each port's bus-master view reaches guest memory exactly when it
        // masters the bus.
        for (PCIDevice *d : ports) {
            SCOPED_TRACE(d->devfn);
            EXPECT_TRUE(memory_region_is_mapped(&d->bus_master_alias));
            uint32_t v = 0x5a000000u | d->devfn, got = 0;
            EXPECT_EQ(address_space_write(&d->bus_master_space, 0x10000000, MEMTXATTRS_UNSPECIFIED, &v, 4) ==
                          MEMTX_OK,
                      c.master);
            address_space_read(&d->bus_master_space, 0x10000000, MEMTXATTRS_UNSPECIFIED, &got, 4);
            if (c.master) {
                EXPECT_EQ(got, v);
                EXPECT_EQ(*(uint32_t *)memory_region_get_ram_ptr(&ram), v);
            }
        }
        memory_region_del_subregion(get_system_memory(), &ram);
        object_unparent(OBJECT(&ram));
    }
    msi_nonbroken = false;
}

}  // namespace

// The bridge core through guest configuration cycles: windows, bus numbers
// and type 1 forwarding, secondary bus reset, VGA, reset, saved state and the
// resource-reserve capability.
#include <gtest/gtest.h>

#include "bridge_test_support.h"

namespace {

using bridgetest::Env;

// Drives pci-bridge devices through guest configuration cycles and checks the state that results:
// window regions, bus routing, reads that reach devices behind the bridge, and saved state. Each
// test builds its own Env, creates bridges with add_bridge or pci_new, programs their registers,
// then compares the model's regions or the data read back. Env::cfg_wr names its target by bus
// number, so a device behind a bridge can be reached that way only after the bridges above it have
// their bus numbers. Window tests write the ranges first and the command register last, so a
// window opens only at the end.
constexpr int BR = PCI_DEVFN(3, 0);   // the bridge on the root bus
constexpr int SEC = PCI_DEVFN(1, 0);  // a device behind it

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void; a failed creation
// is recorded and the function carries on. Every bridge gets chassis_nr 1, also when a test adds
// two.
PCIBridge *add_bridge(Env &e, int devfn = BR, PCIBus *on = nullptr)
{
    PCIDevice *d = e.add_bridge("pci-bridge", devfn, {{"chassis_nr", "1"}}, nullptr, on);
    EXPECT_TRUE(d);
    return PCI_BRIDGE(d);
}

// One row of register writes, done in order, then the command value. Both arrays are indexed by
// window number. A closed window has size 0 but still has an expected base.
struct WindowCase {
    const char *what;
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // (offset, 32-bit value or -1 word)
    uint16_t command;
    uint64_t base[PCI_BRIDGE_WIN_NR];
    uint64_t size[PCI_BRIDGE_WIN_NR];
};

// Worked row: 0x00100010 puts 0x0010 in both memory base and limit. Their upper 12 bits are
// address bits 31 to 20, and the limit is filled with ones below, giving 0x100000 to 0x1fffff,
// size 0x100000. Registers left at zero therefore describe an open 1 MiB window at 0 (4 KiB for
// I/O), which is why untouched windows have a size as soon as their decode bit is set. The full
// 64-bit range would be 2^64 bytes, which does not fit, so UINT64_MAX is expected.
TEST(PciBridgeCoreTest, WindowsFollowTheRegisters)
{
    // Windows in the order prefetchable memory, memory, I/O.
    const WindowCase cases[] = {
        {"1 MiB memory window", {{PCI_MEMORY_BASE, 0x00100010}}, PCI_COMMAND_MEMORY,
         {0, 0x100000, 0}, {0x100000, 0x100000, 0}},
        {"base above limit", {{PCI_MEMORY_BASE, 0x00100020}, {PCI_PREF_MEMORY_BASE, 0x00010021}},
         PCI_COMMAND_MEMORY, {0x200000, 0x200000, 0}, {0, 0, 0}},
        {"memory enable clear", {{PCI_MEMORY_BASE, 0x00200010}, {PCI_PREF_MEMORY_BASE, 0x00200010}},
         PCI_COMMAND_IO, {0x100000, 0x100000, 0}, {0, 0, 0x1000}},
        {"64-bit prefetchable",
         {{PCI_PREF_LIMIT_UPPER32, 1}, {PCI_PREF_MEMORY_BASE, 0xfff10011}, {PCI_PREF_BASE_UPPER32, 1}},
         PCI_COMMAND_MEMORY, {0x100100000ull, 0, 0}, {0xfff00000ull, 0x100000, 0}},
        {"prefetchable over the whole 64-bit space",
         {{PCI_PREF_MEMORY_BASE, 0xfff00000}, {PCI_PREF_LIMIT_UPPER32, 0xffffffff}},
         PCI_COMMAND_MEMORY, {0, 0, 0}, {UINT64_MAX, 0x100000, 0}},
        {"unaligned bits are not writable",
         {{PCI_IO_BASE, 0x3f2f}, {PCI_MEMORY_BASE, 0x001f001f}}, PCI_COMMAND_IO | PCI_COMMAND_MEMORY,
         {0, 0x100000, 0x2000}, {0x100000, 0x100000, 0x2000}},
        {"I/O window closed by the command register", {{PCI_IO_BASE, 0x3020}}, PCI_COMMAND_MEMORY,
         {0, 0, 0x2000}, {0x100000, 0x100000, 0}},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.what);
        Env e;
        PCIBridge *br = add_bridge(e);
        PCIDevice *d = &br->parent_obj;
        for (auto &w : c.writes) {
            // I/O base and limit are one byte each, and the secondary status register follows
            // them, so a 4-byte write would spill into it. 0x3f2f is base 0x2f and limit 0x3f; the
            // low bits drop out, leaving 0x2000 to 0x3fff.
            unsigned len = (w.first == PCI_IO_BASE) ? 2 : 4;
            e.cfg_wr(0, BR, w.first, w.second, len);
        }
        e.cfg_wr(0, BR, PCI_COMMAND, c.command, 2);
        for (int i = 0; i < PCI_BRIDGE_WIN_NR; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(memory_region_size(&br->windows[i]), c.size[i]);
            // Checked for closed windows too: with base 0x0020 above limit 0x0010 the size is 0,
            // yet the region still sits at 0x200000.
            EXPECT_EQ(br->windows[i].addr, c.base[i]);
        }
        // The flags choose the window the way BAR type bits do, and the register-derived base must
        // agree with the mapped region's address.
        EXPECT_EQ(pci_bridge_get_base(d, PCI_BASE_ADDRESS_MEM_PREFETCH), c.base[0]);
        EXPECT_EQ(pci_bridge_get_base(d, 0), c.base[1]);
        EXPECT_EQ(pci_bridge_get_base(d, PCI_BASE_ADDRESS_SPACE_IO), c.base[2]);
    }
}

// Tells a remap from a plain register change by looking at the address of the prefetchable region
// after each step.
TEST(PciBridgeCoreTest, WhichWritesRemapTheWindows)
{
    Env e;
    PCIBridge *br = add_bridge(e);
    PCIDevice *d = &br->parent_obj;
    e.cfg_wr(0, BR, PCI_PREF_MEMORY_BASE, 0x00010001, 4);
    e.cfg_wr(0, BR, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    ASSERT_EQ(br->windows[PCI_BRIDGE_WIN_PREF_MEM].addr, 0u);
    // One byte of the upper base re-maps.
    e.cfg_wr(0, BR, PCI_PREF_BASE_UPPER32 + 3, 0x01, 1);
    // The byte at +3 holds bits 31 to 24 of the upper half, so writing 1 there sets address bit
    // 56. The base is now above the limit, so only the region's address shows the remap.
    EXPECT_EQ(br->windows[PCI_BRIDGE_WIN_PREF_MEM].addr, 1ull << 56);
    // A register outside the window set does not.
    d->config[PCI_PREF_BASE_UPPER32 + 3] = 0x02;
    e.cfg_wr(0, BR, PCI_CAPABILITY_LIST, 0, 1);
    EXPECT_EQ(br->windows[PCI_BRIDGE_WIN_PREF_MEM].addr, 1ull << 56);

    pci_bridge_disable_base_limit(d);
    // Needed after the register change, as that does not go through a configuration write. Memory
    // decode is still on, so the memory window can close only through its base and limit.
    pci_bridge_update_mappings(br);
    for (int i = 0; i < PCI_BRIDGE_WIN_NR; i++) {
        EXPECT_EQ(memory_region_size(&br->windows[i]), 0u) << i;
    }
}

// Programs the bridge at `devfn` on bus `on` to forward buses sec..sub.
void set_buses(Env &e, int on, int devfn, int pri, int sec, int sub)
{
    // With the subordinate number in place first, the range is already valid when the secondary
    // number becomes nonzero. The other order would briefly leave secondary above subordinate.
    e.cfg_wr(on, devfn, PCI_SUBORDINATE_BUS, sub, 1);
    e.cfg_wr(on, devfn, PCI_SECONDARY_BUS, sec, 1);
    e.cfg_wr(on, devfn, PCI_PRIMARY_BUS, pri, 1);
}

// Two nested bridges with a test device behind the inner one: root bus, then bus 1, then bus 2.
// Cycles nobody claims read as all ones.
TEST(PciBridgeCoreTest, BusNumbersRouteType1Cycles)
{
    Env e;
    PCIBridge *br1 = add_bridge(e);
    PCIBridge *br2 = add_bridge(e, PCI_DEVFN(2, 0), &br1->sec_bus);
    ASSERT_TRUE(pcitest::Env::realize(pci_new(SEC, "t-pci-dev"), &br2->sec_bus));

    EXPECT_EQ(e.cfg_rd(2, SEC, PCI_VENDOR_ID, 4), 0xffffffffu) << "before any bus number";
    // Subordinate before secondary, on the inner bridge before the outer.
    set_buses(e, 0, BR, 0, 1, 2);
    // The inner bridge is addressed on bus 1, which exists for the guest only once the outer
    // bridge has been given its numbers.
    set_buses(e, 1, PCI_DEVFN(2, 0), 1, 2, 2);
    EXPECT_EQ(e.cfg_rd(1, PCI_DEVFN(2, 0), PCI_VENDOR_ID, 4), 0x00011b36u);
    EXPECT_EQ(e.cfg_rd(2, SEC, PCI_VENDOR_ID, 4), 0x00011234u);
    EXPECT_EQ(pci_bus_num(&br2->sec_bus), 2);

    // Narrowing the outer range hides the inner bus.
    e.cfg_wr(0, BR, PCI_SUBORDINATE_BUS, 1, 1);
    EXPECT_EQ(e.cfg_rd(2, SEC, PCI_VENDOR_ID, 4), 0xffffffffu);
    // Restored because the BAR writes below go to bus 2 again.
    e.cfg_wr(0, BR, PCI_SUBORDINATE_BUS, 2, 1);

    // A memory BAR behind both bridges answers once every window forwards.
    e.cfg_wr(2, SEC, PCI_BASE_ADDRESS_0, 0x80000000, 4);
    e.cfg_wr(2, SEC, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    // Base and limit are both 0x8000, so the inner bridge forwards 0x80000000 to 0x800fffff. The
    // outer one, with limit 0x80f0, covers up to 0x80ffffff and so contains the inner window.
    e.cfg_wr(1, PCI_DEVFN(2, 0), PCI_MEMORY_BASE, 0x80008000, 4);
    e.cfg_wr(1, PCI_DEVFN(2, 0), PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    e.cfg_wr(0, BR, PCI_MEMORY_BASE, 0x80f08000, 4);
    // The outer ranges are programmed, but its memory decode is still off, so the read stops
    // there.
    EXPECT_NE(e.mem_read(0x80000010), 0xba000010u);
    e.cfg_wr(0, BR, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(e.mem_read(0x80000010), 0xba000010u);
    EXPECT_EQ(pci_bridge_get_limit(&br1->parent_obj, 0), 0x80ffffffu);

    // Reset closes the windows it clears.
    device_cold_reset(DEVICE(br1));
    EXPECT_EQ(memory_region_size(&br1->windows[PCI_BRIDGE_WIN_MEM]), 0u);
    EXPECT_NE(e.mem_read(0x80000010), 0xba000010u);
    EXPECT_EQ(br1->parent_obj.config[PCI_SECONDARY_BUS], 0);
}

TEST(PciBridgeCoreTest, SecondaryBusResetOnRisingEdge)
{
    Env e;
    PCIBridge *br = add_bridge(e);
    PCIDevice *dev = pcitest::Env::realize(pci_new(SEC, "t-pci-dev"), &br->sec_bus);
    ASSERT_TRUE(dev);
    // (bridge control written, interrupt line of the device after it)
    const struct {
        uint16_t ctl;
        // The interrupt line serves as a marker: it is set to 0x55 before each step and a reset
        // clears it. Only a change of bit 0x40 from 0 to 1 counts, so writing 0x40 twice resets
        // once, and clearing it re-arms the edge.
        bool resets;
    } steps[] = {{0x40, true}, {0x40, false}, {0, false}, {0x40, true}, {0x08, false}};
    for (auto &s : steps) {
        e.cfg_write(dev, PCI_INTERRUPT_LINE, 0x55, 1);
        e.cfg_wr(0, BR, PCI_BRIDGE_CONTROL, s.ctl, 2);
        EXPECT_EQ(dev->config[PCI_INTERRUPT_LINE], s.resets ? 0 : 0x55) << s.ctl;
    }
}

TEST(PciBridgeCoreTest, VgaRangesFollowEnableBits)
{
    Env e;
    PCIBridge *br = add_bridge(e);
    PCIDevice *vga = pcitest::Env::realize(pci_new(SEC, "t-pci-vga"), &br->sec_bus);
    ASSERT_TRUE(vga);
    e.cfg_write(vga, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, 2);
    // Both memory windows closed (base above limit): only the VGA range
    // can forward.
    e.cfg_wr(0, BR, PCI_MEMORY_BASE, 0x0000fff0, 4);
    e.cfg_wr(0, BR, PCI_PREF_MEMORY_BASE, 0x0000fff0, 4);
    e.cfg_wr(0, BR, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_NE(e.mem_read(0xa0000), 0xba070000u) << "VGA enable clear";
    e.cfg_wr(0, BR, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_VGA, 2);
    EXPECT_EQ(e.mem_read(0xa0004), 0xba070004u);
    // The VGA bit alone is not enough for ports: memory decode is on, so 0xa0000 forwards, while
    // the port ranges wait for the I/O enable.
    EXPECT_NE(e.io_read(0x3b0), 0xba080000u) << "I/O enable clear";
    EXPECT_NE(e.io_read(0x3c0), 0xba090000u);
    e.cfg_wr(0, BR, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, 2);
    EXPECT_EQ(e.io_read(0x3c4), 0xba090004u);
    EXPECT_EQ(e.io_read(0x3b0), 0xba080000u);
}

// Bridge b never receives a configuration write, so its window can come only from the remap on
// load. 0x00300020 means 0x200000 to 0x3fffff, size 0x200000.
TEST(PciBridgeCoreTest, SavedStateRemapsWindows)
{
    Env e;
    PCIBridge *a = add_bridge(e);
    PCIBridge *b = add_bridge(e, PCI_DEVFN(4, 0));
    e.cfg_wr(0, BR, PCI_MEMORY_BASE, 0x00300020, 4);
    e.cfg_wr(0, BR, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    std::string stream = bridgetest::save_state(&a->parent_obj, ydev_get_vmsd(DEVICE(a)));
    ASSERT_TRUE(bridgetest::load_state(&b->parent_obj, ydev_get_vmsd(DEVICE(b)), stream));
    EXPECT_EQ(b->windows[PCI_BRIDGE_WIN_MEM].addr, 0x200000u);
    EXPECT_EQ(memory_region_size(&b->windows[PCI_BRIDGE_WIN_MEM]), 0x200000u);
    // A stream cut inside the register file is refused.
    EXPECT_FALSE(bridgetest::load_state(&b->parent_obj, ydev_get_vmsd(DEVICE(b)),
                                        stream.substr(0, stream.size() - 10)));
}

TEST(PciBridgeCoreTest, SecondaryBusTakesTheBridgeId)
{
    Env e;
    PCIDevice *d = pci_new(BR, "pci-bridge");
    object_property_parse(OBJECT(d), "chassis_nr", "1", &error_abort);
    // Must be set before realize, since the secondary bus takes its name from the id while the
    // bridge is being realized.
    DEVICE(d)->id = g_strdup("b1");
    ASSERT_TRUE(pcitest::Env::realize(d, e.bus));
    EXPECT_STREQ(PCI_BRIDGE(d)->sec_bus.yavo_bus.name, "b1");
}

TEST(PciBridgeCoreTest, ResourceReserveCapability)
{
    const struct {
        std::vector<std::pair<const char *, const char *>> props;
        // Null means that realize must succeed. Otherwise the whole text is compared, down to the
        // two spaces after pref32-reserve.
        const char *error;
    } cases[] = {
        {{{"bus-reserve", "4"}}, nullptr},
        {{{"mem-reserve", "4G"}}, "PCI resource reserve cap: mem-reserve must be less than 4G"},
        {{{"pref32-reserve", "4G"}},
         "PCI resource reserve cap: pref32-reserve  must be less than 4G"},
        {{{"pref32-reserve", "1M"}, {"pref64-reserve", "1M"}},
         "PCI resource reserve cap: PREF32 and PREF64 conflict"},
        {{{"io-reserve", "4K"}, {"pref64-reserve", "8G"}}, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.props[0].first);
        Env e;
        PCIDevice *d = pci_new(BR, "pci-bridge");
        object_property_parse(OBJECT(d), "chassis_nr", "1", &error_abort);
        for (auto &p : c.props) {
            object_property_parse(OBJECT(d), p.first, p.second, &error_abort);
        }
        std::string err;
        d = pcitest::Env::realize(d, e.bus, &err);
        if (c.error) {
            EXPECT_FALSE(d);
            EXPECT_EQ(err, c.error);
            continue;
        }
        ASSERT_TRUE(d) << err;
        uint8_t cap = pci_find_capability(d, PCI_CAP_ID_VNDR);
        ASSERT_EQ(cap, 0x4c) << "after slot identification (no MSI on this host)";
        EXPECT_EQ(d->config[cap + 2], 0x20);
        EXPECT_EQ(d->config[cap + 3], 1);
        uint32_t bus = pci_get_long(d->config + cap + 4);
        // The std::string makes this a comparison of text, not of pointers. A bus count that was
        // not given reads as all ones.
        EXPECT_EQ(bus, c.props[0].first == std::string("bus-reserve") ? 4u : UINT32_MAX);
        EXPECT_EQ(pci_get_long(d->config + cap + 16), UINT32_MAX);
        // Zero differs from the stored all ones, so a writable field would show the change.
        e.cfg_wr(0, BR, cap + 16, 0, 4);
        EXPECT_EQ(pci_get_long(d->config + cap + 16), UINT32_MAX) << "read-only";
    }
}

}  // namespace

// PCI buses: slot choice and its refusals, multifunction rules, realize
// checks, INTx level counting and routing, bridges, requester IDs, lookup,
// walks and device paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/core/ydev-properties.h"
#include "hw/pci/pci_test_support.h"

using pcitest::Env;

namespace {

TEST(PciBusTest, AutomaticDevfnAndReservedSlots)
{
    Env e;
    std::string err;
    // A devfn of -1 asks the bus to choose. It takes function 0 of the first free slot, and a slot
    // spans eight devfns, so the first two devices land at 0x00 and 0x08.
    PCIDevice *a = e.add("t-pci-plain", -1);
    PCIDevice *b = e.add("t-pci-plain", -1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->devfn, 0x00);
    EXPECT_EQ(b->devfn, 0x08);
    // The mask holds one bit per slot, not per function: bit 2 blocks devfns 0x10 to 0x17, which
    // moves the next automatic choice to 0x18.
    pci_bus_set_slot_reserved_mask(e.bus, 1u << 2);
    PCIDevice *c = e.add("t-pci-plain", -1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->devfn, 0x18) << "slot 2 is reserved";

    // Explicit addresses pass the same checks as automatic ones. The second message ends in "id="
    // because the device already in slot 1 was given no id.
    struct Case {
        int devfn;
        const char *msg;
    } cases[] = {
        {0x10, "PCI: slot 2 function 0 not available for t-pci-plain, reserved"},
        {0x08, "PCI: slot 1 function 0 not available for t-pci-plain, in use by t-pci-plain,id="},
    };
    for (const Case &k : cases) {
        EXPECT_FALSE(e.add("t-pci-plain", k.devfn, false, &err));
        EXPECT_EQ(err, k.msg);
    }
    // Taking the same address after clearing the mask also shows that the refused attempt above
    // left nothing behind in slot 2.
    pci_bus_clear_slot_reserved_mask(e.bus, 1u << 2);
    EXPECT_TRUE(e.add("t-pci-plain", 0x10));

    // Slots below devfn_min are never chosen automatically, but may be given.
    e.bus->devfn_min = 0x30;
    // 0x30 is slot 6, function 0. Slots 4 and 5 are still free at this point, so it is the minimum
    // that skips them.
    PCIDevice *d = e.add("t-pci-plain", -1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->devfn, 0x30);
    EXPECT_TRUE(e.add("t-pci-plain", 0x20));
    // Fills slots 7 to 31 one device at a time. The loop ends because add returns null once the
    // search from devfn_min finds no free slot; free slots below the minimum do not count.
    while (e.add("t-pci-plain", -1)) {
    }
    EXPECT_FALSE(e.add("t-pci-plain", -1, false, &err));
    EXPECT_EQ(err, "PCI: no slot/function available for t-pci-plain, all in use or reserved");
}

TEST(PciBusTest, MultifunctionRules)
{
    Env e;
    std::string err;
    // Function 0 without the multifunction bit claims the whole slot, so function 1 is refused
    // although its own devfn is empty.
    ASSERT_TRUE(e.add("t-pci-plain", PCI_DEVFN(4, 0)));
    EXPECT_FALSE(e.add("t-pci-plain", PCI_DEVFN(4, 1), false, &err));
    EXPECT_EQ(err, "PCI: single function device can't be populated in function 4.1");

    // The reverse order: function 3 may arrive while function 0 is absent, but then a function 0
    // that declares itself single-function contradicts what is already there.
    ASSERT_TRUE(e.add("t-pci-plain", PCI_DEVFN(5, 3)));
    EXPECT_FALSE(e.add("t-pci-plain", PCI_DEVFN(5, 0), false, &err));
    EXPECT_EQ(err, "PCI: 5.0 indicates single function, but 5.3 is already populated.");
    EXPECT_EQ(e.bus->devices[PCI_DEVFN(5, 0)], nullptr) << "the refused device left no entry";

    // The third argument sets the multifunction bit. Only function 0 needs it here: function 1 is
    // added without the flag and is still accepted.
    PCIDevice *f0 = e.add("t-pci-plain", PCI_DEVFN(6, 0), true);
    ASSERT_TRUE(f0);
    EXPECT_EQ(f0->config[PCI_HEADER_TYPE], PCI_HEADER_TYPE_MULTI_FUNCTION);
    EXPECT_TRUE(e.add("t-pci-plain", PCI_DEVFN(6, 1)));

    // A hot-plugged function comes before its function 0, never after.
    PCIDevice *hot = pci_new(PCI_DEVFN(6, 2), "t-pci-plain");
    // The flag has to be set before realize, which is where the hot-plug rule is applied. Function
    // 0 of slot 6 is multifunction and would accept a cold-plugged function 2.
    hot->parent_obj.hotplugged = 1;
    EXPECT_FALSE(Env::realize(hot, e.bus, &err));
    EXPECT_EQ(err, "PCI: slot 6 function 0 already occupied by t-pci-plain, new func t-pci-plain "
                   "cannot be exposed to guest.");
    hot = pci_new(PCI_DEVFN(7, 2), "t-pci-plain");
    hot->parent_obj.hotplugged = 1;
    // Realize succeeds in the empty slot, but configuration accesses are refused until function 0
    // turns up. A refused read gives all 32 bits set, even for a 2-byte access.
    ASSERT_TRUE(Env::realize(hot, e.bus));
    EXPECT_EQ(e.cfg_read(hot, PCI_VENDOR_ID, 2), 0xffffffffu) << "hidden until function 0 exists";
}

TEST(PciBusTest, RealizeChecks)
{
    Env e;
    std::string err;
    // Each value sits just outside what is allowed: 16384 is one above the largest index, and 3000
    // lies between the powers 2048 and 4096.
    struct Case {
        const char *prop;
        int64_t value;
        const char *msg;
    } cases[] = {
        {"acpi-index", 16384, "acpi-index should be less or equal to 16383"},
        {"romsize", 3000, "ROM size 3000 is not a power of two"},
    };
    for (const Case &c : cases) {
        // Every case needs a new device, because properties are set between pci_new and realize
        // and checked during realize.
        PCIDevice *d = pci_new(-1, "t-pci-plain");
        ydev_prop_set_uint32(&d->parent_obj, c.prop, (uint32_t)c.value);
        EXPECT_FALSE(Env::realize(d, e.bus, &err));
        EXPECT_EQ(err, c.msg);
    }

    PCIDevice *first = pci_new(-1, "t-pci-plain");
    ydev_prop_set_uint32(&first->parent_obj, "acpi-index", 5);
    ASSERT_TRUE(Env::realize(first, e.bus));
    // The index must be unique among realized devices. The automatic slot is free, so only the
    // duplicate index can make this one fail.
    PCIDevice *dup = pci_new(-1, "t-pci-plain");
    ydev_prop_set_uint32(&dup->parent_obj, "acpi-index", 5);
    EXPECT_FALSE(Env::realize(dup, e.bus, &err));
    EXPECT_EQ(err, "a PCI device with acpi-index = 5 already exist");
    // A failed realize keeps no index: a refused slot with index 6, then 6
    // is free.
    PCIDevice *refused = pci_new(first->devfn, "t-pci-plain");
    // The device is aimed at first's occupied devfn, so it fails over its slot while carrying a
    // valid, unused index.
    ydev_prop_set_uint32(&refused->parent_obj, "acpi-index", 6);
    EXPECT_FALSE(Env::realize(refused, e.bus));
    PCIDevice *six = pci_new(-1, "t-pci-plain");
    ydev_prop_set_uint32(&six->parent_obj, "acpi-index", 6);
    EXPECT_TRUE(Env::realize(six, e.bus));
    // Unparenting removes the device, which has to release index 5 as well as the slot; otherwise
    // the next realize would fail as a duplicate.
    object_unparent(OBJECT(first));
    PCIDevice *again = pci_new(-1, "t-pci-plain");
    ydev_prop_set_uint32(&again->parent_obj, "acpi-index", 5);
    EXPECT_TRUE(Env::realize(again, e.bus)) << "an unplugged device frees its index";

    // The default Env has a conventional bus, so setting a failover pair is enough to have the
    // device refused.
    PCIDevice *fo = pci_new(-1, "t-pci-plain");
    object_property_set_str(OBJECT(fo), "failover_pair_id", "net0", &error_abort);
    EXPECT_FALSE(Env::realize(fo, e.bus, &err));
    EXPECT_EQ(err, "failover primary device must be on PCIExpress bus");
}

TEST(PciBusTest, IntxLevelCounting)
{
    Env e;
    // INTA of slots 0 and 4 share line 0.
    PCIDevice *a = e.add("t-pci-plain", PCI_DEVFN(0, 0));
    PCIDevice *b = e.add("t-pci-plain", PCI_DEVFN(4, 0));
    PCIDevice *c = e.add("t-pci-plain", PCI_DEVFN(1, 0));
    ASSERT_TRUE(a && b && c);
    struct Step {
        PCIDevice *dev;
        int level;          // -1: toggle interrupt disable instead
        uint16_t cmd;
        int count;
        int line_level;
    } steps[] = {
        {a, 1, 0, 1, 1},
        {b, 1, 0, 2, 1},
        {a, 0, 0, 1, 1},
        {a, 1, 0, 2, 1},
        {a, -1, PCI_COMMAND_INTX_DISABLE, 1, 1},  // withdraws only a's share
        {b, 0, 0, 0, 0},
        {a, -1, 0, 1, 1},  // a is still asserted
        {a, 0, 0, 0, 0},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        const Step &s = steps[i];
        // A negative level selects a command register write. A cmd of 0 then clears the disable
        // bit, which is how step 6 lets a's interrupt through again.
        if (s.level < 0) {
            e.cfg_write(s.dev, PCI_COMMAND, s.cmd, 2);
        } else {
            pci_set_irq(s.dev, s.level);
        }
        // The counter, the level delivered to the host bridge and the level reported by the query
        // are checked after each step, so a transition lost between them shows up at the step that
        // caused it.
        EXPECT_EQ(e.bus->irq_count[0], s.count) << "step " << i;
        EXPECT_EQ(e.host->levels[0], s.line_level) << "step " << i;
        EXPECT_EQ(pci_bus_get_irq_level(e.bus, 0), s.line_level) << "step " << i;
    }
    pci_set_irq(c, 1);
    EXPECT_EQ(e.host->levels[1], 1) << "slot 1 INTA is line 1";
    EXPECT_TRUE(e.cfg_read(c, PCI_STATUS, 2) & PCI_STATUS_INTERRUPT);
    // Lowers the pin just as pci_set_irq with level 0 would, including the status bit.
    pci_device_deassert_intx(c);
    EXPECT_EQ(e.host->levels[1], 0);
    EXPECT_FALSE(e.cfg_read(c, PCI_STATUS, 2) & PCI_STATUS_INTERRUPT);

    PCIINTxRoute r = pci_device_route_intx_to_irq(c, 0);
    EXPECT_EQ(r.mode, PCI_INTX_ENABLED);
    EXPECT_EQ(r.irq, 11);
    // Routes are compared by content: an equal copy counts as unchanged, and a different IRQ alone
    // is enough to count as changed.
    PCIINTxRoute same = r;
    EXPECT_FALSE(pci_intx_route_changed(&r, &same));
    same.irq = 12;
    EXPECT_TRUE(pci_intx_route_changed(&r, &same));
}

// Shared with the callback because the notifier receives nothing but the device; it is zeroed
// right before the notifiers are fired.
int notified;
void count_notify(PCIDevice *) { notified++; }

TEST(PciBusTest, BridgesLookupAndPaths)
{
    Env e;
    PCIDevice *br = e.add("t-pci-bridge", PCI_DEVFN(2, 0));
    ASSERT_TRUE(br);
    PCIBus *sec = ((pcitest::TDev *)br)->sec;
    ASSERT_TRUE(sec);
    // One word write covers two byte registers, the secondary number in the low byte and the
    // subordinate number in the high one. The lookups of bus 1 below depend on these
    // guest-programmed numbers.
    e.cfg_write(br, PCI_SECONDARY_BUS, 0x0101, 2);  // secondary 1, subordinate 1
    PCIDevice *behind = Env::realize(pci_new(PCI_DEVFN(0, 0), "t-pci-plain"), sec);
    PCIDevice *vga = e.add("t-pci-vga", PCI_DEVFN(3, 0));
    PCIDevice *fn1 = e.add("t-pci-plain", PCI_DEVFN(5, 1));
    ASSERT_TRUE(behind && vga && fn1);

    // INTA behind the bridge in slot 2 arrives as pin 2 of the root bus.
    pci_set_irq(behind, 1);
    EXPECT_EQ(e.host->levels[2], 1);
    EXPECT_EQ(sec->irq_count, nullptr) << "secondary buses only map";
    pci_set_irq(behind, 0);
    EXPECT_EQ(e.host->levels[2], 0);
    EXPECT_EQ(pci_device_route_intx_to_irq(behind, 0).irq, 12);

    EXPECT_EQ(pci_find_bus_nr(e.bus, 1), sec);
    // A device is found by bus number and devfn together. Bus 2 lies outside the bridge's range of
    // 1 to 1, so the next lookup finds nothing.
    EXPECT_EQ(pci_find_device(e.bus, 1, 0), behind);
    EXPECT_EQ(pci_find_bus_nr(e.bus, 2), nullptr);

    // An ID is the bus number shifted left by 8, plus the devfn. The device's own would be 0x0100,
    // but the bridge at bus 0, devfn 0x10 stands in for it.
    EXPECT_EQ(pci_requester_id(behind), 0x0010) << "the conventional bridge's ID";
    EXPECT_EQ(pci_requester_id(vga), 0x0018);

    // The path lists slot.function for each hop from the root: 02.0 is the bridge, 00.0 the
    // device. The caller owns the returned string and must free it.
    char *path = pcibus_get_dev_path(&behind->parent_obj);
    EXPECT_STREQ(path, "pci.0:02.0:00.0");
    g_free(path);
    // A firmware path element uses the class name where the class has one, else the vendor and
    // device IDs. The function is appended only when nonzero, as in "@5,1".
    struct FwCase {
        PCIDevice *dev;
        const char *path;
    } fw[] = {{behind, "pci1234,0002@0"}, {vga, "display@3"}, {fn1, "pci1234,0002@5,1"}};
    for (const FwCase &c : fw) {
        char *p = pcibus_get_fw_dev_path(&c.dev->parent_obj);
        EXPECT_STREQ(p, c.path);
        g_free(p);
    }
    EXPECT_STREQ(get_class_desc(0x0604)->desc, "PCI bridge");
    // An unknown class still yields an entry that can be dereferenced; only its description is
    // null.
    EXPECT_EQ(get_class_desc(0x1234)->desc, nullptr);

    notified = 0;
    // One notifier sits on the root bus and one behind the bridge, so a count of 2 proves that the
    // call goes down the tree.
    pci_device_set_intx_routing_notifier(behind, count_notify);
    pci_device_set_intx_routing_notifier(vga, count_notify);
    pci_bus_fire_intx_routing_notifier(e.bus);
    EXPECT_EQ(notified, 2) << "child buses too";

    std::vector<int> order;
    // Visits the devices of this one bus by falling devfn. The device behind the bridge does not
    // appear in the result.
    pci_for_each_device_under_bus_reverse(
        e.bus, [](PCIBus *, PCIDevice *d, void *o) { ((std::vector<int> *)o)->push_back(d->devfn); },
        &order);
    EXPECT_EQ(order, (std::vector<int>{PCI_DEVFN(5, 1), PCI_DEVFN(3, 0), PCI_DEVFN(2, 0)}));
    int buses = 0;
    // The first callback may be null. The second then receives the counter and runs once for the
    // root bus and once for the secondary bus.
    pci_for_each_bus_depth_first(e.bus, nullptr, [](PCIBus *, void *o) { ++*(int *)o; }, &buses);
    EXPECT_EQ(buses, 2);

    // A bridge holding its secondary bus in reset is not descended through.
    PCIDevice *br2 = Env::realize(pci_new(PCI_DEVFN(1, 0), "t-pci-bridge"), sec);
    ASSERT_TRUE(br2);
    PCIBus *sec2 = ((pcitest::TDev *)br2)->sec;
    // The outer bridge's range must grow to 1 to 2 first. With its subordinate number left at 1, a
    // search for bus 2 from the root would not pass through it.
    e.cfg_write(br, PCI_SUBORDINATE_BUS, 2, 1);
    e.cfg_write(br2, PCI_SECONDARY_BUS, 0x0202, 2);
    EXPECT_EQ(pci_find_bus_nr(e.bus, 2), sec2);
    EXPECT_EQ(pci_find_bus_nr(sec, 2), sec2);
    // The reset bit is set on the outer bridge, and it cuts off both searches: the one from the
    // root and the one that starts on the bridge's own secondary bus.
    e.cfg_write(br, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_BUS_RESET, 2);
    EXPECT_EQ(pci_find_bus_nr(e.bus, 2), nullptr);
    EXPECT_EQ(pci_find_bus_nr(sec, 2), nullptr);
}

TEST(PciBusTest, ResetClearsGuestState)
{
    Env e;
    PCIDevice *d = e.add("t-pci-dev", -1);
    ASSERT_TRUE(d);
    // Changes each piece of guest state that the checks after the reset look at. Writing 1 to the
    // power register puts the function into D1, and the pin is raised so that the reset has an
    // interrupt to withdraw.
    e.cfg_write(d, 0x10, 0xe0000000, 4);
    e.cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    e.cfg_write(d, PCI_CACHE_LINE_SIZE, 0x10, 1);
    e.cfg_write(d, PCI_INTERRUPT_LINE, 0x0b, 1);
    e.cfg_write(d, d->pm_cap + PCI_PM_CTRL, 1, 2);
    pci_set_irq(d, 1);
    pci_device_reset(d);
    EXPECT_EQ(e.cfg_read(d, PCI_COMMAND, 2), 0u);
    EXPECT_EQ(e.cfg_read(d, PCI_CACHE_LINE_SIZE, 1), 0u);
    EXPECT_EQ(e.cfg_read(d, PCI_INTERRUPT_LINE, 1), 0u);
    EXPECT_EQ(pci_pm_state(d), 0);
    EXPECT_EQ(e.cfg_read(d, 0x10, 4), 0u);
    // BAR 2 keeps 0xc, its 64-bit and prefetchable marks, because these describe the hardware and
    // are not guest state.
    EXPECT_EQ(e.cfg_read(d, 0x18, 4), 0xcu) << "type bits stay";
    EXPECT_EQ(pci_get_bar_addr(d, 0), PCI_BAR_UNMAPPED);
    EXPECT_FALSE(d->is_bus_master);
    EXPECT_EQ(e.bus->irq_count[0], 0);

    pci_set_enabled(d, false);
    // Both writes are dropped while the function is disabled, so nothing gets mapped.
    e.cfg_write(d, 0x10, 0xe0000000, 4);
    e.cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(e.cfg_read(d, PCI_COMMAND, 2), 0xffffffffu) << "a powered-off function is not there";
    EXPECT_EQ(pci_get_bar_addr(d, 0), PCI_BAR_UNMAPPED);
    pci_set_enabled(d, true);
    EXPECT_EQ(e.cfg_read(d, PCI_VENDOR_ID, 2), 0x1234u);
}

// An IOMMU that gives each device its own address space and refuses slot 9.
struct TIommu {
    // Backs `as`, so it has to be initialized before it and may go only after the address space
    // has been destroyed and its deferred work has run.
    MemoryRegion root;
    GuestAddressSpace as;
    // The last bus and devfn passed to iommu_as, from which a test sees the ID that was looked up.
    // -1 means no lookup has happened yet.
    int last_devfn = -1;
    PCIBus *last_bus = nullptr;
};

// Returns the same address space for every devfn; only the recorded arguments tell the callers
// apart.
GuestAddressSpace *iommu_as(PCIBus *bus, void *opaque, int devfn)
{
    TIommu *t = (TIommu *)opaque;
    t->last_bus = bus;
    t->last_devfn = devfn;
    return &t->as;
}

// The error set here comes out as the error of the device's realize.
bool iommu_accepts(PCIBus *bus, void *opaque, int devfn, Error **errp)
{
    if (PCI_SLOT(devfn) == 9) {
        error_setg(errp, "slot 9 is not translated");
        return false;
    }
    return true;
}

// Returns a positive value that none of the refusals produce, so a result of 1 proves the request
// got through to the IOMMU. iommu_pri does the same with 7.
int iommu_ats(PCIBus *, void *, int, uint32_t, bool, bool, hwaddr, size_t, bool,
              IommuTranslation *, size_t, uint32_t *)
{
    return 1;
}

int iommu_pri(PCIBus *, void *, int, uint32_t, bool, bool, hwaddr, bool, uint16_t, bool, bool)
{
    return 7;
}

// Callbacks not listed stay null. The notifier test relies on that to get -19 even though an IOMMU
// is attached.
const PCIIOMMUCallbacks iommu_ops = {.accepts_device = iommu_accepts,
                                     .get_address_space = iommu_as,
                                     .ats_request_translation = iommu_ats,
                                     .pri_request_page = iommu_pri};

// The hooks take only a device, so a test switches their answers through these flags. They start
// out false.
bool ats_on, pasid_on, pri_on;
bool ats_hook(const PCIDevice *) { return ats_on; }
bool pasid_hook(const PCIDevice *) { return pasid_on; }
bool pri_hook(const PCIDevice *) { return pri_on; }

TEST(PciBusTest, IommuServiceGates)
{
    Env e;
    TIommu t;
    memory_region_init(&t.root, OBJECT(e.host), "t-iommu-root", UINT64_MAX);
    address_space_init(&t.as, &t.root, "t-iommu");
    PCIDevice *d = e.add("t-pci-plain", -1);
    ASSERT_TRUE(d);
    IommuTranslation res[1];
    uint32_t errs = 0;
    // Only the arguments that decide whether a request is let through vary; `n` is the room for
    // results in `res`.
    auto ats = [&](uint32_t pasid, bool priv, size_t n) {
        return pci_ats_request_translation(d, pasid, priv, false, 0x1000, 0x1000, false, res, n,
                                           &errs);
    };
    auto pri = [&](uint32_t pasid) {
        return pci_pri_request_page(d, pasid, false, false, 0x1000, true, 1, true, false);
    };
    EXPECT_EQ(ats(PCI_NO_PASID, false, 1), -1) << "bus mastering off";
    pci_set_bus_master(d, true);
    // Room for results is checked before ATS: with both lacking the answer is -28, and with room
    // for one result it becomes -1.
    EXPECT_EQ(ats(PCI_NO_PASID, false, 0), -28);
    EXPECT_EQ(ats(PCI_NO_PASID, false, 1), -1) << "ATS not enabled";
    // A null hook counts as "not enabled". The PASID and PRI hooks still answer false after this,
    // so those two services stay closed for now.
    pci_core_hooks.ats_enabled = ats_hook;
    pci_core_hooks.pasid_enabled = pasid_hook;
    pci_core_hooks.pri_enabled = pri_hook;
    ats_on = true;
    EXPECT_EQ(ats(PCI_NO_PASID, false, 1), -19) << "no IOMMU";
    // No IOMMU is attached yet either, so -1 instead of -19 shows that the PRI check comes first.
    EXPECT_EQ(pri(PCI_NO_PASID), -1) << "PRI not enabled";
    pci_setup_iommu(e.bus, &iommu_ops, &t);
    EXPECT_EQ(ats(PCI_NO_PASID, false, 1), 1);
    EXPECT_EQ(ats(PCI_NO_PASID, true, 1), -1) << "privileged without PASID privileged mode";
    EXPECT_EQ(ats(5, false, 1), -1) << "PASID not enabled";
    pasid_on = true;
    EXPECT_EQ(ats(5, false, 1), 1);
    pri_on = true;
    EXPECT_EQ(pri(5), 7);
    IommuEventNotifier n = {};
    // With PASIDs on, the request gets as far as the callback table, which has no entry for it.
    // With them off, the same call stops earlier and gives -1.
    EXPECT_EQ(pci_iommu_register_iotlb_notifier(d, 5, &n), -19) << "slot missing";
    pasid_on = false;
    EXPECT_EQ(pci_iommu_register_iotlb_notifier(d, 5, &n), -1);
    // The hooks are global, and later tests would inherit them if they were left in place.
    pci_core_hooks.ats_enabled = nullptr;
    pci_core_hooks.pasid_enabled = nullptr;
    pci_core_hooks.pri_enabled = nullptr;
    pci_set_bus_master(d, false);
    address_space_destroy(&t.as);
    // `t` lives on this stack frame, so work that destroying the address space has deferred must
    // finish before its root region goes and the function returns.
    drain_call_rcu();
    object_unparent(OBJECT(&t.root));
}

TEST(PciBusTest, IommuHookAndLookup)
{
    Env e;
    TIommu t;
    memory_region_init(&t.root, OBJECT(e.host), "t-iommu-root", UINT64_MAX);
    address_space_init(&t.as, &t.root, "t-iommu");
    PCIDevice *plain = e.add("t-pci-plain", PCI_DEVFN(1, 0));
    ASSERT_TRUE(plain);
    EXPECT_EQ(pci_device_iommu_address_space(plain), &address_space_memory);

    pci_setup_iommu(e.bus, &iommu_ops, &t);
    // The device was realized before the IOMMU was attached and still gets its address space, so
    // the lookup goes by the bus's current setup.
    EXPECT_EQ(pci_device_iommu_address_space(plain), &t.as);
    std::string err;
    EXPECT_FALSE(e.add("t-pci-plain", PCI_DEVFN(9, 0), false, &err));
    EXPECT_EQ(err, "slot 9 is not translated");
    EXPECT_EQ(e.bus->devices[PCI_DEVFN(9, 0)], nullptr);

    // Behind a conventional bridge the bridge's ID is what the IOMMU sees.
    PCIDevice *br = e.add("t-pci-bridge", PCI_DEVFN(2, 0));
    ASSERT_TRUE(br);
    PCIDevice *behind = Env::realize(pci_new(PCI_DEVFN(3, 0), "t-pci-plain"),
                                     ((pcitest::TDev *)br)->sec);
    ASSERT_TRUE(behind);
    EXPECT_EQ(pci_device_iommu_address_space(behind), &t.as);
    // The device sits at devfn 0x18 of the secondary bus, yet the callback was asked about the
    // root bus and devfn 0x10, the bridge.
    EXPECT_EQ(t.last_bus, e.bus);
    EXPECT_EQ(t.last_devfn, PCI_DEVFN(2, 0));

    Error *local = nullptr;
    // The per-bus attachment is tracked apart from pci_setup_iommu: the first call succeeds
    // although callbacks are already installed, and only the second one is refused.
    EXPECT_TRUE(pci_setup_iommu_per_bus(e.bus, &iommu_ops, &t, &error_abort));
    EXPECT_FALSE(pci_setup_iommu_per_bus(e.bus, &iommu_ops, &t, &local));
    EXPECT_STREQ(error_get_pretty(local), "An iommu is already attached to this bus");
    error_free(local);

    // Bypassing host bridges leave their devices untranslated.
    e.host->parent_obj.bypass_iommu = true;
    // The bypass setting belongs to the host bridge, so it also covers a device behind a bridge.
    EXPECT_EQ(pci_device_iommu_address_space(behind), &address_space_memory);
    e.host->parent_obj.bypass_iommu = false;

    PCIDevice *named = pci_new(-1, "t-pci-plain");
    // The id is what the lookup below matches. An unknown id gives -19 instead of 0.
    named->parent_obj.id = g_strdup("nic0");
    ASSERT_TRUE(Env::realize(named, e.bus));
    PCIDevice *found = nullptr;
    EXPECT_EQ(pci_ydev_find_device("nic0", &found), 0);
    EXPECT_EQ(found, named);
    EXPECT_EQ(pci_ydev_find_device("absent", &found), -19);

    // Devices go before the address space they were given, and the one behind the bridge goes
    // before the bridge that provides its bus.
    object_unparent(OBJECT(behind));
    object_unparent(OBJECT(br));
    pci_for_each_device_under_bus(e.bus, [](PCIBus *, PCIDevice *d, void *) {
        object_unparent(OBJECT(d));
    }, nullptr);
    // The first drain completes the removal of the devices while `t.as` still exists. The second
    // completes the destruction of `t.as` before its root region is released.
    drain_call_rcu();
    address_space_destroy(&t.as);
    drain_call_rcu();
    object_unparent(OBJECT(&t.root));
}

}  // namespace

// The PCI monitor commands in one process: query-pci with BARs mapped and
// unmapped, bridges with and without a secondary bus number, interrupt
// pins and unknown classes; the "info pci" and device-tree texts; and the
// argument handling and results of "pcie_aer_inject_error".
#include <gtest/gtest.h>

#include <string>

#include "hw/pci/pci-hmp-cmds.h"
#include "hw/pci/pci_test_support.h"
#include "hw/pci/pcie.h"
#include "monitor/monitor-internal.h"
#include "yapi/yapi-commands-pci.h"
#include "yapi/yapi-types-pci.h"

using pcitest::Env;

namespace {

// Runs one monitor handler on a detached human monitor and returns what it
// printed. The command table's argument parsing is exercised by the engine
// tests; here the arguments are given as the parser would hand them over.
template <typename Fn>
std::string capture(Fn fn)
{
    // A monitor of its own keeps the output of one handler apart from that of any other. The text
    // is copied out under the monitor's lock and before the reference is dropped, because the
    // buffer belongs to the monitor.
    Monitor *mon = monitor_hmp_new_detached();
    fn(mon);
    pthread_mutex_lock(&mon->lock);
    std::string out = mon->output->str;
    pthread_mutex_unlock(&mon->lock);
    object_unref(OBJECT(mon));
    return out;
}

// Creates the device, names it and only then realizes it on the given bus. The id is a heap copy,
// so the caller's string need not outlive the call.
PCIDevice *add_named(PCIBus *bus, const char *type, int devfn, const char *id)
{
    PCIDevice *d = pci_new(devfn, type);
    d->parent_obj.id = g_strdup(id);
    return Env::realize(d, bus);
}

// Our host bridge's root bus: the list holds other hosts' too.
const PciInfo *find_bus(PciInfoList *list, PCIBus *bus)
{
    // Hosts can share a root bus number, so entries without devices are passed over and the first
    // populated one with the right number is taken. The result points into the list and is valid
    // only until the list is freed.
    for (; list; list = list->next) {
        if (list->value->devices && list->value->bus == pci_bus_num(bus)) {
            return list->value;
        }
    }
    return nullptr;
}

// The bus that the query and text tests share: a device with mapped and unmapped BARs, one without
// an interrupt pin, and a bridge with a device behind it. The bridge starts unnumbered, so a test
// that wants to see the device below must write its bus numbers first.
struct MonEnv : Env {
    PCIDevice *dev;     // 00:02.0, BARs 0 and 1 mapped
    PCIDevice *plain;   // 00:03.0, no pin, class 0x1234
    PCIDevice *bridge;  // 00:04.0, with a device at 01:05.0 once numbered
    PCIDevice *below;

    MonEnv()
    {
        dev = add_named(bus, "t-pci-dev", PCI_DEVFN(2, 0), "d0");
        cfg_write(dev, PCI_BASE_ADDRESS_0, 0xe0000000, 4);
        // BAR registers are four bytes apart, so this is BAR 1, the I/O one.
        cfg_write(dev, PCI_BASE_ADDRESS_0 + 4, 0xc000, 4);
        cfg_write(dev, PCI_INTERRUPT_LINE, 11, 1);
        // Decoding is switched on once the addresses are in place. BAR 2 and the ROM BAR get no
        // address, which leaves them as the unmapped cases.
        cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
        plain = add_named(bus, "t-pci-plain", PCI_DEVFN(3, 0), "p0");
        // The pin and the class are read-only to configuration writes, so they are set directly in
        // the config bytes after realize.
        plain->config[PCI_INTERRUPT_PIN] = 0;
        pci_config_set_class(plain->config, 0x1234);
        bridge = add_named(bus, "t-pci-bridge", PCI_DEVFN(4, 0), "br");
        // The test bridge leaves its window registers read-only.
        memset(bridge->wmask + PCI_IO_BASE, 0xff, 0x34 - PCI_IO_BASE);
        // Placed on the bridge's secondary bus, not on the root bus, so it is reported under the
        // bridge and takes its bus number from PCI_SECONDARY_BUS.
        below = add_named(((pcitest::TDev *)bridge)->sec, "t-pci-plain", PCI_DEVFN(5, 0), "b0");
    }
};

// Queries the same devices twice, before and after the bridge is numbered, to show which parts of
// the reply depend on the bridge's registers.
TEST(PciMonitorTest, QueryPciDescribesDevicesBarsAndBridges)
{
    MonEnv e;
    PciInfoList *list = ymp_query_pci(nullptr);
    const PciInfo *info = find_bus(list, e.bus);
    ASSERT_NE(info, nullptr);
    PciDeviceInfoList *d = info->devices;
    // Exactly three entries, in slot order 2, 3, 4: the device behind the bridge must not appear
    // at this level.
    ASSERT_TRUE(d && d->next && d->next->next && !d->next->next->next);

    const PciDeviceInfo *dev = d->value;
    EXPECT_EQ(dev->slot, 2);
    EXPECT_STREQ(dev->ydev_id, "d0");
    EXPECT_EQ(dev->id->vendor, 0x1234);
    EXPECT_TRUE(dev->id->has_subsystem && dev->id->has_subsystem_vendor);
    EXPECT_TRUE(dev->has_irq);
    EXPECT_EQ(dev->irq, 11);
    EXPECT_EQ(dev->irq_pin, 1);
    EXPECT_EQ(dev->pci_bridge, nullptr);
    // Regions in the order of the reply. An address of -1 means unmapped, and the size is still
    // reported; bar 6 is the expansion ROM. The loop walks the table and the list in step, and the
    // null check after it catches a surplus region.
    struct {
        int bar;
        const char *type;
        int64_t address;
        int64_t size;
        bool prefetch, mem64;
    } regions[] = {
        {0, "memory", 0xe0000000, 0x1000, false, false},
        {1, "io", 0xc000, 0x20, false, false},
        {2, "memory", -1, 0x100000, true, true},
        {6, "memory", -1, 0x10000, false, false},
    };
    const PciMemoryRegionList *r = dev->regions;
    for (auto &want : regions) {
        ASSERT_NE(r, nullptr) << "BAR " << want.bar;
        EXPECT_EQ(r->value->bar, want.bar);
        EXPECT_STREQ(r->value->type, want.type);
        EXPECT_EQ(r->value->address, want.address) << "BAR " << want.bar;
        EXPECT_EQ(r->value->size, want.size);
        // The prefetch flag is an optional member given for memory regions only, so its presence
        // must follow the type.
        bool mem = !strcmp(want.type, "memory");
        EXPECT_EQ(r->value->has_prefetch, mem);
        EXPECT_EQ(r->value->prefetch, want.prefetch);
        EXPECT_EQ(r->value->mem_type_64, want.mem64);
        r = r->next;
    }
    EXPECT_EQ(r, nullptr);

    const PciDeviceInfo *plain = d->next->value;
    EXPECT_FALSE(plain->has_irq) << "no pin: no irq member";
    EXPECT_EQ(plain->class_info->y_class, 0x1234);
    // A class without a known description leaves this null, and "info pci" then prints the number:
    // 0x1234 appears there as "Class 4660".
    EXPECT_EQ(plain->class_info->desc, nullptr);

    const PciDeviceInfo *br = d->next->next->value;
    ASSERT_NE(br->pci_bridge, nullptr);
    EXPECT_FALSE(br->id->has_subsystem) << "bridges carry no subsystem IDs";
    EXPECT_FALSE(br->pci_bridge->has_devices) << "secondary bus number still 0";
    // The pointers taken from this list, br among them, end here; br is looked up again in the
    // second reply.
    yapi_free_PciInfoList(list);

    // Firmware numbers the bus and opens windows.
    e.cfg_write(e.bridge, PCI_SECONDARY_BUS, 1, 1);
    e.cfg_write(e.bridge, PCI_SUBORDINATE_BUS, 1, 1);
    e.cfg_write(e.bridge, PCI_IO_BASE, 0x2010, 2);  // 16-bit I/O, base 0x1000, limit 0x2fff
    // The low half is the base and the high half the limit, both in 1 MB steps: 0xfe00 gives
    // 0xfe000000, and 0xfe10 gives 0xfe100000 with the low 20 bits filled with ones, 0xfe1fffff.
    e.cfg_write(e.bridge, PCI_MEMORY_BASE, 0xfe10fe00, 4);
    // The low digit 1 in each half marks a 64-bit window, so the upper registers written next
    // supply bits 63:32. Base 0 with upper 2 gives 0x200000000; limit 0xfff0 with upper 3 gives
    // 0x3ffffffff.
    e.cfg_write(e.bridge, PCI_PREF_MEMORY_BASE, 0xfff10001, 4);
    e.cfg_write(e.bridge, PCI_PREF_BASE_UPPER32, 0x2, 4);
    e.cfg_write(e.bridge, PCI_PREF_LIMIT_UPPER32, 0x3, 4);
    list = ymp_query_pci(nullptr);
    br = find_bus(list, e.bus)->devices->next->next->value;
    const PciBusInfo *b = br->pci_bridge->bus;
    EXPECT_EQ(b->secondary, 1);
    EXPECT_EQ(b->subordinate, 1);
    EXPECT_EQ(b->io_range->base, 0x1000);
    EXPECT_EQ(b->io_range->limit, 0x2fff);
    EXPECT_EQ(b->memory_range->base, 0xfe000000);
    EXPECT_EQ(b->memory_range->limit, 0xfe1fffff);
    EXPECT_EQ(b->prefetchable_range->base, 0x200000000);
    EXPECT_EQ(b->prefetchable_range->limit, 0x3ffffffff);
    ASSERT_TRUE(br->pci_bridge->has_devices);
    ASSERT_NE(br->pci_bridge->devices, nullptr);
    EXPECT_EQ(br->pci_bridge->devices->value->bus, 1);
    EXPECT_EQ(br->pci_bridge->devices->value->slot, 5);
    EXPECT_STREQ(br->pci_bridge->devices->value->ydev_id, "b0");
    yapi_free_PciInfoList(list);
}

// The bridge is numbered but its windows are left at zero. A limit register of zero still covers
// one whole step, hence the ranges ending at 0x0fff for I/O and 0x000fffff for memory.
TEST(PciMonitorTest, InfoPciText)
{
    MonEnv e;
    e.cfg_write(e.bridge, PCI_SECONDARY_BUS, 1, 1);
    e.cfg_write(e.bridge, PCI_SUBORDINATE_BUS, 1, 1);
    std::string out = capture([](Monitor *mon) { hmp_info_pci(mon, nullptr); });
    const char *want =
        "  Bus  0, device   2, function 0:\r\n"
        "    Class 65280: PCI device 1234:0001\r\n"
        "      PCI subsystem 1af4:1100\r\n"
        "      IRQ 11, pin A\r\n"
        "      BAR0: 32 bit memory at 0xe0000000 [0xe0000fff]\r\n"
        "      BAR1: I/O at 0xc000 [0xc01f]\r\n"
        "      BAR2: 64 bit prefetchable memory (not mapped)\r\n"
        "      BAR6: 32 bit memory (not mapped)\r\n"
        "      id \"d0\"\r\n"
        "  Bus  0, device   3, function 0:\r\n"
        "    Class 4660: PCI device 1234:0002\r\n"
        "      PCI subsystem 1af4:1100\r\n"
        "      id \"p0\"\r\n"
        "  Bus  0, device   4, function 0:\r\n"
        "    Class 65280: PCI device 1234:0005\r\n"
        "      IRQ 0, pin A\r\n"
        "      BUS 0.\r\n"
        "      secondary bus 1.\r\n"
        "      subordinate bus 1.\r\n"
        "      IO range [0x0000, 0x0fff]\r\n"
        "      memory range [0x00000000, 0x000fffff]\r\n"
        "      prefetchable memory range [0x00000000, 0x000fffff]\r\n"
        "      id \"br\"\r\n"
        "  Bus  1, device   5, function 0:\r\n"
        "    Class 65280: PCI device 1234:0002\r\n"
        "      PCI subsystem 1af4:1100\r\n"
        "      IRQ 0, pin A\r\n"
        "      id \"b0\"\r\n";
    // Searches for the block instead of comparing the whole output, since the buses of other hosts
    // may be printed around it.
    EXPECT_NE(out.find(want), std::string::npos) << out;
}

TEST(PciMonitorTest, DeviceTreeLines)
{
    MonEnv e;
    std::string out = capture([&](Monitor *mon) { pcibus_dev_print(mon, DEVICE(e.dev), 2); });
    EXPECT_NE(out.find("class Class ff00, addr 00:02.0, pci id 1234:0001 (sub 1af4:1100)\r\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("bar 0: mem at 0xe0000000 [0xe0000fff]\r\n"), std::string::npos);
    EXPECT_NE(out.find("bar 1: i/o at 0xc000 [0xc01f]\r\n"), std::string::npos);
    // The end is address + size - 1 in 64 bits, and it wraps: all ones plus 0x100000 minus 1 is
    // 0xffffe.
    EXPECT_NE(out.find("bar 2: mem at 0xffffffffffffffff [0xffffe]\r\n"), std::string::npos)
        << "an unmapped BAR: all ones plus its size";
}

// Feeds the handler a table of arguments and checks two results for each row: the printed line and
// the endpoint's Device Status register, which must stay 0 when the injection is refused.
TEST(PciMonitorTest, AerInjection)
{
    Env e("t-pcie-host");
    // A conventional function on a PCIe root bus, for the "not a PCIe device" error.
    PCIDevice *conv = add_named(e.bus, "t-pci-dev", PCI_DEVFN(1, 0), "conv");
    ASSERT_NE(conv, nullptr);
    PCIDevice *ep = add_named(e.bus, "t-pcie-dev", PCI_DEVFN(2, 0), "ep");
    ASSERT_NE(ep, nullptr);
    ASSERT_GT(pcie_endpoint_cap_init(ep, 0), 0);
    uint8_t devsta = ep->exp.exp_cap + PCI_EXP_DEVSTA;
    std::string ok = std::string("OK id: ep root bus: ") + pci_root_bus_path(ep) + ", bus: 0 devfn: 2.0\r\n";
    // In Device Status 0x1 is a correctable error, 0x2 non-fatal, 0x4 fatal and 0x8 an unsupported
    // request, so UNSUP gives 0x8 | 0x2 = 0xa. Names are matched with case. A number must select a
    // single error: 0x30 has two bits and is refused, and 0x1 is accepted only with -c. Octal
    // 010000 is 0x1000, the poisoned TLP bit. The advisory flag turns POISON_TLP into a
    // correctable error but leaves SDN fatal.
    struct {
        const char *flags;  // 'a' and 'c' as typed
        const char *id;
        const char *status;
        int headers;  // TLP header words given
        std::string out;
        uint16_t devsta;  // the device status after it
    } cases[] = {
        {"", "nosuch", "RCVR", 0, "Error: device 'nosuch' not found\r\n", 0},
        {"", "conv", "RCVR", 0, "Error: device 'conv' is not a PCIe device\r\n", 0},
        {"c", "ep", "RCVR", 0, "Error: -c is only valid with numeric error status\r\n", 0},
        {"", "ep", "rcvr", 0, "Error: invalid error status value 'rcvr'\r\n", 0},
        {"", "ep", "0x1x", 0, "Error: invalid error status value '0x1x'\r\n", 0},
        {"", "ep", "-1", 0, "Error: invalid error status value '-1'\r\n", 0},
        {"", "ep", "0x1", 0, "Error: failed to inject error: Invalid argument\r\n", 0},
        {"", "ep", "0x30", 0, "Error: failed to inject error: Invalid argument\r\n", 0},
        {"c", "ep", "0x1", 0, ok, 0x1},
        {"", "ep", "BAD_TLP", 0, ok, 0x1},
        {"", "ep", "UNSUP", 0, ok, 0xa},
        {"", "ep", "MALF_TLP", 4, ok, 0x4},
        {"a", "ep", "POISON_TLP", 0, ok, 0x1},
        {"a", "ep", "SDN", 0, ok, 0x4},
        {"", "ep", "010000", 0, ok, 0x2},
    };
    for (auto &c : cases) {
        // Status bits accumulate, so each row starts from zero. The store goes directly to the
        // config bytes because a guest write clears these bits by writing ones.
        pci_set_word(ep->config + devsta, 0);
        YDict *args = ydict_new();
        // strchr returns a pointer, which becomes true when the letter is present. Both flags are
        // put in the dictionary for each row, set or not.
        ydict_put_bool(args, "advisory_non_fatal", strchr(c.flags, 'a'));
        ydict_put_bool(args, "correctable", strchr(c.flags, 'c'));
        ydict_put_str(args, "id", c.id);
        ydict_put_str(args, "error_status", c.status);
        for (int i = 0; i < c.headers; i++) {
            // Builds the keys header0, header1 and so on with the values 1, 2 and up; rows with no
            // headers leave the keys out.
            ydict_put_int(args, ("header" + std::to_string(i)).c_str(), i + 1);
        }
        std::string out = capture([&](Monitor *mon) { hmp_pcie_aer_inject_error(mon, args); });
        yobject_unref(args);
        std::string what = std::string(c.flags) + " " + c.id + " " + c.status;
        EXPECT_EQ(out, c.out) << what;
        EXPECT_EQ(pci_get_word(ep->config + devsta), c.devsta) << what;
    }
}

}  // namespace

// PCI Express capability and native hot-plug: capability layout and link
// settings, extended capability placement, slot status write-1-to-clear
// and its guard, interlock toggling, power-off removal, the hot-plug
// interrupt over MSI-X, plug and unplug-request rules, and arbitrary guest
// writes to the capability.
#include <gtest/gtest.h>

#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_test_support.h"
#include "hw/pci/pcie.h"

using pcitest::Env;
using pcitest::TDev;

namespace {

// Counts the messages that reach the sink region. It is a global shared with the callback, so a
// test must zero it before it starts counting.
int msix_sent;
// An MSI-X message is an ordinary memory write, so a region placed at the message address can
// count interrupts without an interrupt controller. Address and data are ignored.
MemAccessResult sink_write(void *, hwaddr, uint64_t, unsigned, MemAccessAttrs)
{
    msix_sent++;
    return MEMTX_OK;
}
MemAccessResult sink_read(void *, hwaddr, uint64_t *data, unsigned, MemAccessAttrs)
{
    *data = 0;
    return MEMTX_OK;
}
const MemoryRegionAccessOps sink_ops = {.read_with_attrs = sink_read,
                                        .write_with_attrs = sink_write,
                                        .endianness = DEVICE_LITTLE_ENDIAN};

// Builds a hot-plug capable root port with a secondary bus behind it. The bus shares the parent's
// memory and I/O spaces, so devices behind the port map into the same address space. The slot
// registers are part of the Express capability, so pcie_cap_slot_init has to come after
// pcie_cap_init.
void port_realize(PCIDevice *d, Error **errp)
{
    TDev *t = (TDev *)d;
    PCIBus *parent = pci_get_bus(d);
    d->config[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_BRIDGE;
    d->config[PCI_INTERRUPT_PIN] = 1;
    // Makes the primary, secondary and subordinate bus number bytes, which lie next to each other,
    // writable by the guest.
    memset(d->wmask + PCI_PRIMARY_BUS, 0xff, 3);
    t->sec = PCI_BUS(ybus_new(TYPE_PCIE_BUS, DEVICE(d), "t-port-sec"));
    t->sec->parent_dev = d;
    t->sec->address_space_mem = parent->address_space_mem;
    t->sec->address_space_io = parent->address_space_io;
    pci_bus_map_irqs(t->sec, pci_swizzle_map_irq_fn);
    pci_bus_link_child(parent, t->sec);
    // Asks for a power controller in the slot. It is set ahead of the capability setup so that the
    // slot capability can advertise it, which the power-off test needs.
    d->cap_present |= YAVO_PCIE_SLTCAP_PCP;
    if (pcie_cap_init(d, 0, PCI_EXP_TYPE_ROOT_PORT, 7, errp) < 0) {
        return;
    }
    pcie_cap_fill_slot_lnk(d, 32, 4, false);
    // The slot number 5, like port number 7 and the x32 speed 4 link above, is an arbitrary
    // distinct value that the layout test looks for in its register field.
    PCIESlotConfig slot = {.slot = 5, .hotplug = true, .hide_native_hotplug_cap = false};
    pcie_cap_slot_init(d, &slot);
}

// The slot handler needs control and status as they were before the write, to tell which bits
// changed and which events were pending. Fetching them after the default handler would lose the
// old values.
void port_write_config(PCIDevice *d, uint32_t addr, uint32_t val, int len)
{
    uint16_t ctl, sta;
    pcie_cap_slot_get(d, &ctl, &sta);
    pci_default_write_config(d, addr, val, len);
    pcie_cap_slot_write_config(d, ctl, sta, addr, val, len);
}

void port_exit(PCIDevice *d) { pci_bus_unlink_child(((TDev *)d)->sec); }

void port_class_init(ObjectClass *oc, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(oc);
    k->realize = port_realize;
    k->exit = port_exit;
    k->config_write = port_write_config;
    k->vendor_id = 0x1234;
    k->device_id = 0x77;
    k->class_id = PCI_CLASS_BRIDGE_PCI;
    // The port type must list TYPE_HOTPLUG_HANDLER among its interfaces for this cast to find the
    // handler class whose callbacks are filled in here.
    HotplugHandlerClass *hc = (HotplugHandlerClass *)object_class_dynamic_cast(oc, TYPE_HOTPLUG_HANDLER);
    hc->pre_plug = pcie_cap_slot_pre_plug_cb;
    hc->plug = pcie_cap_slot_plug_cb;
    hc->unplug_request = pcie_cap_slot_unplug_request_cb;
    hc->unplug = pcie_cap_slot_unplug_cb;
}

void ep_realize(PCIDevice *d, Error **errp)
{
    // Goes with the link active bit that the slot test expects in the port's link status while
    // this endpoint is plugged in.
    d->cap_present |= YAVO_PCIE_LNKSTA_DLLLA;
    pcie_endpoint_cap_init(d, 0);
}

void ep_class_init(ObjectClass *oc, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(oc);
    k->realize = ep_realize;
    k->vendor_id = 0x1234;
    k->device_id = 0x78;
    k->class_id = 0xff00;
}

// The empty last entry ends each interface list, so new interfaces must go before it.
const InterfaceRef port_ifaces[] = {{INTERFACE_PCIE_DEVICE}, {TYPE_HOTPLUG_HANDLER}, {}};
const InterfaceRef ep_ifaces[] = {{INTERFACE_PCIE_DEVICE}, {}};

struct PEnv : Env {
    explicit PEnv() : Env("t-pcie-host")
    {
        // Each test builds its own PEnv, but the types are registered for the whole process, so
        // only the first one may do it.
        static bool registered;
        if (!registered) {
            static const TypeDescriptor types[] = {
                {.name = "t-pcie-port", .parent = TYPE_PCI_DEVICE, .instance_size = sizeof(TDev),
                 .class_init = port_class_init, .interfaces = port_ifaces},
                {.name = "t-pcie-ep", .parent = TYPE_PCI_DEVICE, .instance_size = sizeof(PCIDevice),
                 .class_init = ep_class_init, .interfaces = ep_ifaces},
            };
            type_register_static_array(types, 2);
            module_call_init(MODULE_INIT_YOM);
            registered = true;
        }
    }
};

TEST(PcieTest, CapabilityLayoutAndSlotLink)
{
    PEnv e;
    PCIDevice *ep = e.add("t-pcie-ep", PCI_DEVFN(1, 0));
    PCIDevice *port = e.add("t-pcie-port", PCI_DEVFN(2, 0));
    ASSERT_TRUE(ep && port);
    uint8_t c = ep->exp.exp_cap;
    EXPECT_EQ(pcie_cap_get_type(ep), PCI_EXP_TYPE_RC_END) << "on a PCI Express root bus";
    EXPECT_EQ(pcie_cap_get_version(ep), 2);
    // 0x411 is speed 1 in the low four bits, width x1 from bit 4 and L0s power management support
    // in bit 10. The status below repeats just the speed and width, 0x11.
    EXPECT_EQ(pci_get_long(ep->config + c + PCI_EXP_LNKCAP), 0x411u);
    EXPECT_EQ(pci_get_word(ep->config + c + PCI_EXP_LNKSTA), 0x11u);
    EXPECT_EQ(pci_get_long(ep->config + c + PCI_EXP_DEVCAP2), 0x00300000u);
    // The only control bit left writable is End-End TLP Prefix Blocking, which matches the prefix
    // support announced in the capability register above.
    EXPECT_EQ(pci_get_word(ep->wmask + c + PCI_EXP_DEVCTL2), 0x8000u);
    // The first extended header must be read-only even while the list is still empty.
    EXPECT_EQ(pci_get_long(ep->wmask + 0x100), 0u);

    uint8_t p = port->exp.exp_cap;
    uint32_t lnkcap = pci_get_long(port->config + p + PCI_EXP_LNKCAP);
    EXPECT_EQ(lnkcap & PCI_EXP_LNKCAP_SLS, 4u);
    EXPECT_EQ((lnkcap & PCI_EXP_LNKCAP_MLW) >> 4, 32u);
    EXPECT_TRUE(lnkcap & PCI_EXP_LNKCAP_LBNC);
    EXPECT_TRUE(lnkcap & PCI_EXP_LNKCAP_DLLLARC);
    EXPECT_EQ(lnkcap >> 24, 7u);
    EXPECT_EQ(pci_get_word(port->config + p + PCI_EXP_LNKCTL2) & 0xf, 4u);
    // Supported speeds are a bit vector starting at bit 1, so a maximum speed of 4 sets bits 1 to
    // 4, which is 0x1e.
    EXPECT_EQ(pci_get_long(port->config + p + PCI_EXP_LNKCAP2), 0x1eu);
    uint32_t sltcap = pci_get_long(port->config + p + PCI_EXP_SLTCAP);
    EXPECT_EQ(sltcap >> 19, 5u);
    // 0x7b is seven bits with only bit 2, the manual retention latch sensor, missing.
    EXPECT_EQ(sltcap & 0x7f, 0x7bu) << "button, power controller, indicators, hot-plug";

    // An empty port reports its own maximum link.
    EXPECT_EQ(e.cfg_read(port, p + PCI_EXP_LNKSTA, 2) & 0x3ff, 0x204u);
    pcie_cap_flags_set_vector(port, 3);
    EXPECT_EQ(pcie_cap_flags_get_vector(port), 3);
}

TEST(PcieTest, ExtendedCapabilityPlacement)
{
    PEnv e;
    PCIDevice *d = e.add("t-pcie-ep", -1);
    // Three capabilities added in ascending order leave gaps between them, so the insertions below
    // can land in the middle of the list as well as at its end.
    pcie_add_capability(d, PCI_EXT_CAP_ID_ARI, 1, 0x100, 8);
    pcie_add_capability(d, PCI_EXT_CAP_ID_DSN, 1, 0x140, 12);
    pcie_add_capability(d, PCI_EXT_CAP_ID_ATS, 1, 0x180, 8);
    EXPECT_EQ(PCI_EXT_CAP_NEXT(pci_get_long(d->config + 0x100)), 0x140u);
    EXPECT_EQ(PCI_EXT_CAP_NEXT(pci_get_long(d->config + 0x140)), 0x180u);
    EXPECT_EQ(PCI_EXT_CAP_NEXT(pci_get_long(d->config + 0x180)), 0u);
    EXPECT_EQ(pcie_find_capability(d, PCI_EXT_CAP_ID_DSN), 0x140);
    // 0 can mean "not found" because no extended capability can start below 0x100.
    EXPECT_EQ(pcie_find_capability(d, PCI_EXT_CAP_ID_PRI), 0);

    // The rows share one device, so a refused one must leave the list as it was. The row past 4
    // KiB would end at 0xffc + 8 = 0x1004. The row between two uses 0x160 to 0x167, clear of the
    // 12 bytes at 0x140 and of the next header at 0x180.
    struct Case {
        const char *name;
        uint16_t offset, size;
        bool ok;
    } cases[] = {
        {"unaligned", 0x1c2, 8, false},       {"below 0x100", 0xfc, 8, false},
        {"too small", 0x1c0, 4, false},       {"past 4 KiB", 0xffc, 8, false},
        {"inside a header", 0x142, 8, false}, {"between two", 0x160, 8, true},
        {"at the end", 0x200, 16, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pcie_insert_capability(d, PCI_EXT_CAP_ID_ACS, 1, c.offset, c.size), c.ok)
            << c.name;
    }
    // The accepted insertions are linked by offset: 0x140 now leads to 0x160, which takes over the
    // old link to 0x180, and 0x200 is appended after that.
    EXPECT_EQ(PCI_EXT_CAP_NEXT(pci_get_long(d->config + 0x140)), 0x160u);
    EXPECT_EQ(PCI_EXT_CAP_NEXT(pci_get_long(d->config + 0x160)), 0x180u);
    EXPECT_EQ(PCI_EXT_CAP_NEXT(pci_get_long(d->config + 0x180)), 0x200u);

    PCIDevice *f = e.add("t-pcie-ep", -1);
    EXPECT_FALSE(pcie_insert_capability(f, 1, 1, 0x140, 8)) << "empty list starts at 0x100";
    pcie_pri_init(f, 0x100, 32, true);
    pcie_pasid_init(f, 0x110, 20, true, false);
    auto wr = [](PCIDevice *d, uint32_t off, uint32_t v, unsigned len) {
        pci_host_config_write_common(d, off, PCIE_CONFIG_SPACE_SIZE, v, len);
    };
    wr(f, 0x100 + PCI_PRI_CTRL, 0xffff, 2);
    wr(f, 0x110 + PCI_PASID_CTRL, 0xffff, 2);
    EXPECT_TRUE(pcie_pri_enabled(f));
    EXPECT_TRUE(pcie_pasid_enabled(f));
    EXPECT_TRUE(pcie_pasid_priv_enabled(f));
    EXPECT_FALSE(pcie_ats_enabled(f));
    wr(f, 0x100 + PCI_PRI_ALLOC_REQ, 0x40, 4);
    // The PASID capability is reached through the next pointer in this header. Had the zeros been
    // stored, the lookup below would no longer find it.
    wr(f, 0x100, 0, 4);
    EXPECT_EQ(pcie_find_capability(f, PCI_EXT_CAP_ID_PASID), 0x110) << "headers are read-only";
    EXPECT_EQ(pcie_pri_get_req_alloc(f), 0x40u);
}

TEST(PcieTest, SlotStatusGuardsInterlockAndPowerOff)
{
    PEnv e;
    PCIDevice *port = e.add("t-pcie-port", PCI_DEVFN(2, 0));
    ASSERT_TRUE(port);
    PCIBus *sec = ((TDev *)port)->sec;
    ASSERT_TRUE(Env::realize(pci_new(0, "t-pcie-ep"), sec));
    uint32_t p = port->exp.exp_cap;
    // Both lambdas read the register afresh on each call, so ctl() | bit is a true
    // read-modify-write of the current control value.
    auto sta = [&] { return (uint16_t)e.cfg_read(port, p + PCI_EXP_SLTSTA, 2); };
    auto ctl = [&] { return (uint16_t)e.cfg_read(port, p + PCI_EXP_SLTCTL, 2); };
    EXPECT_TRUE(sta() & PCI_EXP_SLTSTA_PDS) << "present at creation";
    EXPECT_TRUE(e.cfg_read(port, p + PCI_EXP_LNKSTA, 2) & PCI_EXP_LNKSTA_DLLLA);
    EXPECT_EQ(sta() & PCI_EXP_SLTSTA_EVENTS, 0) << "no event at creation";

    // A guest clearing everything does not lose a pending event.
    pcie_cap_slot_push_attention_button(port);
    // This names event bits that are not set, and such a write clears no event at all. Writing
    // only the pending bit, as is done next, does clear it.
    e.cfg_write(port, p + PCI_EXP_SLTSTA, 0xffff, 2);
    EXPECT_TRUE(sta() & PCI_EXP_SLTSTA_ABP);
    EXPECT_TRUE(sta() & PCI_EXP_SLTSTA_PDS);
    e.cfg_write(port, p + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_ABP, 2);
    EXPECT_FALSE(sta() & PCI_EXP_SLTSTA_ABP) << "clearing a set bit works";

    // Interlock control toggles the status and reads 0; a plug is refused.
    e.cfg_write(port, p + PCI_EXP_SLTCTL, ctl() | PCI_EXP_SLTCTL_EIC, 2);
    EXPECT_TRUE(sta() & PCI_EXP_SLTSTA_EIS);
    EXPECT_FALSE(ctl() & PCI_EXP_SLTCTL_EIC);
    EXPECT_TRUE(sta() & PCI_EXP_SLTSTA_CC) << "every control write completes";
    std::string err;
    EXPECT_FALSE(Env::realize(pci_new(PCI_DEVFN(0, 1), "t-pcie-ep"), sec, &err));
    EXPECT_NE(err.find("slot is electromechanically locked"), std::string::npos) << err;
    e.cfg_write(port, p + PCI_EXP_SLTCTL, ctl() | PCI_EXP_SLTCTL_EIC, 2);
    EXPECT_FALSE(sta() & PCI_EXP_SLTSTA_EIS);

    // An unplug request while the power indicator blinks is refused.
    e.cfg_write(port, p + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PWR_IND_BLINK, 2);
    Error *local = nullptr;
    pcie_cap_slot_unplug_request_cb(HOTPLUG_HANDLER(port), DEVICE(sec->devices[0]), &local);
    ASSERT_TRUE(local);
    EXPECT_STREQ(error_get_pretty(local),
                 "Hot-unplug failed: guest is busy (power indicator blinking)");
    error_free(local);

    // Powering the occupied slot off removes its devices once.
    e.cfg_write(port, p + PCI_EXP_SLTSTA, 0x1f, 2);
    // Power off together with the indicator off is what tells the port that the guest has let go
    // of the slot. The endpoint is then removed, presence detect drops with its change event set,
    // and the link goes inactive.
    e.cfg_write(port, p + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PWR_IND_OFF, 2);
    EXPECT_FALSE(sec->devices[0]);
    EXPECT_FALSE(sta() & PCI_EXP_SLTSTA_PDS);
    EXPECT_TRUE(sta() & PCI_EXP_SLTSTA_PDC);
    EXPECT_TRUE(sta() & PCI_EXP_SLTSTA_CC);
    EXPECT_FALSE(e.cfg_read(port, p + PCI_EXP_LNKSTA, 2) & PCI_EXP_LNKSTA_DLLLA);
    // Repeats the same write with the slot already empty, where there is no power transition and
    // nothing left to remove.
    e.cfg_write(port, p + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PWR_IND_OFF, 2);

    pcie_cap_slot_reset(port);
    EXPECT_EQ(ctl() & (PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PIC),
              PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PWR_IND_OFF) << "empty: powered off";
}

TEST(PcieTest, HotplugInterruptOverMsix)
{
    PEnv e;
    msi_nonbroken = true;
    MemoryRegion sink;
    memory_region_init_io(&sink, OBJECT(e.host), &sink_ops, nullptr, "t-msi", 0x1000);
    memory_region_add_subregion(get_system_memory(), 0xfee00000, &sink);
    PCIDevice *port = e.add("t-pcie-port", PCI_DEVFN(2, 0));
    ASSERT_TRUE(port);
    e.bus->machine_done.notify(&e.bus->machine_done, nullptr);
    ASSERT_EQ(msix_init_exclusive_bar(port, 2, 0, &error_abort), 0);
    // Vector 1 is used instead of 0 so that a message can arrive only if the vector stored in the
    // capability is honoured: it is the only one given an address.
    pcie_cap_flags_set_vector(port, 1);
    msix_vector_use(port, 1);
    msix_set_message(port, 1, {0xfee00000, 0x31});
    e.cfg_write(port, port->msix_cap + PCI_MSIX_FLAGS, PCI_MSIX_FLAGS_ENABLE, 2);
    // A message is a memory write issued by the function itself, so nothing is delivered without
    // bus mastering.
    pci_set_bus_master(port, true);
    uint32_t p = port->exp.exp_cap;
    // Hot-plug interrupt enable gates the individual event enables, so both it and the attention
    // button bit are needed for the push below to send a message.
    e.cfg_write(port, p + PCI_EXP_SLTCTL,
                PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_PDCE, 2);
    // Zeroed after the setup, so that only messages caused by the steps below are counted.
    msix_sent = 0;

    pcie_cap_slot_push_attention_button(port);
    EXPECT_EQ(msix_sent, 1);
    // A message is sent when the combined interrupt condition changes, not for each event, so a
    // second push on an uncleared event adds none.
    pcie_cap_slot_push_attention_button(port);
    EXPECT_EQ(msix_sent, 1) << "already pending";
    // Clearing hot-plug interrupt enable while pending changes the state.
    e.cfg_write(port, p + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_ABPE, 2);
    EXPECT_EQ(msix_sent, 2);
    // Clearing the status sends nothing.
    e.cfg_write(port, p + PCI_EXP_SLTSTA, 0x1f, 2);
    EXPECT_EQ(msix_sent, 2);

    // Arbitrary guest writes over the capability and the extended space.
    uint32_t seed = 7;
    for (int round = 0; round < 3; round++) {
        // Single-byte writes hit registers halfway, and the 4-byte reads start at unaligned
        // offsets too. What must survive is the read-only port type checked afterwards.
        for (uint32_t off = p; off < p + PCI_EXP_VER2_SIZEOF; off++) {
            seed = seed * 1103515245 + 12345;
            e.cfg_write(port, off, seed >> 8, 1);
            e.cfg_read(port, off, 4);
        }
    }
    EXPECT_EQ(pcie_cap_get_type(port), PCI_EXP_TYPE_ROOT_PORT);
    // The sink lives on this function's stack, so it must leave the system memory map and its
    // owner before the function returns.
    memory_region_del_subregion(get_system_memory(), &sink);
    object_unparent(OBJECT(&sink));
}

}  // namespace

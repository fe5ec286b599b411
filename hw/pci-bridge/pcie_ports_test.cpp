// PCI Express ports: capability layouts of the models, chassis and slot
// registration, port lookup, refused hot-plug, slot status guards and
// arbitrary guest bytes.
#include <gtest/gtest.h>

#include "hw/pci-bridge/pcie_port_test_support.h"

using porttest::PcieEnv;

namespace {

// One row of expected values per model. An offset of 0 means that the capability must be absent,
// because the lookups return 0 when they find nothing.
struct Layout {
    const char *type;
    uint16_t vendor, device;
    uint8_t rev, pin, exp_type;
    uint8_t exp, ssvid, msi, msix, pm, shpc;
    uint16_t acs;
    uint16_t lnk;  // link capabilities bits 9:0
};

TEST(PciePortsTest, CapabilityLayouts)
{
    // This global decides whether MSI and MSI-X can be set up, so it has to be set before a port
    // is realized. It goes back to false at the end of the test.
    msi_nonbroken = true;
    static const Layout cases[] = {
        {"pcie-root-port", 0x1b36, 0x000c, 0, 1, 4, 0x54, 0x40, 0, 0x48, 0, 0, 0x148, 0x204},
        {"ioh3420", 0x8086, 0x3420, 2, 1, 4, 0x90, 0x40, 0x60, 0, 0, 0, 0, 0x011},
        {"x3130-upstream", 0x104c, 0x8232, 2, 0, 5, 0x90, 0x80, 0x70, 0, 0, 0, 0, 0x011},
        {"xio3130-downstream", 0x104c, 0x8233, 1, 0, 6, 0x90, 0x80, 0x70, 0, 0, 0, 0, 0x011},
        {"pcie-pci-bridge", 0x1b36, 0x000e, 0, 1, 7, 0x48, 0, 0x8c, 0, 0x84, 0x40, 0, 0x011},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        PcieEnv e;
        std::string err;
        PCIDevice *d = e.port(c.type, PCI_DEVFN(1, 0), {}, &err);
        ASSERT_TRUE(d) << err;
        EXPECT_EQ(e.rd(d, PCI_VENDOR_ID, 2), c.vendor);
        EXPECT_EQ(e.rd(d, PCI_DEVICE_ID, 2), c.device);
        EXPECT_EQ(e.rd(d, PCI_REVISION_ID, 1), c.rev);
        EXPECT_EQ(e.rd(d, PCI_CLASS_DEVICE, 2), 0x0604u);
        EXPECT_EQ(e.rd(d, PCI_INTERRUPT_PIN, 1), c.pin);
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_EXP), c.exp);
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_SSVID), c.ssvid);
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_MSI), c.msi);
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_MSIX), c.msix);
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_PM), c.pm);
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_SHPC), c.shpc);
        // Bits 7:4 of the flags register hold the port type: 4 for a root port, 5 and 6 for
        // upstream and downstream switch ports, 7 for the PCI Express-to-PCI bridge.
        EXPECT_EQ((e.rd(d, c.exp + PCI_EXP_FLAGS, 2) >> 4) & 0xf, c.exp_type);
        // Bits 3:0 are the speed code and bits 9:4 the lane count. The 0x204 of pcie-root-port is
        // speed code 4 (16 GT/s) with 0x20 = 32 lanes; 0x011 is code 1 with one lane.
        EXPECT_EQ(e.rd(d, c.exp + PCI_EXP_LNKCAP, 4) & 0x3ff, c.lnk);
        EXPECT_EQ(d->exp.aer_cap, 0x100);
        // The mask keeps the capability ID and version and drops the next pointer in bits 31:20,
        // which is not the same for all models: pcie-root-port has ACS further on at 0x148.
        EXPECT_EQ(e.rd(d, 0x100, 4) & 0xfffff, (uint32_t)(PCI_ERR_VER << 16 | PCI_EXT_CAP_ID_ERR));
        EXPECT_EQ(pcie_find_capability(d, PCI_EXT_CAP_ID_ACS), c.acs);
        // Ports keep no conventional status; discard timers are fixed.
        if (c.exp_type != PCI_EXP_TYPE_PCI_BRIDGE) {
            EXPECT_EQ(e.rd(d, PCI_SEC_STATUS, 2), 0u);
            e.wr(d, PCI_BRIDGE_CONTROL, 0xffff, 2);
            // After all ones are written, the bits outside 0xf05f must still read as zero. These
            // are bits 5, 7 and 8 to 11, the last four being the discard timer bits.
            EXPECT_EQ(e.rd(d, PCI_BRIDGE_CONTROL, 2) & ~0xf05fu, 0u);
        }
    }
    msi_nonbroken = false;
}

TEST(PciePortsTest, InterruptKindMissing)
{
    // Without interrupt support the four port models must fail to realize and pass the interrupt
    // error on unchanged. For pcie-root-port this exercises the path where interrupts_init fails
    // and only the bridge is taken down.
    msi_nonbroken = false;
    static const struct {
        const char *type;
        const char *msg;
    } cases[] = {
        {"pcie-root-port", "MSI-X is not supported by interrupt controller"},
        {"ioh3420", "MSI is not supported by interrupt controller"},
        {"x3130-upstream", "MSI is not supported by interrupt controller"},
        {"xio3130-downstream", "MSI is not supported by interrupt controller"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        PcieEnv e;
        std::string err;
        EXPECT_FALSE(e.port(c.type, PCI_DEVFN(1, 0), {}, &err));
        EXPECT_EQ(err, c.msg);
    }
    // The PCI Express-to-PCI bridge runs without MSI unless it is asked for.
    PcieEnv e;
    std::string err;
    PCIDevice *d = e.port("pcie-pci-bridge", PCI_DEVFN(1, 0), {}, &err);
    ASSERT_TRUE(d) << err;
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_MSI), 0);
    // The same device in the same environment fails once "msi" is "on", because realize then
    // reports the error that "auto" drops.
    EXPECT_FALSE(e.port("pcie-pci-bridge", PCI_DEVFN(2, 0), {{"msi", "on"}}, &err));
}

TEST(PciePortsTest, LinkAndIoReserve)
{
    msi_nonbroken = true;
    PcieEnv e;
    PCIDevice *rp = e.port("pcie-root-port", PCI_DEVFN(1, 0),
                           {{"chassis", "1"}, {"slot", "1"}, {"x-speed", "8"}, {"x-width", "4"},
                            {"io-reserve", "0"}});
    ASSERT_TRUE(rp);
    // Speed "8" is code 3 and width 4 sits in bits 9:4, so the result is 3 + (4 << 4) = 0x43.
    EXPECT_EQ(e.rd(rp, 0x54 + PCI_EXP_LNKCAP, 4) & 0x3ff, 0x43u);
    // A zero I/O reserve removes the write masks of the I/O enable bit and the I/O window, so both
    // guest writes must leave the registers as they were.
    e.wr(rp, PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_FALSE(e.rd(rp, PCI_COMMAND, 2) & PCI_COMMAND_IO);
    uint32_t io = e.rd(rp, PCI_IO_BASE, 2);
    e.wr(rp, PCI_IO_BASE, 0xf0f0, 2);
    EXPECT_EQ(e.rd(rp, PCI_IO_BASE, 2), io);

    // A hot-pluggable slot with hidden native hot-plug asks firmware for
    // 4 KiB of I/O.
    PCIDevice *hid = e.port("pcie-root-port", PCI_DEVFN(2, 0),
                            {{"chassis", "1"}, {"slot", "2"},
                             {"x-do-not-expose-native-hotplug-cap", "on"}});
    ASSERT_TRUE(hid);
    uint8_t vndr = pci_find_capability(hid, PCI_CAP_ID_VNDR);
    // The vendor capability follows the PCI Express one at 0x54. Its I/O field is the 64-bit value
    // at offset 8, where 0x1000 is the 4 KiB filled in by gen_rp_realize when "io-reserve" is left
    // unset.
    ASSERT_EQ(vndr, 0x90);
    EXPECT_EQ(pci_get_quad(hid->config + vndr + 8), 0x1000u);
    EXPECT_FALSE(e.rd(hid, 0x54 + PCI_EXP_SLTCAP, 4) & PCI_EXP_SLTCAP_HPC);
    msi_nonbroken = false;
}

// Slot numbers are unique within a chassis and across port models: an ioh3420 cannot take slot 3
// of chassis 7 while a pcie-root-port holds it, but slot 4 is free.
TEST(PciePortsTest, ChassisAndSlots)
{
    msi_nonbroken = true;
    PcieEnv e;
    std::string err;
    ASSERT_TRUE(e.port("pcie-root-port", PCI_DEVFN(1, 0), {{"chassis", "7"}, {"slot", "3"}}));
    static const struct {
        const char *type;
        const char *slot;
        bool ok;
    } cases[] = {
        {"pcie-root-port", "3", false},
        {"ioh3420", "3", false},
        {"ioh3420", "4", true},
    };
    int devfn = PCI_DEVFN(2, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        PCIDevice *d = e.port(c.type, devfn++, {{"chassis", "7"}, {"slot", c.slot}}, &err);
        EXPECT_EQ(d != nullptr, c.ok);
        if (!c.ok) {
            // The -16 is -EBUSY, the duplicate slot code that the twin check below tests by name.
            EXPECT_EQ(err, "Can't add chassis slot, error -16");
        }
    }
    // A slot that names no chassis, and a removed slot that frees its number.
    PCIESlot orphan = {};
    orphan.chassis = 200;
    EXPECT_EQ(pcie_chassis_add_slot(&orphan), -ENODEV);
    EXPECT_EQ(pcie_chassis_create(200), 0);
    // Creating an existing chassis succeeds again. Realize depends on this, as ports sharing a
    // chassis each call it and ignore the result.
    EXPECT_EQ(pcie_chassis_create(200), 0);
    EXPECT_EQ(pcie_chassis_add_slot(&orphan), 0);
    PCIESlot twin = {};
    twin.chassis = 200;
    EXPECT_EQ(pcie_chassis_add_slot(&twin), -EBUSY);
    pcie_chassis_del_slot(&orphan);
    EXPECT_EQ(pcie_chassis_add_slot(&twin), 0);
    // Both slots are local variables, so each one is taken out of the chassis before the test
    // returns.
    pcie_chassis_del_slot(&twin);
    msi_nonbroken = false;
}

TEST(PciePortsTest, PortLookup)
{
    msi_nonbroken = true;
    PcieEnv e;
    // Lookup must also cope with a bus that has no ports and return null.
    EXPECT_EQ(pcie_find_port_first(e.bus), nullptr);
    ASSERT_TRUE(e.add("t-pcie-dev", PCI_DEVFN(1, 0)));
    PCIDevice *a = e.port("pcie-root-port", PCI_DEVFN(3, 0),
                          {{"chassis", "9"}, {"slot", "1"}, {"port", "5"}});
    PCIDevice *b = e.port("x3130-upstream", PCI_DEVFN(4, 0), {{"port", "6"}});
    ASSERT_TRUE(a && b);
    // This bridge derives from the plain PCI bridge type and not from a port, so it must not
    // appear in the count below.
    ASSERT_TRUE(e.port("pcie-pci-bridge", PCI_DEVFN(5, 0)));
    EXPECT_EQ(pcie_find_port_first(e.bus), a);
    EXPECT_EQ(pcie_find_port_by_pn(e.bus, 6), b);
    EXPECT_EQ(pcie_find_port_by_pn(e.bus, 7), nullptr);
    // The count covers the root port and the upstream port; the endpoint at device 1 and the
    // bridge at device 5 are left out.
    EXPECT_EQ(pcie_count_ds_ports(e.bus), 2);
    // Bits 31:24 of the link capabilities carry the port number, here the "port" property of 5.
    EXPECT_EQ(e.rd(a, 0x54 + PCI_EXP_LNKCAP, 4) >> 24, 5u);
    msi_nonbroken = false;
}

TEST(PciePortsTest, HotplugOffRefusesHotPlug)
{
    msi_nonbroken = true;
    static const char *const types[] = {"pcie-root-port", "ioh3420", "xio3130-downstream"};
    uint8_t chassis = 20;
    for (const char *type : types) {
        SCOPED_TRACE(type);
        PcieEnv e;
        // A chassis number of its own for each port, 20 to 22 here, keeps the slot registrations
        // independent of each other.
        std::string cn = std::to_string(chassis++);
        PCIDevice *p = e.port(type, PCI_DEVFN(1, 0), {{"chassis", cn.c_str()}, {"hotplug", "off"}},
                              nullptr, nullptr, "p1");
        ASSERT_TRUE(p);
        PCIBus *sec = pci_bridge_get_sec_bus(PCI_BRIDGE(p));
        EXPECT_FALSE(ybus_is_hotpluggable(&sec->yavo_bus));
        // A device there from the start is accepted.
        EXPECT_TRUE(pcitest::Env::realize(pci_new(0, "t-pcie-dev"), sec));
        // The flag is set by hand to stand for a device that arrives after startup. Its devfn
        // differs from the first device's, so an occupied address cannot be the cause of the
        // refusal.
        PCIDevice *hot = pci_new(PCI_DEVFN(1, 0), "t-pcie-dev");
        DEVICE(hot)->hotplugged = true;
        std::string err;
        EXPECT_FALSE(pcitest::Env::realize(hot, sec, &err));
        // The message names the port by its id, which is why the port was created as "p1".
        EXPECT_EQ(err, "Hot-plug failed: unsupported by the port device 'p1'");
    }
    msi_nonbroken = false;
}

TEST(PciePortsTest, SlotStatusGuard)
{
    msi_nonbroken = true;
    static const char *const types[] = {"pcie-root-port", "ioh3420", "xio3130-downstream"};
    uint8_t chassis = 30;
    for (const char *type : types) {
        SCOPED_TRACE(type);
        PcieEnv e;
        std::string cn = std::to_string(chassis++);
        PCIDevice *p = e.port(type, PCI_DEVFN(1, 0), {{"chassis", cn.c_str()}});
        ASSERT_TRUE(p);
        uint32_t pos = p->exp.exp_cap;
        // Reads through the guest access path each time, so the checks see what a guest would see.
        auto sta = [&] { return e.rd(p, pos + PCI_EXP_SLTSTA, 2); };
        pcie_cap_slot_push_attention_button(p);
        ASSERT_TRUE(sta() & PCI_EXP_SLTSTA_ABP);
        // Clearing an event that was not pending puts every event back.
        e.wr(p, pos + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PDC, 2);
        EXPECT_TRUE(sta() & PCI_EXP_SLTSTA_ABP);
        // Only the pending event is named this time. The status bits clear when 1 is written to
        // them, so the button event goes away.
        e.wr(p, pos + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_ABP, 2);
        EXPECT_FALSE(sta() & PCI_EXP_SLTSTA_ABP);
        // The slot carries its number and the power controller by default.
        uint32_t sltcap = e.rd(p, pos + PCI_EXP_SLTCAP, 4);
        EXPECT_TRUE(sltcap & PCI_EXP_SLTCAP_HPC);
        EXPECT_TRUE(sltcap & PCI_EXP_SLTCAP_PCP);
    }
    msi_nonbroken = false;
}

// Random bytes everywhere in the ports' configuration space, with error
// injection and resets in between, leave the process standing.
TEST(PciePortsTest, ArbitraryGuestBytes)
{
    msi_nonbroken = true;
    static const char *const types[] = {"pcie-root-port", "ioh3420", "x3130-upstream",
                                        "xio3130-downstream", "pcie-pci-bridge"};
    uint32_t seed = 0x1234567u;
    // A fixed seed makes the sequence the same on every run, so a failure can be repeated. The
    // shift drops the low bits, which repeat quickly in this kind of generator.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    uint8_t chassis = 50;
    for (const char *type : types) {
        SCOPED_TRACE(type);
        PcieEnv e;
        std::string cn = std::to_string(chassis++);
        // Only slot types are given a "chassis" property here. Parsing a property that a type
        // lacks would abort the test through error_abort.
        bool slot = object_class_dynamic_cast(object_class_by_name(type), TYPE_PCIE_SLOT);
        PCIDevice *p = slot ? e.port(type, PCI_DEVFN(1, 0), {{"chassis", cn.c_str()}})
                            : e.port(type, PCI_DEVFN(1, 0));
        ASSERT_TRUE(p);
        // Something below, so that windows and slot power have work to do.
        PCIBus *sec = pci_bridge_get_sec_bus(PCI_BRIDGE(p));
        // The condition is false only for pcie-pci-bridge, whose secondary bus is conventional and
        // gets a conventional device. Below the other models goes a PCI Express bridge at device
        // 0.
        ASSERT_TRUE(slot || strcmp(type, "pcie-pci-bridge")
                        ? e.port("pcie-pci-bridge", PCI_DEVFN(0, 0), {}, nullptr, sec)
                        : e.port("t-pci-dev", PCI_DEVFN(1, 0), {}, nullptr, sec));
        static const unsigned lens[] = {1, 2, 4};
        for (int i = 0; i < 40000; i++) {
            unsigned len = lens[next() % 3];
            uint32_t off = next() % PCIE_CONFIG_SPACE_SIZE;
            // Aligns the offset to the access size, which also keeps it inside the space: 4095
            // with a length of 4 becomes 4092, and the access ends at 4096.
            off &= ~(len - 1);
            // Two accesses in three are writes. Results are not checked, as the loop passes when
            // nothing crashes or asserts.
            if (i % 3) {
                e.wr(p, off, next(), len);
            } else {
                e.rd(p, off, len);
            }
            // This comes to 80 injected errors per model, and the reset below runs 5 times, at
            // steps 0, 9000, 18000, 27000 and 36000.
            if (i % 500 == 0) {
                PCIEAERErrorRecord err = {};
                err.status = 1u << (next() % 32);
                err.flags = (uint16_t)(next() & 0x7);
                err.source_id = pci_requester_id(p);
                pcie_aer_inject_error(p, &err);
            }
            if (i % 9000 == 0) {
                device_cold_reset(DEVICE(p));
            }
        }
    }
    msi_nonbroken = false;
}

}  // namespace

// The standard hot-plug controller of "pci-bridge" through its BAR and its
// capability window, the capability layout of the bridge models, and
// arbitrary guest bytes in configuration space and the SHPC registers.
#include <gtest/gtest.h>

#include <random>

#include "bridge_test_support.h"

namespace {

using bridgetest::Env;

// Device 3, function 0 on the root bus, so the devfn is 3 << 3 = 0x18.
constexpr int BR = PCI_DEVFN(3, 0);
constexpr uint64_t BAR = 0xc0000000;

// One machine with a "pci-bridge" whose register BAR is already mapped, so each test can go
// straight to the registers through rd and wr. Slots are counted from 0 in status and latch but
// from 1 in command and plug: the card at device 4 is command target 4 and status(3).
struct Shpc {
    Env e;
    PCIDevice *br = nullptr;
    PCIBus *sec = nullptr;

    Shpc()
    {
        br = e.add_bridge("pci-bridge", BR, {{"chassis_nr", "1"}});
        sec = &PCI_BRIDGE(br)->sec_bus;
        // The BAR gets its address before memory decoding is switched on; without both writes the
        // accesses of rd and wr would not reach the registers.
        e.cfg_wr(0, BR, PCI_BASE_ADDRESS_0, (uint32_t)BAR, 4);
        e.cfg_wr(0, BR, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    }
    uint32_t rd(uint32_t off, unsigned len = 4)
    {
        // Starts at zero because a read of 1 or 2 bytes fills only part of the word.
        uint32_t v = 0;
        EXPECT_EQ(address_space_read(&e.host->mem_as, BAR + off, MEMTXATTRS_UNSPECIFIED, &v, len),
                  MEMTX_OK);
        return v;
    }
    // The result of the write is ignored, unlike in rd, so ArbitraryGuestBytes can go on writing
    // after it has moved the BAR.
    void wr(uint32_t off, uint32_t v, unsigned len = 4)
    {
        address_space_write(&e.host->mem_as, BAR + off, MEMTXATTRS_UNSPECIFIED, &v, len);
    }
    // Code and target go out as a single 16-bit write, the target in the high byte: command(0x3f,
    // 1) writes 0x013f.
    void command(uint8_t code, uint8_t target) { wr(SHPC_CMD_CODE, code | target << 8, 2); }
    uint16_t status(int slot) { return (uint16_t)rd(SHPC_SLOT_REG(slot), 2); }
    uint8_t latch(int slot) { return (uint8_t)rd(SHPC_SLOT_REG(slot) + 2, 1); }
    PCIDevice *plug(int slot, bool hot)
    {
        PCIDevice *d = pci_new(PCI_DEVFN(slot, 0), "t-pci-plain");
        // Must be set before realize, so that the flag is in place when the bridge sees the card
        // being plugged.
        DEVICE(d)->hotplugged = hot;
        return pcitest::Env::realize(d, sec);
    }
};

TEST(ShpcTest, ResetShowsCardsAndEmptySlots)
{
    Shpc s;
    ASSERT_TRUE(s.br);
    ASSERT_TRUE(s.plug(1, false));
    // The card was added cold; the slot registers are checked after a reset, which has to derive
    // them from the devices present on the secondary bus.
    device_cold_reset(DEVICE(s.br));
    // Devices 1 to 31 have a slot; device 0 has none, as HotPlugAndUnplug checks.
    EXPECT_EQ(s.rd(SHPC_SLOTS_33), 31u);
    EXPECT_EQ(s.rd(SHPC_NSLOTS_REG, 1), 31u);
    EXPECT_EQ(s.rd(SHPC_FIRST_DEV, 1), 1u);
    EXPECT_EQ(s.rd(SHPC_PHYS_SLOT, 2), 0xe001u);
    EXPECT_EQ(s.rd(SHPC_PROG_IFC, 1), 1u);
    EXPECT_EQ(s.rd(SHPC_SERR_INT), 0xfu);
    // Slot 0: enabled, power on, attention off, present; slot 1: empty.
    EXPECT_EQ(s.status(0), SHPC_STATE_ENABLED | SHPC_LED_ON << 2 | SHPC_LED_OFF << 4);
    EXPECT_EQ(s.status(1), SHPC_STATE_DISABLED | SHPC_LED_OFF << 2 | SHPC_LED_OFF << 4 |
                               SHPC_SLOT_STATUS_MRL_OPEN | 3 << 10);
    EXPECT_EQ(s.rd(SHPC_SLOT_REG(0) + 3, 1), 0x7fu);
}

// The rows run against one controller, so their order matters: slot 1 must still be enabled when
// the rows that expect a refusal for that reason run. Codes below 0x40 pack the slot state in bits
// 0-1, the power indicator in bits 2-3 and the attention indicator in bits 4-5, so 0x20 only sets
// attention to 2, blinking.
TEST(ShpcTest, CommandsAndStatus)
{
    Shpc s;
    ASSERT_TRUE(s.plug(1, false));
    device_cold_reset(DEVICE(s.br));
    const struct {
        uint8_t code, target;
        uint16_t cmd_status;
    } cases[] = {
        {0x00, 0, SHPC_CMD_STATUS_INVALID_CMD},  {0x00, 32 & 0x1f, SHPC_CMD_STATUS_INVALID_CMD},
        {0x01, 1, SHPC_CMD_STATUS_INVALID_CMD},  // enabled -> power-only
        {0x41, 0, SHPC_CMD_STATUS_INVALID_MODE}, {0x40, 0, 0},
        {0x49, 0, SHPC_CMD_STATUS_INVALID_CMD},  // a slot is enabled
        {0x50, 0, SHPC_CMD_STATUS_INVALID_CMD},  {0x20, 2, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Clearing the bit left by the previous row proves that the check after the command sees
        // this row's completion. The 0xf keeps the interrupts masked meanwhile.
        s.wr(SHPC_SERR_INT, SHPC_SERR_INT_CMD_DETECTED | 0xf);
        EXPECT_EQ(s.rd(SHPC_SERR_INT) & SHPC_SERR_INT_CMD_DETECTED, 0u) << "write 1 clears";
        s.command(c.code, c.target);
        EXPECT_EQ(s.rd(SHPC_CMD_STATUS, 2), c.cmd_status);
        // A refused command completes too, so the bit is expected in every row.
        EXPECT_TRUE(s.rd(SHPC_SERR_INT) & SHPC_SERR_INT_CMD_DETECTED);
    }
    EXPECT_EQ((s.status(1) >> 4) & 3, SHPC_LED_BLINK) << "attention indicator of slot 2";

    // Disable with power indicator off removes the card, once.
    ASSERT_TRUE(s.sec->devices[PCI_DEVFN(1, 0)]);
    s.command(0x3f, 1);
    EXPECT_FALSE(s.sec->devices[PCI_DEVFN(1, 0)]);
    EXPECT_EQ(s.latch(0), 0x09);
    EXPECT_TRUE(s.status(0) & SHPC_SLOT_STATUS_MRL_OPEN);
    // With the latched events cleared, repeating the command on the now empty slot must latch
    // nothing new.
    s.wr(SHPC_SLOT_REG(0) + 2, 0x09, 1);
    s.command(0x3f, 1);
    EXPECT_EQ(s.latch(0), 0);
}

TEST(ShpcTest, CommandCompletionInterrupt)
{
    Shpc s;
    PCIBus *root = s.e.bus;
    int line = pci_swizzle_map_irq_fn(s.br, 0);
    s.wr(SHPC_SERR_INT, 0xa);  // global and completion interrupt unmasked
    EXPECT_EQ(pci_bus_get_irq_level(root, line), 0);
    s.command(0x40, 0);
    EXPECT_EQ(pci_bus_get_irq_level(root, line), 1);
    EXPECT_EQ(s.rd(SHPC_INT_LOCATOR), 1u);
    // A second completion while the first is still pending leaves the line high; it is a level,
    // not a pulse.
    s.command(0x40, 0);
    EXPECT_EQ(pci_bus_get_irq_level(root, line), 1);
    // Writing 0xa along with the detected bit keeps the interrupt unmasked, so the line drops
    // because the event was cleared and not because it was masked.
    s.wr(SHPC_SERR_INT, SHPC_SERR_INT_CMD_DETECTED | 0xa);
    EXPECT_EQ(pci_bus_get_irq_level(root, line), 0);
}

TEST(ShpcTest, HotPlugAndUnplug)
{
    Shpc s;
    device_cold_reset(DEVICE(s.br));
    std::string err;
    // Device 0 lies outside the controller's slots, so realize must fail with the valid range in
    // its message.
    PCIDevice *bad = pci_new(PCI_DEVFN(0, 0), "t-pci-plain");
    DEVICE(bad)->hotplugged = 1;
    EXPECT_FALSE(pcitest::Env::realize(bad, s.sec, &err));
    EXPECT_EQ(err, "Unsupported PCI slot 0 for standard hotplug controller. Valid slots are "
                   "between 1 and 31.");

    PCIDevice *card = s.plug(4, true);
    ASSERT_TRUE(card);
    EXPECT_EQ(s.latch(3), 0x0d);
    EXPECT_EQ(s.status(3) & (SHPC_SLOT_STATUS_MRL_OPEN | SHPC_SLOT_STATUS_PRSNT_MASK), 0);
    // 0x16 is binary 01 01 10: attention 1, power 1, state 2.
    s.command(0x16, 4);  // state enabled, power and attention indicators on
    EXPECT_EQ(s.status(3) & SHPC_SLOT_STATE_MASK, SHPC_STATE_ENABLED);

    // An unplug request on an enabled slot only presses the button.
    s.wr(SHPC_SLOT_REG(3) + 2, 0x1f, 1);
    HotplugHandler *hh = ydev_get_hotplug_handler(DEVICE(card));
    ASSERT_TRUE(hh);
    hotplug_handler_unplug_request(hh, DEVICE(card), &error_abort);
    EXPECT_EQ(s.latch(3), SHPC_SLOT_EVENT_BUTTON);
    EXPECT_TRUE(s.sec->devices[PCI_DEVFN(4, 0)]);
    s.command(0x3f, 4);
    EXPECT_FALSE(s.sec->devices[PCI_DEVFN(4, 0)]);
}

TEST(ShpcTest, CapabilityWindow)
{
    Shpc s;
    uint8_t cap = pci_find_capability(s.br, PCI_CAP_ID_SHPC);
    ASSERT_EQ(cap, 0x40);
    s.wr(SHPC_SERR_INT, 0xa);
    s.command(0x40, 0);
    // The window is a select and data pair: the select register takes a dword index, hence the
    // division by 4.
    s.e.cfg_wr(0, BR, cap + SHPC_CAP_DWORD_SELECT, SHPC_INT_LOCATOR / 4, 1);
    EXPECT_EQ(s.e.cfg_rd(0, BR, cap + SHPC_CAP_DWORD_DATA, 4), 1u);
    // Dword 40 starts at byte offset 0xa0; the window must read zero there.
    s.e.cfg_wr(0, BR, cap + SHPC_CAP_DWORD_SELECT, 40, 1);
    EXPECT_EQ(s.e.cfg_rd(0, BR, cap + SHPC_CAP_DWORD_DATA, 4), 0u);
    // Writes through the window reach the register file.
    s.e.cfg_wr(0, BR, cap + SHPC_CAP_DWORD_SELECT, SHPC_SERR_INT / 4, 1);
    s.e.cfg_wr(0, BR, cap + SHPC_CAP_DWORD_DATA, 0xf, 4);
    EXPECT_EQ(s.rd(SHPC_SERR_INT) & 0xf, 0xfu);
}

// Capabilities are packed from 0x40 and each new one becomes the list head: SHPC takes 8 bytes,
// slot identification 4 (0x48 to 0x4c) and MSI 0x18, which puts the vendor capability of
// "bus-reserve" at 0x64. A zero in the table means the capability or the interrupt pin is absent.
TEST(ShpcTest, CapabilityLayoutOfTheModels)
{
    // A global that outlives the test, so each test that raises it lowers it again.
    msi_nonbroken = true;
    const struct {
        const char *type;
        std::vector<std::pair<const char *, const char *>> props;
        uint8_t head, shpc, slotid, msi, vndr, pin;
    } cases[] = {
        {"pci-bridge", {{"chassis_nr", "1"}}, 0x4c, 0x40, 0x48, 0x4c, 0, 1},
        {"pci-bridge", {{"chassis_nr", "1"}, {"bus-reserve", "4"}}, 0x64, 0x40, 0x48, 0x4c, 0x64, 1},
        {"pci-bridge", {{"chassis_nr", "1"}, {"shpc", "off"}, {"msi", "on"}}, 0x40, 0, 0x40, 0, 0,
         0},
        {"pci-bridge-seat", {{"chassis_nr", "2"}}, 0x4c, 0x40, 0x48, 0x4c, 0, 1},
        {"i82801b11-bridge", {}, 0x50, 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.type);
        Env e;
        std::string err;
        PCIDevice *d = pci_new(BR, c.type);
        for (auto &p : c.props) {
            // Properties have to be set before realize, which lays out the capabilities from them.
            object_property_parse(OBJECT(d), p.first, p.second, &error_abort);
        }
        d = pcitest::Env::realize(d, e.bus, &err);
        ASSERT_TRUE(d) << err;
        EXPECT_EQ(d->config[PCI_CAPABILITY_LIST], c.head);
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_SHPC), c.shpc);
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_SLOTID), c.slotid);
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_MSI), c.msi);
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_VNDR), c.vndr);
        EXPECT_EQ(d->config[PCI_INTERRUPT_PIN], c.pin);
        EXPECT_EQ(pci_get_word(d->config + PCI_CLASS_DEVICE), PCI_CLASS_BRIDGE_PCI);
        EXPECT_EQ(d->config[PCI_HEADER_TYPE] & 0x7f, PCI_HEADER_TYPE_BRIDGE);
        if (c.shpc) {
            EXPECT_EQ(d->bar_regions[0].size, 256u);
            EXPECT_EQ(d->bar_regions[0].type, PCI_BASE_ADDRESS_MEM_TYPE_64);
        } else {
            EXPECT_EQ(d->bar_regions[0].size, 0u);
        }
        if (c.slotid) {
            EXPECT_EQ(d->config[c.slotid + 2], 0x20);
        }
    }
    Env e;
    // The SSVID capability and subtractive decode of the 82801 bridge.
    PCIDevice *d = e.add_bridge("i82801b11-bridge", BR);
    ASSERT_TRUE(d);
    // The shift drops the revision byte and leaves the class code, whose last byte 01 marks
    // subtractive decode.
    EXPECT_EQ(pci_get_long(d->config + PCI_REVISION_ID) >> 8, 0x060401u);
    EXPECT_EQ(pci_get_long(d->config + 0x54), 0u);

    // No chassis number; MSI forced on a machine without MSI.
    std::string err;
    EXPECT_FALSE(e.add_bridge("pci-bridge", PCI_DEVFN(5, 0), {}, &err));
    EXPECT_EQ(err, "Bridge chassis not specified. Each bridge is required to be assigned a unique "
                   "chassis id > 0.");
    msi_nonbroken = false;
    // Forcing MSI must fail here, while the default setting below falls back to a bridge that
    // still realizes. All three attempts can use device 5 because a refused bridge does not keep
    // its place on the bus.
    EXPECT_FALSE(e.add_bridge("pci-bridge", PCI_DEVFN(5, 0), {{"chassis_nr", "1"}, {"msi", "on"}},
                              &err));
    EXPECT_TRUE(e.add_bridge("pci-bridge", PCI_DEVFN(5, 0), {{"chassis_nr", "1"}}, &err));
}

// Apart from the setup check nothing is asserted: the test passes if the model survives 20000
// random accesses and a reset from the state they leave. The fixed seed makes a failing sequence
// repeatable.
TEST(ShpcTest, ArbitraryGuestBytes)
{
    msi_nonbroken = true;
    Shpc s;
    ASSERT_TRUE(s.plug(2, false));
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; i++) {
        uint32_t off = rng() % 0x100;
        unsigned len = 1u << (rng() % 3);
        uint32_t val = rng();
        if (rng() % 2) {
            // Keep the SHPC BAR where the test reads it now and then.
            if (off >= PCI_BASE_ADDRESS_0 && off < PCI_BASE_ADDRESS_0 + 8 && i % 7) {
                continue;
            }
            // Rounds the offset down to the access size: 0x13 with length 4 becomes 0x10.
            s.e.cfg_wr(0, BR, off & ~(len - 1), val, len);
        } else {
            uint32_t v = 0;
            s.wr(off % 0xa8, val, len);
            // Read directly instead of through rd, whose check for MEMTX_OK could fail once the
            // guest bytes have moved the BAR or turned memory decoding off.
            address_space_read(&s.e.host->mem_as, BAR + rng() % 0xa8, MEMTXATTRS_UNSPECIFIED, &v,
                               len);
        }
    }
    device_cold_reset(DEVICE(s.br));
    msi_nonbroken = false;
}

}  // namespace

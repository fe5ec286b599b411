// MSI: the capability's masks, Multiple Message Enable, message
// composition, per-vector masking with pending bits, delivery through the
// bus-master address space with the requester ID, and reset.
#include <gtest/gtest.h>

#include <vector>

#include "hw/pci/msi.h"
#include "hw/pci/pci_test_support.h"

using pcitest::Env;

namespace {

// One captured interrupt write: absolute address, 32-bit data and the requester ID carried in the
// access attributes.
struct Msg {
    uint64_t addr;
    uint32_t data;
    uint16_t rid;
};
// Filled by sink_write and shared by the whole file, so MsiEnv empties it during set-up; otherwise
// messages of an earlier test would be counted.
std::vector<Msg> sent;

MemAccessResult sink_write(void *, hwaddr addr, uint64_t data, unsigned size, MemAccessAttrs attrs)
{
    // The handler receives an offset into the region, so the base 0xfee00000 is added back to
    // recover the address the device wrote to.
    sent.push_back({0xfee00000 + addr, (uint32_t)data, mem_attrs_requester_id(attrs.bits)});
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

// Places a recording region at 0xfee00000 and gives a plain device in slot 3 a 4-vector, 64-bit,
// maskable MSI capability.
struct MsiEnv : Env {
    MemoryRegion sink;
    PCIDevice *d;
    uint8_t cap;

    MsiEnv()
    {
        msi_nonbroken = true;
        memory_region_init_io(&sink, OBJECT(host), &sink_ops, nullptr, "t-msi", 0x100000);
        memory_region_add_subregion(get_system_memory(), 0xfee00000, &sink);
        d = add("t-pci-plain", PCI_DEVFN(3, 0));
        bus->machine_done.notify(&bus->machine_done, nullptr);
        int off = msi_init(d, 0, 4, true, true, &error_abort);
        cap = (uint8_t)off;
        sent.clear();
    }
    ~MsiEnv()
    {
        // The region is a member of this object, so it has to leave the system address space
        // before its storage goes away.
        memory_region_del_subregion(get_system_memory(), &sink);
        object_unparent(OBJECT(&sink));
    }
    uint16_t flags() { return (uint16_t)cfg_read(d, cap + PCI_MSI_FLAGS, 2); }
    // The argument is the base-2 logarithm of the vector count, so 2 enables 4 vectors. Enable is
    // written last, when address and data are already complete.
    void enable(uint16_t mme)
    {
        cfg_write(d, cap + PCI_MSI_ADDRESS_LO, 0xfee00000, 4);
        cfg_write(d, cap + PCI_MSI_DATA_64, 0x4020, 2);
        cfg_write(d, cap + PCI_MSI_FLAGS, PCI_MSI_FLAGS_ENABLE | (mme << 4), 2);
    }
};

TEST(MsiTest, CapabilityAndMultipleMessageEnable)
{
    MsiEnv e;
    EXPECT_EQ(e.cap, 0x40);
    EXPECT_EQ(pci_find_capability(e.d, PCI_CAP_ID_MSI), 0x40);
    // 0x184 is 0x100 for per-vector masking, 0x80 for 64-bit addresses and 2 << 1 for 4 vectors.
    EXPECT_EQ(e.flags(), 0x0184) << "4 vectors, 64-bit, per-vector masking";
    e.cfg_write(e.d, e.cap + PCI_MSI_FLAGS, 0xffff, 2);
    // Compared with 0x184, this adds Enable (0x01) and a Multiple Message Enable of 2 (0x20),
    // which means 4 vectors.
    EXPECT_EQ(e.flags(), 0x01a5) << "8 vectors asked, 4 granted";
    EXPECT_EQ(msi_nr_vectors_allocated(e.d), 4u);
    EXPECT_TRUE(msi_enabled(e.d));
    e.cfg_write(e.d, e.cap + PCI_MSI_ADDRESS_LO, 0xffffffff, 4);
    // The two low address bits stay zero because messages are dword aligned.
    EXPECT_EQ(e.cfg_read(e.d, e.cap + PCI_MSI_ADDRESS_LO, 4), 0xfffffffcu);
    e.cfg_write(e.d, e.cap + PCI_MSI_MASK_64, 0xffffffff, 4);
    // Only the four implemented vectors have writable mask bits.
    EXPECT_EQ(e.cfg_read(e.d, e.cap + PCI_MSI_MASK_64, 4), 0xfu);
    e.cfg_write(e.d, e.cap + PCI_MSI_PENDING_64, 0xffffffff, 4);
    EXPECT_EQ(e.cfg_read(e.d, e.cap + PCI_MSI_PENDING_64, 4), 0u);

    msi_reset(e.d);
    EXPECT_EQ(e.flags(), 0x0184);
    EXPECT_EQ(e.cfg_read(e.d, e.cap + PCI_MSI_ADDRESS_LO, 4), 0u);
    EXPECT_EQ(e.cfg_read(e.d, e.cap + PCI_MSI_MASK_64, 4), 0u);
    msi_uninit(e.d);
    EXPECT_EQ(pci_find_capability(e.d, PCI_CAP_ID_MSI), 0);
}

TEST(MsiTest, MessagesMaskingAndDelivery)
{
    MsiEnv e;
    e.enable(2);
    MSIAddressData m = msi_get_message(e.d, 3);
    EXPECT_EQ(m.address, 0xfee00000u);
    // With 4 vectors enabled the low two data bits carry the vector number: 0x4020 with vector 3
    // gives 0x4023.
    EXPECT_EQ(m.data, 0x4023u);

    pci_set_bus_master(e.d, true);
    msi_notify(e.d, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, 0x4021u);
    EXPECT_EQ(sent[0].rid, PCI_DEVFN(3, 0));

    // A masked vector only becomes pending; unmasking sends it once.
    msi_set_mask(e.d, 2, true, &error_abort);
    msi_notify(e.d, 2);
    EXPECT_EQ(sent.size(), 1u);
    // Vector 2 is bit 2 of the pending register, hence 0x4.
    EXPECT_EQ(e.cfg_read(e.d, e.cap + PCI_MSI_PENDING_64, 4), 0x4u);
    msi_set_mask(e.d, 2, false, &error_abort);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].data, 0x4022u);
    EXPECT_EQ(e.cfg_read(e.d, e.cap + PCI_MSI_PENDING_64, 4), 0u);

    // The same through a guest write clearing the mask bit.
    e.cfg_write(e.d, e.cap + PCI_MSI_MASK_64, 0x1, 4);
    msi_notify(e.d, 0);
    EXPECT_EQ(sent.size(), 2u);
    e.cfg_write(e.d, e.cap + PCI_MSI_MASK_64, 0x0, 4);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].data, 0x4020u);

    Error *err = nullptr;
    msi_set_mask(e.d, 40, true, &err);
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "msi: vector 40 not allocated. max vector is 31");
    error_free(err);

    // Without bus mastering the write does not leave the device.
    pci_set_bus_master(e.d, false);
    msi_notify(e.d, 1);
    EXPECT_EQ(sent.size(), 3u);
}

TEST(MsiTest, EnablingDeassertsIntx)
{
    MsiEnv e;
    pci_set_irq(e.d, 1);
    EXPECT_EQ(e.host->levels[3], 1);
    // An argument of 0 enables a single vector, which is enough to drop the INTx level raised
    // above.
    e.enable(0);
    EXPECT_EQ(e.host->levels[3], 0);
    EXPECT_EQ(e.d->irq_state, 0);
}

}  // namespace

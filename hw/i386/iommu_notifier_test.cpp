// The IOMMU notifiers of one device's address space, in process, for VT-d
// and AMD-Vi: a test notifier registered with map and unmap events learns
// the mappings that exist by replay, then what changed when the guest
// invalidates (VT-d: domain- and page-selective IOTLB invalidation, a
// context entry taken away; AMD-Vi: the invalidate-IOMMU-pages command
// over everything and over one page), and the registrations each refuses.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "hw/i386/amd_iommu.h"
#include "hw/i386/intel_iommu.h"
#include "hw/i386/pc_test_util.h"
#include "hw/core/sysbus.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_host.h"
#include "system/physmem.h"

namespace {

#define TYPE_NOTIFIER_TEST_HOST "vtd-notifier-test-host"

struct NotifierTestHost {
    PCIHostBridge parent_obj;
    MemoryRegion mem;
    MemoryRegion io;
};

void host_set_irq(void *, int, int) {}

void host_realize(DeviceState *dev, Error **)
{
    NotifierTestHost *h = (NotifierTestHost *)dev;
    memory_region_init(&h->mem, OBJECT(dev), "vtd-test-pci-mem", UINT64_MAX);
    memory_region_init(&h->io, OBJECT(dev), "vtd-test-pci-io", 0x10000);
    h->parent_obj.bus = pci_register_root_bus(dev, "pci.0", host_set_irq, pci_swizzle_map_irq_fn, h, &h->mem,
                                              &h->io, 0, 4, TYPE_PCI_BUS);
}

void host_class_init(ObjectClass *oc, void *) { DEVICE_CLASS(oc)->realize = host_realize; }

// VT-d's guest-physical layout: root table, context table, four levels of
// second-stage tables.
constexpr uint64_t kRoot = 0x10000, kContext = 0x11000, kL4 = 0x12000, kL3 = 0x13000, kL2 = 0x14000,
                   kL1 = 0x15000;
constexpr uint8_t kDevfn = 0x28;  // 00:05.0
constexpr uint16_t kDomain = 5;

// What the notifier heard: type, iova, translated address, mask, permission.
using Heard = std::tuple<int, uint64_t, uint64_t, uint64_t, int>;

struct TestNotifier {
    IommuEventNotifier n;
    std::vector<Heard> heard;
};

void test_notify(IommuEventNotifier *n, IommuTranslation *e)
{
    TestNotifier *t = (TestNotifier *)n;
    t->heard.emplace_back(e->perm == IOMMU_NONE ? IOMMU_NOTIFIER_UNMAP : IOMMU_NOTIFIER_MAP, e->iova,
                          e->perm == IOMMU_NONE ? 0 : e->translated_addr, e->addr_mask, e->perm);
}

// A test PC machine with 16 MiB of RAM and a PCI root bus.
struct NotifierFixture : PcMachineFixture {
    MemoryRegion *guest_ram = nullptr;
    DeviceState *host = nullptr;

    void SetUp() override
    {
        PcMachineFixture::SetUp();
        if (!object_class_by_name(TYPE_NOTIFIER_TEST_HOST)) {
            static const TypeDescriptor t = {.name = TYPE_NOTIFIER_TEST_HOST,
                                             .parent = TYPE_PCI_HOST_BRIDGE,
                                             .instance_size = sizeof(NotifierTestHost),
                                             .class_init = host_class_init};
            type_register_static(&t);
        }
        make(PcLayout{}, false);
        guest_ram = g_new0(MemoryRegion, 1);
        ASSERT_TRUE(memory_region_init_ram(guest_ram, nullptr, "vtd-test-ram", 16 << 20, &error_abort));
        memory_region_add_subregion(get_system_memory(), 0, guest_ram);
        host = ydev_new(TYPE_NOTIFIER_TEST_HOST);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(host), &error_abort);
        pcms->pcibus = PCI_HOST_BRIDGE(host)->bus;
    }

    void TearDown() override
    {
        if (guest_ram) {
            memory_region_del_subregion(get_system_memory(), guest_ram);
        }
        PcMachineFixture::TearDown();
    }

    void qword(uint64_t gpa, uint64_t v)
    {
        ASSERT_EQ(address_space_write(&address_space_memory, gpa, MEMTXATTRS_UNSPECIFIED, &v, 8), MEMTX_OK);
    }
    void reg32(uint64_t addr, uint32_t v)
    {
        ASSERT_EQ(address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, 4), MEMTX_OK);
    }

    void listen(IommuRegion *iommu, TestNotifier *t, int flags)
    {
        t->n.notify = test_notify;
        t->n.notifier_flags = flags;
        t->n.start = 0;
        t->n.end = UINT64_MAX;
        t->n.iommu_idx = 0;
        ASSERT_EQ(memory_region_register_iommu_notifier(&iommu->parent_obj, &t->n, &error_abort), 0);
    }
};

struct VtdNotifier : NotifierFixture {
    IntelIOMMUState *vtd = nullptr;
    VTDAddressSpace *as = nullptr;

    void SetUp() override
    {
        NotifierFixture::SetUp();
        DeviceState *dev = ydev_new(TYPE_INTEL_IOMMU_DEVICE);
        object_property_set_bool(OBJECT(dev), "caching-mode", true, &error_abort);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort);
        vtd = INTEL_IOMMU_DEVICE(dev);
        as = vtd_find_add_as(vtd, pcms->pcibus, kDevfn, -1);

        // Legacy mode: bus 0's root entry, the context of 00:05.0 (domain
        // 5, 4-level tables), 4 KiB pages at IOVA 0 and 0x1000 (the second
        // read-only) and a 2 MiB page at IOVA 2 MiB.
        qword(kRoot, kContext | 1);
        qword(kContext + kDevfn * 16, kL4 | 1);
        qword(kContext + kDevfn * 16 + 8, (uint64_t)kDomain << 8 | 2);
        qword(kL4, kL3 | 3);
        qword(kL3, kL2 | 3);
        qword(kL2, kL1 | 3);
        qword(kL2 + 8, 0x400000 | 0x80 | 3);
        qword(kL1, 0x200000 | 3);
        qword(kL1 + 8, 0x201000 | 1);
        reg64(0x20, kRoot);             // RTADDR
        reg32(0x18, 1u << 30);          // GCMD.SRTP
        reg32(0x18, 1u << 31);          // GCMD.TE
    }

    void reg32(uint32_t off, uint32_t v) { NotifierFixture::reg32(VTD_REG_BASE + off, v); }
    // Low half first: the high half's write runs a command register.
    void reg64(uint32_t off, uint64_t v)
    {
        reg32(off, (uint32_t)v);
        reg32(off + 4, (uint32_t)(v >> 32));
    }
    void iotlb_domain() { reg64(0xF8, 1ull << 63 | 2ull << 60 | (uint64_t)kDomain << 32); }
    void iotlb_page(uint64_t iova)
    {
        reg64(0xF0, iova);
        reg64(0xF8, 1ull << 63 | 3ull << 60 | (uint64_t)kDomain << 32);
    }
    void listen(TestNotifier *t, int flags) { NotifierFixture::listen(&as->iommu, t, flags); }
};

constexpr int M = IOMMU_NOTIFIER_MAP, U = IOMMU_NOTIFIER_UNMAP;

TEST_F(VtdNotifier, ReplayThenInvalidationsSendWhatChanged)
{
    TestNotifier t;
    listen(&t, IOMMU_NOTIFIER_IOTLB_EVENTS);
    EXPECT_TRUE(t.heard.empty()) << "registration alone sends nothing";
    memory_region_iommu_replay(&as->iommu, &t.n);
    EXPECT_EQ(t.heard, (std::vector<Heard>{{M, 0x0, 0x200000, 0xFFF, IOMMU_RW},
                                            {M, 0x1000, 0x201000, 0xFFF, IOMMU_RO},
                                            {M, 0x200000, 0x400000, 0x1FFFFF, IOMMU_RW}}));

    // A replay forgets what was announced and tells it all again.
    t.heard.clear();
    memory_region_iommu_replay(&as->iommu, &t.n);
    EXPECT_EQ(t.heard.size(), 3u);

    // Page 0 moves, page 1 goes, page 2 appears; the 2 MiB page stays.
    t.heard.clear();
    qword(kL1, 0x300000 | 3);
    qword(kL1 + 8, 0);
    qword(kL1 + 16, 0x202000 | 3);
    iotlb_domain();
    EXPECT_EQ(t.heard, (std::vector<Heard>{{U, 0x0, 0, 0xFFF, IOMMU_NONE},
                                            {M, 0x0, 0x300000, 0xFFF, IOMMU_RW},
                                            {U, 0x1000, 0, 0xFFF, IOMMU_NONE},
                                            {M, 0x2000, 0x202000, 0xFFF, IOMMU_RW}}));

    // Nothing changed: nothing is sent.
    t.heard.clear();
    iotlb_domain();
    EXPECT_TRUE(t.heard.empty());

    // A page-selective invalidation looks at that page only.
    qword(kL1, 0x310000 | 3);
    qword(kL1 + 16, 0x202000 | 1);
    iotlb_page(0x2000);
    EXPECT_EQ(t.heard, (std::vector<Heard>{{U, 0x2000, 0, 0xFFF, IOMMU_NONE},
                                            {M, 0x2000, 0x202000, 0xFFF, IOMMU_RO}}));

    // The context entry taken away: the whole space is unmapped, and a
    // later replay has nothing to tell.
    t.heard.clear();
    qword(kContext + kDevfn * 16, 0);
    reg64(0x28, 1ull << 63 | 1ull << 61);  // CCMD: global
    ASSERT_FALSE(t.heard.empty());
    for (const Heard &h : t.heard) EXPECT_EQ(std::get<0>(h), U);
    t.heard.clear();
    memory_region_iommu_replay(&as->iommu, &t.n);
    EXPECT_TRUE(t.heard.empty());
    memory_region_unregister_iommu_notifier(&as->iommu.parent_obj, &t.n);
}

TEST_F(VtdNotifier, UnmapOnlyNotifierReplaysNothingAndHearsWholeRanges)
{
    TestNotifier t;
    listen(&t, IOMMU_NOTIFIER_UNMAP);
    memory_region_iommu_replay(&as->iommu, &t.n);
    EXPECT_TRUE(t.heard.empty());
    iotlb_page(0x1000);
    EXPECT_EQ(t.heard, (std::vector<Heard>{{U, 0x1000, 0, 0xFFF, IOMMU_NONE}}));
    memory_region_unregister_iommu_notifier(&as->iommu.parent_obj, &t.n);
}

TEST_F(VtdNotifier, RefusedRegistrations)
{
    struct Case {
        int flags;
        bool caching_mode;
        const char *error;  // null: accepted
    } cases[] = {
        {IOMMU_NOTIFIER_IOTLB_EVENTS, true, nullptr},
        {IOMMU_NOTIFIER_IOTLB_EVENTS, false, "device 00.05.0 requires caching mode"},
        {IOMMU_NOTIFIER_UNMAP, false, nullptr},
        {IOMMU_NOTIFIER_DEVIOTLB_UNMAP, true, "device 00.05.0 requires device IOTLB mode"},
    };
    for (const Case &c : cases) {
        vtd->caching_mode = c.caching_mode;
        TestNotifier t;
        t.n.notify = test_notify;
        t.n.notifier_flags = c.flags;
        t.n.start = 0;
        t.n.end = UINT64_MAX;
        t.n.iommu_idx = 0;
        Error *err = nullptr;
        int ret = memory_region_register_iommu_notifier(&as->iommu.parent_obj, &t.n, &err);
        if (c.error) {
            EXPECT_LT(ret, 0) << c.flags;
            EXPECT_EQ(take_error_text(&err), c.error);
            EXPECT_EQ(as->iommu.iommu_notify, nullptr);
        } else {
            EXPECT_EQ(ret, 0) << c.flags;
            memory_region_unregister_iommu_notifier(&as->iommu.parent_obj, &t.n);
        }
        EXPECT_EQ(vtd->notifiers_list, nullptr);
    }
}


// AMD-Vi: the device table, a 3-level page table and the command buffer.
constexpr uint64_t kDevtab = 0x100000, kAmdL3 = 0x102000, kAmdL2 = 0x103000, kAmdL1 = 0x104000,
                   kCmdbuf = 0x200000, kEvtlog = 0x210000;
constexpr uint64_t kRW = 3ull << 61, kR = 1ull << 61;
constexpr uint64_t kAmdviRegs = 0xFED80000;

struct AmdViNotifier : NotifierFixture {
    AMDIOMMUDevice *amdvi = nullptr;
    AMDIOMMUAddressSpace *as = nullptr;
    uint32_t cmd_tail = 0;

    void SetUp() override
    {
        NotifierFixture::SetUp();
        msi_nonbroken = true;  // the board's APIC would say so
        DeviceState *dev = ydev_new(TYPE_AMD_IOMMU_DEVICE);
        object_property_set_bool(OBJECT(dev), "dma-remap", true, &error_abort);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort);
        amdvi = AMD_IOMMU_DEVICE(dev);
        // The device's address space, as the bus hands it out.
        PCIBus *bus = pcms->pcibus;
        GuestAddressSpace *dma_as = bus->iommu_ops->get_address_space(bus, bus->iommu_opaque, kDevfn);
        as = (AMDIOMMUAddressSpace *)((char *)dma_as - offsetof(AMDIOMMUAddressSpace, as));

        reg64(0x00, kDevtab | 1);
        reg64(0x08, kCmdbuf | (8ull << 56));
        reg64(0x10, kEvtlog | (8ull << 56));
        reg64(0x18, 0x1005);
        // 00:05.0: valid, translating, mode 3, read-write, domain 5; 4 KiB
        // pages at 0 and 0x1000 (read-only), a 2 MiB page at 2 MiB.
        qword(kDevtab + kDevfn * 32, kRW | kAmdL3 | 3ull << 9 | 3);
        qword(kDevtab + kDevfn * 32 + 8, kDomain);
        qword(kAmdL3, kRW | kAmdL2 | 2ull << 9 | 1);
        qword(kAmdL2, kRW | kAmdL1 | 1ull << 9 | 1);
        qword(kAmdL2 + 8, kRW | 0x400000 | 1);
        qword(kAmdL1, kRW | 0x200000 | 1);
        qword(kAmdL1 + 8, kR | 0x201000 | 1);
        command(kDevfn | 2ull << 60, 0);  // invalidate the device table entry
    }

    void reg64(uint32_t off, uint64_t v)
    {
        ASSERT_EQ(address_space_write(&address_space_memory, kAmdviRegs + off, MEMTXATTRS_UNSPECIFIED, &v, 8),
                  MEMTX_OK);
    }
    void command(uint64_t c0, uint64_t c1)
    {
        qword(kCmdbuf + cmd_tail, c0);
        qword(kCmdbuf + cmd_tail + 8, c1);
        cmd_tail = (cmd_tail + 16) % 0x1000;
        reg64(0x2008, cmd_tail);
    }
    // Invalidate IOMMU pages of the domain: everything, or one page.
    void invalidate_all() { command((uint64_t)kDomain << 32 | 3ull << 60, 0x7FFFFFFFFFFFF000ull | 1); }
    void invalidate_page(uint64_t iova) { command((uint64_t)kDomain << 32 | 3ull << 60, iova); }
};

TEST_F(AmdViNotifier, ReplayThenInvalidationsSendWhatChanged)
{
    TestNotifier t;
    listen(&as->iommu, &t, IOMMU_NOTIFIER_IOTLB_EVENTS);
    memory_region_iommu_replay(&as->iommu, &t.n);
    EXPECT_EQ(t.heard, (std::vector<Heard>{{M, 0x0, 0x200000, 0xFFF, IOMMU_RW},
                                            {M, 0x1000, 0x201000, 0xFFF, IOMMU_RO},
                                            {M, 0x200000, 0x400000, 0x1FFFFF, IOMMU_RW}}));

    // Page 0 moves (reported as a conflict, then mapped anew), page 1
    // goes, page 2 appears.
    t.heard.clear();
    qword(kAmdL1, kRW | 0x300000 | 1);
    qword(kAmdL1 + 8, 0);
    qword(kAmdL1 + 16, kRW | 0x202000 | 1);
    invalidate_all();
    EXPECT_EQ(t.heard, (std::vector<Heard>{{M, 0x0, 0x300000, 0xFFF, IOMMU_RW},
                                            {U, 0x1000, 0, 0xFFF, IOMMU_NONE},
                                            {M, 0x2000, 0x202000, 0xFFF, IOMMU_RW}}));
    t.heard.clear();
    invalidate_all();
    EXPECT_TRUE(t.heard.empty());

    // One page: only it is looked at.
    qword(kAmdL1, kRW | 0x310000 | 1);
    qword(kAmdL1 + 16, kR | 0x202000 | 1);
    invalidate_page(0x2000);
    EXPECT_EQ(t.heard, (std::vector<Heard>{{M, 0x2000, 0x202000, 0xFFF, IOMMU_RO}}));
    memory_region_unregister_iommu_notifier(&as->iommu.parent_obj, &t.n);
}

TEST_F(AmdViNotifier, MapNotifiersNeedDmaRemap)
{
    amdvi->dma_remap = false;
    TestNotifier t;
    t.n.notify = test_notify;
    t.n.notifier_flags = IOMMU_NOTIFIER_IOTLB_EVENTS;
    t.n.start = 0;
    t.n.end = UINT64_MAX;
    t.n.iommu_idx = 0;
    Error *err = nullptr;
    EXPECT_LT(memory_region_register_iommu_notifier(&as->iommu.parent_obj, &t.n, &err), 0);
    EXPECT_EQ(take_error_text(&err), "device 00.05.0 requires dma-remap=1");
    amdvi->dma_remap = true;
}

}  // namespace

// "iommu-testdev" (1B36:0005): a PCI function that, when the guest reads
// offset 0 of its BAR, writes a fixed pattern to an I/O virtual address
// through its IOMMU address space and reads it back at a physical address
// through system memory, leaving the verdict in its result register.
#include <stddef.h>
#include <string.h>

#include <glib.h>

#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "system/physmem.h"
#include "util/module.h"

#define TYPE_IOMMU_TESTDEV "iommu-testdev"

namespace {

enum {
    ITD_REG_DMA_TRIGGERING = 0x00,
    ITD_REG_DMA_GVA_LO = 0x04,
    ITD_REG_DMA_GVA_HI = 0x08,
    ITD_REG_DMA_LEN = 0x0C,
    ITD_REG_DMA_RESULT = 0x10,
    ITD_REG_DMA_DBELL = 0x14,
    ITD_REG_DMA_ATTRS = 0x18,
    ITD_REG_DMA_GPA_LO = 0x1C,
    ITD_REG_DMA_GPA_HI = 0x20,
    ITD_BAR0_SIZE = 0x1000,
};

// Results of a DMA run.
const uint32_t ITD_DMA_RESULT_IDLE = 0xFFFFFFFF;
const uint32_t ITD_DMA_RESULT_ARMED = 0xFFFFFFFE;
const uint32_t ITD_DMA_ERR_BAD_LEN = 0xDEAD0001;
const uint32_t ITD_DMA_ERR_TX_FAIL = 0xDEAD0002;
const uint32_t ITD_DMA_ERR_RD_FAIL = 0xDEAD0003;
const uint32_t ITD_DMA_ERR_MISMATCH = 0xDEAD0004;
const uint32_t ITD_DMA_ERR_NOT_ARMED = 0xDEAD0005;
const uint32_t ITD_DMA_ERR_BAD_ATTRS = 0xDEAD0006;

const uint32_t ITD_DMA_PATTERN = 0x12345678;

struct IommuTestdevState {
    PCIDevice parent_obj;
    MemoryRegion bar0;
    uint64_t target_iova;
    uint64_t check_paddr;
    uint32_t length;
    uint32_t result;
    bool armed;
    uint32_t attributes;
    GuestAddressSpace *dma_as;
};

#define IOMMU_TESTDEV(obj) OBJECT_CHECK(IommuTestdevState, (obj), TYPE_IOMMU_TESTDEV)

void itd_clear(IommuTestdevState *s)
{
    s->length = 0;
    s->result = ITD_DMA_RESULT_IDLE;
    s->armed = false;
    s->attributes = 2;
    s->target_iova = 0;
    s->check_paddr = 0;
}

// Bit 0: secure; with bit 3 set, bits 2..1 give the space, and the two
// non-secure/secure spaces must agree with the secure bit.
bool itd_attrs_valid(uint32_t a)
{
    bool secure = a & 1;
    if (!(a & 8)) {
        return true;
    }
    unsigned space = (a >> 1) & 3;
    if (space & 2) {
        return true;
    }
    return (space ^ (unsigned)secure) == 1;
}

uint32_t itd_run_dma(IommuTestdevState *s)
{
    if (!s->armed) {
        return ITD_DMA_ERR_NOT_ARMED;
    }
    if (s->length == 0) {
        return ITD_DMA_ERR_BAD_LEN;
    }
    if (!itd_attrs_valid(s->attributes)) {
        return ITD_DMA_ERR_BAD_ATTRS;
    }
    // The memory core carries no security space: every access goes out with
    // the device's unspecified attributes. The transfer runs in pieces of a
    // page, so a guest-chosen length never sizes a host buffer.
    MemAccessAttrs attrs = MEMTXATTRS_UNSPECIFIED;
    uint8_t buf[4096], back[4096];
    for (size_t i = 0; i < sizeof(buf); i++) {
        buf[i] = (uint8_t)(ITD_DMA_PATTERN >> ((i & 3) * 8));
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for (uint64_t done = 0; done < s->length; done += sizeof(buf)) {
        uint64_t n = MIN((uint64_t)sizeof(buf), s->length - done);
        if (address_space_write(s->dma_as, s->target_iova + done, attrs, buf, n) != MEMTX_OK) {
            return ITD_DMA_ERR_TX_FAIL;
        }
    }
    for (uint64_t done = 0; done < s->length; done += sizeof(back)) {
        uint64_t n = MIN((uint64_t)sizeof(back), s->length - done);
        if (address_space_read(&address_space_memory, s->check_paddr + done, attrs, back, n) != MEMTX_OK) {
            return ITD_DMA_ERR_RD_FAIL;
        }
        if (memcmp(buf, back, n) != 0) {
            return ITD_DMA_ERR_MISMATCH;
        }
    }
    return 0;
}

uint64_t itd_read(void *opaque, hwaddr addr, unsigned)
{
    IommuTestdevState *s = static_cast<IommuTestdevState *>(opaque);
    switch (addr) {
    case ITD_REG_DMA_TRIGGERING:
        s->result = itd_run_dma(s);
        s->armed = false;
        return 0;
    case ITD_REG_DMA_GVA_LO:
        return (uint32_t)s->target_iova;
    case ITD_REG_DMA_GVA_HI:
        return (uint32_t)(s->target_iova >> 32);
    case ITD_REG_DMA_LEN:
        return s->length;
    case ITD_REG_DMA_RESULT:
        return s->result;
    case ITD_REG_DMA_ATTRS:
        return s->attributes;
    case ITD_REG_DMA_GPA_LO:
        return (uint32_t)s->check_paddr;
    case ITD_REG_DMA_GPA_HI:
        return (uint32_t)(s->check_paddr >> 32);
    default:
        return 0;
    }
}

void itd_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    IommuTestdevState *s = static_cast<IommuTestdevState *>(opaque);
    uint32_t v = (uint32_t)val;
    switch (addr) {
    case ITD_REG_DMA_GVA_LO:
        s->target_iova = (s->target_iova & ~0xFFFFFFFFull) | v;
        break;
    case ITD_REG_DMA_GVA_HI:
        s->target_iova = (s->target_iova & 0xFFFFFFFFull) | ((uint64_t)v << 32);
        break;
    case ITD_REG_DMA_LEN:
        s->length = v;
        break;
    case ITD_REG_DMA_RESULT:
        s->result = v;
        break;
    case ITD_REG_DMA_DBELL:
        s->armed = v & 1;
        s->result = s->armed ? ITD_DMA_RESULT_ARMED : ITD_DMA_RESULT_IDLE;
        break;
    case ITD_REG_DMA_ATTRS:
        s->attributes = v;
        break;
    case ITD_REG_DMA_GPA_LO:
        s->check_paddr = (s->check_paddr & ~0xFFFFFFFFull) | v;
        break;
    case ITD_REG_DMA_GPA_HI:
        s->check_paddr = (s->check_paddr & 0xFFFFFFFFull) | ((uint64_t)v << 32);
        break;
    default:
        break;
    }
}

const MemoryRegionAccessOps itd_ops = {
    .read = itd_read,
    .write = itd_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
    .impl = {4, 4, false},
};

void itd_realize(PCIDevice *pdev, Error **)
{
    IommuTestdevState *s = IOMMU_TESTDEV(pdev);
    itd_clear(s);
    s->dma_as = pci_get_address_space(pdev);
    memory_region_init_io(&s->bar0, OBJECT(pdev), &itd_ops, s, "iommu-testdev.bar0", ITD_BAR0_SIZE);
    pci_register_bar(pdev, 0, 0, &s->bar0);
}

void itd_reset(DeviceState *dev)
{
    itd_clear(IOMMU_TESTDEV(dev));
}

void itd_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *pc = PCI_DEVICE_CLASS(klass);
    pc->realize = itd_realize;
    pc->vendor_id = PCI_VENDOR_ID_YAVO;
    pc->device_id = 0x0005;
    pc->revision = 0;
    pc->class_id = 0x00FF;
    dc->desc = "A test device for IOMMU";
    device_class_set_legacy_reset(dc, itd_reset);
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
}

const InterfaceRef itd_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeDescriptor itd_info = {
    .name = TYPE_IOMMU_TESTDEV,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(IommuTestdevState),
    .class_init = itd_class_init,
    .interfaces = itd_interfaces,
};

void iommu_testdev_register_types(void)
{
    type_register_static(&itd_info);
}

}  // namespace

type_init(iommu_testdev_register_types)

// "pc-testdev": ISA ports and a memory window for test guests. A data word
// at ports 0xE0 and 0xE8 (the latter carried out a byte at a time), a
// page-flush port at 0xE4, ISA interrupt levels at ports 0x2000..0x2017
// and 64 KiB of memory at 0xFF000000.
#include <string.h>

#include "hw/isa/isa.h"
#include "system/memory.h"
#include "util/module.h"

#define TYPE_TESTDEV "pc-testdev"

namespace {

enum {
    IOMEM_LEN = 0x10000,
    IRQ_LINES = 24,
};

struct PcTestdevState {
    IsaDevice parent_obj;
    MemoryRegion ioport;
    MemoryRegion ioport_byte;
    MemoryRegion flush;
    MemoryRegion irq;
    MemoryRegion iomem;
    MemoryRegion flush_window;
    uint32_t ioport_data;
    uint8_t iomem_buf[IOMEM_LEN];
};

#define TESTDEV(obj) OBJECT_CHECK(PcTestdevState, (obj), TYPE_TESTDEV)

uint64_t test_irq_line_read(void *, hwaddr, unsigned)
{
    return 0;
}

void test_irq_line_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    PcTestdevState *dev = static_cast<PcTestdevState *>(opaque);
    // The window has 24 ports but the ISA bus 16 lines: the rest do nothing.
    if (addr < ISA_NUM_IRQS) {
        yavo_set_irq(isa_get_irq(ISA_DEVICE(dev), (unsigned)addr), (int)data);
    }
}

const MemoryRegionAccessOps test_irq_ops = {
    .read = test_irq_line_read,
    .write = test_irq_line_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 1, false, nullptr},
    .impl = {1, 1, false},
};

// The bytes (addr & 3) .. (addr & 3) + len - 1 of the data word; bytes
// past its end are dropped.
void test_ioport_write(void *opaque, hwaddr addr, uint64_t data, unsigned len)
{
    PcTestdevState *dev = static_cast<PcTestdevState *>(opaque);
    unsigned bits = (unsigned)(addr & 3) * 8;
    uint64_t mask = len >= 8 ? ~0ull : ((1ull << (len * 8)) - 1);
    uint64_t word = dev->ioport_data;
    word = (word & ~(mask << bits)) | ((data & mask) << bits);
    dev->ioport_data = (uint32_t)word;
}

uint64_t test_ioport_read(void *opaque, hwaddr addr, unsigned len)
{
    PcTestdevState *dev = static_cast<PcTestdevState *>(opaque);
    unsigned bits = (unsigned)(addr & 3) * 8;
    uint64_t mask = len >= 8 ? ~0ull : ((1ull << (len * 8)) - 1);
    return ((uint64_t)dev->ioport_data >> bits) & mask;
}

const MemoryRegionAccessOps test_ioport_ops = {
    .read = test_ioport_read,
    .write = test_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

const MemoryRegionAccessOps test_ioport_byte_ops = {
    .read = test_ioport_read,
    .write = test_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 1, false},
};

uint64_t test_flush_page_read(void *, hwaddr, unsigned)
{
    return 0;
}

// Maps a page-sized window over the page holding the given physical
// address and unmaps it again: both topology changes make every
// translation of that page be rebuilt. Nothing reaches the window while it
// is mapped.
uint64_t flush_window_read(void *, hwaddr, unsigned)
{
    return 0;
}

void flush_window_write(void *, hwaddr, uint64_t, unsigned) {}

const MemoryRegionAccessOps flush_window_ops = {
    .read = flush_window_read,
    .write = flush_window_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

void test_flush_page_write(void *opaque, hwaddr, uint64_t data, unsigned)
{
    PcTestdevState *dev = static_cast<PcTestdevState *>(opaque);
    hwaddr page = data & TARGET_PAGE_MASK;
    memory_region_add_subregion_overlap(get_system_memory(), page, &dev->flush_window, 1);
    memory_region_del_subregion(get_system_memory(), &dev->flush_window);
}

const MemoryRegionAccessOps test_flush_ops = {
    .read = test_flush_page_read,
    .write = test_flush_page_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
    .impl = {4, 4, false},
};

uint64_t test_iomem_read(void *opaque, hwaddr addr, unsigned len)
{
    PcTestdevState *dev = static_cast<PcTestdevState *>(opaque);
    uint64_t ret = 0;
    for (unsigned i = 0; i < len && addr + i < IOMEM_LEN; i++) {
        ret |= (uint64_t)dev->iomem_buf[addr + i] << (8 * i);
    }
    return ret;
}

void test_iomem_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    PcTestdevState *dev = static_cast<PcTestdevState *>(opaque);
    for (unsigned i = 0; i < len && addr + i < IOMEM_LEN; i++) {
        dev->iomem_buf[addr + i] = (uint8_t)(val >> (8 * i));
    }
}

const MemoryRegionAccessOps test_iomem_ops = {
    .read = test_iomem_read,
    .write = test_iomem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 8, false, nullptr},
    .impl = {1, 8, false},
};

void testdev_realizefn(DeviceState *d, Error **)
{
    IsaDevice *isa = ISA_DEVICE(d);
    PcTestdevState *dev = TESTDEV(d);
    MemoryRegion *mem = isa_address_space(isa);
    MemoryRegion *io = isa_address_space_io(isa);

    memory_region_init_io(&dev->ioport, OBJECT(dev), &test_ioport_ops, dev, "pc-testdev-ioport", 4);
    memory_region_init_io(&dev->ioport_byte, OBJECT(dev), &test_ioport_byte_ops, dev,
                          "pc-testdev-ioport-byte", 4);
    memory_region_init_io(&dev->flush, OBJECT(dev), &test_flush_ops, dev, "pc-testdev-flush-page", 4);
    memory_region_init_io(&dev->irq, OBJECT(dev), &test_irq_ops, dev, "pc-testdev-irq-line", IRQ_LINES);
    memory_region_init_io(&dev->iomem, OBJECT(dev), &test_iomem_ops, dev, "pc-testdev-iomem", IOMEM_LEN);
    memory_region_init_io(&dev->flush_window, OBJECT(dev), &flush_window_ops, dev, "pc-testdev-flush-window",
                          TARGET_PAGE_SIZE);

    memory_region_add_subregion(io, 0xE0, &dev->ioport);
    memory_region_add_subregion(io, 0xE4, &dev->flush);
    memory_region_add_subregion(io, 0xE8, &dev->ioport_byte);
    memory_region_add_subregion(io, 0x2000, &dev->irq);
    memory_region_add_subregion(mem, 0xFF000000, &dev->iomem);
}

void testdev_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = testdev_realizefn;
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
}

const TypeDescriptor testdev_info = {
    .name = TYPE_TESTDEV,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(PcTestdevState),
    .class_init = testdev_class_init,
};

void testdev_register_types(void)
{
    type_register_static(&testdev_info);
}

}  // namespace

type_init(testdev_register_types)

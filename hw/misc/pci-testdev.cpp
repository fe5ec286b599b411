// "pci-testdev" (1B36:0005): a PCI function whose two BARs exercise I/O
// event notifiers. The guest starts one of six tests by writing its kind
// to offset 0 of BAR 0 (memory) or BAR 1 (ports), reads the test's header
// through the BAR, and writes to the test's offset: the device counts the
// writes that reach it, while a registered notifier takes the others.
#include <stddef.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/event-notifier.h"
#include "util/module.h"

#define TYPE_PCI_TEST_DEV "pci-testdev"

namespace {

// The test header the guest reads, little-endian.
struct PciTestDevHdr {
    uint8_t test;
    uint8_t width;
    uint8_t pad0[2];
    uint32_t offset;
    uint8_t data;
    uint8_t pad1[3];
    uint32_t count;
    uint8_t name[];
} __attribute__((packed));

struct IOTest {
    MemoryRegion *mr;
    EventNotifier notifier;
    bool hasnotifier;
    unsigned size;
    bool match_data;
    PciTestDevHdr *hdr;
    unsigned bufsize;
};

enum { IOTEST_DATAMATCH = 0xFA, IOTEST_NOMATCH = 0xCE, IOTEST_IOSIZE = 128, IOTEST_MEMSIZE = 2048 };

const char *const iotest_test[] = {"no-eventfd", "wildcard-eventfd", "datamatch-eventfd"};
const char *const iotest_type[] = {"mmio", "portio"};

enum { IOTEST_MAX_TEST = 3, IOTEST_MAX_TYPE = 2, IOTEST_MAX = IOTEST_MAX_TEST * IOTEST_MAX_TYPE };

bool iotest_is_mmio(int i)
{
    return i < IOTEST_MAX_TEST;
}

struct PciTestDevState {
    PCIDevice parent_obj;
    MemoryRegion mmio;
    MemoryRegion portio;
    MemoryRegion membar;
    uint64_t membar_size;
    bool membar_backed;
    IOTest tests[IOTEST_MAX];
    int current;
};

#define PCI_TEST_DEV(obj) OBJECT_CHECK(PciTestDevState, (obj), TYPE_PCI_TEST_DEV)

void pci_testdev_start(IOTest *test)
{
    test->hdr->count = 0;
    if (!test->hasnotifier) {
        return;
    }
    event_notifier_test_and_clear(&test->notifier);
    memory_region_add_eventfd(test->mr, GUINT32_FROM_LE(test->hdr->offset), test->size, test->match_data,
                              test->hdr->data, &test->notifier);
}

void pci_testdev_stop(IOTest *test)
{
    if (!test->hasnotifier) {
        return;
    }
    memory_region_del_eventfd(test->mr, GUINT32_FROM_LE(test->hdr->offset), test->size, test->match_data,
                              test->hdr->data, &test->notifier);
}

void pci_testdev_reset(PciTestDevState *d)
{
    if (d->current == -1) {
        return;
    }
    pci_testdev_stop(&d->tests[d->current]);
    d->current = -1;
}

void pci_testdev_inc(IOTest *test, unsigned inc)
{
    uint32_t c = GUINT32_FROM_LE(test->hdr->count);
    test->hdr->count = GUINT32_TO_LE(c + inc);
}

void pci_testdev_write(void *opaque, hwaddr addr, uint64_t val, unsigned size, int type)
{
    PciTestDevState *d = static_cast<PciTestDevState *>(opaque);
    if (addr == 0) {
        pci_testdev_reset(d);
        if (val >= IOTEST_MAX_TEST) {
            return;
        }
        int t = type * IOTEST_MAX_TEST + (int)val;
        pci_testdev_start(&d->tests[t]);
        d->current = t;
        return;
    }
    if (d->current < 0) {
        return;
    }
    IOTest *test = &d->tests[d->current];
    if (addr != GUINT32_FROM_LE(test->hdr->offset)) {
        return;
    }
    if (test->match_data && test->size != size) {
        return;
    }
    if (test->match_data && val != test->hdr->data) {
        return;
    }
    pci_testdev_inc(test, 1);
}

uint64_t pci_testdev_read(void *opaque, hwaddr addr, unsigned size)
{
    PciTestDevState *d = static_cast<PciTestDevState *>(opaque);
    if (d->current < 0) {
        return 0;
    }
    IOTest *test = &d->tests[d->current];
    if (addr + size >= test->bufsize) {
        return 0;
    }
    if (test->hasnotifier) {
        event_notifier_test_and_clear(&test->notifier);
    }
    const uint8_t *buf = reinterpret_cast<const uint8_t *>(test->hdr);
    return buf[addr];
}

void pci_testdev_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    pci_testdev_write(opaque, addr, val, size, 0);
}

void pci_testdev_pio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    pci_testdev_write(opaque, addr, val, size, 1);
}

const MemoryRegionAccessOps pci_testdev_mmio_ops = {
    .read = pci_testdev_read,
    .write = pci_testdev_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

const MemoryRegionAccessOps pci_testdev_pio_ops = {
    .read = pci_testdev_read,
    .write = pci_testdev_pio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

void pci_testdev_uninit(PCIDevice *dev);

void pci_testdev_realize(PCIDevice *pci_dev, Error **errp)
{
    PciTestDevState *d = PCI_TEST_DEV(pci_dev);
    pci_dev->config[PCI_INTERRUPT_PIN] = 0;

    memory_region_init_io(&d->mmio, OBJECT(d), &pci_testdev_mmio_ops, d, "pci-testdev-mmio",
                          IOTEST_MEMSIZE * 2);
    memory_region_init_io(&d->portio, OBJECT(d), &pci_testdev_pio_ops, d, "pci-testdev-portio",
                          IOTEST_IOSIZE * 2);
    pci_register_bar(pci_dev, 0, 0, &d->mmio);
    pci_register_bar(pci_dev, 1, PCI_BASE_ADDRESS_SPACE_IO, &d->portio);

    if (d->membar_size) {
        // A BAR is a power of two in size.
        if (d->membar_size & (d->membar_size - 1)) {
            error_setg(errp, "Property 'membar' must be a power of two (it is %llu)",
                       (unsigned long long)d->membar_size);
            return;
        }
        if (d->membar_backed) {
            if (!memory_region_init_ram(&d->membar, OBJECT(d), "pci-testdev-membar-backed", d->membar_size,
                                        errp)) {
                return;
            }
        } else {
            memory_region_init(&d->membar, OBJECT(d), "pci-testdev-membar", d->membar_size);
        }
        pci_register_bar(pci_dev, 2, PCI_BASE_ADDRESS_MEM_PREFETCH | PCI_BASE_ADDRESS_MEM_TYPE_64, &d->membar);
    }

    d->current = -1;
    for (int i = 0; i < IOTEST_MAX; i++) {
        IOTest *test = &d->tests[i];
        char *name = g_strdup_printf("%s-%s", iotest_type[i / IOTEST_MAX_TEST], iotest_test[i % IOTEST_MAX_TEST]);
        test->bufsize = sizeof(PciTestDevHdr) + strlen(name) + 1;
        test->hdr = static_cast<PciTestDevHdr *>(g_malloc0(test->bufsize));
        memcpy(test->hdr->name, name, strlen(name) + 1);
        g_free(name);
        test->hdr->offset = GUINT32_TO_LE((iotest_is_mmio(i) ? IOTEST_MEMSIZE : IOTEST_IOSIZE) + i);
        test->match_data = strcmp(iotest_test[i % IOTEST_MAX_TEST], "wildcard-eventfd") != 0;
        // The wildcard memory test matches any access length.
        test->size = (iotest_is_mmio(i) && !test->match_data) ? 0 : 1;
        test->mr = iotest_is_mmio(i) ? &d->mmio : &d->portio;
        test->hdr->test = (uint8_t)i;
        test->hdr->data = test->match_data ? IOTEST_DATAMATCH : IOTEST_NOMATCH;
        test->hdr->width = 1;
        test->hasnotifier = strcmp(iotest_test[i % IOTEST_MAX_TEST], "no-eventfd") != 0;
        if (test->hasnotifier && event_notifier_init(&test->notifier, 0) < 0) {
            test->hasnotifier = false;
            error_setg(errp, "pci-testdev: cannot create the notifier of test %d", i);
            pci_testdev_uninit(pci_dev);
            return;
        }
    }
}

void pci_testdev_uninit(PCIDevice *dev)
{
    PciTestDevState *d = PCI_TEST_DEV(dev);
    pci_testdev_reset(d);
    for (int i = 0; i < IOTEST_MAX; i++) {
        if (d->tests[i].hasnotifier) {
            event_notifier_cleanup(&d->tests[i].notifier);
        }
        d->tests[i].hasnotifier = false;
        g_free(d->tests[i].hdr);
        d->tests[i].hdr = nullptr;
    }
}

void ydev_pci_testdev_reset(DeviceState *dev)
{
    pci_testdev_reset(PCI_TEST_DEV(dev));
}

const DeviceProperty pci_testdev_properties[] = {
    DEFINE_PROP_SIZE("membar", PciTestDevState, membar_size, 0),
    DEFINE_PROP_BOOL("membar-backed", PciTestDevState, membar_backed, false),
};

void pci_testdev_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_testdev_realize;
    k->exit = pci_testdev_uninit;
    k->vendor_id = PCI_VENDOR_ID_YAVO;
    k->device_id = 0x0005;
    k->revision = 0x00;
    k->class_id = 0x00FF;
    dc->desc = "PCI Test Device";
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
    device_class_set_legacy_reset(dc, ydev_pci_testdev_reset);
    device_class_set_props(dc, pci_testdev_properties);
}

const InterfaceRef pci_testdev_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeDescriptor pci_testdev_info = {
    .name = TYPE_PCI_TEST_DEV,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(PciTestDevState),
    .class_init = pci_testdev_class_init,
    .interfaces = pci_testdev_interfaces,
};

void pci_testdev_register_types(void)
{
    type_register_static(&pci_testdev_info);
}

}  // namespace

type_init(pci_testdev_register_types)

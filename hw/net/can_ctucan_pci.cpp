// "ctucan_pci": two CTU CAN FD cores, each on its own CAN bus, in BAR 1 at
// 0x4000 apart; BAR 0 only tells the driver how many cores there are. Both
// cores drive the board's one PCI interrupt.
#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/net/can_ctucan.h"
#include "hw/net/can_pci_board.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

namespace {

constexpr int kCores = 2;
// Must stay a power of two: the accessors pick the core by division and the register by masking
// with kCoreStride - 1.
constexpr uint32_t kCoreStride = 0x4000;

// State of one board. dev has to stay the first member, because CTUCAN_PCI turns the device
// pointer into this struct with a plain cast.
struct CtuCanPCIState {
    PCIDevice dev;
    // One region per BAR, not per core: [0] answers the core count, [1] spans both cores.
    MemoryRegion ctucan_io[2];
    CtuCanCoreState ctucan_state[kCores];
    // Filled in by the canbus0 and canbus1 link properties; realize connects core i to canbus[i].
    CanBusState *canbus[kCores];
    yavo_irq irq;
};

#define CTUCAN_PCI(obj) ((CtuCanPCIState *)(obj))

// Serves the word 0xc0000002 in little-endian order: four bytes at 0 give all of it, one byte at 0
// gives 0x02 and one byte at 3 gives 0xc0.
uint64_t ctucan_pci_id_read(void *, hwaddr addr, unsigned size)
{
    if (addr >= 4) return 0;
    uint32_t v = (0xc0000000u + kCores) >> 8 * addr;
    // Four bytes skip the mask, since shifting a 32-bit one by 32 is undefined.
    return size >= 4 ? v : v & ((1u << 8 * size) - 1);
}

void ctucan_pci_id_write(void *, hwaddr, uint64_t, unsigned) {}

uint64_t ctucan_pci_cores_read(void *opaque, hwaddr addr, unsigned size)
{
    CtuCanPCIState *d = (CtuCanPCIState *)opaque;
    if (addr >= kCores * kCoreStride) return 0;
    // Offset 0x4010 becomes register 0x10 of core 1. The bound above keeps the index below kCores,
    // as the BAR is 0x10000 long and the cores fill only its first 0x8000 bytes.
    return ctucan_mem_read(&d->ctucan_state[addr / kCoreStride], addr & (kCoreStride - 1), size);
}

void ctucan_pci_cores_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    CtuCanPCIState *d = (CtuCanPCIState *)opaque;
    if (addr < kCores * kCoreStride) {
        ctucan_mem_write(&d->ctucan_state[addr / kCoreStride], addr & (kCoreStride - 1), val, size);
    }
}

const MemoryRegionAccessOps ctucan_pci_id_ops = {
    .read = ctucan_pci_id_read,
    .write = ctucan_pci_id_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};
const MemoryRegionAccessOps ctucan_pci_cores_ops = {
    .read = ctucan_pci_cores_read,
    .write = ctucan_pci_cores_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

void ctucan_pci_reset_hold(Object *obj, ResetType)
{
    CtuCanPCIState *d = CTUCAN_PCI(obj);
    for (int i = 0; i < kCores; i++) ctucan_hardware_reset(&d->ctucan_state[i]);
}

void ctucan_pci_realize(PCIDevice *pci_dev, Error **errp)
{
    CtuCanPCIState *d = CTUCAN_PCI(pci_dev);
    pci_dev->config[PCI_INTERRUPT_PIN] = 1;
    // Allocated before the cores are set up, because ctucan_init hands this one handle to both of
    // them.
    d->irq = pci_allocate_irq(pci_dev);
    for (int i = 0; i < kCores; i++) ctucan_init(&d->ctucan_state[i], d->irq);
    for (int i = 0; i < kCores; i++) {
        if (ctucan_connect_to_bus(&d->ctucan_state[i], d->canbus[i]) < 0) {
            error_setg(errp, "ctucan_connect_to_bus failed");
            // Undo only what succeeded: cores below i are on their buses, core i is not. No BAR
            // has been registered yet at this point.
            for (int j = 0; j < i; j++) ctucan_disconnect(&d->ctucan_state[j]);
            yavo_free_irq(d->irq);
            d->irq = nullptr;
            return;
        }
    }
    memory_region_init_io(&d->ctucan_io[0], OBJECT(d), &ctucan_pci_id_ops, d, "ctucan_pci-core0", 0x8000);
    memory_region_init_io(&d->ctucan_io[1], OBJECT(d), &ctucan_pci_cores_ops, d, "ctucan_pci-core1", 0x10000);
    pci_register_bar(pci_dev, 0, 0, &d->ctucan_io[0]);
    pci_register_bar(pci_dev, 1, 0, &d->ctucan_io[1]);
}

void ctucan_pci_exit(PCIDevice *pci_dev)
{
    CtuCanPCIState *d = CTUCAN_PCI(pci_dev);
    // Take the cores off their buses before freeing the interrupt they share.
    for (int i = 0; i < kCores; i++) ctucan_disconnect(&d->ctucan_state[i]);
    yavo_free_irq(d->irq);
}

// Bus links and the interrupt handle are not saved; properties and realize set them up. Each core
// has its own entry, so a change of kCores needs one here too.
const SavedStateField ctucan_pci_fields[] = {
    vmstate_nested("dev", offsetof(CtuCanPCIState, dev), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("ctucan_state[0]", offsetof(CtuCanPCIState, ctucan_state[0]), sizeof(CtuCanCoreState), &vmstate_ctucan),
    vmstate_nested("ctucan_state[1]", offsetof(CtuCanPCIState, ctucan_state[1]), sizeof(CtuCanCoreState), &vmstate_ctucan),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ctucan_pci = {
    .name = "ctucan_pci", .version_id = 1, .minimum_version_id = 1, .fields = ctucan_pci_fields,
};

const DeviceProperty ctucan_pci_properties[] = {
    DEFINE_PROP_LINK("canbus0", CtuCanPCIState, canbus[0], TYPE_CAN_BUS, CanBusState *),
    DEFINE_PROP_LINK("canbus1", CtuCanPCIState, canbus[1], TYPE_CAN_BUS, CanBusState *),
};

const CanPciBoard ctucan_pci_board = {
    "CTU CAN PCI", 0x1760, 0xff00, 0x0c09, 0x1760, 0xff00, ctucan_pci_realize, ctucan_pci_exit,
    ctucan_pci_reset_hold, &vmstate_ctucan_pci, ctucan_pci_properties, G_N_ELEMENTS(ctucan_pci_properties),
};

void ctucan_pci_class_init(ObjectClass *klass, void *)
{
    can_pci_board_class_init(klass, &ctucan_pci_board);
}

void ctucan_pci_register_types(void)
{
    can_pci_board_register("ctucan_pci", sizeof(CtuCanPCIState), ctucan_pci_class_init, nullptr);
}

}  // namespace

type_init(ctucan_pci_register_types)

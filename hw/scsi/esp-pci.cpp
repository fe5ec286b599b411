// "am53c974" and "dc390": PCI SCSI adapters around the ESP core. A 32-bit
// bus-master DMA engine sits in front of the ESP; its status and the ESP's
// interrupt make the INTx level; ESP and DMA registers share one 128-byte
// I/O window. The DC-390 adds a 93C46 serial EEPROM that its firmware
// clocks through PCI configuration space.
//
// DMA moves at most the working byte counter, into or out of the chunk the
// ESP hands over, through the function's bus-master address space.
#include <string.h>

#include <glib.h>

#include "hw/core/irq.h"
#include "hw/nvram/eeprom93xx.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "hw/scsi/esp-trace.h"
#include "hw/scsi/esp.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

#define TYPE_AM53C974_DEVICE "am53c974"
#define TYPE_DC390_DEVICE "dc390"

// Indexes into dma_regs. The guest finds register n at window offset 0x40 + 4 * n, so DMA_STAT is
// at 0x54. The array is also migrated as one block, so reordering these values would change both
// the guest interface and the saved-state layout.
enum {
    DMA_CMD = 0, DMA_STC = 1, DMA_SPA = 2, DMA_WBC = 3, DMA_WAC = 4, DMA_STAT = 5, DMA_SMDLA = 6,
    DMA_WMAC = 7,
};

#define DMA_CMD_MASK 0x03
#define DMA_CMD_DIAG 0x04
#define DMA_CMD_MDL 0x10
#define DMA_CMD_INTE_P 0x20
#define DMA_CMD_INTE_D 0x40
#define DMA_CMD_DIR 0x80

#define DMA_STAT_PWDN 0x01
#define DMA_STAT_ERROR 0x02
#define DMA_STAT_ABORT 0x04
#define DMA_STAT_DONE 0x08
#define DMA_STAT_SCSIINT 0x10
#define DMA_STAT_BCMBLT 0x20

// Chooses how the guest clears ERROR, ABORT and DONE in DMA_STAT: when set, by writing ones to
// them; when clear, simply by reading the register.
#define SBAC_STATUS (1u << 24)

// The PCI device must stay the first member, because the object casts reuse one pointer for both
// types. The ESP core is embedded, so its storage lives and dies with the adapter.
typedef struct PciEspDevice {
    PCIDevice parent_obj;
    MemoryRegion io_window;
    uint32_t dma_regs[8];
    uint32_t sbac;
    EspControllerState esp;
} PciEspDevice;

typedef struct Dc390Device {
    PciEspDevice parent_obj;
    // Null until realize has succeeded and again after exit; the configuration hooks test it and
    // fall back to the default PCI handling.
    Eeprom93xx *eeprom;
} Dc390Device;

#define PCI_ESP(obj) OBJECT_CHECK(PciEspDevice, (obj), TYPE_AM53C974_DEVICE)
#define DC390(obj) OBJECT_CHECK(Dc390Device, (obj), TYPE_DC390_DEVICE)

// Recomputes the INTx level from the status register, so it has to run after a status change that
// should reach the guest. DONE alone raises the line only with INTE_D set: status 0x08 gives level
// 1 with it and 0 without. SCSIINT counts either way.
static void esp_pci_update_irq(PciEspDevice *pci)
{
    int level;
    if (pci->dma_regs[DMA_CMD] & DMA_CMD_INTE_D) {
        level = (pci->dma_regs[DMA_STAT] & (DMA_STAT_DONE | DMA_STAT_SCSIINT)) != 0;
    } else {
        level = (pci->dma_regs[DMA_STAT] & DMA_STAT_SCSIINT) != 0;
    }
    pci_set_irq(&pci->parent_obj, level);
}

// Receives the ESP's interrupt output and mirrors it in SCSIINT. Completion is noticed here rather
// than in the transfer routine: DONE is set when the ESP interrupts while a start command is in
// place and the working byte count has reached zero.
static void esp_irq_handler(void *opaque, int n, int level)
{
    (void)n;
    PciEspDevice *pci = (PciEspDevice *)opaque;
    if (level) {
        pci->dma_regs[DMA_STAT] |= DMA_STAT_SCSIINT;
        if ((pci->dma_regs[DMA_CMD] & DMA_CMD_MASK) == 3 && pci->dma_regs[DMA_WBC] == 0) {
            pci->dma_regs[DMA_STAT] |= DMA_STAT_DONE;
        }
    } else {
        // DONE stays latched when the ESP drops its line, so with INTE_D set INTx remains high
        // until the guest clears the status.
        pci->dma_regs[DMA_STAT] &= ~DMA_STAT_SCSIINT;
    }
    esp_pci_update_irq(pci);
}

// Takes a register index, not a byte offset; esp_pci_io_write has already merged narrow accesses
// into a full word.
static void esp_pci_dma_write(PciEspDevice *pci, uint32_t saddr, uint32_t val)
{
    trace_esp_pci_dma_write(saddr, pci->dma_regs[saddr], val);
    switch (saddr) {
    case DMA_CMD:
        pci->dma_regs[DMA_CMD] = val;
        switch (val & DMA_CMD_MASK) {
        case 0:  // idle
            esp_dma_enable(&pci->esp, 0, 0);
            break;
        case 1:  // blast
            yavo_log_mask(LOG_UNIMP, "am53c974: cmd BLAST not implemented\n");
            pci->dma_regs[DMA_STAT] |= DMA_STAT_BCMBLT;
            break;
        case 2:  // abort
            // There may be no request in flight, in which case abort has nothing to cancel.
            if (pci->esp.current_request) scsi_req_cancel(pci->esp.current_request);
            break;
        case 3:  // start
            // Start copies the programmed values into the working set that transfers consume. The
            // originals are kept, so the guest can issue start again without rewriting them.
            pci->dma_regs[DMA_WBC] = pci->dma_regs[DMA_STC];
            pci->dma_regs[DMA_WAC] = pci->dma_regs[DMA_SPA];
            pci->dma_regs[DMA_WMAC] = pci->dma_regs[DMA_SMDLA];
            pci->dma_regs[DMA_STAT] &= ~(DMA_STAT_PWDN | DMA_STAT_ERROR | DMA_STAT_ABORT | DMA_STAT_DONE |
                                         DMA_STAT_SCSIINT | DMA_STAT_BCMBLT);
            // Enabled last, because a transfer relies on the working count and address loaded
            // above and on a status free of old completion bits.
            esp_dma_enable(&pci->esp, 0, 1);
            break;
        }
        break;
    case DMA_STC:
    case DMA_SPA:
    case DMA_SMDLA:
        // Takes effect at the next start command; a transfer already under way keeps using its
        // working copies.
        pci->dma_regs[saddr] = val;
        break;
    case DMA_STAT:
        if (pci->sbac & SBAC_STATUS) {
            // Writing 0x08 clears DONE and leaves ERROR and ABORT alone. SCSIINT cannot be cleared
            // this way, since it follows the ESP's line.
            pci->dma_regs[DMA_STAT] &= ~(val & (DMA_STAT_ERROR | DMA_STAT_ABORT | DMA_STAT_DONE));
            esp_pci_update_irq(pci);
        }
        break;
    default:  // the working counters are read-only
        break;
    }
}

static uint32_t esp_pci_dma_read(PciEspDevice *pci, uint32_t saddr)
{
    // Sampled before the clearing below, so the guest still sees the bits that its own read
    // removes.
    uint32_t val = pci->dma_regs[saddr];
    trace_esp_pci_dma_read(saddr, val);
    if (saddr == DMA_STAT && !(pci->sbac & SBAC_STATUS)) {
        pci->dma_regs[DMA_STAT] &= ~(DMA_STAT_ERROR | DMA_STAT_ABORT | DMA_STAT_DONE);
        // Clearing DONE may have removed the last reason for the interrupt, so the level is worked
        // out again.
        esp_pci_update_irq(pci);
    }
    return val;
}

// Decodes the window: 0x00-0x3f holds sixteen ESP registers spaced four bytes apart, 0x40-0x5f the
// eight DMA registers, and 0x70 the sbac word. Writes elsewhere are dropped.
static void esp_pci_io_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    PciEspDevice *pci = (PciEspDevice *)opaque;
    uint32_t v = (uint32_t)val;
    if (size < 4 || (addr & 3)) {
        // Narrow or unaligned: merged into the aligned word it falls in.
        uint32_t current;
        if (addr < 0x40) {
            // The old value comes from the stored registers and not through the read handlers, so
            // a narrow write does not set off the clear-on-read of DMA_STAT.
            current = pci->esp.wregs[addr >> 2];
        } else if (addr < 0x60) {
            current = pci->dma_regs[(addr - 0x40) >> 2];
        } else if (addr < 0x74) {
            current = pci->sbac;
        } else {
            return;
        }
        unsigned shift = (4 - (addr & 3)) * 8 % 32;
        uint32_t mask = (size >= 4 ? 0xffffffffu : (1u << (size * 8)) - 1) << shift;
        v = (current & ~mask) | ((v << shift) & mask);
        addr &= ~3ull;
    }
    if (addr < 0x40) {
        esp_reg_write(&pci->esp, (uint32_t)(addr >> 2), v);
    } else if (addr < 0x60) {
        esp_pci_dma_write(pci, (uint32_t)((addr - 0x40) >> 2), v);
    } else if (addr == 0x70) {
        pci->sbac = v;
    }
}

// Reads the whole register first and then cuts out the bytes asked for. A one-byte read at 0x55
// fetches DMA_STAT and returns its bits 8-15, with the same clearing effect as a full read.
static uint64_t esp_pci_io_read(void *opaque, hwaddr addr, unsigned size)
{
    PciEspDevice *pci = (PciEspDevice *)opaque;
    uint32_t ret;
    if (addr < 0x40) {
        ret = (uint32_t)esp_reg_read(&pci->esp, (uint32_t)(addr >> 2));
    } else if (addr < 0x60) {
        ret = esp_pci_dma_read(pci, (uint32_t)((addr - 0x40) >> 2));
    } else if (addr == 0x70) {
        ret = pci->sbac;
    } else {
        ret = 0;
    }
    ret >>= (addr & 3) * 8;
    // A four-byte read must skip the mask, as shifting a 32-bit one by 32 is undefined.
    if (size < 4) ret &= (1u << (size * 8)) - 1;
    return ret;
}

static const MemoryRegionAccessOps esp_pci_io_ops = {
    .read = esp_pci_io_read,
    .write = esp_pci_io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 1, .max_size = 4},
};

// Moves len bytes between the ESP's buffer and guest memory in the
// direction the DMA command names; a transfer the other way moves nothing
// (the ESP still counts it).
static void esp_pci_dma_memory_rw(PciEspDevice *pci, uint8_t *buf, int len, bool to_memory)
{
    bool dir_to_memory = (pci->dma_regs[DMA_CMD] & DMA_CMD_DIR) != 0;
    if (dir_to_memory != to_memory || len <= 0) return;
    if (pci->dma_regs[DMA_CMD] & DMA_CMD_MDL) {
        yavo_log_mask(LOG_UNIMP, "am53c974: MDL transfer not implemented\n");
    }
    // With 0x200 left in the working count and a 0x300-byte chunk, only 0x200 bytes move; the
    // count falls to 0 and the address rises by 0x200. The cap keeps the unsigned count from
    // wrapping below zero, which would hide completion from esp_irq_handler.
    uint32_t n = MIN((uint32_t)len, pci->dma_regs[DMA_WBC]);
    GuestAddressSpace *as = pci_get_address_space(&pci->parent_obj);
    if (to_memory) {
        address_space_write(as, pci->dma_regs[DMA_WAC], MEMTXATTRS_UNSPECIFIED, buf, n);
    } else {
        address_space_read(as, pci->dma_regs[DMA_WAC], MEMTXATTRS_UNSPECIFIED, buf, n);
    }
    pci->dma_regs[DMA_WBC] -= n;
    pci->dma_regs[DMA_WAC] += n;
}

// The ESP reads from guest memory here, for data going out to the SCSI device; the write hook
// below is the opposite direction.
static void esp_pci_dma_memory_read(void *opaque, uint8_t *buf, int len)
{
    esp_pci_dma_memory_rw((PciEspDevice *)opaque, buf, len, false);
}

static void esp_pci_dma_memory_write(void *opaque, uint8_t *buf, int len)
{
    esp_pci_dma_memory_rw((PciEspDevice *)opaque, buf, len, true);
}

// Requests on this bus report straight to the ESP core. The adapter joins in only through the DMA
// hooks and the interrupt line set at realize. Target and LUN numbers run from 0 to 7.
static const SCSIAdapterInfo esp_pci_scsi_info = {
    .tcq = false,
    .max_channel = 0,
    .max_target = 7,
    .max_lun = 7,
    .transfer_data = esp_transfer_data,
    .complete = esp_command_complete,
    .cancel = esp_request_cancelled,
};

static void esp_pci_scsi_realize(PCIDevice *dev, Error **errp)
{
    PciEspDevice *pci = PCI_ESP(dev);
    EspControllerState *s = &pci->esp;
    // Realized first, so a failure returns before the adapter has set up its window, interrupt
    // line or bus.
    if (!ydev_realize(DEVICE(s), nullptr, errp)) return;
    dev->config[PCI_INTERRUPT_PIN] = 1;
    s->dma_read_fn = esp_pci_dma_memory_read;
    s->dma_write_fn = esp_pci_dma_memory_write;
    // Passed back as the opaque pointer of both DMA hooks, which cast it to PciEspDevice.
    s->dma_context = pci;
    s->chip_identity = 0x12;
    memory_region_init_io(&pci->io_window, OBJECT(pci), &esp_pci_io_ops, pci, "esp-io", 0x80);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &pci->io_window);
    s->irq_line = yavo_allocate_irq(esp_irq_handler, pci, 0);
    // The bus lives inside the ESP state but has the PCI function as its parent device.
    scsi_bus_init_named(&s->bus, sizeof(s->bus), DEVICE(dev), &esp_pci_scsi_info, nullptr);
}

// Releases the interrupt line allocated at realize and clears the pointer, then unrealizes the
// embedded ESP.
static void esp_pci_scsi_exit(PCIDevice *dev)
{
    PciEspDevice *pci = PCI_ESP(dev);
    yavo_free_irq(pci->esp.irq_line);
    pci->esp.irq_line = nullptr;
    ydev_unrealize(DEVICE(&pci->esp));
}

// Resets the ESP core, then the DMA engine. The programmed count and address registers, sbac and
// the PWDN status bit keep their values.
static void esp_pci_hard_reset(DeviceState *dev)
{
    PciEspDevice *pci = PCI_ESP(dev);
    esp_hard_reset(&pci->esp);
    pci->dma_regs[DMA_CMD] &= ~(DMA_CMD_DIR | DMA_CMD_INTE_D | DMA_CMD_INTE_P | DMA_CMD_MDL | DMA_CMD_DIAG |
                                DMA_CMD_MASK);
    pci->dma_regs[DMA_WBC] &= ~0xffffu;
    pci->dma_regs[DMA_WAC] = 0xffffffffu;
    pci->dma_regs[DMA_STAT] &= ~(DMA_STAT_BCMBLT | DMA_STAT_SCSIINT | DMA_STAT_DONE | DMA_STAT_ABORT |
                                 DMA_STAT_ERROR);
    pci->dma_regs[DMA_WMAC] = 0xfffffffdu;
}

// Creates the embedded core with the adapter object, so that it exists by the time realize needs
// it.
static void esp_pci_init(Object *obj)
{
    object_initialize_child(obj, "esp", &PCI_ESP(obj)->esp, TYPE_ESP);
}

static bool esp_pci_pre_save(void *opaque, Error **errp) { return esp_pre_save(&PCI_ESP(opaque)->esp, errp); }

static constexpr SavedStateField esp_pci_nested(const char *name, size_t off, size_t size,
                                                const SavedStateDescription *d)
{
    SavedStateField f = vmstate_field(name, off, size, nullptr, VMS_NESTED);
    f.nested = d;
    return f;
}

// The mig_version_id field was added in version 2 and is placed ahead of the nested ESP state;
// version 1 streams are still accepted without it.
static const SavedStateField esp_pci_fields[] = {
    esp_pci_nested("parent_obj", offsetof(PciEspDevice, parent_obj), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_field("dma_regs", offsetof(PciEspDevice, dma_regs), sizeof(uint32_t) * 8, &vmstate_info_buffer,
                  VMS_BYTES),
    vmstate_field("esp.mig_version_id", offsetof(PciEspDevice, esp.mig_version_id), 1, &vmstate_info_uint8,
                  VMS_SCALAR, 2),
    esp_pci_nested("esp", offsetof(PciEspDevice, esp), sizeof(EspControllerState), &vmstate_esp),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_esp_pci_scsi = {
    .name = "pciespscsi",
    .version_id = 2,
    .minimum_version_id = 1,
    .pre_save_with_error = esp_pci_pre_save,
    .fields = esp_pci_fields,
};

static void esp_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = esp_pci_scsi_realize;
    k->exit = esp_pci_scsi_exit;
    k->vendor_id = 0x1022;
    k->device_id = 0x2020;
    k->revision = 0x10;
    k->class_id = 0x0100;
    dc->desc = "AMD Am53c974 PCscsi-PCI SCSI adapter";
    dc->vmsd = &vmstate_esp_pci_scsi;
    device_class_set_legacy_reset(dc, esp_pci_hard_reset);
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

// ---------------------------------------------------------------------------
// DC-390

static uint32_t dc390_read_config(PCIDevice *dev, uint32_t addr, int len)
{
    Dc390Device *pci = DC390(dev);
    // A low output bit reads as 0; a high one falls through to the real vendor ID byte, 0x22.
    // Wider reads at offset 0 always get the true ID, so device detection is not disturbed.
    if (addr == 0x00 && len == 1 && pci->eeprom && !eeprom93xx_read(pci->eeprom)) return 0;
    return pci_default_read_config(dev, addr, len);
}

static void dc390_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len)
{
    Dc390Device *pci = DC390(dev);
    if (addr == 0x80 && pci->eeprom) {
        // Keeps the chip selected and drives its clock from bit 7 and its data input from bit 6:
        // 0x40 sets up a one, and 0xc0 then clocks it in. The write does not reach configuration
        // space.
        eeprom93xx_write(pci->eeprom, 1, (val >> 7) & 1, (val >> 6) & 1);
    } else if (addr == 0xc0 && pci->eeprom) {
        // Deselects the chip and drops both lines, whatever value was written.
        eeprom93xx_write(pci->eeprom, 0, 0, 0);
    } else {
        pci_default_write_config(dev, addr, val, len);
    }
}

static void dc390_scsi_realize(PCIDevice *dev, Error **errp)
{
    Dc390Device *pci = DC390(dev);
    // The parent realize returns nothing and errp may be null, so a local error is the way to
    // learn that it failed. No EEPROM is created then.
    Error *err = nullptr;
    esp_pci_scsi_realize(dev, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    pci->eeprom = eeprom93xx_new(DEVICE(dev), 64);
    uint8_t bytes[128] = {};
    for (int i = 0; i < 16; i++) bytes[2 * i] = 0x57;
    bytes[64] = 0x07;
    bytes[65] = 0x0f;
    bytes[67] = 0x04;
    bytes[68] = 0x07;
    uint16_t *words = eeprom93xx_data(pci->eeprom);
    uint16_t sum = 0;
    for (int i = 0; i < 63; i++) {
        // Bytes pair up low byte first: bytes 64 and 65, 0x07 and 0x0f, become word 32 = 0x0f07.
        words[i] = (uint16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8);
        sum = (uint16_t)(sum + words[i]);
    }
    // Makes all 64 words add up to 0x1234 modulo 65536. The contents above sum to 0x187e, so this
    // word becomes 0xf9b6. Changed defaults are covered automatically as long as they stay below
    // word 63.
    words[63] = (uint16_t)(0x1234 - sum);
}

// Undoes realize in reverse order, with the EEPROM going before the base adapter.
static void dc390_scsi_exit(PCIDevice *dev)
{
    Dc390Device *pci = DC390(dev);
    if (pci->eeprom) eeprom93xx_free(DEVICE(dev), pci->eeprom);
    pci->eeprom = nullptr;
    esp_pci_scsi_exit(dev);
}

// Replaces only what the EEPROM affects; IDs, reset and saved-state description come from the
// parent class.
static void dc390_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = dc390_scsi_realize;
    k->exit = dc390_scsi_exit;
    k->config_read = dc390_read_config;
    k->config_write = dc390_write_config;
    dc->desc = "Tekram DC-390 SCSI adapter";
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

static const InterfaceRef esp_pci_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

static void esp_pci_register_types(void)
{
    static const TypeDescriptor am53c974 = {
        .name = TYPE_AM53C974_DEVICE,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PciEspDevice),
        .instance_init = esp_pci_init,
        .class_init = esp_pci_class_init,
        .interfaces = esp_pci_interfaces,
    };
    static const TypeDescriptor dc390 = {
        .name = TYPE_DC390_DEVICE,
        .parent = TYPE_AM53C974_DEVICE,
        .instance_size = sizeof(Dc390Device),
        .class_init = dc390_class_init,
    };
    // The parent type is registered ahead of the type derived from it.
    type_register_static(&am53c974);
    type_register_static(&dc390);
}

type_init(esp_pci_register_types)

// APM ports: 0xB2 (control, with the owner's callback) and 0xB3 (status).
#include "hw/isa/apm.h"

#include <stddef.h>

#include "migration/vmstate.h"
#include "util/log.h"

// Keeps two byte-wide latches behind a single two-byte I/O region, which apm_init maps at
// APM_CNT_IOPORT in the PCI device's I/O space. A write to offset 0 is stored and then passed to
// the owner's callback, while a write to offset 1 is only stored; reads return the stored bytes.
// Saved state covers the two bytes alone, so the callback and its argument have to come from
// apm_init.
static void apm_ioport_writeb(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    ApmState *apm = (ApmState *)opaque;
    addr &= 1;
    yavo_log_mask(LOG_TRACE, "apm_io_write addr=0x%x val=0x%02x\n", (unsigned)addr,
                  (unsigned)(val & 0xff));
    if (addr == 0) {
        apm->apmc = (uint8_t)val;
        // The byte is stored first, so a callback that looks at apmc sees the new value. The
        // callback may be null.
        if (apm->callback) {
            apm->callback(apm->apmc, apm->arg);
        }
    } else {
        apm->apms = (uint8_t)val;
    }
}

static uint64_t apm_ioport_readb(void *opaque, hwaddr addr, unsigned size)
{
    ApmState *apm = (ApmState *)opaque;
    uint8_t val = (addr & 1) ? apm->apms : apm->apmc;
    yavo_log_mask(LOG_TRACE, "apm_io_read addr=0x%x val=0x%02x\n", (unsigned)(addr & 1), val);
    return val;
}

static const SavedStateField vmstate_apm_fields[] = {
    {"apmc", offsetof(ApmState, apmc), 1, 0, 0, 0, 0, &vmstate_info_uint8, VMS_SCALAR, nullptr, 0,
     0, nullptr},
    {"apms", offsetof(ApmState, apms), 1, 0, 0, 0, 0, &vmstate_info_uint8, VMS_SCALAR, nullptr, 0,
     0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

const SavedStateDescription vmstate_apm = {
    .name = "APM State",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_apm_fields,
};

static const MemoryRegionAccessOps apm_ops = {
    .read = apm_ioport_readb,
    .write = apm_ioport_writeb,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

void apm_init(PCIDevice *dev, ApmState *apm, apm_ctrl_changed_t callback, void *arg)
{
    // Set before the region is mapped, so a write cannot arrive while they are still unset.
    apm->callback = callback;
    apm->arg = arg;
    memory_region_init_io(&apm->io, OBJECT(dev), &apm_ops, apm, "apm-io", 2);
    memory_region_add_subregion(pci_address_space_io(dev), APM_CNT_IOPORT, &apm->io);
}

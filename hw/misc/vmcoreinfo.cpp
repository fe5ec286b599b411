// "vmcoreinfo": the firmware-configuration file "etc/vmcoreinfo" in which the
// guest kernel publishes where its crash-dump description note lies, so
// that a memory dump taken by the host can find it.
#include "hw/misc/vmcoreinfo.h"

#include <string.h>

#include "hw/core/reset.h"
#include "hw/core/resettable.h"
#include "hw/nvram/fw_cfg.h"
#include "migration/vmstate.h"
#include <endian.h>
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

// Lets the guest leave the location of its crash-dump note in a small structure that host code
// reaches through this pointer. Realize exposes the structure inside the device state as a
// writable fw_cfg file, so guest writes change it in place and the write callback only decides
// whether the content counts. Reset empties the structure again, and the saved state carries both
// the fields and that decision.
VmCoreInfoState *vmcoreinfo_state;

namespace {

// Runs once the data is already in s->vmcoreinfo, which is why guest_format can be tested here.
// The flag is recomputed on each write: 8 bytes at offset 8 change paddr but clear a flag set
// earlier, as does a whole write with guest_format 0.
void fw_cfg_vmci_write(void *opaque, off_t offset, size_t len)
{
    VmCoreInfoState *s = VMCOREINFO(opaque);
    // Only a whole write of the file counts.
    s->has_vmcoreinfo = offset == 0 && len == sizeof(s->vmcoreinfo) && le16toh(s->vmcoreinfo.guest_format) != 0;
}

void vmcoreinfo_reset_hold(Object *obj, ResetType)
{
    VmCoreInfoState *s = VMCOREINFO(obj);
    s->has_vmcoreinfo = false;
    memset(&s->vmcoreinfo, 0, sizeof(s->vmcoreinfo));
    // The guest reads these bytes raw, hence the little-endian conversion; after a reset the file
    // is 01 00 followed by 14 zero bytes.
    s->vmcoreinfo.host_format = htole16(FW_CFG_VMCOREINFO_FORMAT_ELF);
}

void vmcoreinfo_realize(DeviceState *dev, Error **errp)
{
    VmCoreInfoState *s = VMCOREINFO(dev);
    bool ambiguous = false;
    // The returned object is not needed: this device is already in the object tree, so the lookup
    // turns ambiguous exactly when another one exists.
    object_resolve_path_type("", TYPE_VMCOREINFO, &ambiguous);
    if (ambiguous) {
        error_setg(errp, "at most one %s device is permitted", TYPE_VMCOREINFO);
        return;
    }
    FWCfgDevice *fw_cfg = fw_cfg_find();
    if (!fw_cfg || !fw_cfg_dma_enabled(fw_cfg)) {
        error_setg(errp, "%s device requires fw_cfg with DMA", TYPE_VMCOREINFO);
        return;
    }
    fw_cfg_add_file_callback(fw_cfg, FW_CFG_VMCOREINFO_FILENAME, nullptr, fw_cfg_vmci_write, s, &s->vmcoreinfo,
                             sizeof(s->vmcoreinfo), false);
    // On no bus: the machine's reset does not reach it by itself.
    yavo_register_resettable(OBJECT(s));
    // Set only after both checks pass, so a refused device is never published.
    vmcoreinfo_state = s;
}

void vmcoreinfo_unrealize(DeviceState *dev)
{
    // A device that does not own the pointer must not clear it for the one that does.
    if (vmcoreinfo_state == VMCOREINFO(dev)) {
        vmcoreinfo_state = nullptr;
    }
}

// The flag is saved as well because the fields cannot replace it: after a partial write
// guest_format may be nonzero while the flag is false.
const SavedStateField vmcoreinfo_fields[] = {
    vmstate_field("has_vmcoreinfo", offsetof(VmCoreInfoState, has_vmcoreinfo), sizeof(bool), &vmstate_info_bool),
    vmstate_field("vmcoreinfo.host_format", offsetof(VmCoreInfoState, vmcoreinfo.host_format), 2,
                  &vmstate_info_uint16),
    vmstate_field("vmcoreinfo.guest_format", offsetof(VmCoreInfoState, vmcoreinfo.guest_format), 2,
                  &vmstate_info_uint16),
    vmstate_field("vmcoreinfo.size", offsetof(VmCoreInfoState, vmcoreinfo.size), 4, &vmstate_info_uint32),
    vmstate_field("vmcoreinfo.paddr", offsetof(VmCoreInfoState, vmcoreinfo.paddr), 8, &vmstate_info_uint64),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_vmcoreinfo = {
    .name = "vmcoreinfo",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmcoreinfo_fields,
};

void vmcoreinfo_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    dc->vmsd = &vmstate_vmcoreinfo;
    dc->realize = vmcoreinfo_realize;
    dc->unrealize = vmcoreinfo_unrealize;
    dc->hotpluggable = false;
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
    rc->phases.hold = vmcoreinfo_reset_hold;
}

const TypeDescriptor vmcoreinfo_types[] = {
    {.name = TYPE_VMCOREINFO, .parent = TYPE_DEVICE, .instance_size = sizeof(VmCoreInfoState),
     .class_init = vmcoreinfo_class_init},
};

void do_yavo_init_vmcoreinfo_types(void)
{
    for (const TypeDescriptor &t : vmcoreinfo_types) {
        type_register_static(&t);
    }
}

}  // namespace

type_init(do_yavo_init_vmcoreinfo_types)

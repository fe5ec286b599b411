// The IDE bus type and the drive devices ide-hd, ide-cd and ide-cf.

#include <glib.h>
#include <string.h>

#include "block/block-backend.h"
#include "block/drive.h"
#include "hw/block/block.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/i386/pc.h"
#include "hw/ide/ide.h"
#include "system/bootdevice.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"

// ---------------------------------------------------------------------------
// Bus

static char *idebus_get_fw_dev_path(DeviceState *dev)
{
    // Only the bus number goes into this part of the path; the unit is added by the "/disk@N"
    // suffix passed to the boot device list. The slave on bus 1 gives "drive@1" here and "/disk@1"
    // there. The number is printed in hex.
    IDEBusState *bus = IDE_BUS(ydev_get_parent_bus(dev));
    const char *name = DEVICE_GET_CLASS(dev)->fw_name;
    return g_strdup_printf("%s@%x", name ? name : "drive", bus->bus_id);
}

// Clearing the pointer after the delete matters because idebus_finalize tests the same field
// later; a stale value would make it delete the handler a second time.
static void idebus_unrealize(BusState *ybus)
{
    IDEBusState *bus = IDE_BUS(ybus);
    if (bus->vmstate) {
        yavo_del_vm_change_state_handler(bus->vmstate);
        bus->vmstate = nullptr;
    }
}

// A bus whose controller failed to realize is never unrealized: the restart
// handler its controller registered goes with the bus itself.
static void idebus_finalize(Object *obj)
{
    IDEBusState *bus = IDE_BUS(obj);
    if (bus->vmstate) {
        yavo_del_vm_change_state_handler(bus->vmstate);
        bus->vmstate = nullptr;
    }
}

static void ide_bus_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    BusClass *k = (BusClass *)klass;
    k->get_fw_dev_path = idebus_get_fw_dev_path;
    k->unrealize = idebus_unrealize;
}

static const TypeDescriptor ide_bus_info = {
    .name = TYPE_IDE_BUS,
    .parent = TYPE_BUS,
    .instance_size = sizeof(IDEBusState),
    .instance_finalize = idebus_finalize,
    .class_init = ide_bus_class_init,
};

// ---------------------------------------------------------------------------
// Drive devices

static void ide_ydev_realize(DeviceState *ydev, Error **errp)
{
    // Settles which unit the drive takes and records it on the bus, then hands over to the
    // kind-specific realize hook. The unit has to be final before the hook runs, because
    // ide_dev_initfn uses it as an index into bus->ifs.
    IDEDevice *dev = IDE_DEVICE(ydev);
    IDEDeviceClass *dc = IDE_DEVICE_GET_CLASS(dev);
    IDEBusState *bus = IDE_BUS(ydev_get_parent_bus(ydev));

    // 0xFFFFFFFF is the property's default and stands for "not chosen". The drive becomes unit 0
    // if the master place is free, else unit 1. When both are taken it still picks 1, and the
    // slave case below reports the clash.
    if (dev->unit == 0xFFFFFFFFu) {
        dev->unit = bus->master ? 1 : 0;
    }
    // The compare is unsigned, so a huge unit value is refused as well. On a bus with max_units 1
    // whose master is taken, the automatic choice of 1 ends here.
    if (dev->unit >= (uint32_t)bus->max_units) {
        error_setg(errp, "Can't create IDE unit %d, bus supports only %d units", (int)dev->unit,
                   bus->max_units);
        return;
    }
    switch (dev->unit) {
    case 0:
        if (bus->master) {
            error_setg(errp, "IDE unit %d is in use", (int)dev->unit);
            return;
        }
        bus->master = dev;
        break;
    case 1:
        if (bus->slave) {
            error_setg(errp, "IDE unit %d is in use", (int)dev->unit);
            return;
        }
        bus->slave = dev;
        break;
    // Reached only when the bus allows more than two units, since there are just the master and
    // slave pointers to record a drive in.
    default:
        error_setg(errp, "Invalid IDE unit %d", (int)dev->unit);
        return;
    }
    // Runs ide_hd_realize, ide_cd_realize or ide_cf_realize, which differ only in the kind they
    // pass to ide_dev_initfn.
    dc->realize(dev, errp);
}

// Common realize step for the three kinds. It checks and completes the block configuration, sets
// up the IDEState of the unit, then publishes the boot entries. The first failing step leaves its
// message in errp and returns, so a drive that was refused never gets to the boot device calls.
static void ide_dev_initfn(IDEDevice *dev, int kind, Error **errp)
{
    IDEBusState *bus = IDE_BUS(ydev_get_parent_bus(DEVICE(dev)));
    IDEState *s = &bus->ifs[dev->unit];

    if (!dev->conf.blk) {
        // Only a CD drive may exist without a backend; a hard disk or CompactFlash card needs one
        // to be given.
        if (kind != IDE_CD) {
            error_setg(errp, "No drive specified");
            return;
        }
        // An empty drive: a backend without medium.
        dev->conf.blk = blk_new(0, BLK_PERM_ALL);
        blk_attach_dev(dev->conf.blk, DEVICE(dev));
    }
    // An unset granularity becomes 512. An explicit 0 or 512 is kept, and anything else, such as
    // 4096, is refused.
    if (dev->conf.discard_granularity == BLKCONF_DISCARD_UNSET) {
        dev->conf.discard_granularity = 512;
    } else if (dev->conf.discard_granularity && dev->conf.discard_granularity != 512) {
        error_setg(errp, "discard_granularity must be 512 for ide");
        return;
    }
    if (!blkconf_blocksizes(&dev->conf, errp)) {
        return;
    }
    if (dev->conf.logical_block_size != 512) {
        error_setg(errp, "logical_block_size must be 512 for IDE");
        return;
    }
    // A CD has no cylinder, head and sector geometry, and its property table has no such settings
    // either. For the others the limits are 65535 cylinders, 16 heads and 255 sectors.
    if (kind != IDE_CD) {
        if (!blkconf_geometry(&dev->conf, &dev->chs_trans, 65535, 16, 255, errp)) {
            return;
        }
    }
    if (!blkconf_apply_backend_options(&dev->conf, kind == IDE_CD, kind != IDE_CD, errp)) {
        return;
    }
    if (ide_init_drive(s, dev, kind, errp) < 0) {
        return;
    }
    // Must follow ide_init_drive, since the strings are taken from the drive state. A value the
    // user gave is kept; otherwise the property gets its own copy, so that it shows what the drive
    // state holds.
    if (!dev->version) {
        dev->version = g_strdup(s->version);
    }
    if (!dev->serial) {
        dev->serial = g_strdup(s->serial_str);
    }
    // The unit is 0 or 1 by now. ide_dev_set_bootindex builds the same two suffixes, and they need
    // to stay alike for both to name the same boot entry.
    const char *suffix = dev->unit ? "/disk@1" : "/disk@0";
    add_boot_device_path(dev->conf.bootindex, DEVICE(dev), suffix);
    add_boot_device_lchs(DEVICE(dev), suffix, dev->conf.lcyls, dev->conf.lheads, dev->conf.lsecs);
}

static void ide_hd_realize(IDEDevice *dev, Error **errp)
{
    ide_dev_initfn(dev, IDE_HD, errp);
}

static void ide_cd_realize(IDEDevice *dev, Error **errp)
{
    ide_dev_initfn(dev, IDE_CD, errp);
}

static void ide_cf_realize(IDEDevice *dev, Error **errp)
{
    ide_dev_initfn(dev, IDE_CF, errp);
}

static void ide_dev_get_bootindex(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    (void)opaque;
    IDEDevice *d = IDE_DEVICE(obj);
    visit_type_int32(v, name, &d->conf.bootindex, errp);
}

static void ide_dev_set_bootindex(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    (void)opaque;
    IDEDevice *d = IDE_DEVICE(obj);
    // The value is read into a local first, so a parse error or a refused index leaves the old
    // bootindex in place.
    int32_t boot_index;
    Error *local_err = nullptr;

    if (!visit_type_int32(v, name, &boot_index, errp)) {
        return;
    }
    // This check returns nothing, so a local error object is needed to tell whether it failed;
    // errp itself may be null.
    check_boot_index(boot_index, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    d->conf.bootindex = boot_index;
    // While the unit is not chosen there is no suffix to register, so the index is only stored and
    // ide_dev_initfn registers it at realize.
    if (d->unit != 0xFFFFFFFFu) {
        add_boot_device_path(d->conf.bootindex, DEVICE(obj), d->unit ? "/disk@1" : "/disk@0");
    }
}

static void ide_dev_instance_init(Object *obj)
{
    object_property_add(obj, "bootindex", "int32", ide_dev_get_bootindex, ide_dev_set_bootindex,
                        nullptr, nullptr);
    // The default goes through ide_dev_set_bootindex like any other value.
    object_property_set_int(obj, "bootindex", -1, nullptr);
}

static const DeviceProperty ide_props[] = {
    DEFINE_PROP_UINT32("unit", IDEDevice, unit, 0xFFFFFFFFu),
    DEFINE_PROP_BOOL("win2k-install-hack", IDEDevice, win2k_install_hack, false),
};

// Shared by all three drive kinds. The last entry has no comma, so each table using the macro adds
// its own.
#define IDE_COMMON_PROPERTIES                                                  \
    DEFINE_BLOCK_PROPERTIES(IDEDevice, conf),                                  \
    DEFINE_BLOCK_ERROR_PROPERTIES(IDEDevice, conf),                            \
    DEFINE_PROP_STRING("ver", IDEDevice, version),                             \
    DEFINE_PROP_UINT64("wwn", IDEDevice, wwn, 0),                              \
    DEFINE_PROP_STRING("serial", IDEDevice, serial),                           \
    DEFINE_PROP_STRING("model", IDEDevice, model)

// Used for hard disks and CompactFlash only, matching the kinds for which ide_dev_initfn calls
// blkconf_geometry.
#define IDE_CHS_PROPERTIES                                                     \
    DEFINE_BLOCK_CHS_PROPERTIES(IDEDevice, conf),                              \
    DEFINE_PROP_SIGNED("bios-chs-trans", IDEDevice, chs_trans, BLKCONF_TRANS_AUTO, \
                       ydev_prop_bios_chs_trans, int)

static const DeviceProperty ide_hd_properties[] = {
    IDE_COMMON_PROPERTIES,
    IDE_CHS_PROPERTIES,
    DEFINE_PROP_UINT16("rotation_rate", IDEDevice, rotation_rate, 0),
};

static const DeviceProperty ide_cd_properties[] = {
    IDE_COMMON_PROPERTIES,
};

static const DeviceProperty ide_cf_properties[] = {
    IDE_COMMON_PROPERTIES,
    IDE_CHS_PROPERTIES,
};

static void ide_device_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *k = DEVICE_CLASS(klass);
    // There are two realize hooks. This one, on DeviceClass, is inherited by every drive type and
    // claims the unit; the concrete types fill in the one on IDEDeviceClass, which it calls.
    // Overriding this one in a concrete type would skip the unit checks.
    k->realize = ide_ydev_realize;
    k->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    k->bus_type = TYPE_IDE_BUS;
    device_class_set_props(k, ide_props);
}

static const TypeDescriptor ide_device_type_info = {
    .name = TYPE_IDE_DEVICE,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(IDEDevice),
    .instance_init = ide_dev_instance_init,
    .abstract = true,
    .class_size = sizeof(IDEDeviceClass),
    .class_init = ide_device_class_init,
};

static void ide_hd_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    IDEDeviceClass *k = IDE_DEVICE_CLASS(klass);
    k->realize = ide_hd_realize;
    // idebus_get_fw_dev_path puts this name in front of the bus number.
    dc->fw_name = "drive";
    dc->desc = "virtual IDE disk";
    device_class_set_props(dc, ide_hd_properties);
}

static void ide_cd_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    IDEDeviceClass *k = IDE_DEVICE_CLASS(klass);
    k->realize = ide_cd_realize;
    dc->fw_name = "drive";
    dc->desc = "virtual IDE CD-ROM";
    device_class_set_props(dc, ide_cd_properties);
}

static void ide_cf_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    IDEDeviceClass *k = IDE_DEVICE_CLASS(klass);
    k->realize = ide_cf_realize;
    dc->fw_name = "drive";
    dc->desc = "virtual CompactFlash card";
    device_class_set_props(dc, ide_cf_properties);
}

static const TypeDescriptor ide_hd_info = {
    .name = TYPE_IDE_HD,
    .parent = TYPE_IDE_DEVICE,
    .instance_size = sizeof(IDEDevice),
    .class_init = ide_hd_class_init,
};

static const TypeDescriptor ide_cd_info = {
    .name = TYPE_IDE_CD,
    .parent = TYPE_IDE_DEVICE,
    .instance_size = sizeof(IDEDevice),
    .class_init = ide_cd_class_init,
};

static const TypeDescriptor ide_cf_info = {
    .name = TYPE_IDE_CF,
    .parent = TYPE_IDE_DEVICE,
    .instance_size = sizeof(IDEDevice),
    .class_init = ide_cf_class_init,
};

// ---------------------------------------------------------------------------
// Legacy drives and the board's CMOS disk entries

IDEDevice *ide_bus_create_drive(IDEBusState *bus, int unit, void *opaque)
{
    // The opaque argument has to point to a DriveInfo; its is_cdrom flag picks the device type.
    DriveInfo *dinfo = (DriveInfo *)opaque;
    DeviceState *dev = ydev_new(dinfo->is_cdrom ? TYPE_IDE_CD : TYPE_IDE_HD);
    // Properties must be set before realize. Without the unit, realize would choose a place itself
    // and could swap master and slave.
    ydev_prop_set_uint32(dev, "unit", (uint32_t)unit);
    ydev_prop_set_drive_err(dev, "drive", blk_by_legacy_dinfo(dinfo), &error_fatal);
    // Any error here ends the program. The creation reference is dropped by this call, so the
    // returned pointer is not a reference the caller has to release.
    ydev_realize_and_unref(dev, &bus->ybus, &error_fatal);
    return IDE_DEVICE(dev);
}

void ide_drive_get(void **hd, int n)
{
    // The caller provides room for at least n pointers in hd.
    for (int i = 0; i < n; i++) {
        hd[i] = drive_get_by_index(IF_IDE, i);
    }
}

static bool ide_board_geometry(BusState *bus, int unit, int16_t *cyls, int8_t *heads, int8_t *secs,
                               int *trans)
{
    // On failure trans is left unwritten, so callers may use the outputs only after a true result.
    // On success a translation of 3 passes unchanged, while 5 is replaced by LBA.
    if (ide_get_geometry(bus, unit, cyls, heads, secs) < 0) {
        return false;
    }
    *trans = ide_get_bios_chs_trans(bus, unit);
    // The CMOS entry holds translations 1 to 4 only.
    if (*trans < 1 || *trans > 4) {
        *trans = BLKCONF_TRANS_LBA;
    }
    return true;
}

static void ide_register_types(void)
{
    type_register_static(&ide_bus_info);
    type_register_static(&ide_device_type_info);
    type_register_static(&ide_hd_info);
    type_register_static(&ide_cd_info);
    type_register_static(&ide_cf_info);
    // The PC board code gets at the drive geometry through this hook, which is set together with
    // the type registration.
    pc_board_hooks.ide_get_geometry = ide_board_geometry;
}

type_init(ide_register_types)

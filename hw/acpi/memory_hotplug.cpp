// The memory hot-plug register block, slot bookkeeping and AML.
#include "hw/acpi/memory_hotplug.h"

#include <glib.h>

#include "hw/acpi/acpi.h"
#include "hw/core/machine.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/log.h"
#include "yapi/yapi-events-acpi.h"
#include "yapi/yapi-events-ydev.h"

// Presents the machine's DIMM slots to the guest as a small register window in which a selector
// picks the slot that the other registers act on. The plug callbacks record changes in
// MemHotplugState and raise an ACPI event; the guest's AML then scans the slots, notifies the
// affected ones and reads or ejects them through the same window. The selector is shared by all
// slots, so the AML methods hold one mutex from selecting a slot until they are done with its
// registers. acpi_memory_hotplug_init must run before the callbacks, since it sets the slot count
// they check against.
enum {
    MHP_ADDR_LO = 0x00,  // read: address low; write: selector
    MHP_ADDR_HI = 0x04,  // read: address high; write: _OST event
    MHP_SIZE_LO = 0x08,  // read: size low; write: _OST status
    MHP_SIZE_HI = 0x0C,
    MHP_PXM = 0x10,
    MHP_FLAGS = 0x14,
};

// Declared apart from the definition because GCC does not take an attribute after the parameter
// list of a function definition. The attribute makes the compiler check the arguments against the
// format.
static void mhp_trace(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
static void mhp_trace(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    yavo_log_mask(LOG_TRACE, "%s\n", text);
    g_free(text);
}

// Returns a newly allocated record that the receiver must free, either with yapi_free_ACPIOSTInfo
// or as part of the list it is put in. The device name stays unset for an empty slot or a DIMM
// without an id.
static ACPIOSTInfo *acpi_memory_device_status(int slot, const MemHotplugDeviceState *mdev)
{
    ACPIOSTInfo *info = g_new0(ACPIOSTInfo, 1);
    info->slot_type = ACPI_SLOT_TYPE_DIMM;
    info->slot = g_strdup_printf("%d", slot);
    info->source = mdev->ost_event;
    info->status = mdev->ost_status;
    if (mdev->dimm && mdev->dimm->id) {
        info->device = g_strdup(mdev->dimm->id);
    }
    return info;
}

// Adds one element per slot, empty slots included. The caller's tail is moved to the last
// element's next pointer, so further lists can be chained on, and with no slots it stays where it
// was.
void acpi_memory_ospm_status(MemHotplugState *state, ACPIOSTInfoList ***tail)
{
    for (uint32_t i = 0; i < state->dev_count; i++) {
        ACPIOSTInfoList *elem = g_new0(ACPIOSTInfoList, 1);
        elem->value = acpi_memory_device_status((int)i, &state->devs[i]);
        **tail = elem;
        *tail = &elem->next;
    }
}

// An empty slot reads as address, size and node 0. The NULL error argument means that a failed
// property lookup is not reported here either.
static uint64_t dimm_prop(DeviceState *dimm, const char *name)
{
    return dimm ? object_property_get_uint(OBJECT(dimm), name, NULL) : 0;
}

static uint64_t acpi_memory_hotplug_read(void *opaque, hwaddr addr, unsigned)
{
    MemHotplugState *mem_st = (MemHotplugState *)opaque;
    // The write side stores the selector unchecked, so each access has to test it before indexing
    // devs. A bad slot reads as 0, which the AML sees as not enabled and without events.
    if (mem_st->selector >= mem_st->dev_count) {
        mhp_trace("mhp_acpi_invalid_slot_selected slot[0x%x]", mem_st->selector);
        return 0;
    }
    MemHotplugDeviceState *mdev = &mem_st->devs[mem_st->selector];
    uint64_t val;
    switch (addr) {
    case MHP_ADDR_LO:
        // A 64-bit address is read in two halves: 0x140000000 shows 0x40000000 here and 0x1 in the
        // high register.
        val = (uint32_t)dimm_prop(mdev->dimm, "addr");
        mhp_trace("mhp_acpi_read_addr_lo slot[0x%x] addr lo: 0x%x", mem_st->selector, (unsigned)val);
        break;
    case MHP_ADDR_HI:
        val = dimm_prop(mdev->dimm, "addr") >> 32;
        mhp_trace("mhp_acpi_read_addr_hi slot[0x%x] addr hi: 0x%x", mem_st->selector, (unsigned)val);
        break;
    case MHP_SIZE_LO:
        val = (uint32_t)dimm_prop(mdev->dimm, "size");
        mhp_trace("mhp_acpi_read_size_lo slot[0x%x] size lo: 0x%x", mem_st->selector, (unsigned)val);
        break;
    case MHP_SIZE_HI:
        val = dimm_prop(mdev->dimm, "size") >> 32;
        mhp_trace("mhp_acpi_read_size_hi slot[0x%x] size hi: 0x%x", mem_st->selector, (unsigned)val);
        break;
    case MHP_PXM:
        val = (uint32_t)dimm_prop(mdev->dimm, "node");
        mhp_trace("mhp_acpi_read_pxm slot[0x%x] proximity: 0x%x", mem_st->selector, (unsigned)val);
        break;
    case MHP_FLAGS:
        // A DIMM present since boot reads 1, one just hot-plugged reads 3, and one asked to leave
        // reads 5. The bits match MES, MINS and MRMV in the AML.
        val = (mdev->is_enabled ? 1 : 0) | (mdev->is_inserting ? 2 : 0) | (mdev->is_removing ? 4 : 0);
        mhp_trace("mhp_acpi_read_flags slot[0x%x] flags: 0x%x", mem_st->selector, (unsigned)val);
        break;
    default:
        // Reached for offsets that do not start a register, for instance a byte read at 0x15.
        val = ~0ull;
        break;
    }
    return val;
}

// Carries out the guest's eject of the selected slot. If the hot-plug handler refuses, the device
// keeps its parent and a guest-error event names it; otherwise it is unparented.
static void acpi_memory_eject(MemHotplugState *mem_st, MemHotplugDeviceState *mdev)
{
    // Keep this local copy: acpi_memory_unplug_cb clears mdev->dimm, and the device is still
    // needed for the unparenting after the handler has run.
    DeviceState *dev = mdev->dimm;
    if (!dev) {
        mhp_trace("mhp_acpi_ejecting_invalid_slot slot[0x%x]", mem_st->selector);
        return;
    }
    Error *local_err = NULL;
    HotplugHandler *hotplug_ctrl = ydev_get_hotplug_handler(dev);
    hotplug_handler_unplug(hotplug_ctrl, dev, &local_err);
    if (local_err) {
        mhp_trace("mhp_acpi_pc_dimm_delete_failed slot[0x%x]", mem_st->selector);
        char *path = object_get_canonical_path(OBJECT(dev));
        yapi_event_send_device_unplug_guest_error(dev->id, path);
        g_free(path);
        error_free(local_err);
        return;
    }
    mhp_trace("mhp_acpi_pc_dimm_deleted slot[0x%x]", mem_st->selector);
    // This may drop the last reference, so dev must not be used afterwards.
    object_unparent(OBJECT(dev));
}

static void acpi_memory_hotplug_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    MemHotplugState *mem_st = (MemHotplugState *)opaque;
    // Without slots devs was never allocated.
    if (!mem_st->dev_count) {
        return;
    }
    // The selector is taken before the range check; otherwise a guest that once chose a bad slot
    // could never choose a good one again.
    if (addr == MHP_ADDR_LO) {
        mem_st->selector = (uint32_t)data;
        mhp_trace("mhp_acpi_write_slot slot[0x%x]", mem_st->selector);
        return;
    }
    if (mem_st->selector >= mem_st->dev_count) {
        mhp_trace("mhp_acpi_invalid_slot_selected slot[0x%x]", mem_st->selector);
        return;
    }
    MemHotplugDeviceState *mdev = &mem_st->devs[mem_st->selector];
    switch (addr) {
    case MHP_ADDR_HI:
        mdev->ost_event = (uint32_t)data;
        mhp_trace("mhp_acpi_write_ost_ev slot[0x%x] OST EVENT: 0x%x", mem_st->selector, mdev->ost_event);
        break;
    // Writing the status sends the management event, which carries the event code as well. The
    // guest therefore has to write the _OST event first, as MOST does.
    case MHP_SIZE_LO: {
        mdev->ost_status = (uint32_t)data;
        mhp_trace("mhp_acpi_write_ost_status slot[0x%x] OST STATUS: 0x%x", mem_st->selector,
                  mdev->ost_status);
        ACPIOSTInfo *info = acpi_memory_device_status((int)mem_st->selector, mdev);
        yapi_event_send_acpi_device_ost(info);
        yapi_free_ACPIOSTInfo(info);
        break;
    }
    case MHP_FLAGS:
        // One write does one thing, the lowest of these bits winning: 0xA clears the insert event
        // and does not eject. The event bits are cleared by writing 1 to them.
        if (data & 2) {
            mdev->is_inserting = false;
            mhp_trace("mhp_acpi_clear_insert_evt slot[0x%x]", mem_st->selector);
        } else if (data & 4) {
            mdev->is_removing = false;
            mhp_trace("mhp_acpi_clear_remove_evt slot[0x%x]", mem_st->selector);
        } else if (data & 8) {
            acpi_memory_eject(mem_st, mdev);
        }
        break;
    default:
        break;
    }
}

// Accesses of one to four bytes are accepted: the AML reads the flags bytewise and the other
// registers as dwords.
static const MemoryRegionAccessOps acpi_memory_hotplug_ops = {
    .read = acpi_memory_hotplug_read,
    .write = acpi_memory_hotplug_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
};

// Sizes the slot array from the machine's RAM slots, so the current machine must be set up by now.
// With no slots the window is not mapped at all. The region keeps a pointer to state, which must
// live as long as the region does.
void acpi_memory_hotplug_init(MemoryRegion *parent, Object *owner, MemHotplugState *state,
                              hwaddr base)
{
    MachineState *machine = current_machine;
    state->dev_count = machine ? (uint32_t)machine->ram_slots : 0;
    if (!state->dev_count) {
        return;
    }
    state->devs = g_new0(MemHotplugDeviceState, state->dev_count);
    memory_region_init_io(&state->io, owner, &acpi_memory_hotplug_ops, state, "acpi-mem-hotplug",
                          ACPI_MEMORY_HOTPLUG_IO_LEN);
    memory_region_add_subregion(parent, base, &state->io);
}

// Finds the entry for the device's "slot" property, or sets errp and returns null. The result
// points into devs and is not owned by the caller.
static MemHotplugDeviceState *acpi_memory_slot_status(MemHotplugState *mem_st, DeviceState *dev,
                                                      Error **errp)
{
    Error *local_err = NULL;
    int64_t slot = object_property_get_int(OBJECT(dev), "slot", &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return nullptr;
    }
    // Also rejects a slot still at a negative value such as -1, and any slot at all when dev_count
    // is 0.
    if (slot < 0 || slot >= (int64_t)mem_st->dev_count) {
        char *path = object_get_canonical_path(OBJECT(dev));
        error_setg(errp, "acpi_memory_slot_status: device [%s] returned invalid memory slot[%d]",
                   path, (int)slot);
        g_free(path);
        return nullptr;
    }
    return &mem_st->devs[slot];
}

// Ties a DIMM to its slot. Devices whose class is not hot-pluggable are passed over without an
// error and leave the slot unchanged.
void acpi_memory_plug_cb(HotplugHandler *hotplug_dev, MemHotplugState *mem_st, DeviceState *dev,
                         Error **errp)
{
    if (!DEVICE_GET_CLASS(dev)->hotpluggable) {
        return;
    }
    MemHotplugDeviceState *mdev = acpi_memory_slot_status(mem_st, dev, errp);
    if (!mdev) {
        return;
    }
    mdev->dimm = dev;
    mdev->is_enabled = true;
    // A DIMM present at start-up needs no event, because the guest finds it through _STA. For a
    // hot-plugged one the flag must be set before the event, since the guest's scan looks for it.
    if (dev->hotplugged) {
        mdev->is_inserting = true;
        acpi_send_event(DEVICE(hotplug_dev), ACPI_MEMORY_HOTPLUG_STATUS);
    }
}

// Only asks the guest: the DIMM stays enabled and attached until the guest writes the eject bit,
// and a guest may never do so.
void acpi_memory_unplug_request_cb(HotplugHandler *hotplug_dev, MemHotplugState *mem_st,
                                   DeviceState *dev, Error **errp)
{
    MemHotplugDeviceState *mdev = acpi_memory_slot_status(mem_st, dev, errp);
    if (!mdev) {
        return;
    }
    mdev->is_removing = true;
    acpi_send_event(DEVICE(hotplug_dev), ACPI_MEMORY_HOTPLUG_STATUS);
}

// Empties the slot, after which reads of its address and size give 0 and an eject finds nothing.
// The last _OST values stay and still show in acpi_memory_ospm_status.
void acpi_memory_unplug_cb(MemHotplugState *mem_st, DeviceState *dev, Error **errp)
{
    MemHotplugDeviceState *mdev = acpi_memory_slot_status(mem_st, dev, errp);
    if (!mdev) {
        return;
    }
    mdev->is_enabled = false;
    mdev->dimm = nullptr;
}

// The order and widths here are the stream layout, so a change to them affects compatibility with
// saved states. The DIMM pointer is not saved, as it has meaning only within one process.
static const SavedStateField vmstate_memhp_sts_fields[] = {
    vmstate_field("is_enabled", offsetof(MemHotplugDeviceState, is_enabled), 1, &vmstate_info_bool),
    vmstate_field("is_inserting", offsetof(MemHotplugDeviceState, is_inserting), 1, &vmstate_info_bool),
    vmstate_field("ost_event", offsetof(MemHotplugDeviceState, ost_event), 4, &vmstate_info_uint32),
    vmstate_field("ost_status", offsetof(MemHotplugDeviceState, ost_status), 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_memhp_sts = {
    .name = "memory hotplug device state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_memhp_sts_fields,
};

// devs is a pointer, hence VMS_DEREF, and its length is taken from dev_count. That count is not in
// the stream but comes from the machine's configuration, so both sides need the same number of
// slots.
static const SavedStateField vmstate_memory_hotplug_fields[] = {
    vmstate_field("selector", offsetof(MemHotplugState, selector), 4, &vmstate_info_uint32),
    {"devs", offsetof(MemHotplugState, devs), sizeof(MemHotplugDeviceState), 0, 0, 0,
     offsetof(MemHotplugState, dev_count), nullptr, VMS_NESTED | VMS_VARRAY_UINT32 | VMS_DEREF,
     &vmstate_memhp_sts, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_memory_hotplug = {
    .name = "memory hotplug state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_memory_hotplug_fields,
};

// ---------------------------------------------------------------------------
// AML

void build_memory_hotplug_aml(AmlNode *table, uint32_t nr_mem, const char *res_root,
                              const char *event_handler_method, AmlRegionSpace rs,
                              hwaddr memhp_io_base)
{
    // Slot names are "MP" and two hex digits, and ACPI names have four characters: slot 255 is
    // MPFF, while 256 would need a fifth.
    assert(nr_mem <= 256 && "nr_mem <= 256");
    char *mhp_res_path = g_strdup_printf("%s.MHPD", res_root);
    AmlNode *zero = aml_int(0), *one = aml_int(1);

    AmlNode *mem_ctrl_dev = aml_device("%s", mhp_res_path);
    aml_append(mem_ctrl_dev, aml_name_decl("_HID", aml_string("PNP0A06")));
    aml_append(mem_ctrl_dev, aml_name_decl("_UID", aml_string("Memory hotplug resources")));
    AmlNode *crs = aml_resource_template();
    if (rs == AML_SYSTEM_IO) {
        aml_append(crs, aml_io(AML_DEC16, (uint16_t)memhp_io_base, (uint16_t)memhp_io_base, 0,
                               ACPI_MEMORY_HOTPLUG_IO_LEN));
    } else {
        aml_append(crs, aml_memory32_fixed((uint32_t)memhp_io_base, ACPI_MEMORY_HOTPLUG_IO_LEN,
                                           AML_READ_WRITE));
    }
    aml_append(mem_ctrl_dev, aml_name_decl("_CRS", crs));
    // This region spans the same window that _CRS claims; the three field lists below are all laid
    // over it.
    aml_append(mem_ctrl_dev, aml_operation_region("HPMR", rs, aml_int(memhp_io_base),
                                                  ACPI_MEMORY_HOTPLUG_IO_LEN));
    aml_append(table, mem_ctrl_dev);

    AmlNode *dev_container = aml_device("\\_SB.MHPC");
    aml_append(dev_container, aml_name_decl("_HID", aml_string("PNP0A06")));
    aml_append(dev_container, aml_name_decl("_UID", aml_string("DIMM devices")));
    aml_append(dev_container, aml_name_decl("MDNR", aml_int(nr_mem)));

    char *region = g_strdup_printf("%s.HPMR", mhp_res_path);
    // Names for what the registers mean when read. Five dwords cover offsets 0x00 to 0x13, in the
    // order of the MHP_ constants.
    AmlNode *field = aml_field(region, AML_DWORD_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("MRBL", 32));
    aml_append(field, aml_named_field("MRBH", 32));
    aml_append(field, aml_named_field("MRLL", 32));
    aml_append(field, aml_named_field("MRLH", 32));
    aml_append(field, aml_named_field("MPX", 32));
    aml_append(dev_container, field);
    // Skipping 160 bits leads to byte 0x14, the flags. Writing the other bits as zeros matters: if
    // they were preserved, ejecting with an insert pending would write 0xA, and the device would
    // only clear the insert event.
    field = aml_field(region, AML_BYTE_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    aml_append(field, aml_reserved_field(160));
    aml_append(field, aml_named_field("MES", 1));
    aml_append(field, aml_named_field("MINS", 1));
    aml_append(field, aml_named_field("MRMV", 1));
    aml_append(field, aml_named_field("MEJ", 1));
    aml_append(dev_container, field);
    // The same first three dwords again, now under their write meanings: selector, _OST event and
    // _OST status.
    field = aml_field(region, AML_DWORD_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("MSEL", 32));
    aml_append(field, aml_named_field("MOEV", 32));
    aml_append(field, aml_named_field("MOSC", 32));
    aml_append(dev_container, field);
    g_free(region);

    AmlNode *slots = aml_name("MDNR");
    AmlNode *lock = aml_name("MLCK");
    AmlNode *selector = aml_name("MSEL");

    AmlNode *method = aml_method("_STA", 0, AML_NOTSERIALIZED);
    AmlNode *ifctx = aml_if(aml_equal(slots, zero));
    aml_append(ifctx, aml_return(zero));
    aml_append(method, ifctx);
    // 0xB means present, enabled and functioning, but not shown in the user interface.
    aml_append(method, aml_return(aml_int(0xB)));
    aml_append(dev_container, method);

    // Guards the selector together with the registers it switches. Without it, another method
    // could change the slot between selecting and reading.
    aml_append(dev_container, aml_mutex("MLCK", 0));

    // MSCN: notify every slot with a pending insert or remove event.
    method = aml_method("MSCN", 0, AML_NOTSERIALIZED);
    ifctx = aml_if(aml_equal(slots, zero));
    aml_append(ifctx, aml_return(zero));
    aml_append(method, ifctx);
    AmlNode *idx = aml_local(0);
    aml_append(method, aml_store(zero, idx));
    // A timeout of 0xFFFF waits for as long as it takes, so the result of Acquire needs no check.
    aml_append(method, aml_acquire(lock, 0xFFFF));
    AmlNode *loop = aml_while(aml_lless(idx, slots));
    aml_append(loop, aml_store(idx, selector));
    ifctx = aml_if(aml_equal(aml_name("MINS"), one));
    // Notify value 1 is a device check, and storing one to MINS then clears the event in the
    // device. Slots without events are passed over.
    aml_append(ifctx, aml_call2("MTFY", idx, one));
    aml_append(ifctx, aml_store(one, aml_name("MINS")));
    aml_append(loop, ifctx);
    // A slot with both events gets only the insert in this pass; its remove flag stays pending in
    // the register.
    AmlNode *elsectx = aml_else();
    AmlNode *rmctx = aml_if(aml_equal(aml_name("MRMV"), one));
    aml_append(rmctx, aml_call2("MTFY", idx, aml_int(3)));
    aml_append(rmctx, aml_store(one, aml_name("MRMV")));
    aml_append(elsectx, rmctx);
    aml_append(loop, elsectx);
    aml_append(loop, aml_add(idx, one, idx));
    aml_append(method, loop);
    aml_append(method, aml_release(lock));
    aml_append(method, aml_return(one));
    aml_append(dev_container, method);

    // Returns 0xF for an enabled slot and 0 otherwise. The result goes into Local0 so that the
    // lock can be released before returning.
    method = aml_method("MRST", 1, AML_NOTSERIALIZED);
    aml_append(method, aml_store(zero, aml_local(0)));
    aml_append(method, aml_acquire(lock, 0xFFFF));
    // The argument is the slot's _UID, a string such as "0x0A", which ToInteger turns into 10.
    aml_append(method, aml_store(aml_to_integer(aml_arg(0)), selector));
    ifctx = aml_if(aml_equal(aml_name("MES"), one));
    aml_append(ifctx, aml_store(aml_int(0xF), aml_local(0)));
    aml_append(method, ifctx);
    aml_append(method, aml_release(lock));
    aml_append(method, aml_return(aml_local(0)));
    aml_append(dev_container, method);

    // Serialized because it creates named objects while running, and a second concurrent call
    // would try to create the same names. The bounds in the template are placeholders that are
    // overwritten below.
    method = aml_method("MCRS", 1, AML_SERIALIZED);
    {
        aml_append(method, aml_acquire(lock, 0xFFFF));
        aml_append(method, aml_store(aml_to_integer(aml_arg(0)), selector));
        AmlNode *mr64 = aml_resource_template();
        aml_append(mr64, aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                          AML_CACHEABLE, AML_READ_WRITE, 0, 0,
                                          0xFFFFFFFFFFFFFFFEULL, 0, 0xFFFFFFFFFFFFFFFFULL));
        aml_append(method, aml_name_decl("MR64", mr64));
        AmlNode *mr64n = aml_name("MR64");
        // Byte offsets within the QWord descriptor: after 6 bytes of header and flags come
        // granularity at 6, minimum at 14, maximum at 22, translation at 30 and length at 38.
        aml_append(method, aml_create_dword_field(mr64n, aml_int(14), "MINL"));
        aml_append(method, aml_create_dword_field(mr64n, aml_int(18), "MINH"));
        aml_append(method, aml_create_dword_field(mr64n, aml_int(38), "LENL"));
        aml_append(method, aml_create_dword_field(mr64n, aml_int(42), "LENH"));
        aml_append(method, aml_create_dword_field(mr64n, aml_int(22), "MAXL"));
        aml_append(method, aml_create_dword_field(mr64n, aml_int(26), "MAXH"));
        AmlNode *minl = aml_name("MINL"), *minh = aml_name("MINH");
        AmlNode *maxl = aml_name("MAXL"), *maxh = aml_name("MAXH");
        AmlNode *lenl = aml_name("LENL"), *lenh = aml_name("LENH");
        aml_append(method, aml_store(aml_name("MRBH"), minh));
        aml_append(method, aml_store(aml_name("MRBL"), minl));
        aml_append(method, aml_store(aml_name("MRLH"), lenh));
        aml_append(method, aml_store(aml_name("MRLL"), lenl));
        // MAX = MIN + LEN - 1 over two 32-bit halves.
        aml_append(method, aml_add(minl, lenl, maxl));
        aml_append(method, aml_add(minh, lenh, maxh));
        // The sum is cut to the 32-bit field, so a result below MINL means a carry. MINL
        // 0x80000000 plus LENL 0x80000000 leaves 0 and raises MAXH by one.
        ifctx = aml_if(aml_lless(maxl, minl));
        aml_append(ifctx, aml_add(maxh, one, maxh));
        aml_append(method, ifctx);
        // A low half of 0 will borrow when one is taken off. For 0x180000000 with length
        // 0x80000000, MAXH goes from 2 back to 1 and MAXL becomes 0xFFFFFFFF, which gives
        // 0x1FFFFFFFF.
        ifctx = aml_if(aml_lless(maxl, one));
        aml_append(ifctx, aml_subtract(maxh, one, maxh));
        aml_append(method, ifctx);
        // Must follow the borrow test, which needs the value before the subtraction.
        aml_append(method, aml_subtract(maxl, one, maxl));

        // A range that ends below 4 GiB is returned as a DWord descriptor instead. Its fields are
        // 4 bytes wide, so minimum, maximum and length sit at 10, 14 and 22.
        ifctx = aml_if(aml_equal(maxh, zero));
        AmlNode *mr32 = aml_resource_template();
        aml_append(mr32, aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                          AML_CACHEABLE, AML_READ_WRITE, 0, 0, 0xFFFFFFFE, 0,
                                          0xFFFFFFFF));
        aml_append(ifctx, aml_name_decl("MR32", mr32));
        AmlNode *mr32n = aml_name("MR32");
        aml_append(ifctx, aml_create_dword_field(mr32n, aml_int(10), "MIN"));
        aml_append(ifctx, aml_create_dword_field(mr32n, aml_int(14), "MAX"));
        aml_append(ifctx, aml_create_dword_field(mr32n, aml_int(22), "LEN"));
        aml_append(ifctx, aml_store(minl, aml_name("MIN")));
        aml_append(ifctx, aml_store(maxl, aml_name("MAX")));
        aml_append(ifctx, aml_store(lenl, aml_name("LEN")));
        // This branch returns early, so it has to release the lock itself.
        aml_append(ifctx, aml_release(lock));
        aml_append(ifctx, aml_return(mr32n));
        aml_append(method, ifctx);
        aml_append(method, aml_release(lock));
        aml_append(method, aml_return(mr64n));
    }
    aml_append(dev_container, method);

    method = aml_method("MPXM", 1, AML_NOTSERIALIZED);
    aml_append(method, aml_acquire(lock, 0xFFFF));
    aml_append(method, aml_store(aml_to_integer(aml_arg(0)), selector));
    // Copied while the lock is held, since the register shows another slot as soon as the selector
    // changes.
    aml_append(method, aml_store(aml_name("MPX"), aml_local(0)));
    aml_append(method, aml_release(lock));
    aml_append(method, aml_return(aml_local(0)));
    aml_append(dev_container, method);

    method = aml_method("MOST", 4, AML_NOTSERIALIZED);
    aml_append(method, aml_acquire(lock, 0xFFFF));
    aml_append(method, aml_store(aml_to_integer(aml_arg(0)), selector));
    // The event goes first because the store to MOSC makes the device report both values.
    aml_append(method, aml_store(aml_arg(1), aml_name("MOEV")));
    aml_append(method, aml_store(aml_arg(2), aml_name("MOSC")));
    aml_append(method, aml_release(lock));
    aml_append(dev_container, method);

    method = aml_method("MEJ0", 2, AML_NOTSERIALIZED);
    aml_append(method, aml_acquire(lock, 0xFFFF));
    aml_append(method, aml_store(aml_to_integer(aml_arg(0)), selector));
    // Sets bit 3 of the flags, which makes the device run acpi_memory_eject before the store
    // completes.
    aml_append(method, aml_store(one, aml_name("MEJ")));
    aml_append(method, aml_release(lock));
    aml_append(dev_container, method);

    // The per-slot devices hold no logic of their own: each method passes its _UID to the shared
    // method in the container, which selects the slot by it.
    for (uint32_t i = 0; i < nr_mem; i++) {
        AmlNode *dev = aml_device("MP%02X", i);
        char *uid = g_strdup_printf("0x%02X", i);
        aml_append(dev, aml_name_decl("_UID", aml_string("%s", uid)));
        g_free(uid);
        aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0C80")));
        AmlNode *uidn = aml_name("_UID");
        method = aml_method("_CRS", 0, AML_NOTSERIALIZED);
        aml_append(method, aml_return(aml_call1("MCRS", uidn)));
        aml_append(dev, method);
        method = aml_method("_STA", 0, AML_NOTSERIALIZED);
        aml_append(method, aml_return(aml_call1("MRST", uidn)));
        aml_append(dev, method);
        method = aml_method("_PXM", 0, AML_NOTSERIALIZED);
        aml_append(method, aml_return(aml_call1("MPXM", uidn)));
        aml_append(dev, method);
        method = aml_method("_OST", 3, AML_NOTSERIALIZED);
        aml_append(method, aml_call4("MOST", uidn, aml_arg(0), aml_arg(1), aml_arg(2)));
        aml_append(dev, method);
        method = aml_method("_EJ0", 1, AML_NOTSERIALIZED);
        aml_append(method, aml_call2("MEJ0", uidn, aml_arg(0)));
        aml_append(dev, method);
        aml_append(dev_container, dev);
    }

    // Notify is given a named device here, not an index, so the slot number is matched against
    // each device in turn: 10 notifies MP0A. A number outside the range matches nothing.
    method = aml_method("MTFY", 2, AML_NOTSERIALIZED);
    for (uint32_t i = 0; i < nr_mem; i++) {
        ifctx = aml_if(aml_equal(aml_arg(0), aml_int(i)));
        aml_append(ifctx, aml_notify(aml_name("MP%.02X", i), aml_arg(1)));
        aml_append(method, ifctx);
    }
    aml_append(dev_container, method);
    aml_append(table, dev_container);

    // Wraps the scan in a method of the caller's choosing. With a null name no wrapper is made,
    // and the scan has to be called as MSCN by other AML.
    if (event_handler_method) {
        method = aml_method(event_handler_method, 0, AML_NOTSERIALIZED);
        aml_append(method, aml_call0("\\_SB.MHPC.MSCN"));
        aml_append(table, method);
    }
    g_free(mhp_res_path);
}

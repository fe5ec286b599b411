// The CPU hot-plug register block and the AML of \_SB.CPUS.
#include "hw/acpi/cpu.h"

#include <glib.h>

#include "hw/acpi/acpi.h"
#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/log.h"
#include "yapi/yapi-events-acpi.h"
#include "yapi/yapi-types-machine.h"

// Shows the possible CPUs to the guest through a small register window and generates the AML that
// drives it. The guest writes a selector, and flag, command and data accesses then act on that
// entry of devs, which has one slot per possible CPU. The plug and unplug-request callbacks set
// event flags and send an ACPI event; the generated scan method finds the flagged slots, notifies
// the OS and acknowledges them, and an eject write comes back to cpu_hotplug_wr.
// cpu_hotplug_hw_init must run before the register handlers and callbacks, as it creates the
// slots.
enum {
    ACPI_CPU_SELECTOR_OFFSET_WR = 0,
    ACPI_CPU_FLAGS_OFFSET_RW = 4,
    ACPI_CPU_CMD_OFFSET_WR = 5,
    ACPI_CPU_CMD_DATA_OFFSET_RW = 8,
    ACPI_CPU_CMD_DATA2_OFFSET_R = 0,
};

static void cpuhp_trace(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
// The message is formatted first and passed on as an argument, so a percent sign in the finished
// text is not taken for a format. The attribute on the declaration lets the compiler check the
// callers' arguments.
static void cpuhp_trace(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    yavo_log_mask(LOG_TRACE, "%s\n", text);
    g_free(text);
}

// The caller owns the result and releases it with yapi_free_ACPIOSTInfo. The device name stays
// null for an empty slot and for a CPU without an id.
static ACPIOSTInfo *acpi_cpu_device_status(int idx, const CpuHotplugDeviceState *cdev)
{
    ACPIOSTInfo *info = g_new0(ACPIOSTInfo, 1);
    info->slot_type = ACPI_SLOT_TYPE_CPU;
    info->slot = g_strdup_printf("%d", idx);
    info->source = cdev->ost_event;
    info->status = cdev->ost_status;
    if (cdev->cpu) {
        DeviceState *dev = DEVICE(cdev->cpu);
        if (dev->id) {
            info->device = g_strdup(dev->id);
        }
    }
    return info;
}

// tail points at the caller's pointer to the list's last link. Writing through it appends an
// element, and moving it on lets the caller, or the next producer, continue at the new end.
void acpi_cpu_ospm_status(CpuHotplugState *state, ACPIOSTInfoList ***tail)
{
    for (uint32_t i = 0; i < state->dev_count; i++) {
        ACPIOSTInfoList *elem = g_new0(ACPIOSTInfoList, 1);
        elem->value = acpi_cpu_device_status((int)i, &state->devs[i]);
        **tail = elem;
        *tail = &elem->next;
    }
}

static uint64_t cpu_hotplug_rd(void *opaque, hwaddr addr, unsigned)
{
    CpuHotplugState *cpu_st = (CpuHotplugState *)opaque;
    // The selector is stored unchecked when written, so the bound is tested at each access; a slot
    // that does not exist reads as 0.
    if (cpu_st->selector >= cpu_st->dev_count) {
        return 0;
    }
    CpuHotplugDeviceState *cdev = &cpu_st->devs[cpu_st->selector];
    uint64_t val = 0;
    switch (addr) {
    case ACPI_CPU_FLAGS_OFFSET_RW:
        // A freshly plugged CPU reads as 3, present and inserting; once a removal is requested,
        // bit 2 is set as well.
        val = (cdev->cpu ? 1 : 0) | (cdev->is_inserting ? 2 : 0) | (cdev->is_removing ? 4 : 0) |
              (cdev->fw_remove ? 16 : 0);
        cpuhp_trace("cpuhp_acpi_read_flags idx=%u flags=0x%x", cpu_st->selector, (unsigned)val);
        break;
    case ACPI_CPU_CMD_DATA_OFFSET_RW:
        // What the data register returns depends on the last command. After the event search it is
        // the selector, which the search has moved to the slot it found.
        if (cpu_st->command == CPHP_GET_NEXT_CPU_WITH_EVENT_CMD) {
            val = cpu_st->selector;
        } else if (cpu_st->command == CPHP_GET_CPU_ID_CMD) {
            val = (uint32_t)cdev->arch_id;
        }
        cpuhp_trace("cpuhp_acpi_read_cmd_data idx=%u data=0x%x", cpu_st->selector, (unsigned)val);
        break;
    case ACPI_CPU_CMD_DATA2_OFFSET_R:
        if (cpu_st->command == CPHP_GET_CPU_ID_CMD) {
            // The 64-bit id is read in two halves: 0x100000002 gives 2 in the first data register
            // and 1 here.
            val = cdev->arch_id >> 32;
        }
        cpuhp_trace("cpuhp_acpi_read_cmd_data2 idx=%u data=0x%x", cpu_st->selector, (unsigned)val);
        break;
    default:
        break;
    }
    return val;
}

// The machine's first possible CPU, or a slot without a CPU, is never
// ejected nor offered to firmware for removal.
static bool cpu_may_leave(CpuHotplugState *cpu_st, CpuHotplugDeviceState *cdev)
{
    // Slot 0 is tested besides the cached pointer, because a CPU put into that slot after init
    // would not equal first_cpu.
    return cdev->cpu && cdev->cpu != cpu_st->first_cpu && cdev != &cpu_st->devs[0];
}

static void cpu_hotplug_eject(CpuHotplugState *cpu_st, CpuHotplugDeviceState *cdev)
{
    // The device is held in a local because acpi_cpu_unplug_cb sets cdev->cpu to null when the
    // unplug reaches it, while the device is still needed for object_unparent.
    DeviceState *dev = DEVICE(cdev->cpu);
    HotplugHandler *hotplug_ctrl = ydev_get_hotplug_handler(dev);
    cpuhp_trace("cpuhp_acpi_ejecting_cpu idx=%u", cpu_st->selector);
    Error *err = nullptr;
    if (hotplug_ctrl) {
        hotplug_handler_unplug(hotplug_ctrl, dev, &err);
    }
    // An unplug error of the handler during an eject is not the guest's.
    error_free(err);
    object_unparent(OBJECT(dev));
    // The slot belongs to devs and outlives the CPU, so writing to it after the device has left
    // the object tree is fine.
    cdev->fw_remove = false;
}

static void cpu_hotplug_wr(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    CpuHotplugState *cpu_st = (CpuHotplugState *)opaque;
    if (addr == ACPI_CPU_SELECTOR_OFFSET_WR) {
        // A narrow write replaces the bytes it covers.
        if (size == 4) {
            cpu_st->selector = (uint32_t)data;
        } else {
            // With 0x105 selected, a one-byte write of 0x07 gives 0x107: the upper bytes are kept.
            uint32_t mask = size == 1 ? 0xff : 0xffff;
            cpu_st->selector = (cpu_st->selector & ~mask) | ((uint32_t)data & mask);
        }
        cpuhp_trace("cpuhp_acpi_write_idx idx=%u", cpu_st->selector);
        return;
    }
    if (cpu_st->selector >= cpu_st->dev_count) {
        cpuhp_trace("cpuhp_acpi_invalid_idx_selected idx=%u", cpu_st->selector);
        return;
    }
    CpuHotplugDeviceState *cdev = &cpu_st->devs[cpu_st->selector];
    switch (addr) {
    case ACPI_CPU_FLAGS_OFFSET_RW:
        // One action is taken per write, the lowest of these bits winning: a value of 6
        // acknowledges the insertion and leaves the removal pending. The AML therefore has to
        // write flags one at a time.
        if (data & 2) {
            cdev->is_inserting = false;
            cpuhp_trace("cpuhp_acpi_clear_inserting_evt idx=%u", cpu_st->selector);
        } else if (data & 4) {
            cdev->is_removing = false;
            cpuhp_trace("cpuhp_acpi_clear_remove_evt idx=%u", cpu_st->selector);
        } else if (data & 8) {
            // The request comes from the guest and may name an empty slot or the first CPU; it is
            // then traced and ignored.
            if (!cpu_may_leave(cpu_st, cdev)) {
                cpuhp_trace("cpuhp_acpi_ejecting_invalid_cpu idx=%u", cpu_st->selector);
                break;
            }
            cpu_hotplug_eject(cpu_st, cdev);
        } else if (data & 16) {
            if (!cpu_may_leave(cpu_st, cdev)) {
                cpuhp_trace("cpuhp_acpi_fw_remove_invalid_cpu idx=%u", cpu_st->selector);
                break;
            }
            cpuhp_trace("cpuhp_acpi_fw_remove_cpu idx=%u", cpu_st->selector);
            // This marks the slot for firmware and does not eject yet. The CPU leaves with a later
            // write of bit 3, and cpu_hotplug_eject then clears the mark.
            cdev->fw_remove = true;
        }
        break;
    case ACPI_CPU_CMD_OFFSET_WR:
        cpuhp_trace("cpuhp_acpi_write_cmd idx=%u cmd=%u", cpu_st->selector, (unsigned)(data & 0xff));
        // An unknown command leaves the previous one in force, so the meaning of the data
        // registers does not change.
        if ((data & 0xff) < CPHP_CMD_MAX) {
            cpu_st->command = (uint8_t)data;
            if (cpu_st->command == CPHP_GET_NEXT_CPU_WITH_EVENT_CMD) {
                // The search starts at the selected slot itself and wraps around: with 4 slots and
                // selector 2 the order is 2, 3, 0, 1. If no slot has an event the selector stays
                // as it was, so the guest must still read the flags to tell whether it found
                // something.
                uint32_t start = cpu_st->selector;
                for (uint32_t n = 0; n < cpu_st->dev_count; n++) {
                    uint32_t i = (start + n) % cpu_st->dev_count;
                    CpuHotplugDeviceState *d = &cpu_st->devs[i];
                    if (d->is_inserting || d->is_removing || d->fw_remove) {
                        cpu_st->selector = i;
                        cpuhp_trace("cpuhp_acpi_cpu_has_events idx=%u ins=%d rm=%d", i, d->is_inserting,
                                    d->is_removing);
                        break;
                    }
                }
            }
        }
        break;
    case ACPI_CPU_CMD_DATA_OFFSET_RW:
        // The event code is just stored. It is reported when the status is written, so the guest
        // must write the event first.
        if (cpu_st->command == CPHP_OST_EVENT_CMD) {
            cdev->ost_event = (uint32_t)data;
            cpuhp_trace("cpuhp_acpi_write_ost_ev idx=%u ev=0x%x", cpu_st->selector, cdev->ost_event);
        } else if (cpu_st->command == CPHP_OST_STATUS_CMD) {
            cdev->ost_status = (uint32_t)data;
            // The report is built from the slot after both values are in, and freed once the event
            // has been sent.
            ACPIOSTInfo *info = acpi_cpu_device_status((int)cpu_st->selector, cdev);
            yapi_event_send_acpi_device_ost(info);
            yapi_free_ACPIOSTInfo(info);
            cpuhp_trace("cpuhp_acpi_write_ost_status idx=%u st=0x%x", cpu_st->selector, cdev->ost_status);
        }
        break;
    default:
        break;
    }
}

static const MemoryRegionAccessOps cpu_hotplug_ops = {
    .read = cpu_hotplug_rd,
    .write = cpu_hotplug_wr,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
};

// Builds one slot per possible CPU, in the order of the machine's list. build_cpus_aml numbers its
// objects by the same list, so the index the AML selects and the slot used here match.
void cpu_hotplug_hw_init(MemoryRegion *parent, Object *owner, CpuHotplugState *state, hwaddr base)
{
    MachineState *machine = current_machine;
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    // The machine must be able to list its possible CPUs, and the list must not be empty, as entry
    // 0 is read below.
    assert(mc->possible_cpu_arch_ids);
    const CPUArchIdList *id_list = mc->possible_cpu_arch_ids(machine);
    assert(id_list->len > 0);
    state->dev_count = (uint32_t)id_list->len;
    state->devs = g_new0(CpuHotplugDeviceState, state->dev_count);
    state->owner = owner;
    for (uint32_t i = 0; i < state->dev_count; i++) {
        // A possible CPU that is not plugged has a null pointer here but already has its id, by
        // which get_cpu_status finds the slot later.
        state->devs[i].cpu = id_list->cpus[i].cpu;
        state->devs[i].arch_id = id_list->cpus[i].arch_id;
    }
    state->first_cpu = id_list->cpus[0].cpu;
    memory_region_init_io(&state->ctrl_reg, owner, &cpu_hotplug_ops, state, "acpi-cpu-hotplug",
                          ACPI_CPU_HOTPLUG_REG_LEN);
    memory_region_add_subregion(parent, base, &state->ctrl_reg);
}

// The match goes by architecture id and not by pointer, because during a plug the slot does not
// hold the CPU yet. Null means the CPU is not among the possible ones, and the callbacks then do
// nothing.
static CpuHotplugDeviceState *get_cpu_status(CpuHotplugState *cpu_st, DeviceState *dev)
{
    CPUState *cs = CPU(dev);
    uint64_t arch_id = (uint64_t)CPU_GET_CLASS(cs)->get_arch_id(cs);
    for (uint32_t i = 0; i < cpu_st->dev_count; i++) {
        if (cpu_st->devs[i].arch_id == arch_id) {
            return &cpu_st->devs[i];
        }
    }
    return nullptr;
}

void acpi_cpu_plug_cb(HotplugHandler *hotplug_dev, CpuHotplugState *cpu_st, DeviceState *dev, Error **)
{
    CpuHotplugDeviceState *cdev = get_cpu_status(cpu_st, dev);
    if (!cdev) {
        return;
    }
    // The slot is filled before the event goes out, so a guest that reacts to it finds the CPU
    // present.
    cdev->cpu = CPU(dev);
    // CPUs that are there at startup fill their slot without an event; the guest finds them
    // through the tables.
    if (dev->hotplugged) {
        cdev->is_inserting = true;
        acpi_send_event(DEVICE(hotplug_dev), ACPI_CPU_HOTPLUG_STATUS);
    }
}

// This asks the guest to let the CPU go. The slot keeps its CPU until the guest ejects it and
// acpi_cpu_unplug_cb runs.
void acpi_cpu_unplug_request_cb(HotplugHandler *hotplug_dev, CpuHotplugState *cpu_st, DeviceState *dev,
                                Error **)
{
    CpuHotplugDeviceState *cdev = get_cpu_status(cpu_st, dev);
    if (!cdev) {
        return;
    }
    cdev->is_removing = true;
    acpi_send_event(DEVICE(hotplug_dev), ACPI_CPU_HOTPLUG_STATUS);
}

// From here on the present bit reads 0. The id stays in the slot, so a CPU with the same id can be
// plugged into it again.
void acpi_cpu_unplug_cb(CpuHotplugState *cpu_st, DeviceState *dev, Error **)
{
    CpuHotplugDeviceState *cdev = get_cpu_status(cpu_st, dev);
    if (!cdev) {
        return;
    }
    cdev->cpu = nullptr;
}

// The guest's access state goes back to the start. The slots are left alone, so an event not yet
// acknowledged is still found after the reset.
void acpi_cpu_hotplug_reset(CpuHotplugState *state)
{
    state->selector = 0;
    state->command = 0;
}

// These fields define the migration stream, so their order and sizes are a format both sides must
// share. The CPU pointer and id are not in it; cpu_hotplug_hw_init fills them in on the receiving
// side.
static const SavedStateField vmstate_cpuhp_sts_fields[] = {
    vmstate_field("is_inserting", offsetof(CpuHotplugDeviceState, is_inserting), 1, &vmstate_info_bool),
    vmstate_field("is_removing", offsetof(CpuHotplugDeviceState, is_removing), 1, &vmstate_info_bool),
    vmstate_field("ost_event", offsetof(CpuHotplugDeviceState, ost_event), 4, &vmstate_info_uint32),
    vmstate_field("ost_status", offsetof(CpuHotplugDeviceState, ost_status), 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_cpuhp_sts = {
    .name = "CPU hotplug device state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_cpuhp_sts_fields,
};

// The slots are reached through the devs pointer and counted by dev_count. The count itself is not
// sent, so both machines must be set up with the same number of possible CPUs.
static const SavedStateField vmstate_cpu_hotplug_fields[] = {
    vmstate_field("selector", offsetof(CpuHotplugState, selector), 4, &vmstate_info_uint32),
    vmstate_field("command", offsetof(CpuHotplugState, command), 1, &vmstate_info_uint8),
    {"devs", offsetof(CpuHotplugState, devs), sizeof(CpuHotplugDeviceState), 0, 0, 0,
     offsetof(CpuHotplugState, dev_count), nullptr, VMS_NESTED | VMS_VARRAY_UINT32 | VMS_DEREF,
     &vmstate_cpuhp_sts, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_cpu_hotplug = {
    .name = "CPU hotplug state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_cpu_hotplug_fields,
};

// ---------------------------------------------------------------------------
// AML

#define CPU_EJECT_METHOD "CPEJ"
#define CPU_MAT_METHOD "CPMA"
#define CPU_ON_BITMAP "CPON"
#define CPU_STATUS_METHOD "CPST"
#define CPU_STATUS_MAP "PRS"
#define CPU_SCAN_METHOD "PRSC"

// Adds three things to the table: a device that owns the register window, the \_SB.CPUS container
// with its helper methods and one object per possible CPU, and the event method that starts a
// scan. Window offsets and bit positions must match cpu_hotplug_rd and cpu_hotplug_wr.
void build_cpus_aml(AmlNode *table, MachineState *machine, CPUHotplugFeatures opts,
                    build_madt_cpu_fn build_madt_cpu, hwaddr base_addr, const char *res_root,
                    const char *event_handler_method, AmlRegionSpace rs)
{
    assert((rs == AML_SYSTEM_IO) || (rs == AML_SYSTEM_MEMORY));
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    const CPUArchIdList *arch_ids = mc->possible_cpu_arch_ids(machine);
    char *cphp_res_path = g_strdup_printf("%s.PRES", res_root);
    AmlNode *sb_scope = aml_scope("_SB");

    AmlNode *cpu_ctrl_dev = aml_device("%s", cphp_res_path);
    aml_append(cpu_ctrl_dev, aml_name_decl("_HID", aml_eisaid("PNP0A06")));
    aml_append(cpu_ctrl_dev, aml_name_decl("_UID", aml_string("CPU Hotplug resources")));
    // Selecting a CPU and then touching its registers takes several accesses, and the selector is
    // shared, so the methods below hold this mutex throughout.
    aml_append(cpu_ctrl_dev, aml_mutex("CPLK", 0));
    AmlNode *crs = aml_resource_template();
    // The I/O descriptor holds a 16-bit address and the fixed memory descriptor a 32-bit one, so
    // base_addr must fit the form chosen by rs.
    if (rs == AML_SYSTEM_IO) {
        aml_append(crs, aml_io(AML_DEC16, (uint16_t)base_addr, (uint16_t)base_addr, 1,
                               ACPI_CPU_HOTPLUG_REG_LEN));
    } else {
        aml_append(crs, aml_memory32_fixed((uint32_t)base_addr, ACPI_CPU_HOTPLUG_REG_LEN, AML_READ_WRITE));
    }
    aml_append(cpu_ctrl_dev, aml_name_decl("_CRS", crs));
    aml_append(cpu_ctrl_dev, aml_operation_region("PRST", rs, aml_int(base_addr), ACPI_CPU_HOTPLUG_REG_LEN));
    // Writing the other bits as zeros matters, as the device acts on one flag per write. With both
    // events pending the flags read 7; preserving them while acknowledging the removal would write
    // 7 back, and the device would take that as acknowledging the insertion.
    AmlNode *field = aml_field("PRST", AML_BYTE_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    // The fields follow the flag byte at offset 4: CPEN is bit 0, CINS 1, CRMV 2, CEJ0 3 and CEJF
    // 4. Three reserved bits fill the byte and put CCMD at offset 5.
    aml_append(field, aml_reserved_field(ACPI_CPU_FLAGS_OFFSET_RW * 8));
    aml_append(field, aml_named_field("CPEN", 1));
    aml_append(field, aml_named_field("CINS", 1));
    aml_append(field, aml_named_field("CRMV", 1));
    aml_append(field, aml_named_field("CEJ0", 1));
    aml_append(field, aml_named_field("CEJF", 1));
    aml_append(field, aml_reserved_field(3));
    aml_append(field, aml_named_field("CCMD", 8));
    aml_append(cpu_ctrl_dev, field);
    // A second view of the same region with 32-bit accesses: CSEL at offset 0, then 32 bits
    // skipped over flags and command, then CDAT at offset 8.
    field = aml_field("PRST", AML_DWORD_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("CSEL", 32));
    aml_append(field, aml_reserved_field(32));
    aml_append(field, aml_named_field("CDAT", 32));
    aml_append(cpu_ctrl_dev, field);
    aml_append(sb_scope, cpu_ctrl_dev);

    AmlNode *cpus_dev = aml_device("\\_SB.CPUS");
    aml_append(cpus_dev, aml_name_decl("_HID", aml_string("ACPI0010")));
    aml_append(cpus_dev, aml_name_decl("_CID", aml_eisaid("PNP0A05")));

    // The fields live in another device, so the methods under \_SB.CPUS name them by their path
    // from res_root.
    AmlNode *ctrl_lock = aml_name("%s.CPLK", cphp_res_path);
    AmlNode *is_enabled = aml_name("%s.CPEN", cphp_res_path);
    AmlNode *cpu_selector = aml_name("%s.CSEL", cphp_res_path);
    AmlNode *ins_evt = aml_name("%s.CINS", cphp_res_path);
    AmlNode *rm_evt = aml_name("%s.CRMV", cphp_res_path);
    AmlNode *ej_evt = aml_name("%s.CEJ0", cphp_res_path);
    AmlNode *fw_ej_evt = aml_name("%s.CEJF", cphp_res_path);
    AmlNode *cpu_cmd = aml_name("%s.CCMD", cphp_res_path);
    AmlNode *cpu_data = aml_name("%s.CDAT", cphp_res_path);
    AmlNode *zero = aml_int(0), *one = aml_int(1);

    // CTFY: notify the processor object of CPU Arg0 with Arg1.
    AmlNode *method = aml_method("CTFY", 2, AML_NOTSERIALIZED);
    // Notify needs a named object and cannot build a name from a number, so the method compares
    // Arg0 with each index in turn. Index 10 names C00A; the three hex digits reach up to 4095.
    for (int i = 0; i < arch_ids->len; i++) {
        AmlNode *if_ctx = aml_if(aml_equal(aml_arg(0), aml_int((uint64_t)i)));
        aml_append(if_ctx, aml_notify(aml_name("C%.03X", i), aml_arg(1)));
        aml_append(method, if_ctx);
    }
    aml_append(cpus_dev, method);

    method = aml_method("CSTA", 1, AML_SERIALIZED);
    // 0xFFFF means to wait without a timeout, so the method does not have to handle a failed
    // acquire.
    aml_append(method, aml_acquire(ctrl_lock, 0xFFFF));
    aml_append(method, aml_store(aml_arg(0), cpu_selector));
    aml_append(method, aml_store(zero, aml_local(0)));
    AmlNode *if_ctx = aml_if(aml_equal(is_enabled, one));
    // The four bits of 0xF say present, enabled, shown and functioning; an empty slot returns 0.
    aml_append(if_ctx, aml_store(aml_int(0xF), aml_local(0)));
    aml_append(method, if_ctx);
    aml_append(method, aml_release(ctrl_lock));
    aml_append(method, aml_return(aml_local(0)));
    aml_append(cpus_dev, method);

    method = aml_method("CEJ0", 1, AML_SERIALIZED);
    aml_append(method, aml_acquire(ctrl_lock, 0xFFFF));
    aml_append(method, aml_store(aml_arg(0), cpu_selector));
    // When firmware does the unplug, the CPU is only marked here and the write to smi_path hands
    // over; otherwise the write to CEJ0 ejects it directly. The first case needs a non-null
    // smi_path.
    if (opts.fw_unplugs_cpu) {
        aml_append(method, aml_store(one, fw_ej_evt));
        aml_append(method, aml_store(aml_int(4), aml_name("%s", opts.smi_path)));
    } else {
        aml_append(method, aml_store(one, ej_evt));
    }
    aml_append(method, aml_release(ctrl_lock));
    aml_append(cpus_dev, method);

    // CSCN: collect the CPUs with events in batches of at most 255 (the
    // size of a fixed package), then notify them.
    method = aml_method("CSCN", 0, AML_SERIALIZED);
    {
        const uint8_t max_cpus_per_pass = 255;
        AmlNode *has_event = aml_local(0);
        AmlNode *uid = aml_local(3);
        AmlNode *next_cpu_cmd = aml_int(CPHP_GET_NEXT_CPU_WITH_EVENT_CMD);
        AmlNode *num_added_cpus = aml_local(1);
        AmlNode *cpu_idx = aml_local(2);
        AmlNode *new_cpus = aml_name("CNEW");
        AmlNode *ej_cpus = aml_name("CEJL");
        AmlNode *num_ej_cpus = aml_local(5);
        AmlNode *more = aml_local(4);

        // The lock is held for the whole scan, so a status or eject call cannot move the selector
        // in between.
        aml_append(method, aml_acquire(ctrl_lock, 0xFFFF));
        aml_append(method, aml_name_decl("CNEW", aml_package(max_cpus_per_pass)));
        aml_append(method, aml_name_decl("CEJL", aml_package(max_cpus_per_pass)));
        aml_append(method, aml_store(zero, uid));
        // Starts at 1 so that the outer loop runs at least once. After that it is set again only
        // when a batch was cut short.
        aml_append(method, aml_store(one, more));
        AmlNode *outer = aml_while(aml_equal(more, one));
        aml_append(outer, aml_store(zero, more));
        aml_append(outer, aml_store(one, has_event));
        aml_append(outer, aml_store(zero, num_added_cpus));
        aml_append(outer, aml_store(zero, num_ej_cpus));
        AmlNode *scan = aml_while(aml_land(aml_equal(has_event, one),
                                           aml_lless(uid, aml_int((uint64_t)arch_ids->len))));
        // Cleared on entry and set again when the slot found has an insert or remove flag, so the
        // scan ends once the search returns a slot without either.
        aml_append(scan, aml_store(zero, has_event));
        aml_append(scan, aml_store(uid, cpu_selector));
        aml_append(scan, aml_store(next_cpu_cmd, cpu_cmd));
        // Events are not acknowledged during the scan, so the search comes back to slots already
        // collected. With CPU 3 alone flagged among 8, uid is 4 after the first hit, the next
        // search wraps to 3, and 3 < 4 ends the scan.
        AmlNode *wrapped = aml_if(aml_lless(cpu_data, uid));
        aml_append(wrapped, aml_break());
        aml_append(scan, wrapped);
        // Tested after the wrap check, so more is set only when there is a further CPU to collect.
        // With 300 inserted CPUs the first pass takes 0 to 254 and stops on finding 255.
        AmlNode *full = aml_if(aml_lor(aml_equal(num_added_cpus, aml_int(max_cpus_per_pass)),
                                       aml_equal(num_ej_cpus, aml_int(max_cpus_per_pass))));
        aml_append(full, aml_store(one, more));
        aml_append(full, aml_break());
        aml_append(scan, full);
        aml_append(scan, aml_store(cpu_data, uid));
        AmlNode *ins = aml_if(aml_equal(ins_evt, one));
        aml_append(ins, aml_store(uid, aml_index(new_cpus, num_added_cpus)));
        aml_append(ins, aml_increment(num_added_cpus));
        aml_append(ins, aml_store(one, has_event));
        aml_append(scan, ins);
        AmlNode *rm = aml_if(aml_equal(rm_evt, one));
        aml_append(rm, aml_store(uid, aml_index(ej_cpus, num_ej_cpus)));
        aml_append(rm, aml_increment(num_ej_cpus));
        aml_append(rm, aml_store(one, has_event));
        aml_append(scan, rm);
        // The next search starts behind the slot just handled. After the last slot uid equals the
        // CPU count and the loop condition stops the scan before an invalid selector is written.
        aml_append(scan, aml_add(uid, one, uid));
        aml_append(outer, scan);

        // This write comes before the notifications, and only if the batch added CPUs, so that
        // firmware gets its turn before the OS is told about them.
        if (opts.smi_path) {
            AmlNode *smi = aml_if(aml_lgreater(num_added_cpus, zero));
            aml_append(smi, aml_store(aml_int(4), aml_name("%s", opts.smi_path)));
            aml_append(outer, smi);
        }
        aml_append(outer, aml_store(zero, cpu_idx));
        AmlNode *notify = aml_while(aml_lless(cpu_idx, num_added_cpus));
        // The loop reuses uid, so the next pass starts from a CPU already notified. Its event has
        // been acknowledged by then, and the search moves past it: after the batch ending at 254
        // it finds 255.
        aml_append(notify, aml_store(aml_derefof(aml_index(new_cpus, cpu_idx)), uid));
        aml_append(notify, aml_call2("CTFY", uid, one));
        aml_append(notify, aml_store(uid, aml_debug()));
        // The selector still stands where the scan left it, so the CPU must be selected again
        // before its event is acknowledged.
        aml_append(notify, aml_store(uid, cpu_selector));
        aml_append(notify, aml_store(one, ins_evt));
        aml_append(notify, aml_increment(cpu_idx));
        aml_append(outer, notify);
        aml_append(outer, aml_store(zero, cpu_idx));
        AmlNode *eject = aml_while(aml_lless(cpu_idx, num_ej_cpus));
        aml_append(eject, aml_store(aml_derefof(aml_index(ej_cpus, cpu_idx)), uid));
        // 3 is the ACPI notification value for an eject request, as 1 in the loop above is for a
        // device check.
        aml_append(eject, aml_call2("CTFY", uid, aml_int(3)));
        aml_append(eject, aml_store(uid, cpu_selector));
        aml_append(eject, aml_store(one, rm_evt));
        aml_append(eject, aml_increment(cpu_idx));
        aml_append(outer, eject);
        aml_append(method, outer);
        aml_append(method, aml_release(ctrl_lock));
    }
    aml_append(cpus_dev, method);

    // Arg0 is the CPU index, Arg1 the event and Arg2 the status. The event must be stored first,
    // because the status write makes the device send its report with both.
    method = aml_method("COST", 4, AML_SERIALIZED);
    aml_append(method, aml_acquire(ctrl_lock, 0xFFFF));
    aml_append(method, aml_store(aml_arg(0), cpu_selector));
    aml_append(method, aml_store(aml_int(CPHP_OST_EVENT_CMD), cpu_cmd));
    aml_append(method, aml_store(aml_arg(1), cpu_data));
    aml_append(method, aml_store(aml_int(CPHP_OST_STATUS_CMD), cpu_cmd));
    aml_append(method, aml_store(aml_arg(2), cpu_data));
    aml_append(method, aml_release(ctrl_lock));
    aml_append(cpus_dev, method);

    for (int i = 0; i < arch_ids->len; i++) {
        AmlNode *dev;
        // The older Processor statement has a one-byte ID, so CPUs with a larger architecture id
        // become processor devices with a _UID even in compatible mode.
        if (opts.acpi_1_compatible && arch_ids->cpus[i].arch_id <= 254) {
            dev = aml_processor((uint8_t)i, 0, 0, "C%.03X", i);
        } else {
            dev = aml_device("C%.03X", i);
            aml_append(dev, aml_name_decl("_HID", aml_string("ACPI0007")));
            aml_append(dev, aml_name_decl("_UID", aml_int((uint64_t)i)));
        }
        method = aml_method("_STA", 0, AML_SERIALIZED);
        aml_append(method, aml_return(aml_call1("CSTA", aml_int((uint64_t)i))));
        aml_append(dev, method);

        GArray *madt_buf = g_array_new(false, true, 1);
        // _MAT returns the same kind of entry the MADT holds, so the OS can learn the interrupt
        // controller data of a CPU plugged later. The list index picks the entry, as it does for
        // the device name.
        build_madt_cpu(i, arch_ids, madt_buf, true);
        aml_append(dev, aml_name_decl("_MAT", aml_buffer((int)madt_buf->len, (const uint8_t *)madt_buf->data)));
        g_array_free(madt_buf, true);

        // The first CPU gets no eject method, in line with cpu_may_leave, which would refuse the
        // request.
        if (i != 0) {
            method = aml_method("_EJ0", 1, AML_NOTSERIALIZED);
            aml_append(method, aml_call1("CEJ0", aml_int((uint64_t)i)));
            aml_append(dev, method);
        }
        method = aml_method("_OST", 3, AML_SERIALIZED);
        // The index is put in front, so the first two arguments of _OST, event and status, arrive
        // in COST as Arg1 and Arg2.
        aml_append(method, aml_call4("COST", aml_int((uint64_t)i), aml_arg(0), aml_arg(1), aml_arg(2)));
        aml_append(dev, method);

        CpuInstanceProperties *props = arch_ids->cpus[i].props;
        // The proximity domain is given only where the machine assigned a node; node 0 is valid,
        // so the flag is tested and not the number.
        if (props && props->has_node_id) {
            aml_append(dev, aml_name_decl("_PXM", aml_int((uint64_t)props->node_id)));
        }
        aml_append(cpus_dev, dev);
    }
    aml_append(sb_scope, cpus_dev);
    aml_append(table, sb_scope);

    // This method goes straight into the table, outside the _SB scope, and therefore calls the
    // scan by its full path.
    method = aml_method(event_handler_method, 0, AML_NOTSERIALIZED);
    aml_append(method, aml_call0("\\_SB.CPUS.CSCN"));
    aml_append(table, method);
    g_free(cphp_res_path);
}

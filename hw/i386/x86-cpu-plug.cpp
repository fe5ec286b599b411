// Boot CPU creation and the CPU hooks of the machine's hot-plug handler:
// every CPU is checked against the possible-CPU slots and booked in its
// slot, the CMOS CPU count and fw_cfg.
#include <glib.h>
#include <stdlib.h>

#include "hw/core/cpu.h"
#include "hw/i386/x86.h"
#include "target/i386/cpu-models.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"

// Creates the boot CPUs and takes a CPU through the stages of plugging and unplugging.
// x86_cpus_init fixes the APIC ID limit, then creates the boot CPUs in slot order.
// x86_cpu_pre_plug settles the APIC ID and topology ids and checks that the slot is free;
// x86_cpu_plug relies on that and books the CPU there. An unplug request goes to the ACPI device,
// and x86_cpu_unplug_cb undoes the booking. The hooks share the possible-CPU list, sorted by APIC
// ID, and boot_cpus, whose changes are passed on to CMOS and fw_cfg.
enum { UNASSIGNED_APIC_ID = 0xFFFFFFFF };

// With 4 CPUs the byte becomes 3 and with 255 it becomes 254; from 256 on it is 0, and the 16-bit
// fw_cfg entry carries the real count.
void x86_rtc_set_cpus_count(IsaDevice *rtc, uint16_t cpus_count)
{
    // The CMOS byte holds the count minus one; beyond 255 CPUs it cannot.
    int value = cpus_count > 255 ? 0 : cpus_count - 1;
    if (x86_rtc_hooks.set_cmos_data) {
        x86_rtc_hooks.set_cmos_data(rtc, 0x5F, value);
    }
}

static void x86_cpu_new(X86Machine *x86ms, int64_t apic_id, Error **errp)
{
    Object *cpu = object_new(MACHINE(x86ms)->cpu_type);
    // The APIC ID goes in before realizing because the plug hooks find the slot by it. If setting
    // it fails, the CPU is not realized.
    if (object_property_set_uint(cpu, "apic-id", (uint64_t)apic_id, errp)) {
        ydev_realize(DEVICE(cpu), NULL, errp);
    }
    object_unref(cpu);
}

void x86_cpus_init(X86Machine *x86ms, int default_cpu_version)
{
    MachineState *ms = MACHINE(x86ms);
    MachineClass *mc = MACHINE_GET_CLASS(x86ms);

    x86_cpu_set_default_version(default_cpu_version);

    // The APIC table covers every possible APIC ID, holes included.
    x86ms->apic_id_limit = x86_cpu_apic_id_from_index(x86ms, ms->smp.max_cpus - 1) + 1;
    // Two sockets of three single-thread cores need a 2-bit core field, so the IDs are 0, 1, 2, 4,
    // 5, 6: six CPUs, but a limit of 7. The limit is handed on before the first CPU is created.
    if (x86_apic_hooks.set_max_apic_id) {
        x86_apic_hooks.set_max_apic_id(x86ms->apic_id_limit);
    }
    const CPUArchIdList *possible_cpus = mc->possible_cpu_arch_ids(ms);
    for (unsigned i = 0; i < ms->smp.cpus; i++) {
        x86_cpu_new(x86ms, (int64_t)possible_cpus->cpus[i].arch_id, &error_fatal);
    }
}

int x86_apic_cmp(const void *a, const void *b)
{
    const CPUArchId *apic_a = (const CPUArchId *)a;
    const CPUArchId *apic_b = (const CPUArchId *)b;
    // A three-way comparison: a difference of two IDs far apart does not
    // fit a signed 32-bit value.
    return (apic_a->arch_id > apic_b->arch_id) - (apic_a->arch_id < apic_b->arch_id);
}

// The slot of an APIC ID and its index, or null (the slots are sorted).
static CPUArchId *x86_find_cpu_slot(MachineState *ms, uint32_t id, int *idx)
{
    // The result is dropped; the call is there so that ms->possible_cpus, read below, has been
    // filled in.
    MACHINE_GET_CLASS(ms)->possible_cpu_arch_ids(ms);
    CPUArchId apic_id = {};
    apic_id.arch_id = id;
    CPUArchId *found = (CPUArchId *)bsearch(&apic_id, ms->possible_cpus->cpus,
                                            (size_t)ms->possible_cpus->len,
                                            sizeof(*ms->possible_cpus->cpus), x86_apic_cmp);
    // On a miss *idx stays untouched, so callers that test the index set it to -1 first.
    if (found && idx) {
        *idx = (int)(found - ms->possible_cpus->cpus);
    }
    return found;
}

void x86_cpu_plug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    X86Machine *x86ms = X86_MACHINE(hotplug_dev);
    X86Vcpu *cpu = X86_CPU(dev);

    // ACPI goes first: if it refuses the CPU, the count and the slot are still unchanged.
    if (x86ms->acpi_dev) {
        Error *local_err = NULL;
        hotplug_handler_plug(x86ms->acpi_dev, dev, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    x86ms->boot_cpus++;
    if (x86ms->rtc) {
        x86_rtc_set_cpus_count(x86ms->rtc, x86ms->boot_cpus);
    }
    if (x86ms->fw_cfg && x86_fw_cfg_hooks.modify_i16) {
        x86_fw_cfg_hooks.modify_i16(x86ms->fw_cfg, FW_CFG_NB_CPUS, x86ms->boot_cpus);
    }
    CPUArchId *found_cpu = x86_find_cpu_slot(MACHINE(x86ms), cpu->apic_id, NULL);
    g_assert(found_cpu);
    // This pointer marks the slot as taken; x86_cpu_pre_plug tests it to refuse a second CPU with
    // the same APIC ID.
    found_cpu->cpu = CPU(dev);
}

// Passes the request on to ACPI and changes no booking itself; the slot and the count stay as they
// are until x86_cpu_unplug_cb runs.
void x86_cpu_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    X86Machine *x86ms = X86_MACHINE(hotplug_dev);
    X86Vcpu *cpu = X86_CPU(dev);
    int idx = -1;

    if (!x86ms->acpi_dev) {
        error_setg(errp, "CPU hot unplug not supported without ACPI");
        return;
    }
    x86_find_cpu_slot(MACHINE(x86ms), cpu->apic_id, &idx);
    g_assert(idx != -1);
    // The slots are sorted by APIC ID, so index 0 is the CPU with the lowest one.
    if (idx == 0) {
        error_setg(errp, "Boot CPU is unpluggable");
        return;
    }
    hotplug_handler_unplug_request(x86ms->acpi_dev, dev, errp);
}

void x86_cpu_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    X86Machine *x86ms = X86_MACHINE(hotplug_dev);
    X86Vcpu *cpu = X86_CPU(dev);

    if (x86ms->acpi_dev) {
        Error *local_err = NULL;
        hotplug_handler_unplug(x86ms->acpi_dev, dev, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    CPUArchId *found_cpu = x86_find_cpu_slot(MACHINE(x86ms), cpu->apic_id, NULL);
    g_assert(found_cpu);
    // Frees the slot, so that a later CPU with this APIC ID passes the pre-plug check.
    found_cpu->cpu = NULL;
    ydev_unrealize(dev);

    x86ms->boot_cpus--;
    if (x86ms->rtc) {
        x86_rtc_set_cpus_count(x86ms->rtc, x86ms->boot_cpus);
    }
    if (x86ms->fw_cfg && x86_fw_cfg_hooks.modify_i16) {
        x86_fw_cfg_hooks.modify_i16(x86ms->fw_cfg, FW_CFG_NB_CPUS, x86ms->boot_cpus);
    }
}

// One topology id of a CPU given without an APIC ID: set, and below the
// level's count.
static bool check_topo_id(int32_t id, unsigned count, const char *name, Error **errp)
{
    if (id < 0) {
        error_setg(errp, "CPU %s is not set", name);
        return false;
    }
    // The cast is sound because negative ids have returned above. With a count of 2, ids 0 and 1
    // pass and 2 fails with "range 0:1". The count must be at least 1, since count - 1 is
    // unsigned.
    if ((unsigned)id > count - 1) {
        error_setg(errp, "Invalid CPU %s: %u must be in range 0:%u", name, (unsigned)id, count - 1);
        return false;
    }
    return true;
}

// A set id property must agree with the id its APIC ID carries; the
// property then takes that value.
static bool match_topo_id(int32_t *prop, uint32_t computed, const char *name, uint32_t apic_id,
                          Error **errp)
{
    // -1 means not set and matches whatever was computed.
    if (*prop != -1 && (uint32_t)*prop != computed) {
        error_setg(errp, "property %s: %u doesn't match set apic-id: 0x%x (%s: %u)", name,
                   (unsigned)*prop, apic_id, name, computed);
        return false;
    }
    *prop = (int32_t)computed;
    return true;
}

void x86_cpu_pre_plug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    X86Machine *x86ms = X86_MACHINE(hotplug_dev);
    MachineState *ms = MACHINE(hotplug_dev);
    X86Vcpu *cpu = X86_CPU(dev);
    CPUState *cs = CPU(dev);
    X86CpuTopoInfo topo;
    X86CpuTopoIds ids;
    int idx = -1;

    if (!object_dynamic_cast(OBJECT(dev), ms->cpu_type)) {
        error_setg(errp, "Invalid CPU type, expected cpu type: '%s'", ms->cpu_type);
        return;
    }
    if (x86ms->acpi_dev) {
        Error *local_err = NULL;
        hotplug_handler_pre_plug(x86ms->acpi_dev, dev, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }

    init_topo_info(&topo, x86ms);
    cpu->env.nr_dies = topo.dies_per_pkg;
    cpu->env.nr_modules = topo.modules_per_die;
    cpu->env.nr_cores = topo.cores_per_module;
    cpu->env.nr_threads = topo.threads_per_core;

    if (cpu->apic_id == UNASSIGNED_APIC_ID) {
        // A machine with a single die or module lets the user leave that id out; with more than
        // one, the unset id is refused below.
        if (cpu->die_id < 0 && ms->smp.dies == 1) {
            cpu->die_id = 0;
        }
        if (cpu->module_id < 0 && ms->smp.modules == 1) {
            cpu->module_id = 0;
        }
        // The chain stops at the first failure, so errp is set once.
        if (!check_topo_id(cpu->socket_id, ms->smp.sockets, "socket-id", errp) ||
            !check_topo_id(cpu->die_id, ms->smp.dies, "die-id", errp) ||
            !check_topo_id(cpu->module_id, ms->smp.modules, "module-id", errp) ||
            !check_topo_id(cpu->core_id, ms->smp.cores, "core-id", errp) ||
            !check_topo_id(cpu->thread_id, ms->smp.threads, "thread-id", errp)) {
            return;
        }
        ids.pkg_id = (uint32_t)cpu->socket_id;
        ids.die_id = (uint32_t)cpu->die_id;
        ids.module_id = (uint32_t)cpu->module_id;
        ids.core_id = (uint32_t)cpu->core_id;
        ids.smt_id = (uint32_t)cpu->thread_id;
        cpu->apic_id = x86_apicid_from_topo_ids(&topo, &ids);
    }

    // An APIC ID without a slot lies outside the machine's APIC table.
    CPUArchId *cpu_slot = x86_find_cpu_slot(ms, cpu->apic_id, &idx);
    if (!cpu_slot) {
        x86_topo_ids_from_apicid(cpu->apic_id, &topo, &ids);
        error_setg(errp,
                   "Invalid CPU [socket: %u, die: %u, module: %u, core: %u, thread: %u] with "
                   "APIC ID %u, valid index range 0:%d",
                   ids.pkg_id, ids.die_id, ids.module_id, ids.core_id, ids.smt_id, cpu->apic_id,
                   ms->possible_cpus->len - 1);
        return;
    }
    if (cpu_slot->cpu) {
        error_setg(errp, "CPU[%d] with APIC ID %u exists", idx, cpu->apic_id);
        return;
    }

    // Decoding again covers both ways here: ids is still unfilled when the user gave the APIC ID,
    // and ids derived from the topology come back unchanged.
    x86_topo_ids_from_apicid(cpu->apic_id, &topo, &ids);
    if (!match_topo_id(&cpu->socket_id, ids.pkg_id, "socket-id", cpu->apic_id, errp) ||
        !match_topo_id(&cpu->die_id, ids.die_id, "die-id", cpu->apic_id, errp) ||
        !match_topo_id(&cpu->module_id, ids.module_id, "module-id", cpu->apic_id, errp) ||
        !match_topo_id(&cpu->core_id, ids.core_id, "core-id", cpu->apic_id, errp) ||
        !match_topo_id(&cpu->thread_id, ids.smt_id, "thread-id", cpu->apic_id, errp)) {
        return;
    }

    // The index is the slot's position, not the APIC ID: with IDs 0, 1, 2, 4, 5, 6 the CPU with
    // APIC ID 4 gets index 3.
    cs->cpu_index = idx;
    numa_cpu_pre_plug(cpu_slot, dev, errp);
}

// Saved state common to every CPU and its registration with the saved-state
// registry when a CPU is realised and unrealised.
#include "hw/core/cpu-vmstate.h"

#include <stddef.h>
#include <string.h>

#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "util/module.h"

void (*cpu_common_tlb_flush)(CPUState *cpu);

namespace {

// The translator is the accelerator in use.
bool translator_in_use(void)
{
    return current_machine && current_machine->accelerator &&
           !strcmp(object_get_typename(current_machine->accelerator), "tcg-accel");
}

int cpu_common_pre_load(void *opaque)
{
    ((CPUState *)opaque)->exception_index = -1;
    return 0;
}

int cpu_common_post_load(void *opaque, int)
{
    CPUState *cpu = (CPUState *)opaque;
    if (translator_in_use()) {
        // Bit 0 once asked for a TLB flush; the flush is done here now.
        cpu->interrupt_request &= ~0x1u;
        if (cpu_common_tlb_flush) {
            cpu_common_tlb_flush(cpu);
        }
    }
    // An accelerator that keeps its own request word and halt takes the
    // loaded ones: a vCPU saved halted with an interrupt controller's poll
    // request not yet taken would otherwise wake on the loaded word alone
    // and then find nothing in its own, and never take the interrupt.
    if (cpu_hooks.accel_post_load) {
        cpu_hooks.accel_post_load(cpu);
    }
    return 0;
}

bool exception_index_needed(void *opaque)
{
    return translator_in_use() && ((CPUState *)opaque)->exception_index != -1;
}

bool crash_occurred_needed(void *opaque) { return ((CPUState *)opaque)->crash_occurred; }

const SavedStateField exception_index_fields[] = {
    {"exception_index", offsetof(CPUState, exception_index), 4, 0, 0, 0, 0, &vmstate_info_int32, VMS_SCALAR,
     nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

const SavedStateDescription vmstate_cpu_common_exception_index = {
    .name = "cpu_common/exception_index",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = exception_index_needed,
    .fields = exception_index_fields,
};

const SavedStateField crash_occurred_fields[] = {
    {"crash_occurred", offsetof(CPUState, crash_occurred), 1, 0, 0, 0, 0, &vmstate_info_bool, VMS_SCALAR, nullptr,
     0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

const SavedStateDescription vmstate_cpu_common_crash_occurred = {
    .name = "cpu_common/crash_occurred",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = crash_occurred_needed,
    .fields = crash_occurred_fields,
};

const SavedStateDescription *const cpu_common_subsections[] = {
    &vmstate_cpu_common_exception_index,
    &vmstate_cpu_common_crash_occurred,
    nullptr,
};

const SavedStateField cpu_common_fields[] = {
    {"halted", offsetof(CPUState, halted), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"interrupt_request", offsetof(CPUState, interrupt_request), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR,
     nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

void cpu_vmstate_register(CPUState *cpu)
{
    if (!ydev_get_vmsd(DEVICE(cpu))) {
        vmstate_register(nullptr, cpu->cpu_index, &vmstate_cpu_common, cpu);
    }
    const SavedStateDescription *const *extra = CPU_GET_CLASS(cpu)->sysemu_ops
                                                    ? CPU_GET_CLASS(cpu)->sysemu_ops->extra_vmsd
                                                    : nullptr;
    if (extra && *extra) {
        vmstate_register(nullptr, cpu->cpu_index, *extra, cpu);
    }
}

void cpu_vmstate_unregister(CPUState *cpu)
{
    const SavedStateDescription *const *extra = CPU_GET_CLASS(cpu)->sysemu_ops
                                                    ? CPU_GET_CLASS(cpu)->sysemu_ops->extra_vmsd
                                                    : nullptr;
    if (extra && *extra) {
        vmstate_unregister(nullptr, *extra, cpu);
    }
    if (!ydev_get_vmsd(DEVICE(cpu))) {
        vmstate_unregister(nullptr, &vmstate_cpu_common, cpu);
    }
}

void cpu_vmstate_init(void)
{
    cpu_hooks.vmstate_register = cpu_vmstate_register;
    cpu_hooks.vmstate_unregister = cpu_vmstate_unregister;
}

}  // namespace

const SavedStateDescription vmstate_cpu_common = {
    .name = "cpu_common",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = cpu_common_pre_load,
    .post_load = cpu_common_post_load,
    .fields = cpu_common_fields,
    .subsections = cpu_common_subsections,
};

type_init(cpu_vmstate_init)

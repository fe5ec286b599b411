// Test support for devices and vCPUs realised without a board: the
// "/machine" container they go into, and vCPU threads as the dummy
// accelerator starts them (they run no guest code but take work items like
// every accelerator's threads).
#pragma once

#include "accel/accel.h"
#include "hw/core/cpu.h"
#include "hw/core/ydev.h"
#include "system/cpus-dummy.h"
#include "system/cpus.h"
#include "yom/object.h"

// The vCPU operations of the dummy accelerator, for cpus_register_accel().
inline AcceleratorVcpuOps *test_dummy_vcpu_ops()
{
    static AcceleratorVcpuOps ops = [] {
        AcceleratorVcpuOps o{};
        o.create_vcpu_thread = dummy_start_vcpu_thread;
        o.handle_interrupt = generic_handle_interrupt;
        return o;
    }();
    return &ops;
}

// The class initialiser of a test CPU type: the type's class_data is the
// SysemuCPUOps its vCPUs use.
inline void test_cpu_class_init(ObjectClass *oc, void *data)
{
    CPU_CLASS(oc)->sysemu_ops = (const SysemuCPUOps *)data;
}

// The "/machine" container with its "unattached" child, where realised
// devices go when no board provides them.
inline Object *test_machine_new()
{
    Object *machine = object_new(TYPE_CONTAINER);
    object_property_add_child(object_get_root(), "machine", machine);
    object_unref(machine);
    object_property_add_new_container(machine, "unattached");
    ydev_reset_machine_cache();
    return machine;
}
inline void test_machine_free(Object *machine)
{
    object_unparent(machine);
    ydev_reset_machine_cache();
}
// Creates the container unless an earlier test of the program left it.
inline void test_machine_ensure()
{
    if (!object_resolve_path_component(object_get_root(), "machine")) {
        test_machine_new();
    }
}

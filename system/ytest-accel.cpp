// The test accelerator "ytest": runs no guest code; its vCPU threads only
// process events, and its virtual clock moves by the test protocol.
#include <glib.h>

#include "accel/accel.h"
#include "system/cpus-dummy.h"
#include "system/cpus.h"
#include "system/ytest.h"
#include "yom/object.h"

void accel_register_types(void) __attribute__((weak));

namespace {

int ytest_init_machine(Accelerator *accel, MachineState *)
{
    // A debugger may attach to inspect the machine; its vCPUs never run
    // guest code, so there is nothing to step.
    accel->debug_step_caps = SSTEP_CAP_ENABLE;
    ytest_accel_init_clock();
    return 0;
}

void ytest_accel_class_init(ObjectClass *oc, void *)
{
    auto *ac = reinterpret_cast<AcceleratorClass *>(oc);
    ac->name = "ytest";
    ac->init_machine = ytest_init_machine;
    ac->allowed = &ytest_allowed;
}

int64_t ytest_ops_get_virtual_clock(void)
{
    return __atomic_load_n(&ytest_clock_counter, __ATOMIC_RELAXED);
}

void ytest_ops_set_virtual_clock(int64_t count)
{
    __atomic_store_n(&ytest_clock_counter, count, __ATOMIC_RELAXED);
}

void ytest_accel_ops_class_init(ObjectClass *oc, void *)
{
    auto *ops = reinterpret_cast<AcceleratorVcpuOps *>(oc);
    ops->create_vcpu_thread = dummy_start_vcpu_thread;
    ops->handle_interrupt = generic_handle_interrupt;
    ops->get_virtual_clock = ytest_ops_get_virtual_clock;
    ops->set_virtual_clock = ytest_ops_set_virtual_clock;
}

const TypeDescriptor ytest_accel_types[] = {
    {
        .name = "ytest" ACCEL_CLASS_SUFFIX,
        .parent = TYPE_ACCEL,
        .instance_size = sizeof(Accelerator),
        .class_size = sizeof(AcceleratorClass),
        .class_init = ytest_accel_class_init,
    },
    {
        .name = "ytest" ACCEL_CLASS_SUFFIX ACCEL_OPS_SUFFIX,
        .parent = TYPE_ACCEL_OPS,
        .abstract = true,
        .class_size = sizeof(AcceleratorVcpuOps),
        .class_init = ytest_accel_ops_class_init,
    },
};

}  // namespace

void ytest_accel_register_types(void)
{
    if (accel_register_types) {
        accel_register_types();
    }
    if (!object_class_by_name(ytest_accel_types[0].name)) {
        type_register_static_array(ytest_accel_types, 2);
    }
}

// vCPU control. Until the vCPU threads exist (the generic vCPU object has
// no run fields yet), pausing and resuming only stop and start the virtual
// clock, and no thread is ever a vCPU thread.
#include "system/cpus.h"

#include "accel/accel.h"
#include "hw/core/machine.h"
#include "system/runstate.h"
#include "util/bql.h"
#include "util/timer.h"

// The accelerator framework is linked by the engine; test programs of other
// libraries that take this file without it never reach these calls.
void accel_register_types(void) __attribute__((weak));
AcceleratorClass *accel_find(const char *name) __attribute__((weak));
int accel_init_machine(Accelerator *accel, MachineState *ms) __attribute__((weak));
void accel_setup_post(MachineState *ms) __attribute__((weak));
void accel_pre_resume(MachineState *ms, bool step_pending) __attribute__((weak));


void cpu_list_init(void)
{
}

bool yavo_in_vcpu_thread(void)
{
    return false;
}

void cpu_stop_current(void)
{
}

void cpu_mark_current_crashed(void)
{
}

void pause_all_vcpus(void)
{
    // The virtual clock runs only while the VM is live.
    yavo_clock_enable(YAVO_CLOCK_VIRTUAL, false);
}

void resume_all_vcpus(void)
{
    if (!runstate_is_running()) {
        return;
    }
    yavo_clock_enable(YAVO_CLOCK_VIRTUAL, true);
}

bool all_vcpus_paused(void)
{
    return true;
}

bool cpus_are_resettable(void)
{
    return true;
}

void cpus_pre_resume(bool step_pending)
{
    if (current_machine && current_machine->accelerator && accel_pre_resume) {
        accel_pre_resume(current_machine, step_pending);
    }
}

void cpu_synchronize_all_states(void)
{
}

void cpu_synchronize_all_post_reset(void)
{
}

void cpu_synchronize_all_post_init(void)
{
}

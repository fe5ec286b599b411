// vCPU control over the CPU list. With no vCPU object in the tree yet the
// list is always empty: pausing and resuming complete at once and no
// thread is ever a vCPU thread.
#include "system/cpus.h"

#include "util/bql.h"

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
}

void resume_all_vcpus(void)
{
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

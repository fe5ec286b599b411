// The vCPU threads of accelerators that execute no guest code (the test
// accelerator): each sleeps until kicked, then processes its events.
#include "system/cpus-dummy.h"

#include <stdio.h>

#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "util/bql.h"
#include "util/guest-random.h"
#include "util/rcu.h"

namespace {

void *dummy_cpu_thread_fn(void *arg)
{
    CPUState *cpu = (CPUState *)arg;
    rcu_register_thread();
    bql_lock();
    cpu->thread_id = yavo_get_thread_id();
    current_cpu = cpu;
    cpu_thread_signal_created(cpu);
    yavo_guest_random_seed_thread_part2(cpu->guest_random_seed);
    for (;;) {
        yavo_process_cpu_events(cpu);
        // Checked before sleeping: the kick that asked for the unplug may
        // have been taken by the idle wait above.
        if (cpu->unplug_request) {
            break;
        }
        bql_unlock();
        yavo_sem_wait(&cpu->kick_sem);
        bql_lock();
    }
    free_queued_cpu_work(cpu);
    current_cpu = nullptr;
    cpu_thread_signal_destroyed(cpu);
    bql_unlock();
    rcu_unregister_thread();
    return nullptr;
}

}  // namespace

void dummy_start_vcpu_thread(CPUState *cpu)
{
    char name[32];
    snprintf(name, sizeof(name), "CPU %d/DUMMY", cpu->cpu_index);
    yavo_thread_create(cpu->vcpu_thread, name, dummy_cpu_thread_fn, cpu, YAVO_THREAD_JOINABLE);
}

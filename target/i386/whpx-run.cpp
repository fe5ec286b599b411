// Running a virtual processor with its exits carried out.
#include "target/i386/whpx-run.h"

#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "target/i386/whpx-accel.h"
#include "target/i386/whpx-exits.h"
#include "target/i386/whpx-state.h"
#include "target/i386/x86-cpu.h"
#include "util/guest-random.h"
#include "util/rcu.h"
#include "target/i386/whpx-platform.h"
#include "util/bql.h"
#include "util/error.h"

namespace {

struct BqlGuard {
    bool taken;
    BqlGuard() : taken(!bql_locked()) { if (taken) bql_lock(); }
    ~BqlGuard() { if (taken) bql_unlock(); }
};

}  // namespace

int whpx_vcpu_run_loop(WhpxVcpuRun *v)
{
    for (;;) {
        WhvRunVpExitContext e;
        WhvStatus st = whv_run_virtual_processor(v->partition, v->index, &e);
        if (whv_failed(st)) {
            error_report("WHPX: Failed to exec a virtual processor, hr=%08lx",
                         (unsigned long)(uint32_t)st);
            return -1;
        }
        v->exits++;
        switch (e.exit_reason) {
        case WhvRunVpExitReasonX64IoPortAccess: {
            BqlGuard g;
            if (!whpx_handle_port_io(&e.io_port_access)) {
                error_report("WHPX: Unexpected VP exit code %d", (int)e.exit_reason);
                return -1;
            }
            break;
        }
        case WhvRunVpExitReasonMemoryAccess: {
            BqlGuard g;
            if (!whpx_handle_memory_access(&e.memory_access)) {
                error_report("WHPX: Unexpected VP exit code %d", (int)e.exit_reason);
                return -1;
            }
            break;
        }
        case WhvRunVpExitReasonX64Halt:
            v->halted = true;
            return WHPX_EXCP_HALTED;
        case WhvRunVpExitReasonCanceled:
            return WHPX_EXCP_INTERRUPT;
        case WhvRunVpExitReasonX64InterruptWindow:
            break;
        default:
            error_report("WHPX: Unexpected VP exit code %d", (int)e.exit_reason);
            return -1;
        }
    }
}

// ---------------------------------------------------------------------------
// vCPU threads

namespace {

WhpxVcpu *whpx_vcpu_of(CPUState *cpu)
{
    return (WhpxVcpu *)cpu->accel;
}

X86CpuArchState *env_of(CPUState *cpu)
{
    return &X86_CPU(cpu)->env;
}

// Writes the record back when it is newer than the virtual processor.
void whpx_flush_cpu_state(CPUState *cpu)
{
    if (cpu->vcpu_dirty) {
        whpx_set_registers(whpx_partition(), (uint32_t)cpu->cpu_index, env_of(cpu),
                           WHPX_SET_RUNTIME_STATE);
        cpu->vcpu_dirty = false;
    }
}

void *whpx_cpu_thread_fn(void *arg)
{
    CPUState *cpu = (CPUState *)arg;
    rcu_register_thread();
    bql_lock();
    cpu->thread_id = yavo_get_thread_id();
    current_cpu = cpu;
    int r = whpx_init_vcpu(cpu);
    if (r < 0) {
        fprintf(stderr, "whpx_init_vcpu failed: %s\n", strerror(-r));
        exit(1);
    }
    cpu_thread_signal_created(cpu);
    yavo_guest_random_seed_thread_part2(cpu->guest_random_seed);
    do {
        if (cpu_can_run(cpu)) {
            r = whpx_vcpu_exec(cpu);
            if (r == WHPX_EXCP_DEBUG) {
                cpu_handle_guest_debug(cpu);
            }
        }
        while (cpu_thread_is_idle(cpu)) {
            yavo_cond_wait_bql(&cpu->halt_wakeup);
        }
        yavo_process_cpu_events_common(cpu);
    } while (!cpu->unplug_request || cpu_can_run(cpu));
    whpx_destroy_vcpu(cpu);
    free_queued_cpu_work(cpu);
    current_cpu = nullptr;
    cpu_thread_signal_destroyed(cpu);
    bql_unlock();
    rcu_unregister_thread();
    return nullptr;
}

void do_synchronize_state(CPUState *cpu, uintptr_t)
{
    if (!cpu->vcpu_dirty) {
        whpx_get_registers(whpx_partition(), (uint32_t)cpu->cpu_index, env_of(cpu));
        cpu->vcpu_dirty = true;
    }
}

void do_synchronize_post_reset(CPUState *cpu, uintptr_t)
{
    whpx_set_registers(whpx_partition(), (uint32_t)cpu->cpu_index, env_of(cpu),
                       WHPX_SET_RESET_STATE);
    cpu->vcpu_dirty = false;
}

void do_synchronize_post_init(CPUState *cpu, uintptr_t)
{
    whpx_set_registers(whpx_partition(), (uint32_t)cpu->cpu_index, env_of(cpu),
                       WHPX_SET_RESET_STATE);
    cpu->vcpu_dirty = false;
}

void do_synchronize_pre_loadvm(CPUState *cpu, uintptr_t)
{
    cpu->vcpu_dirty = true;
}

}  // namespace

int whpx_init_vcpu(CPUState *cpu)
{
    WhvPartition *p = whpx_partition();
    WhvStatus st = p ? whv_create_virtual_processor(p, (uint32_t)cpu->cpu_index)
                     : WHV_E_INVALIDARG;
    if (whv_failed(st)) {
        error_report("WHPX: Failed to create a virtual processor, hr=%08lx",
                     (unsigned long)(uint32_t)st);
        return -EINVAL;
    }
    WhpxVcpu *v = g_new0(WhpxVcpu, 1);
    v->run.partition = p;
    v->run.index = (uint32_t)cpu->cpu_index;
    v->interruptable = true;
    cpu->accel = v;
    // The first run writes the whole record.
    cpu->vcpu_dirty = true;
    return 0;
}

void whpx_destroy_vcpu(CPUState *cpu)
{
    WhpxVcpu *v = whpx_vcpu_of(cpu);
    if (!v) {
        return;
    }
    whv_delete_virtual_processor(v->run.partition, v->run.index);
    g_free(v);
    cpu->accel = nullptr;
}

int whpx_vcpu_exec(CPUState *cpu)
{
    WhpxVcpu *v = whpx_vcpu_of(cpu);
    if (cpu->halted && !cpu_has_work(cpu)) {
        return WHPX_EXCP_HALTED;
    }
    cpu->halted = 0;
    whpx_flush_cpu_state(cpu);
    v->run.halted = false;
    bql_unlock();
    cpu_exec_start(cpu);
    int r = __atomic_load_n(&cpu->exit_pending, __ATOMIC_SEQ_CST) ? WHPX_EXCP_INTERRUPT
                                                                   : whpx_vcpu_run_loop(&v->run);
    cpu_exec_end(cpu);
    bql_lock();
    if (r == WHPX_EXCP_HALTED) {
        cpu->halted = 1;
    } else if (r < 0) {
        cpu_dump_state(cpu, stderr, 0);
        vm_stop(RUN_STATE_INTERNAL_ERROR);
        return -1;
    }
    __atomic_store_n(&cpu->exit_pending, false, __ATOMIC_SEQ_CST);
    return r;
}

void whpx_start_vcpu_thread(CPUState *cpu)
{
    char name[32];
    snprintf(name, sizeof(name), "CPU %d/WHPX", cpu->cpu_index);
    yavo_thread_create(cpu->vcpu_thread, name, whpx_cpu_thread_fn, cpu, YAVO_THREAD_JOINABLE);
}

void whpx_kick_vcpu_thread(CPUState *cpu)
{
    if (yavo_cpu_is_self(cpu)) {
        return;
    }
    WhpxVcpu *v = whpx_vcpu_of(cpu);
    if (v) {
        whv_cancel_run_virtual_processor(v->run.partition, v->run.index);
    }
}

bool whpx_vcpu_thread_is_idle(CPUState *)
{
    // Interrupts reach the vCPU through our own local APIC.
    return true;
}

void whpx_cpu_synchronize_state(CPUState *cpu)
{
    if (!cpu->vcpu_dirty) {
        run_on_cpu(cpu, do_synchronize_state, 0);
    }
}

void whpx_cpu_synchronize_post_reset(CPUState *cpu)
{
    run_on_cpu(cpu, do_synchronize_post_reset, 0);
}

void whpx_cpu_synchronize_post_init(CPUState *cpu)
{
    run_on_cpu(cpu, do_synchronize_post_init, 0);
}

void whpx_cpu_synchronize_pre_loadvm(CPUState *cpu)
{
    run_on_cpu(cpu, do_synchronize_pre_loadvm, 0);
}

// vCPU life cycle: creation and removal of the accelerator's vCPU threads,
// kicks, idling, stopping and resuming, and the wrappers through which the
// rest of the engine reaches the accelerator's vCPU operations.
#include "system/cpus.h"

#include <assert.h>
#include <glib.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "accel/accel.h"
#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "system/runstate.h"
#include "system/vcpu-memory.h"
#include "util/bql.h"
#include "util/cpus-clock.h"
#include "util/guest-random.h"
#include "util/icount.h"
#include "util/main-loop.h"
#include "util/timer.h"

// The accelerator framework is linked by the engine; test programs of other
// libraries that take this file without it never reach these calls.
void accel_pre_resume(MachineState *ms, bool step_pending) __attribute__((weak));
// Record/replay (replay/) is linked by the engine.
bool replay_mutex_locked(void) __attribute__((weak));

// Drives each vCPU thread from creation to join, with the registered cpus_accel table supplying
// the accelerator's side. Requests are flags on the CPU, such as stop_request and unplug_request,
// followed by a kick or exit; the thread acts on them in its event processing, and callers wait on
// conditions tied to the big lock. cpus_register_accel has to come before a vCPU is created,
// because creation goes through its table. Pausing combines these parts: every vCPU is asked to
// stop, and the caller waits until all stopped flags are set.
__thread CPUState *current_cpu;

namespace {

YavoCond yavo_cpu_cond;
YavoCond yavo_pause_cond;
YavoThread io_thread;
bool cpu_loop_ready;
const AcceleratorVcpuOps *cpus_accel;

}  // namespace

void yavo_init_cpu_loop(void)
{
    // cpu_list_init and cpus_register_accel both lead here, so a second call must leave the
    // conditions alone: threads may already wait on them.
    if (cpu_loop_ready) {
        return;
    }
    yavo_cond_init(&yavo_cpu_cond);
    yavo_cond_init(&yavo_pause_cond);
    yavo_thread_get_self(&io_thread);
    cpu_loop_ready = true;
}

void cpu_list_init(void)
{
    yavo_init_cpu_list();
    yavo_init_cpu_loop();
}

void yavo_cond_wait_bql(YavoCond *cond)
{
    yavo_cond_wait(cond, &bql);
}

void yavo_cond_timedwait_bql(YavoCond *cond, int ms)
{
    yavo_cond_timedwait(cond, &bql, ms);
}

// ---------------------------------------------------------------------------
// The accelerator's operations

namespace {

void init_vcpu_hook(CPUState *cpu)
{
    yavo_init_vcpu(cpu);
}

void remove_vcpu_hook(CPUState *cpu)
{
    cpu_remove_sync(cpu);
}

}  // namespace

void cpus_register_accel(const AcceleratorVcpuOps *ops)
{
    // Only create_vcpu_thread and handle_interrupt are required; the other operations used below
    // are tested for null at the call.
    assert(ops != ((void *)0) && "ops != ((void *)0)");
    assert(ops->create_vcpu_thread != ((void *)0) && "ops->create_vcpu_thread != ((void *)0)");
    assert(ops->handle_interrupt && "ops->handle_interrupt");
    yavo_init_cpu_loop();
    cpus_accel = ops;
    // Realised CPUs start their threads; kicks reach them.
    cpu_hooks.init_vcpu = init_vcpu_hook;
    cpu_hooks.remove_vcpu = remove_vcpu_hook;
    cpu_hooks.kick = yavo_cpu_kick;
    cpu_hooks.resume = cpu_resume;
    cpu_hooks.synchronize_state = cpu_synchronize_state;
    cpu_hooks.synchronize_post_init = cpu_synchronize_post_init;
    cpu_hooks.accel_reset_hold = cpu_exec_reset_hold;
    cpu_hooks.accel_post_load = cpu_exec_post_load;
}

const AcceleratorVcpuOps *cpus_get_accel(void)
{
    assert(cpus_accel && "cpus_accel");
    return cpus_accel;
}

// ---------------------------------------------------------------------------
// Creation and removal

void yavo_init_vcpu(CPUState *cpu)
{
    assert(bql_locked() && "bql_locked()");
    MachineState *ms = current_machine;
    // Without a machine, or with a thread count of zero, one thread per core is assumed.
    cpu->threads_per_core = ms && ms->smp.threads ? (int)ms->smp.threads : 1;
    cpu->nr_threads = cpu->threads_per_core;
    // Set before the thread exists, so a new vCPU runs no guest code until a resume clears it.
    cpu->stopped = true;
    cpu->guest_random_seed = yavo_guest_random_seed_thread_part1();
    if (!cpu->as && cpu->memory) {
        // The default view: the CPU's memory root at index 0.
        cpu_address_space_init(cpu, 0, "cpu-memory", cpu->memory);
    }
    assert(cpus_accel != NULL && cpus_accel->create_vcpu_thread != NULL &&
           "cpus_accel != NULL && cpus_accel->create_vcpu_thread != NULL");
    cpus_accel->create_vcpu_thread(cpu);
    // The wait gives up the big lock, which the new thread needs before it can report itself
    // created.
    while (!cpu->created) {
        yavo_cond_wait_bql(&yavo_cpu_cond);
    }
}

void cpu_thread_signal_created(CPUState *cpu)
{
    cpu->created = true;
    yavo_cond_signal(&yavo_cpu_cond);
}

void cpu_thread_signal_destroyed(CPUState *cpu)
{
    cpu->created = false;
    yavo_cond_signal(&yavo_cpu_cond);
}

// The big lock is held on entry and on return but not in between: the vCPU thread needs it to
// finish, so joining with the lock held would never end. State guarded by the lock may therefore
// change across this call.
void cpu_remove_sync(CPUState *cpu)
{
    assert(bql_locked() && "bql_locked()");
    cpu->stop_request = true;
    cpu->unplug_request = true;
    cpu_exit(cpu);
    bql_unlock();
    yavo_thread_join(cpu->vcpu_thread);
    bql_lock();
}

// ---------------------------------------------------------------------------
// Services of the vCPU threads

bool cpu_work_list_empty(CPUState *cpu)
{
    // Acquire pairs with the release stores of the head, so a non-null head comes with a filled-in
    // item, without taking work_lock.
    return __atomic_load_n(&cpu->work_head, __ATOMIC_ACQUIRE) == nullptr;
}

bool cpu_is_stopped(CPUState *cpu)
{
    // The run state counts too: a vCPU whose own flag is clear is still stopped while the VM is
    // not running.
    return cpu->stopped || !runstate_is_running();
}

bool cpu_can_run(CPUState *cpu)
{
    return !cpu->stop_request && !cpu->stopped && runstate_is_running();
}

bool cpu_thread_is_idle(CPUState *cpu)
{
    // The order of the tests matters. A stop request or queued work wakes even a stopped vCPU;
    // after that, a stopped one sleeps whatever interrupts are pending. Only a halted vCPU without
    // work is put to the accelerator, which may still keep it awake.
    if (cpu->stop_request || !cpu_work_list_empty(cpu)) {
        return false;
    }
    if (cpu_is_stopped(cpu)) {
        return true;
    }
    if (!cpu->halted || cpu_has_work(cpu)) {
        return false;
    }
    if (cpus_accel && cpus_accel->cpu_thread_is_idle) {
        return cpus_accel->cpu_thread_is_idle(cpu);
    }
    return true;
}

uint32_t cpus_halt_poll_ms(void)
{
    uint32_t ms = 0;
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        uint32_t poll = cpu_halt_poll_ms(cpu);
        // Zero means that no poll is wanted, so it never wins: periods 0, 20 and 5 give 5.
        if (poll && (!ms || poll < ms)) {
            ms = poll;
        }
    }
    return ms;
}

bool all_cpu_threads_idle(void)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (!cpu_thread_is_idle(cpu)) {
            return false;
        }
    }
    return true;
}

namespace {

// The stop step, on the vCPU's own thread.
void yavo_cpu_stop(CPUState *cpu, bool exit)
{
    assert(yavo_cpu_is_self(cpu) && "yavo_cpu_is_self(cpu)");
    // Both flags change before the broadcast, so a waiter woken by it finds the final state.
    cpu->stop_request = false;
    cpu->stopped = true;
    if (exit) {
        cpu_exit(cpu);
    }
    yavo_cond_broadcast(&yavo_pause_cond);
}

}  // namespace

void yavo_process_cpu_events_common(CPUState *cpu)
{
    // Cleared before looking, so that a later kick posts again.
    __atomic_exchange_n(&cpu->kicked, false, __ATOMIC_SEQ_CST);
    // The stop comes before the queue, so work run in the same pass already sees stopped set.
    if (cpu->stop_request) {
        yavo_cpu_stop(cpu, false);
    }
    process_queued_cpu_work(cpu);
}

void yavo_process_cpu_events(CPUState *cpu)
{
    __atomic_store_n(&cpu->exit_pending, false, __ATOMIC_SEQ_CST);
    while (cpu_thread_is_idle(cpu)) {
        // A nonzero period bounds the sleep, so the idle test is repeated even if nobody
        // broadcasts halt_wakeup.
        if (uint32_t poll = cpu_halt_poll_ms(cpu)) {
            yavo_cond_timedwait_bql(&cpu->halt_wakeup, (int)poll);
        } else {
            yavo_cond_wait_bql(&cpu->halt_wakeup);
        }
    }
    yavo_process_cpu_events_common(cpu);
}

// The GDB stub reports a stop on the vCPU that took it. Weak: programs
// without the stub have nobody to tell.
void gdb_set_stop_cpu(CPUState *cpu) __attribute__((weak));

void cpu_handle_guest_debug(CPUState *cpu)
{
    if (gdb_set_stop_cpu) {
        gdb_set_stop_cpu(cpu);
    }
    // Debug stops are taken by the main loop; the vCPU stays put meanwhile.
    yavo_system_debug_request();
    // Set directly rather than through stop_request, so cpu_can_run turns false at once.
    cpu->stopped = true;
}

// ---------------------------------------------------------------------------
// Kicks and interrupts

bool yavo_cpu_is_self(CPUState *cpu)
{
    return yavo_thread_is_self(cpu->vcpu_thread);
}

bool yavo_in_vcpu_thread(void)
{
    return current_cpu && yavo_cpu_is_self(current_cpu);
}

void cpus_kick_thread(CPUState *cpu)
{
    // Only the caller that turns kicked from false to true posts; further kicks before the thread
    // clears the flag add nothing to the semaphore count.
    if (__atomic_exchange_n(&cpu->kicked, true, __ATOMIC_SEQ_CST)) {
        return;
    }
    yavo_sem_post(&cpu->kick_sem);
}

void yavo_cpu_kick(CPUState *cpu)
{
    // The thread may be asleep on halt_wakeup or be somewhere else entirely, so the broadcast and
    // the kick are both needed.
    yavo_cond_broadcast(&cpu->halt_wakeup);
    if (cpus_accel && cpus_accel->kick_vcpu_thread) {
        cpus_accel->kick_vcpu_thread(cpu);
    } else {
        cpus_kick_thread(cpu);
    }
}

void yavo_cpu_kick_self(void)
{
    assert(current_cpu && "current_cpu");
    cpus_kick_thread(current_cpu);
}

void cpu_set_interrupt(CPUState *cpu, int mask)
{
    // Bits are merged atomically: 0x1 already pending with mask 0x2 gives 0x3.
    __atomic_or_fetch(&cpu->pending_interrupts, (uint32_t)mask, __ATOMIC_SEQ_CST);
}

void generic_handle_interrupt(CPUState *cpu, int mask)
{
    cpu_set_interrupt(cpu, mask);
    // A vCPU that raises an interrupt for itself is already awake, so setting the bits is enough.
    if (!yavo_cpu_is_self(cpu)) {
        yavo_cpu_kick(cpu);
    }
}

void cpu_interrupt(CPUState *cpu, int mask)
{
    assert(bql_locked() && "bql_locked()");
    cpus_get_accel()->handle_interrupt(cpu, mask);
}

// ---------------------------------------------------------------------------
// Pausing and resuming

void cpu_pause(CPUState *cpu)
{
    // On its own thread the vCPU takes the stop step at once; any other caller leaves a request,
    // which the vCPU carries out later on its own thread.
    if (yavo_cpu_is_self(cpu)) {
        yavo_cpu_stop(cpu, true);
    } else {
        cpu->stop_request = true;
        cpu_exit(cpu);
    }
}

void cpu_resume(CPUState *cpu)
{
    cpu->stop_request = false;
    cpu->stopped = false;
    cpu->pending_exception = -1;
    yavo_cpu_kick(cpu);
}

// Leaves only a request; stopped is set in the thread's next event pass. Where current_cpu is
// null, nothing happens.
void cpu_stop_current(void)
{
    if (current_cpu) {
        current_cpu->stop_request = true;
        cpu_exit(current_cpu);
    }
}

void cpu_mark_current_crashed(void)
{
    if (current_cpu) {
        current_cpu->crash_occurred = true;
    }
}

bool all_vcpus_paused(void)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (!cpu->stopped) {
            return false;
        }
    }
    return true;
}

void pause_all_vcpus(void)
{
    yavo_clock_enable(YAVO_CLOCK_VIRTUAL, false);
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        cpu_pause(cpu);
    }
    // A vCPU thread under record/replay takes the replay lock before it
    // can notice the pause: hand it over while waiting, and take it back
    // (before the big lock) once every vCPU has stopped.
    bool replay_held = replay_mutex_locked && replay_mutex_locked();
    if (replay_held) {
        replay_mutex_unlock();
    }
    while (!all_vcpus_paused()) {
        // The wait releases the big lock so that vCPU threads can stop. After each wake all vCPUs
        // are kicked again, which repeats the notice for those that have not stopped yet.
        yavo_cond_wait_bql(&yavo_pause_cond);
        CPU_FOREACH(cpu) {
            yavo_cpu_kick(cpu);
        }
    }
    if (replay_held) {
        // The big lock is let go first: waiting for the replay lock while holding it could
        // deadlock with a thread that takes the two in the other order.
        bool bql = bql_locked();
        if (bql) {
            bql_unlock();
        }
        replay_mutex_lock();
        if (bql) {
            bql_lock();
        }
    }
}

void resume_all_vcpus(void)
{
    // Outside the running state the vCPUs stay stopped and the virtual clock is not enabled.
    if (!runstate_is_running()) {
        return;
    }
    yavo_clock_enable(YAVO_CLOCK_VIRTUAL, true);
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        cpu->stop_request = false;
        cpu->stopped = false;
        cpu->pending_exception = -1;
        yavo_cond_broadcast(&cpu->halt_wakeup);
        yavo_cpu_kick(cpu);
    }
}

void cpus_pre_resume(bool step_pending)
{
    // The weak symbol is null in programs linked without the accelerator framework, so its address
    // is tested before the call.
    if (current_machine && current_machine->accelerator && accel_pre_resume) {
        accel_pre_resume(current_machine, step_pending);
    }
}

// ---------------------------------------------------------------------------
// Accelerator wrappers

bool cpus_are_resettable(void)
{
    if (cpus_accel && cpus_accel->cpus_are_resettable) {
        return cpus_accel->cpus_are_resettable();
    }
    return true;
}

void cpu_exec_reset_hold(CPUState *cpu)
{
    if (cpus_accel && cpus_accel->cpu_reset_hold) {
        cpus_accel->cpu_reset_hold(cpu);
    }
}

void cpu_exec_post_load(CPUState *cpu)
{
    if (cpus_accel && cpus_accel->cpu_post_load) {
        cpus_accel->cpu_post_load(cpu);
    }
}

// Each use defines one cpu_ wrapper that forwards to the operation of the same name, and does
// nothing when no accelerator is registered or the operation is null.
#define CPUS_SYNC(name)                                   \
    void cpu_##name(CPUState *cpu)                        \
    {                                                     \
        if (cpus_accel && cpus_accel->name) {             \
            cpus_accel->name(cpu);                        \
        }                                                 \
    }

CPUS_SYNC(synchronize_state)
CPUS_SYNC(synchronize_post_reset)
CPUS_SYNC(synchronize_post_init)
CPUS_SYNC(synchronize_pre_loadvm)

void cpu_synchronize_all_states(void)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        cpu_synchronize_state(cpu);
    }
}

void cpu_synchronize_all_post_reset(void)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        cpu_synchronize_post_reset(cpu);
    }
}

void cpu_synchronize_all_post_init(void)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        cpu_synchronize_post_init(cpu);
    }
}

void cpu_synchronize_all_pre_loadvm(void)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        cpu_synchronize_pre_loadvm(cpu);
    }
}

int64_t cpus_get_elapsed_ticks(void)
{
    if (cpus_accel && cpus_accel->get_elapsed_ticks) {
        return cpus_accel->get_elapsed_ticks();
    }
    return cpu_get_clock();
}

// ---------------------------------------------------------------------------
// Fatal hardware errors

void hw_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "yavo: hardware error: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        fprintf(stderr, "CPU #%d:\n", cpu->cpu_index);
        cpu_dump_state(cpu, stderr, CPU_DUMP_FPU_FLAG);
    }
    abort();
}

// ---------------------------------------------------------------------------
// Timer notifications

namespace {

// Useful only for being queued: a nonempty work list makes cpu_thread_is_idle return false, which
// ends the sleep of a halted vCPU.
void do_nothing(CPUState *, uintptr_t) {}

}  // namespace

void yavo_timer_notify_cb(void *opaque, YAVOClockType type)
{
    if (!use_icount || type != YAVO_CLOCK_VIRTUAL) {
        yavo_notify_timers_changed();
        return;
    }
    // The vCPUs count the virtual clock: the one that runs recomputes its
    // budget; a halted one needs work to wake, a kick would not do.
    if (yavo_in_vcpu_thread()) {
        cpu_exit(current_cpu);
    } else if (first_cpu) {
        async_run_on_cpu(first_cpu, do_nothing, 0);
    }
}

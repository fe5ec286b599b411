// vCPU threads of the translating accelerator in multi-threaded mode.
#include "accel/tcg/tcg-accel-ops.h"

#include <assert.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/tb-maint.h"
#include "tcg/tcg.h"
#include "util/icount.h"
#include "util/timer.h"

namespace {

struct VcpuThread {
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    bool stop;
    bool sleeping;
    uint64_t wakeups;  // bumped by every kick, so a kick is never lost
    char name[16];
};

// Code generation contexts of ended threads, reused by new ones: a context
// lives as long as the process.
pthread_mutex_t ctx_pool_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<TCGThreadContext *> ctx_pool;

void take_tcg_context(void)
{
    pthread_mutex_lock(&ctx_pool_lock);
    if (!ctx_pool.empty()) {
        tcg_ctx = ctx_pool.back();
        ctx_pool.pop_back();
        pthread_mutex_unlock(&ctx_pool_lock);
        return;
    }
    pthread_mutex_unlock(&ctx_pool_lock);
    tcg_register_thread();
}

void give_tcg_context(void)
{
    pthread_mutex_lock(&ctx_pool_lock);
    ctx_pool.push_back(tcg_ctx);
    pthread_mutex_unlock(&ctx_pool_lock);
    tcg_ctx = nullptr;
}

VcpuThread *thread_of(TcgVcpu *cpu)
{
    return (VcpuThread *)cpu->thread;
}

bool cpu_has_work(TcgVcpu *cpu)
{
    return __atomic_load_n(&cpu->interrupt_request, __ATOMIC_ACQUIRE) != 0;
}

void *mttcg_cpu_thread_fn(void *arg)
{
    TcgVcpu *cpu = (TcgVcpu *)arg;
    VcpuThread *t = thread_of(cpu);
    take_tcg_context();
    *tcg_vcpu_io_permitted(cpu) = 1;
    for (;;) {
        pthread_mutex_lock(&t->lock);
        // A halted vCPU sleeps until an interrupt request or a stop.
        while (!t->stop && cpu->halted && !cpu_has_work(cpu)) {
            t->sleeping = true;
            pthread_cond_broadcast(&t->cond);
            uint64_t seen = t->wakeups;
            while (t->wakeups == seen && !t->stop) {
                pthread_cond_wait(&t->cond, &t->lock);
            }
            t->sleeping = false;
        }
        bool stop = t->stop;
        __atomic_store_n(&cpu->exit_pending, 0, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&t->lock);
        if (stop) {
            break;
        }
        cpu_exec_start(cpu);
        int r = cpu_exec(cpu);
        cpu_exec_end(cpu);
        if (r == EXCP_ATOMIC) {
            cpu_exec_step_atomic(cpu);
        }
        if (__atomic_load_n(&tb_flush_queued, __ATOMIC_ACQUIRE)) {
            // The code buffer filled up: empty it with every vCPU stopped.
            start_exclusive(cpu);
            if (__atomic_load_n(&tb_flush_queued, __ATOMIC_ACQUIRE)) {
                do_tb_flush(cpu, tb_flush_queued_tag());
                __atomic_store_n(&tb_flush_queued, false, __ATOMIC_RELEASE);
            }
            end_exclusive(cpu);
        }
    }
    give_tcg_context();
    return nullptr;
}

}  // namespace

void tcg_cpu_init_cflags(TcgVcpu *cpu, bool parallel)
{
    if (parallel) {
        cpu->base_cflags |= CF_CONCURRENT;
    }
    if (use_icount) {
        cpu->base_cflags |= CF_COUNT_INSNS;
    }
    cpu->pcrel_flags = tcg_pcrel_enabled() && cpu->ops ? cpu->ops->pcrel_flags : 0;
}

void mttcg_start_vcpu_thread(TcgVcpu *cpu, bool parallel)
{
    assert(!cpu->thread);
    tcg_cpu_init_cflags(cpu, parallel);
    VcpuThread *t = new VcpuThread();
    pthread_mutex_init(&t->lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&t->cond, &attr);
    pthread_condattr_destroy(&attr);
    snprintf(t->name, sizeof(t->name), "CPU %d/TCG", cpu->cpu_index);
    cpu->thread = t;
    int err = pthread_create(&t->thread, nullptr, mttcg_cpu_thread_fn, cpu);
    if (err) {
        fprintf(stderr, "could not create thread %s\n", t->name);
        abort();
    }
    pthread_setname_np(t->thread, t->name);
}

void mttcg_kick_vcpu_thread(TcgVcpu *cpu)
{
    VcpuThread *t = thread_of(cpu);
    tcg_kick_vcpu_thread(cpu);
    if (t) {
        pthread_mutex_lock(&t->lock);
        t->wakeups++;
        t->sleeping = false;  // until the thread has looked again
        pthread_cond_broadcast(&t->cond);
        pthread_mutex_unlock(&t->lock);
    }
}

void mttcg_handle_interrupt(TcgVcpu *cpu, uint32_t mask)
{
    if (tcg_current_vcpu() == cpu) {
        tcg_handle_interrupt(cpu, mask);
        return;
    }
    __atomic_or_fetch(&cpu->interrupt_request, mask, __ATOMIC_SEQ_CST);
    mttcg_kick_vcpu_thread(cpu);
}

void mttcg_wait_halted(TcgVcpu *cpu)
{
    VcpuThread *t = thread_of(cpu);
    pthread_mutex_lock(&t->lock);
    while (!t->sleeping) {
        pthread_cond_wait(&t->cond, &t->lock);
    }
    pthread_mutex_unlock(&t->lock);
}

void mttcg_stop_vcpu_thread(TcgVcpu *cpu)
{
    VcpuThread *t = thread_of(cpu);
    pthread_mutex_lock(&t->lock);
    t->stop = true;
    pthread_mutex_unlock(&t->lock);
    mttcg_kick_vcpu_thread(cpu);
    pthread_join(t->thread, nullptr);
    pthread_mutex_destroy(&t->lock);
    pthread_cond_destroy(&t->cond);
    delete t;
    cpu->thread = nullptr;
}

// ---------------------------------------------------------------------------
// Single mode: one thread runs the vCPUs in turn. A 100 ms virtual-clock
// timer kicks the running one so that the next gets its turn.

namespace {

constexpr int64_t kRrKickPeriodNs = 100000000;

struct RrState {
    pthread_t thread;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    std::vector<TcgVcpu *> cpus;
    bool started;
    bool stop;
    bool sleeping;
    uint64_t wakeups;
    YAVOTimer kick_timer;
    bool timer_made;
};

RrState rr;
TcgVcpu *rr_current_cpu;

void rr_kick_next_cpu(void)
{
    TcgVcpu *cpu;
    do {
        cpu = __atomic_load_n(&rr_current_cpu, __ATOMIC_SEQ_CST);
        if (cpu) {
            tcg_kick_vcpu_thread(cpu);
        }
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    } while (cpu != __atomic_load_n(&rr_current_cpu, __ATOMIC_SEQ_CST));
}

void rr_kick_thread(void *)
{
    timer_mod_ns(&rr.kick_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + kRrKickPeriodNs);
    rr_kick_next_cpu();
}

void rr_start_kick_timer(void)
{
    if (!rr.timer_made && rr.cpus.size() >= 2) {
        timer_init_ns(&rr.kick_timer, YAVO_CLOCK_VIRTUAL, rr_kick_thread, nullptr);
        rr.timer_made = true;
    }
    if (rr.timer_made && !timer_pending(&rr.kick_timer)) {
        timer_mod_ns(&rr.kick_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + kRrKickPeriodNs);
    }
}

bool rr_can_run(TcgVcpu *cpu)
{
    return !cpu->halted || cpu_has_work(cpu);
}

void *rr_cpu_thread_fn(void *)
{
    take_tcg_context();
    size_t next = 0;
    pthread_mutex_lock(&rr.lock);
    for (;;) {
        bool any = false;
        for (TcgVcpu *cpu : rr.cpus) {
            any = any || rr_can_run(cpu);
        }
        if (rr.stop) {
            break;
        }
        if (!any) {
            // Every vCPU is idle: sleep until a kick or an interrupt.
            rr.sleeping = true;
            pthread_cond_broadcast(&rr.cond);
            uint64_t seen = rr.wakeups;
            while (rr.wakeups == seen && !rr.stop) {
                pthread_cond_wait(&rr.cond, &rr.lock);
            }
            rr.sleeping = false;
            continue;
        }
        size_t n = rr.cpus.size();
        std::vector<TcgVcpu *> cpus = rr.cpus;
        pthread_mutex_unlock(&rr.lock);
        for (size_t k = 0; k < n; k++) {
            TcgVcpu *cpu = cpus[(next + k) % n];
            __atomic_store_n(&cpu->exit_pending, 0, __ATOMIC_RELEASE);
            if (!rr_can_run(cpu)) {
                continue;
            }
            (void)__atomic_exchange_n(&rr_current_cpu, cpu, __ATOMIC_SEQ_CST);
            cpu_exec_start(cpu);
            int r = cpu_exec(cpu);
            cpu_exec_end(cpu);
            if (r == EXCP_ATOMIC) {
                cpu_exec_step_atomic(cpu);
            }
            if (r == EXCP_DEBUG || r == EXCP_ATOMIC) {
                next = (next + k) % n;
                break;
            }
            next = (next + k + 1) % n;
        }
        __atomic_store_n(&rr_current_cpu, (TcgVcpu *)nullptr, __ATOMIC_SEQ_CST);
        pthread_mutex_lock(&rr.lock);
    }
    pthread_mutex_unlock(&rr.lock);
    give_tcg_context();
    return nullptr;
}

}  // namespace

void rr_start_vcpu_thread(TcgVcpu *cpu)
{
    tcg_cpu_init_cflags(cpu, false);
    *tcg_vcpu_io_permitted(cpu) = 1;
    pthread_mutex_lock(&rr.lock);
    rr.cpus.push_back(cpu);
    rr.wakeups++;
    rr.sleeping = false;  // until the thread has looked at the new vCPU
    pthread_cond_broadcast(&rr.cond);
    bool start = !rr.started;
    rr.started = true;
    rr.stop = false;
    pthread_mutex_unlock(&rr.lock);
    if (start) {
        int err = pthread_create(&rr.thread, nullptr, rr_cpu_thread_fn, nullptr);
        if (err) {
            fprintf(stderr, "could not create thread ALL CPUs/TCG\n");
            abort();
        }
        pthread_setname_np(rr.thread, "ALL CPUs/TCG");
    }
    rr_start_kick_timer();
}

void rr_kick_vcpu_thread(TcgVcpu *)
{
    pthread_mutex_lock(&rr.lock);
    for (TcgVcpu *cpu : rr.cpus) {
        tcg_kick_vcpu_thread(cpu);
    }
    rr.wakeups++;
    rr.sleeping = false;
    pthread_cond_broadcast(&rr.cond);
    pthread_mutex_unlock(&rr.lock);
}

void rr_handle_interrupt(TcgVcpu *cpu, uint32_t mask)
{
    if (tcg_current_vcpu() == cpu && rr_current_cpu == cpu) {
        tcg_handle_interrupt(cpu, mask);
        return;
    }
    __atomic_or_fetch(&cpu->interrupt_request, mask, __ATOMIC_SEQ_CST);
    rr_kick_vcpu_thread(cpu);
}

void rr_wait_all_idle(void)
{
    pthread_mutex_lock(&rr.lock);
    while (!rr.sleeping) {
        pthread_cond_wait(&rr.cond, &rr.lock);
    }
    pthread_mutex_unlock(&rr.lock);
}

void rr_stop_thread(void)
{
    pthread_mutex_lock(&rr.lock);
    if (!rr.started) {
        pthread_mutex_unlock(&rr.lock);
        return;
    }
    rr.stop = true;
    for (TcgVcpu *cpu : rr.cpus) {
        tcg_kick_vcpu_thread(cpu);
    }
    rr.wakeups++;
    pthread_cond_broadcast(&rr.cond);
    pthread_mutex_unlock(&rr.lock);
    pthread_join(rr.thread, nullptr);
    if (rr.timer_made) {
        timer_del(&rr.kick_timer);
        timer_deinit(&rr.kick_timer);
        rr.timer_made = false;
    }
    rr.cpus.clear();
    rr.started = false;
    rr.sleeping = false;
}

// ---------------------------------------------------------------------------
// Threads of the engine's vCPUs

#include "accel/tcg/tcg-accel-ops-icount.h"
#include "accel/tcg/tcg-all.h"
#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "system/cpus.h"
#include "util/bql.h"
#include "util/guest-random.h"
#include "util/icount.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "util/rcu.h"

namespace {

// With instruction counting: each vCPU's share of this pass's budget.
int64_t rr_icount_budget;

TcgVcpu *runtime_vcpu(CPUState *cpu)
{
    return tcg_vcpu_of ? tcg_vcpu_of(cpu) : nullptr;
}

// Runs the guest once, with the big lock released; returns the loop's
// exit code (EXCP_INTERRUPT when the vCPU has no runtime record).
int tcg_run_once(CPUState *cpu)
{
    TcgVcpu *v = runtime_vcpu(cpu);
    if (!v) {
        return EXCP_INTERRUPT;
    }
    // Kicks seen before this point were for the events just processed; a
    // kick since then has set the generic flag first.
    __atomic_store_n(&v->exit_pending, 0, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&cpu->exit_pending, __ATOMIC_SEQ_CST)) {
        return EXCP_INTERRUPT;
    }
    bql_unlock();
    if (use_icount) {
        icount_prepare_for_run(cpu, rr_icount_budget);
    }
    cpu_exec_start(cpu);
    cpu_exec_start(v);
    int r = cpu_exec(v);
    cpu_exec_end(v);
    cpu_exec_end(cpu);
    if (use_icount) {
        icount_process_data(cpu);
    }
    if (r == EXCP_ATOMIC) {
        cpu_exec_step_atomic(v);
    }
    if (__atomic_load_n(&tb_flush_queued, __ATOMIC_ACQUIRE)) {
        start_exclusive(v);
        if (__atomic_load_n(&tb_flush_queued, __ATOMIC_ACQUIRE)) {
            do_tb_flush(v, tb_flush_queued_tag());
            __atomic_store_n(&tb_flush_queued, false, __ATOMIC_RELEASE);
        }
        end_exclusive(v);
    }
    bql_lock();
    // The runtime's halt becomes the generic one, which the idle wait reads.
    if (r == EXCP_HLT || r == EXCP_HALTED) {
        cpu->halted = 1;
    } else if (r == EXCP_DEBUG) {
        cpu_handle_guest_debug(cpu);
    }
    return r;
}

void tcg_thread_enter(CPUState *cpu)
{
    rcu_register_thread();
    take_tcg_context();
    bql_lock();
    cpu->thread_id = yavo_get_thread_id();
    current_cpu = cpu;
    if (TcgVcpu *v = runtime_vcpu(cpu)) {
        *tcg_vcpu_io_permitted(v) = 1;
    }
}

void tcg_thread_leave(CPUState *cpu)
{
    free_queued_cpu_work(cpu);
    current_cpu = nullptr;
    cpu_thread_signal_destroyed(cpu);
    bql_unlock();
    give_tcg_context();
    rcu_unregister_thread();
}

// Without a runtime record there is no guest code to run: the vCPU waits.
bool tcg_can_execute(CPUState *cpu)
{
    return cpu_can_run(cpu) && runtime_vcpu(cpu) && (!cpu->halted || cpu_has_work(cpu));
}

// A grace period waiting for a vCPU thread that runs guest code (inside
// the read-side section of cpu_exec) makes the vCPU leave cpu_exec.
struct ForceRcuKick {
    Notifier notifier;
    CPUState *cpu;
};

void force_rcu_do_nothing(CPUState *, uintptr_t)
{
}

void mttcg_force_rcu(Notifier *n, void *)
{
    static_assert(offsetof(ForceRcuKick, notifier) == 0, "the notifier comes first");
    ForceRcuKick *k = reinterpret_cast<ForceRcuKick *>(n);
    async_run_on_cpu(k->cpu, force_rcu_do_nothing, 0);
}

void *tcg_mttcg_thread_fn(void *arg)
{
    CPUState *cpu = (CPUState *)arg;
    tcg_thread_enter(cpu);
    ForceRcuKick kick = {};
    kick.notifier.notify = mttcg_force_rcu;
    kick.cpu = cpu;
    rcu_add_force_rcu_notifier(&kick.notifier);
    cpu_thread_signal_created(cpu);
    yavo_guest_random_seed_thread_part2(cpu->guest_random_seed);
    do {
        yavo_process_cpu_events(cpu);
        if (tcg_can_execute(cpu)) {
            cpu->halted = 0;
            tcg_run_once(cpu);
        }
    } while (!cpu->unplug_request || cpu_can_run(cpu));
    rcu_remove_force_rcu_notifier(&kick.notifier);
    tcg_thread_leave(cpu);
    return nullptr;
}

// The round-robin thread serves every vCPU; the first one's record holds
// the thread and the condition it sleeps on.
CPUState *rr_first_cpu;
CPUState *rr_running_cpu;  // the vCPU the thread runs now, for the kick timer
YAVOTimer rr_kick_vcpu_timer;
bool rr_kick_timer_made;

void rr_kick_running_cpu(void)
{
    CPUState *cpu;
    do {
        cpu = __atomic_load_n(&rr_running_cpu, __ATOMIC_SEQ_CST);
        if (cpu) {
            cpu_exit(cpu);
        }
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    } while (cpu != __atomic_load_n(&rr_running_cpu, __ATOMIC_SEQ_CST));
}

void rr_kick_timer_cb(void *)
{
    timer_mod_ns(&rr_kick_vcpu_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + kRrKickPeriodNs);
    rr_kick_running_cpu();
}

int rr_cpu_count(void)
{
    int n = 0;
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        n++;
    }
    return n;
}

// With two vCPUs or more, a 100 ms virtual-clock timer moves the thread on.
void rr_arm_kick_timer(void)
{
    if (!rr_kick_timer_made && rr_cpu_count() >= 2) {
        timer_init_ns(&rr_kick_vcpu_timer, YAVO_CLOCK_VIRTUAL, rr_kick_timer_cb, nullptr);
        rr_kick_timer_made = true;
    }
    if (rr_kick_timer_made && !timer_pending(&rr_kick_vcpu_timer)) {
        timer_mod_ns(&rr_kick_vcpu_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + kRrKickPeriodNs);
    }
}

void rr_disarm_kick_timer(void)
{
    if (rr_kick_timer_made && timer_pending(&rr_kick_vcpu_timer)) {
        timer_del(&rr_kick_vcpu_timer);
    }
}

void rr_process_all_events(void)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        current_cpu = cpu;
        yavo_process_cpu_events_common(cpu);
    }
}

CPUState *rr_next(CPUState *cpu)
{
    return cpu->next_cpu;
}

void rr_force_rcu(Notifier *, void *)
{
    rr_kick_running_cpu();
}

void *tcg_rr_thread_fn(void *arg)
{
    CPUState *first = (CPUState *)arg;
    tcg_thread_enter(first);
    Notifier kick = {};
    kick.notify = rr_force_rcu;
    rcu_add_force_rcu_notifier(&kick);
    cpu_thread_signal_created(first);
    yavo_guest_random_seed_thread_part2(first->guest_random_seed);
    // Until the machine starts.
    while (first->stopped && !first->unplug_request) {
        yavo_cond_wait_bql(&first->halt_wakeup);
        rr_process_all_events();
    }
    rr_arm_kick_timer();
    CPUState *cpu = first;
    while (!first->unplug_request) {
        if (cpu) {
            __atomic_store_n(&cpu->exit_pending, false, __ATOMIC_SEQ_CST);
        }
        if (use_icount && all_cpu_threads_idle()) {
            // The main loop starts the clock warp.
            yavo_notify_event();
        }
        while (all_cpu_threads_idle() && !first->unplug_request) {
            rr_disarm_kick_timer();
            current_cpu = first;
            if (uint32_t poll = cpus_halt_poll_ms()) {
                yavo_cond_timedwait_bql(&first->halt_wakeup, (int)poll);
            } else {
                yavo_cond_wait_bql(&first->halt_wakeup);
            }
        }
        rr_arm_kick_timer();
        rr_process_all_events();
        // Unplugged vCPUs other than the first leave, one per round.
        CPUState *c;
        CPU_FOREACH(c) {
            if (c != first && c->unplug_request && c->created && !cpu_can_run(c)) {
                cpu_thread_signal_destroyed(c);
                break;
            }
        }
        if (first->unplug_request) {
            break;
        }
        if (use_icount) {
            bql_unlock();
            replay_mutex_lock();
            bql_lock();
            icount_account_warp_timer();
            icount_handle_deadline();
            rr_icount_budget = icount_percpu_budget(rr_cpu_count());
            replay_mutex_unlock();
        }
        if (!cpu) {
            cpu = first_cpu;
        }
        while (cpu && cpu_work_list_empty(cpu) &&
               !__atomic_load_n(&cpu->exit_pending, __ATOMIC_SEQ_CST)) {
            (void)__atomic_exchange_n(&rr_running_cpu, cpu, __ATOMIC_SEQ_CST);
            current_cpu = cpu;
            if (tcg_can_execute(cpu)) {
                cpu->halted = 0;
                int r = tcg_run_once(cpu);
                if (r == EXCP_DEBUG || r == EXCP_ATOMIC) {
                    break;
                }
            } else if (cpu->stop_request) {
                if (cpu->unplug_request) {
                    cpu = rr_next(cpu);
                }
                break;
            }
            cpu = rr_next(cpu);
        }
        __atomic_store_n(&rr_running_cpu, (CPUState *)nullptr, __ATOMIC_SEQ_CST);
    }
    rr_disarm_kick_timer();
    rr_first_cpu = nullptr;
    rcu_remove_force_rcu_notifier(&kick);
    tcg_thread_leave(first);
    return nullptr;
}

}  // namespace

void tcg_mttcg_create_vcpu_thread(CPUState *cpu)
{
    assert(tcg_allowed && "tcg_enabled()");
    if (TcgVcpu *v = runtime_vcpu(cpu)) {
        tcg_cpu_init_cflags(v, current_machine && current_machine->smp.max_cpus > 1);
    }
    char name[32];
    snprintf(name, sizeof(name), "CPU %d/TCG", cpu->cpu_index);
    yavo_thread_create(cpu->vcpu_thread, name, tcg_mttcg_thread_fn, cpu, YAVO_THREAD_JOINABLE);
}

void tcg_mttcg_kick_vcpu_thread(CPUState *cpu)
{
    if (TcgVcpu *v = runtime_vcpu(cpu)) {
        tcg_kick_vcpu_thread(v);
    }
    cpus_kick_thread(cpu);
}

void tcg_rr_create_vcpu_thread(CPUState *cpu)
{
    assert(tcg_allowed && "tcg_enabled()");
    if (TcgVcpu *v = runtime_vcpu(cpu)) {
        tcg_cpu_init_cflags(v, false);
    }
    if (!rr_first_cpu) {
        rr_first_cpu = cpu;
        yavo_thread_create(cpu->vcpu_thread, "ALL CPUs/TCG", tcg_rr_thread_fn, cpu,
                           YAVO_THREAD_JOINABLE);
        return;
    }
    // Later vCPUs share the thread and are created at once.
    *cpu->vcpu_thread = *rr_first_cpu->vcpu_thread;
    cpu->vcpu_thread->data = nullptr;  // joined through the first vCPU only
    cpu->thread_id = rr_first_cpu->thread_id;
    cpu_thread_signal_created(cpu);
}

void tcg_rr_kick_vcpu_thread(CPUState *cpu)
{
    CPUState *c;
    CPU_FOREACH(c) {
        if (TcgVcpu *v = runtime_vcpu(c)) {
            tcg_kick_vcpu_thread(v);
        }
    }
    // Later vCPUs share the first one's halt condition.
    if (rr_first_cpu) {
        yavo_cond_broadcast(&rr_first_cpu->halt_wakeup);
    }
    cpus_kick_thread(cpu);
}

void tcg_vcpu_reset_interrupt(CPUState *cpu, int mask)
{
    if (TcgVcpu *v = runtime_vcpu(cpu)) {
        __atomic_and_fetch(&v->interrupt_request, ~(uint32_t)mask, __ATOMIC_SEQ_CST);
    }
}

void tcg_vcpu_post_load(CPUState *cpu)
{
    // The execution loop reads the runtime's copies (the halt step asks
    // the CPU model with the runtime's request word), the idle wait the
    // generic ones: both must say the same from the first run on. The
    // loaded halt goes with them, so that a vCPU saved in HLT waits for a
    // request it can take rather than running on past the HLT.
    if (TcgVcpu *v = runtime_vcpu(cpu)) {
        __atomic_store_n(&v->interrupt_request, __atomic_load_n(&cpu->interrupt_request, __ATOMIC_SEQ_CST),
                         __ATOMIC_SEQ_CST);
        v->halted = cpu->halted;
    }
}

void tcg_vcpu_handle_interrupt(CPUState *cpu, int mask)
{
    cpu_set_interrupt(cpu, mask);
    TcgVcpu *v = runtime_vcpu(cpu);
    if (v) {
        if (yavo_cpu_is_self(cpu)) {
            tcg_handle_interrupt(v, (uint32_t)mask);
            return;
        }
        __atomic_or_fetch(&v->interrupt_request, (uint32_t)mask, __ATOMIC_SEQ_CST);
    }
    if (!yavo_cpu_is_self(cpu)) {
        yavo_cpu_kick(cpu);
    }
}

// Instruction counting: the clock arithmetic, the adaptive shift, the warp
// of an idle machine and the per-vCPU budgets of the round-robin thread.
#include "accel/tcg/tcg-accel-ops-icount.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/tcg-accel-ops.h"
#include "accel/tcg/tcg-all.h"
#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/bql.h"
#include "util/cpus-clock.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/icount.h"
#include "util/option.h"
#include "util/timer.h"

// The test protocol moves the clock itself; programs without it see none.
extern bool ytest_allowed __attribute__((weak));
// Record/replay (replay/) is linked by the engine: in play the budget is the
// count until the next logged event, and each pass delivers due events.
void replay_set_icount_source(int64_t (*raw)(void)) __attribute__((weak));
int replay_get_instructions(void) __attribute__((weak));
void replay_account_executed_instructions(void) __attribute__((weak));
void replay_async_events(void) __attribute__((weak));

bool icount_sleep = true;
bool icount_align_option;

namespace {

constexpr int kMaxShift = 10;
constexpr int kInitialAdaptiveShift = 3;
constexpr int64_t kAdjustTolerance = 100000000;
constexpr int64_t kBudgetLimitNs = 0x7fffffff;
// The budget of a run that a thread other than the vCPU already waits
// behind (see icount_prepare_for_run).
constexpr int64_t kShortRunBudget = 0x1000;
constexpr int64_t kVmAdjustPeriodNs = 100000000;
constexpr int64_t kRtAdjustPeriodMs = 1000;

YAVOTimer warp_timer_storage, rt_timer_storage, vm_timer_storage;

void seq_write_begin(void)
{
    while (__atomic_exchange_n(&timers_state.clock_spin, 1, __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(&timers_state.clock_spin, __ATOMIC_RELAXED)) {
            __builtin_ia32_pause();
        }
    }
    __atomic_store_n(&timers_state.clock_sequence, timers_state.clock_sequence + 1,
                     __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void seq_write_end(void)
{
    __atomic_store_n(&timers_state.clock_sequence, timers_state.clock_sequence + 1,
                     __ATOMIC_RELEASE);
    __atomic_store_n(&timers_state.clock_spin, 0, __ATOMIC_RELEASE);
}

unsigned seq_read_begin(void)
{
    return __atomic_load_n(&timers_state.clock_sequence, __ATOMIC_ACQUIRE) & ~1u;
}

bool seq_read_retry(unsigned start)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&timers_state.clock_sequence, __ATOMIC_RELAXED) != start;
}

TcgVcpu *runtime_of(CPUState *cpu)
{
    return tcg_vcpu_of ? tcg_vcpu_of(cpu) : nullptr;
}

// Instructions the vCPU ran of its current budget.
int64_t icount_get_executed(CPUState *cpu)
{
    TcgVcpu *v = runtime_of(cpu);
    if (!v) {
        return 0;
    }
    uint16_t low = *(uint16_t *)tcg_vcpu_icount_decr(v);
    return cpu->insn_budget - (low + v->icount_extra);
}

// Accounts the vCPU's executed instructions; inside the writer section.
void icount_update_locked(CPUState *cpu)
{
    int64_t executed = icount_get_executed(cpu);
    cpu->insn_budget -= executed;
    __atomic_store_n(&timers_state.yavo_icount, timers_state.yavo_icount + executed,
                     __ATOMIC_RELAXED);
}

int64_t icount_get_raw_locked(void)
{
    CPUState *cpu = current_cpu;
    if (cpu && cpu->running) {
        TcgVcpu *v = runtime_of(cpu);
        if (v && !*tcg_vcpu_io_permitted(v)) {
            fprintf(stderr, "Bad icount read\n");
            exit(1);
        }
        icount_update_locked(cpu);
    }
    return timers_state.yavo_icount;
}

int64_t icount_get_locked(void)
{
    int64_t icount = icount_get_raw_locked();
    return __atomic_load_n(&timers_state.yavo_icount_bias, __ATOMIC_RELAXED) +
           icount_to_ns(icount);
}

int64_t virtual_rt_clock_for_replay(void)
{
    int64_t clock = cpu_get_clock_locked();
    if (replay_mode == REPLAY_MODE_PLAY) {
        return replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT, icount_get_raw_locked());
    }
    if (replay_mode == REPLAY_MODE_RECORD) {
        return replay_save_clock(REPLAY_CLOCK_VIRTUAL_RT, clock, icount_get_raw_locked());
    }
    return clock;
}

void icount_adjust(void)
{
    if (!runstate_is_running()) {
        return;
    }
    seq_write_begin();
    int64_t cur_time = virtual_rt_clock_for_replay();
    int64_t cur_icount = icount_get_locked();
    int64_t delta = cur_icount - cur_time;
    int16_t shift = timers_state.icount_time_shift;
    if (delta > 0 && timers_state.last_delta + kAdjustTolerance < 2 * delta && shift > 0) {
        shift--;  // the guest runs ahead of real time
    }
    if (delta < 0 && timers_state.last_delta - kAdjustTolerance > 2 * delta &&
        shift < kMaxShift) {
        shift++;  // the guest lags behind
    }
    __atomic_store_n(&timers_state.icount_time_shift, shift, __ATOMIC_RELAXED);
    timers_state.last_delta = delta;
    __atomic_store_n(&timers_state.yavo_icount_bias,
                     cur_icount - (timers_state.yavo_icount << shift), __ATOMIC_RELAXED);
    seq_write_end();
}

void icount_adjust_rt(void *)
{
    timer_mod(timers_state.icount_rt_timer,
              yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL_RT) + kRtAdjustPeriodMs);
    icount_adjust();
}

void icount_adjust_vm(void *)
{
    timer_mod(timers_state.icount_vm_timer,
              yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + kVmAdjustPeriodNs);
    icount_adjust();
}

void icount_timer_cb(void *)
{
    icount_warp_rt();
}

}  // namespace

// ---------------------------------------------------------------------------

bool icount_configure(YavoOpts *opts, Error **errp)
{
    const char *option = yavo_opt_get(opts, "shift");
    bool sleep = yavo_opt_get_bool(opts, "sleep", true);
    bool align = yavo_opt_get_bool(opts, "align", false);
    long shift = 0;
    if (!option) {
        if (yavo_opt_get(opts, "align")) {
            error_setg(errp, "Please specify shift option when using align");
            return false;
        }
        return true;
    }
    if (align && !sleep) {
        error_setg(errp, "align=on and sleep=off are incompatible");
        return false;
    }
    bool automatic = !strcmp(option, "auto");
    if (!automatic) {
        if (yavo_strtol(option, nullptr, 0, &shift) < 0 || shift < 0 || shift > kMaxShift) {
            error_setg(errp, "icount: Invalid shift value");
            return false;
        }
    } else if (align) {
        error_setg(errp, "shift=auto and align=on are incompatible");
        return false;
    } else if (!sleep) {
        error_setg(errp, "shift=auto and sleep=off are incompatible");
        return false;
    }
    icount_sleep = sleep;
    if (replay_set_icount_source) {
        replay_set_icount_source(icount_get_raw);
    }
    if (icount_sleep) {
        timer_init_ns(&warp_timer_storage, YAVO_CLOCK_VIRTUAL_RT, icount_timer_cb, nullptr);
        timers_state.icount_warp_timer = &warp_timer_storage;
    }
    icount_align_option = align;
    if (!automatic) {
        timers_state.icount_time_shift = (int16_t)shift;
        use_icount = 1;
        return true;
    }
    timers_state.vm_clock_warp_start = -1;
    timers_state.icount_time_shift = kInitialAdaptiveShift;
    use_icount = 2;
    timer_init_ms(&rt_timer_storage, YAVO_CLOCK_VIRTUAL_RT, icount_adjust_rt, nullptr);
    timers_state.icount_rt_timer = &rt_timer_storage;
    timer_mod(timers_state.icount_rt_timer,
              yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL_RT) + kRtAdjustPeriodMs);
    timer_init_ns(&vm_timer_storage, YAVO_CLOCK_VIRTUAL, icount_adjust_vm, nullptr);
    timers_state.icount_vm_timer = &vm_timer_storage;
    timer_mod_ns(timers_state.icount_vm_timer,
                 yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + kVmAdjustPeriodNs);
    return true;
}

int64_t icount_get_raw(void)
{
    for (;;) {
        unsigned start = seq_read_begin();
        int64_t icount = icount_get_raw_locked();
        if (!seq_read_retry(start)) {
            return icount;
        }
    }
}

int64_t icount_get(void)
{
    for (;;) {
        unsigned start = seq_read_begin();
        int64_t icount = icount_get_locked();
        if (!seq_read_retry(start)) {
            return icount;
        }
    }
}

int64_t icount_to_ns(int64_t icount)
{
    return icount << __atomic_load_n(&timers_state.icount_time_shift, __ATOMIC_RELAXED);
}

int64_t icount_round(int64_t ns)
{
    int64_t shift = __atomic_load_n(&timers_state.icount_time_shift, __ATOMIC_RELAXED);
    return (ns + (1LL << shift) - 1) >> shift;
}

void icount_update(CPUState *cpu)
{
    seq_write_begin();
    icount_update_locked(cpu);
    seq_write_end();
}

void icount_warp_rt(void)
{
    unsigned start;
    int64_t warp_start;
    do {
        start = seq_read_begin();
        warp_start = timers_state.vm_clock_warp_start;
    } while (seq_read_retry(start));
    if (warp_start == -1) {
        return;
    }
    seq_write_begin();
    if (runstate_is_running()) {
        int64_t clock = virtual_rt_clock_for_replay();
        int64_t warp_delta = clock - timers_state.vm_clock_warp_start;
        if (use_icount == 2) {
            // The virtual clock never passes the real one.
            int64_t cur_icount = icount_get_locked();
            int64_t delta = clock - cur_icount;
            if (delta < 0) {
                delta = 0;
            }
            if (warp_delta > delta) {
                warp_delta = delta;
            }
        }
        __atomic_store_n(&timers_state.yavo_icount_bias,
                         timers_state.yavo_icount_bias + warp_delta, __ATOMIC_RELAXED);
    }
    timers_state.vm_clock_warp_start = -1;
    seq_write_end();
    if (yavo_clock_expired(YAVO_CLOCK_VIRTUAL)) {
        yavo_clock_notify(YAVO_CLOCK_VIRTUAL);
    }
}

void icount_start_warp_timer(void)
{
    if (!runstate_is_running()) {
        return;
    }
    if (replay_mode != REPLAY_MODE_PLAY) {
        if (!all_cpu_threads_idle() || (&ytest_allowed && ytest_allowed)) {
            return;
        }
        replay_checkpoint(CHECKPOINT_CLOCK_WARP_START);
    } else if (!replay_checkpoint(CHECKPOINT_CLOCK_WARP_START)) {
        return;
    }
    int64_t clock = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL_RT);
    int64_t deadline = yavo_clock_deadline_ns_all(YAVO_CLOCK_VIRTUAL, ~1);
    if (deadline < 0) {
        static bool warned;
        if (!icount_sleep && !warned) {
            warned = true;
            warn_report("icount sleep disabled and no active timers");
        }
        return;
    }
    if (deadline > 0) {
        if (!icount_sleep) {
            seq_write_begin();
            __atomic_store_n(&timers_state.yavo_icount_bias,
                             timers_state.yavo_icount_bias + deadline, __ATOMIC_RELAXED);
            seq_write_end();
            yavo_clock_notify(YAVO_CLOCK_VIRTUAL);
        } else {
            seq_write_begin();
            if (timers_state.vm_clock_warp_start == -1 ||
                timers_state.vm_clock_warp_start > clock) {
                timers_state.vm_clock_warp_start = clock;
            }
            seq_write_end();
            timer_mod_anticipate(timers_state.icount_warp_timer, clock + deadline);
        }
    } else {
        yavo_clock_notify(YAVO_CLOCK_VIRTUAL);
    }
}

void icount_account_warp_timer(void)
{
    if (!icount_sleep || !runstate_is_running()) {
        return;
    }
    if (replay_async_events) {
        replay_async_events();
    }
    if (!replay_checkpoint(CHECKPOINT_CLOCK_WARP_ACCOUNT)) {
        return;
    }
    timer_del(timers_state.icount_warp_timer);
    icount_warp_rt();
}

void icount_handle_deadline(void)
{
    int64_t deadline = yavo_clock_deadline_ns_all(YAVO_CLOCK_VIRTUAL, -1);
    if (deadline == 0) {
        yavo_clock_notify(YAVO_CLOCK_VIRTUAL);
        yavo_clock_run_timers(YAVO_CLOCK_VIRTUAL);
    }
}

namespace {

int64_t icount_budget_limit(void)
{
    if (replay_mode == REPLAY_MODE_PLAY && replay_get_instructions) {
        return replay_get_instructions();
    }
    uint64_t d = (uint64_t)yavo_clock_deadline_ns_all(YAVO_CLOCK_VIRTUAL, -1);
    uint64_t rt = (uint64_t)yavo_clock_deadline_ns_all(YAVO_CLOCK_REALTIME, -1);
    if (rt < d) {
        d = rt;
    }
    if (d > (uint64_t)kBudgetLimitNs) {
        d = kBudgetLimitNs;
    }
    return icount_round((int64_t)d);
}

}  // namespace

int64_t icount_percpu_budget(int cpu_count)
{
    int64_t limit = icount_budget_limit();
    int64_t share = cpu_count > 0 ? limit / cpu_count : limit;
    return share ? share : limit;
}

void icount_prepare_for_run(CPUState *cpu, int64_t cpu_budget)
{
    TcgVcpu *v = runtime_of(cpu);
    bool others_wait = replay_mutex_lock_for_run();
    int64_t limit = icount_budget_limit();
    cpu->insn_budget = limit < cpu_budget ? limit : cpu_budget;
    if (others_wait && cpu->insn_budget > kShortRunBudget) {
        // Kicking now would end the run before it ran anything: a short
        // run still moves the guest, then the waiting thread gets the lock.
        cpu->insn_budget = kShortRunBudget;
    }
    if (v) {
        tcg_vcpu_set_budget(v, cpu->insn_budget);
    }
    if (cpu->insn_budget == 0) {
        // Timers are due now: let them run before granting more.
        bql_lock();
        yavo_clock_notify(YAVO_CLOCK_VIRTUAL);
        yavo_clock_run_timers(YAVO_CLOCK_VIRTUAL);
        bql_unlock();
    }
}

void icount_process_data(CPUState *cpu)
{
    icount_update(cpu);
    if (TcgVcpu *v = runtime_of(cpu)) {
        tcg_vcpu_set_budget(v, 0);
    }
    cpu->insn_budget = 0;
    if (replay_mode == REPLAY_MODE_PLAY && replay_account_executed_instructions) {
        replay_account_executed_instructions();
    }
    replay_mutex_unlock();
}

void icount_handle_interrupt(CPUState *cpu, int mask)
{
    uint32_t old = __atomic_load_n(&cpu->pending_interrupts, __ATOMIC_SEQ_CST);
    tcg_vcpu_handle_interrupt(cpu, mask);
    TcgVcpu *v = runtime_of(cpu);
    if (yavo_cpu_is_self(cpu) && v && !*tcg_vcpu_io_permitted(v) && (~old & (uint32_t)mask)) {
        fprintf(stderr, "Raised interrupt while not in I/O function\n");
        abort();
    }
}

void icount_notify_exit(void)
{
    if (current_cpu) {
        yavo_cpu_kick(current_cpu);
        yavo_clock_notify(YAVO_CLOCK_VIRTUAL);
    }
}

void icount_reset_for_test(void)
{
    use_icount = 0;
    icount_sleep = true;
    icount_align_option = false;
    for (YAVOTimer **t : {&timers_state.icount_warp_timer, &timers_state.icount_rt_timer,
                          &timers_state.icount_vm_timer}) {
        if (*t) {
            timer_del(*t);
            timer_deinit(*t);
            *t = nullptr;
        }
    }
    timers_state.icount_time_shift = 0;
    timers_state.last_delta = 0;
    timers_state.yavo_icount_bias = 0;
    timers_state.yavo_icount = 0;
    timers_state.vm_clock_warp_start = 0;
}

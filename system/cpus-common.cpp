// Work queued on a vCPU's own thread, and exclusive sections in which no
// vCPU executes guest code.
#include <assert.h>
#include <glib.h>

#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "util/bql.h"

// Threads link work items into a vCPU's list under its work_lock, and the vCPU's own thread runs
// them from the head in queue order. Synchronous callers sleep on yavo_work_cond until their item
// is done; asynchronous items live on the heap and are freed after the run. Exclusive sections
// share pending_cpus: start_exclusive counts and kicks the vCPUs whose running flag is set, and
// cpu_exec_start and cpu_exec_end hold back or count down around guest execution.
struct VcpuWorkItem {
    VcpuWorkItem *next;
    VcpuWorkFunc func;
    uintptr_t data;
    bool free_after_run;
    bool exclusive;
    bool done;
};

namespace {

// 0: no section; 1: a section runs; n > 1: a section waits for n - 1 vCPUs
// to leave guest execution.
int pending_cpus;
YavoCond yavo_work_cond;
YavoCond exclusive_resume;
YavoCond exclusive_cond;
bool cpu_list_ready;

void queue_work_on_cpu(CPUState *cpu, VcpuWorkItem *wi)
{
    yavo_mutex_lock(&cpu->work_lock);
    wi->next = nullptr;
    wi->done = false;
    if (cpu->work_tail) {
        cpu->work_tail->next = wi;
    } else {
        // Release order pairs with the acquire load in cpu_work_list_empty, which reads the head
        // without work_lock.
        __atomic_store_n(&cpu->work_head, wi, __ATOMIC_RELEASE);
    }
    cpu->work_tail = wi;
    yavo_mutex_unlock(&cpu->work_lock);
    cpu_exit(cpu);
}

// The caller holds work_lock. Taking the last item also clears work_tail, since a stale tail would
// make the next append write into an item that is already gone.
VcpuWorkItem *dequeue(CPUState *cpu)
{
    VcpuWorkItem *wi = cpu->work_head;
    if (wi) {
        __atomic_store_n(&cpu->work_head, wi->next, __ATOMIC_RELEASE);
        if (!wi->next) {
            cpu->work_tail = nullptr;
        }
    }
    return wi;
}

}  // namespace

void yavo_init_cpu_list(void)
{
    if (cpu_list_ready) {
        return;
    }
    pending_cpus = 0;
    yavo_cond_init(&yavo_work_cond);
    yavo_cond_init(&exclusive_resume);
    yavo_cond_init(&exclusive_cond);
    cpu_list_ready = true;
}

void do_run_on_cpu(CPUState *cpu, VcpuWorkFunc func, uintptr_t data, YavoMutex *mutex)
{
    if (yavo_cpu_is_self(cpu)) {
        func(cpu, data);
        return;
    }
    // The item lives in this stack frame, so the function may not return before done is set.
    VcpuWorkItem wi = {};
    wi.func = func;
    wi.data = data;
    queue_work_on_cpu(cpu, &wi);
    while (!__atomic_load_n(&wi.done, __ATOMIC_ACQUIRE)) {
        CPUState *self = current_cpu;
        // The wait releases mutex, which lets a vCPU thread that needs it run the item. Waiters
        // share yavo_work_cond, so done is tested again after each wake.
        yavo_cond_wait(&yavo_work_cond, mutex);
        current_cpu = self;
    }
}

void run_on_cpu(CPUState *cpu, VcpuWorkFunc func, uintptr_t data)
{
    do_run_on_cpu(cpu, func, data, &bql);
}

void async_run_on_cpu(CPUState *cpu, VcpuWorkFunc func, uintptr_t data)
{
    VcpuWorkItem *wi = g_new0(VcpuWorkItem, 1);
    wi->func = func;
    wi->data = data;
    wi->free_after_run = true;
    queue_work_on_cpu(cpu, wi);
}

void async_safe_run_on_cpu(CPUState *cpu, VcpuWorkFunc func, uintptr_t data)
{
    VcpuWorkItem *wi = g_new0(VcpuWorkItem, 1);
    wi->func = func;
    wi->data = data;
    wi->free_after_run = true;
    wi->exclusive = true;
    queue_work_on_cpu(cpu, wi);
}

void process_queued_cpu_work(CPUState *cpu)
{
    yavo_mutex_lock(&cpu->work_lock);
    if (!cpu->work_head) {
        yavo_mutex_unlock(&cpu->work_lock);
        return;
    }
    while (VcpuWorkItem *wi = dequeue(cpu)) {
        // work_lock is dropped while func runs, so func may queue more work; this loop then picks
        // it up.
        yavo_mutex_unlock(&cpu->work_lock);
        if (wi->exclusive) {
            // A vCPU blocked on the big lock could never leave guest
            // execution: the section runs without it.
            bql_unlock();
            start_exclusive();
            wi->func(cpu, wi->data);
            end_exclusive();
            bql_lock();
        } else {
            wi->func(cpu, wi->data);
        }
        yavo_mutex_lock(&cpu->work_lock);
        if (wi->free_after_run) {
            g_free(wi);
        } else {
            // The waiter may leave its stack frame as soon as it sees this store, so wi is not
            // touched afterwards.
            __atomic_store_n(&wi->done, true, __ATOMIC_RELEASE);
        }
    }
    yavo_mutex_unlock(&cpu->work_lock);
    yavo_cond_broadcast(&yavo_work_cond);
}

void free_queued_cpu_work(CPUState *cpu)
{
    yavo_mutex_lock(&cpu->work_lock);
    while (VcpuWorkItem *wi = dequeue(cpu)) {
        if (wi->free_after_run) {
            g_free(wi);
        }
    }
    yavo_mutex_unlock(&cpu->work_lock);
}

// ---------------------------------------------------------------------------
// Exclusive sections

void start_exclusive(void)
{
    CPUState *self = current_cpu;
    assert(self && "current_cpu");
    assert(!self->running && "!current_cpu->running");
    if (self->exclusive_depth) {
        self->exclusive_depth++;
        return;
    }
    cpu_list_lock();
    while (pending_cpus) {
        yavo_cond_wait(&exclusive_resume, &yavo_cpu_list_lock);
    }
    // Stored before the running flags are read, while cpu_exec_start stores running before it
    // reads pending_cpus. With a full fence on both sides, at least one of the two threads sees
    // the other's store.
    __atomic_store_n(&pending_cpus, 1, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    int running = 0;
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (__atomic_load_n(&cpu->running, __ATOMIC_SEQ_CST)) {
            cpu->exclusive_waiter = true;
            yavo_cpu_kick(cpu);
            running++;
        }
    }
    // With two vCPUs running this is 3; each counted vCPU takes one off in cpu_exec_end, and the
    // one that reaches 1 signals exclusive_cond.
    __atomic_store_n(&pending_cpus, running + 1, __ATOMIC_SEQ_CST);
    while (pending_cpus > 1) {
        yavo_cond_wait(&exclusive_cond, &yavo_cpu_list_lock);
    }
    // The list lock is not held during the section; the nonzero pending_cpus keeps other sections
    // and newly starting vCPUs out.
    cpu_list_unlock();
    self->exclusive_depth = 1;
}

void end_exclusive(void)
{
    CPUState *self = current_cpu;
    assert(self && self->exclusive_depth > 0 && "current_cpu->exclusive_depth > 0");
    if (--self->exclusive_depth) {
        return;
    }
    cpu_list_lock();
    __atomic_store_n(&pending_cpus, 0, __ATOMIC_SEQ_CST);
    yavo_cond_broadcast(&exclusive_resume);
    cpu_list_unlock();
}

void cpu_exec_start(CPUState *cpu)
{
    __atomic_store_n(&cpu->running, true, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&pending_cpus, __ATOMIC_SEQ_CST) == 0) {
        return;
    }
    cpu_list_lock();
    // A vCPU that was counted goes on instead, as the section is waiting for its cpu_exec_end.
    if (!cpu->exclusive_waiter) {
        // The section started without counting this vCPU: wait for its end.
        __atomic_store_n(&cpu->running, false, __ATOMIC_SEQ_CST);
        while (pending_cpus) {
            yavo_cond_wait(&exclusive_resume, &yavo_cpu_list_lock);
        }
        __atomic_store_n(&cpu->running, true, __ATOMIC_SEQ_CST);
    }
    cpu_list_unlock();
}

void cpu_exec_end(CPUState *cpu)
{
    __atomic_store_n(&cpu->running, false, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&pending_cpus, __ATOMIC_SEQ_CST) == 0) {
        return;
    }
    cpu_list_lock();
    if (cpu->exclusive_waiter) {
        cpu->exclusive_waiter = false;
        if (--pending_cpus == 1) {
            yavo_cond_signal(&exclusive_cond);
        }
    }
    cpu_list_unlock();
}

// The coroutine host layer: 1 MiB mmap'ed stacks with a guard page, and the
// switch between them. The default switch is our own x86-64 routine
// (coroutine-switch.S); builds with YAVO_COROUTINE_UCONTEXT (sanitizer runs)
// use swapcontext and tell the sanitizers about each stack change.

#include "util/coroutine-int.h"

#include <assert.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <pthread.h>
#include <unistd.h>

// The sanitizers only follow stack switches they are told about, which the
// ucontext switch does: use it whenever one is compiled in, however the
// build was configured.
#if (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)) && \
    !defined(YAVO_COROUTINE_UCONTEXT)
#define YAVO_COROUTINE_UCONTEXT 1
#endif

#ifdef YAVO_COROUTINE_UCONTEXT
#include <ucontext.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CO_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define CO_TSAN 1
#endif

#define COROUTINE_STACK_SIZE (1024 * 1024)

struct CoroutineHost {
    void *mapping;  // guard page plus stack; null for a thread's leader
    size_t mapping_size;
#ifdef YAVO_COROUTINE_UCONTEXT
    ucontext_t uc;
#else
    void *sp;
#endif
#ifdef CO_ASAN
    const void *stack_bottom;
    size_t stack_size;
    void *fake_stack;
#endif
#ifdef CO_TSAN
    void *tsan_fiber;
    bool tsan_own_fiber;
#endif
};

static thread_local Coroutine *current;
static unsigned live_coroutines;
static thread_local Coroutine leader;
static thread_local CoroutineHost leader_host;

Coroutine *yavo_coroutine_get_current(void)
{
    return current;
}

void yavo_coroutine_set_current(Coroutine *co)
{
    current = co;
}

Coroutine *yavo_coroutine_leader(void)
{
    if (!leader.host) {
        leader.host = &leader_host;
        leader.co_queue_wakeup_tail = &leader.co_queue_wakeup_head;
#ifdef CO_TSAN
        leader_host.tsan_fiber = __tsan_get_current_fiber();
#endif
#ifdef CO_ASAN
        pthread_attr_t attr;
        void *addr = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &size);
            pthread_attr_destroy(&attr);
        }
        leader_host.stack_bottom = addr;
        leader_host.stack_size = size;
#endif
    }
    return &leader;
}

static void *stack_base(CoroutineHost *host)
{
    long page = sysconf(_SC_PAGESIZE);
    return static_cast<char *>(host->mapping) + page;
}

#ifdef YAVO_COROUTINE_UCONTEXT

static void coroutine_start_uc(int lo, int hi)
{
    uintptr_t p = ((uintptr_t)(unsigned)hi << 32) | (uintptr_t)(unsigned)lo;
    Coroutine *co = reinterpret_cast<Coroutine *>(p);
#ifdef CO_ASAN
    const void *bottom;
    size_t size;
    __sanitizer_finish_switch_fiber(nullptr, &bottom, &size);
#endif
    coroutine_trampoline(co);
}

#else

extern "C" void yavo_coroutine_swap_stack(void **save_sp, void *new_sp);
extern "C" void yavo_coroutine_start(void);

static void coroutine_start_asm(Coroutine *co)
{
    coroutine_trampoline(co);
}

#endif

Coroutine *yavo_coroutine_new(void)
{
    Coroutine *co = static_cast<Coroutine *>(calloc(1, sizeof(Coroutine)));
    CoroutineHost *host = static_cast<CoroutineHost *>(calloc(1, sizeof(CoroutineHost)));
    if (!co || !host) {
        fprintf(stderr, "yavo: out of memory for a coroutine\n");
        abort();
    }
    co->host = host;
    co->co_queue_wakeup_tail = &co->co_queue_wakeup_head;
    __atomic_add_fetch(&live_coroutines, 1, __ATOMIC_RELAXED);

    long page = sysconf(_SC_PAGESIZE);
    host->mapping_size = COROUTINE_STACK_SIZE + page;
    host->mapping = mmap(nullptr, host->mapping_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (host->mapping == MAP_FAILED) {
        fprintf(stderr, "yavo: cannot map a coroutine stack\n");
        abort();
    }
    // The lowest page stays inaccessible: an overflow faults instead of
    // writing into a neighbour.
    mprotect(host->mapping, page, PROT_NONE);
    void *base = stack_base(host);

#ifdef YAVO_COROUTINE_UCONTEXT
    getcontext(&host->uc);
    host->uc.uc_stack.ss_sp = base;
    host->uc.uc_stack.ss_size = COROUTINE_STACK_SIZE;
    host->uc.uc_link = nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(co);
    makecontext(&host->uc, reinterpret_cast<void (*)()>(coroutine_start_uc), 2,
                (int)(unsigned)(p & 0xffffffffu), (int)(unsigned)(p >> 32));
#else
    // Frame popped by the first swap: control words, r15, r14, r13, r12,
    // rbx, rbp, return address. The top is 16-byte aligned, as the call in
    // yavo_coroutine_start needs.
    uintptr_t top = (reinterpret_cast<uintptr_t>(base) + COROUTINE_STACK_SIZE) & ~(uintptr_t)15;
    uint64_t *sp = reinterpret_cast<uint64_t *>(top);
    *--sp = reinterpret_cast<uint64_t>(yavo_coroutine_start);  // return address
    *--sp = 0;                                                  // rbp
    *--sp = 0;                                                  // rbx
    *--sp = reinterpret_cast<uint64_t>(co);                     // r12: argument
    *--sp = reinterpret_cast<uint64_t>(coroutine_start_asm);    // r13: function
    *--sp = 0;                                                  // r14
    *--sp = 0;                                                  // r15
    uint32_t mxcsr = 0x1f80;
    uint16_t fcw = 0x037f;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    __asm__ volatile("fnstcw %0" : "=m"(fcw));
    --sp;
    memcpy(reinterpret_cast<char *>(sp), &mxcsr, 4);
    memcpy(reinterpret_cast<char *>(sp) + 4, &fcw, 2);
    host->sp = sp;
#endif

#ifdef CO_ASAN
    host->stack_bottom = base;
    host->stack_size = COROUTINE_STACK_SIZE;
#endif
#ifdef CO_TSAN
    host->tsan_fiber = __tsan_create_fiber(0);
    host->tsan_own_fiber = true;
#endif
    return co;
}

void yavo_coroutine_delete(Coroutine *co)
{
    CoroutineHost *host = co->host;
#ifdef CO_TSAN
    if (host->tsan_own_fiber) {
        __tsan_destroy_fiber(host->tsan_fiber);
    }
#endif
    munmap(host->mapping, host->mapping_size);
    free(host);
    free(co);
    __atomic_sub_fetch(&live_coroutines, 1, __ATOMIC_RELAXED);
}

unsigned yavo_coroutine_live_count(void)
{
    return __atomic_load_n(&live_coroutines, __ATOMIC_RELAXED);
}

CoroutineAction yavo_coroutine_switch(Coroutine *from, Coroutine *to, CoroutineAction action)
{
    current = to;
    to->action = action;
    CoroutineHost *fh = from->host;
    CoroutineHost *th = to->host;

#ifdef CO_TSAN
    __tsan_switch_to_fiber(th->tsan_fiber, 0);
#endif
#ifdef YAVO_COROUTINE_UCONTEXT
#ifdef CO_ASAN
    // Keep the fake stack even when the entry function has returned: the
    // coroutine stays alive in its pool and resumes in coroutine_trampoline,
    // whose frame may live on that fake stack. Destroying it here (passing
    // null) would make the next use of the pooled coroutine read freed
    // memory when stack-use-after-return detection is on.
    __sanitizer_start_switch_fiber(&fh->fake_stack, th->stack_bottom, th->stack_size);
#endif
    swapcontext(&fh->uc, &th->uc);
#ifdef CO_ASAN
    {
        // We are `from` again; whoever switched here is identified by the
        // bounds the sanitizer reports.
        CoroutineHost *me = from->host;
        const void *bottom;
        size_t size;
        __sanitizer_finish_switch_fiber(me->fake_stack, &bottom, &size);
        (void)bottom;
        (void)size;
    }
#endif
#else
    yavo_coroutine_swap_stack(&fh->sp, th->sp);
#endif
    // `from` runs again: `current` was set by whoever switched back.
    return from->action;
}

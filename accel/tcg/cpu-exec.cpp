// The vCPU execution loop: exceptions and interrupts through the target's
// hooks, block lookup or translation, chaining, running blocks and the
// long jumps by which helpers abandon a block.
#include "accel/tcg/cpu-exec.h"

#include <assert.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tcg-accel-ops-icount.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/watchpoint.h"
#include "accel/tcg/xpage.h"
#include "tcg/tcg.h"
#include "util/bql.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/icount.h"
#include "util/rcu.h"
#include "util/timer.h"

// The record/replay engine (replay/) decides when exceptions and interrupts
// are taken. Programs without it (this library's tests) leave these null,
// and record/replay is then always off.
__attribute__((weak)) bool replay_exception(void);
__attribute__((weak)) bool replay_has_exception(void);
__attribute__((weak)) bool replay_interrupt(void);
__attribute__((weak)) bool replay_has_interrupt(void);

static bool rr_exception(void)
{
    return replay_mode == REPLAY_MODE_NONE || replay_exception();
}
static bool rr_has_exception(void)
{
    return replay_mode != REPLAY_MODE_NONE && replay_has_exception();
}
static void rr_interrupt(void)
{
    if (replay_mode != REPLAY_MODE_NONE) {
        replay_interrupt();
    }
}
static bool rr_has_interrupt(void)
{
    return replay_mode != REPLAY_MODE_NONE && replay_has_interrupt();
}

int64_t max_delay;
int64_t max_advance;

TbJumpCache tb_jmp_cache_empty;

namespace {
TranslatedBlock make_ret_none()
{
    TranslatedBlock tb = {};
    tb.pc = (uint64_t)-1;
    tb.flags = ~0u;
    tb.cflags = ~0u;
    return tb;
}
}  // namespace

const TranslatedBlock tb_ret_none = make_ret_none();

namespace {
// Every entry of the empty cache names the empty block, as the probe needs.
const bool tb_jmp_cache_empty_made = (tb_jmp_cache_init(&tb_jmp_cache_empty), true);
}  // namespace

namespace {

thread_local TcgVcpu *current_cpu;

// Clock alignment of one cpu_exec call (align option only): how far the
// virtual clock is ahead of real time, in ns, and the vCPU's instruction
// count when that was last brought up to date.
struct SyncClocks {
    int64_t diff_clk;
    int64_t realtime_clock;
    int64_t last_cpu_icount;
};

// The guest may run this far ahead of real time before the vCPU sleeps.
constexpr int64_t kVmClockAdvance = 3000000;
constexpr int kMaxDelayPrints = 100;

float threshold_delay;
int nb_delay_prints;
int64_t last_realtime_warning;

int64_t vcpu_icount_left(TcgVcpu *cpu)
{
    return cpu->icount_extra + *(uint16_t *)tcg_vcpu_icount_decr(cpu);
}

void print_delay(const SyncClocks *sc)
{
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_REALTIME);
    if (now - last_realtime_warning <= 1999999999 || nb_delay_prints >= kMaxDelayPrints) {
        return;
    }
    float late = -sc->diff_clk / 1e9f;
    if (late > threshold_delay || late < threshold_delay - 1.5f) {
        threshold_delay = (float)((int)late + 1);
        yavo_printf("Warning: The guest is now late by %.1f to %.1f seconds\n",
                    threshold_delay - 1, threshold_delay);
        nb_delay_prints++;
        last_realtime_warning = now;
    }
}

void init_delay_params(SyncClocks *sc, TcgVcpu *cpu)
{
    if (!icount_align_option) {
        return;
    }
    sc->realtime_clock = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL_RT);
    sc->diff_clk = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) - sc->realtime_clock;
    sc->last_cpu_icount = vcpu_icount_left(cpu);
    if (sc->diff_clk < max_delay) {
        max_delay = sc->diff_clk;
    }
    if (sc->diff_clk > max_advance) {
        max_advance = sc->diff_clk;
    }
    print_delay(sc);
}

// After a block: the instructions it ran advanced the guest's clock; when
// the guest is too far ahead of real time, wait for real time to catch up.
void align_clocks(SyncClocks *sc, TcgVcpu *cpu)
{
    if (!icount_align_option) {
        return;
    }
    int64_t cpu_icount = vcpu_icount_left(cpu);
    sc->diff_clk += icount_to_ns(sc->last_cpu_icount - cpu_icount);
    sc->last_cpu_icount = cpu_icount;
    if (sc->diff_clk > kVmClockAdvance) {
        int64_t ms = sc->diff_clk / 1000000;
        struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        sc->diff_clk = 0;
    }
}

// The exclusive section: vCPUs announce that they run guest code; a thread
// that needs every vCPU out of guest code waits until none runs, and new
// runs wait until it is done.
pthread_mutex_t exclusive_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t exclusive_cond = PTHREAD_COND_INITIALIZER;
pthread_cond_t exclusive_resume = PTHREAD_COND_INITIALIZER;
int running_cpus;
bool exclusive_pending;
TcgVcpu *exclusive_owner;

uint64_t code_page1(void *opaque, uint64_t vaddr)
{
    return get_page_addr_code_hostp((TcgVcpu *)opaque, vaddr, nullptr);
}

void debug_handling(TcgVcpu *cpu)
{
    if (!cpu->hit_watchpoint) {
        for (VcpuWatchpoint *wp = cpu->watchpoints; wp; wp = wp->next) {
            wp->flags &= ~(uint32_t)BP_WATCHPOINT_HIT;
        }
    }
    if (cpu->ops->debug_exception_handler) {
        cpu->ops->debug_exception_handler(cpu);
    }
}

// Breakpoints at or near PC; true on a hit (exception_index is set). A
// breakpoint elsewhere on PC's page makes the block one instruction long.
bool check_for_breakpoints(TcgVcpu *cpu, uint64_t pc, uint32_t *cflags)
{
    if (!cpu->breakpoints || (cpu->single_step & SSTEP_ENABLE)) {
        return false;
    }
    bool same_page = false;
    for (VcpuBreakpoint *bp = cpu->breakpoints; bp; bp = bp->next) {
        if (bp->pc == pc) {
            bool hit = false;
            if (bp->flags & BP_BREAKPOINT_GDB) {
                hit = true;
            } else if (bp->flags & BP_BREAKPOINT_CPU) {
                assert(cpu->ops->debug_check_breakpoint && "tcg_ops->debug_check_breakpoint");
                hit = cpu->ops->debug_check_breakpoint(cpu);
            }
            if (hit) {
                cpu->exception_index = EXCP_DEBUG;
                return true;
            }
        } else if (((pc ^ bp->pc) & TARGET_PAGE_MASK) == 0) {
            same_page = true;
        }
    }
    if (same_page) {
        *cflags = (*cflags & ~CF_INSN_LIMIT) | 1 | CF_NO_DIRECT_CHAIN | CF_BREAKPOINT_PAGE;
    }
    return false;
}

// Runs one block: returns the last block (or null) and the exit index.
TranslatedBlock *cpu_tb_exec(TcgVcpu *cpu, TranslatedBlock *tb, int *tb_exit)
{
    tcg_jmp_probe_refresh(cpu);
    uintptr_t ret = tcg_yavo_tb_exec(cpu->env, tb->code_ptr);
    tcg_host_fp_gather(cpu->env);
    *tcg_vcpu_io_permitted(cpu) = 1;
    *tb_exit = (int)(ret & TB_JMP_SLOT_MASK);
    TranslatedBlock *last =
        ret <= TB_JMP_SLOT_MASK ? nullptr : (TranslatedBlock *)((ret & ~TB_JMP_SLOT_MASK) - tcg_splitwx_diff);
    if (*tb_exit == TB_EXIT_UNSTARTED) {
        // The block was left before its first instruction.
        TranslatedBlock *t = last ? last : tb;
        assert(cpu->ops->synchronize_from_tb && "cc->set_pc");
        cpu->ops->synchronize_from_tb(cpu, t);
    }
    if ((cpu->single_step & SSTEP_ENABLE) && cpu->exception_index == -1) {
        cpu->exception_index = EXCP_DEBUG;
        cpu_loop_exit(cpu);
    }
    return last;
}

// Returns true when the loop must return (EXCP_* in *ret).
bool cpu_handle_exception(TcgVcpu *cpu, int *ret)
{
    if (cpu->exception_index < 0) {
        uint16_t budget_low = *(uint16_t *)tcg_vcpu_icount_decr(cpu);
        if (use_icount && budget_low + cpu->icount_extra == 0 && rr_has_exception()) {
            // The log has an exception right here: run its instruction alone.
            cpu->next_block_cflags = (curr_cflags(cpu) & ~(uint32_t)CF_COUNT_INSNS) | CF_NO_IRQ_CHECK | 1;
        }
        return false;
    }
    if (cpu->exception_index >= EXCP_INTERRUPT) {
        *ret = cpu->exception_index;
        if (*ret == EXCP_DEBUG) {
            debug_handling(cpu);
        }
        cpu->exception_index = -1;
        return true;
    }
    if (!rr_exception()) {
        // Not at this point of the log: let the rest of the machine run.
        if (!rr_has_interrupt()) {
            *ret = EXCP_INTERRUPT;
            return true;
        }
        return false;
    }
    bql_lock();
    cpu->ops->do_interrupt(cpu);
    bql_unlock();
    cpu->exception_index = -1;
    if (cpu->single_step & SSTEP_ENABLE) {
        debug_handling(cpu);
        *ret = EXCP_DEBUG;
        return true;
    }
    return false;
}

// ORVIK_TCG_MASKED_IRQ=0: every pending request takes the big lock for the
// target's interrupt step, even one its masks keep out.
const bool masked_irq_unlocked = env_switch("ORVIK_TCG_MASKED_IRQ", true);

// Whether every request of REQ is one the target's masks keep out right
// now, so that taking the lock would deliver nothing. The loop's own
// requests (debug, halt, reset, leaving the block) and replay always go
// the long way.
bool requests_masked(TcgVcpu *cpu, uint32_t req)
{
    constexpr uint32_t loop_requests =
        CPU_INTERRUPT_DEBUG | CPU_INTERRUPT_HALT | CPU_INTERRUPT_RESET | CPU_INTERRUPT_EXITTB;
    return masked_irq_unlocked && cpu->ops->interrupts_masked && !(req & loop_requests) &&
           replay_mode == REPLAY_MODE_NONE && cpu->ops->interrupts_masked(cpu, req);
}

// Returns true when the exception step must run next.
bool cpu_handle_interrupt(TcgVcpu *cpu, TranslatedBlock **last_tb)
{
    SoftTlb *tlb = env_tlb(cpu->env);
    if (__atomic_load_n(&tlb->c.grow_pending, __ATOMIC_RELAXED)) {
        tlb_grow_pending(tlb);
    }
    if (cpu->next_block_cflags != (uint32_t)-1 && (cpu->next_block_cflags & CF_NO_IRQ_CHECK)) {
        return false;
    }
    uint16_t *high = (uint16_t *)tcg_vcpu_icount_decr(cpu) + 1;
    __atomic_exchange_n(high, (uint16_t)0, __ATOMIC_SEQ_CST);
    uint32_t req = __atomic_load_n(&cpu->interrupt_request, __ATOMIC_ACQUIRE);
    if (req && !requests_masked(cpu, req)) {
        uint32_t bits;
        bql_lock();
        if (req & CPU_INTERRUPT_DEBUG) {
            __atomic_and_fetch(&cpu->interrupt_request, ~CPU_INTERRUPT_DEBUG, __ATOMIC_SEQ_CST);
            cpu->exception_index = EXCP_DEBUG;
            bql_unlock();
            return true;
        }
        if (replay_mode == REPLAY_MODE_PLAY && !rr_has_interrupt()) {
            // No interrupt is due here in the log.
            goto exit_tb;
        }
        if (req & CPU_INTERRUPT_HALT) {
            rr_interrupt();
            __atomic_and_fetch(&cpu->interrupt_request, ~CPU_INTERRUPT_HALT, __ATOMIC_SEQ_CST);
            cpu->halted = 1;
            cpu->exception_index = EXCP_HLT;
            bql_unlock();
            return true;
        }
        if (req & CPU_INTERRUPT_RESET) {
            rr_interrupt();
            cpu->ops->cpu_exec_reset(cpu);
            bql_unlock();
            return true;
        }
        bits = req;
        if (cpu->single_step & SSTEP_NOIRQ) {
            bits &= ~(uint32_t)CPU_INTERRUPT_SSTEP_MASK;
        }
        if (cpu->ops->cpu_exec_interrupt(cpu, bits)) {
            if (!cpu->ops->need_replay_interrupt || cpu->ops->need_replay_interrupt(bits)) {
                rr_interrupt();
            }
            if (cpu->single_step & SSTEP_ENABLE) {
                cpu->exception_index = EXCP_DEBUG;
                bql_unlock();
                return true;
            }
            cpu->exception_index = -1;
            *last_tb = nullptr;
        }
    exit_tb:
        if (__atomic_load_n(&cpu->interrupt_request, __ATOMIC_ACQUIRE) & CPU_INTERRUPT_EXITTB) {
            __atomic_and_fetch(&cpu->interrupt_request, ~CPU_INTERRUPT_EXITTB, __ATOMIC_SEQ_CST);
            *last_tb = nullptr;
        }
        bql_unlock();
    }
    uint16_t budget_low = *(uint16_t *)tcg_vcpu_icount_decr(cpu);
    bool budget_out = use_icount && budget_low + cpu->icount_extra == 0 &&
                      (cpu->next_block_cflags == (uint32_t)-1 ||
                       (cpu->next_block_cflags & CF_COUNT_INSNS));
    if (budget_out && rr_has_exception()) {
        // The log has an exception at the count where the budget ends:
        // take it before the run returns, so that a stop here (a replay
        // breakpoint, a monitor stop) shows the state the recording had
        // once the exception was delivered, whatever the vCPU thread does
        // before the main loop acts. The faulting instruction runs alone
        // and uncounted; an exit request waits for it.
        cpu->next_block_cflags = (curr_cflags(cpu) & ~(uint32_t)CF_COUNT_INSNS) | CF_NO_IRQ_CHECK | 1;
        return false;
    }
    if (__atomic_load_n(&cpu->exit_pending, __ATOMIC_ACQUIRE) || budget_out) {
        if (cpu->exception_index == -1) {
            cpu->exception_index = EXCP_INTERRUPT;
        }
        return true;
    }
    return false;
}

void cpu_exec_longjmp_cleanup(TcgVcpu *cpu)
{
    assert(cpu == current_cpu);
    // Calls out of the generated code gather the guest's host flags before
    // they run; this covers the prologue's own lookups, which do not.
    tcg_host_fp_gather(cpu->env);
    // A device access left by the jump keeps the exact program counter.
    tcg_io_pc_moved = false;
    if (tb_in_construction) {
        // A fault while translating: the half-made block keeps no lock.
        tb_unlock_pages(tb_in_construction);
        tb_in_construction = nullptr;
    }
    if (bql_locked()) {
        bql_unlock();
    }
}

int cpu_exec_loop(TcgVcpu *cpu, SyncClocks *sc)
{
    int ret;
    while (!cpu_handle_exception(cpu, &ret)) {
        TranslatedBlock *last_tb = nullptr;
        int tb_exit = 0;
        uint32_t last_flush = 0;
        while (!cpu_handle_interrupt(cpu, &last_tb)) {
            TbCpuState key;
            cpu->ops->get_tb_cpu_state(cpu, &key);
            uint32_t cflags = cpu->next_block_cflags;
            if (cflags == (uint32_t)-1) {
                cflags = curr_cflags(cpu);
            } else {
                cpu->next_block_cflags = (uint32_t)-1;
            }
            if (check_for_breakpoints(cpu, key.pc, &cflags)) {
                break;
            }
            key.cflags = tb_key_cflags(cpu, cflags, key.flags);
            // As in helper_lookup_tb_ptr, a jump-cache hit needs no physical
            // address (TLB flushes drop the entries of the pages they
            // unmap); only a miss pays the code page's TLB lookup, whose
            // result the translation after a miss takes over.
            uint32_t jh = tb_jmp_cache_index(key.pc);
            TranslatedBlock *tb = __atomic_load_n(&cpu->jump_cache->ways[jh][0].tb, __ATOMIC_ACQUIRE);
            uint64_t phys = TB_PAGE_NONE;
            void *host = nullptr;
            bool global = false;
            if (!tb_jmp_cache_entry_is(cpu->jump_cache->ways[jh][0], tb, &key) &&
                !(tb = tb_jmp_cache_second_way(cpu->jump_cache, jh, &key))) {
                tb_jmp_cache_miss_prefetch(cpu->jump_cache, jh, key.pc);
                phys = get_page_addr_code_hostp(cpu, key.pc, &host, &global);
                tb = tb_lookup_miss(cpu->jump_cache, &key, phys, code_page1, cpu, global);
                if (tb) {
                    tb_xpage_note_lookup(cpu, tb, key.pc);
                }
            }
            if (!tb) {
                tb = tb_gen_code_at(cpu, &key, phys, host);
                if (tb->phys_page[0] != TB_PAGE_NONE) {
                    tb_jmp_cache_fill(cpu->jump_cache, jh, key.pc, tb,
                                      global && tb->phys_page[1] == TB_PAGE_NONE);
                    // Found there after the next address-space switch
                    // without asking the hash table.
                    tb_second_cache_fill(cpu->jump_cache, key.pc, tb);
                }
            }
            if (last_tb && ((last_tb->chain_pc_slots >> tb_exit) & 1)) {
                // A dispatching jump's slot: chained to its PC's block alone.
                if (tb_flush_count() == last_flush) {
                    tb_chain_pc_link(last_tb, tb_exit, tb);
                }
                last_tb = nullptr;
            }
            if (last_tb && ((last_tb->xpage_slots >> tb_exit) & 1)) {
                // A direct jump to another page: chained through the target's
                // guarded entry, or to the shared lookup (xpage.cpp).
                if (tb_flush_count() == last_flush) {
                    tb_xpage_link(last_tb, tb_exit, tb);
                }
                last_tb = nullptr;
            }
            if (tb->phys_page[0] == TB_PAGE_NONE) {
                last_tb = nullptr;
            }
            if (last_tb && tb_flush_count() != last_flush) {
                // The code buffer was emptied since: the last block is gone.
                last_tb = nullptr;
            }
            if (last_tb && ((last_tb->cflags ^ tb->cflags) & CF_PC_RELATIVE)) {
                // A position-independent block needs EIP set on entry, which
                // a direct jump of a block with constant addresses skips.
                last_tb = nullptr;
            }
            if (last_tb && tb->phys_page[1] != TB_PAGE_NONE) {
                // The next page's mapping may change: chained only through
                // the block's test of that page (xpage.cpp).
                tb_xpage_link_second(last_tb, tb_exit, tb);
            } else if (last_tb) {
                tb_add_jump(last_tb, tb_exit, tb);
            }
            // A flush while the block runs drops it too.
            last_flush = tb_flush_count();
            last_tb = cpu_tb_exec(cpu, tb, &tb_exit);
            if (tb_exit == TB_EXIT_UNSTARTED) {
                last_tb = nullptr;
                if ((int32_t)*tcg_vcpu_icount_decr(cpu) < 0) {
                    // An exit request: the next interrupt step handles it.
                    continue;
                }
                // The budget ran out before the block could start: refill
                // the word from what is left, and let a block of exactly
                // the instructions left run next.
                assert(use_icount && "(use_icount)");
                uint16_t *low = (uint16_t *)tcg_vcpu_icount_decr(cpu);
                int64_t left = *low + cpu->icount_extra;
                int64_t insns = left < 0xffff ? left : 0xffff;
                *low = (uint16_t)insns;
                cpu->icount_extra = left - insns;
                if (insns > 0 && insns < tb->insn_count) {
                    assert(insns <= 511 && cpu->icount_extra == 0);
                    cpu->next_block_cflags = (tb->cflags & ~CF_INSN_LIMIT) | (uint32_t)insns;
                }
            }
            align_clocks(sc, cpu);
        }
    }
    return ret;
}

// A long jump lands here and falls into the loop again.
int cpu_exec_setjmp(TcgVcpu *cpu, SyncClocks *sc)
{
    TcgVcpu *volatile vcpu = cpu;
    SyncClocks *volatile clocks = sc;
    if (sigsetjmp(vcpu->exec_jump_buffer, 0) != 0) {
        cpu_exec_longjmp_cleanup(vcpu);
    }
    return cpu_exec_loop(vcpu, clocks);
}

// The realised vCPUs, kicked when a thread needs the exclusive section.
TcgVcpu *vcpu_list[256];
int vcpu_count;

}  // namespace

void cpu_exec_start(TcgVcpu *cpu)
{
    pthread_mutex_lock(&exclusive_lock);
    while (exclusive_pending) {
        pthread_cond_wait(&exclusive_resume, &exclusive_lock);
    }
    running_cpus++;
    cpu->running = true;
    pthread_mutex_unlock(&exclusive_lock);
}

void cpu_exec_end(TcgVcpu *cpu)
{
    pthread_mutex_lock(&exclusive_lock);
    cpu->running = false;
    running_cpus--;
    if (exclusive_pending && running_cpus == 0) {
        pthread_cond_broadcast(&exclusive_cond);
    }
    pthread_mutex_unlock(&exclusive_lock);
}

void start_exclusive(TcgVcpu *self)
{
    pthread_mutex_lock(&exclusive_lock);
    assert(!self || !self->running);
    while (exclusive_pending) {
        pthread_cond_wait(&exclusive_resume, &exclusive_lock);
    }
    exclusive_pending = true;
    exclusive_owner = self;
    for (int i = 0; i < vcpu_count; i++) {
        if (vcpu_list[i]->running) {
            tcg_kick_vcpu_thread(vcpu_list[i]);
        }
    }
    while (running_cpus > 0) {
        pthread_cond_wait(&exclusive_cond, &exclusive_lock);
    }
    pthread_mutex_unlock(&exclusive_lock);
}

void end_exclusive(TcgVcpu *)
{
    pthread_mutex_lock(&exclusive_lock);
    exclusive_pending = false;
    exclusive_owner = nullptr;
    pthread_cond_broadcast(&exclusive_resume);
    pthread_mutex_unlock(&exclusive_lock);
}

int tcg_vcpu_foreach(int (*fn)(TcgVcpu *cpu, void *opaque), void *opaque)
{
    pthread_mutex_lock(&exclusive_lock);
    TcgVcpu *list[sizeof(vcpu_list) / sizeof(vcpu_list[0])];
    int n = vcpu_count;
    for (int i = 0; i < n; i++) {
        list[i] = vcpu_list[i];
    }
    pthread_mutex_unlock(&exclusive_lock);
    for (int i = 0; i < n; i++) {
        int r = fn(list[i], opaque);
        if (r) {
            return r;
        }
    }
    return 0;
}

bool cpu_in_exclusive_context(TcgVcpu *cpu)
{
    return exclusive_pending && exclusive_owner == cpu;
}

TcgVcpu *tcg_current_vcpu(void)
{
    return current_cpu;
}

bool tcg_exec_realizefn(TcgVcpu *cpu)
{
    const TargetTcgOps *ops = cpu->ops;
    static bool initialised;
    if (!initialised) {
        assert(ops->cpu_exec_halt && "tcg_ops->cpu_exec_halt");
        assert(ops->cpu_exec_interrupt && "tcg_ops->cpu_exec_interrupt");
        assert(ops->cpu_exec_reset && "tcg_ops->cpu_exec_reset");
        assert(ops->pointer_wrap && "tcg_ops->pointer_wrap");
        assert(ops->translate_code && "tcg_ops->translate_code");
        assert(ops->get_tb_cpu_state && "tcg_ops->get_tb_cpu_state");
        assert(ops->mmu_index && "tcg_ops->mmu_index");
        if (ops->init_globals) {
            ops->init_globals();
        }
        initialised = true;
    }
    // Aligned as its type asks: both ways of an index in one cache line.
    cpu->jump_cache = (TbJumpCache *)aligned_alloc(alignof(TbJumpCache), sizeof(TbJumpCache));
    memset((void *)cpu->jump_cache, 0, sizeof(TbJumpCache));
    tb_jmp_cache_init(cpu->jump_cache);
    if (ops->return_table) {
        cpu->jump_cache->ret_table = ops->return_table(cpu);
        tb_ret_table_clear(cpu->jump_cache);
    }
    tlb_init(env_tlb(cpu->env), cpu->jump_cache);
    tb_jmp_cache_register(cpu->jump_cache);
    cpu->exception_index = -1;
    cpu->next_block_cflags = (uint32_t)-1;
    pthread_mutex_lock(&exclusive_lock);
    assert(vcpu_count < (int)(sizeof(vcpu_list) / sizeof(vcpu_list[0])));
    vcpu_list[vcpu_count++] = cpu;
    pthread_mutex_unlock(&exclusive_lock);
    return true;
}

void tcg_exec_unrealizefn(TcgVcpu *cpu)
{
    pthread_mutex_lock(&exclusive_lock);
    for (int i = 0; i < vcpu_count; i++) {
        if (vcpu_list[i] == cpu) {
            vcpu_list[i] = vcpu_list[--vcpu_count];
            break;
        }
    }
    pthread_mutex_unlock(&exclusive_lock);
    cpu_watchpoint_remove_all(cpu, ~0u);
    if (current_cpu == cpu) {
        current_cpu = nullptr;
    }
    tlb_destroy(env_tlb(cpu->env));
    tb_jmp_cache_unregister(cpu->jump_cache);
    *(void **)((uint8_t *)cpu->env + TCG_ENV_JMP_PROBE_OFFSET) = &tb_jmp_cache_empty;
    free(cpu->jump_cache);
    cpu->jump_cache = nullptr;
}

int cpu_exec(TcgVcpu *cpu)
{
    current_cpu = cpu;
    if (cpu->halted) {
        if (!cpu->ops->cpu_exec_halt(cpu)) {
            return EXCP_HALTED;
        }
        cpu->halted = 0;
    }
    // Guest code runs inside one read-side section, so the sections that
    // TLB fills and lookups open nest in it and cost no fence each; a
    // grace period that waits too long kicks the vCPU out through its
    // thread's force-quiescence notifier.
    RcuReadGuard rcu;
    if (cpu->ops->cpu_exec_enter) {
        cpu->ops->cpu_exec_enter(cpu);
    }
    SyncClocks sc = {};
    init_delay_params(&sc, cpu);
    int ret = cpu_exec_setjmp(cpu, &sc);
    if (cpu->ops->cpu_exec_exit) {
        cpu->ops->cpu_exec_exit(cpu);
    }
    return ret;
}

void cpu_loop_exit(TcgVcpu *cpu)
{
    *tcg_vcpu_io_permitted(cpu) = 1;
    siglongjmp(cpu->exec_jump_buffer, 1);
}

void cpu_loop_exit_noexc(TcgVcpu *cpu)
{
    cpu->exception_index = -1;
    cpu_loop_exit(cpu);
}

void cpu_loop_exit_restore(TcgVcpu *cpu, uintptr_t ra)
{
    if (ra) {
        cpu_restore_state(cpu, ra);
    }
    cpu_loop_exit(cpu);
}

void cpu_loop_exit_atomic(TcgVcpu *cpu, uintptr_t ra)
{
    assert((cpu->base_cflags & CF_CONCURRENT) && !cpu_in_exclusive_context(cpu) &&
           "!cpu_in_serial_context(cpu)");
    cpu->exception_index = EXCP_ATOMIC;
    cpu_loop_exit_restore(cpu, ra);
}

void tcg_kick_vcpu_thread(TcgVcpu *cpu)
{
    __atomic_store_n(&cpu->exit_pending, 1, __ATOMIC_RELEASE);
    uint16_t *high = (uint16_t *)tcg_vcpu_icount_decr(cpu) + 1;
    __atomic_store_n(high, (uint16_t)0xffff, __ATOMIC_RELEASE);
}

void tcg_handle_interrupt(TcgVcpu *cpu, uint32_t mask)
{
    __atomic_or_fetch(&cpu->interrupt_request, mask, __ATOMIC_SEQ_CST);
    uint16_t *high = (uint16_t *)tcg_vcpu_icount_decr(cpu) + 1;
    __atomic_store_n(high, (uint16_t)0xffff, __ATOMIC_RELEASE);
}

const void *helper_lookup_tb_ptr(void *env)
{
    TcgVcpu *cpu = current_cpu;
    assert(cpu && cpu->env == env);
    *tcg_vcpu_io_permitted(cpu) = 1;
    TbCpuState key;
    cpu->ops->get_tb_cpu_state(cpu, &key);
    // The compile flags stay in a variable of their own until a miss needs
    // the whole key: comparing them with the block's field by field keeps
    // the hit path from reading the key back as one wider word than was
    // written, which the host cannot forward from its store buffer.
    uint32_t cflags = curr_cflags(cpu);
    if (__builtin_expect(cpu->breakpoints != nullptr, 0) &&
        check_for_breakpoints(cpu, key.pc, &cflags)) {
        cpu_loop_exit(cpu);
    }
    cflags = tb_key_cflags(cpu, cflags, key.flags);
    // A jump-cache hit needs no physical address; a miss asks the hash table.
    uint32_t h = tb_jmp_cache_index(key.pc);
    TranslatedBlock *tb = __atomic_load_n(&cpu->jump_cache->ways[h][0].tb, __ATOMIC_ACQUIRE);
    if (__builtin_expect(tb && cpu->jump_cache->ways[h][0].pc == key.pc &&
                             tb->cflags == cflags && tb->flags == key.flags &&
                             tb->cs_base == key.cs_base,
                         1)) {
        return tb->code_ptr;
    }
    key.cflags = cflags;
    tb = tb_jmp_cache_second_way(cpu->jump_cache, h, &key);
    if (tb) {
        return tb->code_ptr;
    }
    tb_jmp_cache_miss_prefetch(cpu->jump_cache, h, key.pc);
    bool global = false;
    uint64_t phys = get_page_addr_code_hostp(cpu, key.pc, nullptr, &global);
    tb = tb_lookup_miss(cpu->jump_cache, &key, phys, code_page1, cpu, global);
    if (!tb) {
        return tcg_code_gen_epilogue;
    }
    tb_xpage_note_lookup(cpu, tb, key.pc);
    return tb->code_ptr;
}

const void *helper_lookup_tb_ptr_unrequested(void *env)
{
    TcgVcpu *cpu = current_cpu;
    assert(cpu && cpu->env == env);
    uint32_t req = __atomic_load_n(&cpu->interrupt_request, __ATOMIC_ACQUIRE);
    if (req && !requests_masked(cpu, req)) {
        *tcg_vcpu_io_permitted(cpu) = 1;
        return tcg_code_gen_epilogue;
    }
    return helper_lookup_tb_ptr(env);
}

namespace {

void step_atomic_body(TcgVcpu *cpu)
{
    TbCpuState key;
    cpu->ops->get_tb_cpu_state(cpu, &key);
    key.cflags = (curr_cflags(cpu) & ~CF_CONCURRENT) | CF_NO_DIRECT_CHAIN | CF_NO_INDIRECT_CHAIN |
                 1;
    void *host = nullptr;
    uint64_t phys = get_page_addr_code_hostp(cpu, key.pc, &host);
    TranslatedBlock *tb = tb_lookup(cpu->jump_cache, &key, phys, code_page1, cpu);
    if (!tb) {
        tb = tb_gen_code_at(cpu, &key, phys, host);
    }
    if (cpu->ops->cpu_exec_enter) {
        cpu->ops->cpu_exec_enter(cpu);
    }
    int tb_exit;
    cpu_tb_exec(cpu, tb, &tb_exit);
    if (cpu->ops->cpu_exec_exit) {
        cpu->ops->cpu_exec_exit(cpu);
    }
}

}  // namespace

void cpu_exec_step_atomic(TcgVcpu *cpu)
{
    TcgVcpu *volatile vcpu = cpu;
    if (sigsetjmp(vcpu->exec_jump_buffer, 0) == 0) {
        start_exclusive(vcpu);
        current_cpu = vcpu;
        assert(!vcpu->running);
        vcpu->running = true;
        step_atomic_body(vcpu);
    } else {
        cpu_exec_longjmp_cleanup(vcpu);
    }
    assert(cpu_in_exclusive_context(vcpu) && "cpu_in_exclusive_context(cpu)");
    vcpu->running = false;
    end_exclusive(vcpu);
}

void tcg_vcpu_set_budget(TcgVcpu *cpu, int64_t insns)
{
    uint16_t *low = (uint16_t *)tcg_vcpu_icount_decr(cpu);
    int64_t n = insns < 0xffff ? insns : 0xffff;
    *low = (uint16_t)n;
    cpu->icount_extra = insns - n;
}

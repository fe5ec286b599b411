// The vCPU side of the translating runtime: the per-vCPU record the
// execution loop works on, the guest target's hooks, block translation,
// state restoration and the loop itself.
//
// TcgVcpu stands in for the runtime fields of the generic vCPU object until
// the CPU model carries them; a CPU model embeds one per vCPU and points
// `opaque` at itself.
#pragma once

#include <setjmp.h>
#include <stdbool.h>
#include <stdint.h>

#include "accel/tcg/translation-block.h"
#include "hw/core/cpu-breakpoint.h"
#include "util/log.h"

struct TcgVcpu;
struct GuestAddressSpace;
struct VcpuWatchpoint;

// Loop exit codes returned by cpu_exec.
#define EXCP_INTERRUPT 0x10000
#define EXCP_HLT 0x10001
#define EXCP_DEBUG 0x10002
#define EXCP_HALTED 0x10003
#define EXCP_ATOMIC 0x10005

// Interrupt request bits the loop handles itself.
#define CPU_INTERRUPT_EXITTB 0x4
#define CPU_INTERRUPT_HALT 0x20
#define CPU_INTERRUPT_DEBUG 0x80
#define CPU_INTERRUPT_RESET 0x400
#define CPU_INTERRUPT_SSTEP_MASK 0x125a

#define SSTEP_ENABLE 0x1
#define SSTEP_NOIRQ 0x2

// The budget word and the I/O flag lie right below the architectural state
// that generated code addresses: the last 16 bytes below it are the budget
// word, the flag byte and padding. Generated code writes the flag as the
// low byte of a 32-bit word (the three bytes above it are padding).
#define TCG_ENV_ICOUNT_DECR_OFFSET (-16)
#define TCG_ENV_IO_PERMITTED_OFFSET (-12)
// The last 8 bytes below the state: the jump cache that generated code
// probes for an indirect jump before it calls helper_lookup_tb_ptr, or
// tb_jmp_cache_empty while the probe must leave every lookup to the helper
// (breakpoints set, or no cache). Kept by tcg_jmp_probe_refresh.
#define TCG_ENV_JMP_PROBE_OFFSET (-8)
static_assert(TCG_ENV_IO_PERMITTED_OFFSET >= TCG_ENV_ICOUNT_DECR_OFFSET + 4 &&
                  TCG_ENV_IO_PERMITTED_OFFSET + 4 <= TCG_ENV_JMP_PROBE_OFFSET,
              "the flag's 32-bit word lies between the budget word and the probe word");

// The guest target's hooks for the translating runtime.
struct TargetTcgOps {
    void (*init_globals)(void);
    // Translates one block through translator_loop.
    void (*translate_code)(TcgVcpu *cpu, TranslatedBlock *tb, int *max_insns, uint64_t pc,
                           void *host_pc);
    void (*get_tb_cpu_state)(TcgVcpu *cpu, TbCpuState *key);
    void (*synchronize_from_tb)(TcgVcpu *cpu, const TranslatedBlock *tb);
    void (*restore_state_to_opc)(TcgVcpu *cpu, const TranslatedBlock *tb, const uint64_t *data);
    bool (*cpu_exec_halt)(TcgVcpu *cpu);
    bool (*cpu_exec_interrupt)(TcgVcpu *cpu, uint32_t request);
    void (*cpu_exec_reset)(TcgVcpu *cpu);
    void (*do_interrupt)(TcgVcpu *cpu);
    void (*cpu_exec_enter)(TcgVcpu *cpu);
    void (*cpu_exec_exit)(TcgVcpu *cpu);
    int (*mmu_index)(TcgVcpu *cpu, bool ifetch);
    void (*debug_exception_handler)(TcgVcpu *cpu);
    // Whether a guest-architectural breakpoint at the PC applies now.
    bool (*debug_check_breakpoint)(TcgVcpu *cpu);
    // Optional: whether taking an interrupt for these request bits is a
    // replay event (absent: always).
    bool (*need_replay_interrupt)(uint32_t request);
    // Optional: the address a data access of LEN bytes at ADDR is compared
    // with the watchpoints at (absent: ADDR itself).
    uint64_t (*watchpoint_address_fixup)(TcgVcpu *cpu, uint64_t addr, uint64_t len);
    // Optional: whether a hit of a watchpoint of the guest's own debug
    // registers (BP_CPU) applies; false: it does not fire.
    bool (*watchpoint_filter)(TcgVcpu *cpu, VcpuWatchpoint *wp);
    // The guest address of the second page of an access at ADDR that
    // crosses a page, given the page's address PAGE2 as computed: where a
    // mode of the guest wraps its addresses, the wrapped address.
    uint64_t (*pointer_wrap)(TcgVcpu *cpu, int mmu_idx, uint64_t page2, uint64_t addr);
    // Optional: the address space of an access with memory attributes
    // ATTRS (absent: the vCPU's `as`), for targets whose vCPUs have more
    // than one (x86 in SMM).
    GuestAddressSpace *(*address_space)(TcgVcpu *cpu, uint64_t attrs);
    // Optional: the vCPU's return table in its state, for targets whose
    // generated code predicts returns with one (absent: none).
    TbReturnTable *(*return_table)(TcgVcpu *cpu);
    // Block flags (TbCpuState::flags bits) whose blocks may be translated
    // position-independent (CF_PC_RELATIVE): looked up by physical page and
    // offset, so that every linear alias of the code shares them. 0: none.
    uint32_t pcrel_flags;
    // With pcrel_flags: the program counter as such blocks keep it.
    uint64_t (*get_pc)(TcgVcpu *cpu);
    void (*set_pc)(TcgVcpu *cpu, uint64_t pc);
    // Optional: true when the vCPU's state as it stands lets none of
    // REQUEST's interrupts in (masked, in a shadow, blocked), read from the
    // vCPU's own state alone: the loop then leaves them pending without the
    // big lock, and the blocks' ends that test for a request go on to the
    // next block (absent: every request goes to cpu_exec_interrupt).
    bool (*interrupts_masked)(TcgVcpu *cpu, uint32_t request);
};

// Ready-made pointer_wrap hooks: for targets whose accesses never wrap (an
// internal error if called), and for 32-bit address spaces (the second
// page's address truncated to 32 bits).
uint64_t cpu_pointer_wrap_notreached(TcgVcpu *cpu, int mmu_idx, uint64_t page2, uint64_t addr);
uint64_t cpu_pointer_wrap_uint32(TcgVcpu *cpu, int mmu_idx, uint64_t page2, uint64_t addr);


struct TcgVcpu {
    const TargetTcgOps *ops;
    void *env;  // architectural state; the TLB and budget word lie below it
    void *opaque;
    GuestAddressSpace *as;  // null: the system address space
    int cpu_index;
    int32_t exception_index;
    uint32_t interrupt_request;
    uint32_t halted;
    uint8_t exit_pending;
    bool running;  // inside guest code, for the exclusive section
    uint8_t single_step;
    uint32_t base_cflags;
    uint32_t next_block_cflags;  // (uint32_t)-1: nothing forced
    // Blocks whose flags have any of these bits are position-independent
    // (tcg_cpu_init_cflags takes them from the target's pcrel_flags when
    // tcg_pcrel_enabled()).
    uint32_t pcrel_flags;
    TbJumpCache *jump_cache;
    void *thread;  // the vCPU thread's state, when it has one
    sigjmp_buf exec_jump_buffer;
    int64_t icount_extra;
    // The vCPU's breakpoint list; the CPU base's operations reach it
    // through CPUState::breakpoint_list.
    VcpuBreakpoint *breakpoints;
    VcpuWatchpoint *watchpoints;
    VcpuWatchpoint *hit_watchpoint;
};

static inline uint32_t *tcg_vcpu_icount_decr(TcgVcpu *cpu)
{
    return (uint32_t *)((uint8_t *)cpu->env + TCG_ENV_ICOUNT_DECR_OFFSET);
}
static inline uint8_t *tcg_vcpu_io_permitted(TcgVcpu *cpu)
{
    return (uint8_t *)cpu->env + TCG_ENV_IO_PERMITTED_OFFSET;
}
// With instruction counting on (use_icount, util/icount.h) blocks carry
// CF_COUNT_INSNS and the loop stops when the vCPU's budget (icount_decr's
// low half plus icount_extra) is used up.
// Grants a budget of INSNS instructions for the next run.
void tcg_vcpu_set_budget(TcgVcpu *cpu, int64_t insns);

// With instruction counting's align option, the execution loop keeps the
// guest's clock from running ahead of real time: the largest delay (as a
// negative number of ns) and the largest advance seen, for the statistics.
extern int64_t max_delay;
extern int64_t max_advance;

// Set by the "one-insn-per-tb" option.
extern bool one_insn_per_tb;

static inline uint32_t curr_cflags(TcgVcpu *cpu)
{
    uint32_t cflags = cpu->base_cflags;
    if (cpu->single_step & SSTEP_ENABLE) {
        cflags |= CF_NO_DIRECT_CHAIN | CF_NO_INDIRECT_CHAIN | CF_DEBUG_STEP | 1;
    } else if (one_insn_per_tb) {
        cflags |= CF_NO_DIRECT_CHAIN | 1;
    } else if (yavo_loglevel_mask(CPU_LOG_TB_NOCHAIN)) {
        cflags |= CF_NO_DIRECT_CHAIN;
    }
    return cflags;
}

// The compile flags of a block with FLAGS looked up with CFLAGS: position
// independent where the vCPU translates such blocks so.
static inline uint32_t tb_key_cflags(const TcgVcpu *cpu, uint32_t cflags, uint32_t flags)
{
    return (flags & cpu->pcrel_flags) ? cflags | CF_PC_RELATIVE : cflags;
}

// Whether position-independent blocks are on: unless the environment
// variable ORVIK_TCG_PCREL is "0".
bool tcg_pcrel_enabled(void);

// A jump cache whose entries are all empty (made so at start-up, never
// written after): every probe of it misses.
extern TbJumpCache tb_jmp_cache_empty;

// Makes the jump-cache probe of generated code see what
// helper_lookup_tb_ptr would: the compile flags a cached block must have
// (curr_cflags) and, while breakpoints are set, no cache at all. The loop
// calls it before it enters generated code; whoever changes the vCPU's
// breakpoints calls it after the change.
static inline void tcg_jmp_probe_refresh(TcgVcpu *cpu)
{
    TbJumpCache *jc = cpu->jump_cache;
    void **slot = (void **)((uint8_t *)cpu->env + TCG_ENV_JMP_PROBE_OFFSET);
    void *probe = jc && !__atomic_load_n(&cpu->breakpoints, __ATOMIC_RELAXED) ? jc
                                                                             : &tb_jmp_cache_empty;
    if (jc) {
        uint64_t key = (uint64_t)curr_cflags(cpu) << 32;
        if (__builtin_expect(jc->probe_key != key || *slot != probe, 0)) {
            // Predicted returns were made under the old lookup rules.
            tb_ret_table_clear(jc);
        }
        __atomic_store_n(&jc->probe_key, key, __ATOMIC_RELAXED);
    }
    __atomic_store_n(slot, probe, __ATOMIC_RELEASE);
}

// Whether the vCPU's base compile flags have any of BITS; adding BITS.
static inline bool tcg_cflags_has(TcgVcpu *cpu, uint32_t bits)
{
    return (cpu->base_cflags & bits) != 0;
}
static inline void tcg_cflags_set(TcgVcpu *cpu, uint32_t bits)
{
    cpu->base_cflags |= bits;
}

// The vCPU running on this thread (inside cpu_exec), or null.
TcgVcpu *tcg_current_vcpu(void);

// The host return address into generated code of the device access
// (memory-mapped or port) this thread is serving, 0 when none. A device
// that asks for the caller's registers (cpu_synchronize_state) then sees
// the exact instruction pointer of the accessing instruction.
extern thread_local uintptr_t tcg_io_retaddr;

// Set while a device access synchronized the state of a position-independent
// block that then goes on running: its code counts from the program counter
// it had, which the end of the access puts back (tcg_io_put_pc_back).
extern thread_local bool tcg_io_pc_moved;
void tcg_io_pc_keep(TcgVcpu *cpu);
void tcg_io_put_pc_back(void);

// Sets tcg_io_retaddr for the duration of one device access.
struct TcgIoRetaddrScope {
    uintptr_t saved;
    explicit TcgIoRetaddrScope(uintptr_t ra) : saved(tcg_io_retaddr) { tcg_io_retaddr = ra; }
    ~TcgIoRetaddrScope()
    {
        if (tcg_io_pc_moved) {
            tcg_io_put_pc_back();
        }
        tcg_io_retaddr = saved;
    }
    TcgIoRetaddrScope(const TcgIoRetaddrScope &) = delete;
    TcgIoRetaddrScope &operator=(const TcgIoRetaddrScope &) = delete;
};

// Per-vCPU set-up and tear-down: the jump cache and the software TLB.
bool tcg_exec_realizefn(TcgVcpu *cpu);
void tcg_exec_unrealizefn(TcgVcpu *cpu);

int cpu_exec(TcgVcpu *cpu);
// Runs the current instruction alone, every other vCPU out of guest code,
// after cpu_exec answered EXCP_ATOMIC.
void cpu_exec_step_atomic(TcgVcpu *cpu);

// The exclusive section: vCPU threads bracket cpu_exec with
// cpu_exec_start/cpu_exec_end; start_exclusive returns when no vCPU runs
// guest code, and none starts until end_exclusive.
void cpu_exec_start(TcgVcpu *cpu);
void cpu_exec_end(TcgVcpu *cpu);
void start_exclusive(TcgVcpu *self);
void end_exclusive(TcgVcpu *self);
bool cpu_in_exclusive_context(TcgVcpu *cpu);
// Calls FN for every realised vCPU until it answers nonzero; returns that.
int tcg_vcpu_foreach(int (*fn)(TcgVcpu *cpu, void *opaque), void *opaque);
[[noreturn]] void cpu_loop_exit(TcgVcpu *cpu);
[[noreturn]] void cpu_loop_exit_noexc(TcgVcpu *cpu);
[[noreturn]] void cpu_loop_exit_restore(TcgVcpu *cpu, uintptr_t ra);
// The instruction at RA must run alone (EXCP_ATOMIC): leaves with the
// state restored to it. Only where other vCPUs may run (a concurrent block
// outside the exclusive section).
[[noreturn]] void cpu_loop_exit_atomic(TcgVcpu *cpu, uintptr_t ra);
// Asks the vCPU to leave guest code at the next block entry.
void tcg_kick_vcpu_thread(TcgVcpu *cpu);
// Sets interrupt request bits and makes the running code leave.
void tcg_handle_interrupt(TcgVcpu *cpu, uint32_t mask);

// Set when the code buffer filled up while other vCPUs could run blocks;
// the vCPU threads flush with every vCPU stopped and clear it.
extern bool tb_flush_queued;
// Asks for a flush of every block, to run with every vCPU stopped, tagged
// with the current flush count (nothing without the translating
// accelerator); do_tb_flush flushes only while the count still equals the
// tag, so vCPUs that ran out of space together flush once.
void queue_tb_flush(TcgVcpu *cpu);
void do_tb_flush(TcgVcpu *cpu, uint32_t tag);
// The tag of the queued flush.
uint32_t tb_flush_queued_tag(void);
// The block this thread is translating (its pages are locked), or null.
extern thread_local TranslatedBlock *tb_in_construction;

// Indirect jumps of generated code: the host code of the block for the
// current guest state, or the common epilogue (back to the loop).
const void *helper_lookup_tb_ptr(void *env);
// The same after an instruction that may have unmasked interrupts or
// changed the mode (STI, POPF, IRET, SYSCALL, SYSRET ...): with any
// interrupt request pending it goes back to the loop, which takes it;
// a request made after the test stops the next block at its entry check.
const void *helper_lookup_tb_ptr_unrequested(void *env);

// Block translation (the returned block is published unless its code is
// outside RAM).
TranslatedBlock *tb_gen_code(TcgVcpu *cpu, const TbCpuState *key);
// The same with the code's physical address and host pointer that the
// caller's lookup just took from get_page_addr_code_hostp for KEY's pc.
TranslatedBlock *tb_gen_code_at(TcgVcpu *cpu, const TbCpuState *key, uint64_t phys_pc,
                                void *host_pc);
// Physical address of the code at ADDR (TB_PAGE_NONE outside RAM) and its
// host pointer; may raise the guest's fault. GLOBAL (if given): whether
// the translation is global, one that an address-space switch keeps.
uint64_t get_page_addr_code_hostp(TcgVcpu *cpu, uint64_t addr, void **hostp,
                                  bool *global = nullptr);
bool cpu_restore_state(TcgVcpu *cpu, uintptr_t host_pc);
// The unwind words of the instruction at HOST_PC in generated code,
// without changing the vCPU's state; false outside generated code.
bool cpu_unwind_state_data(TcgVcpu *cpu, uintptr_t host_pc, uint64_t *data);
void cpu_restore_state_from_tb(TcgVcpu *cpu, TranslatedBlock *tb, uintptr_t host_pc);
// An I/O access where the block does not permit one: the next block holds
// just that instruction. Never returns.
[[noreturn]] void cpu_io_recompile(TcgVcpu *cpu, uintptr_t ra);
int cpu_unwind_data_from_tb(const TranslatedBlock *tb, uintptr_t host_pc, uint64_t *data);

// Unwind rows: signed LEB128.
uint8_t *encode_sleb128(uint8_t *p, int64_t val);
// One unwind row: the three word deltas and the code offset delta (two's
// complement), each as encode_sleb128 writes it.
inline uint8_t *encode_unwind_row(uint8_t *p, uint64_t d0, uint64_t d1, uint64_t d2, uint64_t d3)
{
    // Mostly every delta lies in [-64, 64): the row is then four bytes.
    if (((d0 + 64) | (d1 + 64) | (d2 + 64) | (d3 + 64)) < 128) {
        p[0] = (uint8_t)(d0 & 0x7f);
        p[1] = (uint8_t)(d1 & 0x7f);
        p[2] = (uint8_t)(d2 & 0x7f);
        p[3] = (uint8_t)(d3 & 0x7f);
        return p + 4;
    }
    p = encode_sleb128(p, (int64_t)d0);
    p = encode_sleb128(p, (int64_t)d1);
    p = encode_sleb128(p, (int64_t)d2);
    return encode_sleb128(p, (int64_t)d3);
}
int64_t decode_sleb128(const uint8_t **pp);

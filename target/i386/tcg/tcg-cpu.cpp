// The x86 vCPU's hooks for the translating runtime: the block key, EIP and
// lazy-flags restoration, entering and leaving the execution loop, the MMU
// index, and the operations record.
#include <stdlib.h>
#include <string.h>

#include "accel/tcg/cpu-exec.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-tcg.h"
#include "target/i386/tcg/translate.h"
#include "util/cutils.h"

// Supplies the callbacks through which the translating runtime reads and repairs x86 state. The
// flags, CS base and PC in a block's key are rebuilt from the vCPU state, and the same values
// later turn a block's PC back into EIP. While translated code runs, the arithmetic flags and
// direction live outside eflags: the enter hook splits them out and the exit hook merges them
// back, so the two must be paired.
static X86CpuArchState *env_of(TcgVcpu *cpu)
{
    return (X86CpuArchState *)cpu->env;
}

bool x86_key_fold_ss32(void)
{
    static const bool on = env_switch("ORVIK_TCG_KEY_SS", true);
    return on;
}

void x86_get_tb_cpu_state(TcgVcpu *cpu, TbCpuState *key)
{
    X86CpuArchState *env = env_of(cpu);
    // gen_jmp_cache_probe applies the same mask at run time, so the two must change together or
    // its flag comparison stops matching the keys.
    key->flags = env->hflags | (uint32_t)(env->eflags & 0x73100);
    if (env->hflags & HF_CS64_MASK) {
        if (x86_key_fold_ss32()) {
            key->flags |= HF_SS32_MASK;
        }
        key->cs_base = 0;
        key->pc = env->eip;
    } else {
        key->cs_base = (uint32_t)env->segs[R_CS].base;
        // The sum wraps at 4 GiB: EIP 0xfffffff0 with base 0x20 gives PC 0x10.
        key->pc = (uint32_t)(env->eip + key->cs_base);
    }
    key->cflags = 0;
}

void x86_cpu_synchronize_from_tb(TcgVcpu *cpu, const TranslatedBlock *tb)
{
    // Such a block updates EIP in the state with its own ops, so tb->pc is not needed here.
    if (tb->cflags & CF_PC_RELATIVE) {
        return;
    }
    X86CpuArchState *env = env_of(cpu);
    if (tb->flags & HF_CS64_MASK) {
        env->eip = tb->pc;
    } else {
        env->eip = (uint32_t)(tb->pc - tb->cs_base);
    }
}

void x86_restore_state_to_opc(TcgVcpu *cpu, const TranslatedBlock *tb, const uint64_t *data)
{
    X86CpuArchState *env = env_of(cpu);
    uint64_t addr = data[0];
    if (tb->cflags & CF_PC_RELATIVE) {
        // A position-independent block records just the offset within the page; the page comes
        // from the run-time EIP, which i386_tr_insn_start moves when the block crosses onto its
        // second page.
        addr |= (tb->cs_base + env->eip) & TARGET_PAGE_MASK;
    }
    if (tb->flags & HF_CS64_MASK) {
        env->eip = addr;
    } else {
        env->eip = (uint32_t)(addr - tb->cs_base);
    }
    // A dynamic kind was unknown at translation time, so the value already in the state stands.
    if ((int32_t)data[1] != CC_OP_DYNAMIC) {
        env->cc_op = (uint32_t)data[1];
    }
}

void x86_cpu_exec_enter(TcgVcpu *cpu)
{
    X86CpuArchState *env = env_of(cpu);
    // Both reads of eflags must precede the clearing below, which drops these bits.
    env->cc_src = env->eflags & CC_ALL_FLAGS;
    env->direction_step = (env->eflags & DF_MASK) ? -1 : 1;
    env->cc_op = CC_OP_EFLAGS;
    env->eflags &= ~(uint64_t)(DF_MASK | CC_ALL_FLAGS);
}

void x86_cpu_exec_exit(TcgVcpu *cpu)
{
    X86CpuArchState *env = env_of(cpu);
    env->eflags = cpu_compute_eflags(env);
}

int x86_mmu_index_pl(X86CpuArchState *env, unsigned pl)
{
    // Results: user 2 or 3, SMAP-checked supervisor 0 or 1, unchecked supervisor 4 or 5; the odd
    // one is for code outside 64-bit mode.
    int low = (env->hflags & HF_CS64_MASK) ? 0 : 1;
    if (pl == 3) {
        return 2 + low;
    }
    if (env->hflags & HF_SMAP_MASK) {
        return ((env->eflags & AC_MASK) ? 4 : 0) + low;
    }
    return 4 + low;
}

int x86_cpu_mmu_index(TcgVcpu *cpu, bool)
{
    X86CpuArchState *env = env_of(cpu);
    return x86_mmu_index_pl(env, env->hflags & HF_CPL_MASK);
}

bool x86_debug_check_breakpoint(TcgVcpu *cpu)
{
    return !(env_of(cpu)->eflags & RF_MASK);
}

uint64_t x86_pointer_wrap(TcgVcpu *cpu, int, uint64_t page2, uint64_t)
{
    // Outside 64-bit mode 0x100000004 wraps to 4.
    return (env_of(cpu)->hflags & HF_CS64_MASK) ? page2 : (uint32_t)page2;
}

// The interrupt and halt hooks are the system helpers'; until they are
// linked in, the record leaves those slots empty.
__attribute__((weak)) void x86_cpu_do_interrupt(TcgVcpu *cpu);
__attribute__((weak)) bool x86_cpu_exec_interrupt(TcgVcpu *cpu, uint32_t request);
__attribute__((weak)) bool x86_cpu_exec_halt(TcgVcpu *cpu);
__attribute__((weak)) void x86_cpu_exec_reset(TcgVcpu *cpu);
__attribute__((weak)) void breakpoint_handler(TcgVcpu *cpu);
__attribute__((weak)) bool x86_need_replay_interrupt(uint32_t interrupt_request);

static_assert(sizeof(TbReturnTable) == sizeof(X86CpuArchState::ret_table) &&
                  alignof(TbReturnTable) <= 16,
              "the return table fills its place in the state");

static TbReturnTable *x86_return_table(TcgVcpu *cpu)
{
    return (TbReturnTable *)env_of(cpu)->ret_table;
}

// Entries are positional, so their order must follow the declaration of TargetTcgOps.
const TargetTcgOps x86_tcg_ops = {
    tcg_x86_init,
    x86_translate_code,
    x86_get_tb_cpu_state,
    x86_cpu_synchronize_from_tb,
    x86_restore_state_to_opc,
    x86_cpu_exec_halt,
    x86_cpu_exec_interrupt,
    x86_cpu_exec_reset,
    x86_cpu_do_interrupt,
    x86_cpu_exec_enter,
    x86_cpu_exec_exit,
    x86_cpu_mmu_index,
    breakpoint_handler,
    x86_debug_check_breakpoint,
    x86_need_replay_interrupt,
    nullptr,  // watchpoint_address_fixup
    nullptr,  // watchpoint_filter
    x86_pointer_wrap,
    nullptr,  // address_space
    x86_return_table,
};

// The hardware task switch: through a TSS descriptor or a task gate, by
// jump, call (also interrupt task gates) or the nested-task return.
#include <assert.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "target/i386/tcg/system/access.h"
#include "target/i386/tcg/system/sys-bits.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/tcg/system/sys-insn.h"

using namespace sysbits;

namespace {

// Performs a hardware task switch in one pass. switch_tss_ra finds and checks the target TSS,
// probes the memory of both TSSs, saves the outgoing registers, reads the incoming ones into
// locals, then replaces the task register, page tables, general registers and segments. A TSS that
// fails its checks faults in the old task; once the task register has changed, faults belong to
// the new one. The LDT is loaded before the segments because their selectors may point into it.
constexpr uint64_t CR0_TS = 1u << 3;

// Checks one descriptor of the new task, then loads it. A failed check raises with the selector,
// less its RPL, as error code. The caller must already have put the selector in the segment cache,
// since a null one returns here without loading anything.
void tss_load_seg(X86CpuArchState *env, int seg_reg, uint32_t selector, int cpl, uintptr_t ra)
{
    if ((selector & 0xfffc) == 0) {
        // A null selector is allowed for the data registers only.
        if (seg_reg == R_SS || seg_reg == R_CS) {
            raise_exception_err_ra(env, EXCP0A_TSS, 0, ra);
        }
        return;
    }
    uint32_t e1, e2;
    if (!fetch_descriptor(env, selector, &e1, &e2, ra)) {
        raise_exception_err_ra(env, EXCP0A_TSS, selector & 0xfffc, ra);
    }
    if (!(e2 & DESC_S)) {
        raise_exception_err_ra(env, EXCP0A_TSS, selector & 0xfffc, ra);
    }
    int rpl = selector & 3;
    int dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    if (seg_reg == R_CS) {
        if (!(e2 & DESC_CS) || dpl != rpl) {
            raise_exception_err_ra(env, EXCP0A_TSS, selector & 0xfffc, ra);
        }
    } else if (seg_reg == R_SS) {
        if ((e2 & DESC_CS) || !(e2 & DESC_W) || dpl != cpl || rpl != cpl) {
            raise_exception_err_ra(env, EXCP0A_TSS, selector & 0xfffc, ra);
        }
    } else {
        if ((e2 & DESC_CS) && !(e2 & DESC_R)) {
            raise_exception_err_ra(env, EXCP0A_TSS, selector & 0xfffc, ra);
        }
        bool conforming_code = (e2 & DESC_CS) && (e2 & DESC_C);
        // For example, cpl 3 with selector 0x13 and DPL 0 fails, as 0 < 3, and the error code is
        // 0x10.
        if (!conforming_code && (dpl < cpl || dpl < rpl)) {
            raise_exception_err_ra(env, EXCP0A_TSS, selector & 0xfffc, ra);
        }
    }
    if (!(e2 & DESC_P)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, selector & 0xfffc, ra);
    }
    load_segment_cache(env, seg_reg, selector, get_seg_base(e1, e2), get_seg_limit(e1, e2), e2);
}

// Changes the busy bit in the GDT and leaves the cached env->tr alone. For selector 0x28 the word
// rewritten is at gdt.base + 0x2c. The kernel MMU index is used whatever the CPL of the task.
void tss_set_busy(X86CpuArchState *env, uint32_t tss_selector, bool value, uintptr_t ra)
{
    uint64_t ptr = env->gdt.base + (tss_selector & ~7u);
    int idx = sys_mmu_index_kernel(env);
    uint32_t e2 = (uint32_t)helper_ldul_mmu(env, ptr + 4, make_memop_idx(2, idx), ra);
    if (value) {
        e2 |= DESC_R;  // the busy bit
    } else {
        e2 &= ~DESC_R;
    }
    helper_stl_mmu(env, ptr + 4, e2, make_memop_idx(2, idx), ra);
}

// Translations cached under the old page tables would outlive the change of root, so they are
// flushed when paging is on.
void load_cr3(X86CpuArchState *env, uint64_t cr3)
{
    env->cr[3] = cr3;
    if (env->cr[0] & CR0_PG) {
        TcgVcpu *cpu = x86_sys_tcg(env);
        tlb_flush(env_tlb(env), cpu->jump_cache);
    }
}

}  // namespace

// The caller passes e1 and e2 already fetched and must know that they hold a task gate or a TSS:
// the direct path tests presence, limit and busy state, not the kind. next_eip is where the old
// task will resume.
void switch_tss_ra(X86CpuArchState *env, int tss_selector, uint32_t e1, uint32_t e2, int source,
                   uint64_t next_eip, bool has_error_code, int error_code, uintptr_t retaddr)
{
    // Five bits take in the S bit too, so a code or data segment of type 5 reads as 0x15 and is
    // not taken for a gate.
    int type = (e2 >> DESC_TYPE_SHIFT) & 0x1f;
    if (type == 5) {
        // Task gate: the TSS it names.
        if (!(e2 & DESC_P)) {
            raise_exception_err_ra(env, EXCP0B_NOSEG, tss_selector & 0xfffc, retaddr);
        }
        tss_selector = e1 >> 16;
        if (tss_selector & 4) {
            raise_exception_err_ra(env, EXCP0A_TSS, tss_selector & 0xfffc, retaddr);
        }
        if (!fetch_descriptor(env, (uint32_t)tss_selector, &e1, &e2, retaddr)) {
            raise_exception_err_ra(env, EXCP0D_GPF, tss_selector & 0xfffc, retaddr);
        }
        if (e2 & DESC_S) {
            raise_exception_err_ra(env, EXCP0D_GPF, tss_selector & 0xfffc, retaddr);
        }
        type = (e2 >> DESC_TYPE_SHIFT) & 0xf;
        // Accepts 1 and 9, the available 16-bit and 32-bit TSS; the busy types 3 and 11 both give
        // 3 here and are refused.
        if ((type & 7) != 1) {
            raise_exception_err_ra(env, EXCP0D_GPF, tss_selector & 0xfffc, retaddr);
        }
    }
    if (!(e2 & DESC_P)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, tss_selector & 0xfffc, retaddr);
    }
    type = (e2 >> DESC_TYPE_SHIFT) & 0xf;
    // The last offset the switch needs: 104 bytes for a 32-bit TSS, 44 for a 16-bit one.
    uint32_t tss_limit_max = (type & 8) ? 103 : 43;
    uint32_t tss_limit = get_seg_limit(e1, e2);
    uint64_t tss_base = get_seg_base(e1, e2);
    if ((tss_selector & 4) != 0 || tss_limit < tss_limit_max) {
        raise_exception_err_ra(env, EXCP0A_TSS, tss_selector & 0xfffc, retaddr);
    }
    bool busy = type & 2;
    // A return must go to a task that is still busy, a jump or call to one that is not, so no task
    // is entered twice.
    if (busy != (source == SWITCH_TSS_IRET)) {
        raise_exception_err_ra(env, EXCP0A_TSS, tss_selector & 0xfffc, retaddr);
    }
    bool new32 = type & 8;
    int old_type = (env->tr.flags >> DESC_TYPE_SHIFT) & 0xf;
    bool old32 = old_type & 8;
    uint32_t old_tss_limit_max = old32 ? 103 : 43;

    // Probe everything first: no state changes once a fault is possible.
    int kidx = sys_mmu_index_kernel(env);
    X86Access old_ac, new_ac;
    access_prepare_mmu(&old_ac, env, env->tr.base, old_tss_limit_max + 1, MMU_DATA_STORE, kidx,
                       retaddr);
    if (source == SWITCH_TSS_CALL) {
        X86Access link_ac;
        // link_ac exists for its probe alone. new_ac covers loads, so without this a read-only
        // page would first fault at the back link, after the old task was saved.
        access_prepare_mmu(&link_ac, env, tss_base, 2, MMU_DATA_STORE, kidx, retaddr);
    }
    access_prepare_mmu(&new_ac, env, tss_base, tss_limit_max + 1, MMU_DATA_LOAD, kidx, retaddr);

    // Save the current task.
    uint32_t old_eflags = sys_compute_eflags(env);
    if (old32) {
        access_stl(&old_ac, env->tr.base + 0x20, (uint32_t)next_eip);
        access_stl(&old_ac, env->tr.base + 0x24, old_eflags);
        for (int i = 0; i < 8; i++) {
            access_stl(&old_ac, env->tr.base + 0x28 + i * 4, (uint32_t)env->regs[i]);
        }
        for (int i = 0; i < 6; i++) {
            access_stw(&old_ac, env->tr.base + 0x48 + i * 4, (uint16_t)env->segs[i].selector);
        }
    } else {
        access_stw(&old_ac, env->tr.base + 0x0e, (uint16_t)next_eip);
        access_stw(&old_ac, env->tr.base + 0x10, (uint16_t)old_eflags);
        for (int i = 0; i < 8; i++) {
            access_stw(&old_ac, env->tr.base + 0x12 + i * 2, (uint16_t)env->regs[i]);
        }
        for (int i = 0; i < 4; i++) {
            access_stw(&old_ac, env->tr.base + 0x22 + i * 2, (uint16_t)env->segs[i].selector);
        }
    }

    // Read the new task.
    uint32_t new_cr3 = 0, new_eip, new_eflags, new_regs[8], new_segs[6], new_ldt;
    uint32_t new_trap = 0;
    // The values go to locals because new_ac was prepared under the old page tables, which
    // load_cr3 may replace.
    if (new32) {
        new_cr3 = access_ldl(&new_ac, tss_base + 0x1c);
        new_eip = access_ldl(&new_ac, tss_base + 0x20);
        new_eflags = access_ldl(&new_ac, tss_base + 0x24);
        for (int i = 0; i < 8; i++) {
            new_regs[i] = access_ldl(&new_ac, tss_base + 0x28 + i * 4);
        }
        for (int i = 0; i < 6; i++) {
            new_segs[i] = access_ldw(&new_ac, tss_base + 0x48 + i * 4);
        }
        new_ldt = access_ldw(&new_ac, tss_base + 0x60);
        new_trap = access_ldw(&new_ac, tss_base + 0x64) & 1;
    } else {
        new_eip = access_ldw(&new_ac, tss_base + 0x0e);
        new_eflags = access_ldw(&new_ac, tss_base + 0x10);
        for (int i = 0; i < 8; i++) {
            new_regs[i] = access_ldw(&new_ac, tss_base + 0x12 + i * 2);
        }
        for (int i = 0; i < 4; i++) {
            new_segs[i] = access_ldw(&new_ac, tss_base + 0x22 + i * 2);
        }
        new_ldt = access_ldw(&new_ac, tss_base + 0x2a);
        new_segs[R_FS] = 0;
        new_segs[R_GS] = 0;
    }

    if (source == SWITCH_TSS_CALL) {
        // The back link: the old selector goes in the first word of the new TSS, and NT marks the
        // new task as nested so that its IRET can return.
        helper_stw_mmu(env, tss_base, env->tr.selector, make_memop_idx(1, kidx), retaddr);
        new_eflags |= NT_MASK;
    }
    // Must run before env->tr is overwritten. A jump frees the old task and marks the new one, a
    // call leaves both busy, and a return frees the old one and finds the new one already marked.
    if (source == SWITCH_TSS_JMP || source == SWITCH_TSS_IRET) {
        tss_set_busy(env, env->tr.selector, false, retaddr);
    }
    if (source == SWITCH_TSS_IRET) {
        // The flags were saved above with NT still set, so the image is written again without it.
        old_eflags &= ~(uint32_t)NT_MASK;
        if (old32) {
            access_stl(&old_ac, env->tr.base + 0x24, old_eflags);
        } else {
            access_stw(&old_ac, env->tr.base + 0x10, (uint16_t)old_eflags);
        }
    }
    if (source == SWITCH_TSS_JMP || source == SWITCH_TSS_CALL) {
        tss_set_busy(env, (uint32_t)tss_selector, true, retaddr);
    }

    // The new task register keeps the available type.
    env->tr.selector = (uint32_t)tss_selector;
    env->tr.base = tss_base;
    env->tr.limit = tss_limit;
    // On a return e2 has the busy bit set, so type 0xb becomes 9 here; helper_check_io accepts no
    // type but 9.
    env->tr.flags = e2 & ~DESC_R;
    env->cr[0] |= CR0_TS;
    env->hflags |= HF_TS_MASK;

    if (new32) {
        if (env->cr[0] & CR0_PG) {
            load_cr3(env, new_cr3);
        }
        env->eip = new_eip;
        sys_load_eflags(env, new_eflags, 0x277300);
        for (int i = 0; i < 8; i++) {
            env->regs[i] = new_regs[i];
        }
    } else {
        env->eip = new_eip;
        sys_load_eflags(env, new_eflags, 0x7300);
        for (int i = 0; i < 8; i++) {
            // A 16-bit TSS restores the low halves: 0x12345678 with a saved 0xabcd gives
            // 0x1234abcd.
            env->regs[i] = (env->regs[i] & 0xffff0000u) | (new_regs[i] & 0xffff);
        }
    }

    if (new_eflags & VM_MASK) {
        for (int i = 0; i < 6; i++) {
            // Virtual-8086 segments need no descriptor: selector 0x1234 gives base 0x12340.
            load_segment_cache(env, i, new_segs[i], (uint64_t)new_segs[i] << 4, 0xffff, 0xf300);
        }
    } else {
        // CPL is 0 until SS is loaded.
        for (int i = 0; i < 6; i++) {
            // Empty caches replace the old task's segments, so a fault during the loads below does
            // not run on them, and null selectors need no further work.
            load_segment_cache(env, i, new_segs[i], 0, 0, 0);
        }
    }

    env->ldt.selector = new_ldt & ~4u;
    env->ldt.base = 0;
    env->ldt.limit = 0;
    env->ldt.flags = 0;
    if (new_ldt & 4) {
        raise_exception_err_ra(env, EXCP0A_TSS, new_ldt & 0xfffc, retaddr);
    }
    if ((new_ldt & 0xfffc) != 0) {
        uint32_t index = new_ldt & ~7u;
        // All eight bytes must lie inside the GDT: index 0x28 needs a limit of at least 0x2f.
        if ((uint64_t)index + 7 > env->gdt.limit) {
            raise_exception_err_ra(env, EXCP0A_TSS, new_ldt & 0xfffc, retaddr);
        }
        uint64_t ptr = env->gdt.base + index;
        uint32_t l1 = (uint32_t)helper_ldul_mmu(env, ptr, make_memop_idx(2, kidx), retaddr);
        uint32_t l2 = (uint32_t)helper_ldul_mmu(env, ptr + 4, make_memop_idx(2, kidx), retaddr);
        if ((l2 & DESC_S) || ((l2 >> DESC_TYPE_SHIFT) & 0xf) != 2) {
            raise_exception_err_ra(env, EXCP0A_TSS, new_ldt & 0xfffc, retaddr);
        }
        if (!(l2 & DESC_P)) {
            raise_exception_err_ra(env, EXCP0A_TSS, new_ldt & 0xfffc, retaddr);
        }
        env->ldt.base = get_seg_base(l1, l2);
        env->ldt.limit = get_seg_limit(l1, l2);
        env->ldt.flags = l2;
    }

    if (!(new_eflags & VM_MASK)) {
        int cpl = new_segs[R_CS] & 3;
        tss_load_seg(env, R_CS, new_segs[R_CS], cpl, retaddr);
        tss_load_seg(env, R_SS, new_segs[R_SS], cpl, retaddr);
        tss_load_seg(env, R_ES, new_segs[R_ES], cpl, retaddr);
        tss_load_seg(env, R_DS, new_segs[R_DS], cpl, retaddr);
        tss_load_seg(env, R_FS, new_segs[R_FS], cpl, retaddr);
        tss_load_seg(env, R_GS, new_segs[R_GS], cpl, retaddr);
    }

    if (new_eip > env->segs[R_CS].limit) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, retaddr);
    }

    // Local breakpoints end with the old task.
    if (env->dr[7] & 0x55) {
        // 0x55 covers bits 0, 2, 4 and 6. For example 0x403 becomes 0x402: the global enable in
        // bit 1 stays.
        cpu_x86_update_dr7(env, (uint32_t)env->dr[7] & ~0x55u);
    }

    if (has_error_code) {
        // The format of the new TSS sets the size of the push, but the B bit of SS sets the width
        // of the stack pointer.
        uint32_t mask = (env->segs[R_SS].flags & DESC_B) ? 0xffffffffu : 0xffff;
        uint64_t esp = env->regs[R_ESP];
        int idx = sys_mmu_index_pl(env, env->hflags & HF_CPL_MASK);
        if (new32) {
            esp -= 4;
            helper_stl_mmu(env, env->segs[R_SS].base + (esp & mask), (uint32_t)error_code,
                           make_memop_idx(2, idx), retaddr);
        } else {
            esp -= 2;
            helper_stw_mmu(env, env->segs[R_SS].base + (esp & mask), (uint32_t)error_code,
                           make_memop_idx(1, idx), retaddr);
        }
        // ESP is written after the store, so a fault in the push leaves it unchanged. On a 16-bit
        // stack with ESP 0x12340000, a 4-byte push lands at offset 0xfffc and ESP becomes
        // 0x1234fffc.
        if (mask == 0xffff) {
            env->regs[R_ESP] = (env->regs[R_ESP] & ~0xffffull) | (esp & 0xffff);
        } else {
            env->regs[R_ESP] = (uint32_t)esp;
        }
    }

    // Raised last, so that the debug handler finds the new task complete, with any error code
    // already pushed.
    if (new_trap) {
        env->dr[6] |= 0x8000;
        raise_exception_ra(env, EXCP01_DB, retaddr);
    }
}

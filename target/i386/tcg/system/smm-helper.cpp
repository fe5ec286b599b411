// System management mode: entry through an SMI (the state-save area at the
// top of SMRAM in the 64- or 32-bit format) and RSM.
#include <glib.h>

#include <initializer_list>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"

#include "target/i386/cpu-control.h"
#include "target/i386/cpu-dump.h"
#include "target/i386/cpu-features.h"
#include "target/i386/tcg/system/sys-bits.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/tcg/system/sys-insn.h"
#include "target/i386/x86-cpu.h"
#include "util/log.h"

using namespace sysbits;

namespace {

// Moves the CPU into and out of system management mode by spilling its registers to a save area in
// guest memory and reading them back. do_smm_enter writes the area and then builds the handler's
// starting state; helper_rsm reads the same offsets and ends the mode. Both work from smbase +
// 0x8000 and pick the layout with has_long_mode, so an offset changed on one side has to change on
// the other. HF_SMM_MASK, the NMI bits in hflags2 and smbase carry the mode from entry to return.
constexpr uint32_t SMM_REVISION_ID = 0x00020000;
// ORed into the revision for the 64-bit layout, giving 0x20064; the 32-bit layout stores plain
// 0x20000.
constexpr uint32_t SMM_REVISION_LM = 0x64;
// SMM_REVISION_ID already contains this bit, so helper_rsm reloads smbase unless the handler has
// cleared the bit in the save area.
constexpr uint32_t SMM_RELOCATION = 0x20000;

// The CPUID bit tells what the CPU model offers, not the mode it is in, so a 64-bit capable CPU
// uses the 64-bit layout even when the SMI arrives in 32-bit code.
bool has_long_mode(X86CpuArchState *env)
{
    return x86_sys_feature(env, 0x80000001, 0, CPUID_REG_EDX) & (1u << 29);
}

// Packs cached descriptor flags into an attribute word. The gap in the mask drops limit bits
// 19:16, as the limit has a field of its own: 0x00cf9300 becomes 0xc093.
uint32_t seg_attr(uint32_t flags)
{
    return (flags >> 8) & 0xf0ff;
}

// Inverse of seg_attr for the bits it keeps: 0xc093 becomes 0x00c09300. The mask also discards
// anything above bit 15 of a word read as 32 bits.
uint32_t attr_flags(uint32_t attr)
{
    return (attr << 8) & 0xf0ff00;
}

void log_state(X86CpuArchState *env, const char *what)
{
    // Leaves before the dump is built, so a run without interrupt logging does not pay for it.
    if (!yavo_loglevel_mask(CPU_LOG_INT)) {
        return;
    }
    yavo_log("%s", what);
    GString *s = g_string_new(nullptr);
    x86_cpu_dump_state(env, false, s, CPU_DUMP_CCOP);
    yavo_log("%s", s->str);
    g_string_free(s, true);
}

// Pages filled in one world must not serve the other: SMM accesses go to
// the SMM view (SMRAM), the others to system memory.
void flush_for_smm_change(X86CpuArchState *env)
{
    tlb_flush(env_tlb(env), x86_sys_tcg(env)->jump_cache);
}

// The 0xffff0ff0 bits of DR6 are forced to one whatever the save area holds, so a stored 0 comes
// back as 0xffff0ff0.
void load_dr6_dr7(X86CpuArchState *env, uint32_t dr6, uint32_t dr7)
{
    env->dr[6] = (uint64_t)dr6 | 0xffff0ff0u;
    cpu_x86_update_dr7(env, dr7);
}

}  // namespace

// Marks the CPU as in SMM, saves the interrupted state, then loads the handler's. The save must
// finish first, because the second half overwrites the EFER, control registers, flags and segments
// that the area has to hold.
void do_smm_enter(X86CpuArchState *env)
{
    X86Vcpu *cpu = x86_sys_cpu(env);
    log_state(env, "SMM: enter\n");

    env->msr_smi_count++;
    env->hflags |= HF_SMM_MASK;
    // NMIs are blocked on entry. If they were blocked already, the extra bit tells helper_rsm to
    // leave that block in place.
    if (env->hflags2 & HF2_NMI_MASK) {
        env->hflags2 |= HF2_SMM_INSIDE_NMI_MASK;
    } else {
        env->hflags2 |= HF2_NMI_MASK;
    }

    // With smbase 0x30000 this is 0x38000, and the revision field at offset 0x7efc lands at
    // 0x3fefc.
    uint64_t sm_state = (uint64_t)env->smbase + 0x8000;
    if (has_long_mode(env)) {
        for (int i = 0; i < 6; i++) {
            SegmentCache *dt = &env->segs[i];
            uint64_t offset = 0x7e00 + i * 16;
            sys_stw_phys(env, sm_state + offset, dt->selector);
            sys_stw_phys(env, sm_state + offset + 2, seg_attr(dt->flags));
            sys_stl_phys(env, sm_state + offset + 4, dt->limit);
            sys_stq_phys(env, sm_state + offset + 8, dt->base);
        }
        sys_stl_phys(env, sm_state + 0x7e64, env->gdt.limit);
        sys_stq_phys(env, sm_state + 0x7e68, env->gdt.base);
        sys_stw_phys(env, sm_state + 0x7e70, env->ldt.selector);
        sys_stw_phys(env, sm_state + 0x7e72, seg_attr(env->ldt.flags));
        sys_stl_phys(env, sm_state + 0x7e74, env->ldt.limit);
        sys_stq_phys(env, sm_state + 0x7e78, env->ldt.base);
        sys_stl_phys(env, sm_state + 0x7e84, env->idt.limit);
        sys_stq_phys(env, sm_state + 0x7e88, env->idt.base);
        sys_stw_phys(env, sm_state + 0x7e90, env->tr.selector);
        sys_stw_phys(env, sm_state + 0x7e92, seg_attr(env->tr.flags));
        sys_stl_phys(env, sm_state + 0x7e94, env->tr.limit);
        sys_stq_phys(env, sm_state + 0x7e98, env->tr.base);
        sys_stq_phys(env, sm_state + 0x7ed0, env->efer);
        // Registers run downwards from 0x7ff8, register 15 ending up at 0x7f80, right above EIP.
        // The loop at the end of this branch stores 0 to 7 by the same formula.
        for (int i = 8; i < 16; i++) {
            sys_stq_phys(env, sm_state + 0x7ff8 - i * 8, env->regs[i]);
        }
        sys_stq_phys(env, sm_state + 0x7f78, env->eip);
        sys_stl_phys(env, sm_state + 0x7f70, sys_compute_eflags(env));
        sys_stl_phys(env, sm_state + 0x7f68, (uint32_t)env->dr[6]);
        sys_stl_phys(env, sm_state + 0x7f60, (uint32_t)env->dr[7]);
        sys_stl_phys(env, sm_state + 0x7f48, (uint32_t)env->cr[4]);
        sys_stq_phys(env, sm_state + 0x7f50, env->cr[3]);
        sys_stl_phys(env, sm_state + 0x7f58, (uint32_t)env->cr[0]);
        sys_stl_phys(env, sm_state + 0x7efc, SMM_REVISION_ID | SMM_REVISION_LM);
        sys_stl_phys(env, sm_state + 0x7f00, env->smbase);
        for (int i = 0; i < 8; i++) {
            sys_stq_phys(env, sm_state + 0x7ff8 - i * 8, env->regs[i]);
        }
    } else {
        sys_stl_phys(env, sm_state + 0x7ffc, (uint32_t)env->cr[0]);
        sys_stl_phys(env, sm_state + 0x7ff8, (uint32_t)env->cr[3]);
        sys_stl_phys(env, sm_state + 0x7ff4, sys_compute_eflags(env));
        sys_stl_phys(env, sm_state + 0x7ff0, (uint32_t)env->eip);
        // Here the registers run upwards: register 0 at 0x7fd0, register 7 at 0x7fec, just below
        // EIP at 0x7ff0.
        for (int i = 0; i < 8; i++) {
            sys_stl_phys(env, sm_state + 0x7fd0 + i * 4, (uint32_t)env->regs[i]);
        }
        sys_stl_phys(env, sm_state + 0x7fcc, (uint32_t)env->dr[6]);
        sys_stl_phys(env, sm_state + 0x7fc8, (uint32_t)env->dr[7]);
        sys_stl_phys(env, sm_state + 0x7fc4, env->tr.selector);
        sys_stl_phys(env, sm_state + 0x7f64, (uint32_t)env->tr.base);
        sys_stl_phys(env, sm_state + 0x7f60, env->tr.limit);
        sys_stl_phys(env, sm_state + 0x7f5c, seg_attr(env->tr.flags));
        sys_stl_phys(env, sm_state + 0x7fc0, env->ldt.selector);
        sys_stl_phys(env, sm_state + 0x7f80, (uint32_t)env->ldt.base);
        sys_stl_phys(env, sm_state + 0x7f7c, env->ldt.limit);
        sys_stl_phys(env, sm_state + 0x7f78, seg_attr(env->ldt.flags));
        sys_stl_phys(env, sm_state + 0x7f74, (uint32_t)env->gdt.base);
        sys_stl_phys(env, sm_state + 0x7f70, env->gdt.limit);
        sys_stl_phys(env, sm_state + 0x7f58, (uint32_t)env->idt.base);
        sys_stl_phys(env, sm_state + 0x7f54, env->idt.limit);
        for (int i = 0; i < 6; i++) {
            SegmentCache *dt = &env->segs[i];
            // The 12-byte records sit in two blocks: 0 to 2 from 0x7f84, 3 to 5 from 0x7f2c. The
            // selectors have their own array at 0x7fa8, where the first block ends.
            uint64_t offset = i < 3 ? 0x7f84 + i * 12 : 0x7f2c + (i - 3) * 12;
            sys_stl_phys(env, sm_state + 0x7fa8 + i * 4, dt->selector);
            sys_stl_phys(env, sm_state + offset + 8, (uint32_t)dt->base);
            sys_stl_phys(env, sm_state + offset + 4, dt->limit);
            sys_stl_phys(env, sm_state + offset, seg_attr(dt->flags));
        }
        sys_stl_phys(env, sm_state + 0x7f14, (uint32_t)env->cr[4]);
        sys_stl_phys(env, sm_state + 0x7efc, SMM_REVISION_ID);
        sys_stl_phys(env, sm_state + 0x7ef8, env->smbase);
    }

    // The handler's environment: flat, 16-bit, paging and protection off.
    if (has_long_mode(env)) {
        cpu_load_efer(cpu, 0);
    }
    sys_load_eflags(env, 0, ~(CC_MASK_ALL | DF_MASK | 2u));
    env->eflags = 0x2;
    // An offset from the CS base set below, so execution starts at smbase + 0x8000.
    env->eip = 0x8000;
    // Clears PE, EM, TS and PG (bits 0, 2, 3 and 31) and keeps the other CR0 bits of the
    // interrupted code.
    cpu_x86_update_cr0(cpu, (uint32_t)env->cr[0] & 0x7ffffff2u);
    cpu_x86_update_cr4(cpu, 0);
    cpu_x86_update_dr7(env, 0x400);

    // The selector is smbase / 16 cut to 16 bits, 0x3000 for 0x30000. A high smbase loses bits in
    // the cut, but the base is passed in full.
    load_segment_cache(env, R_CS, (env->smbase >> 4) & 0xffff, env->smbase, 0xffffffff,
                       0x00809300);
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS}) {
        load_segment_cache(env, seg, 0, 0, 0xffffffff, 0x00809300);
    }
    flush_for_smm_change(env);
}

// Loads whatever the save area holds now, including fields the handler has edited. HF_SMM_MASK
// stays set until the reads are done, and sm_state is computed once, so a new smbase does not move
// the reads of this return.
void helper_rsm(X86CpuArchState *env)
{
    X86Vcpu *cpu = x86_sys_cpu(env);
    uint64_t sm_state = (uint64_t)env->smbase + 0x8000;
    if (has_long_mode(env)) {
        // EFER, CR4 and CR3 go in before CR0, since the paging bit takes its meaning from them:
        // with LME set, turning paging on enters long mode and requires PAE.
        cpu_load_efer(cpu, sys_ldq_phys(env, sm_state + 0x7ed0));

        env->gdt.base = sys_ldq_phys(env, sm_state + 0x7e68);
        env->gdt.limit = sys_ldl_phys(env, sm_state + 0x7e64);

        env->ldt.selector = sys_lduw_phys(env, sm_state + 0x7e70);
        env->ldt.base = sys_ldq_phys(env, sm_state + 0x7e78);
        env->ldt.limit = sys_ldl_phys(env, sm_state + 0x7e74);
        env->ldt.flags = attr_flags(sys_lduw_phys(env, sm_state + 0x7e72));

        env->idt.base = sys_ldq_phys(env, sm_state + 0x7e88);
        env->idt.limit = sys_ldl_phys(env, sm_state + 0x7e84);

        env->tr.selector = sys_lduw_phys(env, sm_state + 0x7e90);
        env->tr.base = sys_ldq_phys(env, sm_state + 0x7e98);
        env->tr.limit = sys_ldl_phys(env, sm_state + 0x7e94);
        env->tr.flags = attr_flags(sys_lduw_phys(env, sm_state + 0x7e92));

        for (int i = 0; i < 16; i++) {
            env->regs[i] = sys_ldq_phys(env, sm_state + 0x7ff8 - i * 8);
        }
        env->eip = sys_ldq_phys(env, sm_state + 0x7f78);
        sys_load_eflags(env, sys_ldl_phys(env, sm_state + 0x7f70),
                        ~(CC_MASK_ALL | DF_MASK));
        load_dr6_dr7(env, sys_ldl_phys(env, sm_state + 0x7f68), sys_ldl_phys(env, sm_state + 0x7f60));

        cpu_x86_update_cr4(cpu, sys_ldl_phys(env, sm_state + 0x7f48));
        cpu_x86_update_cr3(cpu, sys_ldq_phys(env, sm_state + 0x7f50));
        cpu_x86_update_cr0(cpu, sys_ldl_phys(env, sm_state + 0x7f58));

        for (int i = 0; i < 6; i++) {
            uint64_t offset = 0x7e00 + i * 16;
            // Base, limit and attributes come from the save area, not from the descriptor tables,
            // which may have changed since the segment was loaded.
            load_segment_cache(env, i, sys_lduw_phys(env, sm_state + offset),
                               sys_ldq_phys(env, sm_state + offset + 8),
                               sys_ldl_phys(env, sm_state + offset + 4),
                               attr_flags(sys_lduw_phys(env, sm_state + offset + 2)));
        }
        uint32_t val = sys_ldl_phys(env, sm_state + 0x7efc);
        // A handler relocates SMRAM for this CPU by rewriting the saved smbase; the next SMI uses
        // the new address.
        if (val & SMM_RELOCATION) {
            env->smbase = sys_ldl_phys(env, sm_state + 0x7f00);
        }
    } else {
        cpu_x86_update_cr0(cpu, sys_ldl_phys(env, sm_state + 0x7ffc));
        cpu_x86_update_cr3(cpu, sys_ldl_phys(env, sm_state + 0x7ff8));
        sys_load_eflags(env, sys_ldl_phys(env, sm_state + 0x7ff4),
                        ~(CC_MASK_ALL | DF_MASK));
        env->eip = sys_ldl_phys(env, sm_state + 0x7ff0);
        for (int i = 0; i < 8; i++) {
            env->regs[i] = sys_ldl_phys(env, sm_state + 0x7fd0 + i * 4);
        }
        load_dr6_dr7(env, sys_ldl_phys(env, sm_state + 0x7fcc), sys_ldl_phys(env, sm_state + 0x7fc8));

        // Selectors take a 32-bit word in this layout, so the upper half is masked off.
        env->tr.selector = sys_ldl_phys(env, sm_state + 0x7fc4) & 0xffff;
        env->tr.base = sys_ldl_phys(env, sm_state + 0x7f64);
        env->tr.limit = sys_ldl_phys(env, sm_state + 0x7f60);
        env->tr.flags = attr_flags(sys_ldl_phys(env, sm_state + 0x7f5c));

        env->ldt.selector = sys_ldl_phys(env, sm_state + 0x7fc0) & 0xffff;
        env->ldt.base = sys_ldl_phys(env, sm_state + 0x7f80);
        env->ldt.limit = sys_ldl_phys(env, sm_state + 0x7f7c);
        env->ldt.flags = attr_flags(sys_ldl_phys(env, sm_state + 0x7f78));

        env->gdt.base = sys_ldl_phys(env, sm_state + 0x7f74);
        env->gdt.limit = sys_ldl_phys(env, sm_state + 0x7f70);
        env->idt.base = sys_ldl_phys(env, sm_state + 0x7f58);
        env->idt.limit = sys_ldl_phys(env, sm_state + 0x7f54);

        for (int i = 0; i < 6; i++) {
            uint64_t offset = i < 3 ? 0x7f84 + i * 12 : 0x7f2c + (i - 3) * 12;
            load_segment_cache(env, i, sys_ldl_phys(env, sm_state + 0x7fa8 + i * 4) & 0xffff,
                               sys_ldl_phys(env, sm_state + offset + 8),
                               sys_ldl_phys(env, sm_state + offset + 4),
                               attr_flags(sys_ldl_phys(env, sm_state + offset)));
        }
        cpu_x86_update_cr4(cpu, sys_ldl_phys(env, sm_state + 0x7f14));

        uint32_t val = sys_ldl_phys(env, sm_state + 0x7efc);
        if (val & SMM_RELOCATION) {
            env->smbase = sys_ldl_phys(env, sm_state + 0x7ef8);
        }
    }
    // If the SMI arrived with NMIs blocked, they stay blocked after the return; otherwise the
    // block set on entry is lifted.
    if (env->hflags2 & HF2_SMM_INSIDE_NMI_MASK) {
        env->hflags2 &= ~(uint32_t)HF2_SMM_INSIDE_NMI_MASK;
    } else {
        env->hflags2 &= ~(uint32_t)HF2_NMI_MASK;
    }
    env->hflags &= ~(uint32_t)HF_SMM_MASK;
    flush_for_smm_change(env);
    log_state(env, "SMM: after RSM\n");
}

// System instructions: port I/O, debug registers with their breakpoints
// and watchpoints, control-register writes, MSRs, INVLPG, HLT, MONITOR and
// MWAIT, CPUID, RDTSC and RDPMC, and the x87 error line.
#include <assert.h>
#include <stdlib.h>
#include <time.h>

// The memory API's headers define the same page geometry as the runtime's.
#include "system/ioport.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "system/ramblock.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/watchpoint.h"
#include "hw/core/irq.h"
#include "target/i386/cpu-control.h"
#include "target/i386/cpu-features.h"
#include "target/i386/cpuid.h"
#include "target/i386/tcg/system/sys-bits.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/tcg/system/sys-insn.h"
#include "target/i386/tcg/system/sys-mem.h"
#include "target/i386/x86-cpu.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/guest-random.h"
#include "util/log.h"

using namespace sysbits;

namespace {

// These constants hold control and debug register bits at their architectural positions, so they
// are tested in place, without shifting.
constexpr uint64_t CR4_DE = 1u << 3;
constexpr uint64_t CR4_TSD = 1u << 2;
constexpr uint64_t CR4_PCE = 1u << 8;
constexpr uint32_t DR6_BD = 1u << 13;
constexpr uint32_t DR6_BS = 1u << 14;
// DR6 bits that read as one. helper_set_dr ORs them into whatever the guest writes; DR7_FIXED_1
// plays the same part for DR7 in cpu_x86_update_dr7.
constexpr uint32_t DR6_FIXED_1 = 0xffff0ff0u;
constexpr uint32_t DR7_GD = 1u << 13;
constexpr uint32_t DR7_FIXED_1 = 0x400;
constexpr uint32_t DR_RW_EXECUTE = 0, DR_RW_WRITE = 1, DR_RW_IO = 2, DR_RW_READ = 3;

// Fields of the SVM virtual interrupt control word `int_ctl`: the virtual TPR in bits 0-3, the
// pending flag in bit 8, the priority from bit 16 up, and the flag that makes a pending interrupt
// ignore the TPR in bit 20.
constexpr uint32_t V_TPR_MASK = 0x0f;
constexpr uint32_t V_IRQ_MASK = 1u << 8;
constexpr uint32_t V_INTR_PRIO_SHIFT = 16;
constexpr uint32_t V_IGN_TPR_MASK = 1u << 20;

// Stays null until x86_register_ferr_irq is called, so users test it before driving the line.
yavo_irq ferr_irq;

// Tags an access with whether the vCPU is in system management mode, read from `hflags` at the
// time of the call.
MemAccessAttrs cpu_attrs(X86CpuArchState *env)
{
    return MemAccessAttrs{(env->hflags & HF_SMM_MASK) ? 1ull : 0ull};
}

// Each breakpoint has two adjacent enable bits, local and global, and either one arms it. For
// index 1 these are bits 2 and 3, so a DR7 of 0x4 gives (0x4 >> 2) & 3 = 1.
bool hw_breakpoint_enabled(uint64_t dr7, int index)
{
    return (dr7 >> (index * 2)) & 3;
}

int hw_breakpoint_type(uint64_t dr7, int index)
{
    // The type and length fields are four bits per breakpoint, starting at bit 16: for index 1 the
    // type is in bits 20-21 and the length in bits 22-23.
    return (dr7 >> (16 + index * 4)) & 3;
}

uint64_t hw_breakpoint_len(uint64_t dr7, int index)
{
    int len = (dr7 >> (18 + index * 4)) & 3;
    // The length encoding is not monotonic: 0, 1 and 3 mean 1, 2 and 4 bytes, while 2 means 8
    // bytes.
    return len == 2 ? 8 : (uint64_t)len + 1;
}

// Inserts breakpoint INDEX for the DR7 already stored; true when it is an
// enabled I/O breakpoint.
bool hw_breakpoint_insert(X86CpuArchState *env, int index)
{
    // Type, length and enable bits all come from the stored DR7 and the address from `dr[index]`,
    // so both registers must hold their new values before the call.
    uint64_t dr7 = env->dr[7];
    if (!hw_breakpoint_enabled(dr7, index)) {
        return false;
    }
    TcgVcpu *cpu = x86_sys_tcg(env);
    uint64_t addr = env->dr[index];
    switch (hw_breakpoint_type(dr7, index)) {
    case DR_RW_EXECUTE: {
        // The list node belongs to this file: `hw_breakpoints[index]` keeps the pointer, and
        // hw_breakpoint_remove unlinks and frees it.
        VcpuBreakpoint *bp = (VcpuBreakpoint *)calloc(1, sizeof(*bp));
        bp->pc = addr;
        bp->flags = BP_BREAKPOINT_CPU;
        // Debugger breakpoints stay first in the list.
        VcpuBreakpoint **pp = &cpu->breakpoints;
        while (*pp && ((*pp)->flags & BP_BREAKPOINT_GDB)) {
            pp = &(*pp)->next;
        }
        bp->next = *pp;
        *pp = bp;
        env->hw_breakpoints[index] = bp;
        tcg_jmp_probe_refresh(cpu);
        // Code already translated at that address would run past the
        // breakpoint: drop it, when the address is mapped to RAM now.
        int idx = sys_mmu_index_pl(env, env->hflags & HF_CPL_MASK);
        void *host = tlb_vaddr_to_host(cpu, addr, MMU_INST_FETCH, idx);
        if (host) {
            ram_addr_t ram = yavo_ram_addr_from_host(host);
            if (ram != RAM_ADDR_INVALID) {
                tb_invalidate_phys_range(ram, ram);
            }
        }
        return false;
    }
    case DR_RW_WRITE:
    case DR_RW_READ: {
        uint64_t len = hw_breakpoint_len(dr7, index);
        // With addr = 0xfffffffffffffffe and a length of 4, the last byte would be address 1,
        // below the start. The slot then stays null, which removal and hit checking both accept.
        if (addr + len - 1 < addr) {
            return false;  // a wrapping range is refused
        }
        // A data breakpoint always watches writes. The read type adds reads on top, since the
        // architecture has no read-only kind.
        uint32_t flags = BP_CPU | BP_MEM_WRITE;
        if (hw_breakpoint_type(dr7, index) == DR_RW_READ) {
            flags |= BP_MEM_READ;
        }
        VcpuWatchpoint *wp = nullptr;
        cpu_watchpoint_insert(cpu, addr, len, flags, &wp);
        env->hw_breakpoints[index] = wp;
        return false;
    }
    default:
        return true;  // I/O: checked by the port instructions
    }
}

void hw_breakpoint_remove(X86CpuArchState *env, int index)
{
    // Must run while `dr[7]` still holds the type the breakpoint was inserted with, because that
    // type decides whether the slot's pointer is a code breakpoint or a watchpoint. Callers
    // therefore remove first and store the new DR7 afterwards.
    TcgVcpu *cpu = x86_sys_tcg(env);
    void *ref = env->hw_breakpoints[index];
    // Clearing the slot first makes a second removal harmless. An empty slot is normal: I/O
    // breakpoints never fill one.
    env->hw_breakpoints[index] = nullptr;
    if (!ref) {
        return;
    }
    switch (hw_breakpoint_type(env->dr[7], index)) {
    case DR_RW_EXECUTE:
        for (VcpuBreakpoint **pp = &cpu->breakpoints; *pp; pp = &(*pp)->next) {
            if (*pp == ref) {
                *pp = (*pp)->next;
                free(ref);
                break;
            }
        }
        tcg_jmp_probe_refresh(cpu);
        break;
    case DR_RW_WRITE:
    case DR_RW_READ:
        cpu_watchpoint_remove_by_ref(cpu, (VcpuWatchpoint *)ref);
        break;
    default:
        break;
    }
}

uint64_t tsc_now(void)
{
    // The machine's counter is preferred. Without it the host's monotonic clock in nanoseconds
    // serves, which makes a counter running at 1 GHz: 2 s and 5 ns read as 2000000005.
    if (x86_sys_machine_ops.get_tsc) {
        return x86_sys_machine_ops.get_tsc();
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

[[noreturn]] void do_hlt(X86CpuArchState *env)
{
    TcgVcpu *cpu = x86_sys_tcg(env);
    // The instruction counts as completed here, so the one-instruction interrupt shadow (as after
    // STI) and the resume flag end with it. Left set, the shadow would hold off the very interrupt
    // that should wake the vCPU.
    env->hflags &= ~(uint32_t)HF_INHIBIT_IRQ_MASK;
    env->eflags &= ~(uint64_t)RF_MASK;
    // `halted` keeps the vCPU asleep, while the exception index tells the execution loop why it
    // was left. `eip` is not touched, so it must already point where execution resumes.
    cpu->halted = 1;
    cpu->exception_index = EXCP_HLT;
    cpu_loop_exit(cpu);
}

[[noreturn]] void do_pause(X86CpuArchState *env)
{
    TcgVcpu *cpu = x86_sys_tcg(env);
    env->hflags &= ~(uint32_t)HF_INHIBIT_IRQ_MASK;
    env->eflags &= ~(uint64_t)RF_MASK;
    // The helper leaves the block without returning to translated code, so the single-step trap
    // due after this instruction has to be raised here.
    if (env->eflags & TF_MASK) {
        env->dr[6] |= DR6_BS;
        raise_exception(env, EXCP01_DB);
    }
    if (cpu->base_cflags & CF_CONCURRENT) {
        // Each vCPU has a thread of its own: leaving the execution loop
        // gives no other one a turn, and the way out and back in (the big
        // lock, the thread's event processing) is what a guest spinning on
        // a lock or waiting for another vCPU's answer would pay at every
        // pass. The loop takes pending interrupts and exit requests before
        // the next block as it does on the way in.
        cpu_loop_exit_noexc(cpu);
    }
    // One thread for all vCPUs: the next one gets its turn.
    cpu->exception_index = EXCP_INTERRUPT;
    cpu_loop_exit(cpu);
}

}  // namespace

uint64_t x86_sys_cr4_reserved_bits(X86CpuArchState *env)
{
    // The starting mask holds the bits refused on every CPU model. Each test below adds one more
    // bit when CPUID does not offer its feature: without UMIP (leaf 7, ECX bit 2), for example,
    // bit 11 becomes reserved too.
    uint64_t bits = 0xfffffffeee08e000ull;
    uint64_t f7_ebx = x86_sys_feature(env, 7, 0, CPUID_REG_EBX);
    uint64_t f7_ecx = x86_sys_feature(env, 7, 0, CPUID_REG_ECX);
    uint64_t f7_edx = x86_sys_feature(env, 7, 0, CPUID_REG_EDX);
    uint64_t f71_eax = x86_sys_feature(env, 7, 1, CPUID_REG_EAX);
    uint64_t fd1_eax = x86_sys_feature(env, 0xd, 1, CPUID_REG_EAX);
    if (!(f7_ecx & (1u << 2))) {
        bits |= 1ull << 11;
    }
    if (!(f7_ecx & (1u << 16))) {
        bits |= 1ull << 12;
    }
    if (!(f7_ebx & (1u << 0))) {
        bits |= 1ull << 16;
    }
    // OSXSAVE is judged by the whole XSAVE feature word: it is refused only when leaf 0xd, subleaf
    // 1 reports nothing in EAX.
    if (fd1_eax == 0) {
        bits |= 1ull << 18;
    }
    if (!(f7_ebx & (1u << 7))) {
        bits |= 1ull << 20;
    }
    if (!(f7_ebx & (1u << 20))) {
        bits |= 1ull << 21;
    }
    if (!(f7_ecx & (1u << 3))) {
        bits |= 1ull << 22;
    }
    // One CR4 bit enables control-flow enforcement for both shadow stacks and indirect-branch
    // tracking, so it is reserved only when the CPU has neither.
    if (!(f7_ecx & (1u << 7)) && !(f7_edx & (1u << 20))) {
        bits |= 1ull << 23;
    }
    if (!(f7_ecx & (1u << 31))) {
        bits |= 1ull << 24;
    }
    if (!(f71_eax & (1u << 26))) {
        bits |= 1ull << 28;
    }
    if (!(f71_eax & (1u << 17))) {
        bits |= 1ull << 32;
    }
    return bits;
}

namespace {

// A reserved CR3/CR4 value: an SVM guest exits with VMEXIT_INVALID; the
// host gets the architectural #GP(0).
[[noreturn]] void invalid_cr_write(X86CpuArchState *env, uintptr_t ra)
{
    // cpu_vmexit does not return, so the #GP below is reached only outside an SVM guest. The
    // all-ones exit code is VMEXIT_INVALID.
    if (env->hflags & HF_GUEST_MASK) {
        cpu_vmexit(env, ~0ull, 0, ra);
    }
    raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
}

void tlb_flush_all(X86CpuArchState *env)
{
    // The jump cache goes along with the TLB because it is looked up by virtual address, and its
    // entries may rest on the mappings being dropped.
    TcgVcpu *cpu = x86_sys_tcg(env);
    tlb_flush(env_tlb(env), cpu->jump_cache);
}

}  // namespace

// ---------------------------------------------------------------------------
// Port I/O

void helper_outb(X86CpuArchState *env, uint32_t port, uint32_t data)
{
    // The return address is taken in the helper itself, where it still points into translated
    // code, and is published for the duration of the access. The port is cut to 16 bits, the size
    // of the x86 I/O space, here and in the other port helpers.
    TcgIoRetaddrScope io_scope(SYS_GETPC());
    address_space_stb(&address_space_io, port & 0xffff, data & 0xff, cpu_attrs(env), nullptr);
}

uint32_t helper_inb(X86CpuArchState *env, uint32_t port)
{
    TcgIoRetaddrScope io_scope(SYS_GETPC());
    return address_space_ldub(&address_space_io, port & 0xffff, cpu_attrs(env), nullptr);
}

void helper_outw(X86CpuArchState *env, uint32_t port, uint32_t data)
{
    TcgIoRetaddrScope io_scope(SYS_GETPC());
    address_space_stw_le(&address_space_io, port & 0xffff, data & 0xffff, cpu_attrs(env), nullptr);
}

uint32_t helper_inw(X86CpuArchState *env, uint32_t port)
{
    TcgIoRetaddrScope io_scope(SYS_GETPC());
    return address_space_lduw_le(&address_space_io, port & 0xffff, cpu_attrs(env), nullptr);
}

void helper_outl(X86CpuArchState *env, uint32_t port, uint32_t data)
{
    TcgIoRetaddrScope io_scope(SYS_GETPC());
    address_space_stl_le(&address_space_io, port & 0xffff, data, cpu_attrs(env), nullptr);
}

uint32_t helper_inl(X86CpuArchState *env, uint32_t port)
{
    TcgIoRetaddrScope io_scope(SYS_GETPC());
    return address_space_ldl_le(&address_space_io, port & 0xffff, cpu_attrs(env), nullptr);
}

// REP INS and REP OUTS: DESC bit 0 set for INS, bits 1-2 the element size
// (log2), bits 3-4 the address size (MO_16, MO_32 or MO_64), bits 8 and up
// the MMU index; ADDR is the linear address of ES:rDI (INS) or of rSI with
// its segment (OUTS). Moves, in one step, the elements that lie on the
// current page when it is plain RAM and the device behind PORT takes a
// block (never more than rCX): as many port accesses as the device took,
// each element in turn, as the per-element loop would have made them.
// Returns how many; 0 when it steps aside (DF set, an element crossing the
// page, a register that would wrap, a page that is not plain RAM or holds
// code, a port without block transfers or a device not ready for one),
// leaving the elements to the per-element path with its faults and checks.
uint64_t helper_rep_io_block(X86CpuArchState *env, uint32_t port, uint64_t addr, uint32_t desc)
{
    // Unpacks the descriptor. For example 0x215 is INS (bit 0), 4-byte elements (bits 1-2 are 2),
    // address size 2 and MMU index 2.
    bool in = desc & 1;
    unsigned ot = (desc >> 1) & 3;
    unsigned asize = (desc >> 3) & 3;
    int mmu_idx = (int)(desc >> 8);
    // With DF set the elements run downwards from `addr`, while the block transfer below only
    // moves upwards.
    if (env->direction_step < 0) {
        return 0;
    }
    uint64_t mask = asize == MO_64 ? ~(uint64_t)0 : asize == MO_32 ? 0xffffffffull : 0xffffull;
    uint64_t count = env->regs[R_ECX] & mask;
    // Counts the whole elements left on the page. At offset 0xff0 of a 4 KiB page, 4-byte elements
    // give 16 >> 2 = 4; at offset 0xffe they give 0, because the only element crosses into the
    // next page.
    uint64_t n = (TARGET_PAGE_SIZE - (addr & ~(uint64_t)TARGET_PAGE_MASK)) >> ot;
    n = count < n ? count : n;
    if (n == 0) {
        return 0;
    }
    int reg = in ? R_EDI : R_ESI;
    uint64_t v = env->regs[reg] & mask;
    // Refuses a block whose last byte wraps the index register. With 16-bit addressing, v = 0xfff8
    // and 16 bytes end at 0x10007, masked to 7, below v. Ending exactly at 0xffff is allowed, and
    // the register then becomes 0.
    if (((v + (n << ot) - 1) & mask) < v) {
        return 0;
    }
    TcgVcpu *cpu = x86_sys_tcg(env);
    // The lookup asks for store access on INS, since the device fills guest memory, and for load
    // access on OUTS. It comes before any port access, so stepping aside at this point has no side
    // effect on the device.
    void *host = tlb_vaddr_to_host(cpu, addr, in ? ACCESS_STORE : ACCESS_LOAD, mmu_idx);
    if (!host) {
        return 0;
    }
    TcgIoRetaddrScope io_scope(SYS_GETPC());
    uint32_t done = in ? portio_read_block(&address_space_io, port & 0xffff, 1u << ot, (uint8_t *)host,
                                           (uint32_t)n, cpu_attrs(env))
                       : portio_write_block(&address_space_io, port & 0xffff, 1u << ot,
                                            (const uint8_t *)host, (uint32_t)n, cpu_attrs(env));
    // The device may take fewer than `n` elements. The registers advance by `done` alone, so the
    // instruction resumes at the first element not transferred.
    if (done == 0) {
        return 0;
    }
    // A 16-bit address size changes only the low word; a 32-bit one writes
    // the whole register, as any 32-bit register write does.
    auto set = [&](int r, uint64_t value) {
        env->regs[r] = asize == MO_16 ? (env->regs[r] & ~0xffffull) | (value & 0xffff) : value & mask;
    };
    set(reg, v + ((uint64_t)done << ot));
    set(R_ECX, count - done);
    return done;
}

// ---------------------------------------------------------------------------
// Debug registers

void cpu_x86_update_dr7(X86CpuArchState *env, uint32_t new_dr7)
{
    // DR7 is not just stored: breakpoints are withdrawn under the old value and inserted under the
    // new one. `iobpt` gathers whether an enabled I/O breakpoint exists and ends up in `hflags`.
    uint64_t old_dr7 = env->dr[7];
    bool iobpt = false;
    new_dr7 |= DR7_FIXED_1;
    if (((old_dr7 ^ new_dr7) & ~0xffull) == 0) {
        // Only enable bits change: touch only the breakpoints that toggle.
        uint64_t mod = old_dr7 ^ new_dr7;
        // Removal runs before DR7 is stored. In this branch the types and lengths in the upper
        // bits are the same in both values.
        for (int i = 0; i < 4; i++) {
            if ((mod & (3u << (i * 2))) && !hw_breakpoint_enabled(new_dr7, i)) {
                hw_breakpoint_remove(env, i);
            }
        }
        env->dr[7] = new_dr7;
        for (int i = 0; i < 4; i++) {
            if (mod & (3u << (i * 2))) {
                iobpt |= hw_breakpoint_insert(env, i);
            } else if (hw_breakpoint_type(new_dr7, i) == DR_RW_IO &&
                       hw_breakpoint_enabled(new_dr7, i)) {
                iobpt = true;
            }
        }
    } else {
        // A type, length or other control bit changed, so each breakpoint is withdrawn while DR7
        // still describes its old type and is then rebuilt from the new value.
        for (int i = 0; i < 4; i++) {
            hw_breakpoint_remove(env, i);
        }
        env->dr[7] = new_dr7;
        for (int i = 0; i < 4; i++) {
            iobpt |= hw_breakpoint_insert(env, i);
        }
    }
    // Mirrors the result into `hflags`, where it can be tested without decoding DR7. The bit must
    // be cleared as well as set, or it would outlive the last I/O breakpoint.
    if (iobpt) {
        env->hflags |= HF_IOBPT_MASK;
    } else {
        env->hflags &= ~(uint32_t)HF_IOBPT_MASK;
    }
}

// The checks of every debug-register access: DR4/DR5 alias DR6/DR7 unless
// CR4.DE makes them undefined, and DR7.GD turns the access into #DB.
// Returns the register actually named.
static int dr_access(X86CpuArchState *env, int reg, uintptr_t ra)
{
    // The alias is resolved before the general-detect test, so with CR4.DE set an access to DR4 or
    // DR5 gives #UD even while DR7.GD is armed.
    if (reg == 4 || reg == 5) {
        if (env->cr[4] & CR4_DE) {
            raise_exception_ra(env, EXCP06_ILLOP, ra);
        }
        reg += 2;
    }
    if (env->dr[7] & DR7_GD) {
        // GD is cleared before #DB is raised so that the handler can use the debug registers
        // itself. BD in DR6 tells it why it was called.
        env->dr[7] &= ~(uint64_t)DR7_GD;
        env->dr[6] |= DR6_BD;
        raise_exception_ra(env, EXCP01_DB, ra);
    }
    return reg;
}

uint64_t helper_get_dr(X86CpuArchState *env, int reg)
{
    uintptr_t ra = SYS_GETPC();
    reg = dr_access(env, reg, ra);
    return env->dr[reg];
}

void helper_set_dr(X86CpuArchState *env, int reg, uint64_t t0)
{
    uintptr_t ra = SYS_GETPC();
    reg = dr_access(env, reg, ra);
    if (reg < 4) {
        // An inserted breakpoint holds a copy of the old address, so it is taken out and inserted
        // again around the store. A disabled one has nothing inserted, and an I/O one is compared
        // with `dr[reg]` at each port access, so a plain store serves both.
        if (hw_breakpoint_enabled(env->dr[7], reg) &&
            hw_breakpoint_type(env->dr[7], reg) != DR_RW_IO) {
            hw_breakpoint_remove(env, reg);
            env->dr[reg] = t0;
            hw_breakpoint_insert(env, reg);
        } else {
            env->dr[reg] = t0;
        }
        return;
    }
    // Reached only for DR6 and DR7, whose upper halves must be zero. DR0-DR3 take a full 64-bit
    // address and have already returned.
    if (t0 >> 32) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    if (reg == 6) {
        env->dr[6] = t0 | DR6_FIXED_1;
    } else {
        cpu_x86_update_dr7(env, (uint32_t)t0);
    }
}

bool check_hw_breakpoints(X86CpuArchState *env, bool force_dr6_update)
{
    // Works on a copy of DR6 with the four hit bits cleared and sets a bit for each match found
    // now. Returns whether at least one match belongs to an enabled breakpoint.
    uint64_t dr6 = env->dr[6] & ~0xfull;
    bool hit_enabled = false;
    for (int i = 0; i < 4; i++) {
        bool bp_match = false, wp_match = false;
        switch (hw_breakpoint_type(env->dr[7], i)) {
        case DR_RW_EXECUTE:
            // A matching address sets its DR6 bit even when that breakpoint is disabled; only the
            // enable test further down decides whether it counts as a hit.
            bp_match = env->dr[i] == env->eip;
            break;
        case DR_RW_WRITE:
        case DR_RW_READ:
            // The slot can be empty for a disabled or refused watchpoint, so it is tested before
            // its flags are read.
            if (env->hw_breakpoints[i] &&
                (((VcpuWatchpoint *)env->hw_breakpoints[i])->flags & BP_WATCHPOINT_HIT)) {
                wp_match = true;
            }
            break;
        default:
            break;
        }
        if (bp_match || wp_match) {
            dr6 |= 1u << i;
            if (hw_breakpoint_enabled(env->dr[7], i)) {
                hit_enabled = true;
            }
        }
    }
    // If only disabled breakpoints match, DR6 keeps its old contents unless the caller forces the
    // update. breakpoint_handler forces it once it has found a listed CPU breakpoint at `eip`.
    if (hit_enabled || force_dr6_update) {
        env->dr[6] = dr6;
    }
    return hit_enabled;
}

void breakpoint_handler(TcgVcpu *cs)
{
    X86CpuArchState *env = (X86CpuArchState *)cs->env;
    // A pending watchpoint hit is settled first, and the code breakpoints are then not looked at.
    // A watchpoint without BP_CPU is not the guest's: it stays recorded in `hit_watchpoint` and no
    // guest exception is raised.
    if (cs->hit_watchpoint) {
        VcpuWatchpoint *wp = cs->hit_watchpoint;
        if (wp->flags & BP_CPU) {
            // Cleared before either way out, since neither raise_exception nor cpu_loop_exit_noexc
            // returns here and the same hit would otherwise be handled again.
            cs->hit_watchpoint = nullptr;
            if (check_hw_breakpoints(env, false)) {
                raise_exception(env, EXCP01_DB);
            }
            cpu_loop_exit_noexc(cs);
        }
        return;
    }
    for (VcpuBreakpoint *bp = cs->breakpoints; bp; bp = bp->next) {
        if (bp->pc == env->eip && (bp->flags & BP_BREAKPOINT_CPU)) {
            check_hw_breakpoints(env, true);
            raise_exception(env, EXCP01_DB);
        }
    }
}

void helper_bpt_io(X86CpuArchState *env, uint32_t port, uint32_t size, uint64_t next_eip)
{
    uint64_t dr7 = env->dr[7];
    uint32_t hit = 0;
    for (int i = 0; i < 4; i++) {
        if (hw_breakpoint_enabled(dr7, i) && hw_breakpoint_type(dr7, i) == DR_RW_IO) {
            // Two ranges overlap when each starts no later than the other ends. With DR at 0x5e
            // and length 4 (0x5e to 0x61), a one-byte access to port 0x60 hits; a one-byte access
            // to 0x62 does not.
            uint64_t bpt_len = hw_breakpoint_len(dr7, i);
            if ((uint64_t)port + size - 1 >= env->dr[i] && port <= env->dr[i] + bpt_len - 1) {
                hit |= 1u << i;
            }
        }
    }
    if (hit) {
        env->dr[6] = (env->dr[6] & ~0xfull) | hit;
        // I/O breakpoints are traps, reported after the instruction, so `eip` moves past it before
        // #DB is raised.
        env->eip = next_eip;
        raise_exception(env, EXCP01_DB);
    }
}

// ---------------------------------------------------------------------------
// Control registers

uint64_t helper_read_cr8(X86CpuArchState *env)
{
    // With virtual interrupt masking the guest sees its virtual TPR from `int_ctl`. Otherwise the
    // APIC supplies the value under the big lock, and a machine without that hook reads 0.
    if (env->hflags2 & HF2_VINTR_MASK) {
        return env->int_ctl & V_TPR_MASK;
    }
    if (!x86_sys_machine_ops.get_apic_tpr) {
        return 0;
    }
    X86Vcpu *cpu = x86_sys_cpu(env);
    bql_lock();
    uint64_t tpr = x86_sys_machine_ops.get_apic_tpr(cpu);
    bql_unlock();
    return tpr;
}

void helper_write_crN(X86CpuArchState *env, int reg, uint64_t t0)
{
    uintptr_t ra = SYS_GETPC();
    switch (reg) {
    case 0:
        // The selective CR0 intercept ignores MP and TS.
        if (cpu_svm_has_intercept(env, 0x65) &&
            ((env->cr[0] ^ t0) & 0xffffffffull & ~(uint64_t)0xa)) {
            cpu_vmexit(env, 0x65, 0, ra);
        }
        cpu_x86_update_cr0(x86_sys_cpu(env), (uint32_t)t0);
        break;
    case 3:
        // EFER bit 10 (LMA) means long mode is active, where an address bit at or above the
        // physical width is refused: with 40 physical bits, anything from bit 40 up. Outside long
        // mode only the low 32 bits are kept.
        if (env->efer & (1u << 10)) {
            if (t0 & ~((1ull << x86_sys_phys_bits(env)) - 1)) {
                invalid_cr_write(env, ra);
            }
        } else {
            t0 = (uint32_t)t0;
        }
        if ((env->cr[0] & CR0_PG) && (env->cr[4] & CR4_PGE)) {
            // A new address space: the global pages stay.
            yavo_log_mask(CPU_LOG_MMU, "CR3 update: CR3=%016llx\n", (unsigned long long)t0);
            env->cr[3] = t0;
            tlb_flush_nonglobal(env_tlb(env), x86_sys_tcg(env)->jump_cache);
        } else {
            cpu_x86_update_cr3(x86_sys_cpu(env), t0);
        }
        break;
    case 4:
        if (t0 & x86_sys_cr4_reserved_bits(env)) {
            invalid_cr_write(env, ra);
        }
        // Switching between 4-level and 5-level paging is not allowed while running 64-bit code,
        // so a changed LA57 bit gives #GP before CR4 is touched.
        if (((t0 ^ env->cr[4]) & CR4_LA57) && (env->hflags & HF_CS64_MASK)) {
            raise_exception_ra(env, EXCP0D_GPF, ra);
        }
        cpu_x86_update_cr4(x86_sys_cpu(env), (uint32_t)t0);
        break;
    case 8: {
        // Under virtual interrupt masking the guest must not move the real APIC's priority, so
        // only the virtual TPR in `int_ctl` changes. Without it both are updated.
        if (!(env->hflags2 & HF2_VINTR_MASK) && x86_sys_machine_ops.set_apic_tpr) {
            X86Vcpu *cpu = x86_sys_cpu(env);
            bql_lock();
            x86_sys_machine_ops.set_apic_tpr(cpu, (uint8_t)t0);
            bql_unlock();
        }
        env->int_ctl = (env->int_ctl & ~V_TPR_MASK) | (uint32_t)(t0 & V_TPR_MASK);
        TcgVcpu *cs = x86_sys_tcg(env);
        // A new TPR can unblock or block a pending virtual interrupt, so the request is worked out
        // afresh. With priority 5, a TPR of 5 lets it through and a TPR of 6 holds it back, unless
        // the ignore-TPR flag is set.
        uint32_t prio = (env->int_ctl >> V_INTR_PRIO_SHIFT) & 0xf;
        bool pending = (env->int_ctl & V_IRQ_MASK) &&
                       ((env->int_ctl & V_IGN_TPR_MASK) || prio >= (env->int_ctl & V_TPR_MASK));
        if (pending) {
            // The atomic update changes this one bit and keeps requests that other threads may be
            // posting in the same word.
            __atomic_fetch_or(&cs->interrupt_request, (uint32_t)CPU_INTERRUPT_VIRQ,
                              __ATOMIC_SEQ_CST);
        } else {
            __atomic_fetch_and(&cs->interrupt_request, ~(uint32_t)CPU_INTERRUPT_VIRQ,
                               __ATOMIC_SEQ_CST);
        }
        break;
    }
    default:
        env->cr[reg] = t0;
        break;
    }
}

// ---------------------------------------------------------------------------
// MSRs

void helper_rdmsr(X86CpuArchState *env)
{
    uintptr_t ra = SYS_GETPC();
    // The SVM intercept check comes before anything is read or changed; the last value, 0 here and
    // 1 in helper_wrmsr, tells a read from a write.
    cpu_svm_check_intercept_param(env, 0x7c, 0, ra);
    X86Vcpu *cpu = x86_sys_cpu(env);
    uint32_t msr = (uint32_t)env->regs[R_ECX];
    // An MSR matched by none of the cases or ranges below reads as zero and raises no fault.
    uint64_t val = 0;
    switch (msr) {
    case 0x1b:
        // Without an APIC hook only bit 8 is set, which marks the bootstrap processor.
        val = x86_sys_machine_ops.get_apic_base ? x86_sys_machine_ops.get_apic_base(cpu) : 0x100;
        break;
    case 0x34:
        val = env->msr_smi_count;
        break;
    case 0x35: {
        // Packs the package's thread count into bits 0-15 and its core count into bits 16-31. Four
        // cores in one module and one die with two threads each give 0x40008.
        uint64_t cores = (uint64_t)env->nr_cores * env->nr_modules * env->nr_dies;
        uint64_t threads = cores * env->nr_threads;
        val = (threads & 0xffff) | ((cores & 0xffff) << 16);
        break;
    }
    case 0x8b:
        val = cpu->ucode_rev;
        break;
    case 0xfe:
        // MTRR capabilities, reported only if CPUID offers MTRRs: 8 variable ranges in the low
        // byte, fixed ranges in bit 8 and write-combining in bit 10. The 8 matches the base and
        // mask pairs at 0x200-0x20f.
        val = (x86_sys_feature(env, 1, 0, CPUID_REG_EDX) & (1u << 12)) ? 0x508 : 0;
        break;
    case 0x174:
        val = env->sysenter_cs;
        break;
    case 0x175:
        val = env->sysenter_esp;
        break;
    case 0x176:
        val = env->sysenter_eip;
        break;
    case 0x179:
        val = cpu->mcg_cap;
        break;
    case 0x17a:
        val = env->mcg_status;
        break;
    case 0x17b:
        val = (cpu->mcg_cap & (1u << 8)) ? cpu->mcg_ctl : 0;
        break;
    case 0x198:
        val = (0x400ull << 32) | 1000;
        break;
    case 0x1a0:
        val = env->msr_ia32_misc_enable;
        break;
    case 0x250:
        val = env->mtrr_fixed[0];
        break;
    case 0x258:
    case 0x259:
        // The fixed-range MTRRs share one array: 0x250 is entry 0, 0x258 and 0x259 are entries 1
        // and 2, and 0x268-0x26f are entries 3-10. helper_wrmsr uses the same mapping.
        val = env->mtrr_fixed[msr - 0x258 + 1];
        break;
    case 0x277:
        val = env->pat;
        break;
    case 0x2ff:
        val = env->mtrr_deftype;
        break;
    case 0x6e1:
        val = env->pkrs;
        break;
    case 0xd90:
        val = env->msr_bndcfgs;
        break;
    case 0xc0000080:
        val = env->efer;
        break;
    case 0xc0000081:
        val = env->star;
        break;
    case 0xc0000082:
        val = env->lstar;
        break;
    case 0xc0000083:
        val = env->cstar;
        break;
    case 0xc0000084:
        val = env->fmask;
        break;
    case 0xc0000100:
        val = env->segs[R_FS].base;
        break;
    case 0xc0000101:
        val = env->segs[R_GS].base;
        break;
    case 0xc0000102:
        val = env->kernelgsbase;
        break;
    case 0xc0000103:
        val = env->tsc_aux;
        break;
    case 0xc0010117:
        val = env->vm_hsave;
        break;
    default:
        if (msr >= 0x200 && msr <= 0x20f) {
            // Each variable range takes two MSRs, the even one for the base and the odd one for
            // the mask: 0x203 gives pair (3 / 2) = 1 and its mask.
            const X86MtrrVar *v = &env->mtrr_var[(msr - 0x200) / 2];
            val = (msr & 1) ? v->mask : v->base;
        } else if (msr >= 0x268 && msr <= 0x26f) {
            val = env->mtrr_fixed[msr - 0x268 + 3];
        } else if (msr >= 0x400 && msr < 0x400 + 4 * (cpu->mcg_cap & 0xff) &&
                   msr - 0x400 < sizeof(cpu->mce_banks) / sizeof(cpu->mce_banks[0])) {
            // The low byte of `mcg_cap` is the bank count and each bank has four registers, so 10
            // banks end at 0x427. The second bound keeps the index inside the array whatever count
            // is configured.
            val = cpu->mce_banks[msr - 0x400];
        } else if (msr >= 0x800 && msr <= 0x8ff) {
            // Starts as a failure, so without an APIC hook the whole 0x800-0x8ff range raises #GP.
            // The lock is released before raising, because the raise does not return.
            int ret = -1;
            if (x86_sys_machine_ops.apic_msr_read) {
                bql_lock();
                ret = x86_sys_machine_ops.apic_msr_read(cpu, (int)(msr - 0x800), &val);
                bql_unlock();
            }
            if (ret < 0) {
                raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
            }
        }
        break;
    }
    // The casts zero the upper halves of RAX and RDX, as RDMSR does in 64-bit mode.
    env->regs[R_EAX] = (uint32_t)val;
    env->regs[R_EDX] = (uint32_t)(val >> 32);
}

void helper_wrmsr(X86CpuArchState *env)
{
    uintptr_t ra = SYS_GETPC();
    cpu_svm_check_intercept_param(env, 0x7c, 1, ra);
    X86Vcpu *cpu = x86_sys_cpu(env);
    uint32_t msr = (uint32_t)env->regs[R_ECX];
    // The value is EDX:EAX; the casts drop the upper halves of both registers, which would
    // otherwise leak into it.
    uint64_t val = (uint32_t)env->regs[R_EAX] | ((uint64_t)(uint32_t)env->regs[R_EDX] << 32);
    switch (msr) {
    case 0x1b: {
        // Refuses a value with any of bits 0-7, bit 9 or bits 32-63 set. The APIC hook can still
        // reject what passes, which also ends in #GP.
        if (val & 0xffffffff000002ffull) {
            raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
        }
        if (x86_sys_machine_ops.set_apic_base &&
            x86_sys_machine_ops.set_apic_base(cpu, val) < 0) {
            raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
        }
        break;
    }
    case 0x174:
        env->sysenter_cs = (uint32_t)val & 0xffff;
        break;
    case 0x175:
        env->sysenter_esp = val;
        break;
    case 0x176:
        env->sysenter_eip = val;
        break;
    case 0x17a:
        env->mcg_status = val;
        break;
    case 0x17b:
        // The register exists only if `mcg_cap` bit 8 says so and takes only all zeros or all
        // ones. Other writes are dropped without a fault.
        if ((cpu->mcg_cap & (1u << 8)) && (val == 0 || val == ~0ull)) {
            cpu->mcg_ctl = val;
        }
        break;
    case 0x1a0:
        env->msr_ia32_misc_enable = val;
        break;
    case 0x250:
        env->mtrr_fixed[0] = val;
        break;
    case 0x258:
    case 0x259:
        env->mtrr_fixed[msr - 0x258 + 1] = val;
        break;
    case 0x277:
        env->pat = val;
        break;
    case 0x2ff:
        env->mtrr_deftype = val;
        break;
    case 0x6e1:
        if (val >> 32) {
            raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
        }
        env->pkrs = (uint32_t)val;
        // Supervisor key rights feed into the permissions held in the TLB, so entries made under
        // the old value must go.
        tlb_flush_all(env);
        break;
    case 0xd90:
        env->msr_bndcfgs = val;
        // `hflags` holds state derived from the bounds configuration and must be brought in line
        // after each write.
        cpu_sync_bndcs_hflags(cpu);
        break;
    case 0xc0000080: {
        // Collects the EFER bits this CPU model lets the guest change. Bits outside the mask keep
        // their old value without a fault; LMA (bit 10) is never in it, so a guest cannot set or
        // clear it directly.
        uint64_t mask = 0;
        uint64_t ext_edx = x86_sys_feature(env, 0x80000001, 0, CPUID_REG_EDX);
        uint64_t ext_ecx = x86_sys_feature(env, 0x80000001, 0, CPUID_REG_ECX);
        if (ext_edx & (1u << 11)) {
            mask |= 1u << 0;  // SCE
        }
        if (ext_edx & (1u << 29)) {
            mask |= 1u << 8;  // LME
        }
        if (ext_edx & (1u << 20)) {
            mask |= 1u << 11;  // NXE
        }
        if (ext_edx & (1u << 25)) {
            mask |= 1u << 14;  // FFXSR
        }
        if (ext_ecx & (1u << 2)) {
            mask |= 1u << 12;  // SVME
        }
        cpu_load_efer(cpu, (env->efer & ~mask) | (val & mask));
        break;
    }
    case 0xc0000081:
        env->star = val;
        break;
    case 0xc0000082:
        env->lstar = val;
        break;
    case 0xc0000083:
        env->cstar = val;
        break;
    case 0xc0000084:
        env->fmask = val;
        break;
    case 0xc0000100:
        env->segs[R_FS].base = val;
        break;
    case 0xc0000101:
        env->segs[R_GS].base = val;
        break;
    case 0xc0000102:
        env->kernelgsbase = val;
        break;
    case 0xc0000103:
        env->tsc_aux = val;
        break;
    case 0xc0010117:
        // The host save area must be page-aligned and lie below the physical address limit, since
        // the register holds a physical page address.
        if ((val & 0xfff) || (val >> x86_sys_phys_bits(env))) {
            raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
        }
        env->vm_hsave = val;
        break;
    default:
        if (msr >= 0x200 && msr <= 0x20f) {
            X86MtrrVar *v = &env->mtrr_var[(msr - 0x200) / 2];
            if (msr & 1) {
                v->mask = val;
            } else {
                v->base = val;
            }
        } else if (msr >= 0x268 && msr <= 0x26f) {
            env->mtrr_fixed[msr - 0x268 + 3] = val;
        } else if (msr >= 0x400 && msr < 0x400 + 4 * (cpu->mcg_cap & 0xff) &&
                   msr - 0x400 < sizeof(cpu->mce_banks) / sizeof(cpu->mce_banks[0])) {
            uint32_t k = msr - 0x400;
            // A bank's control register takes only all zeros or all ones.
            if ((k & 3) != 0 || val == 0 || val == ~0ull) {
                cpu->mce_banks[k] = val;
            }
        } else if (msr >= 0x800 && msr <= 0x8ff) {
            // As on the read side, no hook or a refusal by the APIC ends in #GP, raised after the
            // lock is released.
            int ret = -1;
            if (x86_sys_machine_ops.apic_msr_write) {
                bql_lock();
                ret = x86_sys_machine_ops.apic_msr_write(cpu, (int)(msr - 0x800), val);
                bql_unlock();
            }
            if (ret < 0) {
                raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
            }
        }
        // Any other MSR: ignored.
        break;
    }
}

// ---------------------------------------------------------------------------
// INVLPG, HLT, MONITOR, MWAIT

void helper_flush_page(X86CpuArchState *env, uint64_t addr)
{
    TcgVcpu *cpu = x86_sys_tcg(env);
    tlb_flush_page(env_tlb(env), cpu->jump_cache, addr);
}

void helper_hlt(X86CpuArchState *env)
{
    do_hlt(env);
}

void helper_pause(X86CpuArchState *env)
{
    do_pause(env);
}

void helper_clts(X86CpuArchState *env)
{
    // The task-switched flag lives both in CR0 and as a copy in `hflags`; the two must change
    // together.
    env->cr[0] &= ~(uint64_t)0x8;  // TS
    env->hflags &= ~(uint32_t)HF_TS_MASK;
}

uint64_t helper_rdpid(X86CpuArchState *env)
{
    return env->tsc_aux;
}

uint64_t helper_rdrand(X86CpuArchState *env)
{
    uint64_t value = 0;
    Error *err = nullptr;
    bool ok = yavo_guest_getrandom(&value, sizeof(value), &err) == 0;
    if (!ok) {
        yavo_log_mask(LOG_UNIMP, "rdrand: Crypto failure: %s", error_get_pretty(err));
        error_free(err);
        value = 0;
    }
    // Writing `cc_src` whole leaves CF as the only flag that can be set: 1 for a valid number, 0
    // on failure, when the result is zero as well. Software is expected to test CF and retry.
    env->cc_src = ok ? 1 : 0;  // CF
    env->cc_op = 0;            // the flags are in cc_src
    return value;
}

uint64_t helper_rdpkru(X86CpuArchState *env, uint32_t ecx)
{
    uintptr_t ra = SYS_GETPC();
    // The order of checks matters to the guest: #UD when protection keys are off, and only then
    // #GP for a nonzero ECX.
    if (!(env->cr[4] & CR4_PKE)) {
        raise_exception_ra(env, EXCP06_ILLOP, ra);
    }
    if (ecx != 0) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    return env->pkru;
}

void helper_wrpkru(X86CpuArchState *env, uint32_t ecx, uint64_t val)
{
    uintptr_t ra = SYS_GETPC();
    if (!(env->cr[4] & CR4_PKE)) {
        raise_exception_ra(env, EXCP06_ILLOP, ra);
    }
    if (ecx != 0 || (val >> 32) != 0) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    env->pkru = (uint32_t)val;
    // The rights of every cached translation may change.
    TcgVcpu *cpu = x86_sys_tcg(env);
    tlb_flush(env_tlb(env), cpu->jump_cache);
}

void helper_monitor(X86CpuArchState *env, uint64_t ptr)
{
    uintptr_t ra = SYS_GETPC();
    if ((uint32_t)env->regs[R_ECX] != 0) {
        raise_exception_ra(env, EXCP0D_GPF, ra);
    }
    cpu_svm_check_intercept_param(env, 0x8a, 0, ra);
    // The line is armed where it lies in guest-physical memory, so that a
    // write through any mapping, by any vCPU or device, is seen. MONITOR
    // checks the address as a load does.
    TcgVcpu *cpu = x86_sys_tcg(env);
    // Rounds down to a 64-byte line: 0x1234 becomes 0x1200.
    uint64_t line = ptr & ~(uint64_t)63;
    void *host = nullptr;
    const SoftTlbEntryFull *full = nullptr;
    int mmu_idx = sys_mmu_index_pl(env, env->hflags & HF_CPL_MASK);
    // A bad address faults here, before `monitor_armed` is touched, so an earlier armed line
    // survives the fault.
    probe_access_full(cpu, line, 1, MMU_DATA_LOAD, mmu_idx, false, &host, &full, ra);
    env->monitor_armed = 0;
    if (!full) {
        return;
    }
    // Joins the physical page with the line's offset in the page. A 64-byte aligned line never
    // crosses a page, so one translation covers it.
    env->monitor_line = (full->phys_base & TARGET_PAGE_MASK) | (line & ~TARGET_PAGE_MASK);
    for (int i = 0; i < 8; i++) {
        // Takes a copy of the line, eight 8-byte words, for helper_mwait's check to compare
        // against. The line is marked armed only once the copy is complete.
        env->monitor_bytes[i] = sys_ldq_phys(env, env->monitor_line + 8 * (uint64_t)i);
    }
    env->monitor_armed = 1;
}

void helper_mwait(X86CpuArchState *env, int next_eip_addend)
{
    uintptr_t ra = SYS_GETPC();
    if ((uint32_t)env->regs[R_ECX] != 0) {
        raise_exception_ra(env, EXCP0D_GPF, ra);
    }
    cpu_svm_check_intercept_param(env, 0x8b, 0, ra);
    // Moved past MWAIT only after the checks, so that a fault or an SVM exit still refers to the
    // instruction itself. Both ways out below leave the loop without returning, so `eip` must
    // already be the resume point.
    env->eip += next_eip_addend;
    // Without an armed line, or with one written since MONITOR, MWAIT
    // goes on at once, as PAUSE does; otherwise the vCPU sleeps as in HLT
    // until an interrupt, an INIT or start-up IPI, or a write to the line.
    if (!env->monitor_armed || x86_monitor_line_changed(env)) {
        // An armed line serves a single MWAIT: the next one needs a fresh MONITOR.
        env->monitor_armed = 0;
        do_pause(env);
    }
    x86_mwait_sleep(env, true);
    do_hlt(env);
}

// ---------------------------------------------------------------------------
// CPUID, RDTSC, RDPMC

void helper_cpuid(X86CpuArchState *env)
{
    cpu_svm_check_intercept_param(env, 0x72, 0, SYS_GETPC());
    uint32_t out[4];
    // The leaf and subleaf are passed before the results overwrite EAX and ECX. The array comes
    // back in the order EAX, EBX, ECX, EDX.
    cpu_x86_cpuid(x86_sys_cpu(env), (uint32_t)env->regs[R_EAX], (uint32_t)env->regs[R_ECX], out);
    env->regs[R_EAX] = out[0];
    env->regs[R_EBX] = out[1];
    env->regs[R_ECX] = out[2];
    env->regs[R_EDX] = out[3];
}

void helper_rdtsc(X86CpuArchState *env)
{
    uintptr_t ra = SYS_GETPC();
    // CR4.TSD reserves the counter for ring 0. This fault is decided before the SVM intercept, so
    // a guest's user code gets #GP and not an exit.
    if ((env->cr[4] & CR4_TSD) && (env->hflags & HF_CPL_MASK) != 0) {
        raise_exception_ra(env, EXCP0D_GPF, ra);
    }
    cpu_svm_check_intercept_param(env, 0x6e, 0, ra);
    // `tsc_offset` is added to the shared time source with unsigned wrap-around, so a negative
    // offset works as its two's complement.
    uint64_t val = tsc_now() + env->tsc_offset;
    env->regs[R_EAX] = (uint32_t)val;
    env->regs[R_EDX] = (uint32_t)(val >> 32);
}

void helper_rdpmc(X86CpuArchState *env)
{
    uintptr_t ra = SYS_GETPC();
    // The sense is opposite to TSD: CR4.PCE set grants user code the right to read counters. No
    // counters are modelled, so a caller that passes the checks gets #UD.
    if (!(env->cr[4] & CR4_PCE) && (env->hflags & HF_CPL_MASK) != 0) {
        raise_exception_ra(env, EXCP0D_GPF, ra);
    }
    cpu_svm_check_intercept_param(env, 0x6f, 0, ra);
    yavo_log_mask(LOG_UNIMP, "x86: unimplemented rdpmc\n");
    raise_exception_err(env, EXCP06_ILLOP, 0);
}

// ---------------------------------------------------------------------------
// The x87 error line

void x86_register_ferr_irq(yavo_irq irq)
{
    ferr_irq = irq;
}

void fpu_check_raise_ferr_irq(X86CpuArchState *env)
{
    // With IGNNE asserted the guest has asked for x87 errors to be ignored, so the line stays
    // down.
    if (ferr_irq && !(env->hflags2 & HF2_IGNNE_MASK)) {
        // May be entered with or without the big lock. It is taken only if not yet held, and only
        // then released, so the caller's own hold is left as it was.
        bool locked = bql_locked();
        if (!locked) {
            bql_lock();
        }
        yavo_irq_raise(ferr_irq);
        if (!locked) {
            bql_unlock();
        }
    }
}

namespace {

int find_first(TcgVcpu *cpu, void *opaque)
{
    // Picks the vCPU by index, not by its place in the list. If there is no vCPU 0, first_env
    // returns null and its callers skip the flag update.
    if (cpu->cpu_index == 0) {
        *(TcgVcpu **)opaque = cpu;
        return 1;
    }
    return 0;
}

X86CpuArchState *first_env(void)
{
    TcgVcpu *first = nullptr;
    tcg_vcpu_foreach(find_first, &first);
    return first ? (X86CpuArchState *)first->env : nullptr;
}

}  // namespace

void cpu_set_ignne(void)
{
    // The caller must hold the big lock, as the interrupt line is driven below without taking it.
    assert(bql_locked() && "bql_locked()");
    X86CpuArchState *env = first_env();
    if (env) {
        // Only vCPU 0 gets the flag. With it set, fpu_check_raise_ferr_irq stops raising the line
        // for that vCPU until cpu_clear_ignne, and the line itself is lowered just below.
        env->hflags2 |= HF2_IGNNE_MASK;
    }
    if (ferr_irq) {
        yavo_irq_lower(ferr_irq);
    }
}

void cpu_clear_ignne(void)
{
    X86CpuArchState *env = first_env();
    if (env) {
        // Only the flag is dropped. The line is not raised again here; that waits for the next
        // call of fpu_check_raise_ferr_irq.
        env->hflags2 &= ~(uint32_t)HF2_IGNNE_MASK;
    }
}

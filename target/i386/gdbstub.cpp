// The debugger's view of an x86 vCPU: the register numbering of the
// "i386-64bit.xml" core feature, the side-effect-free page walk behind
// virtual-address memory access, and descriptor reads for segment loads.
#include "target/i386/gdbstub.h"

#include <string.h>

#include <glib.h>

#include "accel/tcg/tcg-all.h"
#include "hw/core/cpu.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "system/vcpu-memory.h"
#include "target/i386/cpu-control.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg-install.h"
#include "target/i386/x86-cpu.h"

namespace {

constexpr uint64_t kCr0Pe = 1u << 0;
// The unsigned literal matters: widening bit 31 to 64 bits gives 0x80000000 without sign
// extension.
constexpr uint64_t kCr0Pg = 1u << 31;
constexpr uint64_t kCr4Pse = 1u << 4;
constexpr uint64_t kCr4Pae = 1u << 5;
constexpr uint64_t kCr4La57 = 1u << 12;
constexpr uint64_t kEflagsVm = 1u << 17;
constexpr uint32_t kEflagsDf = 0x400;
constexpr uint32_t kEflagsArith = 0x8d5;  // OF SF ZF AF PF CF
constexpr uint64_t kPhysMask52 = (1ull << 52) - 1;
// Bits 51-12, the frame address of an 8-byte table entry. It drops the flags and the no-execute
// bit: 0x8000000040500003 becomes 0x40500000.
constexpr uint64_t kFrameMask = kPhysMask52 & ~0xfffull;
// Positions within the descriptor's high word, the form in which SegmentCache flags are kept.
constexpr uint32_t kDescL = 1u << 21;
constexpr uint32_t kDescB = 1u << 22;

// GDB's general-register order onto the architectural one.
const int gpr_map[16] = {R_EAX, R_EBX, R_ECX, R_EDX, R_ESI, R_EDI, R_EBP, R_ESP, 8, 9, 10, 11, 12, 13, 14, 15};
// Indexed by GDB number minus 18.
const int seg_map[6] = {R_CS, R_SS, R_DS, R_ES, R_FS, R_GS};

X86CpuArchState *env_of(CPUState *cs)
{
    return &X86_CPU(cs)->env;
}

// Tests the code segment and not long mode itself, so 32-bit code under a 64-bit kernel is shown
// and written with 32-bit registers.
bool code64(const X86CpuArchState *env)
{
    return env->hflags & HF_CS64_MASK;
}

// Emits little-endian bytes whatever the host's byte order. The local buffer limits bytes to 8, so
// wider registers take several calls.
void put(GByteArray *buf, uint64_t v, int bytes)
{
    uint8_t b[8];
    for (int i = 0; i < bytes; i++) {
        b[i] = (uint8_t)(v >> (8 * i));
    }
    g_byte_array_append(buf, b, (guint)bytes);
}

// The inverse of put(): starts at the highest byte and shifts down to the first. The result holds
// at most 8 bytes, and bytes past the requested count are not read.
uint64_t get(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) {
        v = v << 8 | p[i];
    }
    return v;
}

// Page-table entries are read from the vCPU's own view of memory (its
// SMM space while in SMM); an unreadable entry counts as not present.
uint64_t ld_phys(CPUState *cs, uint64_t addr, int bytes)
{
    const X86CpuArchState *env = env_of(cs);
    GuestAddressSpace *as = nullptr;
    if ((env->hflags & HF_SMM_MASK) && cs->cc->max_as >= 1) {
        as = cpu_get_address_space(cs, 1);
    }
    if (!as) {
        as = cpu_get_address_space(cs, 0);
    }
    uint8_t b[8] = {};
    MemAccessResult r = address_space_read(as, addr, MemAccessAttrs{MEMATTR_DEBUG}, b, (hwaddr)bytes);
    if (r != MEMTX_OK) {
        // Zero has the present bit clear, so the page walk stops here without a separate error
        // path.
        return 0;
    }
    return get(b, bytes);
}

// The architectural EFLAGS. While translated code runs, the arithmetic
// flags and DF live outside `eflags`; only their settled form (the flags
// stored as they are) can be folded in here.
uint32_t read_eflags(const X86CpuArchState *env)
{
    uint32_t v = (uint32_t)env->eflags;
    if (tcg_allowed) {
        if (env->cc_op == 0) {
            v |= (uint32_t)env->cc_src & kEflagsArith;
        }
        if (env->direction_step < 0) {
            v |= kEflagsDf;
        }
    }
    return v;
}

void write_eflags(X86CpuArchState *env, uint32_t v)
{
    if (tcg_allowed) {
        // The flags are split the way read_eflags() joins them. They must also leave eflags,
        // because the read only ORs them in and a stale bit there could not be cleared. Writing
        // 0x246 stores 0x44 in cc_src, a step of 1, and 0x202 in eflags.
        env->cc_src = v & kEflagsArith;
        env->cc_op = 0;
        env->direction_step = (v & kEflagsDf) ? -1 : 1;
        env->eflags = v & ~(kEflagsArith | kEflagsDf);
    } else {
        env->eflags = v;
    }
}

// Rederives the cached mode bits after the caller has filled the segment cache. The CS part comes
// first because the SS32 and ADDSEG decisions below depend on the new CS64 bit.
void update_hflags_for_segment(X86Vcpu *cpu, int seg)
{
    X86CpuArchState *env = &cpu->env;
    uint32_t hflags = env->hflags;
    uint32_t flags = env->segs[seg].flags;
    if (seg == R_CS) {
        if ((hflags & HF_LMA_MASK) && (flags & kDescL)) {
            hflags |= HF_CS32_MASK | HF_SS32_MASK | HF_CS64_MASK;
        } else {
            hflags &= ~(uint32_t)(HF_CS32_MASK | HF_CS64_MASK);
            if (flags & kDescB) {
                hflags |= HF_CS32_MASK;
            }
        }
    }
    if (seg == R_SS) {
        // The privilege level is taken from the DPL of SS, bits 14-13 of its flags: 0xf300 gives 3
        // and 0x9300 gives 0.
        hflags = (hflags & ~(uint32_t)HF_CPL_MASK) | ((flags >> 13) & 3);
    }
    // Runs for any segment, not just SS: leaving 64-bit code turns off the forced SS32 bit, and
    // the real one must then come from the B bit of SS.
    if (!(hflags & HF_CS64_MASK)) {
        hflags &= ~(uint32_t)HF_SS32_MASK;
        if (env->segs[R_SS].flags & kDescB) {
            hflags |= HF_SS32_MASK;
        }
    }
    // ADDSEG says that segment bases must be added to addresses. It is clear in 64-bit code and in
    // flat 32-bit protected mode, and set in real mode, virtual-8086 mode, 16-bit code, or when
    // DS, ES or SS has a nonzero base.
    if (hflags & HF_CS64_MASK) {
        hflags &= ~(uint32_t)HF_ADDSEG_MASK;
    } else if (!(env->cr[0] & kCr0Pe) || (env->eflags & kEflagsVm) || !(hflags & HF_CS32_MASK) ||
               (env->segs[R_DS].base | env->segs[R_ES].base | env->segs[R_SS].base) != 0) {
        hflags |= HF_ADDSEG_MASK;
    } else {
        hflags &= ~(uint32_t)HF_ADDSEG_MASK;
    }
    // Stored before the call below, which receives only the vCPU and could not see the local copy.
    env->hflags = hflags;
    if (seg == R_SS) {
        cpu_sync_bndcs_hflags(cpu);
    }
}

// A selector written by the debugger is loaded the way an instruction
// would load it; one whose descriptor cannot be read changes nothing.
void load_segment(CPUState *cs, int seg, uint32_t selector)
{
    X86CpuArchState *env = env_of(cs);
    selector &= 0xffff;
    // A debugger that writes back a whole register set must not disturb the hidden base, limit and
    // flags. The consequence is that rewriting the same selector does not pick up an edited
    // descriptor.
    if (selector == env->segs[seg].selector) {
        return;
    }
    SegmentCache *sc = &env->segs[seg];
    if (!(env->cr[0] & kCr0Pe) || (env->eflags & kEflagsVm)) {
        sc->selector = selector;
        sc->base = (uint64_t)selector << 4;
        sc->limit = 0xffff;
        // The two values differ in DPL, 3 for virtual-8086 mode and 0 for real mode, and an SS
        // load turns that into the CPL.
        sc->flags = (env->eflags & kEflagsVm) ? 0xf300 : 0x9300;
    } else {
        uint64_t base;
        uint32_t limit, flags;
        // Reads into locals, so a failure leaves the whole segment cache and hflags as they were.
        if (!cpu_x86_get_descr_debug(cs, selector, &base, &limit, &flags)) {
            return;
        }
        sc->selector = selector;
        sc->base = base;
        sc->limit = limit;
        sc->flags = flags;
    }
    update_hflags_for_segment(X86_CPU(cs), seg);
}

// The width of a control-register or base write from the debugger.
uint64_t get_wide(const X86CpuArchState *env, const uint8_t *p, int *len)
{
    *len = code64(env) ? 8 : 4;
    // The length also goes back to the caller, which returns it as the count of bytes consumed: 8
    // in 64-bit code, otherwise 4.
    return get(p, *len);
}

}  // namespace

bool cpu_x86_get_descr_debug(CPUState *cs, uint32_t selector, uint64_t *base, uint32_t *limit, uint32_t *flags)
{
    X86CpuArchState *env = env_of(cs);
    // Bit 2 of the selector chooses the LDT; bits 1-0 are the requested privilege and play no part
    // in the lookup.
    const SegmentCache *dt = (selector & 4) ? &env->ldt : &env->gdt;
    // OR-ing 7 gives the offset of the descriptor's last byte, which must lie within the limit.
    // With a limit of 0x17, selector 0x10 passes (0x17) and 0x18 fails (0x1f).
    if ((selector | 7) > dt->limit) {
        return false;
    }
    uint8_t raw[8];
    if (cpu_memory_rw_debug(cs, dt->base + (selector & ~7u), raw, 8, false) != 0) {
        return false;
    }
    uint32_t e1 = (uint32_t)get(raw, 4);
    uint32_t e2 = (uint32_t)get(raw + 4, 4);
    *base = (e1 >> 16) | ((e2 & 0xff) << 16) | (e2 & 0xff000000u);
    // The limit is 20 bits split over both words. For the descriptor 0x00cf93000000ffff it is
    // 0xfffff, and as the granularity bit is set, it scales to 0xffffffff.
    uint32_t l = (e1 & 0xffff) | (e2 & 0x000f0000u);
    if (e2 & (1u << 23)) {
        l = (l << 12) | 0xfff;
    }
    *limit = l;
    *flags = e2;
    return true;
}

bool x86_cpu_translate_for_debug(CPUState *cs, vaddr addr, CPUTranslateResult *result)
{
    X86CpuArchState *env = env_of(cs);
    // System management mode bypasses the A20 mask. Outside it, the mask also applies to the
    // addresses of the table entries read below.
    uint64_t a20 = (env->hflags & HF_SMM_MASK) ? ~0ull : env->a20_mask;
    uint64_t page_offset_mask = 0xfff;
    uint64_t entry;
    int lg = 12;

    if (!(env->cr[0] & kCr0Pg)) {
        // Without paging the address maps to itself, reported as a page start: 0x123456 with bit
        // 20 masked gives 0x23000.
        result->physical = addr & a20 & kPhysMask52 & ~0xfffull;
        result->attrs = MEMATTR_DEBUG;
        result->lg_page_size = 12;
        return true;
    }
    if (env->cr[4] & kCr4Pae) {
        uint64_t table;
        if (env->hflags & HF_LMA_MASK) {
            bool la57 = env->cr[4] & kCr4La57;
            int bits = la57 ? 57 : 48;
            // Copies the top translated bit upwards and compares. With 48 bits, 0x0000800000000000
            // extends to 0xffff800000000000, differs, and is refused.
            int64_t sext = (int64_t)(addr << (64 - bits)) >> (64 - bits);
            if ((uint64_t)sext != addr) {
                return false;
            }
            if (la57) {
                entry = ld_phys(cs, ((env->cr[3] & kFrameMask) + ((addr >> 48) & 0x1ff) * 8) & a20, 8);
                if (!(entry & 1)) {
                    return false;
                }
            } else {
                // With four levels, CR3 takes the place of the entry from the level above, so the
                // next step is shared. Its low bits are not tested for presence.
                entry = env->cr[3];
            }
            entry = ld_phys(cs, ((entry & kFrameMask) + ((addr >> 39) & 0x1ff) * 8) & a20, 8);
            if (!(entry & 1)) {
                return false;
            }
            entry = ld_phys(cs, ((entry & kFrameMask) + ((addr >> 30) & 0x1ff) * 8) & a20, 8);
            if (!(entry & 1)) {
                return false;
            }
            // Bit 7 marks a large page, here 1 GiB; the entry already holds the frame, so the
            // lower levels are skipped.
            if (entry & 0x80) {
                lg = 30;
                goto done;
            }
            table = entry & kFrameMask;
        } else {
            // Outside long mode the top table has just four entries and 32-byte alignment, hence
            // the two index bits and the narrower CR3 mask.
            entry = ld_phys(cs, ((env->cr[3] & ~0x1full) + ((addr >> 30) & 3) * 8) & a20, 8);
            if (!(entry & 1)) {
                return false;
            }
            table = entry & kFrameMask;
        }
        entry = ld_phys(cs, (table + ((addr >> 21) & 0x1ff) * 8) & a20, 8);
        if (!(entry & 1)) {
            return false;
        }
        if (entry & 0x80) {
            lg = 21;
            goto done;
        }
        entry = ld_phys(cs, ((entry & kFrameMask) + ((addr >> 12) & 0x1ff) * 8) & a20, 8);
        if (!(entry & 1)) {
            return false;
        }
    } else {
        // Two-level paging knows only 32-bit addresses: ten index bits per level and 4-byte
        // entries.
        addr &= 0xffffffffull;
        entry = ld_phys(cs, ((env->cr[3] & ~0xfffull) + (addr >> 22) * 4) & a20, 4);
        if (!(entry & 1)) {
            return false;
        }
        // Without CR4.PSE, bit 7 is ignored and the entry points to a page table. With it, entry
        // 0x00c24083 yields the frame 0x1200c00000.
        if ((entry & 0x80) && (env->cr[4] & kCr4Pse)) {
            // A 4 MiB page: physical bits 32-39 come from entry bits 13-20.
            entry = (entry & 0xffc00000ull) | ((entry & 0x1fe000ull) << 19);
            lg = 22;
        } else {
            entry = ld_phys(cs, ((entry & 0xfffff000ull) + ((addr >> 12) & 0x3ff) * 4) & a20, 4);
            if (!(entry & 1)) {
                return false;
            }
        }
        entry &= a20;
    }
done:
    page_offset_mask = (1ull << lg) - 1;
    // The entry supplies the bits above the page size and the address those below, and the result
    // is then cut to a 4 KiB boundary even for large pages. Entry 0x40600083 with offset 0x12345
    // in a 2 MiB page gives 0x40612000.
    result->physical = ((addr & page_offset_mask) | (entry & ~page_offset_mask)) & kPhysMask52 & ~0xfffull;
    result->attrs = MEMATTR_DEBUG;
    result->lg_page_size = lg;
    return true;
}

// The tests run in ascending order of N, so each range starts where the previous one returned.
int x86_cpu_gdb_read_register(CPUState *cs, void *out, int n)
{
    GByteArray *buf = (GByteArray *)out;
    X86CpuArchState *env = env_of(cs);
    bool wide = code64(env);
    if (n < 16) {
        uint64_t v = env->regs[gpr_map[n]];
        if (!wide) {
            // The slot stays 8 bytes wide in 32-bit code: the first eight registers are truncated,
            // and the other eight read as zero.
            v = n < 8 ? (uint32_t)v : 0;
        }
        put(buf, v, 8);
        return 8;
    }
    if (n == 16) {
        put(buf, wide ? env->eip : (uint32_t)env->eip, 8);
        return 8;
    }
    if (n == 17) {
        put(buf, read_eflags(env), 4);
        return 4;
    }
    if (n < 24) {
        put(buf, env->segs[seg_map[n - 18]].selector, 4);
        return 4;
    }
    switch (n) {
    case 24: put(buf, env->segs[R_FS].base, 8); return 8;
    case 25: put(buf, env->segs[R_GS].base, 8); return 8;
    case 26: put(buf, env->kernelgsbase, 8); return 8;
    case 27: put(buf, env->cr[0], 8); return 8;
    case 28: put(buf, env->cr[2], 8); return 8;
    case 29: put(buf, env->cr[3], 8); return 8;
    case 30: put(buf, env->cr[4], 8); return 8;
    case 31: put(buf, env->v_tpr & 0xff, 8); return 8;
    case 32: put(buf, env->efer, 8); return 8;
    default: break;
    }
    if (n < 41) {
        // x87 registers are numbered from the stack top and wrap around: N 34 with fp_top 5 is
        // fpregs[6].
        const X87Register *r = &env->fpregs[(env->fp_top + (uint32_t)(n - 33)) & 7];
        put(buf, r->low, 8);
        put(buf, r->high, 2);
        return 10;
    }
    if (n < 49) {
        uint32_t v = 0;
        if (n == 41) {
            v = env->fpuc;
        } else if (n == 42) {
            // The stack top is kept apart from fpus, so it is merged into bits 13-11: fp_top 5
            // with 0x41 gives 0x2841. Numbers 43 to 48 read as zero.
            v = (env->fpus & ~0x3800u) | ((env->fp_top & 7u) << 11);
        }
        put(buf, v, 4);
        return 4;
    }
    if (n < 65) {
        g_byte_array_append(buf, env->xmm_regs[n - 49].b, 16);
        return 16;
    }
    if (n == 65) {
        put(buf, env->mxcsr, 4);
        return 4;
    }
    return 0;
}

int x86_cpu_gdb_write_register(CPUState *cs, uint8_t *p, int n)
{
    X86Vcpu *cpu = X86_CPU(cs);
    X86CpuArchState *env = &cpu->env;
    bool wide = code64(env);
    int len;
    if (n < 16) {
        if (wide) {
            env->regs[gpr_map[n]] = get(p, 8);
        } else if (n < 8) {
            // Writes to the upper eight registers are dropped outside 64-bit code, but 8 bytes
            // still count as consumed, so the next register is read from the right place.
            env->regs[gpr_map[n]] = (uint32_t)get(p, 4);
        }
        return 8;
    }
    if (n == 16) {
        env->eip = wide ? get(p, 8) : (uint32_t)get(p, 4);
        return 8;
    }
    if (n == 17) {
        write_eflags(env, (uint32_t)get(p, 4));
        return 4;
    }
    if (n < 24) {
        load_segment(cs, seg_map[n - 18], (uint32_t)get(p, 4));
        return 4;
    }
    if (n <= 32) {
        uint64_t v = get_wide(env, p, &len);
        switch (n) {
        case 24: env->segs[R_FS].base = v; break;
        case 25: env->segs[R_GS].base = v; break;
        case 26: env->kernelgsbase = v; break;
        // CR0, CR3, CR4 and EFER go through their update functions so that state derived from them
        // follows, for example the LMA bit; the other registers here are plain stores.
        case 27: cpu_x86_update_cr0(cpu, (uint32_t)v); break;
        case 28: env->cr[2] = v; break;
        case 29: cpu_x86_update_cr3(cpu, v); break;
        case 30: cpu_x86_update_cr4(cpu, (uint32_t)v); break;
        case 31: env->v_tpr = (uint8_t)v; break;
        case 32: cpu_load_efer(cpu, v); break;
        }
        return len;
    }
    if (n < 41) {
        X87Register *r = &env->fpregs[(env->fp_top + (uint32_t)(n - 33)) & 7];
        r->low = get(p, 8);
        r->high = (uint16_t)get(p + 8, 2);
        return 10;
    }
    if (n < 49) {
        uint32_t v = (uint32_t)get(p, 4);
        if (n == 41) {
            env->fpuc = (uint16_t)v;
            x86_tcg_fp_control_written(env);
        } else if (n == 42) {
            // The reverse of the read: the top bits move to fp_top and are kept out of fpus.
            // Writes to 43 to 48 are consumed without effect.
            env->fpus = (uint16_t)(v & ~0x3800u);
            env->fp_top = (v >> 11) & 7;
        }
        return 4;
    }
    if (n < 65) {
        memcpy(env->xmm_regs[n - 49].b, p, 16);
        return 16;
    }
    if (n == 65) {
        env->mxcsr = (uint32_t)get(p, 4);
        // Rounding, flush modes and the sticky flags follow the new value;
        // blocks translated from now on are keyed by its mode.
        x86_tcg_fp_control_written(env);
        return 4;
    }
    return 0;
}

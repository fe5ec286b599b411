// The textual register dump of an x86 vCPU.
#include "target/i386/cpu-dump.h"

#include <glib.h>

namespace {

// Names of system descriptor types, indexed by the 4-bit type field, plus 16 in long mode, where
// the 16-bit types and the task gate are reserved. Type 9 reads "TSS32-avl" at index 9 and
// "TSS64-avl" at index 25.
const char *const kSysTypeNames[32] = {
    "Reserved", "TSS16-avl", "LDT", "TSS16-busy", "CallGate16", "TaskGate", "IntGate16",
    "TrapGate16", "Reserved", "TSS32-avl", "Reserved", "TSS32-busy", "CallGate32", "Reserved",
    "IntGate32", "TrapGate32",
    "<hiword>", "Reserved", "LDT", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved",
    "Reserved", "TSS64-avl", "Reserved", "TSS64-busy", "CallGate64", "Reserved", "IntGate64",
    "TrapGate64",
};

// Worked out once per dump and passed to every segment line, so that all lines agree on widths and
// names. Compatibility code under long mode has `lma` set and `code64` clear.
struct Mode {
    bool code64, lma, pe;
};

Mode mode_of(const X86CpuArchState *env)
{
    Mode m;
    m.lma = env->efer & (1u << 10);
    m.pe = env->cr[0] & 1;
    m.code64 = m.lma && (env->segs[R_CS].flags & (1u << 21));
    return m;
}

// Appends one segment line: the raw values first, then the decoded descriptor. Decoding is left
// out in real mode, where attributes do not come from descriptors, and for a segment whose present
// bit is clear. The newline is written in either case.
void dump_seg(const X86CpuArchState *env, Mode m, GString *out, const char *name,
              const SegmentCache &s)
{
    if (m.code64) {
        // The mask keeps bits 8 to 23 of the descriptor's high word, which hold type, DPL, present
        // and size bits, and drops the base bytes on both sides.
        g_string_append_printf(out, "%-3s=%04x %016llx %08x %08x", name, s.selector,
                               (unsigned long long)s.base, s.limit, s.flags & 0x00FFFF00);
    } else {
        g_string_append_printf(out, "%-3s=%04x %08x %08x %08x", name, s.selector,
                               (uint32_t)s.base, s.limit, s.flags & 0x00FFFF00);
    }
    if (m.pe && (s.flags & (1u << 15))) {
        g_string_append_printf(out, " DPL=%d ", (s.flags >> 13) & 3);
        if (s.flags & (1u << 12)) {  // code or data
            if (s.flags & (1u << 11)) {
                // The L bit is tested ahead of the default-size bit. Flags 0x00CFFA00 have bit 22
                // set and bit 21 clear, DPL 3, readable, not conforming and not accessed, which
                // prints "DPL=3 CS32 [-R-]".
                const char *kind = (s.flags & (1u << 21)) ? "CS64"
                                   : (s.flags & (1u << 22)) ? "CS32" : "CS16";
                g_string_append_printf(out, "%s [%c%c", kind, (s.flags & (1u << 10)) ? 'C' : '-',
                                       (s.flags & (1u << 9)) ? 'R' : '-');
            } else {
                // The trailing blanks give "DS" the width of "DS16", so the attribute columns line
                // up.
                const char *kind = ((s.flags & (1u << 22)) || m.lma) ? "DS  " : "DS16";
                g_string_append_printf(out, "%s [%c%c", kind, (s.flags & (1u << 10)) ? 'E' : '-',
                                       (s.flags & (1u << 9)) ? 'W' : '-');
            }
            g_string_append_printf(out, "%c]", (s.flags & (1u << 8)) ? 'A' : '-');
        } else {
            g_string_append(out, kSysTypeNames[(m.lma ? 16 : 0) + ((s.flags >> 8) & 0xF)]);
        }
    }
    g_string_append_c(out, '\n');
}

}  // namespace

// General registers follow the width of the code segment, while table bases, CR2 and CR3 follow
// long mode. A dump taken in compatibility mode therefore mixes 32-bit general registers with
// 64-bit GDT and IDT bases.
void x86_cpu_dump_state(const X86CpuArchState *env, bool halted, GString *out, int flags)
{
    Mode m = mode_of(env);
    uint32_t efl = (uint32_t)env->eflags;
    // In protected mode the DPL of SS equals the CPL. In real mode the field says nothing about
    // privilege, so the next line forces 0.
    int cpl = (env->segs[R_SS].flags >> 13) & 3;
    if (!m.pe) cpl = 0;
    // The eighth element ends the string for %s. EFLAGS 0x246 has ZF and PF among the bits shown
    // and gives "---Z-P-".
    char fl[8] = {
        (char)(efl & 0x400 ? 'D' : '-'), (char)(efl & 0x800 ? 'O' : '-'),
        (char)(efl & 0x80 ? 'S' : '-'),  (char)(efl & 0x40 ? 'Z' : '-'),
        (char)(efl & 0x10 ? 'A' : '-'),  (char)(efl & 0x4 ? 'P' : '-'),
        (char)(efl & 0x1 ? 'C' : '-'),   0};
    const uint64_t *r = env->regs;
    if (m.code64) {
        g_string_append_printf(out,
                               "RAX=%016llx RBX=%016llx RCX=%016llx RDX=%016llx\n"
                               "RSI=%016llx RDI=%016llx RBP=%016llx RSP=%016llx\n"
                               "R8 =%016llx R9 =%016llx R10=%016llx R11=%016llx\n"
                               "R12=%016llx R13=%016llx R14=%016llx R15=%016llx\n",
                               (unsigned long long)r[R_EAX], (unsigned long long)r[R_EBX],
                               (unsigned long long)r[R_ECX], (unsigned long long)r[R_EDX],
                               (unsigned long long)r[R_ESI], (unsigned long long)r[R_EDI],
                               (unsigned long long)r[R_EBP], (unsigned long long)r[R_ESP],
                               (unsigned long long)r[8], (unsigned long long)r[9],
                               (unsigned long long)r[10], (unsigned long long)r[11],
                               (unsigned long long)r[12], (unsigned long long)r[13],
                               (unsigned long long)r[14], (unsigned long long)r[15]);
        g_string_append_printf(out, "RIP=%016llx RFL=%08x [%s] CPL=%d II=%d A20=%d SMM=%d HLT=%d\n",
                               (unsigned long long)env->eip, efl, fl, cpl, 0, 1, 0, halted);
    } else {
        g_string_append_printf(out,
                               "EAX=%08x EBX=%08x ECX=%08x EDX=%08x\n"
                               "ESI=%08x EDI=%08x EBP=%08x ESP=%08x\n",
                               (uint32_t)r[R_EAX], (uint32_t)r[R_EBX], (uint32_t)r[R_ECX],
                               (uint32_t)r[R_EDX], (uint32_t)r[R_ESI], (uint32_t)r[R_EDI],
                               (uint32_t)r[R_EBP], (uint32_t)r[R_ESP]);
        g_string_append_printf(out, "EIP=%08x EFL=%08x [%s] CPL=%d II=%d A20=%d SMM=%d HLT=%d\n",
                               (uint32_t)env->eip, efl, fl, cpl, 0, 1, 0, halted);
    }
    // The order must match the index order of `segs`, or segments are printed under the wrong
    // name.
    static const char *const names[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};
    for (int i = 0; i < 6; i++) dump_seg(env, m, out, names[i], env->segs[i]);
    dump_seg(env, m, out, "LDT", env->ldt);
    dump_seg(env, m, out, "TR", env->tr);
    if (m.lma) {
        g_string_append_printf(out, "GDT=     %016llx %08x\n", (unsigned long long)env->gdt.base,
                               env->gdt.limit);
        g_string_append_printf(out, "IDT=     %016llx %08x\n", (unsigned long long)env->idt.base,
                               env->idt.limit);
        g_string_append_printf(out, "CR0=%08x CR2=%016llx CR3=%016llx CR4=%08x\n",
                               (uint32_t)env->cr[0], (unsigned long long)env->cr[2],
                               (unsigned long long)env->cr[3], (uint32_t)env->cr[4]);
    } else {
        g_string_append_printf(out, "GDT=     %08x %08x\n", (uint32_t)env->gdt.base, env->gdt.limit);
        g_string_append_printf(out, "IDT=     %08x %08x\n", (uint32_t)env->idt.base, env->idt.limit);
        g_string_append_printf(out, "CR0=%08x CR2=%08x CR3=%08x CR4=%08x\n", (uint32_t)env->cr[0],
                               (uint32_t)env->cr[2], (uint32_t)env->cr[3], (uint32_t)env->cr[4]);
    }
    // DR4 and DR5 are left out because they are only aliases of DR6 and DR7.
    for (int i = 0; i < 4; i++) {
        g_string_append_printf(out, "DR%d=%016llx ", i, (unsigned long long)env->dr[i]);
    }
    g_string_append_printf(out, "\nDR6=%016llx DR7=%016llx\n", (unsigned long long)env->dr[6],
                           (unsigned long long)env->dr[7]);
    g_string_append_printf(out, "EFER=%016llx\n", (unsigned long long)env->efer);
    if (!(flags & CPU_DUMP_FPU)) return;
    uint32_t ftw = 0;
    // A zero tag marks a register in use and sets its bit, giving one bit per register instead of
    // the two of the full tag word. If only entries 6 and 7 are zero, FTW is 0xC0.
    for (int i = 0; i < 8; i++) ftw |= (uint32_t)(!env->fptags[i]) << i;
    // The stack top is kept apart from `fpus`, so bits 11 to 13 are cleared and filled from it:
    // `fp_top` 5 adds 5 << 11 = 0x2800.
    g_string_append_printf(out, "FCW=%04x FSW=%04x [ST=%d] FTW=%02x MXCSR=%08x\n", env->fpuc,
                           (env->fpus & ~0x3800) | (env->fp_top & 7) << 11, env->fp_top, ftw,
                           env->mxcsr);
    for (int i = 0; i < 8; i++) {
        g_string_append_printf(out, "FPR%d=%016llx %04x", i,
                               (unsigned long long)env->fpregs[i].low, env->fpregs[i].high);
        g_string_append_c(out, (i & 1) ? '\n' : ' ');
    }
    int nregs = m.code64 ? 16 : 8;
    // 0xE6 stands for SSE, AVX and the three AVX-512 states (bits 1, 2, 5, 6 and 7). With one of
    // them off the dump falls back to YMM, which needs bits 1 and 2, and then to XMM; XCR0=7
    // prints YMM.
    if ((env->xcr0 & 0xE6) == 0xE6) {
        for (int i = 0; i < 8; i++) {
            g_string_append_printf(out, "Opmask%02d=%016llx%s", i,
                                   (unsigned long long)env->opmask_regs[i], (i & 3) == 3 ? "\n" : " ");
        }
        // 64-bit code reaches 32 vector registers with AVX-512 and 16 without it; other code
        // reaches eight.
        for (int i = 0; i < (m.code64 ? 32 : 8); i++) {
            const uint64_t *q = env->xmm_regs[i].q;
            // The highest quadword comes first, so the line reads as one long number.
            g_string_append_printf(out, "ZMM%02d=%016llx %016llx %016llx %016llx %016llx %016llx %016llx %016llx\n",
                                   i, (unsigned long long)q[7], (unsigned long long)q[6],
                                   (unsigned long long)q[5], (unsigned long long)q[4],
                                   (unsigned long long)q[3], (unsigned long long)q[2],
                                   (unsigned long long)q[1], (unsigned long long)q[0]);
        }
    } else if ((env->xcr0 & 6) == 6) {
        for (int i = 0; i < nregs; i++) {
            const uint64_t *q = env->xmm_regs[i].q;
            g_string_append_printf(out, "YMM%02d=%016llx %016llx %016llx %016llx\n", i,
                                   (unsigned long long)q[3], (unsigned long long)q[2],
                                   (unsigned long long)q[1], (unsigned long long)q[0]);
        }
    } else {
        for (int i = 0; i < nregs; i++) {
            const uint64_t *q = env->xmm_regs[i].q;
            // Two registers share a line. `nregs` is 8 or 16, so the last index is odd and the
            // final line gets its newline.
            g_string_append_printf(out, "XMM%02d=%016llx %016llx%s", i, (unsigned long long)q[1],
                                   (unsigned long long)q[0], (i & 1) ? "\n" : " ");
        }
    }
}

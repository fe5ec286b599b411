// Guest memory for the instruction emulator: mode predicates, segments,
// the guest's page tables and guest-physical accesses.
#include <string.h>

#include "system/memory.h"
#include "system/physmem.h"
#include "target/i386/cpu.h"
#include "target/i386/whpx-emulate.h"
#include "util/error.h"

namespace {

// Turns the segment offsets and linear addresses of emulated instructions into guest-physical
// reads and writes. linear_addr_size applies the segment, mmu_gva_to_gpa walks the page tables
// under the current control registers, and phys_read or phys_write moves the bytes in pieces that
// stay within one page. Where emu->ops supplies a hook, its answer replaces the one computed from
// emu->env. Failures come back as false or an X86_MEM_ code. A segment-limit violation, or a
// failed translation inside the read and write helpers, has by then also recorded an exception in
// env, so callers must not raise another for it.
constexpr uint64_t CR0_PE = 1, CR0_WP = 1u << 16, CR0_PG = 1ull << 31;
constexpr uint64_t CR4_PSE = 1u << 4, CR4_PAE = 1u << 5, CR4_LA57 = 1u << 12;
constexpr uint64_t EFER_LME = 1u << 8, EFER_LMA = 1u << 10, EFER_NXE = 1u << 11;
constexpr uint32_t DESC_L = 1u << 21, DESC_B = 1u << 22;
constexpr uint64_t PG_PRESENT = 1, PG_RW = 2, PG_USER = 4, PG_PSE = 0x80, PG_NX = 1ull << 63;
constexpr uint64_t PAE_ADDR_MASK = 0xFFFFFFFFFF000ull;

int phys_read(X86Emulator *emu, uint64_t gpa, void *buf, size_t size)
{
    if (emu->ops && emu->ops->read_phys) return emu->ops->read_phys(emu->opaque, gpa, buf, size);
    MemAccessResult r =
        address_space_read(&address_space_memory, gpa, MEMTXATTRS_UNSPECIFIED, buf, size);
    if (r == MEMTX_OK) return X86_MEM_OK;
    // A decode error means nothing answers at this address. It gets its own code because the
    // executor treats it as an empty bus, not as a fault.
    return r & MEMTX_DECODE_ERROR ? X86_MEM_UNASSIGNED : X86_MEM_READ_REJECTED;
}

int phys_write(X86Emulator *emu, uint64_t gpa, const void *buf, size_t size)
{
    if (emu->ops && emu->ops->write_phys) {
        return emu->ops->write_phys(emu->opaque, gpa, buf, size);
    }
    // The memory API drops writes into ROM, which is what the guest sees.
    MemAccessResult r =
        address_space_write(&address_space_memory, gpa, MEMTXATTRS_UNSPECIFIED, buf, size);
    if (r == MEMTX_OK) return X86_MEM_OK;
    return r & MEMTX_DECODE_ERROR ? X86_MEM_UNASSIGNED : X86_MEM_WRITE_REJECTED;
}

// A page-table entry; memory that cannot be read gives a non-present entry.
uint64_t read_entry(X86Emulator *emu, uint64_t gpa, bool wide)
{
    // Zeroed first because a 4-byte entry fills only the low half of v.
    uint64_t v = 0;
    if (phys_read(emu, gpa, &v, wide ? 8 : 4) != X86_MEM_OK) return 0;
    return v;
}

bool is_user(X86Emulator *emu)
{
    if (emu->ops && emu->ops->is_user_mode) return emu->ops->is_user_mode(emu->opaque);
    // Tested before CS, because a virtual-8086 selector is a paragraph number whose low two bits
    // are not a privilege level.
    if (x86_is_v8086(emu)) return true;
    return x86_is_protected(emu) && (emu->env->segs[R_CS].selector & 3) == 3;
}

// Base, limit and attribute flags (segment-cache form) of a segment.
void segment_of(X86Emulator *emu, int seg, uint64_t *base, uint32_t *limit, uint32_t *flags)
{
    if (emu->ops && emu->ops->read_segment_descriptor) {
        X86SegmentDescriptor d {};
        emu->ops->read_segment_descriptor(emu->opaque, &d, seg);
        // The raw descriptor scatters base and limit over several fields. For example
        // 0x00CF9A000000FFFF gives base 0, a 20-bit limit of 0xFFFFF and flags 0x00C09A00.
        uint64_t raw = d.raw;
        *base = ((raw >> 16) & 0xFFFFFF) | (((raw >> 56) & 0xFF) << 24);
        uint32_t lim = (raw & 0xFFFF) | (((raw >> 48) & 0xF) << 16);
        *flags = (uint32_t)(raw >> 32) & 0x00F0FF00;
        // With the granularity bit the limit counts 4 KiB units and includes the last byte of the
        // final one, so 0xFFFFF becomes 0xFFFFFFFF.
        if (*flags & (1u << 23)) lim = (lim << 12) | 0xFFF;
        *limit = lim;
        return;
    }
    const SegmentCache *sc = &emu->env->segs[seg];
    *base = sc->base;
    *limit = sc->limit;
    *flags = sc->flags;
}

}  // namespace

void x86_emul_raise_exception(X86CpuArchState *env, int vector, int error_code)
{
    // Only records the exception in env; nothing is delivered here, and a second call replaces the
    // first.
    env->exception_nr = vector;
    env->error_code = error_code;
    env->exception_injected = 1;
    // Double faults, #TS, #NP, #SS, #GP, #PF and #AC carry an error code.
    env->has_error_code = vector == 8 || (vector >= 10 && vector <= 14) || vector == 17;
}

uint64_t x86_read_cr(X86Emulator *emu, int n)
{
    if (emu->ops && emu->ops->read_cr) return emu->ops->read_cr(emu->opaque, n);
    // Numbers outside 0 to 4 read as zero instead of indexing past the registers used here.
    return n >= 0 && n < 5 ? emu->env->cr[n] : 0;
}

bool x86_is_protected(X86Emulator *emu)
{
    if (emu->ops && emu->ops->is_protected_mode) return emu->ops->is_protected_mode(emu->opaque);
    return x86_read_cr(emu, 0) & CR0_PE;
}

bool x86_is_real(X86Emulator *emu) { return !x86_is_protected(emu); }

bool x86_is_v8086(X86Emulator *emu)
{
    return x86_is_protected(emu) && (emu->env->eflags & (1u << 17));
}

bool x86_is_long_mode(X86Emulator *emu)
{
    if (emu->ops && emu->ops->is_long_mode) return emu->ops->is_long_mode(emu->opaque);
    // LME only enables long mode; it is active once LMA is set as well, so both bits are required.
    return (emu->env->efer & (EFER_LME | EFER_LMA)) == (EFER_LME | EFER_LMA);
}

bool x86_is_long64_mode(X86Emulator *emu)
{
    // The L bit of CS selects 64-bit code only while long mode is active. Compatibility mode has L
    // clear and gives false here, so its segments and 32-bit offsets still apply.
    if (!x86_is_long_mode(emu)) return false;
    uint64_t base;
    uint32_t limit, flags;
    segment_of(emu, R_CS, &base, &limit, &flags);
    return flags & DESC_L;
}

bool x86_is_la57(X86Emulator *emu) { return x86_read_cr(emu, 4) & CR4_LA57; }
bool x86_is_paging_mode(X86Emulator *emu) { return x86_read_cr(emu, 0) & CR0_PG; }
bool x86_is_pae_enabled(X86Emulator *emu) { return x86_read_cr(emu, 4) & CR4_PAE; }

// Translates one linear address by walking the tables named by CR3 and combining the rights found
// on the way. On failure it returns false and raises nothing; error_code, if given, then holds the
// page-fault code for the caller to use. That makes it usable as a probe, as the INS handler does.
// Accessed and dirty bits are left as they are.
bool mmu_gva_to_gpa(X86Emulator *emu, uint64_t gva, uint64_t *gpa, int flags,
                    uint32_t *error_code)
{
    const bool write = flags & MMU_PAGE_WT, fetch = flags & MMU_PAGE_FETCH;
    const bool user = !(flags & MMU_PAGE_SUPERVISOR) && is_user(emu);
    uint32_t err = (write ? 2 : 0) | (user ? 4 : 0);
    // Stored before any early return, so a caller that raises the fault after a failed hook does
    // not read an unset value.
    if (error_code) *error_code = err;
    if (emu->ops && emu->ops->gva_to_gpa) return emu->ops->gva_to_gpa(emu->opaque, gva, gpa, flags);
    const uint64_t cr0 = x86_read_cr(emu, 0);
    if (!(cr0 & CR0_PG)) {
        *gpa = gva;
        return true;
    }
    const uint64_t cr3 = x86_read_cr(emu, 3), cr4 = x86_read_cr(emu, 4);
    const bool pae = cr4 & CR4_PAE, lma = x86_is_long_mode(emu);
    const bool nxe = pae && (emu->env->efer & EFER_NXE);
    // The instruction-fetch bit is reported only when no-execute is enabled, and must be in err
    // before the walk can fail.
    if (fetch && nxe) err |= 16;
    if (error_code) *error_code = err;

    bool rw = true, us = true, nx = false;
    uint64_t phys = 0;
    if (!pae) {
        uint64_t pde = read_entry(emu, (cr3 & 0xFFFFF000) + ((gva >> 22) & 0x3FF) * 4, false);
        if (!(pde & PG_PRESENT)) return false;
        rw = pde & PG_RW;
        us = pde & PG_USER;
        if ((pde & PG_PSE) && (cr4 & CR4_PSE)) {
            // Bits 13 to 20 of a 4 MiB entry supply physical bits 32 to 39. Linear address
            // 0xC12345 uses directory entry 3 and keeps 0x12345 as the offset in the page.
            phys = (pde & 0xFFC00000) | (gva & 0x3FFFFF) | (((pde >> 13) & 0xFF) << 32);
        } else {
            uint64_t pte = read_entry(emu, (pde & 0xFFFFF000) + ((gva >> 12) & 0x3FF) * 4, false);
            if (!(pte & PG_PRESENT)) return false;
            rw = rw && (pte & PG_RW);
            us = us && (pte & PG_USER);
            phys = (pte & 0xFFFFF000) | (gva & 0xFFF);
        }
    } else {
        int levels = lma ? ((cr4 & CR4_LA57) ? 5 : 4) : 3;
        // Outside long mode CR3 points to a table of four entries aligned to 32 bytes, not to a
        // full page, so fewer low bits are masked off.
        uint64_t table = lma ? (cr3 & PAE_ADDR_MASK) : (cr3 & 0xFFFFFFE0);
        for (int level = levels; level >= 1; level--) {
            // Each level resolves 9 bits above the 12-bit page offset: level 1 shifts by 12, level
            // 2 by 21, level 3 by 30 and level 4 by 39.
            int shift = 12 + 9 * (level - 1);
            uint64_t index = (gva >> shift) & (level == 3 && !lma ? 3 : 0x1FF);
            uint64_t e = read_entry(emu, table + index * 8, true);
            if (!(e & PG_PRESENT)) return false;
            if (!(level == 3 && !lma)) {  // a PDPT entry outside long mode has no rights
                // Write and user access need permission at each level, while a single no-execute
                // bit is enough to forbid fetching.
                rw = rw && (e & PG_RW);
                us = us && (e & PG_USER);
                nx = nx || (e & PG_NX);
            }
            // A large page ends the walk early: at level 3 the low 30 bits of the address are the
            // offset, at level 2 the low 21.
            if (level == 3 && lma && (e & PG_PSE)) {
                phys = (e & 0xFFFFFC0000000ull) | (gva & 0x3FFFFFFF);
                break;
            }
            if (level == 2 && (e & PG_PSE)) {
                phys = (e & 0xFFFFFFFE00000ull) | (gva & 0x1FFFFF);
                break;
            }
            if (level == 1) {
                phys = (e & PAE_ADDR_MASK) | (gva & 0xFFF);
                break;
            }
            table = e & PAE_ADDR_MASK;
        }
    }
    if (error_code) *error_code = err | 1;  // from here on the page is present
    // Supervisor code may write to read-only pages unless CR0.WP is set; user code may not in
    // either case.
    if (write && !rw && (user || (cr0 & CR0_WP))) return false;
    if (user && !us) return false;
    if (fetch && nxe && nx) return false;
    *gpa = phys;
    return true;
}

// The address is that of the failing piece, not the start of the access. Four bytes at 0x1FFE with
// the second page missing report 0x2000.
static void raise_page_fault(X86Emulator *emu, uint64_t gva, uint32_t err)
{
    X86CpuArchState *env = emu->env;
    x86_emul_raise_exception(env, 14, err);
    env->cr[2] = gva;
    env->exception_payload = gva;
    env->exception_has_payload = 1;
}

static uint64_t wrap_linear(X86Emulator *emu, uint64_t la)
{
    // Outside long mode linear addresses are 32 bits wide, so an access running past 0xFFFFFFFF
    // continues at 0.
    return x86_is_long_mode(emu) ? la : (la & 0xFFFFFFFFu);
}

static int read_mem_ex(X86Emulator *emu, void *data, uint64_t gva, size_t bytes, int flags)
{
    uint8_t *out = (uint8_t *)data;
    while (bytes) {
        // Neighbouring linear pages may map to unrelated physical ones, so each page is translated
        // separately. Four bytes at 0x1FFE become two bytes there and two at 0x2000.
        size_t piece = 4096 - (gva & 0xFFF);
        if (piece > bytes) piece = bytes;
        uint64_t gpa;
        uint32_t err;
        if (!mmu_gva_to_gpa(emu, gva, &gpa, flags, &err)) {
            raise_page_fault(emu, gva, err);
            return X86_MEM_TRANSLATE_FAILED;
        }
        int r = phys_read(emu, gpa, out, piece);
        // Pieces already read stay in the buffer, so its contents count only when the result is
        // X86_MEM_OK.
        if (r != X86_MEM_OK) return r;
        out += piece;
        bytes -= piece;
        gva = wrap_linear(emu, gva + piece);
    }
    return X86_MEM_OK;
}

static int write_mem_ex(X86Emulator *emu, const void *data, uint64_t gva, size_t bytes,
                        int flags)
{
    const uint8_t *in = (const uint8_t *)data;
    // Translate every piece first: a fault on the second page must leave
    // the first one unwritten.
    uint64_t gpas[2];
    size_t pieces[2];
    int n = 0;
    uint64_t a = gva;
    size_t left = bytes;
    while (left) {
        // Up to 4 KiB at any alignment touches at most two pages. A third piece would overrun the
        // arrays, and is refused before anything has been written.
        if (n == 2) return X86_MEM_WRITE_REJECTED;  // the callers write at most 4 KiB
        size_t piece = 4096 - (a & 0xFFF);
        if (piece > left) piece = left;
        uint32_t err;
        if (!mmu_gva_to_gpa(emu, a, &gpas[n], flags | MMU_PAGE_WT, &err)) {
            raise_page_fault(emu, a, err);
            return X86_MEM_TRANSLATE_FAILED;
        }
        pieces[n++] = piece;
        left -= piece;
        a = wrap_linear(emu, a + piece);
    }
    // Only translation is checked ahead. If the physical write of the second piece fails, the
    // first has already been stored.
    for (int i = 0; i < n; i++) {
        int r = phys_write(emu, gpas[i], in, pieces[i]);
        if (r != X86_MEM_OK) return r;
        in += pieces[i];
    }
    return X86_MEM_OK;
}

int x86_read_mem(X86Emulator *emu, void *data, uint64_t gva, size_t bytes)
{
    return read_mem_ex(emu, data, gva, bytes, 0);
}

int x86_write_mem(X86Emulator *emu, const void *data, uint64_t gva, size_t bytes)
{
    return write_mem_ex(emu, data, gva, bytes, 0);
}

int x86_read_mem_priv(X86Emulator *emu, void *data, uint64_t gva, size_t bytes)
{
    // Descriptor tables are read by the processor itself, so the access counts as supervisor even
    // when the guest runs at level 3.
    return read_mem_ex(emu, data, gva, bytes, MMU_PAGE_SUPERVISOR);
}

int x86_write_mem_priv(X86Emulator *emu, const void *data, uint64_t gva, size_t bytes)
{
    return write_mem_ex(emu, data, gva, bytes, MMU_PAGE_SUPERVISOR);
}

// Instruction bytes, with the fetch flag.
int x86_fetch_mem(X86Emulator *emu, void *data, uint64_t gva, size_t bytes)
{
    return read_mem_ex(emu, data, gva, bytes, MMU_PAGE_FETCH);
}

// A null selector or one beyond the table limit returns false with no exception recorded, whereas
// a failed translation of the table has already recorded a page fault. Callers that raise their
// own must tell the two apart.
bool x86_read_segment_descriptor(X86Emulator *emu, X86SegmentDescriptor *desc,
                                 uint32_t selector)
{
    const X86CpuArchState *env = emu->env;
    uint32_t index = (selector & 0xFFFF) >> 3;
    const SegmentCache *table;
    if (selector & 4) {
        table = &env->ldt;
    } else {
        if ((selector & 0xFFFF) <= 7) return false;  // null selector
        table = &env->gdt;
    }
    // The whole 8-byte entry has to fit. Selector 0x2B has index 5 and covers bytes 40 to 47, so
    // the limit must be at least 47.
    if ((uint64_t)index * 8 + 7 > table->limit) return false;
    desc->raw = 0;
    return x86_read_mem_priv(emu, &desc->raw, table->base + (uint64_t)index * 8, 8) == X86_MEM_OK;
}

bool x86_read_call_gate(X86Emulator *emu, X86SegmentDescriptor *gate, int vector)
{
    const X86CpuArchState *env = emu->env;
    // Entry 14 covers bytes 112 to 119 and needs a limit of at least 119. A vector out of range is
    // logged and records no exception.
    if (vector < 0 || (uint64_t)vector * 8 + 7 > env->idt.limit) {
        error_report("call gate exceeds idt limit");
        return false;
    }
    gate->raw = 0;
    return x86_read_mem_priv(emu, &gate->raw, env->idt.base + (uint64_t)vector * 8, 8) ==
           X86_MEM_OK;
}

bool linear_addr_size(X86Emulator *emu, uint64_t offset, int addr_size, int seg,
                      int access_size, uint64_t *linear)
{
    // The offset wraps at the address size before the base is added, so with 16-bit addressing
    // 0x10004 means 4.
    if (addr_size == 2) {
        offset &= 0xFFFF;
    } else if (addr_size == 4) {
        offset &= 0xFFFFFFFF;
    }
    uint64_t base;
    uint32_t limit, flags;
    segment_of(emu, seg, &base, &limit, &flags);
    if (x86_is_long64_mode(emu)) {
        // Only FS and GS have a base in 64-bit mode, and it is the full
        // 64-bit base of the segment cache.
        *linear = (seg == R_FS || seg == R_GS) ? emu->env->segs[seg].base + offset : offset;
        return true;
    }
    // The limit is compared with the last byte touched: a 4-byte access at 0xFFFE ends at 0x10001
    // and fails a limit of 0xFFFF.
    uint64_t last = offset + (uint64_t)(access_size > 0 ? access_size - 1 : 0);
    bool ok;
    // Bit 10 means expand-down only for data segments; in a code segment it is the conforming bit.
    bool code = flags & (1u << 11);
    bool expand_down = !code && (flags & (1u << 10)) && x86_is_protected(emu) &&
                       !x86_is_v8086(emu);
    if (expand_down) {
        uint64_t top = (flags & DESC_B) ? 0xFFFFFFFFull : 0xFFFFull;
        // An expand-down segment is valid above its limit. With limit 0x0FFF and a 16-bit top,
        // offsets 0x1000 to 0xFFFF pass and 0x0FFF fails.
        ok = offset > limit && last <= top;
    } else {
        ok = last <= limit;
    }
    if (!ok) {
        x86_emul_raise_exception(emu->env, seg == R_SS ? 12 : 13, 0);
        return false;
    }
    *linear = (base + offset) & 0xFFFFFFFFu;
    return true;
}

uint64_t linear_rip(X86Emulator *emu, uint64_t rip)
{
    if (x86_is_long64_mode(emu)) return rip;
    uint64_t base;
    uint32_t limit, flags;
    segment_of(emu, R_CS, &base, &limit, &flags);
    // A 16-bit code segment uses only the low half of the pointer: base 0xF0000 with rip 0x1FFF0
    // gives 0xFFFF0. No limit is checked here.
    return (base + (flags & DESC_B ? (rip & 0xFFFFFFFF) : (rip & 0xFFFF))) & 0xFFFFFFFFu;
}

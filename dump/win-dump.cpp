// The Windows complete memory dump: the header comes ready-made from the
// guest through its VMCOREINFO note; we patch it from the kernel's debugger
// data, put each processor's real context into guest memory for the time of
// the dump, write the header and the physical memory runs it lists, and
// restore the guest's memory.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "dump/dump-internal.h"
#include "dump/dump.h"
#include "hw/core/cpu.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "system/runstate.h"
#include "system/vcpu-memory.h"
#include "target/i386/cpu-control.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"

namespace {

// 12 bytes of header, then "VMCOREINFO" with its zero, 11 bytes padded to 12.
constexpr size_t kNoteHeader = 24;  // ELF note header and the padded name
constexpr size_t kHeader32Size = 4096;
constexpr size_t kHeader64Size = 8192;
constexpr uint64_t kPageSize = 4096;
constexpr size_t kContext64Size = 1232;
constexpr size_t kContext32Size = 720;

// Header field offsets, 32-bit and 64-bit layouts.
struct HeaderLayout {
    size_t directory_table_base, pfn_data_base, number_processors, bugcheck_code;
    size_t kd_debugger_data_block, number_of_runs, number_of_pages, runs, required_dump_space;
    // Width of the pointer-sized fields and of both halves of a run entry. The processor count,
    // the run count and the bugcheck code are read as 4 bytes in either layout.
    size_t ptr_size;
};
constexpr HeaderLayout kLayout32 = {0x10, 0x14, 0x24, 0x28, 0x60, 0x64, 0x68, 0x6C, 0xFA0, 4};
constexpr HeaderLayout kLayout64 = {0x10, 0x18, 0x34, 0x38, 0x80, 0x88, 0x90, 0x98, 0xFA0, 8};

// Kernel debugger data block offsets.
constexpr uint64_t kKdbgOwnerTag = 0x10;
// These offsets serve 32-bit and 64-bit guests alike; only the number of bytes read there changes
// with ptr_size.
constexpr uint64_t kKdbgKiBugcheckData = 0x88;
constexpr uint64_t kKdbgMmPfnDatabase = 0xC0;
constexpr uint64_t kKdbgKiProcessorBlock = 0x218;
constexpr uint64_t kKdbgOffsetPrcbContext = 0x338;

// Narrow fields come back zero-extended because v starts at zero. The memcpy allows an unaligned
// offset, and width must not exceed 8.
uint64_t get_field(const uint8_t *h, size_t off, size_t width)
{
    uint64_t v = 0;
    memcpy(&v, h + off, width);  // little-endian guest on a little-endian host
    return GUINT64_FROM_LE(v);
}

// Stores the low width bytes of v and drops the rest, so a 64-bit register can be passed for a
// 2-byte or 4-byte field.
void set_field(uint8_t *h, size_t off, size_t width, uint64_t v)
{
    v = GUINT64_TO_LE(v);
    memcpy(h + off, &v, width);
}

// Fetches a fresh copy of the note from guest memory. On success the caller owns *note and must
// g_free it; on failure there is nothing to free.
bool read_guest_note(uint8_t **note, uint32_t *size, Error **errp)
{
    VmcoreinfoNote vi = {};
    if (!dump_vmcoreinfo_hooks.find || !dump_vmcoreinfo_hooks.find(&vi) || !vi.has_note ||
        vi.format != VMCOREINFO_FORMAT_ELF) {
        error_setg(errp, "win-dump: no vmcoreinfo note from the guest");
        return false;
    }
    // The accepted sizes are exactly 4120 and 8216, so a whole header is present before its bytes
    // are looked at.
    if (vi.size != kNoteHeader + kHeader32Size && vi.size != kNoteHeader + kHeader64Size) {
        error_setg(errp, "win-dump: invalid vmcoreinfo note size");
        return false;
    }
    *note = (uint8_t *)g_malloc0(vi.size);
    if (address_space_read(&address_space_memory, vi.paddr, MEMTXATTRS_UNSPECIFIED, *note, vi.size) !=
        MEMTX_OK) {
        g_free(*note);
        *note = nullptr;
        error_setg(errp, "win-dump: no vmcoreinfo note from the guest");
        return false;
    }
    *size = vi.size;
    return true;
}

// Needs eight readable bytes at h and sets is_64bit only on success. The signature has no
// terminating zero, hence the precision of four in the messages.
bool check_header(const uint8_t *h, bool *is_64bit, Error **errp)
{
    if (memcmp(h, "PAGE", 4)) {
        error_setg(errp, "win-dump: invalid header, expected '%.4s', got '%.4s'", "PAGE", (const char *)h);
        return false;
    }
    if (!memcmp(h + 4, "DUMP", 4)) {
        *is_64bit = false;
    } else if (!memcmp(h + 4, "DU64", 4)) {
        *is_64bit = true;
    } else {
        error_setg(errp, "win-dump: invalid header, expected 'DUMP' or 'DU64', got '%.4s'",
                   (const char *)h + 4);
        return false;
    }
    return true;
}

// One context area as the guest had it, with its virtual address. The buffer has the larger 64-bit
// size; a 32-bit dump uses the first 720 bytes.
struct SavedContext {
    uint64_t addr;
    uint8_t buf[kContext64Size];
};

// Reads guest virtual memory through the first CPU's page tables, so the result depends on the CR3
// that create_win_dump loads. Zero means success, as with vwrite.
int vread(uint64_t addr, void *buf, size_t len)
{
    return cpu_memory_rw_debug(first_cpu, addr, buf, len, false);
}

int vwrite(uint64_t addr, const void *buf, size_t len)
{
    return cpu_memory_rw_debug(first_cpu, addr, (void *)buf, len, true);
}

// The buffer must hold the context size of the chosen layout. Registers are taken from the CPU
// state, and what is not filled in, such as the floating-point registers, stays zero.
void build_context(X86Vcpu *cpu, bool is_64bit, uint8_t *ctx)
{
    const X86CpuArchState *env = &cpu->env;
    // The hypervisor keeps the flags whole; the translator's lazy flags are
    // not folded in yet.
    uint64_t eflags = env->eflags;
    if (is_64bit) {
        memset(ctx, 0, kContext64Size);
        set_field(ctx, 0x30, 4, 0x10001F);
        // MXCSR has two places in this layout, and both get the same value.
        set_field(ctx, 0x34, 4, env->mxcsr);
        set_field(ctx, 0x118, 4, env->mxcsr);
        set_field(ctx, 0x38, 2, env->segs[R_CS].selector);
        set_field(ctx, 0x3A, 2, env->segs[R_DS].selector);
        set_field(ctx, 0x3C, 2, env->segs[R_ES].selector);
        set_field(ctx, 0x3E, 2, env->segs[R_FS].selector);
        set_field(ctx, 0x40, 2, env->segs[R_GS].selector);
        set_field(ctx, 0x42, 2, env->segs[R_SS].selector);
        set_field(ctx, 0x44, 4, eflags);
        // DR4 and DR5 are left out, as on x86 they are aliases of DR6 and DR7. So i = 4 stores DR6
        // at 0x48 + 32 = 0x68.
        const int drs[6] = {0, 1, 2, 3, 6, 7};
        for (int i = 0; i < 6; i++) {
            set_field(ctx, 0x48 + 8 * i, 8, env->dr[drs[i]]);
        }
        // RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8..R15: register order.
        for (int i = 0; i < 16; i++) {
            // The last one, R15, lands at 0x78 + 120 = 0xF0, right below the instruction pointer
            // at 0xF8.
            set_field(ctx, 0x78 + 8 * i, 8, env->regs[i]);
        }
        set_field(ctx, 0xF8, 8, env->eip);
    } else {
        memset(ctx, 0, kContext32Size);
        set_field(ctx, 0x00, 4, 0x10017);
        const int drs[6] = {0, 1, 2, 3, 6, 7};
        for (int i = 0; i < 6; i++) {
            set_field(ctx, 0x04 + 4 * i, 4, env->dr[drs[i]]);
        }
        // The order here differs from that of the register arrays, so each field is placed by
        // hand.
        set_field(ctx, 0x8C, 4, env->segs[R_GS].selector);
        set_field(ctx, 0x90, 4, env->segs[R_FS].selector);
        set_field(ctx, 0x94, 4, env->segs[R_ES].selector);
        set_field(ctx, 0x98, 4, env->segs[R_DS].selector);
        set_field(ctx, 0x9C, 4, env->regs[R_EDI]);
        set_field(ctx, 0xA0, 4, env->regs[R_ESI]);
        set_field(ctx, 0xA4, 4, env->regs[R_EBX]);
        set_field(ctx, 0xA8, 4, env->regs[R_EDX]);
        set_field(ctx, 0xAC, 4, env->regs[R_ECX]);
        set_field(ctx, 0xB0, 4, env->regs[R_EAX]);
        set_field(ctx, 0xB4, 4, env->regs[R_EBP]);
        set_field(ctx, 0xB8, 4, env->eip);
        set_field(ctx, 0xBC, 4, env->segs[R_CS].selector);
        set_field(ctx, 0xC0, 4, eflags);
        set_field(ctx, 0xC4, 4, env->regs[R_ESP]);
        set_field(ctx, 0xC8, 4, env->segs[R_SS].selector);
    }
}

// For each CPU, follows the debugger data to the processor block array, from there to the PRCB and
// on to the context area, saves that area and overwrites it with the live registers. The header is
// only read. Even on failure *nsaved tells how many areas restore_context has to put back, so the
// caller must restore in both cases.
bool patch_and_save_context(uint8_t *h, bool is_64bit, SavedContext *saved, int *nsaved, Error **errp)
{
    const HeaderLayout &L = is_64bit ? kLayout64 : kLayout32;
    uint64_t kdbg = get_field(h, L.kd_debugger_data_block, L.ptr_size);
    uint64_t prcb_array = 0;
    uint16_t ctx_off = 0;
    size_t ctx_size = is_64bit ? kContext64Size : kContext32Size;
    uint32_t nproc = (uint32_t)get_field(h, L.number_processors, 4);

    // The field holds the address of an array of PRCB pointers. Reading 4 bytes for a 32-bit guest
    // leaves the upper half of the zeroed variable clear.
    if (vread(kdbg + kKdbgKiProcessorBlock, &prcb_array, L.ptr_size)) {
        error_setg(errp, "win-dump: failed to read KiProcessorBlock");
        return false;
    }
    prcb_array = GUINT64_FROM_LE(prcb_array);
    if (vread(kdbg + kKdbgOffsetPrcbContext, &ctx_off, 2)) {
        error_setg(errp, "win-dump: failed to read OffsetPrcbContext");
        return false;
    }
    ctx_off = GUINT16_FROM_LE(ctx_off);

    CPUState *cs;
    int i = 0;
    CPU_FOREACH(cs) {
        // The guest's array has no entry known for this CPU. The CPUs before it are already in
        // place, so the dump goes on with those.
        if ((uint32_t)i >= nproc) {
            warn_report("win-dump: number of YAVO CPUs is bigger than NumberProcessors (%u) in guest Windows",
                        nproc);
            return true;
        }
        uint64_t prcb = 0, ctx_addr = 0;
        // Entries are pointer-sized: CPU 2 of a 64-bit guest is read at prcb_array + 16.
        if (vread(prcb_array + (uint64_t)i * L.ptr_size, &prcb, L.ptr_size)) {
            error_setg(errp, "win-dump: failed to read CPU #%d PRCB location", i);
            return false;
        }
        prcb = GUINT64_FROM_LE(prcb);
        // The PRCB holds a pointer to the context, not the context itself, so one more read is
        // needed to get its address.
        if (vread(prcb + ctx_off, &ctx_addr, L.ptr_size)) {
            error_setg(errp, "win-dump: failed to read CPU #%d ContextFrame location", i);
            return false;
        }
        ctx_addr = GUINT64_FROM_LE(ctx_addr);
        uint8_t ctx[kContext64Size];
        build_context(X86_CPU(cs), is_64bit, ctx);
        saved[i].addr = ctx_addr;
        // The old contents must be kept before the write below. If this read fails, nsaved still
        // excludes this CPU, whose memory has not been touched.
        if (vread(ctx_addr, saved[i].buf, ctx_size)) {
            error_setg(errp, "win-dump: failed to save CPU #%d context", i);
            return false;
        }
        // From here the context area must be put back after the dump.
        *nsaved = i + 1;
        // The CPU is counted already, so an area that was written only in part is restored too.
        if (vwrite(ctx_addr, ctx, ctx_size)) {
            error_setg(errp, "win-dump: failed to write CPU #%d context", i);
            return false;
        }
        i++;
    }
    return true;
}

// Must run while the CR3 used for saving is still loaded, since the saved addresses are virtual.
void restore_context(bool is_64bit, const SavedContext *saved, int nsaved)
{
    size_t ctx_size = is_64bit ? kContext64Size : kContext32Size;
    for (int i = 0; i < nsaved; i++) {
        if (vwrite(saved[i].addr, saved[i].buf, ctx_size)) {
            // A failure only warns, so that the remaining CPUs still get their memory back.
            warn_report("win-dump: failed to restore CPU #%d context", i);
        }
    }
}

// Appends the physical memory of each run to the file, in table order and without gaps or markers.
// It has to run while the contexts are in guest memory, as that is how they get into the dump.
// Failure is reported through errp alone.
void write_runs(GuestDumpState *s, const uint8_t *h, bool is_64bit, Error **errp)
{
    const HeaderLayout &L = is_64bit ? kLayout64 : kLayout32;
    uint32_t nruns = (uint32_t)get_field(h, L.number_of_runs, 4);
    size_t run_size = 2 * L.ptr_size;
    size_t header_size = is_64bit ? kHeader64Size : kHeader32Size;
    const size_t chunk = 1 << 20;
    uint8_t *buf = (uint8_t *)g_malloc(chunk);
    for (uint32_t r = 0; r < nruns; r++) {
        // In the 64-bit layout entry 501 ends at 152 + 502 * 16 = 8184 and fits; entry 502 would
        // end at 8200, past 8192. A larger count from the guest is thus cut to 502 runs.
        if (L.runs + (r + 1) * run_size > header_size) {
            break;  // the run table cannot go beyond the header
        }
        // An entry is a first page and a page count, both turned into bytes here. A count of zero
        // writes nothing.
        uint64_t base = get_field(h, L.runs + r * run_size, L.ptr_size) * kPageSize;
        uint64_t len = get_field(h, L.runs + r * run_size + L.ptr_size, L.ptr_size) * kPageSize;
        uint64_t done = 0;
        while (done < len) {
            // A run of 0x180 pages, 1.5 MiB, goes out as one full chunk and one of half the size.
            size_t n = (size_t)MIN((uint64_t)chunk, len - done);
            if (address_space_read(&address_space_memory, base + done, MEMTXATTRS_UNSPECIFIED, buf, n) !=
                MEMTX_OK) {
                error_setg(errp, "win-dump: failed to map physical range 0x%016llx-0x%016llx",
                           (unsigned long long)(base + done), (unsigned long long)(base + len - 1));
                g_free(buf);
                return;
            }
            int ret = dump_write_fd(s->fd, buf, n);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "win-dump: failed to save memory");
                g_free(buf);
                return;
            }
            done += n;
            // Adds to the header size that create_win_dump stored before the call.
            __atomic_add_fetch(&s->written_size, (int64_t)n, __ATOMIC_RELAXED);
        }
    }
    g_free(buf);
}

}  // namespace

// Checks the state of the machine, then the note's size, then the signature, on a copy of its own
// that it frees. It changes nothing in the guest and does not look at the debugger data, so a dump
// can still fail later.
bool win_dump_available(Error **errp)
{
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        error_setg(errp, "win-dump: not available during migration");
        return false;
    }
    uint8_t *note = nullptr;
    uint32_t size = 0;
    if (!read_guest_note(&note, &size, errp)) {
        return false;
    }
    bool is_64bit;
    bool ok = check_header(note + kNoteHeader, &is_64bit, errp);
    g_free(note);
    return ok;
}

// Works on the note already held in s and patches its header in place. The page table base comes
// first, because every guest virtual read needs it; then the debugger data, the header fields, the
// contexts and the output. Guest memory and CR3 are put back in reverse order on the way out.
void create_win_dump(GuestDumpState *s, Error **errp)
{
    if (!s->guest_note ||
        (s->guest_note_size != kNoteHeader + kHeader32Size && s->guest_note_size != kNoteHeader + kHeader64Size)) {
        error_setg(errp, "win-dump: invalid vmcoreinfo note size");
        return;
    }
    uint8_t *h = s->guest_note + kNoteHeader;
    bool is_64bit;
    if (!check_header(h, &is_64bit, errp)) {
        return;
    }
    // The code below reads and changes x86 registers through the first CPU, so its type is checked
    // before the cast.
    if (!first_cpu || !object_dynamic_cast(OBJECT(first_cpu), TYPE_X86_CPU)) {
        error_setg(errp, "win-dump: failed to read OwnerTag");
        return;
    }
    const HeaderLayout &L = is_64bit ? kLayout64 : kLayout32;
    X86Vcpu *cpu0 = X86_CPU(first_cpu);
    uint64_t saved_cr3 = cpu0->env.cr[3];
    // The CPU may have stopped in some process's address space. The header's directory table base
    // is loaded so that the kernel addresses below can be translated.
    cpu_x86_update_cr3(cpu0, get_field(h, L.directory_table_base, L.ptr_size));

    int ncpus = 0;
    CPUState *cs;
    CPU_FOREACH(cs) {
        ncpus++;
    }
    // One slot for each CPU, as patch_and_save_context indexes it by CPU number.
    SavedContext *saved = g_new0(SavedContext, ncpus ? ncpus : 1);
    int nsaved = 0;
    size_t header_size = is_64bit ? kHeader64Size : kHeader32Size;

    // The kernel debugger data block.
    uint64_t kdbg = get_field(h, L.kd_debugger_data_block, L.ptr_size);
    char tag[4];
    if (vread(kdbg + kKdbgOwnerTag, tag, 4)) {
        error_setg(errp, "win-dump: failed to read OwnerTag");
        goto out_cr3;
    }
    // If the header's pointer does not lead to the tag, the first bugcheck parameter is tried as
    // the address of the block. It lies 8 bytes after the code on 64-bit and 4 on 32-bit: 0x40 and
    // 0x2C.
    if (memcmp(tag, "KDBG", 4)) {
        uint64_t p1 = get_field(h, L.bugcheck_code + (is_64bit ? 8 : 4), L.ptr_size);
        if (vread(p1 + kKdbgOwnerTag, tag, 4) || memcmp(tag, "KDBG", 4)) {
            error_setg(errp, "win-dump: invalid KDBG OwnerTag, expected '%.4s', got '%.4s'", "KDBG", tag);
            goto out_cr3;
        }
        // The header has to be corrected too, since patch_and_save_context reads the address from
        // there again.
        set_field(h, L.kd_debugger_data_block, L.ptr_size, p1);
        kdbg = p1;
    }

    {
        // This block and the ones after it limit the scope of their variables, because C++ does
        // not let the gotos above jump past an initialisation that is still in scope at the label.
        uint64_t pages = get_field(h, L.number_of_pages, L.ptr_size);
        if (is_64bit) {
            memset(h + 0x8C, 0, 4);
            memset(h + 0xF9C, 0, 4);
            // Pages plus the header: 0x100 pages need 0x100000 + 0x2000 = 0x102000 bytes. The
            // 32-bit header adds 0x1000.
            set_field(h, L.required_dump_space, 8, pages * kPageSize + 0x2000);
        } else {
            set_field(h, L.required_dump_space, 4, pages * kPageSize + 0x1000);
        }
    }
    {
        uint64_t pfn_db = 0;
        if (vread(kdbg + kKdbgMmPfnDatabase, &pfn_db, L.ptr_size)) {
            // Not fatal: the header keeps the value that came with the note. The bugcheck reads
            // below are treated the same way.
            warn_report("win-dump: failed to read MmPfnDatabase");
        } else {
            set_field(h, L.pfn_data_base, L.ptr_size, GUINT64_FROM_LE(pfn_db));
        }
    }
    {
        uint64_t bugcheck = 0;
        if (vread(kdbg + kKdbgKiBugcheckData, &bugcheck, L.ptr_size)) {
            warn_report("win-dump: failed to read KiBugcheckData");
        } else {
            bugcheck = GUINT64_FROM_LE(bugcheck);
            // Code, padding on 64-bit, then four parameters.
            size_t len = is_64bit ? 40 : 20;
            if (vread(bugcheck, h + L.bugcheck_code, len)) {
                warn_report("win-dump: failed to read bugcheck data");
            } else if (get_field(h, L.bugcheck_code, 4) == 0) {
                // After a successful read the header thus does not carry a code of zero.
                set_field(h, L.bugcheck_code, 4, 0x161);
            }
        }
    }

    if (!patch_and_save_context(h, is_64bit, saved, &nsaved, errp)) {
        // Some CPUs may have been overwritten before the failure, so this goes through the restore
        // and not straight to out_cr3.
        goto out_restore;
    }

    // The field computed above, so the total covers the header as well as the pages.
    s->total_size = (int64_t)get_field(h, L.required_dump_space, is_64bit ? 8 : 4);
    {
        int ret = dump_write_fd(s->fd, h, header_size);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "win-dump: failed to write header");
            goto out_restore;
        }
        // Stored and not added, which starts the count at the header; write_runs adds the rest.
        __atomic_store_n(&s->written_size, (int64_t)header_size, __ATOMIC_RELAXED);
    }
    // No check is needed after this call, as success and failure both continue into the same
    // cleanup.
    write_runs(s, h, is_64bit, errp);

out_restore:
    // Falls through to the next label. The order matters: restoring writes through virtual
    // addresses and needs the CR3 that is replaced just after.
    restore_context(is_64bit, saved, nsaved);
out_cr3:
    cpu_x86_update_cr3(cpu0, saved_cr3);
    g_free(saved);
}

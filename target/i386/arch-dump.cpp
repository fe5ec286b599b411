// ELF notes and page-table mappings of x86 vCPUs for guest memory dumps.
#include "target/i386/arch-dump.h"

#include <string.h>
#include <sys/types.h>

#include <vector>

#include "hw/core/cpu.h"
#include "system/memory-mapping.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-cpu.h"

namespace {

// Produces the x86 part of a guest memory dump: register notes per vCPU, the ELF class and
// machine, the size of the notes, and the virtual-to-physical mappings found by walking the
// guest's page tables. The note writers fill fixed-size byte buffers at fixed offsets and pass
// them to write_note, which frames them and calls the dump's writer. The layout and machine follow
// the first CPU's mode, so cpu_get_note_size agrees with what the writers emit. The walkers
// descend the tables of one vCPU and report present pages through add().
constexpr int EM_386 = 3, EM_X86_64 = 62;
constexpr int ELFCLASS32 = 1, ELFCLASS64 = 2, ELFDATA2LSB = 1;
constexpr uint32_t NT_PRSTATUS = 1;
// Descriptor sizes in bytes. They are used both to build the notes and to compute their total
// size, so one cannot change without the other.
constexpr size_t kPrstatus64 = 336, kPrstatus32 = 144, kYavoState = 440;

X86CpuArchState *env_of(CPUState *cs) { return &X86_CPU(cs)->env; }

// Bit 10 of EFER is LMA, long mode active, not the enable bit 8.
bool in_long_mode(const X86CpuArchState *env) { return env->efer & (1u << 10); }

// Starts zeroed, so gaps and slots that are not written read as zero. put() does no bounds check:
// offset plus size must stay within the buffer.
struct Buf {
    std::vector<uint8_t> b;
    explicit Buf(size_t n) : b(n, 0) {}
    void put(size_t off, uint64_t v, int size) { memcpy(b.data() + off, &v, size); }
};

// One note: header, name padded to 4, descriptor padded to 4.
int write_note(WriteCoreDumpFunction f, void *opaque, const char *name, uint32_t type,
               const std::vector<uint8_t> &desc)
{
    // The size in the header counts the terminating zero but not the padding: "CORE" gives 5,
    // padded to 8 in the note.
    const uint32_t namesz = strlen(name) + 1;
    const size_t name_pad = (namesz + 3) & ~3u, desc_pad = (desc.size() + 3) & ~3u;
    std::vector<uint8_t> note(12 + name_pad + desc_pad, 0);
    uint32_t hdr[3] = {namesz, (uint32_t)desc.size(), type};
    memcpy(note.data(), hdr, 12);
    memcpy(note.data() + 12, name, namesz);
    memcpy(note.data() + 12 + name_pad, desc.data(), desc.size());
    return f(note.data(), note.size(), opaque) < 0 ? -1 : 0;
}

// The order of the array is that of the Linux x86-64 register set, which starts at offset 112. The
// 0 stands in the slot for the original RAX, as a dump is not taken inside a traced system call.
std::vector<uint8_t> prstatus64(const X86CpuArchState *env, int pid)
{
    Buf d(kPrstatus64);
    d.put(32, pid, 4);
    const uint64_t r[27] = {
        env->regs[15], env->regs[14], env->regs[13], env->regs[12], env->regs[R_EBP],
        env->regs[R_EBX], env->regs[11], env->regs[10], env->regs[9], env->regs[8],
        env->regs[R_EAX], env->regs[R_ECX], env->regs[R_EDX], env->regs[R_ESI],
        env->regs[R_EDI], 0, env->eip, env->segs[R_CS].selector, env->eflags,
        env->regs[R_ESP], env->segs[R_SS].selector, env->segs[R_FS].base,
        env->segs[R_GS].base, env->segs[R_DS].selector, env->segs[R_ES].selector,
        env->segs[R_FS].selector, env->segs[R_GS].selector,
    };
    for (int i = 0; i < 27; i++) d.put(112 + i * 8, r[i], 8);
    return d.b;
}

// The registers start at offset 72 in 4-byte slots. Selectors fill 2 bytes of their slot, and the
// slot at 116, for the original EAX, stays zero.
std::vector<uint8_t> prstatus32(const X86CpuArchState *env, int pid)
{
    Buf d(kPrstatus32);
    d.put(24, pid, 4);
    const uint64_t r[7] = {env->regs[R_EBX], env->regs[R_ECX], env->regs[R_EDX],
                           env->regs[R_ESI], env->regs[R_EDI], env->regs[R_EBP],
                           env->regs[R_EAX]};
    for (int i = 0; i < 7; i++) d.put(72 + i * 4, (uint32_t)r[i], 4);
    d.put(100, env->segs[R_DS].selector, 2);
    d.put(104, env->segs[R_ES].selector, 2);
    d.put(108, env->segs[R_FS].selector, 2);
    d.put(112, env->segs[R_GS].selector, 2);
    d.put(120, (uint32_t)env->eip, 4);
    d.put(124, env->segs[R_CS].selector, 2);
    d.put(128, (uint32_t)env->eflags, 4);
    d.put(132, (uint32_t)env->regs[R_ESP], 4);
    d.put(136, env->segs[R_SS].selector, 2);
    return d.b;
}

std::vector<uint8_t> yavo_state(const X86CpuArchState *env)
{
    Buf d(kYavoState);
    d.put(0, 1, 4);
    // The state records its own size, after a version number of 1.
    d.put(4, kYavoState, 4);
    // The order differs from the register numbering, so the first eight go through this table; R8
    // to R15 follow in sequence.
    const int order[8] = {R_EAX, R_EBX, R_ECX, R_EDX, R_ESI, R_EDI, R_ESP, R_EBP};
    for (int i = 0; i < 8; i++) d.put(8 + i * 8, env->regs[order[i]], 8);
    for (int i = 0; i < 8; i++) d.put(72 + i * 8, env->regs[8 + i], 8);
    d.put(136, env->eip, 8);
    d.put(144, env->eflags, 8);
    const SegmentCache *segs[10] = {&env->segs[R_CS], &env->segs[R_DS], &env->segs[R_ES],
                                    &env->segs[R_FS], &env->segs[R_GS], &env->segs[R_SS],
                                    &env->ldt, &env->tr, &env->gdt, &env->idt};
    for (int i = 0; i < 10; i++) {
        // Ten records of 24 bytes run from 152 to 392, where the control registers begin. Bytes 12
        // to 15 of a record are padding that aligns the base.
        size_t o = 152 + i * 24;
        d.put(o, segs[i]->selector, 4);
        d.put(o + 4, segs[i]->limit, 4);
        d.put(o + 8, segs[i]->flags, 4);
        d.put(o + 16, segs[i]->base, 8);
    }
    d.put(392, env->cr[0], 8);
    d.put(400, env->cr[1], 8);
    d.put(408, env->cr[2], 8);
    d.put(416, env->cr[3], 8);
    d.put(424, env->cr[4], 8);
    d.put(432, env->kernelgsbase, 8);
    return d.b;
}

}  // namespace

int x86_cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, void *opaque)
{
    const X86CpuArchState *env = env_of(cs);
    // The first CPU decides for the rest, so that the notes share one layout: a CPU still outside
    // long mode gets the 336-byte form if the first one is in long mode. Without a first CPU, the
    // given one decides.
    bool wide = first_cpu ? in_long_mode(env_of(first_cpu)) : in_long_mode(env);
    return write_note(f, opaque, "CORE", NT_PRSTATUS,
                      wide ? prstatus64(env, cpuid) : prstatus32(env, cpuid));
}

int x86_cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, void *opaque)
{
    return write_note(f, opaque, "CORE", NT_PRSTATUS, prstatus32(env_of(cs), cpuid));
}

int x86_cpu_write_elf64_yavonote(WriteCoreDumpFunction f, CPUState *cs, void *opaque)
{
    return write_note(f, opaque, "YAVO", 0, yavo_state(env_of(cs)));
}

// The state layout has fixed-width fields, so both ELF classes share it.
int x86_cpu_write_elf32_yavonote(WriteCoreDumpFunction f, CPUState *cs, void *opaque)
{
    return x86_cpu_write_elf64_yavonote(f, cs, opaque);
}

int cpu_get_dump_info(ArchDumpInfo *info, const GuestRamBlockList *guest_phys_blocks)
{
    bool lma = first_cpu && in_long_mode(env_of(first_cpu));
    info->d_endian = DUMP_LITTLE_ENDIAN;
    if (lma) {
        info->d_machine = EM_X86_64;
        info->d_class = ELFCLASS64;
        return 0;
    }
    // Outside long mode the machine stays 386, but RAM that ends above 4 GiB needs 64-bit file
    // headers. A block ending exactly at 4 GiB still fits the 32-bit class.
    info->d_machine = EM_386;
    info->d_class = ELFCLASS32;
    for (GuestRamBlock *b = guest_phys_blocks ? guest_phys_blocks->head : nullptr; b; b = b->next) {
        if (b->target_end > 0x100000000ull) {
            info->d_class = ELFCLASS64;
            break;
        }
    }
    return 0;
}

// Twelve bytes of header and 8 of padded name precede each descriptor. For x86-64 that makes 356 +
// 460 = 816 bytes per CPU, for 386 it makes 164 + 460 = 624.
ssize_t cpu_get_note_size(int, int machine, int nr_cpus)
{
    const ssize_t yavo = 12 + 8 + kYavoState;
    const ssize_t core = 12 + 8 + (machine == EM_386 ? kPrstatus32 : kPrstatus64);
    return (ssize_t)nr_cpus * (core + yavo);
}

namespace {

// Set up once per vCPU and passed unchanged down the levels.
struct Walk {
    GuestAddressSpace *as;
    uint64_t a20;  // mask applied to every table address
    GuestMappingList *list;
    bool la57;
};

uint64_t entry(const Walk &w, uint64_t addr, int size)
{
    // Zeroed first, so that a 4-byte entry leaves the upper half clear.
    uint64_t v = 0;
    address_space_read(w.as, addr & w.a20, MEMTXATTRS_UNSPECIFIED, &v, size);
    return v;
}

void add(const Walk &w, uint64_t phys, uint64_t virt, uint64_t len)
{
    // Device memory is left out: a dump holds RAM, and reading device registers can have side
    // effects.
    if (address_space_is_io(w.as, phys)) return;
    // Canonical virtual addresses: bit 47 (bit 56 with 5 levels) upward.
    int top = w.la57 ? 56 : 47;
    // The walkers build addresses from table indexes alone, so the sign extension happens here:
    // 0x0000800000000000 becomes 0xffff800000000000.
    if (virt & (1ull << top)) virt |= ~0ull << top;
    memory_mapping_list_add_merge_sorted(w.list, phys, virt, len);
}

// Levels 2 and 1 below a directory (PAE and long mode).
void walk_pd(const Walk &w, uint64_t table, uint64_t start)
{
    for (uint64_t i = 0; i < 512; i++) {
        uint64_t pde = entry(w, table + i * 8, 8);
        if (!(pde & 1)) continue;
        // An entry covers 2 MiB: index 3 under start 0 gives 0x600000, and page 5 below it
        // 0x605000.
        uint64_t va = start | (i << 21);
        // Bit 7 marks a 2 MiB page, which has no table below it.
        if (pde & 0x80) {
            add(w, pde & 0x7fffffffffe00000ull, va, 1ull << 21);
            continue;
        }
        uint64_t pt = pde & 0x000ffffffffff000ull;
        for (uint64_t j = 0; j < 512; j++) {
            uint64_t pte = entry(w, pt + j * 8, 8);
            if (pte & 1) add(w, pte & 0x7ffffffffffff000ull, va | (j << 12), 4096);
        }
    }
}

// Serves 4-level paging with start 0, and is called once per present top-level entry with 5
// levels. It handles levels 4 and 3 and leaves the rest to walk_pd.
void walk_l4(const Walk &w, uint64_t table, uint64_t start)
{
    for (uint64_t i = 0; i < 512; i++) {
        uint64_t pml4e = entry(w, table + i * 8, 8);
        if (!(pml4e & 1)) continue;
        uint64_t va4 = start | (i << 39);
        uint64_t pdpt = pml4e & 0x000ffffffffff000ull;
        for (uint64_t j = 0; j < 512; j++) {
            uint64_t pdpte = entry(w, pdpt + j * 8, 8);
            if (!(pdpte & 1)) continue;
            uint64_t va3 = va4 | (j << 30);
            // Bit 7 at this level marks a 1 GiB page.
            if (pdpte & 0x80) {
                add(w, pdpte & 0x7fffffffc0000000ull, va3, 1ull << 30);
                continue;
            }
            walk_pd(w, pdpte & 0x000ffffffffff000ull, va3);
        }
    }
}

}  // namespace

bool x86_cpu_get_memory_mapping(CPUState *cs, GuestMappingList *list, Error **)
{
    const X86CpuArchState *env = env_of(cs);
    // With paging off there are no mappings to collect, which counts as success and leaves the
    // list as it was.
    if (!(env->cr[0] & (1ull << 31))) return true;
    Walk w;
    w.as = cs->as ? cs->as : &address_space_memory;
    // The 32-bit mask is sign-extended so that it clears at most low address bits and keeps those
    // above 4 GiB. In SMM the mask is not applied.
    w.a20 = (env->hflags & HF_SMM_MASK) ? ~0ull : (uint64_t)(int64_t)(int32_t)env->a20_mask;
    w.list = list;
    w.la57 = env->cr[4] & (1u << 12);
    const uint64_t cr3 = env->cr[3];
    if (in_long_mode(env)) {
        if (w.la57) {
            for (uint64_t i = 0; i < 512; i++) {
                uint64_t e = entry(w, (cr3 & 0x000ffffffffff000ull) + i * 8, 8);
                // A top-level entry covers 2^48 bytes, so its index becomes bits 48 and up.
                if (e & 1) walk_l4(w, e & 0x000ffffffffff000ull, i << 48);
            }
        } else {
            walk_l4(w, cr3 & 0x000ffffffffff000ull, 0);
        }
    } else if (env->cr[4] & (1u << 5)) {
        for (uint64_t i = 0; i < 4; i++) {
            uint64_t pdpte = entry(w, (cr3 & ~0x1full) + i * 8, 8);
            if (pdpte & 1) walk_pd(w, pdpte & ~0xfffull & 0x000ffffffffff000ull, i << 30);
        }
    } else {
        const uint64_t pd = cr3 & 0xfffff000ull;
        for (uint64_t i = 0; i < 1024; i++) {
            uint64_t pde = entry(w, pd + i * 4, 4);
            if (!(pde & 1)) continue;
            uint64_t va = i << 22;
            // Bit 7 means a 4 MiB page only while CR4 bit 4 (PSE) is set; otherwise the entry
            // points to a table.
            if ((pde & 0x80) && (env->cr[4] & (1u << 4))) {
                // Bits 13 to 20 of the entry hold physical address bits 32 to 39, so bit 13
                // shifted by 19 adds 4 GiB.
                add(w, (pde & 0xffc00000ull) | ((pde & 0x1fe000ull) << 19), va, 1ull << 22);
                continue;
            }
            uint64_t pt = pde & 0xfffff000ull;
            for (uint64_t j = 0; j < 1024; j++) {
                uint64_t pte = entry(w, pt + j * 4, 4);
                if (pte & 1) add(w, pte & 0xfffff000ull, va | (j << 12), 4096);
            }
        }
    }
    return true;
}

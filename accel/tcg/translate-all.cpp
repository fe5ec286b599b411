// Block translation: allocation in the code buffer, page locking, the
// target's translation, code generation with its restarts, the unwind rows
// appended to the code, publication; and restoring the guest state of the
// instruction at a host address inside a block.
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/tcg-all.h"
#include "accel/tcg/translator.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg.h"
#include "util/log.h"

#define INSN_WORDS 3

uint8_t *encode_sleb128(uint8_t *p, int64_t val)
{
    // Most deltas fit the first byte's seven bits, sign included.
    if (val >= -64 && val < 64) {
        *p++ = (uint8_t)(val & 0x7f);
        return p;
    }
    for (;;) {
        uint8_t byte = val & 0x7f;
        val >>= 7;  // arithmetic shift
        bool done = (val == 0 && !(byte & 0x40)) || (val == -1 && (byte & 0x40));
        *p++ = done ? byte : (byte | 0x80);
        if (done) {
            return p;
        }
    }
}

int64_t decode_sleb128(const uint8_t **pp)
{
    const uint8_t *p = *pp;
    uint64_t val = 0;
    int shift = 0;
    uint8_t byte;
    do {
        byte = *p++;
        if (shift < 64) {
            val |= (uint64_t)(byte & 0x7f) << shift;
        }
        shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40)) {
        val |= ~0ull << shift;
    }
    *pp = p;
    return (int64_t)val;
}

uint64_t get_page_addr_code_hostp(TcgVcpu *cpu, uint64_t addr, void **hostp, bool *global)
{
    void *env = cpu->env;
    SoftTlb *tlb = env_tlb(env);
    int mmu_idx = cpu->ops->mmu_index(cpu, true);
    uint64_t page = addr & TARGET_PAGE_MASK;
    SoftTlbFast *f = tlb_fast(tlb, mmu_idx);
    uint64_t idx = tlb_index(f, addr);
    if (!tlb_hit_page(f->entries[idx].cmp_code, page) &&
        !victim_tlb_hit(tlb, mmu_idx, idx, ACCESS_FETCH, page)) {
        assert(tlb_target_hooks && tlb_target_hooks->tlb_fill);
        tlb_target_hooks->tlb_fill(env, addr, 1, ACCESS_FETCH, mmu_idx, false, 0);
        f = tlb_fast(tlb, mmu_idx);
        idx = tlb_index(f, addr);
    }
    SoftTlbEntry *e = &f->entries[idx];
    SoftTlbEntryFull *full = &tlb->d[mmu_idx].full[idx];
    if (global) {
        *global = (full->fill_flags & TLB_FILL_GLOBAL) != 0;
    }
    // Device pages, and mappings smaller than a page, have no host code.
    if ((full->slow_bits[ACCESS_FETCH] & TLBF_MMIO) ||
        full->page_size_log2 < TARGET_PAGE_BITS) {
        if (hostp) {
            *hostp = nullptr;
        }
        return TB_PAGE_NONE;
    }
    if (hostp) {
        *hostp = (void *)(uintptr_t)(addr + e->host_addend);
    }
    return addr + full->iotlb_delta;
}

bool tb_flush_queued;
namespace {
uint32_t queued_flush_tag;
}  // namespace

void queue_tb_flush(TcgVcpu *)
{
    if (!tcg_allowed) {
        return;
    }
    __atomic_store_n(&queued_flush_tag, tb_flush_count(), __ATOMIC_RELAXED);
    __atomic_store_n(&tb_flush_queued, true, __ATOMIC_RELEASE);
}

uint32_t tb_flush_queued_tag(void)
{
    return __atomic_load_n(&queued_flush_tag, __ATOMIC_RELAXED);
}

void do_tb_flush(TcgVcpu *, uint32_t tag)
{
    // Another vCPU (or a serial translation) may have flushed meanwhile.
    if (tb_flush_count() == tag) {
        tb_flush__exclusive_or_serial();
    }
}
thread_local TranslatedBlock *tb_in_construction;

namespace {

bool in_serial_context(TcgVcpu *cpu)
{
    return !(cpu->base_cflags & CF_CONCURRENT) || cpu_in_exclusive_context(cpu);
}

// Sets up the translation's jump buffer, runs the target's translator and
// the code generator. Returns the code size or a negative restart code.
int setjmp_gen_code(TcgVcpu *cpu, TranslatedBlock *tb, uint64_t pc, void *host_pc, int *max_insns)
{
    TCGThreadContext *s = tcg_ctx;
    sigjmp_buf jb;
    int r = sigsetjmp(jb, 0);
    if (r != 0) {
        s->jmp_trans = nullptr;
        return r;
    }
    s->jmp_trans = &jb;
    tcg_func_start(s);
    translator_ret_slot = false;
    translator_next_pcs.n = 0;
    tb->xpage_slots = 0;
    tb->xpage_entry2 = 0;
    s->xpage.on = false;
    cpu->ops->translate_code(cpu, tb, max_insns, pc, host_pc);
    assert(tb->size != 0 && "tb->size != 0");
    *max_insns = tb->insn_count;
    // Slot 1 of a block ending in a predicted call is its return slot.
    tb->patch_offset[1] = translator_ret_slot ? TB_JMP_OFFSET_VIRTUAL : TB_JMP_OFFSET_INVALID;
    r = tcg_gen_code(s, tb, pc);
    s->jmp_trans = nullptr;
    return r;
}

// Appends the unwind rows after the code; returns the end, or null when the
// rows would pass the buffer's high-water mark.
uint8_t *encode_search(TranslatedBlock *tb, uint8_t *block)
{
    TCGThreadContext *s = tcg_ctx;
    uint8_t *p = block;
    uint64_t prev[INSN_WORDS] = {0, 0, 0};
    if (!(tb->cflags & CF_PC_RELATIVE)) {
        prev[0] = tb->pc;
    }
    unsigned prev_end = 0;
    static_assert(INSN_WORDS == 3, "a row is three words and the code offset");
    const uint64_t *words = s->gen_insn_data;
    for (unsigned i = 0; i < tb->insn_count; i++, words += INSN_WORDS) {
        uint64_t d0 = words[0] - prev[0], d1 = words[1] - prev[1], d2 = words[2] - prev[2];
        uint64_t d3 = (uint64_t)((int64_t)s->gen_insn_end_off[i] - (int64_t)prev_end);
        prev[0] = words[0];
        prev[1] = words[1];
        prev[2] = words[2];
        prev_end = s->gen_insn_end_off[i];
        p = encode_unwind_row(p, d0, d1, d2, d3);
        if (p > s->code_gen_highwater) {
            return nullptr;
        }
    }
    return p;
}

const uint8_t *unwind_rows(const TranslatedBlock *tb)
{
    return (const uint8_t *)tb->code_ptr + tb->code_size;
}

// The block's host code as bytes (objdump -b binary -m i386:x86-64 reads
// them back), after the op dumps of the same block.
void log_host_code(const TranslatedBlock *tb, uint64_t pc)
{
    FILE *f = yavo_log_trylock();
    if (!f) {
        return;
    }
    fprintf(f, "OUT: [pc=0x%llx host=%p size=%u]\n", (unsigned long long)pc, tb->code_ptr,
            (unsigned)tb->code_size);
    const uint8_t *p = (const uint8_t *)tcg_splitwx_to_rw(tb->code_ptr);
    for (unsigned i = 0; i < tb->code_size; i++) {
        fprintf(f, "%02x%s", p[i], (i % 32 == 31 || i + 1 == tb->code_size) ? "\n" : " ");
    }
    fprintf(f, "\n");
    yavo_log_unlock(f);
}

// With ORVIK_TCG_PERFMAP=1 in the environment every published block gets a
// line "ADDR SIZE tb-PC" in /tmp/perf-PID.map, the symbol file `perf report`
// reads for code generated at run time. Lines are single appending writes,
// so translating threads never interleave them.
int perfmap_fd = -2;  // -2: environment not read yet; -1: off

void perfmap_note(const TranslatedBlock *tb, uint64_t pc)
{
    int fd = __atomic_load_n(&perfmap_fd, __ATOMIC_RELAXED);
    if (fd == -2) {
        const char *e = getenv("ORVIK_TCG_PERFMAP");
        fd = -1;
        if (e && e[0] == '1') {
            char name[64];
            snprintf(name, sizeof(name), "/tmp/perf-%d.map", (int)getpid());
            fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        int expected = -2;
        if (!__atomic_compare_exchange_n(&perfmap_fd, &expected, fd, false, __ATOMIC_RELAXED,
                                         __ATOMIC_RELAXED)) {
            if (fd >= 0) {
                close(fd);
            }
            fd = expected;
        }
    }
    if (fd < 0) {
        return;
    }
    char line[80];
    int n = snprintf(line, sizeof(line), "%lx %x tb-%llx\n", (unsigned long)(uintptr_t)tb->code_ptr,
                     (unsigned)tb->code_size, (unsigned long long)pc);
    if (write(fd, line, (size_t)n) < 0) {
        // A lost symbol line only makes the profile less readable.
    }
}

// A block cut short by a device access (cpu_io_recompile) would be cut at
// the same instruction every time it runs: the block's run up to the access,
// the long jump out, the unwind and the access alone again. Instead the
// block is dropped and the next translation of its key, on this thread, ends
// at the accessing instruction, which as a block's last may reach the device
// directly. The table is direct-mapped by physical address; a lost entry only
// means one more cut.
struct IoCutHint {
    uint64_t phys_pc;
    uint64_t pc;
    uint64_t cs_base;
    uint32_t flags;
    uint32_t cflags;
    uint32_t insns;  // 0: empty
    uint32_t flush;  // tb_flush_count() when made: a flush drops the hint
};
constexpr unsigned kIoCutHints = 64;
thread_local IoCutHint io_cut_hints[kIoCutHints];
thread_local unsigned io_cut_hint_count;

unsigned io_cut_hint_slot(uint64_t phys_pc)
{
    return (unsigned)((phys_pc ^ (phys_pc >> 12)) % kIoCutHints);
}

// The instruction count the hint for KEY at PHYS_PC sets, consumed; 0: none.
int io_cut_hint_take(const TbCpuState *key, uint32_t cflags, uint64_t phys_pc)
{
    IoCutHint *h = &io_cut_hints[io_cut_hint_slot(phys_pc)];
    uint64_t pc = (cflags & CF_PC_RELATIVE) ? 0 : key->pc;
    if (!h->insns || h->phys_pc != phys_pc || h->pc != pc || h->cs_base != key->cs_base ||
        h->flags != key->flags || h->cflags != cflags || h->flush != tb_flush_count()) {
        return 0;
    }
    int n = (int)h->insns;
    h->insns = 0;
    io_cut_hint_count--;
    return n;
}

}  // namespace

TranslatedBlock *tb_gen_code(TcgVcpu *cpu, const TbCpuState *key)
{
    void *host_pc = nullptr;
    uint64_t phys_pc = get_page_addr_code_hostp(cpu, key->pc, &host_pc);
    return tb_gen_code_at(cpu, key, phys_pc, host_pc);
}

TranslatedBlock *tb_gen_code_at(TcgVcpu *cpu, const TbCpuState *key, uint64_t phys_pc,
                                void *host_pc)
{
    TCGThreadContext *s = tcg_ctx;
    uint32_t cflags = key->cflags;
    if (phys_pc == TB_PAGE_NONE) {
        cflags = (cflags & ~CF_INSN_LIMIT) | 1;
    }
    int max_insns = cflags & CF_INSN_LIMIT;
    if (max_insns == 0) {
        max_insns = TCG_MAX_INSNS;
    }
    if (io_cut_hint_count && phys_pc != TB_PAGE_NONE) {
        int cut = io_cut_hint_take(key, cflags, phys_pc);
        if (cut && cut < max_insns) {
            max_insns = cut;
        }
    }

buffer_overflow:
    TranslatedBlock *tb = tcg_tb_alloc(s);
    if (!tb) {
        if (in_serial_context(cpu)) {
            tb_flush__exclusive_or_serial();
            tb = tcg_tb_alloc(s);
            assert(tb && "a flushed code buffer holds a block");
        } else {
            // Other vCPUs may run blocks: the flush waits until none does.
            queue_tb_flush(cpu);
            cpu->exception_index = EXCP_INTERRUPT;
            cpu_loop_exit(cpu);
        }
    }
    tb->code_ptr = tcg_splitwx_to_rx(s->code_gen_ptr);
    if (!(cflags & CF_PC_RELATIVE)) {
        tb->pc = key->pc;
    }
    tb->cs_base = key->cs_base;
    tb->flags = key->flags;
    tb->cflags = cflags;
    tb->phys_page[0] = phys_pc;
    tb->phys_page[1] = TB_PAGE_NONE;
    if (phys_pc != TB_PAGE_NONE) {
        tb_lock_page0(phys_pc);
    }
    tb_in_construction = tb;
    s->gen_tb = tb;  // the emitters read the block's compile flags

    int size;
    for (;;) {
        size = setjmp_gen_code(cpu, tb, key->pc, host_pc, &max_insns);
        if (size >= 0) {
            break;
        }
        if (size == -1) {
            tb_unlock_pages(tb);
            tb_in_construction = nullptr;
            goto buffer_overflow;
        }
        if (size == -2) {
            assert(max_insns > 1 && "max_insns > 1");
            max_insns /= 2;
            if (tb->phys_page[1] != TB_PAGE_NONE) {
                if (tb->phys_page[1] != tb->phys_page[0]) {
                    tb_unlock_page1(tb->phys_page[0], tb->phys_page[1]);
                }
                tb->phys_page[1] = TB_PAGE_NONE;
            }
            continue;
        }
        assert(size == -3 && "unexpected code generation result");
    }
    tb_in_construction = nullptr;

    uint8_t *code_rw = (uint8_t *)tcg_splitwx_to_rw(tb->code_ptr);
    uint8_t *end = encode_search(tb, code_rw + size);
    if (!end) {
        tb_unlock_pages(tb);
        goto buffer_overflow;
    }
    tb->code_size = size;
    tb->last_insn_offset = tb->insn_count > 1 ? s->gen_insn_end_off[tb->insn_count - 2] : 0;
    if (yavo_loglevel_mask(CPU_LOG_TB_OUT_ASM) && yavo_log_in_addr_range(key->pc)) {
        log_host_code(tb, key->pc);
    }
    s->code_gen_ptr = (uint8_t *)(((uintptr_t)end + 15) & ~(uintptr_t)15);

    tb->chain_lock = 0;
    tb->incoming = 0;
    for (int n = 0; n < TB_JMP_SLOTS; n++) {
        tb->jmp_list_next[n] = 0;
        tb->chained_to[n] = 0;
        tb->chain_pc[n] = TB_CHAIN_PC_FREE;
    }
    for (int n = 0; n < TB_JMP_SLOTS; n++) {
        if (tb->reset_offset[n] != TB_JMP_OFFSET_INVALID) {
            tb_reset_jump(tb, n);
        }
    }
    tcg_tb_insert(tb);
    if (tb->phys_page[0] == TB_PAGE_NONE) {
        perfmap_note(tb, key->pc);
        return tb;
    }
    TranslatedBlock *existing = tb_link_page(tb);
    if (existing != tb) {
        // Another thread published an equal block first: give the space back.
        s->code_gen_ptr = (uint8_t *)tb;
        tcg_tb_remove(tb);
        return existing;
    }
    perfmap_note(tb, key->pc);
    // The targets of the block's direct jumps on its page, looked up as the
    // block leaves through an unchained jump.
    for (int i = 0; i < translator_next_pcs.n; i++) {
        TbCpuState next = *key;
        next.pc = translator_next_pcs.pc[i];
        tb_lookup_prefetch(cpu->jump_cache, &next,
                           (phys_pc & TARGET_PAGE_MASK) | (next.pc & ~TARGET_PAGE_MASK));
    }
    return tb;
}

int cpu_unwind_data_from_tb(const TranslatedBlock *tb, uintptr_t host_pc, uint64_t *data)
{
    uintptr_t ra = host_pc - 2;
    uintptr_t iter = (uintptr_t)tb->code_ptr;
    if (host_pc < 2 || ra < iter) {
        return -1;
    }
    data[0] = data[1] = data[2] = 0;
    if (!(tb->cflags & CF_PC_RELATIVE)) {
        data[0] = tb->pc;
    }
    const uint8_t *p = unwind_rows(tb);
    for (unsigned i = 0; i < tb->insn_count; i++) {
        for (int j = 0; j < INSN_WORDS; j++) {
            data[j] += (uint64_t)decode_sleb128(&p);
        }
        iter += (uintptr_t)decode_sleb128(&p);
        if (iter > ra) {
            return (int)(tb->insn_count - i);
        }
    }
    return -1;
}

void cpu_restore_state_from_tb(TcgVcpu *cpu, TranslatedBlock *tb, uintptr_t host_pc)
{
    uint64_t data[INSN_WORDS];
    int left = cpu_unwind_data_from_tb(tb, host_pc, data);
    if (left < 0) {
        return;
    }
    if (tb->cflags & CF_COUNT_INSNS) {
        // Charge only the instructions before the faulting one.
        uint16_t *low = (uint16_t *)tcg_vcpu_icount_decr(cpu);
        *low = (uint16_t)(*low + left);
    }
    cpu->ops->restore_state_to_opc(cpu, tb, data);
}

bool cpu_unwind_state_data(TcgVcpu *, uintptr_t host_pc, uint64_t *data)
{
    if (!host_pc || !in_code_gen_buffer((const void *)(host_pc - tcg_splitwx_diff))) {
        return false;
    }
    TranslatedBlock *tb = tcg_tb_lookup(host_pc);
    return tb && cpu_unwind_data_from_tb(tb, host_pc, data) >= 0;
}

bool cpu_restore_state(TcgVcpu *cpu, uintptr_t host_pc)
{
    if (!host_pc || !in_code_gen_buffer((const void *)(host_pc - tcg_splitwx_diff))) {
        return false;
    }
    TranslatedBlock *tb = tcg_tb_lookup(host_pc);
    if (!tb) {
        return false;
    }
    cpu_restore_state_from_tb(cpu, tb, host_pc);
    return true;
}

void cpu_io_recompile(TcgVcpu *cpu, uintptr_t ra)
{
    TranslatedBlock *tb = tcg_tb_lookup(ra);
    if (!tb) {
        fprintf(stderr, "cpu_io_recompile: could not find TB for pc=%p\n", (void *)ra);
        abort();
    }
    uint64_t data[INSN_WORDS];
    int left = cpu_unwind_data_from_tb(tb, ra, data);
    cpu_restore_state_from_tb(cpu, tb, ra);
    // A block in RAM that the access cut before its last instruction (not
    // itself the access alone): the next translation ends at the access.
    int index = left < 0 ? -1 : (int)tb->insn_count - left;
    if (index >= 0 && index + 1 < (int)tb->insn_count && tb->phys_page[0] != TB_PAGE_NONE &&
        !(tb->cflags & (CF_MEM_INSTR_ONLY | CF_INVALID))) {
        IoCutHint *h = &io_cut_hints[io_cut_hint_slot(tb->phys_page[0])];
        if (!h->insns) {
            io_cut_hint_count++;
        }
        uint64_t pc = (tb->cflags & CF_PC_RELATIVE) ? 0 : tb->pc;
        *h = {tb->phys_page[0], pc, tb->cs_base, tb->flags, tb->cflags, (uint32_t)index + 1,
              tb_flush_count()};
        tb_phys_invalidate(tb, TB_PAGE_NONE);
    }
    cpu->next_block_cflags = (curr_cflags(cpu) & ~CF_INSN_LIMIT) | 1 | CF_MEM_INSTR_ONLY | CF_NO_IRQ_CHECK;
    cpu_loop_exit_noexc(cpu);
}

// Direct jumps and calls to another guest page.
//
// A block's direct jump to its own first page chains straight to the
// target block. A jump to another page cannot: the page may later map to
// other code, and the chained jump would not notice. Such a jump is still
// chained, to the target's guarded entry: a few instructions after the
// target's code that check the vCPU's code TLB entry of the target's page
// (under the current table's size) against what the block was translated
// from, then go on to the block's start, entry test and all. The entry's
// code comparator must be the page alone (no slow flag: no device, watch
// point or invalid entry), and its addend must lead to the same host page;
// one host page is one RAM address, so a block found through any alias of
// it is the block the lookup would find. A position-independent target
// takes the page from the PC the jump wrote to the state. Anything else
// (entry evicted or flushed, page remapped) asks the jump cache as the
// inline probe of an indirect jump does (an entry evicted by a data page of
// the same index is common, and the cache keeps the block), then calls
// helper_xpage_miss,
// which takes the entry back from the victim table if it is there and
// looks the block up as indirect jumps do.
//
// The entry the guard reads is the code pages' record's (SoftTlbCode in
// cputlb.h) rather than the soft TLB's: data pages of the same index keep
// evicting a code page's soft TLB entry (three guards in five failed in a
// kernel's decompressor), never the record's. A page goes into the record
// when a block with a guarded entry is translated from it, when the miss
// helper's lookup went through the soft TLB, and when a lookup that missed
// the jump cache found such a block (tb_xpage_note_lookup): after a flush
// the jump cache takes a block back on its first lookup, and the guard
// would fail to the cache on every pass until the next flush otherwise.
// 4096 slots: with 1024, slots shared by the code pages of different
// programs made 5.8% of the guards of a Debian boot fail, 1.3% with 4096.
// ORVIK_TCG_CODE_TLB=0 makes the guard read the soft TLB as before.
//
// A block whose last instruction crosses into the next page gets one too,
// when both pages are plain RAM and the guard reads the code pages' record:
// it tests the first page, then the next one. Direct jumps from the block's
// own first page are chained to the second test alone (their block runs, so
// the first page maps as when both were translated); such a jump leaves the
// PC unwritten in a block with constant addresses, so the entry writes it
// before it asks the jump cache. ORVIK_TCG_TWO_PAGE_ENTRY=0 leaves such
// blocks without a guarded entry and their jumps unchained, as before.
//
// Only blocks of plain RAM get a guarded entry (not ROM, ROM devices,
// device memory); a cross-page slot
// whose target has none is pointed at the shared entry, a lookup through
// helper_lookup_tb_ptr. The links are made and reset like other chains:
// the loop makes them after the slot's first exit, and an invalidated
// target unchains them. The jumping block writes the target's PC to the
// state before it jumps, so both entries and the unchained exit find it.
#include "accel/tcg/xpage.h"

#include <stdlib.h>
#include <string.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/translation-block.h"
#include "accel/tcg/translator.h"
#include "system/memory.h"
#include "tcg/tcg.h"
#include "util/cutils.h"

namespace {

uint64_t n_guarded_links, n_shared_links, n_misses;
// Links of jumps from a two-page block's first page to its second test.
uint64_t n_second_links;
// Counted by the guarded entries themselves (ORVIK_TCG_COUNTERS).
uint64_t n_entries, n_guard_fails;

void count(uint64_t *c)
{
    __atomic_fetch_add(c, 1, __ATOMIC_RELAXED);
}

}  // namespace

bool tb_xpage_enabled = env_switch("ORVIK_TCG_XPAGE", true);
bool tb_xpage_two_pages_enabled = env_switch("ORVIK_TCG_TWO_PAGE_ENTRY", true);

intptr_t translator_xpage_pc_ofs = -1;

void tb_xpage_init(void)
{
    tcg_xpage_miss_helper = (const void *)helper_xpage_miss;
    tcg_xpage_lookup_helper = (const void *)helper_lookup_tb_ptr;
    tcg_xpage_jc_env_ofs = TCG_ENV_JMP_PROBE_OFFSET;
    tcg_xpage_key_drop = CF_PC_RELATIVE;
    if (getenv("ORVIK_TCG_COUNTERS")) {
        tcg_xpage_count_entries = &n_entries;
        tcg_xpage_count_fails = &n_guard_fails;
    }
}

namespace {
// Before any prologue: every program whose loop can chain links this file.
const bool helpers_given = (tb_xpage_init(), true);
}  // namespace

bool translator_use_xpage(TranslationContextBase *db, int slot)
{
    if (!tb_xpage_enabled || !tcg_xpage_lookup_code ||
        (db->block->cflags & (CF_NO_DIRECT_CHAIN | CF_NO_INDIRECT_CHAIN))) {
        return false;
    }
    db->block->xpage_slots |= (uint8_t)(1u << slot);
    return true;
}

namespace {

// Whether the soft TLB's entry of the page of PC for MMU_IDX is a plain RAM
// page with the page alone as its code comparator: then its host page, and
// the entry's full record.
const SoftTlbEntryFull *code_entry_plain(SoftTlb *tlb, int mmu_idx, uint64_t pc,
                                         uintptr_t *host_page)
{
    const uint64_t page = pc & TARGET_PAGE_MASK;
    SoftTlbFast *f = tlb_fast(tlb, mmu_idx);
    const uint64_t idx = tlb_index(f, pc);
    const SoftTlbEntry *e = &f->entries[idx];
    const SoftTlbEntryFull *full = &tlb->d[mmu_idx].full[idx];
    if (e->cmp_code != page) {
        return nullptr;
    }
    const MemoryRegion *mr = (const MemoryRegion *)full->slice;
    if (!mr || !memory_region_is_ram(mr) || mr->readonly || mr->rom_device ||
        memory_region_is_ram_device(mr)) {
        return nullptr;
    }
    *host_page = (uintptr_t)(page + e->host_addend);
    return full;
}

}  // namespace

void translator_xpage_prepare(TcgVcpu *cpu, TranslationContextBase *db)
{
    TCGThreadContext *s = tcg_ctx;
    s->xpage.on = false;
    TranslatedBlock *tb = db->block;
    const bool two_pages = tb->phys_page[1] != TB_PAGE_NONE;
    if (!tb_xpage_enabled || !tcg_xpage_miss_helper || tb->phys_page[0] == TB_PAGE_NONE ||
        !db->host_page[0] || db->synthetic_insn) {
        return;
    }
    if (two_pages && (!tb_xpage_two_pages_enabled || !tlb_code_enabled || !db->host_page[1])) {
        return;
    }
    const bool pcrel = (tb->cflags & CF_PC_RELATIVE) != 0;
    if (pcrel && (translator_xpage_pc_ofs < 0 || tb->cs_base != 0)) {
        return;
    }
    // The code TLB entry the block was just read through: it must be a plain
    // RAM page whose addend reaches the host page read.
    const uint64_t page = db->pc_start & TARGET_PAGE_MASK;
    const uintptr_t host_page = (uintptr_t)db->host_page[0] - (uintptr_t)(db->pc_start - page);
    SoftTlb *tlb = env_tlb(cpu->env);
    const int mmu_idx = db->code_mmu_index;
    uintptr_t entry_host = 0;
    const SoftTlbEntryFull *full = code_entry_plain(tlb, mmu_idx, db->pc_start, &entry_host);
    if (!full || entry_host != host_page) {
        return;
    }
    // The next page's entry, read for the block's last bytes, likewise.
    const uint64_t page2 = page + TARGET_PAGE_SIZE;
    const uintptr_t host_page2 = two_pages ? (uintptr_t)db->host_page[1] : 0;
    const SoftTlbEntryFull *full2 = nullptr;
    if (two_pages) {
        full2 = code_entry_plain(tlb, mmu_idx, page2, &entry_host);
        if (!full2 || entry_host != host_page2) {
            return;
        }
    }
    // The block's pages go into the code pages' record, which its guarded
    // entry reads.
    tlb_code_enter(tlb, mmu_idx, page, host_page, full);
    if (full2) {
        tlb_code_enter(tlb, mmu_idx, page2, host_page2, full2);
    }
    s->xpage.host_page2 = host_page2;
    // The PC field as the target keeps it: outside 64-bit code (a segment
    // base) it is 32 bits wide.
    s->xpage.pc_value = tb->cs_base ? (uint32_t)(tb->pc - tb->cs_base) : tb->pc;
    s->xpage.code_ofs = tlb_code_enabled ? TLB_CODE_ENV_OFFSET : 0;
    s->xpage.code_index_mask = (TLB_CODE_ENTRIES - 1) * (uint32_t)sizeof(SoftTlbCodeEntry);
    s->xpage.on = true;
    s->xpage.pc_relative = pcrel;
    s->xpage.mmu_idx = (uint8_t)mmu_idx;
    s->xpage.pc_ofs = translator_xpage_pc_ofs;
    s->xpage.vaddr = db->pc_start;
    s->xpage.host_page = host_page;
}

namespace {

// Enters the page of PC into the code pages' record when the soft TLB holds
// it as a plain RAM page and the record does not already.
void note_code_page(SoftTlb *tlb, int mmu_idx, uint64_t pc)
{
    uintptr_t host_page;
    const SoftTlbEntryFull *full = code_entry_plain(tlb, mmu_idx, pc, &host_page);
    if (full && !tlb_code_find(tlb, mmu_idx, pc)) {
        tlb_code_enter(tlb, mmu_idx, pc, host_page, full);
    }
}

}  // namespace

void tb_xpage_note_lookup(TcgVcpu *cpu, const TranslatedBlock *tb, uint64_t pc)
{
    if (!tlb_code_enabled || !tb->xpage_entry) {
        return;
    }
    SoftTlb *tlb = env_tlb(cpu->env);
    const int mmu_idx = cpu->ops->mmu_index(cpu, true);
    note_code_page(tlb, mmu_idx, pc);
    if (tb->xpage_entry2) {
        note_code_page(tlb, mmu_idx, (pc & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE);
    }
}

bool tb_xpage_link_second(TranslatedBlock *src, int n, TranslatedBlock *tb)
{
    if (!tb->xpage_entry2 || (tb->cflags & (CF_NO_DIRECT_CHAIN | CF_BREAKPOINT_PAGE))) {
        return false;
    }
    tb_add_jump_to(src, n, tb, (uintptr_t)tb->code_ptr + tb->xpage_entry2);
    count(&n_second_links);
    return true;
}

void tb_xpage_link(TranslatedBlock *src, int n, TranslatedBlock *tb)
{
    // A target on a page with breakpoints is reached through the lookup,
    // which checks them.
    if (tb->xpage_entry && !(tb->cflags & (CF_NO_DIRECT_CHAIN | CF_BREAKPOINT_PAGE))) {
        tb_add_jump_to(src, n, tb, (uintptr_t)tb->code_ptr + tb->xpage_entry);
        count(&n_guarded_links);
        return;
    }
    // A lookup serves any target; a later link to a guarded entry (another
    // vCPU's) may still replace it, and its target's invalidation reset it.
    if (!__atomic_load_n(&src->chained_to[n], __ATOMIC_ACQUIRE)) {
        tb_set_jmp_target(src, n, (uintptr_t)tcg_xpage_lookup_code);
        count(&n_shared_links);
    }
}

TbXpageCounts tb_xpage_counts(void)
{
    return {__atomic_load_n(&n_guarded_links, __ATOMIC_RELAXED),
            __atomic_load_n(&n_shared_links, __ATOMIC_RELAXED),
            __atomic_load_n(&n_misses, __ATOMIC_RELAXED),
            __atomic_load_n(&n_entries, __ATOMIC_RELAXED),
            __atomic_load_n(&n_guard_fails, __ATOMIC_RELAXED),
            __atomic_load_n(&n_second_links, __ATOMIC_RELAXED)};
}

const void *helper_xpage_miss(void *env)
{
    TcgVcpu *cpu = tcg_current_vcpu();
    count(&n_misses);
    // An entry evicted to the victim table comes back, so that the next pass
    // passes the guard. Nothing walks the page tables here: a lookup that
    // the jump cache answers needs no translation (refilling every evicted
    // entry cost a quarter more TLB fills over a boot), and one that needs it
    // fills the entry itself.
    TbCpuState key;
    cpu->ops->get_tb_cpu_state(cpu, &key);
    SoftTlb *tlb = env_tlb(env);
    const int mmu_idx = cpu->ops->mmu_index(cpu, true);
    SoftTlbFast *f = tlb_fast(tlb, mmu_idx);
    const uint64_t idx = tlb_index(f, key.pc);
    const uint64_t page = key.pc & TARGET_PAGE_MASK;
    if (!tlb_hit_page(f->entries[idx].cmp_code, page)) {
        victim_tlb_hit(tlb, mmu_idx, idx, ACCESS_FETCH, page);
    }
    const void *next = helper_lookup_tb_ptr(env);
    // The page's translation, if the soft TLB holds it now (a lookup that
    // needed it filled it), goes into the code pages' record for the next
    // pass through the guard.
    if (tlb_code_enabled) {
        uintptr_t host_page;
        if (const SoftTlbEntryFull *full = code_entry_plain(tlb, mmu_idx, key.pc, &host_page)) {
            tlb_code_enter(tlb, mmu_idx, page, host_page, full);
        }
        // So does the next page's, for a block that crosses into it (the
        // lookup left it in the jump cache's first way).
        const TbJumpCache::Entry &e = cpu->jump_cache->ways[tb_jmp_cache_index(key.pc)][0];
        const TranslatedBlock *tb = __atomic_load_n(&e.tb, __ATOMIC_ACQUIRE);
        if (e.pc == key.pc && tb->code_ptr == next && tb->xpage_entry2) {
            const uint64_t page2 = page + TARGET_PAGE_SIZE;
            const uint64_t idx2 = tlb_index(f, page2);
            if (!tlb_hit_page(f->entries[idx2].cmp_code, page2)) {
                victim_tlb_hit(tlb, mmu_idx, idx2, ACCESS_FETCH, page2);
            }
            note_code_page(tlb, mmu_idx, page2);
        }
    }
    return next;
}

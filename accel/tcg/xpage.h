// Direct jumps to another guest page, chained through the target block's
// guarded entry (see xpage.cpp).
#pragma once

#include <stdint.h>

struct TcgVcpu;
struct TranslatedBlock;
struct TranslationContextBase;

// Whether cross-page chaining is on (ORVIK_TCG_XPAGE=0 turns it off), and
// whether blocks that cross into a next page get guarded entries too
// (ORVIK_TCG_TWO_PAGE_ENTRY=0 turns that off).
extern bool tb_xpage_enabled;
extern bool tb_xpage_two_pages_enabled;

// Gives the code generator the helpers of guarded and shared entries
// (done at start-up, before any tcg_prologue_init).
void tb_xpage_init(void);

// The state offset of the PC that position-independent blocks keep (set by
// the target; negative: such blocks get no guarded entry).
extern intptr_t translator_xpage_pc_ofs;

// For a front end ending its block with a direct jump through SLOT to
// another page: true when the jump may be chained (the exit is goto_tb SLOT
// then exit_tb through SLOT, with the PC written to the state before
// them); the slot is then marked as such.
bool translator_use_xpage(TranslationContextBase *db, int slot);

// After the front end: whether the block gets a guarded entry, written
// into tcg_ctx->xpage for the back end.
void translator_xpage_prepare(TcgVcpu *cpu, TranslationContextBase *db);

// A lookup that missed the jump cache found TB for PC through the code
// TLB's entry of PC's page (just filled or checked): a block with a guarded
// entry has the page entered into the code pages' record (cputlb.h), which
// the guard reads. The jump cache keeps the block from then on, and the
// guard would otherwise fail until the next flush.
void tb_xpage_note_lookup(TcgVcpu *cpu, const TranslatedBlock *tb, uint64_t pc);

// The execution loop's chaining of a cross-page slot N of SRC to TB, the
// block the lookup found under the same key.
void tb_xpage_link(TranslatedBlock *src, int n, TranslatedBlock *tb);

// The execution loop's chaining of slot N of SRC, a direct jump on SRC's
// first page, to TB, which starts on that page and crosses into the next:
// through TB's test of the next page, when it has one (false: not chained).
bool tb_xpage_link_second(TranslatedBlock *src, int n, TranslatedBlock *tb);

// Counts (relaxed, for x-query-jit with ORVIK_TCG_COUNTERS): links made to
// guarded entries, links to the shared entry, guarded-entry misses (calls
// of the miss helper); with ORVIK_TCG_COUNTERS set at start-up also the
// passes through guarded entries and those whose TLB test failed (counted
// by the entries, not atomically: several vCPUs may lose counts).
struct TbXpageCounts {
    uint64_t guarded_links;
    uint64_t shared_links;
    uint64_t misses;
    uint64_t entries;
    uint64_t guard_fails;
    uint64_t second_links;  // links to a two-page block's second test
};
TbXpageCounts tb_xpage_counts(void);

const void *helper_xpage_miss(void *env);

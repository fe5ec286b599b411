// Direct jumps to another guest page, chained through the target block's
// guarded entry (see xpage.cpp).
#pragma once

#include <stdint.h>

struct TcgVcpu;
struct TranslatedBlock;
struct TranslationContextBase;

// Whether cross-page chaining is on (ORVIK_TCG_XPAGE=0 turns it off).
extern bool tb_xpage_enabled;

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

// The execution loop's chaining of a cross-page slot N of SRC to TB, the
// block the lookup found under the same key.
void tb_xpage_link(TranslatedBlock *src, int n, TranslatedBlock *tb);

// Counts (relaxed, for x-query-jit with ORVIK_TCG_COUNTERS): links made to
// guarded entries, links to the shared entry, guarded-entry misses.
struct TbXpageCounts {
    uint64_t guarded_links;
    uint64_t shared_links;
    uint64_t misses;
};
TbXpageCounts tb_xpage_counts(void);

const void *helper_xpage_miss(void *env);

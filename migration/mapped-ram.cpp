// Guest RAM at fixed offsets of a seekable migration file.
#include "migration/mapped-ram.h"

#include <errno.h>
#include <glib.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "migration/incoming.h"
#include "migration/multifd.h"
#include "migration/options.h"
#include "migration/ram.h"
#include "migration/yavo-file.h"
#include "system/ramblock.h"
#include "system/runstate.h"
#include "util/error.h"

// Where a block lives in the file, and which of its pages the file holds.
typedef struct MappedRamBlock {
    uint32_t *file_bmap;  // one bit per page, least significant bit first
    // Pages in the used length at setup. This sets the bitmap's size in the file, while file_bmap
    // in memory is allocated for the block's maximum length.
    uint64_t pages;
    uint64_t bitmap_offset;
    uint64_t pages_offset;
} MappedRamBlock;

// Used for saving only. Entries appear when a block's header is written and go together when the
// save completes or is cleaned up; the load takes its offsets from the file instead. The table
// owns its values but not the block keys.
static GHashTable *mapped_blocks;  // RAMBlock * -> MappedRamBlock *

static void mapped_block_free(gpointer p)
{
    MappedRamBlock *m = (MappedRamBlock *)p;
    g_free(m->file_bmap);
    g_free(m);
}

// Without create, a block that was not set up gives null. With create, a new entry is all zero and
// has no bitmap yet.
static MappedRamBlock *mapped_block(RAMBlock *rb, bool create)
{
    if (!mapped_blocks) {
        if (!create) {
            return NULL;
        }
        mapped_blocks = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, mapped_block_free);
    }
    MappedRamBlock *m = (MappedRamBlock *)g_hash_table_lookup(mapped_blocks, rb);
    if (!m && create) {
        m = g_new0(MappedRamBlock, 1);
        g_hash_table_insert(mapped_blocks, rb, m);
    }
    return m;
}

// Rounded up to whole 32-bit words: 33 pages need 2 words, so 8 bytes; no pages need none.
uint64_t mapped_ram_bitmap_size(uint64_t pages) { return 4 * ((pages + 31) / 32); }

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}

static void put_be64(uint8_t *p, uint64_t v)
{
    put_be32(p, (uint32_t)(v >> 32));
    put_be32(p + 4, (uint32_t)v);
}

static uint32_t get_be32(const uint8_t *p)
{
    // The bytes are widened first, because a value of 0x80 or more shifted up by 24 does not fit
    // in an int.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint64_t get_be64(const uint8_t *p) { return (uint64_t)get_be32(p) << 32 | get_be32(p + 4); }

// Lays out one block in the file: header, bitmap, padding up to the alignment, then the pages
// area. Only the header is written now. Pages go to their places as they are saved, and the bitmap
// follows in mapped_ram_save_complete.
void mapped_ram_save_block_setup(YAVOFile *f, RAMBlock *rb, bool ignored)
{
    uint8_t header[MAPPED_RAM_HDR_SIZE];
    put_be32(header, MAPPED_RAM_HDR_VERSION);
    put_be64(header + 4, RAM_SAVE_PAGE_SIZE);
    // Two zero offsets mark a block whose memory is not in the file; mapped_ram_load_block tests
    // for exactly this pair.
    if (ignored) {
        put_be64(header + 12, 0);
        put_be64(header + 20, 0);
        yavo_put_buffer(f, header, sizeof(header));
        return;
    }
    MappedRamBlock *m = mapped_block(rb, true);
    uint64_t used = yavo_ram_get_used_length(rb);
    uint64_t max_pages = yavo_ram_get_max_length(rb) / RAM_SAVE_PAGE_SIZE;
    // A repeated setup reuses the entry, so its former bitmap is released first.
    g_free(m->file_bmap);
    m->file_bmap = g_new0(uint32_t, (max_pages + 31) / 32 + 1);
    m->pages = used / RAM_SAVE_PAGE_SIZE;
    off_t pos = yavo_get_offset(f);
    if (pos < 0) {
        return;
    }
    m->bitmap_offset = (uint64_t)pos + MAPPED_RAM_HDR_SIZE;
    uint64_t end = m->bitmap_offset + mapped_ram_bitmap_size(m->pages);
    // Rounds up to the alignment, which must be a power of two for the mask to work. With an
    // alignment of 16, an end of 33 gives 48, and 32 stays 32.
    m->pages_offset = (end + MAPPED_RAM_FILE_OFFSET_ALIGNMENT - 1) & ~(uint64_t)(MAPPED_RAM_FILE_OFFSET_ALIGNMENT - 1);
    put_be64(header + 12, m->bitmap_offset);
    put_be64(header + 20, m->pages_offset);
    yavo_put_buffer(f, header, sizeof(header));
    // The rest of the stream follows the pages area.
    yavo_set_offset(f, (off_t)(m->pages_offset + used), SEEK_SET);
}

// Takes a byte offset and needs an earlier setup of the block. Page 37 is bit 5 of word 1.
void ramblock_set_file_bmap_atomic(RAMBlock *rb, uint64_t offset, bool set)
{
    MappedRamBlock *m = mapped_block(rb, false);
    g_assert(m && m->file_bmap);
    uint64_t page = offset / RAM_SAVE_PAGE_SIZE;
    uint32_t bit = 1u << (page % 32);
    if (set) {
        // One word covers 32 pages, so a plain update from two threads could lose a bit. Relaxed
        // order protects only the bits; writers must have finished before the bitmap is written
        // out.
        __atomic_fetch_or(&m->file_bmap[page / 32], bit, __ATOMIC_RELAXED);
    } else {
        __atomic_fetch_and(&m->file_bmap[page / 32], ~bit, __ATOMIC_RELAXED);
    }
}

uint64_t mapped_ram_pages_offset(RAMBlock *rb)
{
    MappedRamBlock *m = mapped_block(rb, false);
    return m ? m->pages_offset : 0;
}

// A page's place depends only on its offset in the block, so saving it again overwrites the
// earlier copy and the file does not grow.
void mapped_ram_save_page(YAVOFile *f, RAMBlock *rb, uint64_t offset, const uint8_t *host)
{
    MappedRamBlock *m = mapped_block(rb, false);
    g_assert(m);
    yavo_put_buffer_at(f, host, RAM_SAVE_PAGE_SIZE, (off_t)(m->pages_offset + offset));
    ramblock_set_file_bmap_atomic(rb, offset, true);
}

// Writes the listed pages straight to the channel and returns the byte count, or -1 with the error
// set; earlier runs may already be in the file by then. The bitmap is not updated here.
int64_t file_write_ramblock_pages(IoChannel *ioc, RAMBlock *rb, const uint64_t *offsets, uint32_t n, Error **errp)
{
    MappedRamBlock *m = mapped_block(rb, false);
    g_assert(m);
    uint8_t *base = (uint8_t *)yavo_ram_get_host_addr(rb);
    uint64_t used = yavo_ram_get_used_length(rb);
    int64_t total = 0;
    for (uint32_t i = 0; i < n;) {
        uint32_t j = i + 1;
        // Joins adjacent pages into one write. For pages 0, 1, 2 and 5, the first write covers
        // three pages and the second covers one.
        while (j < n && offsets[j] == offsets[j - 1] + RAM_SAVE_PAGE_SIZE) {
            j++;
        }
        uint64_t len = (uint64_t)(j - i) * RAM_SAVE_PAGE_SIZE;
        if (offsets[i] >= used) {
            error_setg(errp, "offset %llxoutside of ramblock %s range", (unsigned long long)offsets[i],
                       yavo_ram_get_idstr(rb));
            return -1;
        }
        if (yavo_channel_positioned_io(ioc, base + offsets[i], len, (off_t)(m->pages_offset + offsets[i]), true,
                                       errp) < 0) {
            return -1;
        }
        total += (int64_t)len;
        i = j;
    }
    return total;
}

// Writes the bitmaps, which are final only once the last page has been saved. The entries are
// dropped on failure as well, so no page can be saved after this without a new setup.
int mapped_ram_save_complete(YAVOFile *f)
{
    if (mapped_blocks) {
        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, mapped_blocks);
        while (g_hash_table_iter_next(&it, &key, &value)) {
            MappedRamBlock *m = (MappedRamBlock *)value;
            uint64_t size = mapped_ram_bitmap_size(m->pages);
            // Bit p in byte p / 8: whole words in little-endian order.
            uint8_t *le = (uint8_t *)g_malloc0(size ? size : 1);
            for (uint64_t w = 0; w < size / 4; w++) {
                uint32_t v = __atomic_load_n(&m->file_bmap[w], __ATOMIC_RELAXED);
                // Page 37, bit 5 of word 1, lands in byte 4 as bit 5, which is where the loader
                // looks whatever the host's byte order.
                le[4 * w] = (uint8_t)v, le[4 * w + 1] = (uint8_t)(v >> 8);
                le[4 * w + 2] = (uint8_t)(v >> 16), le[4 * w + 3] = (uint8_t)(v >> 24);
            }
            yavo_put_buffer_at(f, le, size, (off_t)m->bitmap_offset);
            g_free(le);
        }
    }
    Error *err = NULL;
    // The positioned writes are not checked one by one; a failure is picked up from the file's
    // stored error.
    int ret = yavo_file_get_error_obj(f, &err);
    if (ret < 0) {
        error_reportf_err(err, "Failed to write bitmap to file: ");
    }
    mapped_ram_save_cleanup();
    return ret;
}

// Does nothing when no block was set up or the table is already gone.
void mapped_ram_save_cleanup(void)
{
    if (mapped_blocks) {
        g_hash_table_destroy(mapped_blocks);
        mapped_blocks = NULL;
    }
}

// ---------------------------------------------------------------------------
// Loading

// Clears pages that the file does not hold. An incoming migration starts
// from zeroed RAM; a snapshot loaded over live memory needs this, whether
// the guest ran before (restore-vm) or was paused.
static bool zero_clear_run(RAMBlock *rb, uint64_t a, uint64_t b, Error **errp)
{
    // Empty runs are normal: when page 0 is in the file, the first gap is [0, 0).
    if (a >= b || runstate_check(RUN_STATE_INMIGRATE)) {
        return true;
    }
    uint64_t used_pages = yavo_ram_get_used_length(rb) / RAM_SAVE_PAGE_SIZE;
    // The caller admits pages up to the block's maximum length, so a run can still end beyond the
    // used length.
    if (!yavo_ram_get_host_addr(rb) || b > used_pages) {
        error_setg(errp, "zero page outside of ramblock %s range", yavo_ram_get_idstr(rb));
        return false;
    }
    ram_handle_zero((uint8_t *)yavo_ram_get_host_addr(rb) + a * RAM_SAVE_PAGE_SIZE, (b - a) * RAM_SAVE_PAGE_SIZE);
    return true;
}

// Reads pages s up to but not including e, in pieces of at most MAPPED_RAM_LOAD_BUF_SIZE.
static bool read_pages(YAVOFile *f, RAMBlock *rb, uint64_t pages_offset, uint64_t s, uint64_t e, Error **errp)
{
    uint64_t used = yavo_ram_get_used_length(rb);
    for (uint64_t off = s * RAM_SAVE_PAGE_SIZE; off < e * RAM_SAVE_PAGE_SIZE;) {
        uint64_t size = MIN((uint64_t)MAPPED_RAM_LOAD_BUF_SIZE, e * RAM_SAVE_PAGE_SIZE - off);
        // The whole piece must lie inside the block's memory.
        if (!yavo_ram_get_host_addr(rb) || off >= used || size > used - off) {
            error_setg(errp, "page outside of ramblock %s range", yavo_ram_get_idstr(rb));
            return false;
        }
        uint8_t *host = (uint8_t *)yavo_ram_get_host_addr(rb) + off;
        // With multifd, success means only that the piece was handed over. Its data is complete
        // after the sync in mapped_ram_load_block.
        if (multifd_file_recv_active()) {
            Error *err = NULL;
            if (!multifd_recv(host, pages_offset + off, size, &err)) {
                error_propagate_prepend(errp, err, "(%s) failed to read page %" PRIx64 "from file offset %" PRIx64 ": ",
                                        yavo_ram_get_idstr(rb), off, pages_offset + off);
                return false;
            }
        } else if (yavo_get_buffer_at(f, host, size, (off_t)(pages_offset + off)) == 0) {
            Error *err = NULL;
            yavo_file_get_error_obj(f, &err);
            // A read can return nothing without a stored error, and the prefix below needs an
            // error to attach to.
            if (!err) {
                error_setg(&err, "Unable to read from file");
            }
            error_propagate_prepend(errp, err, "(%s) failed to read page %" PRIx64 "from file offset %" PRIx64 ": ",
                                    yavo_ram_get_idstr(rb), off, pages_offset + off);
            return false;
        }
        off += size;
    }
    return true;
}

// Loads one block from the header at the current stream position. Runs of set bits are read from
// the file and the gaps between them go to zero_clear_run. On success the stream stands just after
// the pages area, where the next data begins.
bool mapped_ram_load_block(YAVOFile *f, RAMBlock *rb, uint64_t length, Error **errp)
{
    uint8_t header[MAPPED_RAM_HDR_SIZE];
    size_t got = yavo_get_buffer(f, header, sizeof(header));
    if (got != sizeof(header)) {
        error_setg(errp, "Could not read whole mapped-ram migration header (expected %zd, got %zd bytes)",
                   (size_t)MAPPED_RAM_HDR_SIZE, got);
        return false;
    }
    uint32_t version = get_be32(header);
    uint64_t page_size = get_be64(header + 4);
    uint64_t bitmap_offset = get_be64(header + 12);
    uint64_t pages_offset = get_be64(header + 20);
    if (version > MAPPED_RAM_HDR_VERSION) {
        error_setg(errp, "Migration mapped-ram capability version not supported (expected <= %d, got %d)",
                   MAPPED_RAM_HDR_VERSION, (int)version);
        return false;
    }
    // Bitmap positions are counted in pages, so a different page size would put the data at wrong
    // offsets.
    if (page_size != RAM_SAVE_PAGE_SIZE) {
        error_setg(errp, "Migration mapped-ram header has invalid page_size %llu (expected %d)",
                   (unsigned long long)page_size, RAM_SAVE_PAGE_SIZE);
        return false;
    }
    // The stream already stands right after the header, and the save wrote nothing more for such a
    // block, so no seek is needed.
    if (migrate_ignore_shared() && bitmap_offset == 0 && pages_offset == 0) {
        return true;  // an ignored block: its memory stays in place
    }
    if (pages_offset % RAM_SAVE_PAGE_SIZE) {
        error_setg(errp, "Error reading ramblock %s pages, region has bad alignment", yavo_ram_get_idstr(rb));
        return false;
    }
    uint64_t pages = length / RAM_SAVE_PAGE_SIZE;
    uint64_t bmap_size = mapped_ram_bitmap_size(pages);
    // The bitmap of the largest block we can hold; a larger one names pages
    // outside the block and fails below, so it is not allocated.
    uint64_t max_pages = yavo_ram_get_max_length(rb) / RAM_SAVE_PAGE_SIZE;
    if (pages > max_pages) {
        error_setg(errp, "page outside of ramblock %s range", yavo_ram_get_idstr(rb));
        return false;
    }
    // At least one byte is requested, because g_malloc0 returns null for a size of zero.
    uint8_t *bmap = (uint8_t *)g_malloc0(bmap_size ? bmap_size : 1);
    if (bmap_size && yavo_get_buffer_at(f, bmap, bmap_size, (off_t)bitmap_offset) != bmap_size) {
        g_free(bmap);
        error_setg(errp, "Error reading dirty bitmap");
        return false;
    }
    bool ok = true;
    // Start of the gap not yet cleared. With bits 0, 0, 1, 1, 0 the loop clears pages 0 to 1,
    // reads 2 to 3, and leaves page 4 to the call after the loop.
    uint64_t clear_start = 0;
    for (uint64_t p = 0; p < pages && ok;) {
        if (!(bmap[p / 8] >> (p % 8) & 1)) {
            p++;
            continue;
        }
        uint64_t s = p;
        while (p < pages && (bmap[p / 8] >> (p % 8) & 1)) {
            p++;
        }
        ok = zero_clear_run(rb, clear_start, s, errp) && read_pages(f, rb, pages_offset, s, p, errp);
        clear_start = p;
    }
    g_free(bmap);
    if (ok) {
        ok = zero_clear_run(rb, clear_start, pages, errp);
    }
    if (multifd_file_recv_active()) {
        // Every piece of the block lands before the stream goes on.
        multifd_recv_sync_main();
        // Checked only when nothing failed before, so the first error is the one reported.
        if (ok && multifd_recv_failed()) {
            // This is a copy, and it passes to the caller's error with the block name in front.
            // Without a recorded error, a plain message is set instead.
            Error *err = migration_incoming_get_error();
            error_propagate_prepend(errp, err ? err : NULL, "(%s) failed to read pages: ", yavo_ram_get_idstr(rb));
            if (!err) {
                error_setg(errp, "(%s) failed to read pages", yavo_ram_get_idstr(rb));
            }
            ok = false;
        }
    }
    if (!ok) {
        return false;
    }
    // Matches the save side, which continues the stream at the end of the pages area. The
    // positioned reads do not say where that is, so the seek is explicit.
    yavo_set_offset(f, (off_t)(pages_offset + length), SEEK_SET);
    return true;
}

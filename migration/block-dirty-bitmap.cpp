// Block dirty bitmap migration: the "dirty-bitmap" live section.
#include "migration/block-dirty-bitmap.h"

#include <errno.h>
#include <glib.h>
#include <inttypes.h>
#include <string.h>

#include "block/activation.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "block/drive.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/savevm.h"
#include "migration/yavo-file.h"
#include "system/runstate.h"
#include "util/bql.h"
#include "util/cutils.h"
#include "util/error.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-migration.h"

// Moves block dirty bitmaps from a source to a destination as one live-migration section, and
// switches block nodes between active and inactive. On the source, setup collects SaveItems and
// sends a START record for each; their bits follow in chunks during postcopy or at completion,
// then a COMPLETE record per item. On the destination, dirty_bitmap_load reads records until one
// carries EOS, creating a bitmap on START, filling it on BITS and finishing it on COMPLETE. Both
// directions keep their state in dbm_state, whose load half has a mutex. dirty_bitmap_mig_init
// must run first, since it initialises that mutex and registers the handlers.
#define DIRTY_BITMAP_MIG_FLAG_EOS 0x01
// Qualifies BITS: the whole range is clear, so neither a length nor data follows the sector
// fields.
#define DIRTY_BITMAP_MIG_FLAG_ZEROES 0x02
// The two NAME flags announce strings after the flags byte, node alias first. A record without
// them refers to the node and bitmap named last, which both sides remember.
#define DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME 0x04
#define DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME 0x08
// START, COMPLETE and BITS select the payload. dirty_bitmap_load tests them in that order and acts
// on the first match, so the writer sets just one per record.
#define DIRTY_BITMAP_MIG_FLAG_START 0x10
#define DIRTY_BITMAP_MIG_FLAG_COMPLETE 0x20
#define DIRTY_BITMAP_MIG_FLAG_BITS 0x40
#define DIRTY_BITMAP_MIG_EXTRA_FLAGS 0x80

// These travel in a byte of their own at the end of a START record, so sharing values with the
// record flags above causes no clash.
#define DIRTY_BITMAP_MIG_START_FLAG_ENABLED 0x01
#define DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT 0x02
#define DIRTY_BITMAP_MIG_START_FLAG_RESERVED_MASK 0xf8

// The 256-byte alias buffers in LoadState hold this many bytes plus the terminating NUL.
#define ALIAS_MAX 255
#define NODE_NAME_MAX 31
#define BITMAP_NAME_MAX 1023
// Caps what load_bits allocates on the word of the stream. A full chunk from bulk_phase is 8192
// bits, or 1024 bytes, well below it.
#define MAX_DATA_SIZE 10240
#define CHUNK_BITS 8192  // bits of bitmap per chunk record

// ---------------------------------------------------------------------------
// Serialisation: one bit per granule, in whole 32-bit little-endian words.

static uint64_t serialization_size(const BdrvDirtyBitmap *bm, uint64_t start, uint64_t bytes)
{
    uint64_t gran = bdrv_dirty_bitmap_granularity(bm);
    // A partly covered last granule still needs a bit, hence the rounding up.
    uint64_t bits = (bytes + gran - 1) / gran;
    (void)start;
    // Whole 32-bit words: 100 granules give (100 + 31) / 32 = 4 words, so 16 bytes. Zero granules
    // give 0.
    return 4 * ((bits + 31) / 32);
}

// Only sets bits, so the caller must pass a zeroed buffer of at least serialization_size() bytes.
// Bit i stands for the granule at start + i * granularity: granule 10 sets value 4 in byte 1.
// Addressing single bytes keeps the layout independent of the host's byte order.
static void serialize_part(const BdrvDirtyBitmap *bm, uint8_t *buf, uint64_t start, uint64_t bytes)
{
    uint64_t gran = bdrv_dirty_bitmap_granularity(bm);
    uint64_t bits = (bytes + gran - 1) / gran;
    int64_t size = bdrv_dirty_bitmap_size(bm);
    for (uint64_t i = 0; i < bits; i++) {
        int64_t off = (int64_t)(start + i * gran);
        if (off < size && bdrv_dirty_bitmap_get(bm, off)) {
            buf[i / 8] |= (uint8_t)(1u << (i % 8));
        }
    }
}

// Inverse of serialize_part. It does no length check of its own; load_bits compares the buffer
// size with serialization_size() before calling it.
static void deserialize_part(BdrvDirtyBitmap *bm, const uint8_t *buf, uint64_t start, uint64_t bytes)
{
    uint64_t gran = bdrv_dirty_bitmap_granularity(bm);
    uint64_t bits = (bytes + gran - 1) / gran;
    int64_t size = bdrv_dirty_bitmap_size(bm);
    for (uint64_t i = 0; i < bits; i++) {
        int64_t off = (int64_t)(start + i * gran);
        if (off >= size) {
            break;
        }
        // The last granule may reach past the end of the bitmap. With a size of 102400 and
        // 65536-byte granules, the second one is cut to 36864 bytes.
        int64_t len = MIN((int64_t)gran, size - off);
        if (buf[i / 8] >> (i % 8) & 1) {
            bdrv_set_dirty_bitmap(bm, off, len);
        } else {
            // Clear bits are written too, so the range ends up equal to the stream and not merged
            // with what the bitmap held before.
            bdrv_reset_dirty_bitmap(bm, off, len);
        }
    }
}

// ---------------------------------------------------------------------------
// Mappings: node and bitmap names on this side against aliases on the wire.

typedef struct AliasMapNode {
    char *other;          // alias (source direction) or node name (destination)
    GHashTable *bitmaps;  // name or alias -> BitmapMigrationBitmapAlias * (copy)
} AliasMapNode;

// Value destructor of the outer map. Destroying the inner table in turn runs bitmap_alias_free on
// its entries.
static void alias_node_free(gpointer p)
{
    AliasMapNode *n = (AliasMapNode *)p;
    g_free(n->other);
    g_hash_table_destroy(n->bitmaps);
    g_free(n);
}

// Frees a deep copy made by construct_alias_map; the configuration list keeps its own strings and
// transform.
static void bitmap_alias_free(gpointer p)
{
    BitmapMigrationBitmapAlias *b = (BitmapMigrationBitmapAlias *)p;
    g_free(b->name);
    g_free(b->alias);
    g_free(b->transform);
    g_free(b);
}

// Source direction keys by node name and bitmap name, destination direction
// by node alias and bitmap alias.
static GHashTable *construct_alias_map(const BitmapMigrationNodeAliasList *bbm, bool source, Error **errp)
{
    // Both table levels own their keys and values, so destroying the outer one releases
    // everything, including a half-built map on the fail path.
    GHashTable *map = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, alias_node_free);
    for (const BitmapMigrationNodeAliasList *l = bbm; l; l = l->next) {
        const BitmapMigrationNodeAlias *n = l->value;
        if (!id_wellformed(n->alias)) {
            error_setg(errp, "The node alias '%s' is not well-formed", n->alias);
            goto fail;
        }
        if (strlen(n->alias) > ALIAS_MAX) {
            error_setg(errp, "The node alias '%s' is longer than %u bytes", n->alias, ALIAS_MAX);
            goto fail;
        }
        if (strlen(n->node_name) > NODE_NAME_MAX) {
            error_setg(errp, "The node name '%s' is longer than %zu bytes", n->node_name, (size_t)NODE_NAME_MAX);
            goto fail;
        }
        const char *key = source ? n->node_name : n->alias;
        // An insert would silently replace the earlier entry of the same key, so duplicates have
        // to be caught first.
        if (g_hash_table_contains(map, key)) {
            if (source) {
                error_setg(errp, "The node name '%s' is mapped twice", n->node_name);
            } else {
                error_setg(errp, "The node alias '%s' is used twice", n->alias);
            }
            goto fail;
        }
        AliasMapNode *entry = g_new0(AliasMapNode, 1);
        entry->other = g_strdup(source ? n->alias : n->node_name);
        entry->bitmaps = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, bitmap_alias_free);
        // The entry joins the map before its bitmaps are read, so that a later failure frees it
        // with the rest.
        g_hash_table_insert(map, g_strdup(key), entry);
        for (const BitmapMigrationBitmapAliasList *bl = n->bitmaps; bl; bl = bl->next) {
            const BitmapMigrationBitmapAlias *b = bl->value;
            if (strlen(b->alias) > ALIAS_MAX) {
                error_setg(errp, "The bitmap alias '%s' is longer than %u bytes", b->alias, ALIAS_MAX);
                goto fail;
            }
            if (strlen(b->name) > BITMAP_NAME_MAX) {
                error_setg(errp, "The bitmap name '%s' is longer than %d bytes", b->name, BITMAP_NAME_MAX);
                goto fail;
            }
            const char *bkey = source ? b->name : b->alias;
            if (g_hash_table_contains(entry->bitmaps, bkey)) {
                if (source) {
                    error_setg(errp, "The bitmap '%s'/'%s' is mapped twice", n->node_name, b->name);
                } else {
                    error_setg(errp, "The bitmap alias '%s'/'%s' is used twice", n->alias, b->alias);
                }
                goto fail;
            }
            BitmapMigrationBitmapAlias *copy = g_new0(BitmapMigrationBitmapAlias, 1);
            copy->name = g_strdup(b->name);
            copy->alias = g_strdup(b->alias);
            // A transform is optional. When it stays NULL, add_bitmaps_to_list takes the
            // persistence from the bitmap itself.
            if (b->transform) {
                copy->transform = g_new0(BitmapMigrationBitmapAliasTransform, 1);
                *copy->transform = *b->transform;
            }
            g_hash_table_insert(entry->bitmaps, g_strdup(bkey), copy);
        }
    }
    return map;
fail:
    g_hash_table_destroy(map);
    return NULL;
}

// Builds and discards the map in both directions, because each one detects different duplicates:
// two nodes sharing one alias pass as source but fail as destination. Setup and load build their
// maps with error_abort, where a rejected mapping would end the process, so a mapping has to pass
// here first.
bool check_dirty_bitmap_mig_alias_map(const BitmapMigrationNodeAliasList *bbm, Error **errp)
{
    for (int source = 1; source >= 0; source--) {
        GHashTable *map = construct_alias_map(bbm, source, errp);
        if (!map) {
            return false;
        }
        g_hash_table_destroy(map);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Source

typedef struct SaveItem {
    // Referenced from add_bitmaps_to_list until save_items_free, so the node outlives the item.
    BlockDriverState *bs;
    char *node_alias;
    char *bitmap_alias;
    BdrvDirtyBitmap *bitmap;
    uint64_t total_sectors;
    uint64_t sectors_per_chunk;
    // DIRTY_BITMAP_MIG_START_FLAG_* bits, sent as they are in the START record.
    uint8_t flags;
    bool bulk_completed;
    // Next sector to send. It is kept between calls, so a rate-limited bulk phase resumes where it
    // stopped.
    uint64_t cur_sector;
} SaveItem;

typedef struct SaveState {
    GList *items;  // SaveItem *
    // The node and bitmap named last in the stream. They are only compared by address, to decide
    // whether a header must repeat a name.
    BlockDriverState *prev_bs;
    BdrvDirtyBitmap *prev_bitmap;
    bool bulk_completed;
    // Set by setup when it collected nothing; it makes dirty_bitmap_is_active report false.
    bool no_bitmaps;
} SaveState;

// One bitmap being received. It stays listed from START until COMPLETE has arrived and
// dirty_bitmap_mig_before_vm_start has run, in whichever order; cancelling drops it earlier.
typedef struct LoadItem {
    BlockDriverState *bs;
    BdrvDirtyBitmap *bitmap;
    bool migrated;
    bool enabled;
} LoadItem;

// Names and pointers persist from record to record, because the source sends a name only when it
// changes.
typedef struct LoadState {
    uint32_t flags;
    char node_alias[256];
    char bitmap_alias[256];
    char bitmap_name[BITMAP_NAME_MAX + 1];
    BlockDriverState *bs;
    BdrvDirtyBitmap *bitmap;
    // Decides who finishes a bitmap: while false the start hook does it, afterwards load_complete
    // does.
    bool before_vm_start_handled;
    const BitmapMigrationBitmapAlias *bmap_inner;
    // Once set, records are still read but their contents are dropped, which keeps the stream in
    // step for whatever follows. Only load setup clears it.
    bool cancelled;
    GSList *bitmaps;  // LoadItem *
    GMutex lock;
} LoadState;

typedef struct DBMState {
    SaveState save;
    LoadState load;
} DBMState;

static DBMState dbm_state;

// The busy mark goes before the node reference, since the bitmap belongs to the node and may
// vanish with it. The list is left NULL, so completion, cleanup and cancel can each call this and
// the later ones find nothing to do.
static void save_items_free(SaveState *s)
{
    for (GList *l = s->items; l; l = l->next) {
        SaveItem *it = (SaveItem *)l->data;
        bdrv_dirty_bitmap_set_busy(it->bitmap, false);
        bdrv_unref(it->bs);
        g_free(it->node_alias);
        g_free(it->bitmap_alias);
        g_free(it);
    }
    g_list_free(s->items);
    s->items = NULL;
}

// Returns true also when the node has nothing to migrate or is left out by the mapping, and false
// with errp set on an error. Items appended before an error stay on the list;
// dirty_bitmap_save_setup frees them.
static bool add_bitmaps_to_list(SaveState *s, BlockDriverState *bs, const char *bs_name, GHashTable *alias_map,
                                Error **errp)
{
    BlockDirtyInfoList *infos = bdrv_query_dirty_bitmaps(bs);
    bool named = false;
    const char *first_name = NULL;
    for (BlockDirtyInfoList *l = infos; l; l = l->next) {
        // Bitmaps without a name are not migrated. The first name found serves the error messages
        // below.
        if (l->value->name) {
            named = true;
            first_name = first_name ? first_name : l->value->name;
        }
    }
    bool ok = true;
    const AliasMapNode *amin = NULL;
    const char *node_alias = bs_name;
    if (!named) {
        goto out;
    }
    if (!bs_name || !*bs_name) {
        error_setg(errp, "Bitmap '%s' in unnamed node can't be migrated", first_name);
        ok = false;
        goto out;
    }
    if (alias_map) {
        amin = (const AliasMapNode *)g_hash_table_lookup(alias_map, bs_name);
        if (!amin) {
            goto out;  // not in the mapping: not migrated
        }
        node_alias = amin->other;
    }
    // The test looks at the alias after mapping, so a node with a generated name can still migrate
    // if the mapping gives it another one.
    if (node_alias[0] == '#') {
        error_setg(errp, "Bitmap '%s' in a node with auto-generated name '%s' can't be migrated", first_name,
                   node_alias);
        ok = false;
        goto out;
    }
    for (BlockDirtyInfoList *l = infos; l; l = l->next) {
        const char *name = l->value->name;
        if (!name) {
            continue;
        }
        BdrvDirtyBitmap *bm = bdrv_find_dirty_bitmap(bs, name);
        // A nonzero result means the bitmap is unusable here, and the whole setup fails instead of
        // leaving it out.
        if (bdrv_dirty_bitmap_check(bm, BDRV_BITMAP_DEFAULT, errp)) {
            ok = false;
            goto out;
        }
        const char *bitmap_alias = name;
        const BitmapMigrationBitmapAlias *bmap_inner = NULL;
        if (amin) {
            bmap_inner = (const BitmapMigrationBitmapAlias *)g_hash_table_lookup(amin->bitmaps, name);
            if (!bmap_inner) {
                continue;
            }
            bitmap_alias = bmap_inner->alias;
        } else if (strlen(name) > ALIAS_MAX) {
            // Mapped aliases had their length checked in construct_alias_map; a bitmap name used
            // directly as the alias needs the same limit here.
            error_setg(errp, "Cannot migrate bitmap '%s' on node '%s': Name is longer than %u bytes", name, bs_name,
                       ALIAS_MAX);
            ok = false;
            goto out;
        }
        SaveItem *it = g_new0(SaveItem, 1);
        // The reference and the busy mark are taken as a pair with the item and undone together in
        // save_items_free.
        bdrv_ref(bs);
        bdrv_dirty_bitmap_set_busy(bm, true);
        it->bs = bs;
        it->node_alias = g_strdup(node_alias);
        it->bitmap_alias = g_strdup(bitmap_alias);
        it->bitmap = bm;
        // Rounded up so the tail is covered: a size of 1000 bytes gives 2 sectors.
        it->total_sectors = (uint64_t)(bdrv_dirty_bitmap_size(bm) + 511) / 512;
        // With 65536-byte granules this is 128 * 8192 = 1048576 sectors, so one chunk describes
        // 512 MiB of disk in 1024 bytes.
        it->sectors_per_chunk = (uint64_t)bdrv_dirty_bitmap_granularity(bm) / 512 * CHUNK_BITS;
        if (bdrv_dirty_bitmap_enabled(bm)) {
            it->flags |= DIRTY_BITMAP_MIG_START_FLAG_ENABLED;
        }
        // A transform that states persistence overrides the bitmap's own setting, in either
        // direction.
        if (bmap_inner && bmap_inner->transform && bmap_inner->transform->has_persistent) {
            if (bmap_inner->transform->persistent) {
                it->flags |= DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT;
            }
        } else if (l->value->persistent) {
            it->flags |= DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT;
        }
        s->items = g_list_append(s->items, it);
    }
out:
    yapi_free_BlockDirtyInfoList(infos);
    return ok;
}

// Adds whichever names changed since the previous header. For two bitmaps on one node, the second
// START record carries a bitmap alias but no node alias. Each record other than a bare EOS must go
// through here, or the prev fields would no longer match what the destination remembers.
static void send_bitmap_header(YAVOFile *f, SaveState *s, SaveItem *it, uint32_t flags)
{
    if (it->bs != s->prev_bs) {
        s->prev_bs = it->bs;
        flags |= DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME;
    }
    if (it->bitmap != s->prev_bitmap) {
        s->prev_bitmap = it->bitmap;
        flags |= DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME;
    }
    yavo_put_byte(f, (uint8_t)flags);
    if (flags & DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME) {
        yavo_put_counted_string(f, it->node_alias);
    }
    if (flags & DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME) {
        yavo_put_counted_string(f, it->bitmap_alias);
    }
}

// Sends one BITS record: header, first sector, sector count and, unless the range is clear, the
// buffer length and the bits.
static void send_bitmap_bits(YAVOFile *f, SaveState *s, SaveItem *it, uint64_t start_sector, uint32_t nr_sectors)
{
    uint64_t start = start_sector * 512, bytes = (uint64_t)nr_sectors * 512;
    uint64_t size = serialization_size(it->bitmap, start, bytes);
    // Pads to a multiple of 16, so 20 bytes become 32. load_bits accepts sizes up to exactly this
    // rounding, so the two must change together.
    uint64_t buf_size = (size + 15) & ~(uint64_t)15;
    // Must be zeroed: serialize_part only sets bits, and the padding is sent and takes part in the
    // zero test.
    uint8_t *buf = (uint8_t *)g_malloc0(buf_size ? buf_size : 1);
    serialize_part(it->bitmap, buf, start, bytes);
    uint32_t flags = DIRTY_BITMAP_MIG_FLAG_BITS;
    bool zero = true;
    for (uint64_t i = 0; i < buf_size && zero; i++) {
        zero = buf[i] == 0;
    }
    if (zero) {
        flags |= DIRTY_BITMAP_MIG_FLAG_ZEROES;
    }
    send_bitmap_header(f, s, it, flags);
    yavo_put_be64(f, start_sector);
    yavo_put_be32(f, nr_sectors);
    if (zero) {
        yavo_fflush(f);
    } else {
        yavo_put_be64(f, buf_size);
        yavo_put_buffer(f, buf, buf_size);
    }
    g_free(buf);
}

// Sends chunks item by item from each one's cur_sector. With limit set it may return early, and a
// later call continues.
static void bulk_phase(YAVOFile *f, SaveState *s, bool limit)
{
    for (GList *l = s->items; l; l = l->next) {
        SaveItem *it = (SaveItem *)l->data;
        while (!it->bulk_completed) {
            // An empty bitmap has total_sectors 0; it yields one record with a count of 0 and is
            // then complete.
            uint32_t n = (uint32_t)MIN(it->sectors_per_chunk, it->total_sectors - it->cur_sector);
            send_bitmap_bits(f, s, it, it->cur_sector, n);
            it->cur_sector += n;
            if (it->cur_sector >= it->total_sectors) {
                it->bulk_completed = true;
            }
            // The rate is checked after sending, so each call makes progress. Stopping right after
            // the very last chunk leaves s->bulk_completed false; the next call then finds nothing
            // to send and sets it.
            if (limit && migration_rate_exceeded(f)) {
                return;
            }
        }
    }
    s->bulk_completed = true;
}

static int dirty_bitmap_save_setup(YAVOFile *f, void *opaque, Error **errp)
{
    SaveState *s = &((DBMState *)opaque)->save;
    s->prev_bs = NULL;
    s->prev_bitmap = NULL;
    s->bulk_completed = false;
    s->no_bitmaps = false;
    // Drops items left by an earlier run before collecting new ones, which also clears their busy
    // marks.
    save_items_free(s);
    GHashTable *alias_map = NULL;
    const BitmapMigrationNodeAliasList *bbm = migrate_block_bitmap_mapping();
    if (bbm) {
        alias_map = construct_alias_map(bbm, true, &error_abort);
    }
    GHashTable *handled = g_hash_table_new(g_direct_hash, g_direct_equal);
    bool ok = true;
    if (!alias_map) {
        // A backend's bitmaps go under the backend's name, found through the
        // filters above them.
        for (BlockBackend *blk = blk_next(NULL); blk && ok; blk = blk_next(blk)) {
            const char *name = blk_name(blk);
            BlockDriverState *bs = blk_bs(blk);
            if (!bs) {
                continue;
            }
            while (bs && bs->drv && bs->drv->is_filter && !bs->dirty_bitmaps) {
                BdrvChild *c = bdrv_filter_child(bs);
                bs = c ? c->bs : NULL;
            }
            if (bs && bs->drv && !bs->drv->is_filter) {
                ok = add_bitmaps_to_list(s, bs, name, NULL, errp);
                // Remembered so that the loop over nodes below does not add the same bitmaps again
                // under the node name.
                g_hash_table_add(handled, bs);
            }
        }
    }
    for (BlockDriverState *bs = bdrv_next_node(NULL); bs && ok; bs = bdrv_next_node(bs)) {
        if (g_hash_table_contains(handled, bs)) {
            continue;
        }
        ok = add_bitmaps_to_list(s, bs, bdrv_get_node_name(bs), alias_map, errp);
    }
    g_hash_table_destroy(handled);
    if (alias_map) {
        g_hash_table_destroy(alias_map);
    }
    if (!ok) {
        // Nothing has been written to the stream yet, so undoing the collected items is enough.
        save_items_free(s);
        return -1;
    }
    s->no_bitmaps = s->items == NULL;
    // Their contents travel instead: the image keeps them marked in use,
    // so the destination does not load a stale copy when it takes over.
    for (GList *l = s->items; l; l = l->next) {
        bdrv_dirty_bitmap_skip_store(((SaveItem *)l->data)->bitmap, true);
    }
    // START records go out during setup, well ahead of the bits, so the destination has created
    // its bitmaps before their contents arrive.
    for (GList *l = s->items; l; l = l->next) {
        SaveItem *it = (SaveItem *)l->data;
        send_bitmap_header(f, s, it, DIRTY_BITMAP_MIG_FLAG_START);
        yavo_put_be32(f, bdrv_dirty_bitmap_granularity(it->bitmap));
        yavo_put_byte(f, it->flags);
    }
    yavo_put_byte(f, DIRTY_BITMAP_MIG_FLAG_EOS);
    return 0;
}

// Sends contents only in postcopy; before that it writes just the end mark. Returns nonzero once
// the bulk phase is done.
static int dirty_bitmap_save_iterate(YAVOFile *f, void *opaque)
{
    SaveState *s = &((DBMState *)opaque)->save;
    if (migration_in_postcopy() && !s->bulk_completed) {
        bulk_phase(f, s, true);
    }
    // Needed even when no bits were sent, because the loader keeps reading records until it sees
    // EOS.
    yavo_put_byte(f, DIRTY_BITMAP_MIG_FLAG_EOS);
    return s->bulk_completed;
}

// Sends what iteration left over, without a rate limit, and only then the COMPLETE records, since
// the destination puts a bitmap into use on COMPLETE.
static int dirty_bitmap_save_complete(YAVOFile *f, void *opaque)
{
    SaveState *s = &((DBMState *)opaque)->save;
    if (!s->bulk_completed) {
        bulk_phase(f, s, false);
    }
    for (GList *l = s->items; l; l = l->next) {
        send_bitmap_header(f, s, (SaveItem *)l->data, DIRTY_BITMAP_MIG_FLAG_COMPLETE);
    }
    yavo_put_byte(f, DIRTY_BITMAP_MIG_FLAG_EOS);
    save_items_free(s);
    return 0;
}

static void dirty_bitmap_save_cleanup(void *opaque) { save_items_free(&((DBMState *)opaque)->save); }

void dirty_bitmap_mig_cancel_outgoing(void) { save_items_free(&dbm_state.save); }

static bool dirty_bitmap_is_active(void *opaque)
{
    return migrate_dirty_bitmaps() && !((DBMState *)opaque)->save.no_bitmaps;
}

// Contents go out once the source guest has stopped, in the postcopy phase.
static bool dirty_bitmap_is_active_iterate(void *opaque)
{
    return dirty_bitmap_is_active(opaque) && migration_in_postcopy() && !runstate_is_running();
}

static bool dirty_bitmap_has_postcopy(void *) { return true; }

// ---------------------------------------------------------------------------
// Destination

static void cancel_incoming_locked(LoadState *s)
{
    // Makes a second cancel do nothing. The caller must hold s->lock.
    if (s->cancelled) {
        return;
    }
    s->cancelled = true;
    // The bitmaps are released below, so the pointers to the current one must not survive.
    s->bs = NULL;
    s->bitmap = NULL;
    for (GSList *l = s->bitmaps; l; l = l->next) {
        LoadItem *b = (LoadItem *)l->data;
        // After the start hook has run, finished bitmaps are off the list, so a migrated one here
        // would mean a usable bitmap is about to be released.
        g_assert(!b->migrated || !s->before_vm_start_handled);
        Error *err = NULL;
        // A failed reclaim does not matter here, because the bitmap is released either way; the
        // error only has to be freed.
        if (!bdrv_reclaim_dirty_bitmap(b->bitmap, &err)) {
            error_free(err);
        }
        bdrv_dirty_bitmap_set_busy(b->bitmap, false);
        bdrv_release_dirty_bitmap(b->bitmap);
        g_free(b);
    }
    g_slist_free(s->bitmaps);
    s->bitmaps = NULL;
}

void dirty_bitmap_mig_cancel_incoming(void)
{
    LoadState *s = &dbm_state.load;
    g_mutex_lock(&s->lock);
    cancel_incoming_locked(s);
    g_mutex_unlock(&s->lock);
}

// Finishes the bitmaps whose COMPLETE has already arrived and keeps the others listed. Those are
// finished by load_complete, which sees before_vm_start_handled set. A second call changes
// nothing.
void dirty_bitmap_mig_before_vm_start(void)
{
    LoadState *s = &dbm_state.load;
    g_mutex_lock(&s->lock);
    if (!s->before_vm_start_handled) {
        GSList *keep = NULL;
        for (GSList *l = s->bitmaps; l; l = l->next) {
            LoadItem *b = (LoadItem *)l->data;
            if (b->migrated) {
                if (b->enabled) {
                    bdrv_enable_dirty_bitmap(b->bitmap);
                }
                g_free(b);
            } else {
                keep = g_slist_append(keep, b);
            }
        }
        g_slist_free(s->bitmaps);
        s->bitmaps = keep;
        s->before_vm_start_handled = true;
    }
    g_mutex_unlock(&s->lock);
}

// Tries the backend name first, as the source sends it when there is no mapping. A backend without
// a node attached falls through to the node names.
static BlockDriverState *lookup_bs(const char *name, Error **errp)
{
    BlockBackend *blk = blk_by_name(name);
    if (blk && blk_bs(blk)) {
        return blk_bs(blk);
    }
    BlockDriverState *bs = bdrv_find_node(name);
    if (!bs) {
        error_setg(errp, "Cannot find device='%s' nor node-name='%s'", name, name);
    }
    return bs;
}

static int load_start(YAVOFile *f, LoadState *s)
{
    // Both fields are read before the cancelled test, or the next record would be parsed from the
    // wrong position.
    uint32_t granularity = yavo_get_be32(f);
    uint8_t flags = yavo_get_byte(f);
    if (s->cancelled) {
        return 0;
    }
    // An existing bitmap is never overwritten; the error return makes dirty_bitmap_load cancel the
    // incoming bitmaps.
    if (bdrv_find_dirty_bitmap(s->bs, s->bitmap_name)) {
        error_report("Bitmap with the same name ('%s') already exists on destination", s->bitmap_name);
        return -EINVAL;
    }
    Error *err = NULL;
    s->bitmap = bdrv_create_dirty_bitmap(s->bs, granularity, s->bitmap_name, &err);
    if (!s->bitmap) {
        error_report_err(err);
        return -EINVAL;
    }
    if (flags & DIRTY_BITMAP_MIG_START_FLAG_RESERVED_MASK) {
        error_report("Unknown flags in migrated dirty bitmap header: %x", flags);
        return -EINVAL;
    }
    // Persistence is a property of images; the bitmaps here live in memory.
    // The bitmap itself stays disabled until its contents are complete; an
    // enabled one records new writes in its successor meanwhile.
    bool enabled = flags & DIRTY_BITMAP_MIG_START_FLAG_ENABLED;
    if (enabled) {
        if (bdrv_dirty_bitmap_create_successor(s->bitmap, &err) < 0) {
            error_report_err(err);
            return -EINVAL;
        }
    } else {
        bdrv_disable_dirty_bitmap(s->bitmap);
        bdrv_dirty_bitmap_set_busy(s->bitmap, true);
    }
    LoadItem *b = g_new0(LoadItem, 1);
    b->bs = s->bs;
    b->bitmap = s->bitmap;
    b->enabled = enabled;
    // From here on a cancel finds the bitmap through the list and releases it.
    s->bitmaps = g_slist_prepend(s->bitmaps, b);
    return 0;
}

static void load_complete(LoadState *s)
{
    if (s->cancelled) {
        return;
    }
    for (GSList *l = s->bitmaps; l; l = l->next) {
        LoadItem *b = (LoadItem *)l->data;
        // COMPLETE applies to the current bitmap, the one set by the latest header.
        if (b->bitmap != s->bitmap) {
            continue;
        }
        Error *err = NULL;
        if (b->enabled) {
            // Writes seen while the contents arrived are folded back in.
            if (!bdrv_reclaim_dirty_bitmap(s->bitmap, &err)) {
                error_report_err(err);
            }
        } else {
            bdrv_dirty_bitmap_set_busy(s->bitmap, false);
        }
        b->migrated = true;
        // The start hook will not run for this bitmap any more, so its remaining work is done
        // here. Otherwise the item stays listed for the hook.
        if (s->before_vm_start_handled) {
            if (b->enabled) {
                bdrv_enable_dirty_bitmap(b->bitmap);
            }
            // Removing the link while walking the list is fine only because the function returns
            // before l is used again.
            s->bitmaps = g_slist_remove(s->bitmaps, b);
            g_free(b);
        }
        return;
    }
}

static int load_bits(YAVOFile *f, LoadState *s)
{
    uint64_t first_sector = yavo_get_be64(f);
    uint32_t nr_sectors = yavo_get_be32(f);
    uint64_t start = first_sector * 512, bytes = (uint64_t)nr_sectors * 512;
    if (s->flags & DIRTY_BITMAP_MIG_FLAG_ZEROES) {
        if (!s->cancelled) {
            bdrv_reset_dirty_bitmap(s->bitmap, (int64_t)start, (int64_t)bytes);
        }
        return 0;
    }
    uint64_t buf_size = yavo_get_be64(f);
    // Tested before allocating, as the length comes straight from the stream.
    if (buf_size > MAX_DATA_SIZE) {
        error_report("Bitmap migration stream buffer allocation request is too large");
        return -EIO;
    }
    uint8_t *buf = (uint8_t *)g_malloc(buf_size ? buf_size : 1);
    if (yavo_get_buffer(f, buf, buf_size) != buf_size) {
        g_free(buf);
        error_report("Failed to read bitmap bits");
        return -EIO;
    }
    // The data had to be read even for a cancelled load, to reach the start of the next record.
    if (s->cancelled) {
        g_free(buf);
        return 0;
    }
    uint64_t needed = serialization_size(s->bitmap, start, bytes);
    // Compares the length with what this bitmap's granularity calls for, allowing for the sender's
    // padding: if 20 bytes are needed, 20 to 32 pass. A sender with finer granules usually exceeds
    // that range.
    if (buf_size < needed || buf_size > ((needed + 15) & ~(uint64_t)15)) {
        error_report("Migrated bitmap granularity doesn't match the destination bitmap '%s' granularity",
                     bdrv_dirty_bitmap_name(s->bitmap));
        // Gives up the bitmaps but returns 0: the record was read in full, so the rest of the
        // migration can go on.
        cancel_incoming_locked(s);
        g_free(buf);
        return 0;
    }
    deserialize_part(s->bitmap, buf, start, bytes);
    g_free(buf);
    return 0;
}

// Reads flags and names and points s->bs and s->bitmap at the target of the record. Returns an
// error only if a string can't be read; unknown names cancel the bitmaps and return 0, so reading
// continues.
static int load_header(YAVOFile *f, LoadState *s, GHashTable *alias_map)
{
    s->flags = yavo_get_byte(f);
    if (s->flags & DIRTY_BITMAP_MIG_EXTRA_FLAGS) {
        s->flags = yavo_get_byte(f);
        if (s->flags & DIRTY_BITMAP_MIG_EXTRA_FLAGS) {
            s->flags = yavo_get_be16(f);
        }
    }
    // A bare EOS refers to no bitmap, so the checks for a missing node or bitmap must not apply to
    // it.
    bool nothing = !(s->flags & ~DIRTY_BITMAP_MIG_FLAG_EOS);
    if (s->flags & DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME) {
        if (!yavo_get_counted_string(f, s->node_alias)) {
            error_report("Unable to read node alias string");
            return -EINVAL;
        }
        if (!s->cancelled) {
            const char *node_name = s->node_alias;
            if (alias_map) {
                const AliasMapNode *amin = (const AliasMapNode *)g_hash_table_lookup(alias_map, s->node_alias);
                if (!amin) {
                    error_report("Error: Unknown node alias '%s'", s->node_alias);
                    cancel_incoming_locked(s);
                    node_name = NULL;
                } else {
                    node_name = amin->other;
                }
            }
            if (node_name) {
                Error *err = NULL;
                s->bs = lookup_bs(node_name, &err);
                if (!s->bs) {
                    error_report_err(err);
                    cancel_incoming_locked(s);
                }
            }
        }
    } else if (!s->cancelled && !nothing && !s->bs) {
        error_report("Error: block device name is not set");
        cancel_incoming_locked(s);
    }
    if (s->flags & DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME) {
        if (!yavo_get_counted_string(f, s->bitmap_alias)) {
            error_report("Unable to read bitmap alias string");
            return -EINVAL;
        }
        if (!s->cancelled) {
            const char *name = s->bitmap_alias;
            if (alias_map) {
                // Uses the remembered node alias, since a record may name a new bitmap on the same
                // node without repeating the node.
                const AliasMapNode *amin = (const AliasMapNode *)g_hash_table_lookup(alias_map, s->node_alias);
                const BitmapMigrationBitmapAlias *b =
                    amin ? (const BitmapMigrationBitmapAlias *)g_hash_table_lookup(amin->bitmaps, s->bitmap_alias)
                         : NULL;
                if (!b) {
                    error_report("Error: Unknown bitmap alias '%s' on node '%s' (alias '%s')", s->bitmap_alias,
                                 amin ? amin->other : "", s->node_alias);
                    cancel_incoming_locked(s);
                    name = NULL;
                } else {
                    name = b->name;
                    s->bmap_inner = b;
                }
            }
            if (name) {
                g_strlcpy(s->bitmap_name, name, sizeof(s->bitmap_name));
                s->bitmap = bdrv_find_dirty_bitmap(s->bs, s->bitmap_name);
                // Only START may name a bitmap that does not exist yet, because load_start creates
                // it.
                if (!s->bitmap && !(s->flags & DIRTY_BITMAP_MIG_FLAG_START)) {
                    error_report("Error: unknown dirty bitmap '%s' for block device '%s'", s->bitmap_name,
                                 s->node_alias);
                    cancel_incoming_locked(s);
                }
            }
        }
    } else if (!s->cancelled && !nothing && !s->bitmap && !(s->flags & DIRTY_BITMAP_MIG_FLAG_START)) {
        error_report("Error: block device name is not set");
        cancel_incoming_locked(s);
    }
    return 0;
}

// Handles records up to and including the one with EOS, so one call consumes what one save
// callback wrote.
static int dirty_bitmap_load(YAVOFile *f, void *opaque, int version_id)
{
    LoadState *s = &((DBMState *)opaque)->load;
    if (version_id != 1) {
        // The lock is not held yet, so the variant that takes it itself is used.
        dirty_bitmap_mig_cancel_incoming();
        return -EINVAL;
    }
    GHashTable *alias_map = NULL;
    const BitmapMigrationNodeAliasList *bbm = migrate_block_bitmap_mapping();
    if (bbm) {
        alias_map = construct_alias_map(bbm, false, &error_abort);
    }
    int ret = 0;
    do {
        // Taken anew for each record, which lets the cancel and start entry points run between
        // records but not in the middle of one.
        g_mutex_lock(&s->lock);
        ret = load_header(f, s, alias_map);
        if (ret == 0 && (s->flags & DIRTY_BITMAP_MIG_FLAG_START)) {
            ret = load_start(f, s);
        } else if (ret == 0 && (s->flags & DIRTY_BITMAP_MIG_FLAG_COMPLETE)) {
            load_complete(s);
        } else if (ret == 0 && (s->flags & DIRTY_BITMAP_MIG_FLAG_BITS)) {
            ret = load_bits(f, s);
        }
        if (ret == 0) {
            ret = yavo_file_get_error(f);
        }
        if (ret < 0) {
            // A read or record error leaves no usable contents, so the listed bitmaps are dropped
            // before the error goes to the caller.
            cancel_incoming_locked(s);
        }
        g_mutex_unlock(&s->lock);
    } while (ret == 0 && !(s->flags & DIRTY_BITMAP_MIG_FLAG_EOS));
    if (alias_map) {
        g_hash_table_destroy(alias_map);
    }
    return ret;
}

static int dirty_bitmap_load_setup(YAVOFile *, void *opaque, Error **)
{
    LoadState *s = &((DBMState *)opaque)->load;
    g_mutex_lock(&s->lock);
    s->bs = NULL;
    s->bitmap = NULL;
    s->cancelled = false;
    // Bitmaps that complete from now on wait on the list again until the start hook runs.
    s->before_vm_start_handled = false;
    g_mutex_unlock(&s->lock);
    return 0;
}

static const LiveSaveHandlers savevm_dirty_bitmap_handlers = {
    .save_setup = dirty_bitmap_save_setup,
    .save_cleanup = dirty_bitmap_save_cleanup,
    .save_complete = dirty_bitmap_save_complete,
    .is_active = dirty_bitmap_is_active,
    .has_postcopy = dirty_bitmap_has_postcopy,
    .is_active_iterate = dirty_bitmap_is_active_iterate,
    .save_iterate = dirty_bitmap_save_iterate,
    .load_state = dirty_bitmap_load,
    .load_setup = dirty_bitmap_load_setup,
};

// The static flag makes repeated calls harmless; without it the mutex would be initialised and the
// section registered twice.
void dirty_bitmap_mig_init(void)
{
    static bool registered;
    if (!registered) {
        g_mutex_init(&dbm_state.load.lock);
        register_savevm_live("dirty-bitmap", 0, 1, &savevm_dirty_bitmap_handlers, &dbm_state);
        registered = true;
    }
}

bool migration_block_activate(Error **errp)
{
    Error *err = NULL;
    if (bdrv_activate_all(&err) < 0) {
        // Reporting consumes the error it is given, so a copy is reported and the original is
        // handed on to the caller.
        error_report_err(error_copy(err));
        error_propagate(errp, err);
        return false;
    }
    return true;
}

// The caller must hold the BQL, which the assertion enforces. A failure is reported here, and the
// caller learns only that it happened.
bool migration_block_inactivate(void)
{
    g_assert(bql_locked());
    int ret = bdrv_inactivate_all();
    if (ret) {
        error_report("%s: bdrv_inactivate_all() failed: %d", "migration_block_inactivate", ret);
        return false;
    }
    return true;
}

// Concurrent hash table: cache-line buckets chained per head bucket, with a
// spin lock and a sequence counter in each head bucket.

#include "util/yht.h"

#include <assert.h>
#include <glib.h>
#include <string.h>
#include <sys/mman.h>

#include "util/memalign.h"
#include "util/rcu.h"

// With 8-byte pointers, the lock and sequence take 8 bytes, four hashes 16, four pointers 32 and
// next 8, which is exactly 64. A larger count trips the static_assert below.
#define YHT_BUCKET_ENTRIES 4

// Used slots are packed from the head onwards: the first null pointer ends them, though emptied
// buckets may stay linked behind it. Insert, remove, reset, resize and iteration stop at that
// null, so a hole would hide the entries after it. Chained buckets rely on the head's lock and
// sequence; their own two fields stay zero.
typedef struct yht_bucket {
    uint32_t lock;      // 0 free, 1 held (head buckets only)
    uint32_t sequence;  // odd while a writer changes the chain
    uint32_t hashes[YHT_BUCKET_ENTRIES];
    void *pointers[YHT_BUCKET_ENTRIES];
    struct yht_bucket *next;
} __attribute__((aligned(64))) yht_bucket;

static_assert(sizeof(yht_bucket) == 64, "a bucket is one cache line");

struct yht_map {
    // Must stay the first member: yht_map_destroy_rcu casts the RcuHead pointer straight back to
    // the map.
    RcuHead rcu;
    yht_bucket *buckets;
    // Must be a power of two, because yht_map_to_bucket selects a head by masking the hash with
    // n_buckets - 1.
    size_t n_buckets;
    // Counts the chained buckets added to this map beyond its heads. Removals do not lower it,
    // since emptied buckets stay linked and are filled again by later inserts.
    size_t n_added_buckets;
    size_t n_added_buckets_threshold;
};

#define YHT_NR_ADDED_BUCKETS_THRESHOLD_DIV 8

// ---------------------------------------------------------------------------
// Locks and sequence counters

static inline void bucket_lock(yht_bucket *b)
{
    while (__atomic_exchange_n(&b->lock, 1u, __ATOMIC_ACQUIRE)) {
        // Waiters spin on a plain load, which can share the cache line, and go back to the
        // exchange only when the lock looks free.
        while (__atomic_load_n(&b->lock, __ATOMIC_RELAXED)) {
            __builtin_ia32_pause();
        }
    }
}

static inline void bucket_unlock(yht_bucket *b)
{
    __atomic_store_n(&b->lock, 0u, __ATOMIC_RELEASE);
}

static inline void seq_write_begin(yht_bucket *head)
{
    // The head's lock admits one writer at a time, so a plain read plus one is enough. The release
    // fence keeps the chain stores that follow from becoming visible before the odd value.
    __atomic_store_n(&head->sequence, head->sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

static inline void seq_write_end(yht_bucket *head)
{
    // The release store orders the chain changes before the return to an even value, so a reader
    // that starts from that value sees them complete.
    __atomic_store_n(&head->sequence, head->sequence + 1, __ATOMIC_RELEASE);
}

static inline unsigned seq_read_begin(const yht_bucket *head)
{
    // Clearing the low bit makes a read that starts during a write fail its check: at sequence 7
    // the start value is 6, which matches neither 7 nor the final 8.
    return __atomic_load_n(&head->sequence, __ATOMIC_ACQUIRE) & ~1u;
}

static inline bool seq_read_retry(const yht_bucket *head, unsigned start)
{
    // The fence keeps the reader's chain loads before this second look at the sequence; otherwise
    // a change could slip in between unnoticed.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&head->sequence, __ATOMIC_RELAXED) != start;
}

static void ht_lock(YHT *ht)
{
    if (ht->mode & YHT_MODE_RAW_MUTEXES) {
        yavo_mutex_lock_impl(&ht->lock, __FILE__, __LINE__);
    } else {
        yavo_mutex_lock(&ht->lock);
    }
}

static int ht_trylock(YHT *ht)
{
    if (ht->mode & YHT_MODE_RAW_MUTEXES) {
        return yavo_mutex_trylock_impl(&ht->lock, __FILE__, __LINE__);
    }
    return yavo_mutex_trylock(&ht->lock);
}

static void ht_unlock(YHT *ht)
{
    yavo_mutex_unlock_impl(&ht->lock, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Maps

static size_t yht_elems_to_buckets(size_t n_elems)
{
    // The division truncates and the result is rounded up to a power of two: 9 elements give 2
    // buckets, 12 give 3 and so 4, and 0 to 7 give 1. The element count is a sizing hint, not a
    // limit, as chains take any excess.
    size_t n = n_elems / YHT_BUCKET_ENTRIES;
    size_t b = 1;
    while (b < n) {
        b <<= 1;
    }
    return b;
}

static struct yht_map *yht_map_create(size_t n_buckets)
{
    struct yht_map *map = static_cast<struct yht_map *>(g_malloc0(sizeof(*map)));
    map->n_buckets = n_buckets;
    map->n_added_buckets = 0;
    // With 16 heads the threshold is 2, so the third added bucket asks for growth. Below 8 heads
    // the division gives 0, and the minimum of 1 stops the very first added bucket from doing so.
    map->n_added_buckets_threshold = n_buckets / YHT_NR_ADDED_BUCKETS_THRESHOLD_DIV;
    if (map->n_added_buckets_threshold == 0) {
        map->n_added_buckets_threshold = 1;
    }
    size_t bytes = sizeof(yht_bucket) * n_buckets;
    // A large table is read at random: in huge pages a lookup costs one
    // cache miss, not a host TLB miss on top.
    size_t huge = 2u << 20;
    // The huge alignment starts at 32768 heads, as 32768 * 64 bytes is 2 MiB. The madvise has to
    // come before the memset, whose writes are what first touch the fresh pages.
    map->buckets = static_cast<yht_bucket *>(yavo_memalign(bytes >= huge ? huge : 64, bytes));
    if (bytes >= huge) {
        madvise(map->buckets, bytes, MADV_HUGEPAGE);
    }
    memset(map->buckets, 0, bytes);
    return map;
}

static void yht_map_destroy(struct yht_map *map)
{
    // The heads are one allocation, freed after the loop, so each walk starts at the first chained
    // bucket. Only buckets are freed; the stored pointers remain the caller's.
    for (size_t i = 0; i < map->n_buckets; i++) {
        yht_bucket *b = map->buckets[i].next;
        while (b) {
            yht_bucket *next = b->next;
            yavo_vfree(b);
            b = next;
        }
    }
    yavo_vfree(map->buckets);
    g_free(map);
}

static void yht_map_destroy_rcu(RcuHead *head)
{
    yht_map_destroy(reinterpret_cast<struct yht_map *>(head));
}

static inline yht_bucket *yht_map_to_bucket(const struct yht_map *map, uint32_t hash)
{
    return &map->buckets[hash & (map->n_buckets - 1)];
}

static void yht_map_lock_buckets(struct yht_map *map)
{
    // Locking in index order lets two threads that both want the whole map wait for each other
    // without deadlock. Inserts and removals hold just one bucket lock at a time.
    for (size_t i = 0; i < map->n_buckets; i++) {
        bucket_lock(&map->buckets[i]);
    }
}

static void yht_map_unlock_buckets(struct yht_map *map)
{
    for (size_t i = 0; i < map->n_buckets; i++) {
        bucket_unlock(&map->buckets[i]);
    }
}

// Locks the head bucket of `hash` in the current map; if a resize completed
// meanwhile, locks it in the new map instead (under the resize lock).
static yht_bucket *yht_bucket_lock__no_stale(YHT *ht, uint32_t hash, struct yht_map **pmap)
{
    struct yht_map *map = yavo_atomic_rcu_read(&ht->map);
    yht_bucket *b = yht_map_to_bucket(map, hash);
    bucket_lock(b);
    // A resize holds every bucket lock of the old map until the new one is published. If the map
    // is still current once b is locked, no resize can copy this chain until b is unlocked.
    if (__atomic_load_n(&ht->map, __ATOMIC_RELAXED) == map) {
        *pmap = map;
        return b;
    }
    bucket_unlock(b);
    // The bucket must be released first: a resizer holds ht->lock while it waits for bucket locks,
    // so taking ht->lock with b held could deadlock. Under ht->lock the map cannot be replaced,
    // and after b is locked the bucket alone keeps the map current, so ht->lock can go.
    ht_lock(ht);
    map = ht->map;
    b = yht_map_to_bucket(map, hash);
    bucket_lock(b);
    ht_unlock(ht);
    *pmap = map;
    return b;
}

static struct yht_map *yht_map_lock_buckets__no_stale(YHT *ht)
{
    struct yht_map *map = yavo_atomic_rcu_read(&ht->map);
    yht_map_lock_buckets(map);
    if (__atomic_load_n(&ht->map, __ATOMIC_RELAXED) == map) {
        return map;
    }
    // The same order as in yht_bucket_lock__no_stale: all bucket locks are dropped before ht->lock
    // is taken, because a resizer takes them the other way round.
    yht_map_unlock_buckets(map);
    ht_lock(ht);
    map = ht->map;
    yht_map_lock_buckets(map);
    ht_unlock(ht);
    return map;
}

void yht_init(YHT *ht, yht_cmp_func_t cmp, size_t n_elems, unsigned int mode)
{
    assert(cmp);
    ht->cmp = cmp;
    ht->mode = mode;
    yavo_mutex_init(&ht->lock);
    ht->map = yht_map_create(yht_elems_to_buckets(n_elems));
}

// Frees the map at once, without a grace period, so no reader or writer may still be using the
// table. The stored objects are not freed. The memset leaves the map null, a state
// yht_statistics_init reports as zero heads.
void yht_destroy(YHT *ht)
{
    yht_map_destroy(ht->map);
    yavo_mutex_destroy(&ht->lock);
    memset(ht, 0, sizeof(*ht));
}

// ---------------------------------------------------------------------------
// Lookup

static void *yht_do_lookup(const yht_bucket *head, yht_cmp_func_t func, const void *userp,
                           uint32_t hash)
{
    const yht_bucket *b = head;
    do {
        for (int i = 0; i < YHT_BUCKET_ENTRIES; i++) {
            if (__atomic_load_n(&b->hashes[i], __ATOMIC_RELAXED) == hash) {
                void *p = __atomic_load_n(&b->pointers[i], __ATOMIC_ACQUIRE);
                // Empty slots carry hash 0, so a lookup of hash 0 matches them too, and the null
                // test keeps them from func. The acquire load above pairs with the release store
                // in yht_insert__locked, making the object's contents visible.
                if (p && func(p, userp)) {
                    return p;
                }
            }
        }
        b = __atomic_load_n(&b->next, __ATOMIC_ACQUIRE);
    } while (b);
    return nullptr;
}

// Must run inside an RCU read-side section, since a resize frees the old map after a grace period.
// A failed sequence check repeats everything, including the map load. As func runs before that
// check, it may see an entry that is just being removed, so removed objects must stay readable
// until such readers finish.
void *yht_lookup_custom(const YHT *ht, const void *userp, uint32_t hash, yht_cmp_func_t func)
{
    for (;;) {
        const struct yht_map *map = yavo_atomic_rcu_read(&ht->map);
        const yht_bucket *b = yht_map_to_bucket(map, hash);
        unsigned version = seq_read_begin(b);
        void *ret = yht_do_lookup(b, func, userp, hash);
        if (!seq_read_retry(b, version)) {
            return ret;
        }
    }
}

void yht_prefetch(const YHT *ht, uint32_t hash)
{
    const struct yht_map *map = yavo_atomic_rcu_read(&ht->map);
    __builtin_prefetch(yht_map_to_bucket(map, hash));
}

void *yht_lookup(const YHT *ht, const void *userp, uint32_t hash)
{
    return yht_lookup_custom(ht, userp, hash, ht->cmp);
}

// ---------------------------------------------------------------------------
// Insert and remove

// With the head locked: the existing match, or null after inserting.
static void *yht_insert__locked(YHT *ht, struct yht_map *map, yht_bucket *head, void *p,
                                uint32_t hash, bool *needs_resize)
{
    yht_bucket *b = head;
    yht_bucket *prev = nullptr;
    yht_bucket *new_b = nullptr;
    int i;
    do {
        for (i = 0; i < YHT_BUCKET_ENTRIES; i++) {
            if (b->pointers[i]) {
                if (b->hashes[i] == hash && ht->cmp(b->pointers[i], p)) {
                    return b->pointers[i];
                }
            } else {
                // Packing means no entry lies beyond the first empty slot, so the search for a
                // duplicate is complete here and the slot can be used.
                goto found;
            }
        }
        prev = b;
        b = b->next;
    } while (b);

    // Reached when every slot of the chain is used. The bucket is zeroed before it is linked, so a
    // reader that follows next finds only empty slots or the new entry.
    b = static_cast<yht_bucket *>(yavo_memalign(64, sizeof(*b)));
    memset(b, 0, sizeof(*b));
    new_b = b;
    i = 0;
    __atomic_fetch_add(&map->n_added_buckets, 1, __ATOMIC_RELAXED);
    // A null needs_resize comes from the resize itself, which must not ask for another one while
    // it fills the new map.
    if (needs_resize &&
        __atomic_load_n(&map->n_added_buckets, __ATOMIC_RELAXED) >
            map->n_added_buckets_threshold) {
        *needs_resize = true;
    }

found:
    // The sequence belongs to the head even when the slot is in a chained bucket, because readers
    // check only the head's counter.
    seq_write_begin(head);
    if (new_b) {
        __atomic_store_n(&prev->next, b, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&b->hashes[i], hash, __ATOMIC_RELAXED);
    __atomic_store_n(&b->pointers[i], p, __ATOMIC_RELEASE);
    seq_write_end(head);
    return nullptr;
}

static void yht_do_resize_reset(YHT *ht, struct yht_map *new_map, bool reset);

static void yht_grow_maybe(YHT *ht)
{
    // Another thread resizing now makes growing unnecessary.
    if (ht_trylock(ht)) {
        return;
    }
    struct yht_map *map = ht->map;
    // The count is checked again under ht->lock, since another thread may have replaced the map
    // after the insert asked for growth; the fresh map then has its own count.
    if (map->n_added_buckets > map->n_added_buckets_threshold) {
        struct yht_map *new_map = yht_map_create(map->n_buckets * 2);
        yht_do_resize_reset(ht, new_map, false);
    }
    ht_unlock(ht);
}

// Returns true if p was stored. If an equal entry with the same hash exists, it returns false,
// leaves the table unchanged and reports that entry through existing, which may be null. On
// success existing is not written.
bool yht_insert(YHT *ht, void *p, uint32_t hash, void **existing)
{
    assert(p);  // null marks an empty slot
    bool needs_resize = false;
    struct yht_map *map;
    yht_bucket *b = yht_bucket_lock__no_stale(ht, hash, &map);
    void *prev = yht_insert__locked(ht, map, b, p, hash, &needs_resize);
    bucket_unlock(b);

    // Growth comes after bucket_unlock because it locks every bucket of the map, including this
    // one, and the spin lock is not recursive.
    if (needs_resize && (ht->mode & YHT_MODE_AUTO_RESIZE)) {
        yht_grow_maybe(ht);
    }
    if (!prev) {
        return true;
    }
    if (existing) {
        *existing = prev;
    }
    return false;
}

static inline bool yht_entry_is_last(const yht_bucket *b, int pos)
{
    // The last slot's successor is slot 0 of the next bucket. That bucket may be linked yet empty,
    // so a non-null next alone does not mean more entries follow.
    if (pos == YHT_BUCKET_ENTRIES - 1) {
        if (b->next == nullptr) {
            return true;
        }
        return b->next->pointers[0] == nullptr;
    }
    return b->pointers[pos + 1] == nullptr;
}

// Fills the hole at (orig, pos) with the chain's last used entry.
static void yht_entry_move(yht_bucket *to, int i, yht_bucket *from, int j)
{
    // Between these stores an entry can be seen twice or with a mismatched hash. Callers wrap the
    // move in seq_write_begin and seq_write_end, so readers who overlap it retry.
    __atomic_store_n(&to->hashes[i], from->hashes[j], __ATOMIC_RELAXED);
    __atomic_store_n(&to->pointers[i], from->pointers[j], __ATOMIC_RELAXED);
    __atomic_store_n(&from->hashes[j], 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&from->pointers[j], (void *)nullptr, __ATOMIC_RELAXED);
}

static void yht_bucket_remove_entry(yht_bucket *orig, int pos)
{
    if (yht_entry_is_last(orig, pos)) {
        __atomic_store_n(&orig->hashes[pos], 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&orig->pointers[pos], (void *)nullptr, __ATOMIC_RELAXED);
        return;
    }
    // Find the last used entry of the chain.
    yht_bucket *prev = nullptr;
    yht_bucket *b = orig;
    for (;;) {
        for (int i = 0; i < YHT_BUCKET_ENTRIES; i++) {
            if (b->pointers[i]) {
                continue;
            }
            // The first null slot follows the last used entry. With five entries, removing the
            // first finds the null in slot 1 of the second bucket and moves its slot 0 into the
            // hole.
            if (i > 0) {
                yht_entry_move(orig, pos, b, i - 1);
            } else {
                // An empty slot 0 means the last entry is in slot 3 of the bucket before. This
                // cannot be the starting bucket, whose slot 0 is in use because the chain is
                // packed up to pos.
                assert(prev);
                yht_entry_move(orig, pos, prev, YHT_BUCKET_ENTRIES - 1);
            }
            return;
        }
        prev = b;
        b = b->next;
        if (!b) {
            // Every slot is used: the last one of the last bucket moves.
            yht_entry_move(orig, pos, prev, YHT_BUCKET_ENTRIES - 1);
            return;
        }
    }
}

// With the head locked.
static bool yht_remove__locked(yht_bucket *head, const void *p, uint32_t hash)
{
    yht_bucket *b = head;
    do {
        for (int i = 0; i < YHT_BUCKET_ENTRIES; i++) {
            void *q = b->pointers[i];
            if (q == nullptr) {
                return false;
            }
            // Removal goes by address, not by cmp, so an equal but different object is not
            // removed. The hash must be the one used at insertion, as it selects the chain to
            // search.
            if (q == p) {
                assert(b->hashes[i] == hash);
                seq_write_begin(head);
                yht_bucket_remove_entry(b, i);
                seq_write_end(head);
                return true;
            }
        }
        b = b->next;
    } while (b);
    return false;
}

bool yht_remove(YHT *ht, const void *p, uint32_t hash)
{
    assert(p);
    struct yht_map *map;
    yht_bucket *b = yht_bucket_lock__no_stale(ht, hash, &map);
    bool ret = yht_remove__locked(b, p, hash);
    bucket_unlock(b);
    return ret;
}

// ---------------------------------------------------------------------------
// Reset, resize and iteration

static void yht_bucket_reset__locked(yht_bucket *head)
{
    seq_write_begin(head);
    yht_bucket *b = head;
    do {
        for (int i = 0; i < YHT_BUCKET_ENTRIES; i++) {
            // Packing lets the reset stop at the first empty slot. Chained buckets stay linked,
            // ready for later inserts.
            if (b->pointers[i] == nullptr) {
                goto done;
            }
            __atomic_store_n(&b->hashes[i], 0u, __ATOMIC_RELAXED);
            __atomic_store_n(&b->pointers[i], (void *)nullptr, __ATOMIC_RELAXED);
        }
        b = b->next;
    } while (b);
done:
    seq_write_end(head);
}

static void yht_map_reset__all_locked(struct yht_map *map)
{
    for (size_t i = 0; i < map->n_buckets; i++) {
        yht_bucket_reset__locked(&map->buckets[i]);
    }
}

// Empties the table but keeps its size. All bucket locks are held together, so no insert or
// removal can run between clearing one chain and the next.
void yht_reset(YHT *ht)
{
    struct yht_map *map = yht_map_lock_buckets__no_stale(ht);
    yht_map_reset__all_locked(map);
    yht_map_unlock_buckets(map);
}

// With the resize lock held.
static void yht_do_resize_reset(YHT *ht, struct yht_map *new_map, bool reset)
{
    struct yht_map *old = ht->map;
    // Holding every old bucket lock stops writers during the copy, while lookups go on reading the
    // old map.
    yht_map_lock_buckets(old);
    if (reset) {
        // The old map is cleared even when it is about to be replaced, so the copy loop below
        // finds nothing to carry over.
        yht_map_reset__all_locked(old);
    }
    if (!new_map) {
        yht_map_unlock_buckets(old);
        return;
    }
    assert(new_map->n_buckets != old->n_buckets);
    for (size_t i = 0; i < old->n_buckets; i++) {
        yht_bucket *b = &old->buckets[i];
        do {
            for (int j = 0; j < YHT_BUCKET_ENTRIES; j++) {
                if (!b->pointers[j]) {
                    goto next_head;
                }
                uint32_t hash = b->hashes[j];
                // The new map is not yet published, so its buckets need no locks. The stored hash
                // is reused, and entries are placed again because a different mask can select a
                // different head.
                yht_insert__locked(ht, new_map, yht_map_to_bucket(new_map, hash), b->pointers[j],
                                   hash, nullptr);
            }
            b = b->next;
        } while (b);
    next_head:;
    }
    // Publishing comes before unlocking: a writer waiting on an old bucket then sees that the map
    // changed and moves to the new one instead of updating the old copy.
    yavo_atomic_rcu_set(&ht->map, new_map);
    yht_map_unlock_buckets(old);
    // Readers may still be walking the old map, so it is freed only through call_rcu1.
    call_rcu1(&old->rcu, yht_map_destroy_rcu);
}

// Empties the table in either case; the result tells only whether the number of heads changed.
// Going from 64 to 65 elements returns false, since both need 16 buckets.
bool yht_reset_size(YHT *ht, size_t n_elems)
{
    size_t n_buckets = yht_elems_to_buckets(n_elems);
    ht_lock(ht);
    struct yht_map *map = ht->map;
    struct yht_map *new_map = nullptr;
    if (n_buckets != map->n_buckets) {
        new_map = yht_map_create(n_buckets);
    }
    yht_do_resize_reset(ht, new_map, true);
    ht_unlock(ht);
    return new_map != nullptr;
}

bool yht_resize(YHT *ht, size_t n_elems)
{
    size_t n_buckets = yht_elems_to_buckets(n_elems);
    bool ret = false;
    ht_lock(ht);
    if (n_buckets != ht->map->n_buckets) {
        yht_do_resize_reset(ht, yht_map_create(n_buckets), false);
        ret = true;
    }
    ht_unlock(ht);
    return ret;
}

// The callback runs with every bucket lock held, so it must not insert, remove, reset or resize on
// the same table, which would wait on those locks forever. Lookups take no lock and remain
// possible.
void yht_iter(YHT *ht, yht_iter_func_t func, void *userp)
{
    struct yht_map *map = yht_map_lock_buckets__no_stale(ht);
    for (size_t i = 0; i < map->n_buckets; i++) {
        yht_bucket *b = &map->buckets[i];
        do {
            for (int j = 0; j < YHT_BUCKET_ENTRIES; j++) {
                if (!b->pointers[j]) {
                    goto next;
                }
                func(b->pointers[j], b->hashes[j], userp);
            }
            b = b->next;
        } while (b);
    next:;
    }
    yht_map_unlock_buckets(map);
}

void yht_iter_remove(YHT *ht, yht_iter_bool_func_t func, void *userp)
{
    struct yht_map *map = yht_map_lock_buckets__no_stale(ht);
    for (size_t i = 0; i < map->n_buckets; i++) {
        yht_bucket *head = &map->buckets[i];
        yht_bucket *b = head;
        do {
            for (int j = 0; j < YHT_BUCKET_ENTRIES; j++) {
            again:
                if (!b->pointers[j]) {
                    goto next;
                }
                // The callback runs before the write section begins, so readers are made to retry
                // only for entries it selects, not for each one it examines.
                if (func(b->pointers[j], b->hashes[j], userp)) {
                    seq_write_begin(head);
                    yht_bucket_remove_entry(b, j);
                    seq_write_end(head);
                    // The slot now holds the moved entry: look again.
                    goto again;
                }
            }
            b = b->next;
        } while (b);
    next:;
    }
    yht_map_unlock_buckets(map);
}

// ---------------------------------------------------------------------------
// Statistics

void yht_statistics_init(const YHT *ht, YhtStats *stats)
{
    const struct yht_map *map = yavo_atomic_rcu_read(&ht->map);
    stats->used_head_buckets = 0;
    stats->entries = 0;
    ydist_init(&stats->chain);
    ydist_init(&stats->occupancy);
    if (!map) {
        stats->head_buckets = 0;
        return;
    }
    stats->head_buckets = map->n_buckets;
    for (size_t i = 0; i < map->n_buckets; i++) {
        const yht_bucket *head = &map->buckets[i];
        unsigned version;
        size_t buckets, entries;
        // Both counts restart on each attempt, as a concurrent change may have mixed old and new
        // slots. No lock is taken, so the totals over all heads are not one snapshot.
        do {
            version = seq_read_begin(head);
            buckets = 0;
            entries = 0;
            const yht_bucket *b = head;
            do {
                for (int j = 0; j < YHT_BUCKET_ENTRIES; j++) {
                    if (__atomic_load_n(&b->pointers[j], __ATOMIC_RELAXED) == nullptr) {
                        // This leaves only the slot loop; the walk goes on through next, so
                        // emptied buckets that are still linked count towards the chain length.
                        break;
                    }
                    entries++;
                }
                buckets++;
                b = __atomic_load_n(&b->next, __ATOMIC_ACQUIRE);
            } while (b);
        } while (seq_read_retry(head, version));

        if (entries) {
            ydist_inc(&stats->chain, (double)buckets);
            // Occupancy is the used share of the chain's slots: 5 entries in 2 buckets give 5 / 4
            // / 2 = 0.625. Unused heads add 0 here but are left out of the chain lengths.
            ydist_inc(&stats->occupancy,
                      (double)entries / YHT_BUCKET_ENTRIES / (double)buckets);
            stats->used_head_buckets++;
            stats->entries += entries;
        } else {
            ydist_inc(&stats->occupancy, 0);
        }
    }
}

void yht_statistics_destroy(YhtStats *stats)
{
    ydist_destroy(&stats->occupancy);
    ydist_destroy(&stats->chain);
}

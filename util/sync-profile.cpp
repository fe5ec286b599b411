/*
 * Synchronisation profiler.
 *
 * Each thread keeps its own table from call site to entry, so a measured
 * lock finds its entry without taking any lock; entries are also listed in
 * one registry, under a raw pthread mutex (never measured), for reports
 * and resets. Counters are only written by their own thread; reports read
 * them while that thread may still count, with relaxed atomic accesses, so
 * totals may be slightly stale but are never torn.
 */
#include <assert.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <glib.h>

#include "util/error.h"
#include "util/rcu.h"
#include "util/sync-profile.h"
#include "util/thread.h"
#include "util/timer.h"

enum YSPType {
    YSP_MUTEX,
    YSP_BQL_MUTEX,
    YSP_REC_MUTEX,
    YSP_CONDVAR,
};

static const char *const ysp_type_name[] = { "mutex", "BQL mutex", "rec_mutex", "condvar" };

typedef struct YspCallSite {
    const void *obj;
    const char *file; /* the caller's text; file names are static */
    int line;
    enum YSPType type;
} YspCallSite;

typedef struct YspEntry {
    const void *thread_ptr;
    YspCallSite callsite;
    uint64_t n_acqs;
    uint64_t ns;
    unsigned int n_objs; /* merged reports only */
} YspEntry;

typedef struct YspSnapshot {
    RcuHead rcu;
    GPtrArray *entries; /* copies of the entries at the reset */
} YspSnapshot;

static __thread int ysp_thread;
static __thread GHashTable *ysp_thread_table;

static pthread_mutex_t ysp_registry_lock = PTHREAD_MUTEX_INITIALIZER;
static GPtrArray *ysp_registry;
static YspSnapshot *ysp_snapshot;

/* Leading characters of source file names that reports leave out. */
static size_t ysp_yavo_path_len;

static void ysp_init(void)
{
    static bool initialized;
    pthread_mutex_lock(&ysp_registry_lock);
    if (!initialized) {
        const char *self = __FILE__;
        const char *tail = "util/sync-profile.cpp";
        size_t n = strlen(self), m = strlen(tail);
        ysp_yavo_path_len = n >= m ? n - m : 0;
        ysp_registry = g_ptr_array_new();
        initialized = true;
    }
    pthread_mutex_unlock(&ysp_registry_lock);
}

static bool callsite_equal(const YspCallSite *a, const YspCallSite *b)
{
    return a->obj == b->obj && a->line == b->line && a->type == b->type
           && (a->file == b->file || !strcmp(a->file, b->file));
}

static guint callsite_hash(gconstpointer p)
{
    const YspCallSite *c = (const YspCallSite *)p;
    uint64_t h = (uint64_t)(uintptr_t)c->obj * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t)c->line * 0xC2B2AE3D27D4EB4Full;
    h ^= (uint64_t)c->type + (h >> 29);
    return (guint)(h ^ (h >> 32));
}

static gboolean callsite_equal_cb(gconstpointer a, gconstpointer b)
{
    return callsite_equal((const YspCallSite *)a, (const YspCallSite *)b);
}

static YspEntry *ysp_entry_get(const void *obj, const char *file, int line, enum YSPType type)
{
    YspCallSite key = { obj, file, line, type };
    if (!ysp_thread_table) {
        ysp_init();
        /* Entries stay registered after the thread ends; only the index goes. */
        ysp_thread_table = g_hash_table_new(callsite_hash, callsite_equal_cb);
    }
    YspEntry *e = (YspEntry *)g_hash_table_lookup(ysp_thread_table, &key);
    if (e) {
        return e;
    }
    e = g_new0(YspEntry, 1);
    e->thread_ptr = &ysp_thread;
    e->callsite = key;
    g_hash_table_insert(ysp_thread_table, &e->callsite, e);
    pthread_mutex_lock(&ysp_registry_lock);
    g_ptr_array_add(ysp_registry, e);
    pthread_mutex_unlock(&ysp_registry_lock);
    return e;
}

static void ysp_account(const void *obj, const char *file, int line, enum YSPType type,
                        int64_t t0, bool acquired)
{
    int64_t t1 = get_clock_realtime_ns();
    YspEntry *e = ysp_entry_get(obj, file, line, type);
    // Only this thread writes the counters: a plain read, an atomic store.
    __atomic_store_n(&e->ns, e->ns + (uint64_t)(t1 - t0), __ATOMIC_RELAXED);
    if (acquired) {
        __atomic_store_n(&e->n_acqs, e->n_acqs + 1, __ATOMIC_RELAXED);
    }
}

static void ysp_mutex_lock(YavoMutex *mutex, const char *file, int line)
{
    int64_t t0 = get_clock_realtime_ns();
    yavo_mutex_lock_impl(mutex, file, line);
    ysp_account(mutex, file, line, YSP_MUTEX, t0, true);
}

static void ysp_bql_mutex_lock(YavoMutex *mutex, const char *file, int line)
{
    int64_t t0 = get_clock_realtime_ns();
    yavo_mutex_lock_impl(mutex, file, line);
    ysp_account(mutex, file, line, YSP_BQL_MUTEX, t0, true);
}

static int ysp_mutex_trylock(YavoMutex *mutex, const char *file, int line)
{
    int64_t t0 = get_clock_realtime_ns();
    int err = yavo_mutex_trylock_impl(mutex, file, line);
    ysp_account(mutex, file, line, YSP_MUTEX, t0, err == 0);
    return err;
}

static void ysp_rec_mutex_lock(YavoRecMutex *mutex, const char *file, int line)
{
    int64_t t0 = get_clock_realtime_ns();
    yavo_rec_mutex_lock_impl(mutex, file, line);
    ysp_account(mutex, file, line, YSP_REC_MUTEX, t0, true);
}

static int ysp_rec_mutex_trylock(YavoRecMutex *mutex, const char *file, int line)
{
    int64_t t0 = get_clock_realtime_ns();
    int err = yavo_rec_mutex_trylock_impl(mutex, file, line);
    ysp_account(mutex, file, line, YSP_REC_MUTEX, t0, err == 0);
    return err;
}

static void ysp_cond_wait(YavoCond *cond, YavoMutex *mutex, const char *file, int line)
{
    int64_t t0 = get_clock_realtime_ns();
    yavo_cond_wait_impl(cond, mutex, file, line);
    ysp_account(cond, file, line, YSP_CONDVAR, t0, true);
}

static bool ysp_cond_timedwait(YavoCond *cond, YavoMutex *mutex, int ms, const char *file,
                               int line)
{
    int64_t t0 = get_clock_realtime_ns();
    bool ret = yavo_cond_timedwait_impl(cond, mutex, ms, file, line);
    ysp_account(cond, file, line, YSP_CONDVAR, t0, true);
    return ret;
}

void ysp_enable(void)
{
    ysp_init();
    __atomic_store_n(&yavo_mutex_lock_func, &ysp_mutex_lock, __ATOMIC_RELEASE);
    __atomic_store_n(&yavo_mutex_trylock_func, &ysp_mutex_trylock, __ATOMIC_RELEASE);
    __atomic_store_n(&bql_mutex_lock_func, &ysp_bql_mutex_lock, __ATOMIC_RELEASE);
    __atomic_store_n(&yavo_rec_mutex_lock_func, &ysp_rec_mutex_lock, __ATOMIC_RELEASE);
    __atomic_store_n(&yavo_rec_mutex_trylock_func, &ysp_rec_mutex_trylock, __ATOMIC_RELEASE);
    __atomic_store_n(&yavo_cond_wait_func, &ysp_cond_wait, __ATOMIC_RELEASE);
    __atomic_store_n(&yavo_cond_timedwait_func, &ysp_cond_timedwait, __ATOMIC_RELEASE);
}

void ysp_disable(void)
{
    __atomic_store_n(&yavo_mutex_lock_func, &yavo_mutex_lock_impl, __ATOMIC_RELEASE);
    __atomic_store_n(&yavo_mutex_trylock_func, &yavo_mutex_trylock_impl, __ATOMIC_RELEASE);
    __atomic_store_n(&bql_mutex_lock_func, &yavo_mutex_lock_impl, __ATOMIC_RELEASE);
    __atomic_store_n(&yavo_rec_mutex_lock_func, &yavo_rec_mutex_lock_impl, __ATOMIC_RELEASE);
    __atomic_store_n(&yavo_rec_mutex_trylock_func, &yavo_rec_mutex_trylock_impl,
                     __ATOMIC_RELEASE);
    __atomic_store_n(&yavo_cond_wait_func, &yavo_cond_wait_impl, __ATOMIC_RELEASE);
    __atomic_store_n(&yavo_cond_timedwait_func, &yavo_cond_timedwait_impl, __ATOMIC_RELEASE);
}

bool ysp_is_enabled(void)
{
    return __atomic_load_n(&yavo_mutex_lock_func, __ATOMIC_ACQUIRE) == &ysp_mutex_lock;
}

/* Copies of every registered entry, taken under the registry lock. */
static GPtrArray *ysp_copy_entries(void)
{
    GPtrArray *copy = g_ptr_array_new_with_free_func(g_free);
    pthread_mutex_lock(&ysp_registry_lock);
    for (unsigned i = 0; i < ysp_registry->len; i++) {
        const YspEntry *e = (const YspEntry *)g_ptr_array_index(ysp_registry, i);
        YspEntry *c = g_new0(YspEntry, 1);
        c->thread_ptr = e->thread_ptr;
        c->callsite = e->callsite;
        c->n_acqs = __atomic_load_n(&e->n_acqs, __ATOMIC_RELAXED);
        c->ns = __atomic_load_n(&e->ns, __ATOMIC_RELAXED);
        g_ptr_array_add(copy, c);
    }
    pthread_mutex_unlock(&ysp_registry_lock);
    return copy;
}

/* Sums entries per call site (and object unless merging) into a new array. */
static GPtrArray *ysp_aggregate(GPtrArray *entries, bool ignore_obj)
{
    GPtrArray *out = g_ptr_array_new_with_free_func(g_free);
    GHashTable *index = g_hash_table_new(callsite_hash, callsite_equal_cb);
    for (unsigned i = 0; i < entries->len; i++) {
        const YspEntry *e = (const YspEntry *)g_ptr_array_index(entries, i);
        YspCallSite key = e->callsite;
        if (ignore_obj) {
            key.obj = nullptr;
        }
        YspEntry *agg = (YspEntry *)g_hash_table_lookup(index, &key);
        if (!agg) {
            agg = g_new0(YspEntry, 1);
            agg->callsite = e->callsite;
            agg->n_objs = 1;
            g_ptr_array_add(out, agg);
            /* Key by the call site without the object when merging. */
            YspCallSite *k = g_new(YspCallSite, 1);
            *k = key;
            g_hash_table_insert(index, k, agg);
        } else if (ignore_obj && agg->callsite.obj != e->callsite.obj) {
            agg->n_objs++;
        }
        agg->n_acqs += e->n_acqs;
        agg->ns += e->ns;
    }
    GHashTableIter it;
    gpointer k;
    g_hash_table_iter_init(&it, index);
    while (g_hash_table_iter_next(&it, &k, nullptr)) {
        g_free(k);
    }
    g_hash_table_destroy(index);
    return out;
}

static enum YSPSortBy ysp_sort_key;

static gint ysp_compare(gconstpointer a, gconstpointer b)
{
    const YspEntry *ea = *(const YspEntry *const *)a;
    const YspEntry *eb = *(const YspEntry *const *)b;
    double va, vb;
    if (ysp_sort_key == YSP_SORT_BY_TOTAL_WAIT_TIME) {
        va = (double)ea->ns;
        vb = (double)eb->ns;
    } else {
        va = ea->n_acqs ? (double)ea->ns / ea->n_acqs : 0;
        vb = eb->n_acqs ? (double)eb->ns / eb->n_acqs : 0;
    }
    if (va != vb) {
        return va > vb ? -1 : 1;
    }
    if (ea->callsite.obj != eb->callsite.obj) {
        return (uintptr_t)ea->callsite.obj < (uintptr_t)eb->callsite.obj ? -1 : 1;
    }
    int c = strcmp(ea->callsite.file, eb->callsite.file);
    if (c) {
        return c;
    }
    if (ea->callsite.line != eb->callsite.line) {
        return ea->callsite.line < eb->callsite.line ? -1 : 1;
    }
    return ea->callsite.type < eb->callsite.type ? -1 : ea->callsite.type > eb->callsite.type;
}

void ysp_report(unsigned int max, enum YSPSortBy sort_by, bool callsite_coalesce)
{
    assert(sort_by == YSP_SORT_BY_TOTAL_WAIT_TIME || sort_by == YSP_SORT_BY_AVG_WAIT_TIME);
    ysp_init();

    GPtrArray *current = ysp_copy_entries();
    GPtrArray *agg = ysp_aggregate(current, false);
    g_ptr_array_free(current, true);
    {
        RCU_READ_LOCK_GUARD();
        YspSnapshot *snap = __atomic_load_n(&ysp_snapshot, __ATOMIC_ACQUIRE);
        if (snap) {
            GPtrArray *base = ysp_aggregate(snap->entries, false);
            for (unsigned i = 0; i < base->len; i++) {
                const YspEntry *old = (const YspEntry *)g_ptr_array_index(base, i);
                for (unsigned j = 0; j < agg->len; j++) {
                    YspEntry *now = (YspEntry *)g_ptr_array_index(agg, j);
                    if (callsite_equal(&now->callsite, &old->callsite)) {
                        assert(now->n_acqs >= old->n_acqs);
                        assert(now->ns >= old->ns);
                        now->n_acqs -= old->n_acqs;
                        now->ns -= old->ns;
                        if (!now->n_acqs && !now->ns) {
                            g_ptr_array_remove_index(agg, j);
                        }
                        break;
                    }
                }
            }
            g_ptr_array_free(base, true);
        }
    }
    if (callsite_coalesce) {
        GPtrArray *merged = ysp_aggregate(agg, true);
        g_ptr_array_free(agg, true);
        agg = merged;
    }
    ysp_sort_key = sort_by;
    g_ptr_array_sort(agg, ysp_compare);

    unsigned rows = MIN(max, agg->len);
    GPtrArray *sites = g_ptr_array_new_with_free_func(g_free);
    int width = 9;
    for (unsigned i = 0; i < rows; i++) {
        const YspEntry *e = (const YspEntry *)g_ptr_array_index(agg, i);
        const char *file = e->callsite.file;
        if (strlen(file) >= ysp_yavo_path_len) {
            file += ysp_yavo_path_len;
        }
        char *site = g_strdup_printf("%s:%u", file, e->callsite.line);
        width = MAX(width, (int)strlen(site));
        g_ptr_array_add(sites, site);
    }
    char *rule = g_strnfill(79 + width - 9, '-');
    yavo_printf("Type               Object  Call site%*s  Wait Time (s)         Count  Average (us)\n",
                width - 9, "");
    yavo_printf("%s\n", rule);
    for (unsigned i = 0; i < rows; i++) {
        const YspEntry *e = (const YspEntry *)g_ptr_array_index(agg, i);
        const char *site = (const char *)g_ptr_array_index(sites, i);
        double avg = e->n_acqs ? (double)e->ns / e->n_acqs : 0;
        yavo_printf("%-9s  ", ysp_type_name[e->callsite.type]);
        if (e->n_objs > 1) {
            yavo_printf("[%12u]", e->n_objs);
        } else {
            yavo_printf("%14p", e->callsite.obj);
        }
        yavo_printf("  %s%*s  %13.5f  %12" PRIu64 "  %12.2f\n", site,
                    width - (int)strlen(site), "", e->ns * 1e-9, e->n_acqs, avg * 0.001);
    }
    yavo_printf("%s\n", rule);
    g_free(rule);
    g_ptr_array_free(sites, true);
    g_ptr_array_free(agg, true);
}

static void ysp_snapshot_destroy(YspSnapshot *snap)
{
    g_ptr_array_free(snap->entries, true);
    g_free(snap);
}

void ysp_reset(void)
{
    ysp_init();
    YspSnapshot *snap = g_new0(YspSnapshot, 1);
    snap->entries = ysp_copy_entries();
    YspSnapshot *old = __atomic_exchange_n(&ysp_snapshot, snap, __ATOMIC_ACQ_REL);
    if (old) {
        call_rcu(old, ysp_snapshot_destroy, rcu);
    }
}

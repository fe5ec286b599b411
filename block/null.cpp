// The "null-co" and "null-aio" drivers: a node of a given size that
// discards writes and reads zeros (with read-zeroes) or leaves buffers as
// they are, each request after an optional latency. "null-co" completes in
// the request's coroutine; "null-aio" completes from its context's event
// loop (a bottom half, or a timer with a latency), like a host file.
#include "block/block_int.h"
#include "block/options.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "util/aio.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/timer.h"
#include "yobject/yobject.h"

// Serves block requests without any storage. null_open turns the options into a NullState,
// choosing event loop completion by the name of the driver it was opened under; the request
// callbacks then only read that state. Reads, writes and flushes end in null_complete, which
// sleeps, goes through a bottom half or returns at once. Both driver tables use the same callbacks
// and differ only in their names.
typedef struct NullState {
    int64_t length;
    int64_t latency_ns;
    bool read_zeroes;
    bool aio;  // completes from the event loop
} NullState;

// Accepts a JSON number or a string with a size in it. A missing key gives def; a wrong type, a
// negative number or trailing text ends at the error below, with def left in *v.
static bool null_opt_size(YDict *options, const char *key, int64_t def, int64_t *v, Error **errp)
{
    YObject *o = ydict_get(options, key);
    *v = def;
    if (!o) {
        return true;
    }
    if (yobject_type(o) == YTYPE_YSTRING) {
        const char *str = ystring_get_str(yobject_to_ystring(o));
        const char *end;
        uint64_t r;
        // The whole string must be used up, and the value must fit in int64_t, or the cast would
        // turn it negative.
        if (yavo_strtosz(str, &end, &r) == 0 && !*end && r <= INT64_MAX) {
            *v = (int64_t)r;
            return true;
        }
    } else if (yobject_type(o) == YTYPE_YNUM) {
        int64_t r;
        if (ynum_get_try_int(yobject_to_ynum(o), &r) && r >= 0) {
            *v = r;
            return true;
        }
    }
    error_setg(errp, "Parameter '%s' expects a size", key);
    return false;
}

static int null_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    NullState *s = (NullState *)bs->opaque;
    const char *name = bs->drv->format_name;
    // Both drivers share this function, so the format name decides the mode.
    s->aio = !strcmp(name, "null-aio");
    const char *fname = block_opt_str(options, "filename");
    g_autofree char *own = g_strdup_printf("%s://", name);
    if (ydict_haskey(options, "filename") && (!fname || strcmp(fname, own))) {
        error_setg(errp, "The only allowed filename for this driver is '%s'", own);
        return -EINVAL;
    }
    Error *local_err = nullptr;
    // The default size, 1 << 30, is 1073741824 bytes or 1 GiB.
    if (!null_opt_size(options, "size", INT64_C(1) << 30, &s->length, errp)) {
        return -EINVAL;
    }
    s->latency_ns = block_opt_int(options, "latency-ns", 0, &local_err);
    // Noted now but reported later, so an error from reading either option takes precedence over a
    // negative latency.
    bool bad_latency = !local_err && s->latency_ns < 0;
    s->read_zeroes = block_opt_bool(options, "read-zeroes", false, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    if (bad_latency) {
        error_setg(errp, "latency-ns is invalid");
        return -EINVAL;
    }
    // The options are removed only once all of them have been accepted; the error returns above
    // leave the dictionary as it was.
    ydict_del(options, "size");
    ydict_del(options, "read-zeroes");
    ydict_del(options, "latency-ns");
    ydict_del(options, "filename");
    return 0;
}

// "null-co://" names the node unless its size or contents were chosen.
static void null_refresh_filename(BlockDriverState *bs)
{
    YDict *opts = bs->full_open_options;
    for (const YDictEntry *e = ydict_first(opts); e; e = ydict_next(opts, e)) {
        const char *key = ydict_entry_key(e);
        if (strcmp(key, "filename") && strcmp(key, "driver") && strcmp(key, "latency-ns")) {
            return;
        }
    }
    snprintf(bs->exact_filename, sizeof(bs->exact_filename), "%s://", bs->drv->format_name);
}

// latency-ns is missing on purpose of naming: it changes the timing of a node, not its size or
// contents.
static const char *const null_strong_runtime_opts[] = {"size", "read-zeroes", nullptr};

// NullState holds only plain values, so there is nothing to release.
static void null_close(BlockDriverState *bs) {}

// The opaque pointer is the coroutine that null_complete put to sleep.
static void null_wake(void *opaque)
{
    aio_co_wake((Coroutine *)opaque);
}

// Ends a request: after the latency, and for "null-aio" from the event
// loop of the request's context.
static int null_complete(BlockDriverState *bs)
{
    NullState *s = (NullState *)bs->opaque;
    // A latency comes first for both drivers, so "null-aio" uses the bottom half only when it is
    // 0. "null-co" without latency returns without yielding.
    if (s->latency_ns) {
        yavo_co_sleep_ns(YAVO_CLOCK_REALTIME, s->latency_ns);
    } else if (s->aio) {
        // Scheduling before the yield is fine because the bottom half belongs to the current
        // context, whose loop runs again only after this coroutine has yielded.
        aio_bh_schedule_oneshot(yavo_get_current_aio_context(), null_wake, yavo_coroutine_self());
        yavo_coroutine_yield();
    }
    return 0;
}

static int null_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                          BdrvRequestFlags flags)
{
    NullState *s = (NullState *)bs->opaque;
    // Without read-zeroes the buffer is not touched, so the caller finds whatever it held before.
    if (s->read_zeroes) {
        yavo_iovec_memset(yiov, 0, 0, bytes);
    }
    return null_complete(bs);
}

// The data is dropped, so a later read does not give it back.
static int null_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                           BdrvRequestFlags flags)
{
    return null_complete(bs);
}

static int null_co_flush(BlockDriverState *bs)
{
    return null_complete(bs);
}

static int64_t null_co_getlength(BlockDriverState *bs)
{
    return ((NullState *)bs->opaque)->length;
}

// Nothing is stored: the range is the node's own, zeros only when reads
// give zeros.
static int null_co_block_status(BlockDriverState *bs, unsigned, int64_t offset, int64_t bytes,
                                int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    NullState *s = (NullState *)bs->opaque;
    *pnum = bytes;
    *map = offset;
    *file = bs;
    // The whole range gets one answer. With read-zeroes it is both OFFSET_VALID and ZERO; without
    // it ZERO must be left out, since reads then promise no contents.
    return BDRV_BLOCK_OFFSET_VALID | (s->read_zeroes ? BDRV_BLOCK_ZERO : 0);
}

// Zero whatever length the node reports, as nothing is stored.
static int64_t null_co_get_allocated_file_size(BlockDriverState *)
{
    return 0;
}

// Nothing of the node's own depends on the access mode.
static int null_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

// The format name here is also what null_open compares and what null_refresh_filename prints
// before "://".
static const BlockNodeDriver bdrv_null_co = {
    .format_name = "null-co",
    .instance_size = sizeof(NullState),
    .protocol_name = "null-co",
    .strong_runtime_opts = null_strong_runtime_opts,
    .bdrv_refresh_filename = null_refresh_filename,
    .bdrv_open = null_open,
    .bdrv_close = null_close,
    .bdrv_co_preadv = null_co_preadv,
    .bdrv_co_pwritev = null_co_pwritev,
    .bdrv_co_flush_to_disk = null_co_flush,
    .bdrv_co_getlength = null_co_getlength,
    .bdrv_co_block_status = null_co_block_status,
    .bdrv_co_get_allocated_file_size = null_co_get_allocated_file_size,
    .bdrv_reopen_prepare = null_reopen_prepare,
};

static const BlockNodeDriver bdrv_null_aio = {
    .format_name = "null-aio",
    .instance_size = sizeof(NullState),
    .protocol_name = "null-aio",
    .strong_runtime_opts = null_strong_runtime_opts,
    .bdrv_refresh_filename = null_refresh_filename,
    .bdrv_open = null_open,
    .bdrv_close = null_close,
    .bdrv_co_preadv = null_co_preadv,
    .bdrv_co_pwritev = null_co_pwritev,
    .bdrv_co_flush_to_disk = null_co_flush,
    .bdrv_co_getlength = null_co_getlength,
    .bdrv_co_block_status = null_co_block_status,
    .bdrv_co_get_allocated_file_size = null_co_get_allocated_file_size,
    .bdrv_reopen_prepare = null_reopen_prepare,
};

void bdrv_null_init(void)
{
    bdrv_register(&bdrv_null_co);
    bdrv_register(&bdrv_null_aio);
}

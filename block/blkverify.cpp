// The "blkverify" filter, a test tool: every read and write goes both to
// the image under test ("test") and to a plain reference copy ("raw", the
// filter's file child). Different results or different read data end the
// process with a message on standard error.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "block/backing-chain.h"
#include "block/block_int.h"
#include "block/graph-lock.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/memalign.h"
#include "yobject/yobject.h"

// The reference copy has no field here because it is the node's ordinary bs->file child; only the
// extra child needs a place.
typedef struct BlkverifyState {
    BdrvChild *test_file;
} BlkverifyState;

// The signature shared by bdrv_co_preadv and bdrv_co_pwritev, so that one request path serves both
// directions through a pointer.
typedef int BlkverifyReqFn(BdrvChild *child, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                           BdrvRequestFlags flags);

// One request and its two halves. It lives on the stack of the function that issued it, which must
// not return before done has reached 2, because both halves store their results here.
typedef struct BlkverifyRequest {
    Coroutine *co;
    BlockDriverState *bs;
    int64_t offset;
    int64_t bytes;
    YAVOIOVector *yiov;
    // For a read, a private buffer of the same shape, so that the results can be compared; for a
    // write, the same vector as yiov.
    YAVOIOVector *raw_yiov;
    BdrvRequestFlags flags;
    bool is_write;
    BlkverifyReqFn *request_fn;
    int ret;      // test child
    int raw_ret;  // reference copy
    unsigned done;
} BlkverifyRequest;

// Does not return: a mismatch ends the process, so callers need no path for going on after one.
static void G_GNUC_PRINTF(2, 3) blkverify_err(BlkverifyRequest *r, const char *fmt, ...)
{
    fprintf(stderr, "blkverify: %s offset=%lld bytes=%lld ", r->is_write ? "write" : "read",
            (long long)r->offset, (long long)r->bytes);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\n");
    exit(1);
}

static int blkverify_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BlkverifyState *s = (BlkverifyState *)bs->opaque;
    // Copied first, since the names are still needed after the two keys have left the dictionary.
    g_autofree char *raw_name = g_strdup(ydict_get_try_str(options, "x-raw"));
    g_autofree char *image_name = g_strdup(ydict_get_try_str(options, "x-image"));
    ydict_del(options, "x-raw");
    ydict_del(options, "x-image");
    bs->file = bdrv_open_child(raw_name, options, "raw", bs, false, flags, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    // Both children are required: with one of them missing there would be nothing to compare.
    s->test_file = bdrv_open_child_role(image_name, options, "test", bs, BDRV_CHILD_DATA, false, flags, errp);
    if (!s->test_file) {
        return -EINVAL;
    }
    bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED;
    bs->supported_zero_flags = BDRV_REQ_WRITE_UNCHANGED;
    return 0;
}

static void blkverify_close(BlockDriverState *bs)
{
    BlkverifyState *s = (BlkverifyState *)bs->opaque;
    // Only the test child is dropped here; clearing the pointer keeps a second call from dropping
    // it again.
    if (s->test_file) {
        bdrv_unref_child(bs, s->test_file);
        s->test_file = nullptr;
    }
}

// The last step of each half. Only the second one wakes the issuer, and only if the issuer is
// suspended: a half that ends inside yavo_coroutine_enter() finds it still entered, and the issuer
// then sees the count in its own loop.
static void blkverify_finish_half(BlkverifyRequest *r)
{
    r->done++;
    if (r->done == 2 && !yavo_coroutine_entered(r->co)) {
        aio_co_wake(r->co);
    }
}

// The half on the image under test. It runs in a coroutine of its own and so takes the graph read
// lock itself.
static void blkverify_do_test_req(void *opaque)
{
    BlkverifyRequest *r = (BlkverifyRequest *)opaque;
    BlkverifyState *s = (BlkverifyState *)r->bs->opaque;
    bdrv_graph_co_rdlock();
    r->ret = r->request_fn(s->test_file, r->offset, r->bytes, r->yiov, r->flags);
    bdrv_graph_co_rdunlock();
    blkverify_finish_half(r);
}

// The half on the reference copy, the mirror of blkverify_do_test_req() with its own vector and
// result field.
static void blkverify_do_raw_req(void *opaque)
{
    BlkverifyRequest *r = (BlkverifyRequest *)opaque;
    bdrv_graph_co_rdlock();
    r->raw_ret = r->request_fn(r->bs->file, r->offset, r->bytes, r->raw_yiov, r->flags);
    bdrv_graph_co_rdunlock();
    blkverify_finish_half(r);
}

// Runs one request on both children and returns their common result. The caller owns r, so a read
// can still use it to report differing contents afterwards.
static int blkverify_co_prwv(BlockDriverState *bs, BlkverifyRequest *r, int64_t offset, int64_t bytes,
                             YAVOIOVector *yiov, YAVOIOVector *raw_yiov, BdrvRequestFlags flags, bool is_write)
{
    *r = BlkverifyRequest{};
    r->co = yavo_coroutine_self();
    r->bs = bs;
    r->offset = offset;
    r->bytes = bytes;
    r->yiov = yiov;
    r->raw_yiov = raw_yiov;
    r->flags = flags;
    r->is_write = is_write;
    r->request_fn = is_write ? bdrv_co_pwritev : bdrv_co_preadv;
    // Each enter returns when its half ends or first waits, so the second half need not wait for
    // the first to complete.
    yavo_coroutine_enter(yavo_coroutine_create(blkverify_do_test_req, r));
    yavo_coroutine_enter(yavo_coroutine_create(blkverify_do_raw_req, r));
    // If both halves ended at once, done is already 2 and nothing yields; otherwise the count, not
    // the wake-up, decides.
    while (r->done < 2) {
        yavo_coroutine_yield();
    }
    // Errors are compared too: -EIO from both is agreement and is returned, 0 against -EIO ends
    // the process.
    if (r->ret != r->raw_ret) {
        blkverify_err(r, "return value mismatch %d != %d", r->ret, r->raw_ret);
    }
    return r->ret;
}

static int blkverify_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                               BdrvRequestFlags flags)
{
    BlkverifyRequest r;
    YAVOIOVector raw_yiov;
    void *buf = yavo_blockalign(bs->file->bs, yiov->size);
    yavo_iovec_init(&raw_yiov, yiov->niov);
    // The clone has the caller's segment lengths but lies over buf, so the reference data land
    // apart from the caller's.
    yavo_iovec_clone(&raw_yiov, yiov, buf);
    int ret = blkverify_co_prwv(bs, &r, offset, bytes, yiov, &raw_yiov,
                                flags, false);
    // The result is -1 for equal contents, else the index of the first differing byte: with offset
    // 4096 and diff 10 the message names 4106.
    ssize_t diff = yavo_iovec_compare(yiov, &raw_yiov);
    if (diff != -1) {
        blkverify_err(&r, "contents mismatch at offset %lld", (long long)(offset + diff));
    }
    yavo_iovec_destroy(&raw_yiov);
    yavo_vfree(buf);
    return ret;
}

// Both children write from the same vector, which a write only reads, so there is no second buffer
// and nothing to compare but the results.
static int blkverify_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                                BdrvRequestFlags flags)
{
    BlkverifyRequest r;
    return blkverify_co_prwv(bs, &r, offset, bytes, yiov, yiov, flags, true);
}

static int blkverify_co_flush(BlockDriverState *bs)
{
    BlkverifyState *s = (BlkverifyState *)bs->opaque;
    // The reference copy need not be durable.
    return bdrv_co_flush(s->test_file->bs);
}

static int64_t blkverify_co_getlength(BlockDriverState *bs)
{
    BlkverifyState *s = (BlkverifyState *)bs->opaque;
    return bdrv_co_getlength(s->test_file->bs);
}

// Either branch may accept the replacement; the second is asked only if the first refuses.
static bool blkverify_recurse_can_replace(BlockDriverState *bs, BlockDriverState *to_replace)
{
    BlkverifyState *s = (BlkverifyState *)bs->opaque;
    return bdrv_recurse_can_replace(bs->file->bs, to_replace) ||
           bdrv_recurse_can_replace(s->test_file->bs, to_replace);
}

// Without an exact name for both children no combined name is built.
static void blkverify_refresh_filename(BlockDriverState *bs)
{
    BlkverifyState *s = (BlkverifyState *)bs->opaque;
    if (bs->file->bs->exact_filename[0] && s->test_file->bs->exact_filename[0]) {
        int n = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "blkverify:%s:%s",
                         bs->file->bs->exact_filename, s->test_file->bs->exact_filename);
        if (n >= 260) {
            bs->exact_filename[0] = '\0';
        }
    }
}

// The two children may lie in different directories, so no single base would suit relative names.
static char *blkverify_dirname(BlockDriverState *, Error **errp)
{
    error_setg(errp, "Cannot generate a base directory for blkverify nodes");
    return nullptr;
}

static int blkverify_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

static const BlockNodeDriver bdrv_blkverify = {
    .format_name = "blkverify",
    .instance_size = sizeof(BlkverifyState),
    .is_filter = true,
    .bdrv_refresh_filename = blkverify_refresh_filename,
    .bdrv_dirname = blkverify_dirname,
    .bdrv_open = blkverify_open,
    .bdrv_close = blkverify_close,
    .bdrv_co_preadv = blkverify_co_preadv,
    .bdrv_co_pwritev = blkverify_co_pwritev,
    .bdrv_co_flush = blkverify_co_flush,
    .bdrv_co_getlength = blkverify_co_getlength,
    .bdrv_reopen_prepare = blkverify_reopen_prepare,
    .bdrv_recurse_can_replace = blkverify_recurse_can_replace,
};

void bdrv_blkverify_init(void)
{
    bdrv_register(&bdrv_blkverify);
}

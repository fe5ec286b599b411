// The "quorum" driver: one disk kept as copies on several children. Writes
// go to every child and succeed when at least "vote-threshold" children
// did; reads either vote on the children's data (SHA-256 digests when the
// copies differ) or take the first child that answers ("fifo"). Failures
// and outvoted copies are reported as QUORUM_REPORT_BAD, a missed
// threshold as QUORUM_FAILURE; "rewrite-corrupted" writes the winning data
// back over outvoted copies. Children come and go with x-blockdev-change.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "block/block_int.h"
#include "block/drive.h"
#include "block/graph-lock.h"
#include "block/options.h"
#include "crypto/hash.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/memalign.h"
#include "yapi/yapi-events-block-core.h"
#include "yobject/block-ydict.h"
#include "yobject/yobject.h"

// HASH_LENGTH is the size of a SHA-256 digest in bytes. INDEXSTR_LEN bounds the buffers that hold
// child names such as "children.12". QUORUM_MAX_CHILDREN is the count at which quorum_add_child
// refuses to grow the array.
enum { HASH_LENGTH = 32, INDEXSTR_LEN = 32, QUORUM_MAX_CHILDREN = 0x0FFFFFFF };

// Per-node state. Once quorum_open has succeeded, 1 <= threshold <= num_children holds: open
// checks it, adding only raises the count, and quorum_del_child refuses to go below the threshold.
typedef struct QuorumState {
    // Owned array of num_children entries without gaps. Its order is the order fifo reads try the
    // children in, and its indices match QuorumRequest.yreqs.
    BdrvChild **children;
    int num_children;
    // Number for the name of the next child added. It is not the array length: after a removal
    // from the middle it can be larger than num_children.
    unsigned next_child_index;
    int threshold;
    // Abort the whole process on the first mismatch between copies. Only set with quorum reads,
    // two children and a threshold of 2.
    bool is_blkverify;
    bool rewrite_corrupted;
    QuorumReadPattern read_pattern;
} QuorumState;

// What is voted on: h holds a digest when data is compared, l an errno value when failures are.
// The compare function in QuorumVotes has to match the member that was filled in.
typedef union QuorumVoteValue {
    uint8_t h[HASH_LENGTH];
    int64_t l;
} QuorumVoteValue;

typedef struct QuorumVoteVersion {
    QuorumVoteValue value;
    int index;  // first child that gave it
    int vote_count;
    GSList *items;  // child indices
} QuorumVoteVersion;

typedef struct QuorumVotes {
    GSList *versions;  // newest first
    bool (*compare)(const QuorumVoteValue *a, const QuorumVoteValue *b);
} QuorumVotes;

// One child's part of a request. buf and yiov are set up for quorum reads only; writes and fifo
// reads work on the caller's vector directly.
typedef struct QuorumChildRequest {
    BlockDriverState *bs;
    YAVOIOVector yiov;
    uint8_t *buf;
    int ret;
} QuorumChildRequest;

// One read or write on the quorum node, shared by the request's coroutine and the child coroutines
// it starts. It must outlive all of those, so the request waits for count and rewrite_count before
// freeing it.
typedef struct QuorumRequest {
    BlockDriverState *bs;
    // The coroutine serving the request, which the last child to finish wakes.
    Coroutine *co;
    int64_t offset;
    int64_t bytes;
    BdrvRequestFlags flags;
    YAVOIOVector *yiov;
    QuorumChildRequest *yreqs;
    // Children finished, whether they succeeded or failed; success_count is the part of them that
    // succeeded.
    int count;
    int success_count;
    // Corrective writes still running. Unlike count it runs down to zero.
    int rewrite_count;
    bool is_read;
} QuorumRequest;

// Start argument of a child coroutine. Allocated by quorum_start and freed by the entry function.
typedef struct QuorumCo {
    QuorumRequest *acb;
    int idx;
} QuorumCo;

static bool quorum_sha256_compare(const QuorumVoteValue *a, const QuorumVoteValue *b)
{
    return !memcmp(a->h, b->h, HASH_LENGTH);
}

static bool quorum_64bits_compare(const QuorumVoteValue *a, const QuorumVoteValue *b)
{
    return a->l == b->l;
}

// Converts a byte range into the 512-byte sectors it touches, rounding the start down and the end
// up. Offset 1000 with 100 bytes gives start 1 and end 1611 / 512 = 3, so count 2.
static void quorum_sectors(int64_t offset, int64_t bytes, int64_t *start, int64_t *count)
{
    *start = offset / 512;
    *count = (offset + bytes + 511) / 512 - *start;
}

static void quorum_report_bad(QuorumOpType type, int64_t offset, int64_t bytes, const char *node_name, int ret)
{
    int64_t start, count;
    quorum_sectors(offset, bytes, &start, &count);
    // A ret of 0 sends no error text: the child did answer, but its data was outvoted.
    yapi_event_send_quorum_report_bad(type, ret < 0 ? strerror(-ret) : nullptr, node_name, start, count);
}

static void quorum_report_failure(QuorumRequest *acb)
{
    int64_t start, count;
    quorum_sectors(acb->offset, acb->bytes, &start, &count);
    yapi_event_send_quorum_failure(bdrv_get_device_or_node_name(acb->bs), start, count);
}

// Adds one child's vote, either to the version with an equal value or as a new version at the
// head. Values A, B, A from children 0, 1, 2 leave the list B (1 vote), A (2 votes, items 0 and 2,
// index 0).
static void quorum_count_vote(QuorumVotes *votes, const QuorumVoteValue *value, int index)
{
    for (GSList *l = votes->versions; l; l = l->next) {
        QuorumVoteVersion *v = (QuorumVoteVersion *)l->data;
        if (votes->compare(&v->value, value)) {
            v->vote_count++;
            v->items = g_slist_append(v->items, GINT_TO_POINTER(index));
            return;
        }
    }
    QuorumVoteVersion *v = g_new0(QuorumVoteVersion, 1);
    v->value = *value;
    v->index = index;
    v->vote_count = 1;
    v->items = g_slist_append(nullptr, GINT_TO_POINTER(index));
    votes->versions = g_slist_prepend(votes->versions, v);
}

// The version with the most votes; on a tie the one first seen at the
// highest-numbered child (versions are newest first).
static QuorumVoteVersion *quorum_get_vote_winner(QuorumVotes *votes)
{
    QuorumVoteVersion *best = nullptr;
    for (GSList *l = votes->versions; l; l = l->next) {
        QuorumVoteVersion *v = (QuorumVoteVersion *)l->data;
        if (!best || v->vote_count > best->vote_count) {
            best = v;
        }
    }
    return best;
}

static void quorum_free_vote_list(QuorumVotes *votes)
{
    for (GSList *l = votes->versions; l; l = l->next) {
        QuorumVoteVersion *v = (QuorumVoteVersion *)l->data;
        g_slist_free(v->items);
        g_free(v);
    }
    g_slist_free(votes->versions);
    votes->versions = nullptr;
}

// Picks the errno to return when too few children succeeded: the one most children failed with.
// Results of -EIO, 0, -ENOSPC are a tie, which goes to -ENOSPC because the newest version is
// looked at first. Returns 0 if no child failed.
static int quorum_vote_error(QuorumRequest *acb)
{
    QuorumState *s = (QuorumState *)acb->bs->opaque;
    QuorumVotes votes = {nullptr, quorum_64bits_compare};
    bool error = false;
    for (int i = 0; i < s->num_children; i++) {
        if (acb->yreqs[i].ret) {
            QuorumVoteValue v = {};
            v.l = acb->yreqs[i].ret;
            quorum_count_vote(&votes, &v, i);
            error = true;
        }
    }
    // The winner is only looked up when something was counted, since an empty list has none.
    int ret = error ? (int)quorum_get_vote_winner(&votes)->value.l : 0;
    quorum_free_vote_list(&votes);
    return ret;
}

// Must run in the coroutine that will wait for the children, because that is the one recorded for
// waking. The zeroed allocation starts all counters at 0, and yreqs gets one slot per current
// child.
static QuorumRequest *quorum_request_new(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                         YAVOIOVector *yiov, BdrvRequestFlags flags, bool is_read)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    QuorumRequest *acb = g_new0(QuorumRequest, 1);
    acb->bs = bs;
    acb->co = yavo_coroutine_self();
    acb->offset = offset;
    acb->bytes = bytes;
    acb->flags = flags;
    acb->yiov = yiov;
    acb->is_read = is_read;
    acb->yreqs = g_new0(QuorumChildRequest, s->num_children);
    for (int i = 0; i < s->num_children; i++) {
        acb->yreqs[i].bs = bs;
    }
    return acb;
}

static void quorum_request_free(QuorumRequest *acb)
{
    g_free(acb->yreqs);
    g_free(acb);
}

// Common end of the child reads and writes: reports a failure, updates the counters and wakes the
// request after the last child.
static void quorum_child_done(QuorumRequest *acb, int idx)
{
    QuorumState *s = (QuorumState *)acb->bs->opaque;
    QuorumChildRequest *r = &acb->yreqs[idx];
    if (r->ret < 0) {
        quorum_report_bad(acb->is_read ? QUORUM_OP_TYPE_READ : QUORUM_OP_TYPE_WRITE, acb->offset, acb->bytes,
                          s->children[idx]->bs->node_name, r->ret);
    } else {
        acb->success_count++;
    }
    acb->count++;
    assert(acb->count <= s->num_children);
    assert(acb->success_count <= s->num_children);
    // A child that finishes without yielding gets here while the request coroutine is still
    // starting children. It must not be woken then; its wait loop checks count before yielding and
    // so misses nothing. After the wake acb belongs to the request, which will free it, so nothing
    // may use it below.
    if (acb->count == s->num_children && !yavo_coroutine_entered(acb->co)) {
        aio_co_wake(acb->co);
    }
}

static void write_quorum_entry(void *opaque)
{
    QuorumCo *co = (QuorumCo *)opaque;
    QuorumRequest *acb = co->acb;
    QuorumState *s = (QuorumState *)acb->bs->opaque;
    int i = co->idx;
    // The start argument is no longer needed once acb and the index are copied out.
    g_free(co);
    bdrv_graph_co_rdlock();
    // Zero writes arrive without a vector, so they cannot take the pwritev path. The flag is
    // stripped because the call itself already says what to do.
    if (acb->flags & BDRV_REQ_ZERO_WRITE) {
        acb->yreqs[i].ret = bdrv_co_pwrite_zeroes(s->children[i], acb->offset, acb->bytes,
                                                  (BdrvRequestFlags)(acb->flags & ~BDRV_REQ_ZERO_WRITE));
    } else {
        acb->yreqs[i].ret = bdrv_co_pwritev(s->children[i], acb->offset, acb->bytes, acb->yiov, acb->flags);
    }
    bdrv_graph_co_rdunlock();
    quorum_child_done(acb, i);
}

// Reads into the child's private buffer, not the caller's vector, so that the copies can be
// compared once all have arrived.
static void read_quorum_children_entry(void *opaque)
{
    QuorumCo *co = (QuorumCo *)opaque;
    QuorumRequest *acb = co->acb;
    QuorumState *s = (QuorumState *)acb->bs->opaque;
    int i = co->idx;
    g_free(co);
    bdrv_graph_co_rdlock();
    acb->yreqs[i].ret = bdrv_co_preadv(s->children[i], acb->offset, acb->bytes, &acb->yreqs[i].yiov,
                                       (BdrvRequestFlags)0);
    bdrv_graph_co_rdunlock();
    quorum_child_done(acb, i);
}

// Writes the winning data over one outvoted copy. The data comes from acb->yiov, which quorum_vote
// fills before starting this. BDRV_REQ_WRITE_UNCHANGED is masked out because this write does
// change what the child holds.
static void quorum_rewrite_entry(void *opaque)
{
    QuorumCo *co = (QuorumCo *)opaque;
    QuorumRequest *acb = co->acb;
    QuorumState *s = (QuorumState *)acb->bs->opaque;
    int i = co->idx;
    g_free(co);
    bdrv_graph_co_rdlock();
    // Errors are ignored: the copy stays outvoted.
    bdrv_co_pwritev(s->children[i], acb->offset, acb->bytes, acb->yiov,
                    (BdrvRequestFlags)(acb->flags & ~BDRV_REQ_WRITE_UNCHANGED));
    bdrv_graph_co_rdunlock();
    acb->rewrite_count--;
    // Same rule as in quorum_child_done: the last rewrite wakes the request only if it is really
    // waiting, not while it is still starting rewrites.
    if (!acb->rewrite_count && !yavo_coroutine_entered(acb->co)) {
        aio_co_wake(acb->co);
    }
}

// Runs entry in a new coroutine right away, until it first yields or ends. The child's work may
// therefore be finished when this returns, so counters it updates must be set up before the call.
static void quorum_start(QuorumRequest *acb, CoroutineEntry *entry, int idx)
{
    QuorumCo *co = g_new0(QuorumCo, 1);
    co->acb = acb;
    co->idx = idx;
    yavo_coroutine_enter(yavo_coroutine_create(entry, co));
}

// Nothing is copied back after the call: the digest has to land in hash->h itself, so data points
// there and len gives its room.
static int quorum_compute_hash(QuorumRequest *acb, int i, QuorumVoteValue *hash)
{
    uint8_t *data = hash->h;
    size_t len = HASH_LENGTH;
    YAVOIOVector *yiov = &acb->yreqs[i].yiov;
    return ycrypto_hash_bytesv(Y_CRYPTO_HASH_ALGO_SHA256, yiov->iov, (size_t)yiov->niov, &data, &len, nullptr);
}

// Decides a quorum read once every child has answered. Too few successes fail at once; identical
// copies are accepted without hashing; otherwise the digests are voted on and the winner needs
// threshold votes. On success the chosen data is in acb->yiov, and rewrites may still be running
// when this returns.
static int quorum_vote(QuorumRequest *acb)
{
    QuorumState *s = (QuorumState *)acb->bs->opaque;
    if (acb->success_count < s->threshold) {
        quorum_report_failure(acb);
        return quorum_vote_error(acb);
    }
    int first = -1;
    bool equal = true;
    for (int i = 0; i < s->num_children; i++) {
        if (acb->yreqs[i].ret) {
            continue;
        }
        if (first < 0) {
            first = i;
            continue;
        }
        // Comparing each copy with the first good one is enough, as equality carries over. The
        // result is -1 for a match, otherwise the position of the first difference, which the
        // blkverify message adds to the request offset.
        ssize_t diff = yavo_iovec_compare(&acb->yreqs[first].yiov, &acb->yreqs[i].yiov);
        if (diff != -1) {
            if (s->is_blkverify) {
                fprintf(stderr, "quorum: offset=%llu bytes=%llu contents mismatch at offset %llu\n",
                        (unsigned long long)acb->offset, (unsigned long long)acb->bytes,
                        (unsigned long long)(acb->offset + diff));
                exit(1);
            }
            equal = false;
            break;
        }
    }
    // All successful copies agree and there are at least threshold of them, so any one will do.
    // With threshold 2 of 3 and one failed child, two equal copies end here.
    if (equal) {
        yavo_iovec_from_buf(acb->yiov, 0, acb->yreqs[first].buf, acb->yreqs[first].yiov.size);
        return 0;
    }

    QuorumVotes votes = {nullptr, quorum_sha256_compare};
    int ret = 0;
    for (int i = 0; i < s->num_children; i++) {
        if (acb->yreqs[i].ret) {
            continue;
        }
        QuorumVoteValue hash = {};
        if (quorum_compute_hash(acb, i, &hash) < 0) {
            ret = -EINVAL;
            goto free_exit;
        }
        quorum_count_vote(&votes, &hash, i);
    }
    {
        QuorumVoteVersion *winner = quorum_get_vote_winner(&votes);
        // Enough children answered, but they may still disagree too much. With threshold 2,
        // digests A, B, C give a winner with 1 vote and the read fails; A, A, B passes and child 2
        // is treated as bad.
        if (winner->vote_count < s->threshold) {
            quorum_report_failure(acb);
            ret = -EIO;
            goto free_exit;
        }
        QuorumChildRequest *w = &acb->yreqs[winner->index];
        // Has to come before the rewrites start, since they take their data from the caller's
        // vector.
        yavo_iovec_from_buf(acb->yiov, 0, w->buf, w->yiov.size);
        // Report (and rewrite) every copy the winner outvoted.
        GSList *bad = nullptr;
        for (GSList *l = votes.versions; l; l = l->next) {
            QuorumVoteVersion *v = (QuorumVoteVersion *)l->data;
            if (v == winner) {
                continue;
            }
            for (GSList *it = v->items; it; it = it->next) {
                int idx = GPOINTER_TO_INT(it->data);
                quorum_report_bad(QUORUM_OP_TYPE_READ, acb->offset, acb->bytes, s->children[idx]->bs->node_name,
                                  0);
                bad = g_slist_append(bad, GINT_TO_POINTER(idx));
            }
        }
        if (s->rewrite_corrupted && bad) {
            // Set to the full number before the first start: a rewrite may finish inside
            // quorum_start, and counting up one by one could reach zero too early.
            acb->rewrite_count = (int)g_slist_length(bad);
            for (GSList *it = bad; it; it = it->next) {
                quorum_start(acb, quorum_rewrite_entry, GPOINTER_TO_INT(it->data));
            }
        }
        g_slist_free(bad);
    }
// Reached on success as well as on error. The block above keeps its variables in a scope of their
// own, because a goto may not jump forward into the scope of an initialised variable.
free_exit:
    quorum_free_vote_list(&votes);
    return ret;
}

// Runs a quorum read: gives each child a buffer, reads from all of them in parallel, waits for the
// last one, then votes. All children are read even if the first few would meet the threshold.
static int read_quorum_children(QuorumRequest *acb)
{
    QuorumState *s = (QuorumState *)acb->bs->opaque;
    for (int i = 0; i < s->num_children; i++) {
        QuorumChildRequest *r = &acb->yreqs[i];
        // Aligned for the child that will fill it. The cloned vector keeps the caller's segment
        // layout but points into this buffer.
        r->buf = (uint8_t *)yavo_blockalign(s->children[i]->bs, acb->yiov->size);
        yavo_iovec_init(&r->yiov, acb->yiov->niov);
        yavo_iovec_clone(&r->yiov, acb->yiov, r->buf);
    }
    for (int i = 0; i < s->num_children; i++) {
        quorum_start(acb, read_quorum_children_entry, i);
    }
    while (acb->count < s->num_children) {
        yavo_coroutine_yield();
    }
    int ret = quorum_vote(acb);
    // The buffers can go even while rewrites run, as those use only acb->yiov.
    for (int i = 0; i < s->num_children; i++) {
        yavo_vfree(acb->yreqs[i].buf);
        yavo_iovec_destroy(&acb->yreqs[i].yiov);
    }
    // Rewrites hold acb and the caller's vector, and both may be gone after the return, so the
    // read is not finished before they are.
    while (acb->rewrite_count) {
        yavo_coroutine_yield();
    }
    return ret;
}

// Tries the children one after another in array order, straight into the caller's vector. No vote
// and no threshold apply: one success is enough, and only if all fail does the last child's error
// come back.
static int read_fifo_child(QuorumRequest *acb)
{
    QuorumState *s = (QuorumState *)acb->bs->opaque;
    int ret = 0;
    for (int n = 0; n < s->num_children; n++) {
        ret = bdrv_co_preadv(s->children[n], acb->offset, acb->bytes, acb->yiov, (BdrvRequestFlags)0);
        if (ret >= 0) {
            break;
        }
        quorum_report_bad(QUORUM_OP_TYPE_READ, acb->offset, acb->bytes, s->children[n]->bs->node_name, ret);
    }
    return ret;
}

static int quorum_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                            BdrvRequestFlags flags)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    QuorumRequest *acb = quorum_request_new(bs, offset, bytes, yiov, flags, true);
    int ret = s->read_pattern == QUORUM_READ_PATTERN_QUORUM ? read_quorum_children(acb) : read_fifo_child(acb);
    quorum_request_free(acb);
    return ret;
}

// Sends the write to all children in parallel and waits for every one, even when the threshold is
// already met, because the child coroutines still use acb. Failures below that limit are reported
// per child but the write returns 0.
static int quorum_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                             BdrvRequestFlags flags)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    QuorumRequest *acb = quorum_request_new(bs, offset, bytes, yiov, flags, false);
    for (int i = 0; i < s->num_children; i++) {
        quorum_start(acb, write_quorum_entry, i);
    }
    while (acb->count < s->num_children) {
        yavo_coroutine_yield();
    }
    int ret = 0;
    if (acb->success_count < s->threshold) {
        ret = quorum_vote_error(acb);
        quorum_report_failure(acb);
    }
    quorum_request_free(acb);
    return ret;
}

static int quorum_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes, BdrvRequestFlags flags)
{
    // The null vector is fine because the added flag makes write_quorum_entry take the zero-write
    // path.
    return quorum_co_pwritev(bs, offset, bytes, nullptr, (BdrvRequestFlags)(flags | BDRV_REQ_ZERO_WRITE));
}

// Flushes the children one by one, going on after a failure so that each gets its flush. With
// threshold 2 of 3, one failure is reported but the result is 0; two failures return the error
// that wins the vote.
static int quorum_co_flush(BlockDriverState *bs)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    QuorumVotes votes = {nullptr, quorum_64bits_compare};
    int success = 0;
    int result = 0;
    for (int i = 0; i < s->num_children; i++) {
        int r = bdrv_co_flush(s->children[i]->bs);
        if (r) {
            quorum_report_bad(QUORUM_OP_TYPE_FLUSH, 0, 0, s->children[i]->bs->node_name, r);
            QuorumVoteValue v = {};
            v.l = r;
            quorum_count_vote(&votes, &v, i);
        } else {
            success++;
        }
    }
    if (success < s->threshold) {
        // Fewer successes than the threshold, which is at most the number of children, means at
        // least one failure was counted, so there is a winner.
        result = (int)quorum_get_vote_winner(&votes)->value.l;
    }
    quorum_free_vote_list(&votes);
    return result;
}

// The length is not voted on: all children must agree. Lengths of 1 MiB, 1 MiB and 2 MiB give
// -EIO, and an error from any child is passed on.
static int64_t quorum_co_getlength(BlockDriverState *bs)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    int64_t result = bdrv_co_getlength(s->children[0]->bs);
    if (result < 0) {
        return result;
    }
    for (int i = 1; i < s->num_children; i++) {
        int64_t value = bdrv_co_getlength(s->children[i]->bs);
        if (value < 0) {
            return value;
        }
        if (value != result) {
            return -EIO;
        }
    }
    return result;
}

// Reports zeroes only if every child does, and then for the shortest of their ranges: 65536 and
// 4096 zero bytes give 4096. If any child has data, the longest data range wins: 8192 and 4096
// bytes give 8192 bytes of data.
static int quorum_co_block_status(BlockDriverState *bs, unsigned mode, int64_t offset, int64_t count,
                                  int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    int64_t pnum_zero = count, pnum_data = 0;
    for (int i = 0; i < s->num_children; i++) {
        int64_t bytes;
        int ret = bdrv_co_common_block_status_above(s->children[i]->bs, nullptr, false, mode, offset, count,
                                                    &bytes, nullptr, nullptr, nullptr);
        if (ret < 0) {
            quorum_report_bad(QUORUM_OP_TYPE_READ, offset, count, s->children[i]->bs->node_name, ret);
            // With one child's status unknown the whole range counts as data, so callers read it
            // rather than assume zeroes.
            pnum_data = count;
            break;
        }
        if (ret & BDRV_BLOCK_ZERO) {
            pnum_zero = MIN(pnum_zero, bytes);
        } else {
            pnum_data = MAX(pnum_data, bytes);
        }
    }
    *map = 0;
    *file = nullptr;
    if (pnum_data) {
        *pnum = pnum_data;
        return BDRV_BLOCK_DATA;
    }
    *pnum = pnum_zero;
    return BDRV_BLOCK_ZERO;
}

// Offers a zero-write flag only if all children support it, since the same flags go to each of
// them. Must be called again whenever the set of children changes.
static void quorum_refresh_flags(BlockDriverState *bs)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    unsigned flags = BDRV_REQ_FUA | BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK;
    for (int i = 0; i < s->num_children; i++) {
        flags &= s->children[i]->bs->supported_zero_flags;
    }
    bs->supported_zero_flags = (BdrvRequestFlags)(flags | BDRV_REQ_WRITE_UNCHANGED);
}

// Used twice: as the driver's option list and by quorum_open to delete the options it has
// consumed. The null entry ends the list.
static const char *const quorum_strong_runtime_opts[] = {"vote-threshold", "blkverify", "rewrite-corrupted",
                                                         "read-pattern", nullptr};

static bool quorum_valid_threshold(int threshold, int num_children, Error **errp)
{
    if (threshold < 1) {
        error_setg(errp, "Parameter '%s' expects %s", "vote-threshold", "a value >= 1");
        return false;
    }
    if (threshold > num_children) {
        error_setg(errp, "threshold may not exceed children count");
        return false;
    }
    return true;
}

// Checks all options before opening any child, so the early error returns have no children to
// release. Children are taken from "children.0" upwards.
static int quorum_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    ydict_flatten(options);
    s->num_children = ydict_array_entries(options, "children.");
    if (s->num_children < 0) {
        error_setg(errp, "Option children is not a valid array");
        return -EINVAL;
    }
    if (s->num_children < 1) {
        error_setg(errp, "Number of provided children must be 1 or more");
        return -EINVAL;
    }
    Error *local_err = nullptr;
    int64_t threshold = block_opt_int(options, "vote-threshold", 0, &local_err);
    // Each lookup is skipped once an earlier one failed, so local_err is set at most once.
    bool blkverify = local_err ? false : block_opt_bool(options, "blkverify", false, &local_err);
    bool rewrite = local_err ? false : block_opt_bool(options, "rewrite-corrupted", false, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    // Clamped before narrowing to int, where 4294967298 would turn into a valid-looking 2. Values
    // that are too large become INT32_MAX and values far below zero become 0, both for the range
    // check below to judge.
    if (threshold > INT32_MAX || threshold < INT32_MIN) {
        threshold = threshold > 0 ? INT32_MAX : 0;
    }
    if (!quorum_valid_threshold((int)threshold, s->num_children, errp)) {
        return -ERANGE;
    }
    s->threshold = (int)threshold;
    const char *pattern = ydict_get_try_str(options, "read-pattern");
    if (!pattern || !strcmp(pattern, "quorum")) {
        s->read_pattern = QUORUM_READ_PATTERN_QUORUM;
    } else if (!strcmp(pattern, "fifo")) {
        s->read_pattern = QUORUM_READ_PATTERN_FIFO;
    } else {
        error_setg(errp, "Please set read-pattern as fifo or quorum");
        return -EINVAL;
    }
    // With fifo reads no copies are compared, so both options are parsed but stay off.
    if (s->read_pattern == QUORUM_READ_PATTERN_QUORUM) {
        s->is_blkverify = blkverify;
        if (s->is_blkverify && (s->num_children != 2 || s->threshold != 2)) {
            error_setg(errp, "blkverify=on can only be set if there are exactly two files and vote-threshold is 2");
            return -EINVAL;
        }
        s->rewrite_corrupted = rewrite;
        if (s->rewrite_corrupted && s->is_blkverify) {
            error_setg(errp, "rewrite-corrupted=on cannot be used with blkverify=on");
            return -EINVAL;
        }
    }
    for (const char *k : quorum_strong_runtime_opts) {
        if (k) {
            ydict_del(options, k);
        }
    }
    s->children = g_new0(BdrvChild *, s->num_children);
    for (int i = 0; i < s->num_children; i++) {
        char indexstr[INDEXSTR_LEN];
        snprintf(indexstr, sizeof(indexstr), "children.%d", i);
        s->children[i] = bdrv_open_child_role(nullptr, options, indexstr, bs, BDRV_CHILD_DATA, false, flags, errp);
        if (!s->children[i]) {
            // Releases the children opened so far. Resetting the array and the count leaves
            // nothing for quorum_close to release a second time.
            for (int j = 0; j < i; j++) {
                bdrv_unref_child(bs, s->children[j]);
            }
            g_free(s->children);
            s->children = nullptr;
            s->num_children = 0;
            return -EINVAL;
        }
    }
    // The names children.0 to children.(n-1) are now taken.
    s->next_child_index = (unsigned)s->num_children;
    bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED;
    quorum_refresh_flags(bs);
    return 0;
}

static void quorum_close(BlockDriverState *bs)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    for (int i = 0; i < s->num_children; i++) {
        bdrv_unref_child(bs, s->children[i]);
    }
    g_free(s->children);
    s->children = nullptr;
    s->num_children = 0;
}

// Attaches an existing node as the last child. The threshold stays as it is, so an added child
// raises the number of failures that can be tolerated.
static void quorum_add_child(BlockDriverState *bs, BlockDriverState *child_bs, Error **errp)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    if (s->is_blkverify) {
        error_setg(errp, "Cannot add a child to a quorum in blkverify mode");
        return;
    }
    if (s->num_children >= QUORUM_MAX_CHILDREN || s->next_child_index == UINT_MAX) {
        error_setg(errp, "Too many children");
        return;
    }
    char indexstr[INDEXSTR_LEN];
    snprintf(indexstr, sizeof(indexstr), "children.%u", s->next_child_index);
    // Attached by node name: the open takes its own reference.
    YDict *opts = ydict_new();
    ydict_put_str(opts, indexstr, child_bs->node_name);
    BdrvChild *child =
        bdrv_open_child_role(nullptr, opts, indexstr, bs, BDRV_CHILD_DATA, false, bs->open_flags, errp);
    yobject_unref(opts);
    if (!child) {
        return;
    }
    // Advanced only after the open succeeded, so a failed attempt does not use up a number.
    s->next_child_index++;
    s->children = g_renew(BdrvChild *, s->children, s->num_children + 1);
    s->children[s->num_children++] = child;
    quorum_refresh_flags(bs);
}

// Detaches a child, provided that enough remain to reach the threshold. The child must belong to
// this node.
static void quorum_del_child(BlockDriverState *bs, BdrvChild *child, Error **errp)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    int i;
    for (i = 0; i < s->num_children; i++) {
        if (s->children[i] == child) {
            break;
        }
    }
    assert(i < s->num_children);
    if (s->num_children <= s->threshold) {
        error_setg(errp, "The number of children cannot be lower than the vote threshold %d", s->threshold);
        return;
    }
    // blkverify needs two children and a threshold of 2, and adding is refused in that mode, so
    // the check above has already returned.
    assert(!s->is_blkverify);
    char indexstr[INDEXSTR_LEN];
    snprintf(indexstr, sizeof(indexstr), "children.%u", s->next_child_index - 1);
    // Only the highest number can be reused. With children.0 to children.2 and next index 3,
    // removing children.2 lowers it to 2; removing children.0 leaves it at 3, or a later child
    // would clash with children.2. The name is read here because the child is released below.
    if (!strcmp(child->name, indexstr)) {
        s->next_child_index--;
    }
    // Closes the gap and keeps the order of the rest: removing index 1 of 4 moves two pointers.
    // The allocation is not shrunk; the next add resizes it from the new count.
    memmove(&s->children[i], &s->children[i + 1], (size_t)(s->num_children - i - 1) * sizeof(BdrvChild *));
    s->num_children--;
    bdrv_unref_child(bs, child);
    quorum_refresh_flags(bs);
}

// Always fails, as a quorum node has several children and no single directory to name.
static char *quorum_dirname(BlockDriverState *, Error **errp)
{
    error_setg(errp, "Cannot generate a base directory for quorum nodes");
    return nullptr;
}

static void quorum_child_perm(BlockDriverState *bs, BdrvChild *, unsigned, uint64_t perm, uint64_t shared,
                              uint64_t *nperm, uint64_t *nshared)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    *nperm = perm & (BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_RESIZE);
    // A plain read may write back corrected data, so write permission is needed even when the
    // parent asked only to read.
    if (s->rewrite_corrupted) {
        *nperm |= BLK_PERM_WRITE;
    }
    // Sharing write or resize would let the copies drift apart.
    *nshared = (shared & (BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED));
}

// Lets a direct child be replaced only if this quorum is its sole parent: its link must be the
// first in the node's parent list and have no successor. Other users of the node would be affected
// by the swap too.
static bool quorum_recurse_can_replace(BlockDriverState *bs, BlockDriverState *to_replace)
{
    QuorumState *s = (QuorumState *)bs->opaque;
    for (int i = 0; i < s->num_children; i++) {
        if (s->children[i]->bs == to_replace) {
            BdrvChild *p = to_replace->parents;
            return p == s->children[i] && !p->next_parent;
        }
    }
    return false;
}

// Accepts every reopen without reading its options, so threshold, read pattern and the other
// settings stay as quorum_open set them.
static int quorum_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}


static const BlockNodeDriver bdrv_quorum = {
    .format_name = "quorum",
    .instance_size = sizeof(QuorumState),
    .strong_runtime_opts = quorum_strong_runtime_opts,
    .bdrv_dirname = quorum_dirname,
    .bdrv_open = quorum_open,
    .bdrv_close = quorum_close,
    .bdrv_co_preadv = quorum_co_preadv,
    .bdrv_co_pwritev = quorum_co_pwritev,
    .bdrv_co_pwrite_zeroes = quorum_co_pwrite_zeroes,
    .bdrv_co_flush = quorum_co_flush,
    .bdrv_co_getlength = quorum_co_getlength,
    .bdrv_co_block_status = quorum_co_block_status,
    .bdrv_reopen_prepare = quorum_reopen_prepare,
    .bdrv_recurse_can_replace = quorum_recurse_can_replace,
    .bdrv_add_child = quorum_add_child,
    .bdrv_del_child = quorum_del_child,
    .bdrv_child_perm = quorum_child_perm,
};

// Registers the driver only where SHA-256 is available, because quorum_vote cannot settle
// differing copies without it.
void bdrv_quorum_init(void)
{
    if (ycrypto_hash_supports(Y_CRYPTO_HASH_ALGO_SHA256)) {
        bdrv_register(&bdrv_quorum);
    }
}

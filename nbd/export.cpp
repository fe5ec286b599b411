// Block exports: creation, reference counting, shutdown and deletion, and
// the machine-protocol commands "block-export-add", "block-export-del" and
// "query-block-exports".
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/activation.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "block/iothread.h"
#include "block/node-context.h"
#include "nbd/export.h"
#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/bql.h"
#include "util/cutils.h"
#include "util/main-loop.h"
#include "yapi/yapi-commands-block-export.h"
#include "yapi/yapi-events-block-export.h"
#include "yapi/yapi-types-block-export.h"

// Keeps the list of exports and carries each one from creation to deletion. blk_exp_add checks the
// options, settles the node's AioContext, builds a backend and hands over to the driver; only then
// is the export linked. Its first reference belongs to the user, and blk_exp_request_shutdown
// gives that one back. Whoever drops the last reference schedules blk_exp_delete_bh, which unlinks
// and frees the export, so one that is shutting down stays in the list until then. The commands at
// the end are thin wrappers around these steps.
static const BlockExportDriver *const blk_exp_drivers[] = {
    &blk_exp_nbd,
};

// Every export, the newest first.
static BlockExport *block_exports;

static const BlockExportDriver *blk_exp_find_driver(int type)
{
    for (const BlockExportDriver *drv : blk_exp_drivers) {
        if (drv->type == type) {
            return drv;
        }
    }
    return nullptr;
}

// Also finds exports that are shutting down, so an id can be reused only after blk_exp_delete_bh
// has unlinked its export.
BlockExport *blk_exp_find(const char *id)
{
    for (BlockExport *exp = block_exports; exp; exp = exp->next) {
        if (strcmp(id, exp->id) == 0) {
            return exp;
        }
    }
    return nullptr;
}

// Returns null on failure. The returned pointer carries no reference of its own: the initial one
// is the user's, so a caller that keeps the pointer needs blk_exp_ref. Defaults for writable and
// writethrough are written back into opts, where the driver's create reads settled values.
BlockExport *blk_exp_add(BlockExportOptions *opts, Error **errp)
{
    assert(bql_locked());
    bool fixed_iothread = opts->has_fixed_iothread && opts->fixed_iothread;
    if (opts->iothread && opts->iothread->type == YTYPE_YLIST && fixed_iothread) {
        error_setg(errp, "Cannot use fixed-iothread for a multi-threaded export");
        return nullptr;
    }
    if (!id_wellformed(opts->id)) {
        error_setg(errp, "Invalid block export id");
        return nullptr;
    }
    if (blk_exp_find(opts->id)) {
        error_setg(errp, "Block export id '%s' is already in use", opts->id);
        return nullptr;
    }
    const BlockExportDriver *drv = blk_exp_find_driver(opts->type);
    if (!drv) {
        error_setg(errp, "No driver found for the requested export type");
        return nullptr;
    }
    BlockDriverState *bs = bdrv_lookup_bs(nullptr, opts->node_name, errp);
    if (!bs) {
        return nullptr;
    }
    if (!opts->has_writable) {
        opts->writable = false;
    }
    if (bdrv_is_read_only(bs) && opts->writable) {
        error_setg(errp, "Cannot export read-only node as writable");
        return nullptr;
    }
    AioContext *ctx = bdrv_get_aio_context(bs);
    if (opts->iothread) {
        if (opts->iothread->type == YTYPE_YSTRING) {
            IOThread *iothread = iothread_by_id(opts->iothread->u.single);
            if (!iothread) {
                error_setg(errp, "iothread \"%s\" not found", opts->iothread->u.single);
                return nullptr;
            }
            AioContext *new_ctx = iothread_get_aio_context(iothread);
            // Without fixed-iothread the move is only an attempt: its error is discarded and ctx
            // stays the node's present context. Passing errp here regardless would leave an error
            // set on an add that goes on to succeed.
            Error **move_errp = fixed_iothread ? errp : nullptr;
            if (bdrv_try_change_aio_context(bs, new_ctx, nullptr, move_errp) == 0) {
                ctx = new_ctx;
            } else if (fixed_iothread) {
                return nullptr;
            }
        } else {
            // Several threads: only checked here, the NBD type refuses them.
            if (!opts->iothread->u.multi) {
                error_setg(errp, "The set of I/O threads must not be empty");
                return nullptr;
            }
            // Checking every name here lets the loop that fills ctxs use iothread_by_id without
            // testing for null.
            for (strList *s = opts->iothread->u.multi; s; s = s->next) {
                if (!iothread_by_id(s->value)) {
                    error_setg(errp, "iothread \"%s\" not found", s->value);
                    return nullptr;
                }
            }
        }
    }
    size_t nctx = 0;
    // Stays null with nctx 0 unless a list of threads was given. The array is freed when this
    // function returns, so a driver must copy the entries it wants to keep.
    g_autofree AioContext **ctxs = nullptr;
    if (opts->iothread && opts->iothread->type != YTYPE_YSTRING) {
        for (strList *s = opts->iothread->u.multi; s; s = s->next) {
            nctx++;
        }
        ctxs = g_new(AioContext *, nctx);
        size_t i = 0;
        for (strList *s = opts->iothread->u.multi; s; s = s->next) {
            ctxs[i++] = iothread_get_aio_context(iothread_by_id(s->value));
        }
    }
    bool allow_inactive = opts->has_allow_inactive && opts->allow_inactive;
    // Each way out of the section up to the matching unlock has to release the graph lock itself.
    bdrv_graph_rdlock_main_loop();
    // An export that allows inactive nodes leaves the node as it is, which the driver has to
    // support; otherwise the node is activated before the backend is attached.
    if (allow_inactive) {
        if (!drv->supports_inactive) {
            bdrv_graph_rdunlock_main_loop();
            error_setg(errp, "Export type does not support inactive exports");
            return nullptr;
        }
    } else if (bdrv_activate(bs, errp) < 0) {
        bdrv_graph_rdunlock_main_loop();
        return nullptr;
    }
    bdrv_graph_rdunlock_main_loop();

    uint64_t perm = BLK_PERM_CONSISTENT_READ;
    if (opts->writable) {
        perm |= BLK_PERM_WRITE;
    }
    // The backend asks for read, plus write if writable, and shares all permissions, so it does
    // not itself forbid other users of the node anything.
    BlockBackend *blk = blk_new(perm, BLK_PERM_ALL);
    if (!fixed_iothread) {
        blk_set_allow_aio_context_change(blk, true);
    }
    if (allow_inactive) {
        blk_set_force_allow_inactivate(blk);
    }
    if (blk_insert_bs(blk, bs, errp) < 0) {
        blk_unref(blk);
        return nullptr;
    }
    if (!opts->has_writethrough) {
        opts->writethrough = false;
    }
    blk_set_enable_write_cache(blk, !opts->writethrough);

    // The driver chooses the size, so its own fields can follow the common BlockExport part; they
    // start out zeroed.
    BlockExport *exp = (BlockExport *)g_malloc0(drv->instance_size);
    assert(drv->instance_size >= sizeof(BlockExport));
    exp->drv = drv;
    exp->id = g_strdup(opts->id);
    // These two fields belong together: while user_owned is true, one of the counted references is
    // the user's.
    exp->refcount = 1;
    exp->user_owned = true;
    exp->ctx = ctx;
    exp->blk = blk;
    // On failure the export was never linked, so it is undone by hand, with no deletion event and
    // no call to del; create must release whatever it set up itself. The device callbacks are
    // cleared before the backend is released because create may have installed some that refer to
    // exp.
    if (drv->create(exp, opts, ctxs, nctx, errp) < 0) {
        blk_set_dev_ops(blk, nullptr, nullptr);
        blk_unref(blk);
        g_free(exp->id);
        g_free(exp);
        return nullptr;
    }
    assert(exp->blk);
    exp->next = block_exports;
    block_exports = exp;
    return exp;
}

// Needs a reference that is still held. At zero the deletion is already scheduled, and raising the
// count would not stop it.
void blk_exp_ref(BlockExport *exp)
{
    assert(__atomic_load_n(&exp->refcount, __ATOMIC_SEQ_CST) > 0);
    __atomic_fetch_add(&exp->refcount, 1, __ATOMIC_SEQ_CST);
}

// Order matters: the driver's del runs while the backend still exists, and the event is sent
// before the id it names is freed.
static void blk_exp_delete_bh(void *opaque)
{
    BlockExport *exp = (BlockExport *)opaque;
    assert(exp->refcount == 0);
    // Walking the link pointers treats the head like any other entry. With C, B, A in the list,
    // removing B stops at C's next field and stores A there.
    for (BlockExport **p = &block_exports; *p; p = &(*p)->next) {
        if (*p == exp) {
            *p = exp->next;
            break;
        }
    }
    exp->drv->del(exp);
    blk_set_dev_ops(exp->blk, nullptr, nullptr);
    blk_unref(exp->blk);
    yapi_event_send_block_export_deleted(exp->id);
    g_free(exp->id);
    g_free(exp);
    // Wakes the wait in blk_exp_close_all_type so that it looks at the list again.
    aio_wait_kick();
}

void blk_exp_unref(BlockExport *exp)
{
    assert(__atomic_load_n(&exp->refcount, __ATOMIC_SEQ_CST) > 0);
    // The fetch returns the old count, so 1 means this was the last reference. The caller must not
    // touch exp afterwards, since the bottom half frees it.
    if (__atomic_fetch_sub(&exp->refcount, 1, __ATOMIC_SEQ_CST) == 1) {
        aio_bh_schedule_oneshot(yavo_get_aio_context(), blk_exp_delete_bh, exp);
    }
}

// Safe to repeat: user_owned lets the user's reference be dropped only once. The driver callback
// runs while that reference is still held, so clients letting go inside it cannot bring the count
// to zero. With two other holders the count goes from 3 to 1 at the lowest, and the unref below
// takes it to 0.
void blk_exp_request_shutdown(BlockExport *exp)
{
    if (!exp->user_owned) {
        return;
    }
    exp->drv->request_shutdown(exp);
    assert(exp->user_owned);
    exp->user_owned = false;
    blk_exp_unref(exp);
}

// A negative type matches every export. Those shutting down count too, until they are unlinked.
static bool blk_exp_has_type(int type)
{
    for (BlockExport *exp = block_exports; exp; exp = exp->next) {
        if (type < 0 || exp->drv->type == type) {
            return true;
        }
    }
    return false;
}

void blk_exp_close_all_type(int type)
{
    assert(bql_locked());
    BlockExport *next;
    for (BlockExport *exp = block_exports; exp; exp = next) {
        // Read first, because exp may lose its last reference in the shutdown request.
        next = exp->next;
        if (type >= 0 && exp->drv->type != type) {
            continue;
        }
        blk_exp_request_shutdown(exp);
    }
    // Requesting shutdown only starts the process; this returns once the matching exports have
    // left the list, so a reference held elsewhere prolongs the wait.
    AIO_WAIT_WHILE_POLL(nullptr, blk_exp_has_type(type));
}

void blk_exp_close_all(void)
{
    blk_exp_close_all_type(-1);
}

void ymp_block_export_add(BlockExportOptions *arg, Error **errp)
{
    blk_exp_add(arg, errp);
}

void ymp_block_export_del(const char *id, bool has_mode, BlockExportRemoveMode mode, Error **errp)
{
    BlockExport *exp = blk_exp_find(id);
    if (!exp) {
        error_setg(errp, "Export '%s' is not found", id);
        return;
    }
    // Has to come before the count is examined: after a shutdown request the count no longer
    // includes the user's reference, and comparing it with 1 would mean something else.
    if (!exp->user_owned) {
        error_setg(errp, "Export '%s' is already shutting down", id);
        return;
    }
    if (!has_mode) {
        mode = BLOCK_EXPORT_REMOVE_MODE_SAFE;
    }
    // The user accounts for one reference, so a count of 2 means one other holder and safe mode
    // refuses. Hard mode skips this test.
    if (mode == BLOCK_EXPORT_REMOVE_MODE_SAFE && __atomic_load_n(&exp->refcount, __ATOMIC_SEQ_CST) > 1) {
        error_setg(errp, "export '%s' still in use", exp->id);
        error_append_hint(errp, "Use mode='hard' to force client disconnect\n");
        return;
    }
    blk_exp_request_shutdown(exp);
}

// Lists newest first, as the exports are linked. The strings are copies, so the result stays valid
// after an export is deleted.
BlockExportInfoList *ymp_query_block_exports(Error **)
{
    BlockExportInfoList *head = nullptr, **tail = &head;
    for (BlockExport *exp = block_exports; exp; exp = exp->next) {
        BlockExportInfo *info = g_new0(BlockExportInfo, 1);
        info->id = g_strdup(exp->id);
        info->type = (BlockExportType)exp->drv->type;
        info->node_name = g_strdup(bdrv_get_node_name(blk_bs(exp->blk)));
        info->shutting_down = !exp->user_owned;
        BlockExportInfoList *e = g_new0(BlockExportInfoList, 1);
        e->value = info;
        *tail = e;
        tail = &e->next;
    }
    return head;
}

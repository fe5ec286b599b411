// Machine-protocol commands that change a node without a job: resizing an
// image, moving a node to an I/O thread, adding and removing children of
// drivers that take any number of them, and rewriting the backing file name
// recorded in an image.
#include <errno.h>
#include <string.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/blockdev-cmds.h"
#include "block/drive.h"
#include "block/iothread.h"
#include "block/node-context.h"
#include "block/qcow2.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-common.h"
#include "yobject/yobject.h"

void ymp_block_resize(const char *device, const char *node_name, int64_t size, Error **errp)
{
    BlockDriverState *bs = bdrv_lookup_bs(device, node_name, errp);
    if (!bs) {
        return;
    }
    if (size < 0) {
        error_setg(errp, "Parameter '%s' expects %s", "size", "a >0 size");
        return;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, errp)) {
        return;
    }
    // A backend of our own that needs to resize and lets everyone else do
    // anything: a parent that forbids resizing refuses it here.
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_RESIZE, BLK_PERM_ALL, errp);
    if (!blk) {
        return;
    }
    bdrv_drain(bs);
    blk_truncate(blk, size, false, PREALLOC_MODE_OFF, errp);
    blk_unref(blk);
}

// Whether a backend has the node as its root.
static bool bdrv_has_blk(BlockDriverState *bs)
{
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        if (blk_bs(blk) == bs) {
            return true;
        }
    }
    return false;
}

void ymp_x_blockdev_set_iothread(const char *node_name, StrOrNull *iothread, bool has_force,
                                 bool force, Error **errp)
{
    bdrv_drain_all_begin();
    BlockDriverState *bs = bdrv_find_node(node_name);
    AioContext *new_context = nullptr;
    if (!bs) {
        error_setg(errp, "Failed to find node with node-name='%s'", node_name);
        goto out;
    }
    if (!(has_force && force) && bdrv_has_blk(bs)) {
        error_setg(errp, "Node %s is associated with a BlockBackend and could be in use "
                         "(use force=true to override this check)", node_name);
        goto out;
    }
    if (iothread->type == YTYPE_YSTRING) {
        IOThread *obj = iothread_by_id(iothread->u.s);
        if (!obj) {
            error_setg(errp, "Cannot find iothread %s", iothread->u.s);
            goto out;
        }
        new_context = iothread_get_aio_context(obj);
    } else {
        new_context = yavo_get_aio_context();
    }
    bdrv_try_change_aio_context(bs, new_context, nullptr, errp);
out:
    bdrv_drain_all_end();
}

void ymp_x_blockdev_change(const char *parent, const char *child, const char *node, Error **errp)
{
    bdrv_drain_all();
    BlockDriverState *p = bdrv_lookup_bs(parent, parent, errp);
    if (!p) {
        return;
    }
    if (child && node) {
        error_setg(errp, "The parameters child and node are in conflict");
        return;
    }
    if (!child && !node) {
        error_setg(errp, "Either child or node must be specified");
        return;
    }
    if (child) {
        BdrvChild *c = p->children;
        while (c && !(c->name && !strcmp(c->name, child))) {
            c = c->next;
        }
        if (!c) {
            error_setg(errp, "Node '%s' does not have child '%s'", parent, child);
            return;
        }
        // No driver here takes any number of children.
        error_setg(errp, "The node %s does not support removing a child",
                   bdrv_get_node_name(p));
        return;
    }
    if (!bdrv_find_node(node)) {
        error_setg(errp, "Node '%s' not found", node);
        return;
    }
    error_setg(errp, "The node %s does not support adding a child", bdrv_get_node_name(p));
}

struct HeaderReq {
    BlockDriverState *bs;
    int ret;
};

// Records a new backing file name (and format) in the image header.
static int change_backing_file(BlockDriverState *bs, const char *file, const char *fmt)
{
    if (!bs->drv || strcmp(bs->drv->format_name, "qcow2")) {
        return -ENOTSUP;
    }
    if (strlen(file) >= sizeof(bs->backing_file) || strlen(fmt) >= sizeof(bs->backing_format)) {
        return -EINVAL;
    }
    char old_file[sizeof(bs->backing_file)];
    char old_fmt[sizeof(bs->backing_format)];
    memcpy(old_file, bs->backing_file, sizeof(old_file));
    memcpy(old_fmt, bs->backing_format, sizeof(old_fmt));
    g_strlcpy(bs->backing_file, file, sizeof(bs->backing_file));
    g_strlcpy(bs->backing_format, fmt, sizeof(bs->backing_format));
    HeaderReq r = {bs, 0};
    bool done;
    bdrv_drain(bs);
    bdrv_run_co_in(bs, [](void *o) {
        HeaderReq *r = (HeaderReq *)o;
        r->ret = qcow2_update_header(r->bs);
    }, &r, &done);
    if (r.ret < 0) {
        memcpy(bs->backing_file, old_file, sizeof(old_file));
        memcpy(bs->backing_format, old_fmt, sizeof(old_fmt));
    } else {
        // The image now names its backing file this way by itself.
        g_strlcpy(bs->auto_backing_file, file, sizeof(bs->auto_backing_file));
    }
    return r.ret;
}

void ymp_change_backing_file(const char *device, const char *image_node_name,
                             const char *backing_file, Error **errp)
{
    BlockDriverState *root = ymp_get_root_bs(device, errp);
    if (!root) {
        return;
    }
    Error *local_err = nullptr;
    BlockDriverState *image = bdrv_lookup_bs(nullptr, image_node_name, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    if (!image) {
        error_setg(errp, "image file not found");
        return;
    }
    if (bdrv_find_base(image) == image) {
        error_setg(errp, "not allowing backing file change on an image without a backing file");
        return;
    }
    if (bdrv_op_is_blocked(root, BLOCK_OP_TYPE_CHANGE, errp)) {
        return;
    }
    if (!bdrv_chain_contains(root, image)) {
        error_setg(errp, "'%s' and image file are not in the same chain", device);
        return;
    }
    bool ro = bdrv_is_read_only(image);
    if (ro && bdrv_reopen_set_read_only(image, false, errp) < 0) {
        return;
    }
    // The format recorded with the name is the one the backing image is
    // read with now, so that the next open reads it the same way.
    BlockDriverState *backing = bdrv_backing_bs(image);
    const char *fmt = backing && backing->drv ? bdrv_get_format_name(backing)
                                              : image->backing_format;
    char *fmt_copy = g_strdup(fmt);
    int ret = change_backing_file(image, backing_file, fmt_copy);
    g_free(fmt_copy);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not change backing file to '%s'", backing_file);
    }
    if (ro) {
        bdrv_reopen_set_read_only(image, true, ret < 0 ? nullptr : errp);
    }
}

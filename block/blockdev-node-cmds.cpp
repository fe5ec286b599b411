// Machine-protocol commands that change a node without a job: resizing an
// image, moving a node to an I/O thread, adding and removing children of
// drivers that take any number of them, rewriting the backing file name
// recorded in an image, activating and inactivating nodes, and the digest
// of a dirty bitmap for debugging.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/activation.h"
#include "block/backing-chain.h"
#include "block/blockdev-cmds.h"
#include "block/dirty-bitmap.h"
#include "block/drive.h"
#include "block/iothread.h"
#include "block/node-context.h"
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
        bdrv_del_child(p, c, errp);
        return;
    }
    BlockDriverState *n = bdrv_find_node(node);
    if (!n) {
        error_setg(errp, "Node '%s' not found", node);
        return;
    }
    bdrv_add_child(p, n, errp);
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
    int ret = bdrv_change_backing_file(image, backing_file, fmt_copy, false);
    g_free(fmt_copy);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not change backing file to '%s'", backing_file);
    }
    if (ro) {
        bdrv_reopen_set_read_only(image, true, ret < 0 ? nullptr : errp);
    }
}

// Without a node name every node; inactivating drains all nodes first.
void ymp_blockdev_set_active(const char *node_name, bool active, Error **errp)
{
    if (!node_name) {
        if (active) {
            bdrv_activate_all(errp);
            return;
        }
        int ret = bdrv_inactivate_all();
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to inactivate all nodes");
        }
        return;
    }
    BlockDriverState *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_setg(errp, "Failed to find node with node-name='%s'", node_name);
        return;
    }
    if (active) {
        bdrv_activate(bs, errp);
        return;
    }
    bdrv_drain_all_begin();
    bdrv_inactivate(bs, errp);
    bdrv_drain_all_end();
}

// SHA-256 of the bitmap's serialised contents over the whole node, as
// lowercase hexadecimal text.
BlockDirtyBitmapSha256 *ymp_x_debug_block_dirty_bitmap_sha256(const char *node, const char *name,
                                                               Error **errp)
{
    BdrvDirtyBitmap *bitmap = block_dirty_bitmap_lookup(node, name, errp);
    if (!bitmap) {
        return nullptr;
    }
    int64_t size = bdrv_dirty_bitmap_size(bitmap);
    uint64_t len = bdrv_dirty_bitmap_serialization_size(bitmap, 0, size);
    g_autofree uint8_t *buf = (uint8_t *)g_malloc0(len ? len : 1);
    if (len) {
        bdrv_dirty_bitmap_serialize_part(bitmap, buf, 0, size);
    }
    BlockDirtyBitmapSha256 *ret = g_new0(BlockDirtyBitmapSha256, 1);
    ret->sha256 = g_compute_checksum_for_data(G_CHECKSUM_SHA256, buf, len);
    return ret;
}

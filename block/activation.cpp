// Node activation and inactivation around a migration.
#include "block/activation.h"

#include <errno.h>
#include <glib.h>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/node-context.h"
#include "block/options.h"
#include "util/error.h"

typedef struct ParkedPerm {
    uint64_t perm, shared;
} ParkedPerm;

static GHashTable *parked;  // BdrvChild * -> ParkedPerm *

bool bdrv_is_inactive(const BlockDriverState *bs) { return bs->open_flags & BDRV_O_INACTIVE; }

// Only an inactive child under an active parent is refused; an inactive parent may have either
// kind.
bool bdrv_check_inactive_child(const BlockDriverState *parent, const BlockDriverState *child,
                               const char *name, Error **errp)
{
    if (bdrv_is_inactive(child) && !bdrv_is_inactive(parent)) {
        error_setg(errp, "Inactive '%s' can't be a %s child of active '%s'", child->node_name, name,
                   parent->node_name);
        return false;
    }
    return true;
}

bool bdrv_child_perm_parked(const BdrvChild *c) { return parked && g_hash_table_contains(parked, c); }

// A second call for the same link replaces the entry and frees the old one. With no permission
// taken and all of them shared, the link no longer restricts other users of the node.
void bdrv_child_park_perm(BdrvChild *c, uint64_t perm, uint64_t shared)
{
    if (!parked) {
        parked = g_hash_table_new_full(nullptr, nullptr, nullptr, g_free);
    }
    ParkedPerm *p = g_new(ParkedPerm, 1);
    p->perm = perm;
    p->shared = shared;
    g_hash_table_replace(parked, c, p);
    c->perm = 0;
    c->shared_perm = BLK_PERM_ALL;
}

// Entries are keyed by the bare pointer, so a link that goes away has to be forgotten, or a later
// one at the same address would count as parked.
void bdrv_child_forget_parked(BdrvChild *c)
{
    if (parked) {
        g_hash_table_remove(parked, c);
    }
}

// Applies what a backend's link wants again; the link stays parked when the
// node refuses it.
static int unpark(BdrvChild *c, Error **errp)
{
    ParkedPerm *p = (ParkedPerm *)g_hash_table_lookup(parked, c);
    // Copied out because the removal frees p. The link must be parked when this is called, as the
    // lookup result is not tested.
    ParkedPerm want = *p;
    g_hash_table_remove(parked, c);
    int ret = bdrv_child_try_set_perm(c, want.perm, want.shared, errp);
    if (ret < 0) {
        bdrv_child_park_perm(c, want.perm, want.shared);
    }
    return ret;
}

static bool has_node_parent(const BlockDriverState *bs)
{
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        if (c->parent) {
            return true;
        }
    }
    return false;
}

// Children come first, so that no active node stands on an inactive one, and they are visited even
// if this node is active already. A failing child gives -EINVAL whatever its own error was.
int bdrv_activate(BlockDriverState *bs, Error **errp)
{
    if (!bs->drv) {
        error_setg(errp, "Node '%s' has no medium", bs->node_name);
        return -ENOMEDIUM;
    }
    for (BdrvChild *c = bs->children; c; c = c->next) {
        if (bdrv_activate(c->bs, errp) < 0) {
            return -EINVAL;
        }
    }
    if (bdrv_is_inactive(bs)) {
        // Cleared before the permissions are refreshed and the driver re-reads the image; a
        // failure in either, or in the length query, sets it again below.
        bs->open_flags &= ~BDRV_O_INACTIVE;
        int ret = bdrv_refresh_perms(bs, errp);
        if (ret >= 0 && bs->drv->bdrv_invalidate_cache) {
            ret = bs->drv->bdrv_invalidate_cache(bs, errp);
        }
        if (ret >= 0) {
            int64_t len = bdrv_getlength(bs);
            if (len < 0) {
                ret = (int)len;
                error_setg_errno(errp, -ret, "Could not refresh total sector count");
            }
        }
        if (ret < 0) {
            bs->open_flags |= BDRV_O_INACTIVE;
            return ret;
        }
    }
    // Backends take back what they wanted of the node.
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        if (!c->parent && bdrv_child_perm_parked(c) && unpark(c, errp) < 0) {
            bs->open_flags |= BDRV_O_INACTIVE;
            return -EINVAL;
        }
    }
    return 0;
}

// Starting at the nodes without a node parent is enough, as bdrv_activate goes down to their
// children itself.
int bdrv_activate_all(Error **errp)
{
    for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        if (!has_node_parent(bs)) {
            int ret = bdrv_activate(bs, errp);
            if (ret < 0) {
                return ret;
            }
        }
    }
    return 0;
}

// Works from parent to child, the reverse of bdrv_activate. A node with two parents is skipped
// with 0 while the second is still active, and handled when the walk comes through that one. The
// order within a node is driver write-back, backends' permissions, the check for remaining
// writers, the flag, then the children.
static int bdrv_inactivate_recurse(BlockDriverState *bs, bool top)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        if (c->parent && !bdrv_is_inactive(c->parent)) {
            return 0;  // reached again through that parent
        }
    }
    if (bdrv_is_inactive(bs)) {
        return 0;
    }
    // The driver writes back what it holds while it still may.
    if (bs->drv->bdrv_inactivate) {
        int ret = bs->drv->bdrv_inactivate(bs);
        if (ret < 0) {
            return ret;
        }
    }
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        if (c->parent) {
            continue;
        }
        if (blk_by_root_link(c)) {
            // A backend may refuse to give its permissions up.
            int ret = blk_root_inactivate(c);
            if (ret < 0) {
                return ret;
            }
        } else if (!bdrv_child_perm_parked(c)) {
            bdrv_child_park_perm(c, c->perm, c->shared_perm);
        }
    }
    uint64_t perm, shared;
    bdrv_get_cumulative_perm(bs, &perm, &shared);
    // Parking has set the permissions of parked links to 0, so write access found now belongs to a
    // user that has not given it up. The flag is not set yet, so the node stays active.
    if (perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)) {
        return -EPERM;
    }
    bs->open_flags |= BDRV_O_INACTIVE;
    Error *err = nullptr;
    bdrv_refresh_perms(bs, &err);  // only loosens
    error_free(err);
    (void)top;
    for (BdrvChild *c = bs->children; c; c = c->next) {
        int ret = bdrv_inactivate_recurse(c->bs, false);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// For a node with an active parent bdrv_inactivate_recurse would return 0 and change nothing, so
// that case is reported as an error here first.
int bdrv_inactivate(BlockDriverState *bs, Error **errp)
{
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        if (c->parent && !bdrv_is_inactive(c->parent)) {
            error_setg(errp, "Node has active parent node");
            return -EPERM;
        }
    }
    bdrv_drain(bs);
    int ret = bdrv_inactivate_recurse(bs, true);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to inactivate node");
    }
    return ret;
}

int bdrv_inactivate_all(void)
{
    bdrv_drain_all();
    for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        if (!has_node_parent(bs)) {
            int ret = bdrv_inactivate_recurse(bs, true);
            if (ret < 0) {
                return ret;
            }
        }
    }
    return 0;
}

static bool open_inactive;

void bdrv_set_open_inactive(bool on) { open_inactive = on; }

// Gives the open flag itself or 0, so the result can be combined with other open flags by OR.
int bdrv_open_inactive_flag(void) { return open_inactive ? BDRV_O_INACTIVE : 0; }

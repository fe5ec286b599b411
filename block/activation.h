// Handing images over between processes: an inactive node belongs to
// another process (the other side of a migration). It is not written, its
// parents take at most "consistent read" on it, and backends that use it
// keep the permissions they want parked until it is active again.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct BdrvChild BdrvChild;
typedef struct BlockDriverState BlockDriverState;
typedef struct Error Error;

bool bdrv_is_inactive(const BlockDriverState *bs);
// False with *errp set when CHILD is inactive and PARENT is not: an
// active node never stands on an inactive one (NAME is the link's name).
bool bdrv_check_inactive_child(const BlockDriverState *parent, const BlockDriverState *child,
                               const char *name, Error **errp);

// Activates the node and its children: drivers drop and re-read what they
// cached of the image. 0 or a negative error number with *errp set.
int bdrv_activate(BlockDriverState *bs, Error **errp);
// Every node that no other node uses; stops at the first failure.
int bdrv_activate_all(Error **errp);
// Inactivates a node that no active node uses, and its children.
int bdrv_inactivate(BlockDriverState *bs, Error **errp);
// Drains every node and inactivates every node that no other node uses.
int bdrv_inactivate_all(void);

// A backend's link to an inactive node carries no permissions; what the
// backend wants is kept here and applied on activation.
bool bdrv_child_perm_parked(const BdrvChild *c);
void bdrv_child_park_perm(BdrvChild *c, uint64_t perm, uint64_t shared);
void bdrv_child_forget_parked(BdrvChild *c);

// While the machine waits for an incoming migration, nodes are opened
// inactive: the source still owns the images.
void bdrv_set_open_inactive(bool on);
int bdrv_open_inactive_flag(void);

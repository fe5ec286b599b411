// Device property kinds that name a host back end: block back ends (drive),
// character devices, network back ends and audio back ends.
#include <glib.h>
#include <string.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/drive.h"
#include "chardev/char.h"
#include "net/net.h"

// The net core (net/) is linked whole into the engine; without it no id
// names a network back end.
int yavo_find_net_clients_except(const char *id, NetClientState **ncs, NetClientDriver type, int max)
    __attribute__((weak));
// Likewise the audio core (audio/).
typedef struct AudioBackend AudioBackend;
// A weak symbol left undefined at link time has a null address, so set_audiodev and get_audiodev
// test these functions before calling them.
AudioBackend *audio_be_by_name(const char *name, Error **errp) __attribute__((weak));
const char *audio_be_get_id(AudioBackend *be) __attribute__((weak));
#include "hw/core/ydev-properties-system.h"
#include "util/error.h"
#include "yapi/visitor.h"

namespace {


// A value may be given once; a second one fails unless overriding is allowed
// and no -global set the first.
bool check_prop_still_unset(Object *obj, const char *name, const void *old_val, const char *new_val,
                            bool allow_override, Error **errp)
{
    if (!old_val) {
        return true;
    }
    const GlobalProperty *g = ydev_find_global_prop(obj, name);
    // With overriding allowed, a field that is already set still gives an error if a -global names
    // this property. set_drive_helper passes true; set_chr and set_netdev pass false.
    if (allow_override && !g) {
        return true;
    }
    if (g) {
        error_setg(errp, "-global %s.%s=... conflicts with %s=%s", g->driver, g->property, name, new_val);
    } else {
        error_setg(errp, "%s=%s conflicts, and override is not implemented", name, new_val);
    }
    return false;
}

constexpr int kNotFound = -2;
constexpr int kInUse = -17;

// ---------------------------------------------------------------------------
// Drive

void set_drive_helper(Object *obj, Visitor *v, const char *name, void *opaque, bool iothread, Error **errp)
{
    (void)iothread;  // one I/O context in this engine: both kinds behave alike
    DeviceState *dev = DEVICE(obj);
    // The field holds a pointer to the back end, so ptr is a pointer to that pointer; null there
    // means no drive is set.
    BlockBackend **ptr = (BlockBackend **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *str;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    g_autofree char *owned = str;
    if (!check_prop_still_unset(obj, name, *ptr, str, true, errp)) {
        return;
    }
    // Getting here with a back end set means check_prop_still_unset found no -global. The device
    // keeps its BlockBackend and its attachment; just the node beneath changes.
    if (*ptr) {
        // A node replaces the root of the back end the device already has.
        BlockDriverState *bs = bdrv_find_node(str);
        // The text is tried as a node name first, then as the name of a back end whose root node
        // is used. The first-time path further down looks in the opposite order.
        if (!bs) {
            BlockBackend *named = blk_by_name(str);
            bs = named ? blk_bs(named) : nullptr;
        }
        if (!bs) {
            error_setg(errp, "Cannot find device='%s' nor node-name='%s'", str, str);
            return;
        }
        BlockBackend *blk = *ptr;
        BlockDriverState *old = blk_bs(blk);
        if (old) {
            // Removing the root drops the back end's reference to the old node, so an extra one is
            // taken first to keep the node alive for a possible rollback.
            bdrv_ref(old);
            blk_remove_bs(blk);
        }
        if (blk_insert_bs(blk, bs, errp) < 0) {
            if (old) {
                // The new node was refused, so the old one goes back. Null is passed for the error
                // because errp already holds the reason for the refusal.
                blk_insert_bs(blk, old, nullptr);
            }
        }
        if (old) {
            bdrv_unref(old);
        }
        return;
    }
    if (!*str) {
        *ptr = nullptr;
        return;
    }
    BlockBackend *blk = blk_by_name(str);
    bool created = false;
    if (!blk) {
        BlockDriverState *bs = bdrv_find_node(str);
        if (bs) {
            // A bare node needs a BlockBackend around it. It is created without a name, which is
            // how release_drive later tells it from a named drive; created records that this
            // function must drop its reference if the attach fails.
            blk = blk_new(0, BLK_PERM_ALL);
            if (blk_insert_bs(blk, bs, errp) < 0) {
                blk_unref(blk);
                return;
            }
            created = true;
        }
    }
    if (!blk) {
        error_set_from_ydev_prop_error(errp, kNotFound, obj, name, str);
        return;
    }
    if (blk_attach_dev(blk, dev) < 0) {
        DriveInfo *dinfo = blk_legacy_dinfo(blk);
        if (dinfo && dinfo->type != IF_NONE) {
            error_setg(errp,
                       "Drive '%s' is already in use because it has been automatically connected to another "
                       "device (did you need 'if=none' in the drive options?)",
                       str);
        } else {
            error_setg(errp, "Drive '%s' is already in use by another device", str);
        }
        if (created) {
            blk_unref(blk);
        }
        return;
    }
    *ptr = blk;
}

void set_drive(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    set_drive_helper(obj, v, name, opaque, false, errp);
}

void set_drive_iothread(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    set_drive_helper(obj, v, name, opaque, true, errp);
}

// Reports the back end's name, or its node name if it has none, matching the two kinds of text
// that set_drive_helper accepts. With neither, or with no drive, the value is an empty string.
void get_drive(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    BlockBackend *blk = *(BlockBackend **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    const char *value = "";
    if (blk) {
        value = blk_name(blk);
        if (!*value && blk_bs(blk)) {
            value = bdrv_get_node_name(blk_bs(blk));
        }
    }
    char *p = (char *)value;
    visit_type_str(v, name, &p, errp);
}

// Undoes set_drive_helper. Whether the back end has a name is read before blockdev_auto_del and
// the detach, because the final unref depends on the state at entry.
void release_drive(Object *obj, const char *, void *opaque)
{
    BlockBackend **ptr = (BlockBackend **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    if (*ptr) {
        // A back end made for a node belongs to the device alone; a named
        // one (a drive) stays with its name.
        bool legacy = *blk_name(*ptr);
        // A legacy drive whose unplugged device marked it goes with it (the
        // device's own reference keeps the back end until the detach).
        blockdev_auto_del(*ptr);
        // Detach comes before the unref: dropping the last reference first would leave the detach
        // working on freed memory.
        blk_detach_dev(*ptr, DEVICE(obj));
        if (!legacy) {
            blk_unref(*ptr);
        }
        *ptr = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Character device

void set_chr(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // Unlike a drive, the CharFrontend lies inside the device itself; be->chr tells whether it is
    // connected.
    CharFrontend *be = (CharFrontend *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *str;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    g_autofree char *owned = str;
    if (!check_prop_still_unset(obj, name, be->chr, str, false, errp)) {
        return;
    }
    if (!*str) {
        return;
    }
    Chardev *s = yavo_chr_find(str);
    if (!s) {
        error_set_from_ydev_prop_error(errp, kNotFound, obj, name, str);
        return;
    }
    // Collected in a local error so that the property and value can be put in front of the reason.
    Error *local = nullptr;
    if (!yavo_chr_fe_init(be, s, &local)) {
        error_propagate_prepend(errp, local, "Property '%s.%s' can't take value '%s': ", object_get_typename(obj),
                                name, str);
    }
}

void get_chr(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    CharFrontend *be = (CharFrontend *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *p = be->chr && be->chr->label ? be->chr->label : (char *)"";
    visit_type_str(v, name, &p, errp);
}

void release_chr(Object *obj, const char *, void *opaque)
{
    CharFrontend *be = (CharFrontend *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    yavo_chr_fe_deinit(be, false);
}

// ---------------------------------------------------------------------------
// Network back end

void set_netdev(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    NICPeers *peers = (NICPeers *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *str;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    g_autofree char *owned = str;
    NetClientState *ncs[MAX_QUEUE_NUM];
    // Finds the clients with this id that are not NICs, one per queue. The result is the number
    // found, which can exceed the room in ncs, so it is compared with MAX_QUEUE_NUM before any
    // entry is read.
    int queues = yavo_find_net_clients_except ? yavo_find_net_clients_except(str, ncs, NET_CLIENT_DRIVER_NIC, MAX_QUEUE_NUM) : 0;
    if (queues == 0) {
        error_set_from_ydev_prop_error(errp, kNotFound, obj, name, str);
        return;
    }
    if (queues > MAX_QUEUE_NUM) {
        error_setg(errp, "queues of backend '%s'(%d) exceeds YAVO limitation(%d)", str, queues, MAX_QUEUE_NUM);
        return;
    }
    // Two checking passes run over the queues before anything is stored, so a refusal at the last
    // queue leaves peers as it was.
    for (int i = 0; i < queues; i++) {
        if (ncs[i]->peer) {
            error_set_from_ydev_prop_error(errp, kInUse, obj, name, str);
            return;
        }
        if (ncs[i]->info->check_peer_type &&
            !ncs[i]->info->check_peer_type(ncs[i], object_get_class(obj), errp)) {
            return;
        }
    }
    for (int i = 0; i < queues; i++) {
        if (!check_prop_still_unset(obj, name, peers->ncs[i], str, false, errp)) {
            return;
        }
    }
    for (int i = 0; i < queues; i++) {
        // Queue i of the device is paired with client i, and the client is told its position. With
        // three clients the indexes are 0, 1 and 2, and queues becomes 3.
        peers->ncs[i] = ncs[i];
        peers->ncs[i]->queue_index = i;
    }
    peers->queues = queues;
}

void get_netdev(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    NICPeers *peers = (NICPeers *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *p = (char *)(peers->ncs[0] ? peers->ncs[0]->name : "");
    visit_type_str(v, name, &p, errp);
}

// ---------------------------------------------------------------------------
// Audio back end

void set_audiodev(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    AudioBackend **ptr = (AudioBackend **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *str;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    g_autofree char *owned = str;
    // The lookup is given errp to report its own failure; the message below covers a missing audio
    // core alone, so errp is not set twice.
    AudioBackend *be = audio_be_by_name ? audio_be_by_name(str, errp) : nullptr;
    if (!audio_be_by_name) {
        error_setg(errp, "audiodev '%s' not found", str);
    }
    // There is no check_prop_still_unset here: a later value replaces the earlier one, and a
    // failed lookup keeps it.
    if (be) {
        *ptr = be;
    }
}

void get_audiodev(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    AudioBackend **ptr = (AudioBackend **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *p = (char *)(audio_be_get_id ? audio_be_get_id(*ptr) : "");
    visit_type_str(v, name, &p, errp);
}

}  // namespace

const DevicePropertyInfo ydev_prop_drive = {
    .type = "str",
    .description = "Node name or ID of a block device to use as a backend",
    .realized_set_allowed = true,
    .get = get_drive,
    .set = set_drive,
    .release = release_drive,
};

const DevicePropertyInfo ydev_prop_drive_iothread = {
    .type = "str",
    .description = "Node name or ID of a block device to use as a backend",
    .realized_set_allowed = true,
    .get = get_drive,
    .set = set_drive_iothread,
    .release = release_drive,
};

const DevicePropertyInfo ydev_prop_chr = {
    .type = "str",
    .description = "ID of a chardev to use as a backend",
    .get = get_chr,
    .set = set_chr,
    .release = release_chr,
};

// No release hook is given: set_netdev stores pointers to clients and takes no references to them.
const DevicePropertyInfo ydev_prop_netdev = {
    .type = "str",
    .description = "ID of a netdev to use as a backend",
    .get = get_netdev,
    .set = set_netdev,
};

const DevicePropertyInfo ydev_prop_audiodev = {
    .type = "str",
    .description = "ID of an audiodev to use as a backend",
    .get = get_audiodev,
    .set = set_audiodev,
};

// The back end travels as text through the property's setter, so set_drive_helper looks it up
// again. An unnamed one is passed by its node name, which can make the setter create a new
// BlockBackend around that node instead of adopting value itself.
void ydev_prop_set_drive_err(DeviceState *dev, const char *name, BlockBackend *value, Error **errp)
{
    const char *ref = "";
    if (value) {
        ref = blk_name(value);
        if (!*ref && blk_bs(value)) {
            ref = bdrv_get_node_name(blk_bs(value));
        }
    }
    object_property_set_str(OBJECT(dev), name, ref, errp);
}

// For callers that cannot go on without the drive: error_fatal reports a failure and ends the
// process.
void ydev_prop_set_drive(DeviceState *dev, const char *name, BlockBackend *value)
{
    ydev_prop_set_drive_err(dev, name, value, &error_fatal);
}

void ydev_prop_set_chr(DeviceState *dev, const char *name, Chardev *value)
{
    // The label is the sole thing passed on to the setter, so a chardev without one could not be
    // found again.
    assert(!value || value->label);
    object_property_set_str(OBJECT(dev), name, value ? value->label : "", &error_abort);
}

/*
 * Visitors of the two socket-address unions over the records that the
 * socket layer still defines itself (util/sockets.h). To be replaced by the
 * generated ones once util/sockets.h takes the generated records.
 */
#include <assert.h>
#include <stdlib.h>

#include <glib.h>

#include "util/sockets.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-sockets.h"

// As with the other visitors here, the kind of visitor decides the effect: the same call reads,
// writes or frees the string.
static bool visit_unix_members(Visitor *v, UnixSocketAddress *obj, Error **errp)
{
    return visit_type_str(v, "path", &obj->path, errp);
}

static bool visit_vsock_members(Visitor *v, VsockSocketAddress *obj, Error **errp)
{
    // The && stops at the first failure, so errp is set at most once.
    return visit_type_str(v, "cid", &obj->cid, errp) &&
           visit_type_str(v, "port", &obj->port, errp);
}

static bool visit_fd_members(Visitor *v, String *obj, Error **errp)
{
    return visit_type_str(v, "str", &obj->str, errp);
}

// branch must point to the record that belongs to type; the casts cannot check this.
static bool visit_branch_members(Visitor *v, SocketAddressType type, void *branch, Error **errp)
{
    switch (type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return visit_type_InetSocketAddress_members(v, (InetSocketAddress *)branch, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return visit_unix_members(v, (UnixSocketAddress *)branch, errp);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return visit_vsock_members(v, (VsockSocketAddress *)branch, errp);
    case SOCKET_ADDRESS_TYPE_FD:
        return visit_fd_members(v, (String *)branch, errp);
    default:
        abort();
    }
}

// Gives the size to allocate for a branch's record. It must agree with the casts in
// visit_branch_members(), or that function would write past the allocation.
static size_t branch_size(SocketAddressType type)
{
    switch (type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return sizeof(InetSocketAddress);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return sizeof(UnixSocketAddress);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return sizeof(VsockSocketAddress);
    default:
        return sizeof(String);
    }
}

static bool visit_type_type(Visitor *v, SocketAddressType *type, Error **errp)
{
    // The enum visitor works on an int, so the value goes through a local. It starts from the
    // current value because an output visit reads it.
    int value = *type;
    bool ok = visit_type_enum(v, "type", &value, &SocketAddressType_lookup, errp);
    *type = (SocketAddressType)value;
    return ok;
}

bool visit_type_SocketAddress_members(Visitor *v, SocketAddress *obj, Error **errp)
{
    // The type has to come first, since it selects the branch. That branch is then visited in
    // place, with its members beside "type".
    if (!visit_type_type(v, &obj->type, errp)) {
        return false;
    }
    return visit_branch_members(v, obj->type, &obj->u, errp);
}

/* The "data" member of a legacy branch: a record of its own. */
static bool visit_legacy_data(Visitor *v, SocketAddressType type, void **data, Error **errp)
{
    bool ok = false;
    // On input this allocates a zeroed record of the branch's size and stores it in *data.
    if (!visit_start_struct(v, "data", data, branch_size(type), errp)) {
        return false;
    }
    // A null record is met only when freeing an address whose input failed before its data was
    // built.
    if (!*data) {
        assert(visit_is_dealloc(v));
        ok = true;
    } else if (visit_branch_members(v, type, *data, errp)) {
        ok = visit_check_struct(v, errp);
    }
    // Closes the struct on success and on failure alike, to pair with the start above.
    visit_end_struct(v, data);
    if (!ok && visit_is_input(v) && *data) {
        /* Free whatever the failed visit left behind. */
        Visitor *dv = yapi_dealloc_visitor_new();
        // Recurses just once: the dealloc visitor is not an input visitor, so the inner call skips
        // this block.
        visit_legacy_data(dv, type, data, nullptr);
        visit_free(dv);
        *data = nullptr;
    }
    return ok;
}

bool visit_type_SocketAddressLegacy_members(Visitor *v, SocketAddressLegacy *obj, Error **errp)
{
    if (!visit_type_type(v, &obj->type, errp)) {
        return false;
    }
    switch (obj->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        // Passes the address of the typed pointer, so the allocated record is stored straight into
        // the union.
        return visit_legacy_data(v, obj->type, (void **)&obj->u.inet.data, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return visit_legacy_data(v, obj->type, (void **)&obj->u.q_unix.data, errp);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return visit_legacy_data(v, obj->type, (void **)&obj->u.vsock.data, errp);
    case SOCKET_ADDRESS_TYPE_FD:
        return visit_legacy_data(v, obj->type, (void **)&obj->u.fd.data, errp);
    default:
        abort();
    }
}

bool visit_type_SocketAddressLegacy(Visitor *v, const char *name, SocketAddressLegacy **obj,
                                    Error **errp)
{
    bool ok = false;
    if (!visit_start_struct(v, name, (void **)obj, sizeof(SocketAddressLegacy), errp)) {
        return false;
    }
    if (!*obj) {
        assert(visit_is_dealloc(v));
        ok = true;
        goto out_obj;
    }
    // From here on a failure must go through out_obj, because the struct that was started still
    // has to be ended.
    if (!visit_type_SocketAddressLegacy_members(v, *obj, errp)) {
        goto out_obj;
    }
    ok = visit_check_struct(v, errp);
out_obj:
    visit_end_struct(v, (void **)obj);
    // Only input allocates, so only input cleans up. A failed data visit has already reset its own
    // pointer, and freeing then takes the null path in visit_legacy_data().
    if (!ok && visit_is_input(v)) {
        yapi_free_SocketAddressLegacy(*obj);
        *obj = nullptr;
    }
    return ok;
}

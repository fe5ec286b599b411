// The filter framework: the abstract "netfilter" type, attachment to a
// back-end client at completion, ordering, status, and the chain walks.
#include "net/filter.h"

#include <glib.h>
#include <string.h>

#include "net/net.h"
#include "net/queue.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yom/object-interfaces.h"

namespace {

// Keeps a back end's filters in a doubly linked list and walks frames along it. Completing a
// filter finds the client, runs the type's setup hook and only then links it; finalizing runs the
// cleanup hook and then unlinks. Frames sent by the client go through its list from head to tail
// and frames sent to it from tail to head, and a non-zero result ends the walk because that filter
// has taken the frame. Filters that held a frame, or made one, resume the walk from their own
// place through yavo_netfilter_pass_to_next.
NetFilterState *list_tail(NetFilterState *head)
{
    while (head && head->next) {
        head = head->next;
    }
    return head;
}

// Can be called twice: netfilter_del_all unlinks first, and the later call from netfilter_finalize
// finds linked cleared and does nothing.
void unlink_filter(NetFilterState *nf)
{
    if (!nf->linked || !nf->netdev) {
        return;
    }
    if (nf->prev) {
        nf->prev->next = nf->next;
    } else {
        nf->netdev->filters = nf->next;
    }
    if (nf->next) {
        nf->next->prev = nf->prev;
    }
    nf->next = nf->prev = nullptr;
    nf->linked = false;
}

// Links nf behind pos, or at the head when pos is null. The caller must make sure that pos is
// linked on nc.
void insert_after(NetClientState *nc, NetFilterState *pos, NetFilterState *nf)
{
    nf->prev = pos;
    if (pos) {
        nf->next = pos->next;
        if (pos->next) pos->next->prev = nf;
        pos->next = nf;
    } else {
        nf->next = nc->filters;
        if (nc->filters) nc->filters->prev = nf;
        nc->filters = nf;
    }
    nf->linked = true;
}

void netfilter_complete(UserCreatable *uc, Error **errp)
{
    NetFilterState *nf = NETFILTER(uc);
    NetFilterClass *nfc = NETFILTER_GET_CLASS(uc);
    if (!nf->netdev_id) {
        error_setg(errp, "Parameter 'netdev' is required");
        return;
    }
    NetClientState *ncs[MAX_QUEUE_NUM];
    // Skips NICs, as filters sit on back ends; asking for more than one match lets a multiqueue
    // back end be recognized and refused.
    int queues = yavo_find_net_clients_except(nf->netdev_id, ncs, NET_CLIENT_DRIVER_NIC, MAX_QUEUE_NUM);
    if (queues < 1) {
        error_setg(errp, "Parameter '%s' expects %s", "netdev", "a network backend id");
        return;
    }
    if (queues > 1) {
        error_setg(errp, "multiqueue is not supported");
        return;
    }
    // The position is resolved before setup runs, so a bad value fails before a hook has opened a
    // file or attached a device.
    NetFilterState *position = nullptr;
    if (strcmp(nf->position, "head") && strcmp(nf->position, "tail")) {
        if (strncmp(nf->position, "id=", 3)) {
            error_setg(errp, "Parameter '%s' expects %s", "position", "'head', 'tail' or 'id=<id>'");
            return;
        }
        const char *id = nf->position + 3;
        Object *obj = object_resolve_path_component(object_get_objects_root(), id);
        if (!obj || !object_dynamic_cast(obj, TYPE_NETFILTER)) {
            error_setg(errp, "filter '%s' not found", id);
            return;
        }
        position = NETFILTER(obj);
        // Splicing next to a filter of another client, or one not in a list, would corrupt the
        // links.
        if (position->netdev != ncs[0] || !position->linked) {
            error_setg(errp, "filter '%s' belongs to a different netdev", id);
            return;
        }
    }
    // Set before setup because hooks may use the client; withdrawn on failure so that cleanup
    // finds none.
    nf->netdev = ncs[0];
    if (nfc->setup) {
        Error *local = nullptr;
        nfc->setup(nf, &local);
        if (local) {
            error_propagate(errp, local);
            nf->netdev = nullptr;
            return;
        }
    }
    if (position) {
        // With the list f1, f2, "before" f2 inserts behind f1; "before" f1 passes a null prev,
        // which means the head.
        insert_after(nf->netdev, nf->insert_before_flag ? position->prev : position, nf);
    } else if (!strcmp(nf->position, "head")) {
        insert_after(nf->netdev, nullptr, nf);
    } else {
        // An empty list has a null tail, so the filter becomes its head.
        insert_after(nf->netdev, list_tail(nf->netdev->filters), nf);
    }
}

char *get_netdev_id(Object *obj, Error **) { return g_strdup(NETFILTER(obj)->netdev_id); }
void set_netdev_id(Object *obj, const char *str, Error **)
{
    NetFilterState *nf = NETFILTER(obj);
    g_free(nf->netdev_id);
    nf->netdev_id = g_strdup(str);
}
int get_direction(Object *obj, Error **) { return NETFILTER(obj)->direction; }
void set_direction(Object *obj, int dir, Error **) { NETFILTER(obj)->direction = (NetFilterDirection)dir; }
char *get_status(Object *obj, Error **) { return g_strdup(NETFILTER(obj)->on ? "on" : "off"); }
void set_status(Object *obj, const char *str, Error **errp)
{
    NetFilterState *nf = NETFILTER(obj);
    NetFilterClass *nfc = NETFILTER_GET_CLASS(obj);
    if (strcmp(str, "on") && strcmp(str, "off")) {
        error_setg(errp, "Invalid value for netfilter status, should be 'on' or 'off'");
        return;
    }
    // strcmp gives 0 for "on", so the right side is true when "on" is asked for. Past this test
    // the value differs, and flipping the flag is enough.
    if (nf->on == !strcmp(str, "on")) {
        return;
    }
    // Flipped before the hook runs, as the hooks read nf->on to see which way to switch. A filter
    // not yet attached just stores it.
    nf->on = !nf->on;
    if (nf->netdev && nfc->status_changed) {
        nfc->status_changed(nf, errp);
    }
}
char *get_position(Object *obj, Error **) { return g_strdup(NETFILTER(obj)->position); }
void set_position(Object *obj, const char *str, Error **)
{
    NetFilterState *nf = NETFILTER(obj);
    g_free(nf->position);
    nf->position = g_strdup(str);
}
char *get_insert(Object *obj, Error **) { return g_strdup(NETFILTER(obj)->insert_before_flag ? "before" : "behind"); }
void set_insert(Object *obj, const char *str, Error **errp)
{
    NetFilterState *nf = NETFILTER(obj);
    if (strcmp(str, "before") && strcmp(str, "behind")) {
        error_setg(errp, "Invalid value for netfilter insert, should be 'before' or 'behind'");
        return;
    }
    nf->insert_before_flag = !strcmp(str, "before");
}

void netfilter_init(Object *obj)
{
    NetFilterState *nf = NETFILTER(obj);
    nf->on = true;
    nf->insert_before_flag = false;
    nf->position = g_strdup("tail");
}

void netfilter_finalize(Object *obj)
{
    NetFilterState *nf = NETFILTER(obj);
    NetFilterClass *nfc = NETFILTER_GET_CLASS(obj);
    // Cleanup comes before unlinking so that a filter can still release held frames along its
    // links. It also runs after a failed or missing setup, so hooks must cope with partial state.
    if (nfc->cleanup) {
        nfc->cleanup(nf);
    }
    unlink_filter(nf);
    g_free(nf->netdev_id);
    g_free(nf->position);
}

void default_handle_event(NetFilterState *nf, int event, Error **errp)
{
    if (event == 2) {  // failover
        // Going through the property runs the same status_changed hook as a switch by the user.
        object_property_set_str(OBJECT(nf), "status", "off", errp);
    }
}

void netfilter_class_init(ObjectClass *oc, void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    NetFilterClass *nfc = (NetFilterClass *)oc;
    object_class_property_add_str(oc, "netdev", get_netdev_id, set_netdev_id);
    object_class_property_add_enum(oc, "queue", "NetFilterDirection", &NetFilterDirection_lookup, get_direction,
                                   set_direction);
    object_class_property_add_str(oc, "status", get_status, set_status);
    object_class_property_add_str(oc, "position", get_position, set_position);
    object_class_property_add_str(oc, "insert", get_insert, set_insert);
    ucc->complete = netfilter_complete;
    nfc->handle_event = default_handle_event;
}

const InterfaceRef netfilter_ifaces[] = {{TYPE_USER_CREATABLE}, {}};

void netfilter_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_NETFILTER,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(NetFilterState),
        .instance_init = netfilter_init,
        .instance_finalize = netfilter_finalize,
        .abstract = true,
        .class_size = sizeof(NetFilterClass),
        .class_init = netfilter_class_init,
        .interfaces = netfilter_ifaces,
    };
    type_register_static(&info);
}

}  // namespace

type_init(netfilter_register_types)

ssize_t yavo_netfilter_receive(NetFilterState *nf, NetFilterDirection direction, NetClientState *sender,
                               unsigned flags, const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    if (!nf->on) {
        return 0;
    }
    if (nf->direction == direction || nf->direction == NET_FILTER_DIRECTION_ALL) {
        return NETFILTER_GET_CLASS(nf)->receive_iov(nf, sender, flags, iov, iovcnt, sent_cb);
    }
    return 0;
}

ssize_t yavo_netfilter_pass_to_next(NetClientState *sender, unsigned flags, const struct iovec *iov, int iovcnt,
                                    void *opaque)
{
    NetFilterState *nf = (NetFilterState *)opaque;
    size_t size = iov_size(iov, iovcnt);
    // No receiver is left: the frame is reported as taken, which drops it.
    if (!sender || !sender->peer) {
        return (ssize_t)size;
    }
    NetFilterDirection direction = nf->direction;
    // The setting of a filter for both directions does not say which way this frame goes, so the
    // sender decides: the filter's own client means TX, otherwise RX.
    if (direction == NET_FILTER_DIRECTION_ALL) {
        direction = sender == nf->netdev ? NET_FILTER_DIRECTION_TX : NET_FILTER_DIRECTION_RX;
    }
    for (NetFilterState *next = direction == NET_FILTER_DIRECTION_TX ? nf->next : nf->prev; next;
         next = direction == NET_FILTER_DIRECTION_TX ? next->next : next->prev) {
        ssize_t ret = yavo_netfilter_receive(next, direction, sender, flags, iov, iovcnt, nullptr);
        if (ret) {
            return ret;
        }
    }
    // Checked again, since a filter in the walk may have run the event loop, as filter_send does.
    if (sender->peer) {
        yavo_net_queue_send_iov(sender->peer->incoming_queue, sender, flags, iov, iovcnt, nullptr);
    }
    return (ssize_t)size;
}

// Offers the frame to the sender's filters and then to the peer's; 0 means none took it. The
// sender must have a peer.
ssize_t netfilter_run_chain(NetClientState *sender, unsigned flags, const struct iovec *iov, int iovcnt,
                            NetPacketSent *sent_cb)
{
    for (NetFilterState *nf = sender->filters; nf; nf = nf->next) {
        ssize_t ret = yavo_netfilter_receive(nf, NET_FILTER_DIRECTION_TX, sender, flags, iov, iovcnt, sent_cb);
        if (ret) {
            return ret;
        }
    }
    // Backwards, so incoming frames meet the filters in the reverse order of outgoing ones: f1, f2
    // on the way out, f2, f1 on the way in.
    for (NetFilterState *nf = list_tail(sender->peer->filters); nf; nf = nf->prev) {
        ssize_t ret = yavo_netfilter_receive(nf, NET_FILTER_DIRECTION_RX, sender, flags, iov, iovcnt, sent_cb);
        if (ret) {
            return ret;
        }
    }
    return 0;
}

void netfilter_forget_sender(NetClientState *nc)
{
    if (!nc->peer) {
        return;
    }
    // Frames from nc can still wait in the peer's filters, which saw them as RX traffic.
    for (NetFilterState *nf = nc->peer->filters; nf; nf = nf->next) {
        NetFilterClass *nfc = NETFILTER_GET_CLASS(nf);
        if (nfc->forget_sender) {
            nfc->forget_sender(nf, nc);
        }
    }
}

void colo_compare_cleanup(void) {}

void netfilter_del_all(NetClientState *nc)
{
    while (nc->filters) {
        NetFilterState *nf = nc->filters;
        // Needs netdev, so it comes before the line that clears it; it also moves nc->filters on,
        // which lets the loop end.
        unlink_filter(nf);
        nf->netdev = nullptr;
        // The filter leaves the object tree with its client.
        object_unparent(OBJECT(nf));
    }
}

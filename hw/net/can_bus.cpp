// The CAN bus: clients in insertion order, synchronous delivery to every
// client but the sender, acceptance-filter matching and the length codes;
// the abstract host connection joins its own client to the bus when it is
// completed.
#include "hw/net/can_bus.h"

#include "util/error.h"
#include "util/module.h"
#include "yom/object-interfaces.h"

// Keeps each bus's linked list of clients and passes frames by direct calls from the sender into
// the other clients' receive operations. The client's pointer back to its bus, set on insertion
// and cleared on removal, is what sending and removal go by. A host object gets its bus through
// the "canbus" link, joins on completion and leaves when it is unparented. The filter and
// length-code helpers hold no state.
const SavedStateField can_filter_fields[] = {
    vmstate_field("can_id", offsetof(yavo_can_filter, can_id), 4, &vmstate_info_uint32),
    vmstate_field("can_mask", offsetof(yavo_can_filter, can_mask), 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_yavo_can_filter = {
    .name = "yavo_can_filter",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = can_filter_fields,
};

// The list links live inside the clients, so nothing is allocated and a client must outlive its
// stay on the bus. CLIENT must be on no list yet: clearing its next pointer would cut off the
// clients behind it.
int can_bus_insert_client(CanBusState *bus, CanBusClientState *client)
{
    client->bus = bus;
    client->next = nullptr;
    CanBusClientState **at = &bus->clients;
    while (*at) at = &(*at)->next;
    *at = client;
    return 0;
}

int can_bus_remove_client(CanBusClientState *client)
{
    CanBusState *bus = client->bus;
    if (!bus) {
        return 0;
    }
    // The walk holds the address of the link leading to each client, so the first entry is
    // unlinked like the others.
    for (CanBusClientState **at = &bus->clients; *at; at = &(*at)->next) {
        if (*at == client) {
            *at = client->next;
            break;
        }
    }
    client->next = nullptr;
    // With the pointer cleared, a second removal returns 0 and a later send returns -1.
    client->bus = nullptr;
    return 1;
}

ssize_t can_bus_client_send(CanBusClientState *client, const yavo_can_frame *frames, size_t count)
{
    CanBusState *bus = client->bus;
    if (!bus) {
        return -1;
    }
    int taken = 0;
    for (CanBusClientState *peer = bus->clients; peer; peer = peer->next) {
        // A host connection without receive operations takes nothing.
        if (!peer->info || !peer->info->can_receive(peer) || peer == client) {
            continue;
        }
        if (peer->info->receive(peer, frames, count) > 0) {
            taken = 1;
        }
    }
    return taken;
}

int can_bus_filter_match(const yavo_can_filter *filter, uint32_t can_id)
{
    if ((can_id | filter->can_mask) & YAVO_CAN_ERR_FLAG) {
        return (filter->can_mask & YAVO_CAN_ERR_FLAG) != 0;
    }
    // Only bits set in the mask count: a filter of 0x120 with mask 0x7f0 matches 0x125, but 0x130
    // differs in bit 4.
    int m = ((can_id ^ filter->can_id) & filter->can_mask) == 0;
    // The inversion bit has the same value as the error flag, yet it cannot disturb the
    // comparison: a mask holding that bit has already returned above.
    return (filter->can_id & YAVO_CAN_INV_FILTER) ? !m : m;
}

int can_bus_client_set_filters(CanBusClientState *, const yavo_can_filter *, size_t) { return 0; }

namespace {
const uint8_t kDlcLen[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
}

uint8_t can_dlc2len(uint8_t dlc) { return kDlcLen[dlc & 0x0f]; }

// Rounds up to the next length a code can express: 9 gives code 9, which stands for 12 bytes.
uint8_t can_len2dlc(uint8_t len)
{
    // The table ends at 64, so a longer length would carry the search past its last entry.
    if (len > 64) {
        return 15;
    }
    uint8_t code = 0;
    while (kDlcLen[code] < len) code++;
    return code;
}

namespace {

bool can_bus_prepare_delete(UserCreatable *uc, Error **errp)
{
    Object *obj = OBJECT(uc);
    error_setg(errp, "Deleting CAN bus device '%s' is not supported", object_get_canonical_path_component(obj));
    return false;
}

void can_bus_class_init(ObjectClass *oc, void *)
{
    UserCreatableClass *ucc = (UserCreatableClass *)object_class_dynamic_cast(oc, TYPE_USER_CREATABLE);
    ucc->prepare_delete = can_bus_prepare_delete;
}

CanHostClass *can_host_get_class(Object *obj) { return OBJECT_GET_CLASS(CanHostClass, obj, TYPE_CAN_HOST); }

void can_host_complete(UserCreatable *uc, Error **errp)
{
    CanHostState *ch = OBJECT_CHECK(CanHostState, uc, TYPE_CAN_HOST);
    if (!ch->bus) {
        error_setg(errp, "'canbus' property not set");
        return;
    }
    CanHostClass *chc = can_host_get_class(OBJECT(ch));
    Error *err = nullptr;
    if (chc->connect) {
        // Connecting comes before joining, so a host whose connection fails is never offered
        // frames.
        chc->connect(ch, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    can_bus_insert_client(ch->bus, &ch->bus_client);
}

void can_host_unparent(Object *obj)
{
    CanHostState *ch = OBJECT_CHECK(CanHostState, obj, TYPE_CAN_HOST);
    // Leaving the bus first keeps frames from a host that is being disconnected; for a host that
    // never joined, this does nothing.
    can_bus_remove_client(&ch->bus_client);
    CanHostClass *chc = can_host_get_class(obj);
    if (chc->disconnect) {
        chc->disconnect(ch);
    }
}

void can_host_class_init(ObjectClass *oc, void *)
{
    UserCreatableClass *ucc = (UserCreatableClass *)object_class_dynamic_cast(oc, TYPE_USER_CREATABLE);
    ucc->complete = can_host_complete;
    oc->unparent = can_host_unparent;
    object_class_property_add_link(oc, "canbus", TYPE_CAN_BUS, offsetof(CanHostState, bus),
                                   object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
}

const InterfaceRef can_ifaces[] = {{TYPE_USER_CREATABLE}, {}};

void can_bus_register_types(void)
{
    static TypeDescriptor bus = {};
    bus.name = TYPE_CAN_BUS;
    bus.parent = TYPE_OBJECT;
    bus.instance_size = sizeof(CanBusState);
    bus.class_init = can_bus_class_init;
    bus.interfaces = can_ifaces;
    type_register_static(&bus);

    static TypeDescriptor host = {};
    host.name = TYPE_CAN_HOST;
    host.parent = TYPE_OBJECT;
    host.abstract = true;
    host.instance_size = sizeof(CanHostState);
    host.class_size = sizeof(CanHostClass);
    host.class_init = can_host_class_init;
    host.interfaces = can_ifaces;
    type_register_static(&host);
}

}  // namespace

type_init(can_bus_register_types)

// CAN buses: the frame and filter records, the "can-bus" object the
// controllers join, and the abstract "can-host" through which a host CAN
// interface would be attached (no concrete one exists). Everything runs
// under the big lock; a send delivers synchronously.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "migration/vmstate.h"
#include "yom/object.h"

#define TYPE_CAN_BUS "can-bus"
#define TYPE_CAN_HOST "can-host"

enum {
    YAVO_CAN_EFF_FLAG = 0x80000000u,  // extended frame
    YAVO_CAN_RTR_FLAG = 0x40000000u,  // remote transmission request
    YAVO_CAN_ERR_FLAG = 0x20000000u,  // error frame
    YAVO_CAN_SFF_MASK = 0x000007ffu,
    YAVO_CAN_EFF_MASK = 0x1fffffffu,
    YAVO_CAN_INV_FILTER = 0x20000000u,  // in a filter's identifier
};

enum { YAVO_CANFD_BRS = 0x01, YAVO_CANFD_ESI = 0x02, YAVO_CANFD_FRMF = 0x10 };

typedef struct yavo_can_frame {
    uint32_t can_id;
    uint8_t can_dlc;  // data bytes: 0..8, or up to 64 for CAN FD
    uint8_t flags;
    uint8_t res0, res1;
    uint8_t data[64] __attribute__((aligned(8)));
} yavo_can_frame;

typedef struct yavo_can_filter {
    uint32_t can_id;
    uint32_t can_mask;
} yavo_can_filter;

extern const SavedStateDescription vmstate_yavo_can_filter;

typedef struct CanBusClientState CanBusClientState;
typedef struct CanBusState CanBusState;

typedef struct CanBusClientOps {
    bool (*can_receive)(CanBusClientState *client);
    ssize_t (*receive)(CanBusClientState *client, const yavo_can_frame *frames, size_t count);
} CanBusClientOps;

struct CanBusClientState {
    const CanBusClientOps *info;
    CanBusState *bus;
    CanBusClientState *next;  // in the bus's list, insertion order
};

struct CanBusState {
    Object parent_obj;
    CanBusClientState *clients;
};

#define CAN_BUS(obj) OBJECT_CHECK(CanBusState, (obj), TYPE_CAN_BUS)

typedef struct CanHostState {
    Object parent_obj;
    CanBusState *bus;
    CanBusClientState bus_client;
} CanHostState;

typedef struct CanHostClass {
    ObjectClass parent_class;
    void (*connect)(CanHostState *ch, Error **errp);
    void (*disconnect)(CanHostState *ch);
} CanHostClass;

int can_bus_insert_client(CanBusState *bus, CanBusClientState *client);
int can_bus_remove_client(CanBusClientState *client);
// -1 when CLIENT is on no bus; 1 when some other client took the frames.
ssize_t can_bus_client_send(CanBusClientState *client, const yavo_can_frame *frames, size_t count);
int can_bus_filter_match(const yavo_can_filter *filter, uint32_t can_id);
// The bus never filters: controllers filter what they receive.
int can_bus_client_set_filters(CanBusClientState *client, const yavo_can_filter *filters, size_t count);
uint8_t can_dlc2len(uint8_t dlc);
uint8_t can_len2dlc(uint8_t len);

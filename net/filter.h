// Network filters: user-creatable objects ("netfilter" and its types) that
// attach to one back-end client and see the frames on its link. A send
// runs the sender's filters (transmit direction, head to tail), then the
// peer's (receive direction, tail to head).
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "yapi/yapi-types-common.h"
#include "yom/object.h"

typedef struct NetClientState NetClientState;
typedef void NetPacketSent(NetClientState *sender, ssize_t ret);

#define TYPE_NETFILTER "netfilter"

typedef struct NetFilterState NetFilterState;

typedef struct NetFilterClass {
    ObjectClass parent_class;
    void (*setup)(NetFilterState *nf, Error **errp);
    void (*cleanup)(NetFilterState *nf);
    void (*status_changed)(NetFilterState *nf, Error **errp);
    void (*handle_event)(NetFilterState *nf, int event, Error **errp);
    // 0: the frame goes on along the chain; anything else ends the send.
    ssize_t (*receive_iov)(NetFilterState *nf, NetClientState *sender, unsigned flags, const struct iovec *iov,
                           int iovcnt, NetPacketSent *sent_cb);
    // Optional: drops what the filter holds from SENDER, a client about to
    // be freed.
    void (*forget_sender)(NetFilterState *nf, NetClientState *sender);
} NetFilterClass;

struct NetFilterState {
    Object parent;
    char *netdev_id;
    NetClientState *netdev;
    NetFilterDirection direction;
    bool on;
    char *position;
    bool insert_before_flag;
    NetFilterState *next, *prev;  // in the attached client's list
    bool linked;
};

#define NETFILTER(obj) ((NetFilterState *)(obj))
#define NETFILTER_GET_CLASS(obj) ((NetFilterClass *)object_get_class(OBJECT(obj)))

ssize_t yavo_netfilter_receive(NetFilterState *nf, NetFilterDirection direction, NetClientState *sender,
                               unsigned flags, const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb);
ssize_t yavo_netfilter_pass_to_next(NetClientState *sender, unsigned flags, const struct iovec *iov, int iovcnt,
                                    void *opaque);
// Runs the sender's filters and then the peer's; a non-zero result ends
// the send.
ssize_t netfilter_run_chain(NetClientState *sender, unsigned flags, const struct iovec *iov, int iovcnt,
                            NetPacketSent *sent_cb);
// Makes the filters of nc's peer drop what they hold from nc (nc is about
// to be freed).
void netfilter_forget_sender(NetClientState *nc);
// Stops the fault-tolerance compare filters before the clients go; this
// system has none, so nothing is done.
void colo_compare_cleanup(void);
// Deletes every filter attached to nc (the client is being deleted).
void netfilter_del_all(NetClientState *nc);

// "filter-replay": ties a back end to record/replay. While recording, the
// frames the back end sends go into the log instead of on; in play the
// live frames are swallowed and the log's come in their place, continuing
// after this filter as they were recorded.
#include <glib.h>

#include "net/filter.h"
#include "net/net.h"
#include "replay/replay.h"
#include "util/icount.h"
#include "util/iov.h"
#include "util/module.h"

#define TYPE_FILTER_REPLAY "filter-replay"

namespace {

struct ReplayFilterState {
    NetFilterState parent_obj;
    ReplayNetFilter *rnf;
};

ssize_t filter_replay_receive_iov(NetFilterState *nf, NetClientState *sender, unsigned flags,
                                  const struct iovec *iov, int iovcnt, NetPacketSent *)
{
    ReplayFilterState *s = (ReplayFilterState *)nf;
    switch (replay_mode) {
    case REPLAY_MODE_RECORD:
        if (sender == nf->netdev) {
            replay_net_packet_event(s->rnf, flags, iov, iovcnt);
            return (ssize_t)iov_size(iov, iovcnt);
        }
        return 0;
    case REPLAY_MODE_PLAY:
        return (ssize_t)iov_size(iov, iovcnt);
    default:
        return 0;
    }
}

// The log's packets continue after the filter that recorded them.
void filter_replay_pass(void *filter, uint32_t flags, const uint8_t *buf, size_t size)
{
    NetFilterState *nf = NETFILTER(filter);
    if (!nf->netdev) {
        return;
    }
    struct iovec iov = {(void *)buf, size};
    yavo_netfilter_pass_to_next(nf->netdev, flags, &iov, 1, nf);
}

const ReplayDeliveryHooks replay_hooks = {nullptr, nullptr, filter_replay_pass};

void filter_replay_instance_init(Object *obj)
{
    ReplayFilterState *s = (ReplayFilterState *)obj;
    replay_set_delivery_hooks(&replay_hooks);
    s->rnf = replay_register_net(s);
}

void filter_replay_instance_finalize(Object *obj)
{
    ReplayFilterState *s = (ReplayFilterState *)obj;
    replay_unregister_net(s->rnf);
    s->rnf = nullptr;
}

void filter_replay_class_init(ObjectClass *oc, void *)
{
    NetFilterClass *nfc = (NetFilterClass *)oc;
    nfc->receive_iov = filter_replay_receive_iov;
}

void filter_replay_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_FILTER_REPLAY,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(ReplayFilterState),
        .instance_init = filter_replay_instance_init,
        .instance_finalize = filter_replay_instance_finalize,
        .class_size = sizeof(NetFilterClass),
        .class_init = filter_replay_class_init,
    };
    type_register_static(&info);
}

}  // namespace

type_init(filter_replay_register_types)

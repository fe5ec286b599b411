// The filter chain. No filter type is built yet, so no client carries a
// filter and the chain passes every frame.
#include "net/filter.h"

#include "net/net.h"

ssize_t netfilter_run_chain(NetClientState *sender, unsigned, const struct iovec *, int, NetPacketSent *)
{
    (void)sender;
    return 0;
}

void netfilter_del_all(NetClientState *nc) { nc->filters = nullptr; }

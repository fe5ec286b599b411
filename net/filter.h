// Network filters attached to a client: the chain that every frame passes
// on its way from a sender to its peer.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

typedef struct NetClientState NetClientState;
typedef void NetPacketSent(NetClientState *sender, ssize_t ret);

// Runs the sender's filters (transmit direction) and then the peer's
// (receive direction, tail first). A non-zero result ends the send.
ssize_t netfilter_run_chain(NetClientState *sender, unsigned flags, const struct iovec *iov, int iovcnt,
                            NetPacketSent *sent_cb);
// Detaches every filter of nc (the client is being deleted).
void netfilter_del_all(NetClientState *nc);

// Per-client packet queues: frames waiting to be delivered to a client.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

typedef struct NetClientState NetClientState;
typedef struct NetPacketQueue NetPacketQueue;
// Completion of a queued frame: ret is the nonzero delivery result, negative on error, or 0 when
// the frame was purged undelivered.
typedef void NetPacketSent(NetClientState *sender, ssize_t ret);
// Returning 0 means "not now"; send and flush then keep the frame. Any other value, negative ones
// too, finishes it.
typedef ssize_t NetQueueDeliverFunc(NetClientState *sender, unsigned flags, const struct iovec *iov, int iovcnt,
                                    void *opaque);

#define YAVO_NET_PACKET_FLAG_NONE 0
#define YAVO_NET_PACKET_FLAG_RAW (1 << 0)
// Counted in frames, not bytes.
#define NET_QUEUE_MAXLEN 10000

NetPacketQueue *yavo_new_net_queue(NetQueueDeliverFunc *deliver, void *opaque);
void yavo_del_net_queue(NetPacketQueue *queue);
// A result of 0 covers both a queued frame and one dropped at the limit; the caller cannot tell
// them apart.
ssize_t yavo_net_queue_send(NetPacketQueue *queue, NetClientState *sender, unsigned flags, const uint8_t *data,
                            size_t size, NetPacketSent *sent_cb);
ssize_t yavo_net_queue_send_iov(NetPacketQueue *queue, NetClientState *sender, unsigned flags,
                                const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb);
ssize_t yavo_net_queue_receive(NetPacketQueue *queue, const uint8_t *data, size_t size);
void yavo_net_queue_append_iov(NetPacketQueue *queue, NetClientState *sender, unsigned flags,
                               const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb);
// True when the queue ran empty, false when a frame was refused or a delivery is already running.
bool yavo_net_queue_flush(NetPacketQueue *queue);
void yavo_net_queue_purge(NetPacketQueue *queue, NetClientState *from);
unsigned yavo_net_queue_count(const NetPacketQueue *queue);

// Packet queues. A queue delivers at once when it can; otherwise it keeps
// a copy of the frame until the receiver flushes it. Frames without a
// completion callback are dropped beyond NET_QUEUE_MAXLEN.
#include "net/queue.h"

#include <glib.h>
#include <string.h>

#include <deque>

#include "net/net.h"
#include "util/iov.h"

namespace {
// One queued frame. Header and bytes share a single g_malloc block of sizeof(NetPacket) + size, so
// one g_free releases both.
struct NetPacket {
    NetClientState *sender;
    unsigned flags;
    size_t size;
    NetPacketSent *sent_cb;
    uint8_t data[];
};
}  // namespace

struct NetPacketQueue {
    void *opaque;
    unsigned nq_maxlen;
    unsigned nq_count;
    NetQueueDeliverFunc *deliver;
    // Oldest frame at the front. Being a C++ object, this member is why the queue itself is made
    // with new and delete, while its packets use glib.
    std::deque<NetPacket *> packets;
    // True while the deliver callback runs. A send made from inside it is queued, a receive
    // returns 0 and a flush returns false, so deliveries never nest.
    bool delivering;
};

NetPacketQueue *yavo_new_net_queue(NetQueueDeliverFunc *deliver, void *opaque)
{
    NetPacketQueue *q = new NetPacketQueue();
    q->opaque = opaque;
    q->nq_maxlen = NET_QUEUE_MAXLEN;
    q->deliver = deliver;
    return q;
}

void yavo_del_net_queue(NetPacketQueue *queue)
{
    for (NetPacket *p : queue->packets) {
        g_free(p);
    }
    delete queue;
}

unsigned yavo_net_queue_count(const NetPacketQueue *queue) { return queue->nq_count; }

void yavo_net_queue_append_iov(NetPacketQueue *queue, NetClientState *sender, unsigned flags,
                               const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    // The limit binds only frames without a callback. A frame with sent_cb is appended even at
    // 10000 queued, so nq_count can pass nq_maxlen.
    if (queue->nq_count >= queue->nq_maxlen && !sent_cb) {
        return;  // dropped: the queue is full
    }
    size_t size = iov_size(iov, iovcnt);
    NetPacket *p = (NetPacket *)g_malloc(sizeof(NetPacket) + size);
    p->sender = sender;
    p->flags = flags;
    p->size = size;
    p->sent_cb = sent_cb;
    iov_to_buf(iov, iovcnt, 0, p->data, size);
    queue->nq_count++;
    queue->packets.push_back(p);
}

static ssize_t deliver(NetPacketQueue *queue, NetClientState *sender, unsigned flags, const struct iovec *iov,
                       int iovcnt)
{
    queue->delivering = true;
    ssize_t ret = queue->deliver(sender, flags, iov, iovcnt, queue->opaque);
    queue->delivering = false;
    return ret;
}

ssize_t yavo_net_queue_send_iov(NetPacketQueue *queue, NetClientState *sender, unsigned flags,
                                const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    if (queue->delivering || !yavo_can_send_packet(sender)) {
        yavo_net_queue_append_iov(queue, sender, flags, iov, iovcnt, sent_cb);
        return 0;
    }
    ssize_t ret = deliver(queue, sender, flags, iov, iovcnt);
    // Only 0 means the receiver refused for now; a negative result goes back to the caller and the
    // frame is not kept.
    if (ret == 0) {
        yavo_net_queue_append_iov(queue, sender, flags, iov, iovcnt, sent_cb);
        return 0;
    }
    // Frames sent from inside the callback were only queued, because delivering was set; this
    // hands them on.
    yavo_net_queue_flush(queue);
    return ret;
}

ssize_t yavo_net_queue_send(NetPacketQueue *queue, NetClientState *sender, unsigned flags, const uint8_t *data,
                            size_t size, NetPacketSent *sent_cb)
{
    struct iovec iov = {(void *)data, size};
    return yavo_net_queue_send_iov(queue, sender, flags, &iov, 1, sent_cb);
}

ssize_t yavo_net_queue_receive(NetPacketQueue *queue, const uint8_t *data, size_t size)
{
    // Nothing is queued on this path: on 0 the frame still belongs to the caller, who has to offer
    // it again.
    if (queue->delivering) {
        return 0;
    }
    struct iovec iov = {(void *)data, size};
    return deliver(queue, nullptr, 0, &iov, 1);
}

void yavo_net_queue_purge(NetPacketQueue *queue, NetClientState *from)
{
    for (auto it = queue->packets.begin(); it != queue->packets.end();) {
        NetPacket *p = *it;
        if (p->sender == from) {
            it = queue->packets.erase(it);
            queue->nq_count--;
            // A purged frame still completes: its callback gets 0, a value that flush never
            // passes.
            if (p->sent_cb) {
                p->sent_cb(p->sender, 0);
            }
            g_free(p);
        } else {
            ++it;
        }
    }
}

bool yavo_net_queue_flush(NetPacketQueue *queue)
{
    if (queue->delivering) {
        return false;
    }
    while (!queue->packets.empty()) {
        NetPacket *p = queue->packets.front();
        // Taken off before delivery, so that a purge made inside the callback cannot free the
        // frame while its bytes are being read.
        queue->packets.pop_front();
        queue->nq_count--;
        struct iovec iov = {p->data, p->size};
        ssize_t ret = deliver(queue, p->sender, p->flags, &iov, 1);
        if (ret == 0) {
            // Refused: back to the front, which keeps the order, and sent_cb waits for a later
            // flush.
            queue->nq_count++;
            queue->packets.push_front(p);
            return false;
        }
        if (p->sent_cb) {
            p->sent_cb(p->sender, ret);
        }
        g_free(p);
    }
    return true;
}

// "filter-buffer": holds the frames of its direction and releases them in
// one burst every `interval` microseconds of the virtual clock, in arrival
// order, to the rest of the chain.
#include <glib.h>

#include "net/filter.h"
#include "net/net.h"
#include "net/queue.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/timer.h"
#include "yapi/visitor.h"

// Delays traffic by queueing each frame the chain hands over and letting a repeating timer flush
// the queue to the filters further on. Setup creates the queue and then the timer, and cleanup
// stops the timer before it deletes the queue, so the callback never meets a missing queue.
// Switching the filter off empties the queue at once. The timer_ready flag tells the other hooks
// and the interval setter whether setup got that far.
#define TYPE_FILTER_BUFFER "filter-buffer"

namespace {

struct FilterBufferState {
    // Must stay first: the hooks cast NetFilterState and Object pointers straight to this type.
    NetFilterState parent_obj;
    NetPacketQueue *incoming_queue;
    uint32_t interval;
    YAVOTimer release_timer;
    bool timer_ready;
};

void filter_buffer_flush(NetFilterState *nf)
{
    FilterBufferState *s = (FilterBufferState *)nf;
    if (!yavo_net_queue_flush(s->incoming_queue)) {
        // Frames the rest of the chain did not take are dropped.
        yavo_net_queue_purge(s->incoming_queue, nf->netdev);
    }
}

void filter_buffer_arm(FilterBufferState *s)
{
    // With the clock at 10000 and an interval of 500 the release falls due at 10500; a call while
    // the timer is pending replaces the old expiry.
    timer_mod(&s->release_timer, yavo_clock_get_us(YAVO_CLOCK_VIRTUAL) + s->interval);
}

void filter_buffer_release_timer(void *opaque)
{
    FilterBufferState *s = (FilterBufferState *)opaque;
    filter_buffer_flush(&s->parent_obj);
    // The timer fires once per arming, so without this the releases would stop after the first.
    filter_buffer_arm(s);
}

ssize_t filter_buffer_receive_iov(NetFilterState *nf, NetClientState *sender, unsigned flags,
                                  const struct iovec *iov, int iovcnt, NetPacketSent *)
{
    FilterBufferState *s = (FilterBufferState *)nf;
    // The sender sees the frame as sent: a completion callback would let it
    // queue without bound, so none is kept (a full queue drops the frame).
    yavo_net_queue_append_iov(s->incoming_queue, sender, flags, iov, iovcnt, nullptr);
    // A non-zero size tells the chain walk that the frame was taken, so it goes no further until
    // the queue is flushed.
    return (ssize_t)iov_size(iov, iovcnt);
}

void filter_buffer_setup(NetFilterState *nf, Error **errp)
{
    FilterBufferState *s = (FilterBufferState *)nf;
    if (!s->interval) {
        error_setg(errp, "Parameter '%s' expects %s", "interval", "a non-zero interval");
        return;
    }
    s->incoming_queue = yavo_new_net_queue(yavo_netfilter_pass_to_next, nf);
    timer_init_full(&s->release_timer, nullptr, YAVO_CLOCK_VIRTUAL, SCALE_US, 0, filter_buffer_release_timer, s);
    s->timer_ready = true;
    filter_buffer_arm(s);
}

void filter_buffer_cleanup(NetFilterState *nf)
{
    FilterBufferState *s = (FilterBufferState *)nf;
    if (s->timer_ready) {
        timer_del(&s->release_timer);
        timer_deinit(&s->release_timer);
        s->timer_ready = false;
    }
    if (s->incoming_queue) {
        // A filter deleted with its client has no client left to deliver
        // from: what it holds is dropped.
        if (nf->netdev) {
            // netfilter_finalize runs this hook before it unlinks the filter, so the flush can
            // still follow the links to the next filters.
            filter_buffer_flush(nf);
        }
        yavo_del_net_queue(s->incoming_queue);
        s->incoming_queue = nullptr;
    }
}

void filter_buffer_status_changed(NetFilterState *nf, Error **)
{
    FilterBufferState *s = (FilterBufferState *)nf;
    if (!s->timer_ready) {
        return;
    }
    if (nf->on) {
        filter_buffer_arm(s);
    } else {
        timer_del(&s->release_timer);
        // Frames held so far must leave before newer ones, which skip a filter that is off.
        filter_buffer_flush(nf);
    }
}

// Drops what a departing client still has queued, as a later flush would pass on a sender that is
// gone.
void filter_buffer_forget_sender(NetFilterState *nf, NetClientState *sender)
{
    FilterBufferState *s = (FilterBufferState *)nf;
    if (s->incoming_queue) {
        yavo_net_queue_purge(s->incoming_queue, sender);
    }
}

void get_interval(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value = ((FilterBufferState *)obj)->interval;
    visit_type_uint32(v, name, &value, errp);
}

void set_interval(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    FilterBufferState *s = (FilterBufferState *)obj;
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    if (!value) {
        error_setg(errp, "Property '%s.%s' requires a positive value", object_get_typename(obj), name);
        return;
    }
    s->interval = value;
    // A new interval counts from now: cut from 1000 to 200 at clock 5000, it moves a release due
    // at 5600 to 5200.
    if (s->timer_ready && s->parent_obj.on) {
        filter_buffer_arm(s);
    }
}

void filter_buffer_class_init(ObjectClass *oc, void *)
{
    NetFilterClass *nfc = (NetFilterClass *)oc;
    object_class_property_add(oc, "interval", "uint32", get_interval, set_interval, nullptr, nullptr);
    nfc->setup = filter_buffer_setup;
    nfc->cleanup = filter_buffer_cleanup;
    nfc->status_changed = filter_buffer_status_changed;
    nfc->receive_iov = filter_buffer_receive_iov;
    nfc->forget_sender = filter_buffer_forget_sender;
}

void filter_buffer_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_FILTER_BUFFER,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(FilterBufferState),
        .class_size = sizeof(NetFilterClass),
        .class_init = filter_buffer_class_init,
    };
    type_register_static(&info);
}

}  // namespace

type_init(filter_buffer_register_types)

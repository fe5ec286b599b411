// "filter-mirror" and "filter-redirector": frames to and from character
// devices. On the device each frame is one record: its 32-bit big-endian
// length, with `vnet_hdr_support` a 32-bit big-endian virtio header length,
// then the frame as the filter saw it (virtio header included). A mirror
// writes a copy and lets the frame go on; a redirector takes the frame off
// the link to its output device and injects the records read from its
// input device.
#include <errno.h>
#include <stddef.h>
#include <glib.h>
#include <string.h>

#include "chardev/char.h"
#include "net/eth.h"
#include "net/filter.h"
#include "net/net.h"
#include "util/aio-wait.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/module.h"

// Sends frames to a character device as length-prefixed records and, for the redirector, turns
// records read from another device back into frames. Both types share one state struct and
// filter_send, which runs the writes in a coroutine and polls until they end; they differ in the
// value they return to the chain. Input bytes gather in the read state, which calls
// redirector_rs_finalize for a complete record, and this passes the frame on from the filter's
// place in the chain. The device's open and close events, the filter's status and input_stopped
// together decide whether the input is read.
#define TYPE_FILTER_MIRROR "filter-mirror"
#define TYPE_FILTER_REDIRECTOR "filter-redirector"

namespace {

// Used by both types; a mirror has no use for chr_in, rs and input_stopped.
struct MirrorState {
    NetFilterState parent_obj;
    char *indev;
    char *outdev;
    CharFrontend chr_in;
    CharFrontend chr_out;
    // Holds the record being assembled. It must be a direct member, as redirector_rs_finalize
    // computes the address of the whole state from it.
    SocketReadState rs;
    bool vnet_hdr;
    bool input_stopped;  // an oversized record ended the input for good
};

// One write job, living on the stack of filter_send; it stays valid because filter_send does not
// return before done is set.
struct SendCo {
    MirrorState *s;
    uint8_t *buf;
    size_t size;
    bool done;
    ssize_t ret;
};

// Writes the record piece by piece. After each step ret must equal want, or the remaining pieces
// are skipped and the job ends with an error. With vnet_hdr set, a 1526-byte frame with a 12-byte
// virtio header goes out as the words 1526 and 12 and then 1526 bytes.
void filter_send_co(void *opaque)
{
    SendCo *job = (SendCo *)opaque;
    MirrorState *s = job->s;
    uint8_t word[4];
    int want = 0, ret = 0;
    net_stl_be(word, (uint32_t)job->size);
    want = 4;
    ret = yavo_chr_fe_write_all(&s->chr_out, word, want);
    if (ret == want && s->vnet_hdr) {
        net_stl_be(word, (uint32_t)yavo_get_vnet_hdr_len(s->parent_obj.netdev));
        ret = yavo_chr_fe_write_all(&s->chr_out, word, want);
    }
    if (ret == want) {
        want = (int)job->size;
        ret = yavo_chr_fe_write_all(&s->chr_out, job->buf, want);
    }
    if (ret != want) {
        // A short write has no error code of its own, so it is reported as -EIO.
        job->ret = ret < 0 ? ret : -EIO;
    } else {
        job->ret = (ssize_t)job->size;
    }
    g_free(job->buf);
    job->buf = nullptr;
    // Set before the kick, so that the woken waiter finds its condition changed.
    job->done = true;
    aio_wait_kick();
}

// Writes one record; the frame's size, 0 for an empty frame, or a negative
// error.
ssize_t filter_send(MirrorState *s, const struct iovec *iov, int iovcnt)
{
    size_t size = iov_size(iov, iovcnt);
    // An empty frame gets no record; the 0 also lets a redirector's chain carry on with it.
    if (!size) {
        return 0;
    }
    SendCo job = {};
    job.s = s;
    job.size = size;
    // The frame may be scattered over several pieces, but the write takes one block;
    // filter_send_co frees it.
    job.buf = (uint8_t *)g_malloc(size);
    iov_to_buf(iov, iovcnt, 0, job.buf, size);
    yavo_coroutine_enter(yavo_coroutine_create(filter_send_co, &job));
    // The coroutine may already have finished when the enter call returns; the loop then ends at
    // once.
    AIO_WAIT_WHILE_POLL(yavo_get_aio_context(), !job.done);
    return job.ret;
}

ssize_t filter_mirror_receive_iov(NetFilterState *nf, NetClientState *, unsigned, const struct iovec *iov,
                                  int iovcnt, NetPacketSent *)
{
    MirrorState *s = (MirrorState *)nf;
    ssize_t ret = filter_send(s, iov, iovcnt);
    if (ret < 0) {
        error_report("filter mirror send failed(%s)", strerror((int)-ret));
    }
    // A mirror must not hold traffic back, so even a failed write lets the frame go on.
    return 0;
}

ssize_t filter_redirector_receive_iov(NetFilterState *nf, NetClientState *, unsigned, const struct iovec *iov,
                                      int iovcnt, NetPacketSent *)
{
    MirrorState *s = (MirrorState *)nf;
    // With nobody at the other end the frame stays on the link.
    if (!yavo_chr_fe_backend_connected(&s->chr_out)) {
        return 0;
    }
    ssize_t ret = filter_send(s, iov, iovcnt);
    if (ret < 0) {
        error_report("filter redirector send failed(%s)", strerror((int)-ret));
    }
    // The chain stops on any non-zero result, so a frame whose write failed is not delivered the
    // normal way either.
    return ret;
}

// ---- redirector input ----

int redirector_chr_can_read(void *) { return NET_BUFSIZE; }

// Runs once a record is complete and injects it beyond this filter in each direction the filter
// serves.
void redirector_rs_finalize(SocketReadState *rs)
{
    MirrorState *s = (MirrorState *)((char *)rs - offsetof(MirrorState, rs));
    NetFilterState *nf = &s->parent_obj;
    if (!nf->netdev) {
        return;
    }
    // The record's virtio header must be the one the link carries now:
    // anything else would be read as another header by the receiver.
    if (rs->vnet_hdr &&
        (rs->vnet_hdr_len != (uint32_t)yavo_get_vnet_hdr_len(nf->netdev) || rs->vnet_hdr_len > rs->packet_len)) {
        return;
    }
    struct iovec iov = {rs->buf, rs->packet_len};
    // A TX frame poses as sent by the back end and an RX frame as sent by its peer; a filter for
    // both directions injects the record twice, once each way.
    if (nf->direction == NET_FILTER_DIRECTION_ALL || nf->direction == NET_FILTER_DIRECTION_TX) {
        yavo_netfilter_pass_to_next(nf->netdev, 0, &iov, 1, nf);
    }
    if (nf->direction == NET_FILTER_DIRECTION_ALL || nf->direction == NET_FILTER_DIRECTION_RX) {
        // The peer can be null; yavo_netfilter_pass_to_next then drops the frame.
        yavo_netfilter_pass_to_next(nf->netdev->peer, 0, &iov, 1, nf);
    }
}

void redirector_chr_event(void *opaque, ChardevEvent event);

// Chunks need not match records: net_fill_rstate keeps a partial one in rs for the next call.
void redirector_chr_read(void *opaque, const uint8_t *buf, int size)
{
    MirrorState *s = (MirrorState *)opaque;
    if (net_fill_rstate(&s->rs, buf, size) == -1) {
        // A record the link cannot carry: this input is not trusted again.
        s->input_stopped = true;
        yavo_chr_fe_set_handlers(&s->chr_in, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    }
}

void redirector_install_input(MirrorState *s, bool set_open)
{
    yavo_chr_fe_set_handlers(&s->chr_in, redirector_chr_can_read, redirector_chr_read, redirector_chr_event,
                             nullptr, s, nullptr, set_open);
}

void redirector_chr_event(void *opaque, ChardevEvent event)
{
    MirrorState *s = (MirrorState *)opaque;
    switch (event) {
    case CHARDEV_EVENT_OPENED:
        // The device may open while the filter is off; reading then waits until the status
        // changes.
        if (s->parent_obj.on && !s->input_stopped) {
            yavo_chr_fe_set_handlers_full(&s->chr_in, redirector_chr_can_read, redirector_chr_read,
                                          redirector_chr_event, nullptr, s, nullptr, false, false);
        }
        break;
    case CHARDEV_EVENT_CLOSED:
        // A record cut by the close is not continued by the next peer.
        net_socket_rs_init(&s->rs, redirector_rs_finalize, s->vnet_hdr);
        // Only the event handler stays, so that a later open is noticed and reading can resume.
        yavo_chr_fe_set_handlers_full(&s->chr_in, nullptr, nullptr, redirector_chr_event, nullptr, s, nullptr,
                                      false, false);
        break;
    default:
        break;
    }
}

// ---- setup and teardown ----

bool attach_device(CharFrontend *fe, const char *id, const char *missing_fmt, Error **errp)
{
    Chardev *chr = yavo_chr_find(id);
    if (!chr) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, missing_fmt, id);
        return false;
    }
    return yavo_chr_fe_init(fe, chr, errp);
}

void filter_mirror_setup(NetFilterState *nf, Error **errp)
{
    MirrorState *s = (MirrorState *)nf;
    if (!s->outdev) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "filter-mirror parameter 'outdev' cannot be empty");
        return;
    }
    attach_device(&s->chr_out, s->outdev, "Device '%s' not found", errp);
}

void filter_redirector_setup(NetFilterState *nf, Error **errp)
{
    MirrorState *s = (MirrorState *)nf;
    if (!s->indev && !s->outdev) {
        error_setg(errp, "filter redirector needs 'indev' or 'outdev' at least one property set");
        return;
    }
    if (s->indev && s->outdev && !strcmp(s->indev, s->outdev)) {
        error_setg(errp, "'indev' and 'outdev' could not be same for filter redirector");
        return;
    }
    // Must come before the handlers are installed, since bytes may arrive as soon as they are.
    net_socket_rs_init(&s->rs, redirector_rs_finalize, s->vnet_hdr);
    if (s->indev) {
        if (!attach_device(&s->chr_in, s->indev, "IN Device '%s' not found", errp)) {
            return;
        }
        // When the filter is off, the device is attached but not read until
        // filter_redirector_status_changed installs the handlers.
        if (nf->on) {
            redirector_install_input(s, true);
        }
    }
    if (s->outdev) {
        if (!attach_device(&s->chr_out, s->outdev, "OUT Device '%s' not found", errp)) {
            // Setup failed: the filter is discarded, its input with it.
            yavo_chr_fe_deinit(&s->chr_in, false);
            return;
        }
    }
}

void filter_mirror_cleanup(NetFilterState *nf) { yavo_chr_fe_deinit(&((MirrorState *)nf)->chr_out, false); }

void filter_redirector_cleanup(NetFilterState *nf)
{
    MirrorState *s = (MirrorState *)nf;
    yavo_chr_fe_deinit(&s->chr_in, false);
    yavo_chr_fe_deinit(&s->chr_out, false);
}

void filter_redirector_status_changed(NetFilterState *nf, Error **)
{
    MirrorState *s = (MirrorState *)nf;
    // A redirector without indev has no input to switch, and one stopped by an oversized record
    // stays stopped.
    if (!s->chr_in.chr || s->input_stopped) {
        return;
    }
    if (nf->on) {
        redirector_install_input(s, true);
    } else {
        yavo_chr_fe_set_handlers(&s->chr_in, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    }
}

// ---- properties ----

char *get_indev(Object *obj, Error **) { return g_strdup(((MirrorState *)obj)->indev); }
void set_indev(Object *obj, const char *value, Error **)
{
    MirrorState *s = (MirrorState *)obj;
    g_free(s->indev);
    s->indev = g_strdup(value);
}
char *get_outdev(Object *obj, Error **) { return g_strdup(((MirrorState *)obj)->outdev); }
void set_outdev(Object *obj, const char *value, Error **)
{
    MirrorState *s = (MirrorState *)obj;
    g_free(s->outdev);
    s->outdev = g_strdup(value);
}
// A mirror cannot work without its device, so unlike the redirector's setter this one refuses a
// null or empty name and keeps the old one.
void set_mirror_outdev(Object *obj, const char *value, Error **errp)
{
    if (!value || !*value) {
        error_setg(errp, "filter mirror needs 'outdev' property set");
        return;
    }
    set_outdev(obj, value, errp);
}
bool get_vnet_hdr(Object *obj, Error **) { return ((MirrorState *)obj)->vnet_hdr; }
// Output reads the flag for every frame, while the input takes it over in net_socket_rs_init, at
// setup and after each close.
void set_vnet_hdr(Object *obj, bool value, Error **) { ((MirrorState *)obj)->vnet_hdr = value; }

void mirror_instance_init(Object *obj) { ((MirrorState *)obj)->vnet_hdr = false; }

void mirror_instance_finalize(Object *obj)
{
    MirrorState *s = (MirrorState *)obj;
    g_free(s->indev);
    g_free(s->outdev);
}

void filter_mirror_class_init(ObjectClass *oc, void *)
{
    NetFilterClass *nfc = (NetFilterClass *)oc;
    object_class_property_add_str(oc, "outdev", get_outdev, set_mirror_outdev);
    object_class_property_add_bool(oc, "vnet_hdr_support", get_vnet_hdr, set_vnet_hdr);
    // There is no status_changed hook: a mirror reads no device, and the framework already skips
    // it while it is off.
    nfc->setup = filter_mirror_setup;
    nfc->cleanup = filter_mirror_cleanup;
    nfc->receive_iov = filter_mirror_receive_iov;
}

void filter_redirector_class_init(ObjectClass *oc, void *)
{
    NetFilterClass *nfc = (NetFilterClass *)oc;
    object_class_property_add_str(oc, "indev", get_indev, set_indev);
    object_class_property_add_str(oc, "outdev", get_outdev, set_outdev);
    object_class_property_add_bool(oc, "vnet_hdr_support", get_vnet_hdr, set_vnet_hdr);
    nfc->setup = filter_redirector_setup;
    nfc->cleanup = filter_redirector_cleanup;
    nfc->status_changed = filter_redirector_status_changed;
    nfc->receive_iov = filter_redirector_receive_iov;
}

void filter_mirror_register_types(void)
{
    static const TypeDescriptor mirror = {
        .name = TYPE_FILTER_MIRROR,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(MirrorState),
        .instance_init = mirror_instance_init,
        .instance_finalize = mirror_instance_finalize,
        .class_size = sizeof(NetFilterClass),
        .class_init = filter_mirror_class_init,
    };
    static const TypeDescriptor redirector = {
        .name = TYPE_FILTER_REDIRECTOR,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(MirrorState),
        .instance_init = mirror_instance_init,
        .instance_finalize = mirror_instance_finalize,
        .class_size = sizeof(NetFilterClass),
        .class_init = filter_redirector_class_init,
    };
    type_register_static(&mirror);
    type_register_static(&redirector);
}

}  // namespace

type_init(filter_mirror_register_types)

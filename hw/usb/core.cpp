// USB packets and endpoints: submission, queueing, completion and
// cancellation, the generic control pipe (SETUP, DATA and STATUS stages and
// the one-shot form), device reset, remote wakeup and address lookup.
#include <glib.h>
#include <string.h>

#include "hw/usb/usb.h"
#include "util/log.h"

namespace {

// Each endpoint keeps its in-flight packets in a doubly linked list, oldest at the head. Packets
// join at the tail here, so usb_packet_complete, which works from the head, finishes them in
// submission order.
void queue_append(USBEndpoint *ep, USBPacket *p)
{
    p->q_next = nullptr;
    p->q_prev = ep->queue.last;
    if (ep->queue.last) {
        ep->queue.last->q_next = p;
    } else {
        ep->queue.first = p;
    }
    ep->queue.last = p;
}

// Unlinks from any position, since cancelled and stream packets need not be at the head. The
// endpoint's first and last pointers move only if they really point at p. The links are cleared so
// that the packet can be queued again.
void queue_remove(USBEndpoint *ep, USBPacket *p)
{
    if (p->q_prev) {
        p->q_prev->q_next = p->q_next;
    } else if (ep->queue.first == p) {
        ep->queue.first = p->q_next;
    }
    if (p->q_next) {
        p->q_next->q_prev = p->q_prev;
    } else if (ep->queue.last == p) {
        ep->queue.last = p->q_prev;
    }
    p->q_next = p->q_prev = nullptr;
}

// Returns only on a match; any other state is treated as a broken caller and aborts the process.
bool usb_packet_state_check(USBPacket *p, USBPacketState expected)
{
    if (p->state == expected) {
        return true;
    }
    fprintf(stderr, "usb: packet state check failed: %s (expected %s)\n", usb_packet_state_name(p->state),
            usb_packet_state_name(expected));
    abort();
}

void usb_packet_set_state(USBPacket *p, USBPacketState state)
{
    p->state = state;
}

// Puts the request type byte above the request byte, so one number selects both direction and
// request: bytes 0x80 0x06 give 0x8006. Value and index below are little-endian instead: bytes 2
// and 3 of 0x00 0x01 give 0x0100.
int setup_request(USBDevice *s)
{
    return (s->setup_buf[0] << 8) | s->setup_buf[1];
}
int setup_value(USBDevice *s)
{
    return (s->setup_buf[3] << 8) | s->setup_buf[2];
}
int setup_index(USBDevice *s)
{
    return (s->setup_buf[5] << 8) | s->setup_buf[4];
}

// Starts a control transfer from its 8 setup bytes. A device-to-host request is run at once, as
// its answer must lie in data_buf before the first IN packet. A host-to-device request is only
// recorded here and runs in do_token_in at the status stage, once its data has arrived.
void do_token_setup(USBDevice *s, USBPacket *p)
{
    if (p->iov.size != 8) {
        p->status = USB_RET_STALL;
        return;
    }
    usb_packet_copy(p, s->setup_buf, 8);
    s->setup_index = 0;
    // The copy above advanced actual_length to 8. It restarts at zero because the control handler
    // reports the size of its answer in the same field.
    p->actual_length = 0;
    unsigned len = (s->setup_buf[7] << 8) | s->setup_buf[6];
    if (len > sizeof(s->data_buf)) {
        fprintf(stderr, "usb_generic_handle_packet: ctrl buffer too small (%u > %zu)\n", len, sizeof(s->data_buf));
        p->status = USB_RET_STALL;
        return;
    }
    // Only a length that passed the check gets here. The data stage copies between setup_index and
    // setup_len, so this bound keeps it within data_buf.
    s->setup_len = (int)len;
    int request = setup_request(s);
    if (s->setup_buf[0] & USB_DIR_IN) {
        usb_pcap_ctrl(p, true);
        usb_device_handle_control(s, p, request, setup_value(s), setup_index(s), s->setup_len, s->data_buf);
        // Marks that the setup stage itself is pending, so that usb_generic_async_ctrl_complete
        // knows to go on to the data stage.
        if (p->status == USB_RET_ASYNC) {
            s->setup_state = SETUP_STATE_SETUP;
        }
        if (p->status != USB_RET_SUCCESS) {
            return;
        }
        // A short answer shrinks the data stage: if the host asks for 255 bytes and the device
        // gives 18, setup_len becomes 18. A longer answer never raises it.
        if (p->actual_length < s->setup_len) {
            s->setup_len = p->actual_length;
        }
        s->setup_state = SETUP_STATE_DATA;
    } else {
        // Without data there is no data stage to wait for, so the next IN packet is already the
        // status stage that runs the request.
        s->setup_state = s->setup_len == 0 ? SETUP_STATE_ACK : SETUP_STATE_DATA;
    }
    // The host sent 8 setup bytes, and that is what this packet reports, whatever length the
    // handler left for the answer.
    p->actual_length = 8;
}

// An IN packet either carries answer data or is the status stage of a host-to-device request,
// depending on setup_state and on the direction bit in setup_buf.
void do_token_in(USBDevice *s, USBPacket *p)
{
    assert(p->ep->nr == 0);
    int request = setup_request(s);
    switch (s->setup_state) {
    case SETUP_STATE_ACK:
        if (!(s->setup_buf[0] & USB_DIR_IN)) {
            usb_pcap_ctrl(p, true);
            usb_device_handle_control(s, p, request, setup_value(s), setup_index(s), s->setup_len, s->data_buf);
            // setup_state stays at ACK while the device works; usb_generic_async_ctrl_complete
            // uses that to finish the status stage.
            if (p->status == USB_RET_ASYNC) {
                return;
            }
            s->setup_state = SETUP_STATE_IDLE;
            p->actual_length = 0;
            usb_pcap_ctrl(p, false);
        }
        break;
    case SETUP_STATE_DATA:
        if (s->setup_buf[0] & USB_DIR_IN) {
            // Hands out the answer in pieces no larger than the packet. With 18 bytes and 8-byte
            // packets the pieces are 8, 8 and 2; then setup_index reaches setup_len and the state
            // moves to ACK.
            int len = s->setup_len - s->setup_index;
            if (len > (int)p->iov.size) {
                len = (int)p->iov.size;
            }
            usb_packet_copy(p, s->data_buf + s->setup_index, (size_t)len);
            s->setup_index += len;
            if (s->setup_index >= s->setup_len) {
                s->setup_state = SETUP_STATE_ACK;
            }
            return;
        }
        // An IN packet during the data stage of a host-to-device request goes the wrong way, so
        // the transfer is dropped and stalled.
        s->setup_state = SETUP_STATE_IDLE;
        p->status = USB_RET_STALL;
        usb_pcap_ctrl(p, false);
        break;
    default:
        p->status = USB_RET_STALL;
    }
}

// Mirror of do_token_in: collects host data into data_buf, or takes the status stage that ends a
// device-to-host request. No handler is called here, since such a request already ran at setup.
void do_token_out(USBDevice *s, USBPacket *p)
{
    assert(p->ep->nr == 0);
    switch (s->setup_state) {
    case SETUP_STATE_ACK:
        if (s->setup_buf[0] & USB_DIR_IN) {
            s->setup_state = SETUP_STATE_IDLE;
            usb_pcap_ctrl(p, false);
        }
        // An extra OUT packet after a host-to-device request is ignored.
        break;
    case SETUP_STATE_DATA:
        if (!(s->setup_buf[0] & USB_DIR_IN)) {
            int len = s->setup_len - s->setup_index;
            if (len > (int)p->iov.size) {
                len = (int)p->iov.size;
            }
            usb_packet_copy(p, s->data_buf + s->setup_index, (size_t)len);
            s->setup_index += len;
            if (s->setup_index >= s->setup_len) {
                s->setup_state = SETUP_STATE_ACK;
            }
            return;
        }
        s->setup_state = SETUP_STATE_IDLE;
        p->status = USB_RET_STALL;
        usb_pcap_ctrl(p, false);
        break;
    default:
        p->status = USB_RET_STALL;
    }
}

// Runs a whole control transfer in one packet, with the setup bytes packed into p->parameter,
// lowest byte first. 0x0012000001000680 unpacks to 80 06 00 01 00 00 12 00: request 0x8006, value
// 0x0100, index 0, length 18.
void do_parameter(USBDevice *s, USBPacket *p)
{
    for (int i = 0; i < 8; i++) {
        s->setup_buf[i] = (uint8_t)(p->parameter >> (i * 8));
    }
    s->setup_state = SETUP_STATE_PARAM;
    s->setup_index = 0;
    unsigned len = (s->setup_buf[7] << 8) | s->setup_buf[6];
    if (len > sizeof(s->data_buf)) {
        fprintf(stderr, "usb_generic_handle_packet: ctrl buffer too small (%u > %zu)\n", len, sizeof(s->data_buf));
        p->status = USB_RET_STALL;
        return;
    }
    // The data stage is copied in one go, so the packet's buffers must hold the full length.
    // usb_packet_copy would otherwise fail its assertion on a length chosen by the guest.
    if ((p->pid == USB_TOKEN_IN || p->pid == USB_TOKEN_OUT) && len > p->iov.size) {
        yavo_log_mask(LOG_GUEST_ERROR, "xhci: setup state param length %u > iov size %zu\n", len, p->iov.size);
        p->status = USB_RET_STALL;
        return;
    }
    s->setup_len = (int)len;
    // Host data has to be in data_buf before the handler runs, since there is no later stage to
    // bring it.
    if (p->pid == USB_TOKEN_OUT) {
        usb_packet_copy(p, s->data_buf, (size_t)s->setup_len);
    }
    int request = setup_request(s);
    usb_pcap_ctrl(p, true);
    usb_device_handle_control(s, p, request, setup_value(s), setup_index(s), s->setup_len, s->data_buf);
    if (p->status == USB_RET_ASYNC) {
        return;
    }
    if (p->actual_length < s->setup_len) {
        s->setup_len = p->actual_length;
    }
    if (p->pid == USB_TOKEN_IN) {
        // usb_packet_copy writes at offset actual_length, which now holds the answer's size.
        // Without the reset the data would start behind its proper place or trip the bounds
        // assertion.
        p->actual_length = 0;
        usb_packet_copy(p, s->data_buf, (size_t)s->setup_len);
    }
    usb_pcap_ctrl(p, false);
}

// Gives one packet to the device and leaves the outcome in p->status. Endpoint 0 goes through the
// control state machine, or through do_parameter when a nonzero parameter is present; other
// endpoints go straight to the data handler.
void usb_process_one(USBPacket *p)
{
    USBDevice *dev = p->ep->dev;
    // A packet answered with NAK keeps that status until it is retried. It is read before the
    // status is cleared, so that the retry is not captured a second time.
    bool nak = p->status == USB_RET_NAK;
    p->status = USB_RET_SUCCESS;
    if (p->ep->nr == 0) {
        if (p->parameter) {
            do_parameter(dev, p);
            return;
        }
        switch (p->pid) {
        case USB_TOKEN_SETUP:
            do_token_setup(dev, p);
            break;
        case USB_TOKEN_IN:
            do_token_in(dev, p);
            break;
        case USB_TOKEN_OUT:
            do_token_out(dev, p);
            break;
        default:
            p->status = USB_RET_STALL;
        }
    } else {
        if (!nak) {
            usb_pcap_data(p, true);
        }
        usb_device_handle_data(dev, p);
    }
}

// Retires a packet that is in the endpoint's queue. Packets without a stream must finish in order,
// hence the head check; stream packets may overtake each other.
void usb_packet_complete_one(USBDevice *dev, USBPacket *p)
{
    USBEndpoint *ep = p->ep;
    assert(p->stream || ep->queue.first == p);
    assert(p->status != USB_RET_ASYNC && p->status != USB_RET_NAK);
    // An error, or a short transfer the controller declared unacceptable, halts the endpoint.
    // usb_packet_complete then returns the packets behind it instead of running them.
    if (p->status != USB_RET_SUCCESS || (p->short_not_ok && (size_t)p->actual_length < p->iov.size)) {
        ep->halted = true;
    }
    usb_pcap_data(p, false);
    usb_packet_set_state(p, USB_PACKET_COMPLETE);
    // State and queue are settled before the callback, so the controller may set up and submit the
    // same packet again from inside it.
    queue_remove(ep, p);
    dev->port->ops->complete(dev->port, p);
}

}  // namespace

const char *usb_packet_state_name(USBPacketState state)
{
    static const char *const name[] = {"undef", "setup", "queued", "async", "complete", "canceled"};
    // The cast turns negative values into large ones, so they too give INVALID. The bound must
    // match the number of names.
    return (unsigned)state < 6 ? name[state] : "INVALID";
}

void usb_packet_init(USBPacket *p)
{
    yavo_iovec_init(&p->iov, 1);
    p->initialised = true;
}

bool usb_packet_is_inflight(USBPacket *p)
{
    return p->state == USB_PACKET_QUEUED || p->state == USB_PACKET_ASYNC;
}

// Prepares a packet for a new submission, and may be repeated on the same packet once it is no
// longer in flight. Buffers from the previous use are dropped, so usb_packet_addbuf comes after
// this call, as does setting parameter, which is zeroed here.
void usb_packet_setup(USBPacket *p, int pid, USBEndpoint *ep, unsigned int stream, uint64_t id, bool short_not_ok,
                      bool int_req)
{
    assert(!usb_packet_is_inflight(p));
    assert(p->initialised);
    p->id = id;
    p->pid = pid;
    p->ep = ep;
    p->stream = stream;
    p->status = USB_RET_SUCCESS;
    p->actual_length = 0;
    p->parameter = 0;
    p->short_not_ok = short_not_ok;
    p->int_req = int_req;
    yavo_iovec_reset(&p->iov);
    usb_packet_set_state(p, USB_PACKET_SETUP);
}

void usb_packet_addbuf(USBPacket *p, void *ptr, size_t len)
{
    yavo_iovec_add(&p->iov, ptr, len);
}

// Moves bytes between the device's memory at ptr and the packet's buffers; the pid decides the
// direction. Each call continues at actual_length and advances it, so successive calls stream
// through the buffers. Exceeding their total size is a caller error and asserts.
void usb_packet_copy(USBPacket *p, void *ptr, size_t bytes)
{
    assert(p->actual_length >= 0);
    assert((size_t)p->actual_length + bytes <= p->iov.size);
    switch (p->pid) {
    case USB_TOKEN_SETUP:
    case USB_TOKEN_OUT:
        iov_to_buf(p->iov.iov, (unsigned)p->iov.niov, (size_t)p->actual_length, ptr, bytes);
        break;
    case USB_TOKEN_IN:
        iov_from_buf(p->iov.iov, (unsigned)p->iov.niov, (size_t)p->actual_length, ptr, bytes);
        break;
    default:
        fprintf(stderr, "%s: invalid pid: %x\n", "usb_packet_copy", p->pid);
        abort();
    }
    p->actual_length += (int32_t)bytes;
}

// Advances like usb_packet_copy but without device data. For IN the skipped range is zeroed, so
// the guest does not read stale buffer contents as transferred data.
void usb_packet_skip(USBPacket *p, size_t bytes)
{
    assert(p->actual_length >= 0);
    assert((size_t)p->actual_length + bytes <= p->iov.size);
    if (p->pid == USB_TOKEN_IN) {
        iov_memset(p->iov.iov, (unsigned)p->iov.niov, (size_t)p->actual_length, 0, bytes);
    }
    p->actual_length += (int32_t)bytes;
}

size_t usb_packet_size(USBPacket *p)
{
    return p->iov.size;
}

void usb_packet_cleanup(USBPacket *p)
{
    assert(!usb_packet_is_inflight(p));
    if (p->initialised) {
        yavo_iovec_destroy(&p->iov);
        p->initialised = false;
    }
}

// Submits a packet that usb_packet_setup has prepared. On return, status ASYNC means the packet is
// queued and will be finished by the port's complete callback; NAK leaves it in the setup state,
// so it can be submitted again as is; any other status is final.
void usb_handle_packet(USBDevice *dev, USBPacket *p)
{
    if (!dev) {
        p->status = USB_RET_NODEV;
        return;
    }
    assert(dev == p->ep->dev);
    assert(dev->state == USB_STATE_DEFAULT);
    usb_packet_state_check(p, USB_PACKET_SETUP);
    assert(p->ep != nullptr);

    // A new submission ends the halt. The controller must have taken back all earlier packets
    // first.
    if (p->ep->halted) {
        assert(p->ep->queue.first == nullptr);
        p->ep->halted = false;
    }
    // Normally one packet per endpoint is with the device at a time. Pipelined endpoints and
    // stream packets reach the device even while others are pending.
    if (p->ep->queue.first == nullptr || p->ep->pipeline || p->stream) {
        usb_process_one(p);
        if (p->status == USB_RET_ASYNC) {
            assert(p->ep->type != USB_ENDPOINT_XFER_ISOC);
            assert(p->ep->type != USB_ENDPOINT_XFER_INT || (dev->flags & (1u << USB_DEV_FLAG_IS_HOST)));
            usb_packet_set_state(p, USB_PACKET_ASYNC);
            queue_append(p->ep, p);
        } else if (p->status == USB_RET_ADD_TO_QUEUE) {
            usb_packet_set_state(p, USB_PACKET_QUEUED);
            queue_append(p->ep, p);
            p->status = USB_RET_ASYNC;
        } else {
            if (p->status != USB_RET_NAK) {
                usb_pcap_data(p, false);
                usb_packet_set_state(p, USB_PACKET_COMPLETE);
            }
        }
    } else {
        usb_packet_set_state(p, USB_PACKET_QUEUED);
        queue_append(p->ep, p);
        p->status = USB_RET_ASYNC;
    }
}

// Called when the device finishes a packet it had answered with ASYNC. It then works through the
// queue until the endpoint is empty or a packet is again pending with the device.
void usb_packet_complete(USBDevice *dev, USBPacket *p)
{
    // Kept aside because the callback may already reuse p.
    USBEndpoint *ep = p->ep;
    usb_packet_state_check(p, USB_PACKET_ASYNC);
    usb_packet_complete_one(dev, p);
    while (ep->queue.first) {
        p = ep->queue.first;
        if (ep->halted) {
            // A halted endpoint hands its queue back to the controller.
            p->status = USB_RET_REMOVE_FROM_QUEUE;
            // Nothing here unlinks the packet: the callback must do it, for instance with
            // usb_cancel_packet, because the loop looks at the head again.
            dev->port->ops->complete(dev->port, p);
            continue;
        }
        // On a pipelined endpoint the next packet is already with the device, which will complete
        // it by its own call.
        if (p->state == USB_PACKET_ASYNC) {
            break;
        }
        usb_packet_state_check(p, USB_PACKET_QUEUED);
        usb_process_one(p);
        if (p->status == USB_RET_ASYNC) {
            usb_packet_set_state(p, USB_PACKET_ASYNC);
            break;
        }
        usb_packet_complete_one(ep->dev, p);
    }
}

void usb_cancel_packet(USBPacket *p)
{
    // Read before the state is overwritten. Only a packet pending with the device needs the
    // device's cancel handler; a merely queued one is just unlinked.
    bool callback = p->state == USB_PACKET_ASYNC;
    assert(usb_packet_is_inflight(p));
    usb_packet_set_state(p, USB_PACKET_CANCELED);
    queue_remove(p->ep, p);
    if (callback) {
        usb_device_cancel_packet(p->ep->dev, p);
    }
}

// Finishes a control request the device had answered with ASYNC, doing the steps the synchronous
// path skipped. setup_state tells which stage was waiting. An error resets it to idle, so the
// switch does nothing and the packet completes with its error.
void usb_generic_async_ctrl_complete(USBDevice *s, USBPacket *p)
{
    if (p->status < 0) {
        s->setup_state = SETUP_STATE_IDLE;
        usb_pcap_ctrl(p, false);
    }
    switch (s->setup_state) {
    case SETUP_STATE_SETUP:
        if (p->actual_length < s->setup_len) {
            s->setup_len = p->actual_length;
        }
        s->setup_state = SETUP_STATE_DATA;
        p->actual_length = 8;
        break;
    case SETUP_STATE_ACK:
        s->setup_state = SETUP_STATE_IDLE;
        p->actual_length = 0;
        usb_pcap_ctrl(p, false);
        break;
    case SETUP_STATE_PARAM:
        if (p->actual_length < s->setup_len) {
            s->setup_len = p->actual_length;
        }
        if (p->pid == USB_TOKEN_IN) {
            p->actual_length = 0;
            usb_packet_copy(p, s->data_buf, (size_t)s->setup_len);
        }
        usb_pcap_ctrl(p, false);
        break;
    default:
        break;
    }
    usb_packet_complete(s, p);
}

// ---------------------------------------------------------------------------
// Endpoints

USBEndpoint *usb_ep_get(USBDevice *dev, int pid, int ep)
{
    if (ep == 0) {
        return &dev->ep_ctl;
    }
    assert(pid == USB_TOKEN_IN || pid == USB_TOKEN_OUT);
    assert(ep > 0 && ep <= USB_MAX_ENDPOINTS);
    return pid == USB_TOKEN_IN ? &dev->ep_in[ep - 1] : &dev->ep_out[ep - 1];
}

uint8_t usb_ep_get_type(USBDevice *dev, int pid, int ep)
{
    return usb_ep_get(dev, pid, ep)->type;
}

void usb_ep_set_type(USBDevice *dev, int pid, int ep, uint8_t type)
{
    usb_ep_get(dev, pid, ep)->type = type;
}

void usb_ep_set_ifnum(USBDevice *dev, int pid, int ep, uint8_t ifnum)
{
    usb_ep_get(dev, pid, ep)->ifnum = ifnum;
}

// Decodes the descriptor's packet size field: the low 11 bits are the size, the next two the extra
// transactions per microframe. 0x1400 gives 1024 with 2 extra, hence 3072.
void usb_ep_set_max_packet_size(USBDevice *dev, int pid, int ep, uint16_t raw)
{
    int size = raw & 0x7ff;
    int microframes = (raw >> 11) & 3;
    if (microframes == 1) {
        size *= 2;
    } else if (microframes == 2) {
        size *= 3;
    }
    usb_ep_get(dev, pid, ep)->max_packet_size = size;
}

// The low five bits are an exponent: 4 means 16 streams, while 0 means none rather than one.
void usb_ep_set_max_streams(USBDevice *dev, int pid, int ep, uint8_t raw)
{
    int n = raw & 0x1f;
    usb_ep_get(dev, pid, ep)->max_streams = n ? 1 << n : 0;
}

void usb_ep_set_halted(USBDevice *dev, int pid, int ep, bool halted)
{
    usb_ep_get(dev, pid, ep)->halted = halted;
}

USBPacket *usb_ep_find_packet_by_id(USBDevice *dev, int pid, int ep, uint64_t id)
{
    for (USBPacket *p = usb_ep_get(dev, pid, ep)->queue.first; p; p = p->q_next) {
        if (p->id == id) {
            return p;
        }
    }
    return nullptr;
}

// Restores endpoint numbers, directions and default attributes, with all endpoints but the control
// one marked invalid until configured. The packet queues are left alone; usb_ep_init empties those
// too.
void usb_ep_reset(USBDevice *dev)
{
    dev->ep_ctl.nr = 0;
    dev->ep_ctl.type = USB_ENDPOINT_XFER_CONTROL;
    dev->ep_ctl.ifnum = 0;
    dev->ep_ctl.max_packet_size = 64;
    dev->ep_ctl.max_streams = 0;
    dev->ep_ctl.dev = dev;
    dev->ep_ctl.pipeline = false;
    for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
        USBEndpoint *eps[2] = {&dev->ep_in[ep], &dev->ep_out[ep]};
        for (int d = 0; d < 2; d++) {
            eps[d]->nr = (uint8_t)(ep + 1);
            eps[d]->pid = d == 0 ? USB_TOKEN_IN : USB_TOKEN_OUT;
            eps[d]->type = USB_ENDPOINT_XFER_INVALID;
            eps[d]->ifnum = USB_INTERFACE_INVALID;
            eps[d]->max_packet_size = 0;
            eps[d]->max_streams = 0;
            eps[d]->dev = dev;
            eps[d]->pipeline = false;
        }
    }
}

void usb_ep_init(USBDevice *dev)
{
    usb_ep_reset(dev);
    dev->ep_ctl.queue = {};
    for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
        dev->ep_in[ep].queue = {};
        dev->ep_out[ep].queue = {};
    }
}

void usb_ep_dump(USBDevice *dev)
{
    static const char *const tname[] = {"control", "isoc", "bulk", "int"};
    fprintf(stderr, "Device \"%s\", config %d\n", dev->product_desc, dev->configuration);
    for (int ifnum = 0; ifnum < 16; ifnum++) {
        bool first = true;
        for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
            USBEndpoint *eps[2] = {&dev->ep_in[ep], &dev->ep_out[ep]};
            for (int d = 0; d < 2; d++) {
                if (eps[d]->type != USB_ENDPOINT_XFER_INVALID && eps[d]->ifnum == ifnum) {
                    // The heading waits for the first matching endpoint, so interfaces without
                    // endpoints are not printed.
                    if (first) {
                        first = false;
                        fprintf(stderr, "  Interface %d, alternative %d\n", ifnum, dev->altsetting[ifnum]);
                    }
                    fprintf(stderr, "    Endpoint %d, %s, %s, %d max\n", ep, d == 0 ? "IN" : "OUT",
                            tname[eps[d]->type & 3], eps[d]->max_packet_size);
                }
            }
        }
    }
    fprintf(stderr, "--\n");
}

// ---------------------------------------------------------------------------
// Devices

void usb_device_reset(USBDevice *dev)
{
    if (dev == nullptr || !dev->attached) {
        return;
    }
    usb_device_handle_reset(dev);
    dev->remote_wakeup = 0;
    dev->addr = 0;
    dev->state = USB_STATE_DEFAULT;
}

void usb_wakeup(USBEndpoint *ep, unsigned int stream)
{
    USBDevice *dev = ep->dev;
    // Wakeups raised before the machine is ready are dropped.
    if (!phase_check(PHASE_MACHINE_READY)) {
        return;
    }
    // Waking the port depends on the host having enabled remote wakeup. The endpoint notice below
    // does not; it tells the controller that this endpoint may have something to transfer.
    if (dev->remote_wakeup && dev->port && dev->port->ops->wakeup) {
        dev->port->ops->wakeup(dev->port);
    }
    USBBus *bus = usb_bus_from_device(dev);
    if (bus->ops && bus->ops->wakeup_endpoint) {
        bus->ops->wakeup_endpoint(bus, ep, stream);
    }
}

// Finds the device that answers to addr at this port. Detached devices and those not yet reset are
// passed over; if the attached device has another address, its own lookup decides, and the result
// may be null.
USBDevice *usb_find_device(USBPort *port, uint8_t addr)
{
    USBDevice *dev = port->dev;
    if (dev == nullptr || !dev->attached || dev->state != USB_STATE_DEFAULT) {
        return nullptr;
    }
    if (dev->addr == addr) {
        return dev;
    }
    return usb_device_find_device(dev, addr);
}

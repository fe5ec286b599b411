// "virtio-serial-device": byte channels (ports) between guest and host with
// the multiport control channel; its bus "virtio-serial-bus" carries the
// port devices "virtserialport" (throttles the guest when the character
// device is full) and "virtconsole" (drops what it cannot take).
// "virtio-serial-pci" is its PCI proxy.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "chardev/char.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/virtio/virtio-bus.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio-vmstate.h"
#include "hw/virtio/virtio.h"
#include "migration/yavo-file.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "yapi/yapi-events-char.h"

// Moves bytes between character devices and a guest's virtqueues, with an input and an output
// queue per port plus a control pair. Guest output enters at handle_output and passes through
// do_flush_queued_data to the port class's have_data hook; a throttled port stops there until a
// bottom half resumes it. Host input runs from chr_read through virtio_serial_write into guest
// buffers, provided both sides are connected. The connection flags, the throttle flag and the held
// element are shared by the data path, control channel, reset and migration. The device must be
// realized before its ports, and a port's realize settles its id before plug binds queues by that
// id.
#define TYPE_VIRTIO_SERIAL "virtio-serial-device"
#define TYPE_VIRTIO_SERIAL_BUS "virtio-serial-bus"
#define TYPE_VIRTIO_SERIAL_PORT "virtio-serial-port"
#define TYPE_VIRTIO_CONSOLE_SERIAL_PORT "virtserialport"
#define TYPE_VIRTIO_CONSOLE "virtconsole"

// Bit numbers, not masks: get_features shifts 1 by them, so MULTIPORT becomes the mask 2.
enum {
    VIRTIO_CONSOLE_F_SIZE = 0,
    VIRTIO_CONSOLE_F_MULTIPORT = 1,
    VIRTIO_CONSOLE_F_EMERG_WRITE = 2,
};

// Event codes carried at offset 4 of a control message. The guest's DEVICE_READY and PORT_READY
// are handled here, the host sends PORT_ADD, PORT_REMOVE, CONSOLE_PORT and PORT_NAME, and
// PORT_OPEN travels both ways.
enum {
    VIRTIO_CONSOLE_DEVICE_READY = 0,
    VIRTIO_CONSOLE_PORT_ADD = 1,
    VIRTIO_CONSOLE_PORT_REMOVE = 2,
    VIRTIO_CONSOLE_PORT_READY = 3,
    VIRTIO_CONSOLE_CONSOLE_PORT = 4,
    VIRTIO_CONSOLE_RESIZE = 5,
    VIRTIO_CONSOLE_PORT_OPEN = 6,
    VIRTIO_CONSOLE_PORT_NAME = 7,
};

// A device with n ports creates 2n + 2 queues, the extra two being the control pair. With a queue
// limit of 1024 this gives 511 ports, and 2 * 511 + 2 = 1024.
#define VIRTIO_QUEUE_MAX_PORTS (VIRTIO_QUEUE_MAX / 2 - 1)

typedef struct VirtIOSerial VirtIOSerial;
typedef struct VirtIOSerialPort VirtIOSerialPort;

typedef struct VirtIOSerialBus {
    // Must stay the first member: port realize casts dev->parent_bus straight to this struct to
    // find vser.
    BusState ybus;
    VirtIOSerial *vser;
    uint32_t max_nr_ports;
} VirtIOSerialBus;

struct VirtIOSerialPort {
    DeviceState dev;
    VirtIOSerialPort *next;  // in the device's list, plug order
    VirtIOSerial *vser;
    // Borrowed from the device's ivqs and ovqs at plug time; the port does not free them.
    VirtQueue *ivq, *ovq;
    char *name;
    // 0xffffffff means no number was chosen; realize then replaces it with a free id.
    uint32_t id;
    // Output element taken from ovq but not yet given back to the guest. The port owns it, and
    // iov_idx and iov_offset have meaning only while it is set.
    VirtQueueElement *elem;
    uint32_t iov_idx;
    uint64_t iov_offset;
    // Runs flush_queued_data after throttling ends, so the unthrottling caller does not re-enter
    // the data path itself.
    YAVOBH *bh;
    // Set by the guest's PORT_OPEN message, or by set_status when multiport was not negotiated.
    bool guest_connected;
    bool host_connected;
    bool throttled;
    // Console ports.
    CharFrontend chr;
    // GLib source id of the pending "writable again" watch, 0 when there is none.
    guint watch;
};

// The realize and unrealize hooks here are separate from those in DeviceClass, which the base port
// type fills with wrappers that do the bus bookkeeping and then call these.
typedef struct VirtIOSerialPortClass {
    DeviceClass parent_class;
    bool is_console;
    void (*realize)(DeviceState *dev, Error **errp);
    void (*unrealize)(DeviceState *dev);
    void (*set_guest_connected)(VirtIOSerialPort *port, int guest_connected);
    void (*enable_backend)(VirtIOSerialPort *port, bool enable);
    void (*guest_ready)(VirtIOSerialPort *port);
    void (*guest_writable)(VirtIOSerialPort *port);
    // Returns how many bytes were taken. The count is used when the hook throttled the port;
    // otherwise the whole buffer counts as consumed.
    ssize_t (*have_data)(VirtIOSerialPort *port, const uint8_t *buf, ssize_t len);
} VirtIOSerialPortClass;

struct VirtIOSerial {
    VirtIODevice parent_obj;
    VirtQueue *c_ivq, *c_ovq;
    // Arrays indexed by port id, with max_ports entries.
    VirtQueue **ivqs, **ovqs;
    VirtIOSerialBus bus;
    VirtIOSerialPort *ports;
    VirtIOSerial *next_dev;
    // One bit per port id: id 37 is bit 5 of word 1. Bit 0 is set from the start to reserve id 0
    // for a console.
    uint32_t *ports_map;
    uint32_t max_ports;
    bool bus_init;
};

#define VIRTIO_SERIAL(obj) OBJECT_CHECK(VirtIOSerial, (obj), TYPE_VIRTIO_SERIAL)
#define VIRTIO_SERIAL_PORT(obj) OBJECT_CHECK(VirtIOSerialPort, (obj), TYPE_VIRTIO_SERIAL_PORT)
#define VIRTIO_SERIAL_PORT_GET_CLASS(obj) \
    OBJECT_GET_CLASS(VirtIOSerialPortClass, (obj), TYPE_VIRTIO_SERIAL_PORT)
#define VIRTIO_SERIAL_PORT_CLASS(klass) \
    OBJECT_CLASS_CHECK(VirtIOSerialPortClass, (klass), TYPE_VIRTIO_SERIAL_PORT)

// Head of the list of realized devices, linked by next_dev, so that port names can be checked
// across devices.
static VirtIOSerial *vserdevices;

static VirtIOSerialPort *find_port_by_id(VirtIOSerial *vser, uint32_t id)
{
    // The "unassigned" id matches no port, so a new port without a number passes the duplicate
    // check in realize.
    if (id == 0xffffffff) return nullptr;
    for (VirtIOSerialPort *p = vser->ports; p; p = p->next) {
        if (p->id == id) return p;
    }
    return nullptr;
}

// Queue callbacks receive just the queue, so this maps it back to its port. The result is null for
// a queue whose port id has nothing plugged.
static VirtIOSerialPort *find_port_by_vq(VirtIOSerial *vser, VirtQueue *vq)
{
    for (VirtIOSerialPort *p = vser->ports; p; p = p->next) {
        if (p->ivq == vq || p->ovq == vq) return p;
    }
    return nullptr;
}

// A port being realized is not yet in its device's list, so it cannot collide with its own name.
static bool find_port_by_name(const char *name)
{
    for (VirtIOSerial *v = vserdevices; v; v = v->next_dev) {
        for (VirtIOSerialPort *p = v->ports; p; p = p->next) {
            if (p->name && !strcmp(p->name, name)) return true;
        }
    }
    return false;
}

static bool use_multiport(VirtIOSerial *vser)
{
    return virtio_vdev_has_feature(&vser->parent_obj, VIRTIO_CONSOLE_F_MULTIPORT);
}

// Spreads buf over as many guest buffers as needed and returns the bytes stored, which is less
// than size when the guest runs out of buffers. For example, 100 bytes into two 40-byte buffers
// returns 80.
static size_t write_to_port(VirtIOSerialPort *port, const uint8_t *buf, size_t size)
{
    VirtQueue *vq = port->ivq;
    size_t offset = 0;
    if (!virtio_queue_ready(vq)) return 0;
    while (offset < size) {
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
        if (!elem) break;
        size_t len = iov_from_buf(elem->in_sg, elem->in_num, 0, buf + offset, size - offset);
        offset += len;
        // The used length tells the guest how much of the buffer was filled.
        virtqueue_push(vq, elem, (unsigned)len);
        g_free(elem);
    }
    virtio_notify(&port->vser->parent_obj, vq);
    return offset;
}

// Hands the queued elements back with length 0 and their data unread, so the guest gets its
// buffers back instead of waiting on a port that will not consume them.
static void discard_vq_data(VirtQueue *vq, VirtIODevice *vdev)
{
    if (!virtio_queue_ready(vq)) return;
    VirtQueueElement *elem;
    while ((elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement))))) {
        virtqueue_push(vq, elem, 0);
        g_free(elem);
    }
    virtio_notify(vdev, vq);
}

static void discard_throttle_data(VirtIOSerialPort *port)
{
    if (port->elem) {
        // The element is detached rather than pushed, so it is not reported to the guest as used.
        // Clearing port->elem also tells a flush loop further up the stack that its element is
        // gone.
        virtqueue_detach_element(port->ovq, port->elem, 0);
        g_free(port->elem);
        port->elem = nullptr;
    }
}

// Feeds guest output to have_data one segment at a time until the queue is empty or the port
// throttles. The element and position stay in the port across calls, so a later call resumes at
// the first byte not taken.
static void do_flush_queued_data(VirtIOSerialPort *port, VirtQueue *vq, VirtIODevice *vdev)
{
    VirtIOSerialPortClass *vsc = VIRTIO_SERIAL_PORT_GET_CLASS(port);
    assert(port);
    assert(virtio_queue_ready(vq));
    while (!port->throttled) {
        // A held element from an earlier throttled run is finished before a new one is popped,
        // which keeps the bytes in order.
        if (!port->elem) {
            port->elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
            if (!port->elem) break;
            port->iov_idx = 0;
            port->iov_offset = 0;
        }
        for (unsigned i = port->iov_idx; i < port->elem->out_num; i++) {
            // iov_offset is nonzero just for the segment where the last run stopped; with 100
            // bytes in it and 30 taken, 70 remain.
            size_t buf_size = port->elem->out_sg[i].iov_len - port->iov_offset;
            ssize_t ret = vsc->have_data(
                port, static_cast<uint8_t *>(port->elem->out_sg[i].iov_base) + port->iov_offset,
                (ssize_t)buf_size);
            // have_data may lead to virtio_serial_close, which frees the element, so the check
            // must come before the loop touches port->elem again.
            if (!port->elem) break;  // closed meanwhile
            // Records the stopping point. The offset is added to, not set, because the same
            // segment can be interrupted more than once: 30 taken, then 20 more, gives 50.
            if (port->throttled) {
                port->iov_idx = i;
                if (ret > 0) port->iov_offset += (uint64_t)ret;
                break;
            }
            port->iov_offset = 0;
        }
        // Leaves the element in the port, unreturned, since part of it is still to be delivered.
        if (port->throttled) break;
        if (port->elem) {
            // Length 0 because the device wrote nothing into an output buffer.
            virtqueue_push(vq, port->elem, 0);
            g_free(port->elem);
            port->elem = nullptr;
        }
    }
    virtio_notify(vdev, vq);
}

static void flush_queued_data(VirtIOSerialPort *port)
{
    assert(port);
    // The bottom half can run when the driver has not set up the queue; returning here keeps the
    // assertion in do_flush_queued_data from firing.
    if (!virtio_queue_ready(port->ovq)) return;
    do_flush_queued_data(port, port->ovq, &port->vser->parent_obj);
}

// Sends one message in one guest buffer and returns 0 if the queue is not ready or has no buffer.
// There is no retry, so such a message is dropped.
static size_t send_control_msg(VirtIOSerial *vser, const void *buf, size_t len)
{
    VirtQueue *vq = vser->c_ivq;
    if (!virtio_queue_ready(vq)) return 0;
    auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
    if (!elem) return 0;
    size_t n = iov_from_buf(elem->in_sg, elem->in_num, 0, buf, len);
    virtqueue_push(vq, elem, (unsigned)n);
    virtio_notify(&vser->parent_obj, vq);
    g_free(elem);
    return len;
}

// Builds the 8-byte message: port id at 0, event at 4, value at 6, written by the virtio helpers
// in the byte order the device uses.
static size_t send_control_event(VirtIOSerial *vser, uint32_t port_id, uint16_t event, uint16_t value)
{
    VirtIODevice *vdev = &vser->parent_obj;
    uint8_t cpkt[8];
    virtio_stl_p(vdev, cpkt, port_id);
    virtio_stw_p(vdev, cpkt + 4, event);
    virtio_stw_p(vdev, cpkt + 6, value);
    return send_control_msg(vser, cpkt, sizeof cpkt);
}

// --- port API ---

static int virtio_serial_open(VirtIOSerialPort *port)
{
    // Repeated opens are ignored, so the guest does not get a second PORT_OPEN for the same state.
    if (port->host_connected) return 0;
    port->host_connected = true;
    send_control_event(port->vser, port->id, VIRTIO_CONSOLE_PORT_OPEN, 1);
    return 0;
}

// Output the host has not consumed is dropped. Throttling is cleared as well, because otherwise
// the port would stay blocked after a reopen with no watch left to release it.
static int virtio_serial_close(VirtIOSerialPort *port)
{
    port->host_connected = false;
    port->throttled = false;
    discard_throttle_data(port);
    discard_vq_data(port->ovq, &port->vser->parent_obj);
    send_control_event(port->vser, port->id, VIRTIO_CONSOLE_PORT_OPEN, 0);
    return 0;
}

// Returns 0 unless both ends are open, so input arriving before the guest opens the port is not
// queued for it.
static ssize_t virtio_serial_write(VirtIOSerialPort *port, const uint8_t *buf, size_t size)
{
    if (!port || !port->host_connected || !port->guest_connected) return 0;
    return (ssize_t)write_to_port(port, buf, size);
}

// Tells the character device how many bytes it may deliver now. It is 0 until the driver is
// running and has posted buffers.
static size_t virtio_serial_guest_ready(VirtIOSerialPort *port)
{
    VirtIODevice *vdev = &port->vser->parent_obj;
    VirtQueue *vq = port->ivq;
    if (!virtio_queue_ready(vq) || !(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK) ||
        virtio_queue_empty(vq)) {
        return 0;
    }
    // Without multiport the guest has no way to announce an open, so the check applies to
    // multiport alone.
    if (use_multiport(port->vser) && !port->guest_connected) return 0;
    unsigned bytes;
    // Counting may stop once 4096 bytes are found, which bounds the walk over the guest's
    // descriptors.
    virtqueue_get_avail_bytes(vq, &bytes, nullptr, 4096, 0);
    return bytes;
}

static void virtio_serial_throttle_port(VirtIOSerialPort *port, bool throttle)
{
    if (!port) return;
    port->throttled = throttle;
    // Releasing the throttle schedules the flush instead of calling it, since callers may be
    // inside a character device callback or a migration load.
    if (!throttle) yavo_bh_schedule(port->bh);
}

// --- control channel ---

static void handle_control_message(VirtIOSerial *vser, const uint8_t *buf, size_t len)
{
    VirtIODevice *vdev = &vser->parent_obj;
    // A shorter message cannot hold the id, event and value fields.
    if (len < 8) return;
    uint32_t id = virtio_ldl_p(vdev, buf);
    uint16_t event = virtio_lduw_p(vdev, buf + 4);
    uint16_t value = virtio_lduw_p(vdev, buf + 6);
    // Handled before the port lookup because it concerns the device as a whole and its id need not
    // name a port.
    if (event == VIRTIO_CONSOLE_DEVICE_READY) {
        if (!value) {
            error_report("virtio-serial-bus: Guest failure in adding device %s", vser->bus.ybus.name);
            return;
        }
        for (VirtIOSerialPort *p = vser->ports; p; p = p->next) {
            send_control_event(vser, p->id, VIRTIO_CONSOLE_PORT_ADD, 1);
        }
        return;
    }
    VirtIOSerialPort *port = find_port_by_id(vser, id);
    if (!port) {
        error_report("virtio-serial-bus: Unexpected port id %u for device %s", id,
                     vser->bus.ybus.name);
        return;
    }
    VirtIOSerialPortClass *vsc = VIRTIO_SERIAL_PORT_GET_CLASS(port);
    switch (event) {
    case VIRTIO_CONSOLE_PORT_READY:
        if (!value) {
            error_report("virtio-serial-bus: Guest failure in adding port %u for device %s",
                         port->id, vser->bus.ybus.name);
            break;
        }
        if (vsc->is_console) send_control_event(vser, port->id, VIRTIO_CONSOLE_CONSOLE_PORT, 1);
        if (port->name) {
            size_t nlen = strlen(port->name);
            // Header, name and terminating zero go in one message; the name "abc" needs 8 + 3 + 1
            // = 12 bytes.
            uint8_t *msg = static_cast<uint8_t *>(g_malloc(8 + nlen + 1));
            virtio_stl_p(vdev, msg, port->id);
            virtio_stw_p(vdev, msg + 4, VIRTIO_CONSOLE_PORT_NAME);
            virtio_stw_p(vdev, msg + 6, 1);
            memcpy(msg + 8, port->name, nlen + 1);
            send_control_msg(vser, msg, 8 + nlen + 1);
            g_free(msg);
        }
        // Repeats the open state, since the PORT_OPEN sent when the host side opened may have come
        // before the guest knew of the port.
        if (port->host_connected) send_control_event(vser, port->id, VIRTIO_CONSOLE_PORT_OPEN, 1);
        if (vsc->guest_ready) vsc->guest_ready(port);
        break;
    case VIRTIO_CONSOLE_PORT_OPEN:
        port->guest_connected = value != 0;
        if (vsc->set_guest_connected) vsc->set_guest_connected(port, value);
        break;
    default:
        break;
    }
}

static void control_out(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIOSerial *vser = VIRTIO_SERIAL(vdev);
    VirtQueueElement *elem;
    while ((elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement))))) {
        size_t cur_len = iov_size(elem->out_sg, elem->out_num);
        // Control messages are small: a name is never sent by the guest.
        size_t len = MIN(cur_len, (size_t)4096);
        // g_malloc returns null for size 0, so an empty message still gets a one-byte buffer.
        uint8_t *buf = static_cast<uint8_t *>(g_malloc(len ? len : 1));
        iov_to_buf(elem->out_sg, elem->out_num, 0, buf, len);
        handle_control_message(vser, buf, len);
        g_free(buf);
        virtqueue_push(vq, elem, 0);
        g_free(elem);
    }
    virtio_notify(vdev, vq);
}

// Nothing to do when the guest adds control buffers: send_control_msg takes one when it has
// something to send.
static void control_in(VirtIODevice *, VirtQueue *) {}

static void handle_output(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIOSerial *vser = VIRTIO_SERIAL(vdev);
    VirtIOSerialPort *port = find_port_by_vq(vser, vq);
    // With no host side to read it, the output is thrown away so the guest does not stall.
    if (!port || !port->host_connected) {
        discard_vq_data(vq, vdev);
        return;
    }
    // While throttled, new elements wait in the queue; the bottom half picks them up after the
    // release.
    if (!port->throttled) do_flush_queued_data(port, vq, vdev);
}

// New receive buffers mean a character device that was told 0 by chr_can_read may now have room,
// so the port class is told to ask for input again.
static void handle_input(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIOSerial *vser = VIRTIO_SERIAL(vdev);
    VirtIOSerialPort *port = find_port_by_vq(vser, vq);
    if (port && port->host_connected && port->guest_connected) {
        VirtIOSerialPortClass *vsc = VIRTIO_SERIAL_PORT_GET_CLASS(port);
        if (vsc->guest_writable) vsc->guest_writable(port);
    }
}

// --- device hooks ---

static uint64_t get_features(VirtIODevice *vdev, uint64_t features, Error **errp)
{
    (void)errp;
    VirtIOSerial *vser = VIRTIO_SERIAL(vdev);
    // A single-port device does not advertise multiport and works without the control handshake.
    if (vser->bus.max_nr_ports > 1) features |= 1ull << VIRTIO_CONSOLE_F_MULTIPORT;
    features |= 1ull << VIRTIO_CONSOLE_F_EMERG_WRITE;
    return features;
}

// Fills the first 8 bytes, with the port limit at offset 4 and zeros before it.
static void get_config(VirtIODevice *vdev, uint8_t *config_data)
{
    VirtIOSerial *vser = VIRTIO_SERIAL(vdev);
    memset(config_data, 0, 8);
    virtio_stl_p(vdev, config_data + 4, vser->max_ports);
}

// Emergency write: a nonzero word at offset 8 sends its low byte to a console without using any
// queue. Writing 0x41 outputs one byte, 0x41.
static void set_config(VirtIODevice *vdev, const uint8_t *config_data)
{
    VirtIOSerial *vser = VIRTIO_SERIAL(vdev);
    uint32_t emerg = virtio_ldl_p(vdev, config_data + 8);
    if (!emerg) return;
    // Clears the stored word so the same character is not seen again at the next config write.
    memset(vdev->config + 8, 0, 4);
    uint8_t ch = (uint8_t)emerg;
    for (VirtIOSerialPort *p = vser->ports; p; p = p->next) {
        VirtIOSerialPortClass *vsc = VIRTIO_SERIAL_PORT_GET_CLASS(p);
        // The first connected console in plug order gets the byte, and the search ends there.
        if (vsc->is_console && p->host_connected) {
            vsc->have_data(p, &ch, 1);
            break;
        }
    }
}

// Forgets the guest's side of the connection and any half-delivered element; host_connected stays
// as it is.
static void guest_reset(VirtIOSerial *vser)
{
    for (VirtIOSerialPort *port = vser->ports; port; port = port->next) {
        VirtIOSerialPortClass *vsc = VIRTIO_SERIAL_PORT_GET_CLASS(port);
        discard_throttle_data(port);
        // The hook runs on a change from open to closed, so a port the guest had not opened
        // produces no close notice.
        if (port->guest_connected) {
            port->guest_connected = false;
            if (vsc->set_guest_connected) vsc->set_guest_connected(port, false);
        }
    }
}

static int set_status(VirtIODevice *vdev, uint8_t status)
{
    VirtIOSerial *vser = VIRTIO_SERIAL(vdev);
    VirtIOSerialPort *port = find_port_by_id(vser, 0);
    if (port && !use_multiport(vser) && (status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        // Without multiport the guest cannot announce port 0.
        port->guest_connected = true;
    }
    // Clearing DRIVER_OK counts as a reset of the guest side.
    if (!(status & VIRTIO_CONFIG_S_DRIVER_OK)) guest_reset(vser);
    // Passes the VM's run state on to the ports, whose character device handlers are installed
    // while it runs and detached while it is stopped.
    for (port = vser->ports; port; port = port->next) {
        VirtIOSerialPortClass *vsc = VIRTIO_SERIAL_PORT_GET_CLASS(port);
        if (vsc->enable_backend) vsc->enable_backend(port, vdev->vm_running);
    }
    return 0;
}

static void vser_reset(VirtIODevice *vdev) { guest_reset(VIRTIO_SERIAL(vdev)); }

// Writes the fields in the exact order virtio_serial_load_device reads them; a change to one needs
// the same change in the other. Ports are identified by id, so list order need not match on the
// destination.
static void virtio_serial_save_device(VirtIODevice *vdev, YAVOFile *f)
{
    VirtIOSerial *s = VIRTIO_SERIAL(vdev);
    // These two values and max_ports keep their place in the stream, but the loader reads past
    // them without using them.
    yavo_put_be16(f, 0);
    yavo_put_be16(f, 0);
    yavo_put_be32(f, s->max_ports);
    // Rounds up to whole 32-bit words: 31 ports need 1 word and 33 need 2.
    uint32_t words = (s->max_ports + 31) / 32;
    for (uint32_t i = 0; i < words; i++) yavo_put_be32(f, s->ports_map[i]);
    uint32_t nr = 0;
    for (VirtIOSerialPort *p = s->ports; p; p = p->next) nr++;
    yavo_put_be32(f, nr);
    for (VirtIOSerialPort *p = s->ports; p; p = p->next) {
        yavo_put_be32(f, p->id);
        yavo_put_byte(f, p->guest_connected);
        yavo_put_byte(f, p->host_connected);
        // A throttled port may hold an unfinished element, so it is saved with its position for
        // the destination to continue from.
        yavo_put_be32(f, p->elem ? 1 : 0);
        if (p->elem) {
            yavo_put_be32(f, p->iov_idx);
            yavo_put_be64(f, p->iov_offset);
            yavo_put_virtqueue_element(vdev, f, p->elem);
        }
    }
}

static int virtio_serial_load_device(VirtIODevice *vdev, YAVOFile *f, int version_id)
{
    (void)version_id;
    VirtIOSerial *s = VIRTIO_SERIAL(vdev);
    yavo_get_be16(f);
    yavo_get_be16(f);
    yavo_get_be32(f);
    uint32_t words = (s->max_ports + 31) / 32;
    for (uint32_t i = 0; i < words; i++) {
        // The set of occupied ids must equal the source's, so both sides need ports configured
        // with the same numbers.
        if (yavo_get_be32(f) != s->ports_map[i]) return -EINVAL;
    }
    uint32_t nr = yavo_get_be32(f);
    for (uint32_t i = 0; i < nr; i++) {
        // Checked on each round so that a truncated stream ends the loop.
        if (yavo_file_get_error(f)) return -EINVAL;
        VirtIOSerialPort *port = find_port_by_id(s, yavo_get_be32(f));
        if (!port) return -EINVAL;
        port->guest_connected = yavo_get_byte(f) != 0;
        yavo_get_byte(f);  // the destination's own host state stands
        if (yavo_get_be32(f)) {
            port->iov_idx = yavo_get_be32(f);
            port->iov_offset = yavo_get_be64(f);
            port->elem = static_cast<VirtQueueElement *>(
                yavo_get_virtqueue_element(vdev, f, sizeof(VirtQueueElement)));
            if (!port->elem) return -EINVAL;
            // The saved position must lie inside the element.
            if (port->iov_idx > port->elem->out_num ||
                (port->iov_idx < port->elem->out_num &&
                 port->iov_offset > port->elem->out_sg[port->iov_idx].iov_len)) {
                // A position out of range restarts the element from its first byte. An iov_idx
                // equal to out_num is accepted, and the flush then just returns the element.
                port->iov_idx = 0;
                port->iov_offset = 0;
            }
            // The watch that would have released the port exists on the source, not here, so the
            // flush is scheduled at once. If the backend is still full, flush_buf throttles again.
            virtio_serial_throttle_port(port, false);
        }
    }
    return yavo_file_get_error(f);
}

// --- bus and ports ---

static void virtser_port_device_realize(DeviceState *dev, Error **errp)
{
    VirtIOSerialPort *port = VIRTIO_SERIAL_PORT(dev);
    VirtIOSerialPortClass *vsc = VIRTIO_SERIAL_PORT_GET_CLASS(port);
    VirtIOSerialBus *bus = reinterpret_cast<VirtIOSerialBus *>(dev->parent_bus);
    port->vser = bus->vser;
    VirtIOSerial *vser = port->vser;
    bool plugging_port0 = vsc->is_console && !find_port_by_id(vser, 0);
    if (find_port_by_id(vser, port->id)) {
        error_setg(errp, "virtio-serial-bus: A port already exists at id %u", port->id);
        return;
    }
    if (port->name && find_port_by_name(port->name)) {
        error_setg(errp, "virtio-serial-bus: A port already exists by name %s", port->name);
        return;
    }
    // A console takes id 0 when that is free; other ports get the lowest clear bit in the bitmap.
    if (port->id == 0xffffffff) {
        if (plugging_port0) {
            port->id = 0;
        } else {
            uint32_t words = (vser->max_ports + 31) / 32, id = 0xffffffff;
            for (uint32_t w = 0; w < words && id == 0xffffffff; w++) {
                uint32_t map = vser->ports_map[w];
                // For a map of 0x00000007 the lowest clear bit is 3, so the port gets id 3.
                if (map != 0xffffffff) id = w * 32 + (uint32_t)__builtin_ctz(~map);
            }
            if (id == 0xffffffff) {
                error_setg(errp, "virtio-serial-bus: Maximum port limit for this device reached");
                return;
            }
            port->id = id;
        }
    }
    // Also catches a search that ran past the limit inside the last word: with max_ports 31 and
    // ids 0 to 30 in use, the search finds bit 31, which is rejected here.
    if (port->id >= vser->max_ports) {
        error_setg(errp, "virtio-serial-bus: Out-of-range port id specified, max. allowed: %u",
                   vser->max_ports - 1);
        return;
    }
    Error *err = nullptr;
    if (vsc->realize) vsc->realize(dev, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // The device is passed along as the guard object, and the port is the callback's argument, so
    // unrealize must delete the bottom half before the port goes away.
    port->bh = virtio_bh_new_guarded_full(DEVICE(vser), [](void *opaque) {
        flush_queued_data(static_cast<VirtIOSerialPort *>(opaque));
    }, port, "virtio_serial_flush");
    port->elem = nullptr;
}

// Uses port->id as an array index, which is valid because realize has already checked it against
// max_ports.
static void virtser_port_device_plug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    (void)hotplug_dev;
    (void)errp;
    VirtIOSerialPort *port = VIRTIO_SERIAL_PORT(dev);
    VirtIOSerial *vser = port->vser;
    VirtIOSerialPort **pp = &vser->ports;
    while (*pp) pp = &(*pp)->next;
    port->next = nullptr;
    *pp = port;
    port->ivq = vser->ivqs[port->id];
    port->ovq = vser->ovqs[port->id];
    // Marks the id as taken. For id 0 the bit was already set when the device was realized.
    vser->ports_map[port->id / 32] |= 1u << (port->id % 32);
    send_control_event(vser, port->id, VIRTIO_CONSOLE_PORT_ADD, 1);
    virtio_notify_config(&vser->parent_obj);
}

// The bottom half goes first so that no flush can run on a port being dismantled. The guest is
// then told of the removal, and the class's unrealize runs last.
static void virtser_port_device_unrealize(DeviceState *dev)
{
    VirtIOSerialPort *port = VIRTIO_SERIAL_PORT(dev);
    VirtIOSerialPortClass *vsc = VIRTIO_SERIAL_PORT_GET_CLASS(dev);
    VirtIOSerial *vser = port->vser;
    if (port->bh) yavo_bh_delete(port->bh);
    port->bh = nullptr;
    // Bit 0 stays set after a console is unplugged, so id 0 is not handed to an ordinary port.
    if (port->id) vser->ports_map[port->id / 32] &= ~(1u << (port->id % 32));
    discard_throttle_data(port);
    discard_vq_data(port->ovq, &vser->parent_obj);
    send_control_event(vser, port->id, VIRTIO_CONSOLE_PORT_REMOVE, 1);
    for (VirtIOSerialPort **pp = &vser->ports; *pp; pp = &(*pp)->next) {
        if (*pp == port) {
            *pp = port->next;
            break;
        }
    }
    if (vsc->unrealize) vsc->unrealize(dev);
}

static void virtio_serial_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOSerial *vser = VIRTIO_SERIAL(dev);
    if (!vser->max_ports) {
        error_setg(errp, "Maximum number of serial ports not specified");
        return;
    }
    if (vser->max_ports > VIRTIO_QUEUE_MAX_PORTS) {
        error_setg(errp, "maximum ports supported: %u", VIRTIO_QUEUE_MAX_PORTS);
        return;
    }
    // 12 bytes of config space: the 8 that get_config fills plus the emergency word at offset 8.
    virtio_init(vdev, 3, 12);
    ybus_init(&vser->bus, sizeof(vser->bus), TYPE_VIRTIO_SERIAL_BUS, dev, vdev->bus_name);
    vser->bus_init = true;
    ybus_set_hotplug_handler(&vser->bus.ybus, OBJECT(vser));
    vser->bus.vser = vser;
    vser->bus.max_nr_ports = vser->max_ports;
    vser->ivqs = g_new0(VirtQueue *, vser->max_ports);
    vser->ovqs = g_new0(VirtQueue *, vser->max_ports);
    // Queue order is part of the guest interface: port 0 has queues 0 and 1, the control pair 2
    // and 3, and port n from 1 up has 2n + 2 and 2n + 3. Port 1 therefore uses 4 and 5.
    vser->ivqs[0] = virtio_add_queue(vdev, 128, handle_input);
    vser->ovqs[0] = virtio_add_queue(vdev, 128, handle_output);
    vser->c_ivq = virtio_add_queue(vdev, 32, control_in);
    vser->c_ovq = virtio_add_queue(vdev, 32, control_out);
    for (uint32_t i = 1; i < vser->max_ports; i++) {
        vser->ivqs[i] = virtio_add_queue(vdev, 128, handle_input);
        vser->ovqs[i] = virtio_add_queue(vdev, 128, handle_output);
    }
    vser->ports_map = g_new0(uint32_t, (vser->max_ports + 31) / 32);
    // Reserves id 0, so automatic numbering for ordinary ports starts at 1.
    vser->ports_map[0] = 1;
    vser->next_dev = vserdevices;
    vserdevices = vser;
}

static void virtio_serial_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOSerial *vser = VIRTIO_SERIAL(dev);
    // Leaves the global list before anything is freed, so a name search cannot reach this device.
    for (VirtIOSerial **pp = &vserdevices; *pp; pp = &(*pp)->next_dev) {
        if (*pp == vser) {
            *pp = vser->next_dev;
            break;
        }
    }
    ybus_set_hotplug_handler(&vser->bus.ybus, nullptr);
    int n = virtio_get_num_queues(vdev);
    for (int i = 0; i < n; i++) virtio_del_queue(vdev, i);
    g_free(vser->ivqs);
    g_free(vser->ovqs);
    g_free(vser->ports_map);
    virtio_cleanup(vdev);
}

// --- console ports ---

static gboolean chr_write_unblocked(void *, GIOCondition, void *opaque)
{
    VirtIOSerialPort *port = static_cast<VirtIOSerialPort *>(opaque);
    // Returning FALSE destroys this source, so the id is cleared first; a stale one would be
    // passed to g_source_remove later.
    port->watch = 0;
    virtio_serial_throttle_port(port, false);
    return FALSE;
}

// The have_data hook for both port types. A short write throttles an ordinary port and arms a
// watch, while the returned count lets the flush resume at the right byte: 40 taken of 100 returns
// 40.
static ssize_t flush_buf(VirtIOSerialPort *port, const uint8_t *buf, ssize_t len)
{
    VirtIOSerialPortClass *k = VIRTIO_SERIAL_PORT_GET_CLASS(port);
    // With no backend the data counts as consumed, so the guest is not blocked by it.
    if (!yavo_chr_fe_backend_connected(&port->chr)) return len;
    ssize_t ret = yavo_chr_fe_write(&port->chr, buf, (int)len);
    if (ret < len) {
        // An error counts as nothing written, which leaves the whole buffer for the retry.
        if (ret < 0) ret = 0;
        if (!k->is_console) {
            virtio_serial_throttle_port(port, true);
            // One watch is enough, and a second would overwrite the id needed to remove the first.
            if (!port->watch) {
                port->watch = yavo_chr_fe_add_watch(&port->chr, (GIOCondition)(G_IO_OUT | G_IO_HUP),
                                                    (GSourceFunc)(void *)chr_write_unblocked, port);
            }
        } else {
            // A console drops what the device does not take.
            ret = len;
        }
    }
    return ret;
}

static void set_guest_connected(VirtIOSerialPort *port, int guest_connected)
{
    VirtIOSerialPortClass *k = VIRTIO_SERIAL_PORT_GET_CLASS(port);
    DeviceState *dev = DEVICE(port);
    // Consoles leave the backend's open state alone; for other ports it follows the guest's.
    if (!k->is_console) yavo_chr_fe_set_open(&port->chr, guest_connected);
    // The event identifies the port by its device id, so a port without one emits nothing.
    if (dev->id) yapi_event_send_vserport_change(dev->id, guest_connected);
}

static void guest_writable(VirtIOSerialPort *port) { yavo_chr_fe_accept_input(&port->chr); }

static int chr_can_read(void *opaque)
{
    return (int)virtio_serial_guest_ready(static_cast<VirtIOSerialPort *>(opaque));
}

static void chr_read(void *opaque, const uint8_t *buf, int size)
{
    virtio_serial_write(static_cast<VirtIOSerialPort *>(opaque), buf, (size_t)size);
}

// Maps the backend's open and close onto the port's host side.
static void chr_event(void *opaque, ChardevEvent event)
{
    VirtIOSerialPort *port = static_cast<VirtIOSerialPort *>(opaque);
    if (event == CHARDEV_EVENT_OPENED) {
        virtio_serial_open(port);
    } else if (event == CHARDEV_EVENT_CLOSED) {
        // The watch is removed before closing, since it would otherwise unthrottle a port whose
        // pending data is gone.
        if (port->watch) {
            g_source_remove(port->watch);
            port->watch = 0;
        }
        virtio_serial_close(port);
    }
}

static int chr_be_change(void *opaque);

static void install_handlers(VirtIOSerialPort *port, bool set_open)
{
    VirtIOSerialPortClass *k = VIRTIO_SERIAL_PORT_GET_CLASS(port);
    // A console gets no event handler, so its host side, opened in virtconsole_realize, is not
    // closed when the backend disconnects.
    yavo_chr_fe_set_handlers(&port->chr, chr_can_read, chr_read, k->is_console ? nullptr : chr_event,
                             chr_be_change, port, nullptr, set_open);
}

// Called when the character device behind the port is replaced; the handlers have to be installed
// again for the new one.
static int chr_be_change(void *opaque)
{
    VirtIOSerialPort *port = static_cast<VirtIOSerialPort *>(opaque);
    VirtIOSerialPortClass *k = VIRTIO_SERIAL_PORT_GET_CLASS(port);
    install_handlers(port, k->is_console);
    // The old watch belonged to the previous backend. Arming a new one keeps a throttled port from
    // waiting for a wakeup that cannot come.
    if (port->watch) {
        g_source_remove(port->watch);
        port->watch = yavo_chr_fe_add_watch(&port->chr, (GIOCondition)(G_IO_OUT | G_IO_HUP),
                                            (GSourceFunc)(void *)chr_write_unblocked, port);
    }
    return 0;
}

static void virtconsole_enable_backend(VirtIOSerialPort *port, bool enable)
{
    if (!yavo_chr_fe_backend_connected(&port->chr)) return;
    if (enable) {
        install_handlers(port, false);
    } else {
        // Detached handlers stop input from being delivered while the VM is not running.
        yavo_chr_fe_set_handlers(&port->chr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 false);
    }
}

// Shared by both port types despite its name. It runs after the base realize has fixed the id, so
// the check for number 0 also sees automatically assigned ids.
static void virtconsole_realize(DeviceState *dev, Error **errp)
{
    VirtIOSerialPort *port = VIRTIO_SERIAL_PORT(dev);
    VirtIOSerialPortClass *k = VIRTIO_SERIAL_PORT_GET_CLASS(dev);
    if (port->id == 0 && !k->is_console) {
        error_setg(errp, "Port number 0 on virtio-serial devices reserved for virtconsole devices "
                         "for backward compatibility.");
        return;
    }
    if (yavo_chr_fe_backend_connected(&port->chr)) {
        install_handlers(port, k->is_console);
        // A console has no event handler to report an open, so its host side is opened here.
        if (k->is_console) virtio_serial_open(port);
    }
}

static void virtconsole_unrealize(DeviceState *dev)
{
    VirtIOSerialPort *port = VIRTIO_SERIAL_PORT(dev);
    // The watch callback holds a pointer to the port and must not outlive it.
    if (port->watch) {
        g_source_remove(port->watch);
        port->watch = 0;
    }
}

// --- types ---

static const DeviceProperty virtser_port_properties[] = {
    DEFINE_PROP_UINT32("nr", VirtIOSerialPort, id, 0xffffffff),
    DEFINE_PROP_STRING("name", VirtIOSerialPort, name),
};

static void virtser_port_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *k = DEVICE_CLASS(klass);
    k->categories |= 1ull << DEVICE_CATEGORY_INPUT;
    k->bus_type = TYPE_VIRTIO_SERIAL_BUS;
    k->realize = virtser_port_device_realize;
    k->unrealize = virtser_port_device_unrealize;
    device_class_set_props(k, virtser_port_properties);
}

static const DeviceProperty virtserialport_properties[] = {
    DEFINE_PROP_CHR("chardev", VirtIOSerialPort, chr),
};

static void virtserialport_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtIOSerialPortClass *k = VIRTIO_SERIAL_PORT_CLASS(klass);
    k->realize = virtconsole_realize;
    k->unrealize = virtconsole_unrealize;
    k->have_data = flush_buf;
    k->set_guest_connected = set_guest_connected;
    k->enable_backend = virtconsole_enable_backend;
    k->guest_writable = guest_writable;
    device_class_set_props(dc, virtserialport_properties);
}

// The hooks are inherited from the parent type virtserialport; this flag alone selects console
// behaviour in the shared functions.
static void virtconsole_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    VIRTIO_SERIAL_PORT_CLASS(klass)->is_console = true;
}

static const DeviceProperty virtio_serial_properties[] = {
    DEFINE_PROP_UINT32("max_ports", VirtIOSerial, max_ports, 31),
};

static const SavedStateField vmstate_virtio_console_fields[] = {
    vmstate_field("virtio", 0, 0, &virtio_vmstate_info), vmstate_end_of_fields()};
static const SavedStateDescription vmstate_virtio_console = {
    .name = "virtio-console",
    .version_id = 3,
    .minimum_version_id = 3,
    .fields = vmstate_virtio_console_fields,
};

static void virtio_serial_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    HotplugHandlerClass *hc = OBJECT_CLASS_CHECK(HotplugHandlerClass, klass, TYPE_HOTPLUG_HANDLER);
    dc->vmsd = &vmstate_virtio_console;
    device_class_set_props(dc, virtio_serial_properties);
    dc->categories |= 1ull << DEVICE_CATEGORY_INPUT;
    vdc->realize = virtio_serial_device_realize;
    vdc->unrealize = virtio_serial_device_unrealize;
    vdc->get_features = get_features;
    vdc->get_config = get_config;
    vdc->set_config = set_config;
    vdc->set_status = set_status;
    vdc->reset = vser_reset;
    vdc->save = virtio_serial_save_device;
    vdc->load = virtio_serial_load_device;
    hc->plug = virtser_port_device_plug;
    // Unplugging a port goes through the generic handler, with the port's unrealize undoing what
    // plug did.
    hc->unplug = ydev_simple_device_unplug_cb;
}

// --- PCI proxy ---

typedef struct VirtIOSerialPCI {
    // Must come first, because realize and instance_init cast the proxy pointer directly to this
    // struct.
    VirtioPCIProxy parent_obj;
    VirtIOSerial vdev;
} VirtIOSerialPCI;

static void virtio_serial_pci_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtIOSerialPCI *dev = reinterpret_cast<VirtIOSerialPCI *>(vpci_dev);
    DeviceState *vdev = DEVICE(&dev->vdev);
    // Three class codes are kept as given; any other value, including the property's default of 0,
    // becomes 0x0780.
    if (vpci_dev->class_code != 0x0780 && vpci_dev->class_code != 0x0380 &&
        vpci_dev->class_code != 0x00ff) {
        vpci_dev->class_code = 0x0780;
    }
    if (vpci_dev->nvectors == DEV_NVECTORS_UNSPECIFIED) {
        // One vector per possible port plus one more: 31 ports give 32.
        vpci_dev->nvectors = dev->vdev.max_ports + 1;
    }
    // A proxy with an id names the ports' bus after it.
    DeviceState *proxy = DEVICE(vpci_dev);
    // The name must be set before the device is realized, as that is when the bus is created from
    // it. An id of "ser0" gives a bus called "ser0.0".
    if (proxy->id) {
        char *name = g_strdup_printf("%s.0", proxy->id);
        virtio_device_set_child_bus_name(&dev->vdev.parent_obj, name);
        g_free(name);
    }
    ydev_realize(vdev, &vpci_dev->bus.parent_obj, errp);
}

static const DeviceProperty virtio_serial_pci_properties[] = {
    DEFINE_VIRTIO_PCI_IOEVENTFD(),
    DEFINE_VIRTIO_PCI_VECTORS(2),
    DEFINE_PROP_UINT32("class", VirtioPCIProxy, class_code, 0),
};

static void virtio_serial_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    k->realize = virtio_serial_pci_realize;
    dc->categories |= 1ull << DEVICE_CATEGORY_INPUT;
    device_class_set_props(dc, virtio_serial_pci_properties);
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = PCI_DEVICE_ID_VIRTIO_CONSOLE;
    pcidev_k->revision = 0;
    pcidev_k->class_id = 0x0780;
}

static void virtio_serial_pci_instance_init(Object *obj)
{
    VirtIOSerialPCI *dev = reinterpret_cast<VirtIOSerialPCI *>(obj);
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_SERIAL);
}

static void virtio_serial_register_types(void)
{
    static const InterfaceRef hotplug_iface[] = {{TYPE_HOTPLUG_HANDLER}, {}};
    static const TypeDescriptor types[] = {
        {.name = TYPE_VIRTIO_SERIAL_BUS,
         .parent = TYPE_BUS,
         .instance_size = sizeof(VirtIOSerialBus)},
        {.name = TYPE_VIRTIO_SERIAL_PORT,
         .parent = TYPE_DEVICE,
         .instance_size = sizeof(VirtIOSerialPort),
         .abstract = true,
         .class_size = sizeof(VirtIOSerialPortClass),
         .class_init = virtser_port_class_init},
        {.name = TYPE_VIRTIO_CONSOLE_SERIAL_PORT,
         .parent = TYPE_VIRTIO_SERIAL_PORT,
         .instance_size = sizeof(VirtIOSerialPort),
         .class_init = virtserialport_class_init},
        {.name = TYPE_VIRTIO_CONSOLE,
         .parent = TYPE_VIRTIO_CONSOLE_SERIAL_PORT,
         .instance_size = sizeof(VirtIOSerialPort),
         .class_init = virtconsole_class_init},
        {.name = TYPE_VIRTIO_SERIAL,
         .parent = TYPE_VIRTIO_DEVICE,
         .instance_size = sizeof(VirtIOSerial),
         .class_init = virtio_serial_class_init,
         .interfaces = hotplug_iface},
    };
    // The count must match the number of entries in the array above.
    type_register_static_array(types, 5);
    static const VirtioPCITypeSet pci = {
        .base_name = "virtio-serial-pci-base",
        .generic_name = "virtio-serial-pci",
        .transitional_name = "virtio-serial-pci-transitional",
        .non_transitional_name = "virtio-serial-pci-non-transitional",
        .instance_size = sizeof(VirtIOSerialPCI),
        .instance_init = virtio_serial_pci_instance_init,
        .class_init = virtio_serial_pci_class_init,
    };
    virtio_pci_types_register(&pci);
}

type_init(virtio_serial_register_types)

// "virtio-input-device": input events in the Linux event-device form, a
// self-describing configuration space (name, serial, ids, event bits, axis
// ranges), an event queue to the guest and a status queue (LEDs) from it.
// "virtio-input-hid-device" connects it to the input layer with four kinds
// (keyboard, mouse, tablet, multitouch); their PCI proxies are modern only.
//
// A report (the events up to a sync) reaches the guest whole or not at all.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include <initializer_list>

#include "hw/core/ydev-properties.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio-vmstate.h"
#include "hw/virtio/virtio.h"
#include "trace/control.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/module.h"
#include "yapi/visitor.h"

// Models an input device that the guest sees as selectable configuration entries and two queues.
// Each kind's init function fills the entry list and picks an input handler; realize then adds the
// serial, derives the configuration size and creates the queues. Host events pass through
// virtio_input_handle_event and collect in VirtioInput.queue until the sync callback makes
// virtio_input_send deliver the report. Status events travel the other way, from the guest to the
// HID class's handle_status. The active flag, set once the driver is ready and cleared on reset,
// gates the host-to-guest path. The PCI types embed and realize such a device.
#define TYPE_VIRTIO_INPUT "virtio-input-device"
#define TYPE_VIRTIO_INPUT_HID "virtio-input-hid-device"
#define TYPE_VIRTIO_KEYBOARD "virtio-keyboard-device"
#define TYPE_VIRTIO_MOUSE "virtio-mouse-device"
#define TYPE_VIRTIO_TABLET "virtio-tablet-device"
#define TYPE_VIRTIO_MULTITOUCH "virtio-multitouch-device"
#define TYPE_VIRTIO_INPUT_PCI "virtio-input-pci"
#define TYPE_VIRTIO_INPUT_HID_PCI "virtio-input-hid-pci"

#define VIRTIO_ID_INPUT 18

// Values of the select byte. Zero doubles as the end mark of the configuration tables, so no real
// entry may use it. For EV_BITS the subsel byte holds an event type, for ABS_INFO an axis.
enum {
    VIRTIO_INPUT_CFG_UNSET = 0x00,
    VIRTIO_INPUT_CFG_ID_NAME = 0x01,
    VIRTIO_INPUT_CFG_ID_SERIAL = 0x02,
    VIRTIO_INPUT_CFG_ID_DEVIDS = 0x03,
    VIRTIO_INPUT_CFG_PROP_BITS = 0x10,
    VIRTIO_INPUT_CFG_EV_BITS = 0x11,
    VIRTIO_INPUT_CFG_ABS_INFO = 0x12,
};

// Event types and codes are those of the Linux input interface. The guest receives them unchanged,
// so the numbers are fixed.
enum {
    EV_SYN = 0x00,
    EV_KEY = 0x01,
    EV_REL = 0x02,
    EV_ABS = 0x03,
    EV_LED = 0x11,
    EV_REP = 0x14,
};

enum {
    REL_X = 0x00,
    REL_Y = 0x01,
    REL_WHEEL = 0x08,
    ABS_X = 0x00,
    ABS_Y = 0x01,
    ABS_MT_SLOT = 0x2f,
    ABS_MT_POSITION_X = 0x35,
    ABS_MT_POSITION_Y = 0x36,
    ABS_MT_TRACKING_ID = 0x39,
    BTN_LEFT = 0x110,
    BTN_RIGHT = 0x111,
    BTN_MIDDLE = 0x112,
    BTN_SIDE = 0x113,
    BTN_EXTRA = 0x114,
    BTN_TOUCH = 0x14a,
    BTN_GEAR_DOWN = 0x150,
    BTN_GEAR_UP = 0x151,
    LED_NUML = 0x00,
    LED_CAPSL = 0x01,
    LED_SCROLLL = 0x02,
    INPUT_PROP_DIRECT = 0x01,
};

// The input layer's LED mask bits.
enum {
    LED_MASK_SCROLL = 0x01,
    LED_MASK_NUM = 0x02,
    LED_MASK_CAPS = 0x04,
};

// The configuration space of the virtio standard; integers little-endian.
typedef struct VirtioInputAbsInfo {
    uint32_t min, max, fuzz, flat, res;
} VirtioInputAbsInfo;

typedef struct VirtioInputDevIds {
    uint16_t bustype, vendor, product, version;
} VirtioInputDevIds;

// One configuration entry in the exact layout the guest reads: eight header bytes, then the
// payload. Here size counts the valid payload bytes only, and select with subsel is the key that
// must be unique within a device's list.
typedef struct VirtioInputConfig {
    uint8_t select;
    uint8_t subsel;
    uint8_t size;
    uint8_t reserved[5];
    union {
        char string[128];
        uint8_t bitmap[128];
        VirtioInputAbsInfo abs;
        VirtioInputDevIds ids;
    } u;
} VirtioInputConfig;
// Entries are copied to the guest byte for byte, so padding or a changed field would alter the
// interface; 8 header bytes and the 128-byte union give 136.
static_assert(sizeof(VirtioInputConfig) == 136, "virtio input configuration layout");

typedef struct VirtioInputEvent {
    uint16_t type;
    uint16_t code;
    uint32_t value;
} VirtioInputEvent;
static_assert(sizeof(VirtioInputEvent) == 8, "virtio input event layout");

// An event waiting for its report to be completed. The elem pointer stays null until the sync
// event arrives; it then holds the popped guest buffer until that is pushed or given back.
typedef struct VirtioInputPending {
    VirtioInputEvent event;
    VirtQueueElement *elem;
} VirtioInputPending;

typedef struct VirtioInput {
    VirtIODevice parent_obj;
    VirtioInputConfig *cfg;  // configuration list, insertion order
    unsigned cfg_count;
    // The pair the guest last wrote; it decides which entry the next configuration read returns.
    uint8_t cfg_select;
    uint8_t cfg_subsel;
    // Bytes of configuration space exposed to the guest, header included. It is computed once in
    // realize, so entries must be in the list before that.
    uint32_t cfg_size;
    VirtQueue *evt;
    VirtQueue *sts;
    char *serial;
    VirtioInputPending *queue;
    // The number of events held in queue, while qsize is the number allocated. The array grows but
    // is not shrunk between reports, so its memory is reused.
    uint32_t qindex;
    uint32_t qsize;
    bool active;
} VirtioInput;

// Hooks a subclass may set; the base code tests each for null before the call. They sit in the
// base's class structure, so the HID class needs no structure of its own.
typedef struct VirtioInputClass {
    VirtioDeviceClass parent;
    DeviceRealize realize;
    void (*unrealize)(DeviceState *dev);
    void (*change_active)(VirtioInput *vinput);
    void (*handle_status)(VirtioInput *vinput, const VirtioInputEvent *event);
} VirtioInputClass;

// Adds the connection to the input layer. The handler pointer must be set by the kind's init
// function before realize uses it, and hs is null whenever no handler is registered, which the
// methods below test for.
typedef struct VirtioInputHid {
    VirtioInput parent_obj;
    char *display;
    uint32_t head;
    const InputHandlerOps *handler;
    InputHandlerState *hs;
    uint32_t ledstate;
} VirtioInputHid;

#define VIRTIO_INPUT(obj) OBJECT_CHECK(VirtioInput, (obj), TYPE_VIRTIO_INPUT)
#define VIRTIO_INPUT_GET_CLASS(obj) OBJECT_GET_CLASS(VirtioInputClass, (obj), TYPE_VIRTIO_INPUT)
#define VIRTIO_INPUT_CLASS(klass) OBJECT_CLASS_CHECK(VirtioInputClass, (klass), TYPE_VIRTIO_INPUT)
#define VIRTIO_INPUT_HID(obj) OBJECT_CHECK(VirtioInputHid, (obj), TYPE_VIRTIO_INPUT_HID)

// ---------------------------------------------------------------------------
// Trace point

TRACE_EVENT_DECLARE(virtio_input_queue_full)
TRACE_EVENT_DEFINE(virtio_input_queue_full, true)

static void trace_virtio_input_queue_full(void) { TRACE_EMIT(virtio_input_queue_full, "queue full"); }

// The group ends with NULL, so a new trace event goes before that entry.
static TraceEvent *virtio_input_trace_events[] = {
    &_TRACE_virtio_input_queue_full_EVENT,
    NULL,
};

static void trace_virtio_input_register_events(void) { trace_event_register_group(virtio_input_trace_events); }

trace_init(trace_virtio_input_register_events)

// ---------------------------------------------------------------------------
// The configuration list

static VirtioInputConfig *virtio_input_find_config(VirtioInput *vinput, uint8_t select, uint8_t subsel)
{
    // Linear search by the select and subsel pair; null means the device has no such entry. The
    // returned pointer goes into the growable array, so it must not be kept across
    // virtio_input_add_config.
    for (unsigned i = 0; i < vinput->cfg_count; i++) {
        if (vinput->cfg[i].select == select && vinput->cfg[i].subsel == subsel) {
            return &vinput->cfg[i];
        }
    }
    return nullptr;
}

static void virtio_input_add_config(VirtioInput *vinput, const VirtioInputConfig *config)
{
    if (virtio_input_find_config(vinput, config->select, config->subsel)) {
        // A model lists one entry twice: a bug of this program.
        fprintf(stderr, "%s: duplicate config: %d/%d\n", "virtio_input_add_config", config->select,
                config->subsel);
        abort();
    }
    // Growing the array may move it. The entry is copied in by value, which lets callers pass
    // entries that live on their stack.
    vinput->cfg = g_renew(VirtioInputConfig, vinput->cfg, vinput->cfg_count + 1);
    vinput->cfg[vinput->cfg_count++] = *config;
}

// Replaces the list with the entries of a table that ends with an all-zero element. Anything added
// earlier is lost, so the kinds call this first and append their computed entries afterwards.
static void virtio_input_init_config(VirtioInput *vinput, const VirtioInputConfig *config)
{
    g_free(vinput->cfg);
    vinput->cfg = nullptr;
    vinput->cfg_count = 0;
    for (; config->select; config++) {
        virtio_input_add_config(vinput, config);
    }
}

static void virtio_input_idstr_config(VirtioInput *vinput, uint8_t select, const char *string)
{
    // A device without a serial gets no entry at all, and a guest asking for it reads zeros.
    if (!string) return;
    VirtioInputConfig id = {};
    size_t len = strlen(string);
    // Callers keep strings within the union's 128 bytes (see realize).
    assert(len <= sizeof(id.u.string) && "string fits the configuration");
    id.select = select;
    // The size leaves out the terminating NUL, whereas cfg_name counts it.
    id.size = (uint8_t)len;
    memcpy(id.u.string, string, len);
    virtio_input_add_config(vinput, &id);
}

// Builds a bitmap entry from an array of codes and works out its size from the highest one.
// BTN_GEAR_UP is 0x151 = 337, so it sets bit 1 of byte 42 and makes the size 43; the lower button
// codes leave that size alone.
static void virtio_input_extend_config(VirtioInput *vinput, const unsigned *codes, size_t count, uint8_t select,
                                       uint8_t subsel)
{
    VirtioInputConfig ext = {};
    ext.select = select;
    ext.subsel = subsel;
    for (size_t i = 0; i < count; i++) {
        unsigned bit = codes[i];
        // Code 0 stands for "no code" here, as in the result of button_code. Bitmaps that need bit
        // 0, such as REL_X or LED_NUML, are built with cfg_bits instead.
        if (!bit) continue;
        assert(bit / 8 < sizeof(ext.u.bitmap) && "code fits the bitmap");
        ext.u.bitmap[bit / 8] |= 1u << (bit % 8);
        if (ext.size < bit / 8 + 1) ext.size = (uint8_t)(bit / 8 + 1);
    }
    virtio_input_add_config(vinput, &ext);
}

// ---------------------------------------------------------------------------
// Events and the status queue

static void virtio_input_send(VirtioInput *vinput, const VirtioInputEvent *event)
{
    // Before the driver is ready, and after a reset, events are dropped rather than saved up, so
    // the guest does not get stale input later.
    if (!vinput->active) return;
    if (vinput->qindex == vinput->qsize) {
        vinput->qsize++;
        vinput->queue = g_renew(VirtioInputPending, vinput->queue, vinput->qsize);
    }
    vinput->queue[vinput->qindex].event = *event;
    vinput->queue[vinput->qindex].elem = nullptr;
    vinput->qindex++;
    // Everything except a sync report event just waits in the array. Only the sync, stored as the
    // last element, starts the delivery below.
    if (event->type != EV_SYN || event->code != 0) return;

    // A report boundary: one buffer per event, or none delivered.
    for (uint32_t i = 0; i < vinput->qindex; i++) {
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vinput->evt, sizeof(VirtQueueElement)));
        if (!elem) {
            // Buffers go back in reverse order of their pops, since each unpop takes back the
            // latest one. With three events and two free buffers, the pop for i = 2 fails, then
            // buffers 1 and 0 are returned with length 0. The report is discarded, and the guest
            // finds both buffers still available.
            while (i > 0) {
                i--;
                virtqueue_unpop(vinput->evt, vinput->queue[i].elem, 0);
                g_free(vinput->queue[i].elem);
                vinput->queue[i].elem = nullptr;
            }
            vinput->qindex = 0;
            trace_virtio_input_queue_full();
            return;
        }
        vinput->queue[i].elem = elem;
    }
    // This second pass begins only when a buffer is in hand for each event, so no failure can
    // leave half a report with the guest.
    for (uint32_t i = 0; i < vinput->qindex; i++) {
        VirtQueueElement *elem = vinput->queue[i].elem;
        size_t len = iov_from_buf(elem->in_sg, elem->in_num, 0, &vinput->queue[i].event,
                                  sizeof(vinput->queue[i].event));
        virtqueue_push(vinput->evt, elem, (unsigned)len);
        g_free(elem);
        vinput->queue[i].elem = nullptr;
    }
    // One notification covers the whole report. Setting qindex to 0 afterwards starts the next
    // report in the same array.
    virtio_notify(&vinput->parent_obj, vinput->evt);
    vinput->qindex = 0;
}

static void virtio_input_handle_evt(VirtIODevice *vdev, VirtQueue *vq)
{
    // Buffers wait for the next report.
    (void)vdev;
    (void)vq;
}

// Drains the status queue: each guest buffer is read as one event, offered to the class hook and
// returned to the guest. Buffers are returned whether or not the hook made use of the event, so
// the guest does not run out of them.
static void virtio_input_handle_sts(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtioInputClass *vic = VIRTIO_INPUT_GET_CLASS(vdev);
    VirtioInput *vinput = VIRTIO_INPUT(vdev);
    while (auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)))) {
        // The event starts zeroed, so a guest buffer shorter than eight bytes leaves the remaining
        // fields 0 instead of undefined.
        VirtioInputEvent event = {};
        size_t len = iov_to_buf(elem->out_sg, elem->out_num, 0, &event, sizeof(event));
        if (vic->handle_status) vic->handle_status(vinput, &event);
        virtqueue_push(vq, elem, (unsigned)len);
        g_free(elem);
    }
    virtio_notify(vdev, vq);
}

// ---------------------------------------------------------------------------
// Virtio device operations

static void virtio_input_get_config(VirtIODevice *vdev, uint8_t *config_data)
{
    VirtioInput *vinput = VIRTIO_INPUT(vdev);
    VirtioInputConfig *config = virtio_input_find_config(vinput, vinput->cfg_select, vinput->cfg_subsel);
    // The copy is cfg_size long, not the entry's own size; that stays within the entry because
    // realize asserts the limit. If nothing matches, the guest sees all zeros, and the size byte
    // of 0 tells it that the entry does not exist.
    if (config) {
        memcpy(config_data, config, vinput->cfg_size);
    } else {
        memset(config_data, 0, vinput->cfg_size);
    }
}

static void virtio_input_set_config(VirtIODevice *vdev, const uint8_t *config_data)
{
    VirtioInput *vinput = VIRTIO_INPUT(vdev);
    // Only the first two bytes, select and subsel, are writable in effect; the rest of what the
    // guest wrote is ignored. The next configuration read then shows the chosen entry.
    vinput->cfg_select = config_data[0];
    vinput->cfg_subsel = config_data[1];
    virtio_notify_config(vdev);
}

static uint64_t virtio_input_get_features(VirtIODevice *vdev, uint64_t f, Error **errp)
{
    (void)vdev;
    (void)errp;
    return f;
}

// The flag is stored before the hook runs, because the HID hook takes no argument for the new
// state and reads it from vinput->active.
static void virtio_input_change_active(VirtioInput *vinput, bool active)
{
    VirtioInputClass *vic = VIRTIO_INPUT_GET_CLASS(vinput);
    vinput->active = active;
    if (vic->change_active) vic->change_active(vinput);
}

static int virtio_input_set_status(VirtIODevice *vdev, uint8_t val)
{
    VirtioInput *vinput = VIRTIO_INPUT(vdev);
    // Acts on the first status write with DRIVER_OK set; repeated writes find active already true.
    // This method never clears the flag, which is left to reset.
    if ((val & VIRTIO_CONFIG_S_DRIVER_OK) && !vinput->active) {
        virtio_input_change_active(vinput, true);
    }
    return 0;
}

static void virtio_input_reset(VirtIODevice *vdev)
{
    VirtioInput *vinput = VIRTIO_INPUT(vdev);
    // Events gathered for an unfinished report are dropped, so they cannot be joined to the first
    // report after the driver restarts.
    vinput->qindex = 0;
    if (vinput->active) virtio_input_change_active(vinput, false);
}

static int virtio_input_post_load(VirtIODevice *vdev)
{
    VirtioInput *vinput = VIRTIO_INPUT(vdev);
    // The active flag is derived from the loaded status here. Unlike set_status and reset, this
    // calls the hook even if the flag does not change, which brings the host's input handler in
    // line with the loaded state.
    virtio_input_change_active(vinput, vdev->status & VIRTIO_CONFIG_S_DRIVER_OK);
    return 0;
}

// The order matters: the subclass hook and the serial come before the size calculation, which has
// to see the complete list, and virtio_init needs that size before the queues are added.
static void virtio_input_device_realize(DeviceState *dev, Error **errp)
{
    VirtioInputClass *vic = VIRTIO_INPUT_GET_CLASS(dev);
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtioInput *vinput = VIRTIO_INPUT(dev);

    // The serial travels in the 128-byte string of the configuration; a
    // longer one is refused rather than cut.
    if (vinput->serial && strlen(vinput->serial) > 127) {
        error_setg(errp, "'serial' is longer than 127 characters");
        return;
    }
    if (vic->realize) {
        // A local error is used so that a failure of the hook is noticed even if the caller passed
        // no errp. On failure the function stops before virtio_init and the queues.
        Error *local_err = nullptr;
        vic->realize(dev, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    virtio_input_idstr_config(vinput, VIRTIO_INPUT_CFG_ID_SERIAL, vinput->serial);
    vinput->cfg_size = 0;
    // Takes the largest payload and adds the 8 header bytes. A mouse without a serial has payloads
    // of 18 (name), 8 (ids), 2 (axes) and 43 (buttons), giving 51; a 127-character serial raises
    // it to 135, still below the 136 of the structure.
    for (unsigned i = 0; i < vinput->cfg_count; i++) {
        if (vinput->cfg_size < vinput->cfg[i].size) vinput->cfg_size = vinput->cfg[i].size;
    }
    vinput->cfg_size += 8;
    assert(vinput->cfg_size <= sizeof(VirtioInputConfig) && "configuration fits its layout");
    virtio_init(vdev, VIRTIO_ID_INPUT, vinput->cfg_size);
    // The event queue must be added before the status queue, because the guest knows them by
    // number: 0 for events and 1 for status.
    vinput->evt = virtio_add_queue(vdev, 64, virtio_input_handle_evt);
    vinput->sts = virtio_add_queue(vdev, 64, virtio_input_handle_sts);
}

static void virtio_input_device_unrealize(DeviceState *dev)
{
    VirtioInputClass *vic = VIRTIO_INPUT_GET_CLASS(dev);
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtioInput *vinput = VIRTIO_INPUT(dev);
    // The subclass goes first so that the input handler is unregistered before the queues it would
    // feed are deleted.
    if (vic->unrealize) vic->unrealize(dev);
    virtio_delete_queue(vinput->evt);
    virtio_delete_queue(vinput->sts);
    virtio_cleanup(vdev);
}

// Frees the list and the pending array here and not in unrealize, since the list is filled at
// instance creation and therefore exists even for an object that was never realized.
static void virtio_input_finalize(Object *obj)
{
    VirtioInput *vinput = VIRTIO_INPUT(obj);
    g_free(vinput->cfg);
    vinput->cfg = nullptr;
    g_free(vinput->queue);
    vinput->queue = nullptr;
}

VIRTIO_DEVICE_VMSD(vmstate_virtio_input, "virtio-input");

static const DeviceProperty virtio_input_properties[] = {
    DEFINE_PROP_STRING("serial", VirtioInput, serial),
};

static void virtio_input_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    device_class_set_props(dc, virtio_input_properties);
    dc->vmsd = &vmstate_virtio_input;
    dc->categories |= 1ull << DEVICE_CATEGORY_INPUT;
    vdc->realize = virtio_input_device_realize;
    vdc->unrealize = virtio_input_device_unrealize;
    vdc->get_config = virtio_input_get_config;
    vdc->set_config = virtio_input_set_config;
    vdc->get_features = virtio_input_get_features;
    vdc->set_status = virtio_input_set_status;
    vdc->reset = virtio_input_reset;
    vdc->post_load = virtio_input_post_load;
}

// ---------------------------------------------------------------------------
// The HID kinds

static unsigned button_code(uint32_t button)
{
    switch (button) {
    case INPUT_BUTTON_LEFT: return BTN_LEFT;
    case INPUT_BUTTON_MIDDLE: return BTN_MIDDLE;
    case INPUT_BUTTON_RIGHT: return BTN_RIGHT;
    case INPUT_BUTTON_WHEEL_UP: return BTN_GEAR_UP;
    case INPUT_BUTTON_WHEEL_DOWN: return BTN_GEAR_DOWN;
    case INPUT_BUTTON_SIDE: return BTN_SIDE;
    case INPUT_BUTTON_EXTRA: return BTN_EXTRA;
    case INPUT_BUTTON_TOUCH: return BTN_TOUCH;
    default: return 0;
    }
}

static const unsigned pointer_buttons[] = {BTN_LEFT,      BTN_MIDDLE, BTN_RIGHT, BTN_GEAR_UP,
                                           BTN_GEAR_DOWN, BTN_SIDE,   BTN_EXTRA, BTN_TOUCH};

// Translates one input layer event into one or two guest events and queues them; nothing reaches
// the guest until the sync callback. All four kinds share it, and each handler's mask states which
// types it takes.
static void virtio_input_handle_event(DeviceState *dev, YavoConsole *src, InputEventRecord *evt)
{
    (void)src;
    VirtioInput *vinput = VIRTIO_INPUT(dev);
    VirtioInputEvent event = {};
    switch (evt->type) {
    case INPUT_KIND_KEY:
        event = {EV_KEY, (uint16_t)evt->code, evt->down ? 1u : 0u};
        virtio_input_send(vinput, &event);
        break;
    case INPUT_KIND_BTN: {
        if (evt->down && (evt->code == INPUT_BUTTON_WHEEL_UP || evt->code == INPUT_BUTTON_WHEEL_DOWN)) {
            // A wheel press becomes one relative step, +1 for up and 0xffffffff (-1 in two's
            // complement) for down. Since only the press matches, a press and release pair scrolls
            // once.
            event = {EV_REL, REL_WHEEL, evt->code == INPUT_BUTTON_WHEEL_UP ? 1u : (uint32_t)-1};
            virtio_input_send(vinput, &event);
            break;
        }
        unsigned code = button_code(evt->code);
        if (code) {
            event = {EV_KEY, (uint16_t)code, evt->down ? 1u : 0u};
            virtio_input_send(vinput, &event);
        } else if (evt->down) {
            const char *name =
                evt->code < INPUT_BUTTON_COUNT ? yapi_enum_lookup(&InputButton_lookup, (int)evt->code) : "?";
            yavo_log_mask(LOG_GUEST_ERROR, "%s: unmapped button: %d [%s]\n", "virtio_input_handle_event",
                          (int)evt->code, name);
        }
        break;
    }
    case INPUT_KIND_REL:
        event = {EV_REL, (uint16_t)(evt->code == INPUT_AXIS_Y ? REL_Y : REL_X), (uint32_t)evt->value};
        virtio_input_send(vinput, &event);
        break;
    case INPUT_KIND_ABS:
        event = {EV_ABS, (uint16_t)(evt->code == INPUT_AXIS_Y ? ABS_Y : ABS_X), (uint32_t)evt->value};
        virtio_input_send(vinput, &event);
        break;
    case INPUT_KIND_MTT:
        if (evt->code == INPUT_MTT_DATA) {
            event = {EV_ABS, (uint16_t)(evt->axis == INPUT_AXIS_Y ? ABS_MT_POSITION_Y : ABS_MT_POSITION_X),
                     (uint32_t)evt->axis_value};
            virtio_input_send(vinput, &event);
        } else {
            // The slot goes out before the tracking id, because in the Linux multitouch protocol
            // the slot event selects the contact that the following values belong to.
            event = {EV_ABS, ABS_MT_SLOT, (uint32_t)evt->value};
            virtio_input_send(vinput, &event);
            event = {EV_ABS, ABS_MT_TRACKING_ID, (uint32_t)evt->tracking_id};
            virtio_input_send(vinput, &event);
        }
        break;
    default:
        break;
    }
}

// Ends the report: the sync event is queued like any other, and its type and code make
// virtio_input_send deliver everything gathered so far.
static void virtio_input_handle_sync(DeviceState *dev)
{
    VirtioInputEvent event = {EV_SYN, 0, 0};
    virtio_input_send(VIRTIO_INPUT(dev), &event);
}

static void virtio_input_hid_realize(DeviceState *dev, Error **errp)
{
    (void)errp;
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(dev);
    vhid->hs = yavo_input_handler_register(dev, vhid->handler);
    // Binding is attempted only if a display was named and registration gave a handler. A bind
    // error is swallowed on purpose, so this hook never fails realize.
    if (vhid->display && vhid->hs) {
        // A display that does not exist leaves the device unbound.
        Error *ignored = nullptr;
        yavo_input_handler_bind(vhid->hs, vhid->display, (int)vhid->head, &ignored);
        error_free(ignored);
    }
}

static void virtio_input_hid_unrealize(DeviceState *dev)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(dev);
    if (vhid->hs) yavo_input_handler_unregister(vhid->hs);
    // Clearing hs turns later calls of change_active into no-ops and keeps the status path from
    // using the unregistered handler.
    vhid->hs = nullptr;
}

static void virtio_input_hid_change_active(VirtioInput *vinput)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(vinput);
    if (!vhid->hs) return;
    if (vinput->active) {
        yavo_input_handler_activate(vhid->hs);
    } else {
        yavo_input_handler_deactivate(vhid->hs);
    }
}

static void virtio_input_hid_handle_status(VirtioInput *vinput, const VirtioInputEvent *event)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(vinput);
    uint16_t type = event->type, code = event->code;
    if (type != EV_LED) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: unknown type %d\n", "virtio_input_hid_handle_status", type);
        return;
    }
    // The guest writes what it likes: LEDs only mean something to a kind
    // whose handler takes keys; the others drop them.
    if (!(vhid->handler->mask & INPUT_EVENT_MASK_KEY)) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: no LEDs on this device, event dropped\n",
                      "virtio_input_hid_handle_status");
        return;
    }
    // An unknown LED code yields bit 0, so ledstate stays as it was. Num lock on (code 0, value 1)
    // sets 0x02; caps lock on after that gives 0x06, and num lock off leaves 0x04. The full mask
    // is passed on, not just the changed bit.
    uint32_t bit = code == LED_NUML ? LED_MASK_NUM : code == LED_CAPSL ? LED_MASK_CAPS
                   : code == LED_SCROLLL ? LED_MASK_SCROLL : 0;
    if (event->value) {
        vhid->ledstate |= bit;
    } else {
        vhid->ledstate &= ~bit;
    }
    if (vhid->hs) yavo_input_handler_set_leds_mask(vhid->hs, (int)vhid->ledstate);
}

static const DeviceProperty virtio_input_hid_properties[] = {
    DEFINE_PROP_STRING("display", VirtioInputHid, display),
    DEFINE_PROP_UINT32("head", VirtioInputHid, head, 0),
};

static void virtio_input_hid_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioInputClass *vic = VIRTIO_INPUT_CLASS(klass);
    device_class_set_props(dc, virtio_input_hid_properties);
    vic->realize = virtio_input_hid_realize;
    vic->unrealize = virtio_input_hid_unrealize;
    vic->change_active = virtio_input_hid_change_active;
    vic->handle_status = virtio_input_hid_handle_status;
}

// The event mask has a second use besides choosing the events: virtio_input_hid_handle_status
// accepts LEDs only from a device whose mask includes keys, which of the four is the keyboard.
static const InputHandlerOps virtio_keyboard_handler = {
    "YAVO Virtio Keyboard", INPUT_EVENT_MASK_KEY, virtio_input_handle_event, virtio_input_handle_sync};
static const InputHandlerOps virtio_mouse_handler = {
    "YAVO Virtio Mouse", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL, virtio_input_handle_event,
    virtio_input_handle_sync};
static const InputHandlerOps virtio_tablet_handler = {
    "YAVO Virtio Tablet", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS, virtio_input_handle_event,
    virtio_input_handle_sync};
static const InputHandlerOps virtio_multitouch_handler = {
    "YAVO Virtio MultiTouch", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_MTT, virtio_input_handle_event,
    virtio_input_handle_sync};

// The size includes the terminating NUL, so "YAVO Virtio Mouse" with 17 characters gives 18. The
// name must fit the 128-byte string with its NUL, as nothing here checks the length.
static VirtioInputConfig cfg_name(const char *name)
{
    VirtioInputConfig c = {};
    c.select = VIRTIO_INPUT_CFG_ID_NAME;
    c.size = (uint8_t)(strlen(name) + 1);
    memcpy(c.u.string, name, c.size);
    return c;
}

static VirtioInputConfig cfg_ids(uint16_t product, uint16_t version)
{
    VirtioInputConfig c = {};
    c.select = VIRTIO_INPUT_CFG_ID_DEVIDS;
    c.size = sizeof(VirtioInputDevIds);
    c.u.ids = {0x06, 0x0627, product, version};
    return c;
}

// The caller states the size, which must cover the highest bit. The mouse axes REL_X, REL_Y and
// REL_WHEEL are bits 0, 1 and 8, so the bytes are 0x03 and 0x01 and the size is 2. An empty list
// with size 1 announces an event type without any codes, as the keyboard does for EV_REP.
static VirtioInputConfig cfg_bits(uint8_t select, uint8_t subsel, std::initializer_list<unsigned> bits,
                                  uint8_t size)
{
    VirtioInputConfig c = {};
    c.select = select;
    c.subsel = subsel;
    c.size = size;
    for (unsigned b : bits) c.u.bitmap[b / 8] |= 1u << (b % 8);
    return c;
}

// Describes an axis that runs from 0 to max, with fuzz, flat and resolution left at 0. The axis
// code becomes the subsel, so each axis of a device is an entry of its own.
static VirtioInputConfig cfg_abs(uint8_t axis, uint32_t max)
{
    VirtioInputConfig c = {};
    c.select = VIRTIO_INPUT_CFG_ABS_INFO;
    c.subsel = axis;
    c.size = sizeof(VirtioInputAbsInfo);
    c.u.abs = {0, max, 0, 0, 0};
    return c;
}

static void virtio_keyboard_init(Object *obj)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(obj);
    VirtioInput *vinput = VIRTIO_INPUT(obj);
    vhid->handler = &virtio_keyboard_handler;
    // The table is local because init_config copies it; the empty last element ends it and must
    // stay.
    const VirtioInputConfig cfg[] = {
        cfg_name("YAVO Virtio Keyboard"),
        cfg_ids(0x0001, 0x0001),
        cfg_bits(VIRTIO_INPUT_CFG_EV_BITS, EV_REP, {}, 1),
        cfg_bits(VIRTIO_INPUT_CFG_EV_BITS, EV_LED, {LED_NUML, LED_CAPSL, LED_SCROLLL}, 1),
        {},
    };
    virtio_input_init_config(vinput, cfg);
    unsigned keys[231];
    // Announces the key codes 1 to 231. The highest, 231, is bit 7 of byte 28, so the computed
    // bitmap size is 29.
    for (unsigned i = 0; i < 231; i++) keys[i] = i + 1;
    virtio_input_extend_config(vinput, keys, 231, VIRTIO_INPUT_CFG_EV_BITS, EV_KEY);
}

static void virtio_mouse_init(Object *obj)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(obj);
    VirtioInput *vinput = VIRTIO_INPUT(obj);
    vhid->handler = &virtio_mouse_handler;
    const VirtioInputConfig cfg[] = {
        cfg_name("YAVO Virtio Mouse"),
        cfg_ids(0x0002, 0x0002),
        cfg_bits(VIRTIO_INPUT_CFG_EV_BITS, EV_REL, {REL_X, REL_Y, REL_WHEEL}, 2),
        {},
    };
    virtio_input_init_config(vinput, cfg);
    virtio_input_extend_config(vinput, pointer_buttons, G_N_ELEMENTS(pointer_buttons), VIRTIO_INPUT_CFG_EV_BITS,
                               EV_KEY);
}

// Reports absolute positions but still needs an EV_REL entry, since wheel presses are sent as
// REL_WHEEL whatever the kind. Both axes share the range 0 to INPUT_EVENT_ABS_MAX.
static void virtio_tablet_init(Object *obj)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(obj);
    VirtioInput *vinput = VIRTIO_INPUT(obj);
    vhid->handler = &virtio_tablet_handler;
    const VirtioInputConfig cfg[] = {
        cfg_name("YAVO Virtio Tablet"),
        cfg_ids(0x0003, 0x0002),
        cfg_bits(VIRTIO_INPUT_CFG_EV_BITS, EV_ABS, {ABS_X, ABS_Y}, 1),
        cfg_bits(VIRTIO_INPUT_CFG_EV_BITS, EV_REL, {REL_WHEEL}, 2),
        cfg_abs(ABS_X, INPUT_EVENT_ABS_MAX),
        cfg_abs(ABS_Y, INPUT_EVENT_ABS_MAX),
        {},
    };
    virtio_input_init_config(vinput, cfg);
    virtio_input_extend_config(vinput, pointer_buttons, G_N_ELEMENTS(pointer_buttons), VIRTIO_INPUT_CFG_EV_BITS,
                               EV_KEY);
}

static void virtio_multitouch_init(Object *obj)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(obj);
    VirtioInput *vinput = VIRTIO_INPUT(obj);
    vhid->handler = &virtio_multitouch_handler;
    const VirtioInputConfig cfg[] = {
        cfg_name("YAVO Virtio MultiTouch"),
        cfg_ids(0x0003, 0x0001),
        cfg_abs(ABS_MT_SLOT, INPUT_EVENT_SLOTS_MAX),
        cfg_abs(ABS_MT_TRACKING_ID, INPUT_EVENT_SLOTS_MAX),
        cfg_abs(ABS_MT_POSITION_X, INPUT_EVENT_ABS_MAX),
        cfg_abs(ABS_MT_POSITION_Y, INPUT_EVENT_ABS_MAX),
        {},
    };
    virtio_input_init_config(vinput, cfg);
    virtio_input_extend_config(vinput, pointer_buttons, G_N_ELEMENTS(pointer_buttons), VIRTIO_INPUT_CFG_EV_BITS,
                               EV_KEY);
    // INPUT_PROP_DIRECT is bit 1, so the property byte is 0x02. In Linux it marks a device whose
    // touches map directly to the screen, as opposed to a touchpad.
    VirtioInputConfig props = cfg_bits(VIRTIO_INPUT_CFG_PROP_BITS, 0, {INPUT_PROP_DIRECT}, 1);
    virtio_input_add_config(vinput, &props);
    // The highest code, ABS_MT_TRACKING_ID = 0x39 = 57, falls in byte 7, which is why the size is
    // 8. Each axis listed here has its range in the table above.
    VirtioInputConfig abs = cfg_bits(VIRTIO_INPUT_CFG_EV_BITS, EV_ABS,
                                     {ABS_MT_SLOT, ABS_MT_TRACKING_ID, ABS_MT_POSITION_X, ABS_MT_POSITION_Y}, 8);
    virtio_input_add_config(vinput, &abs);
}

// ---------------------------------------------------------------------------
// PCI proxies (modern only)

typedef struct VirtioInputPCI {
    VirtioPCIProxy parent_obj;
    VirtioInputHid vdev;
} VirtioInputPCI;

static void virtio_input_pci_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtioInputPCI *vinput = reinterpret_cast<VirtioInputPCI *>(vpci_dev);
    // Both settings are forced before the inner device is realized on the proxy's bus, so a user's
    // choice of legacy mode has no effect for these devices.
    vpci_dev->disable_legacy = ON_OFF_AUTO_ON_;
    vpci_dev->disable_modern = false;
    ydev_realize(DEVICE(&vinput->vdev), &vpci_dev->bus.parent_obj, errp);
}

static const DeviceProperty virtio_input_pci_properties[] = {
    DEFINE_VIRTIO_PCI_VECTORS(2),
};

static void virtio_input_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    device_class_set_props(dc, virtio_input_pci_properties);
    k->realize = virtio_input_pci_realize;
    dc->categories |= 1ull << DEVICE_CATEGORY_INPUT;
    // The default class id for these proxies. Keyboard and mouse replace it in their own
    // class_init, which runs after the parent's; tablet and multitouch keep it.
    pcidev_k->class_id = 0x0980;
}

static void virtio_keyboard_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    PCI_DEVICE_CLASS(klass)->class_id = 0x0900;
}

static void virtio_mouse_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    PCI_DEVICE_CLASS(klass)->class_id = 0x0902;
}

// Generates the instance_init of a proxy, which creates the embedded device with the given type.
// The size passed is that of VirtioInputHid, so a type used here must not have a larger instance;
// the four kinds all use exactly that structure.
#define VIRTIO_INPUT_PCI_INIT(fn, type)                                                  \
    static void fn(Object *obj)                                                          \
    {                                                                                    \
        VirtioInputPCI *dev = reinterpret_cast<VirtioInputPCI *>(obj);                   \
        virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), type);           \
    }
VIRTIO_INPUT_PCI_INIT(virtio_keyboard_pci_init, TYPE_VIRTIO_KEYBOARD)
VIRTIO_INPUT_PCI_INIT(virtio_mouse_pci_init, TYPE_VIRTIO_MOUSE)
VIRTIO_INPUT_PCI_INIT(virtio_tablet_pci_init, TYPE_VIRTIO_TABLET)
VIRTIO_INPUT_PCI_INIT(virtio_multitouch_pci_init, TYPE_VIRTIO_MULTITOUCH)

static void virtio_input_register_types(void)
{
    // The only virtio type here that states a class_size: the hook table is introduced at this
    // level and the types below inherit it. The finalize function likewise serves every kind.
    static const TypeDescriptor base = {
        .name = TYPE_VIRTIO_INPUT,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtioInput),
        .instance_finalize = virtio_input_finalize,
        .abstract = true,
        .class_size = sizeof(VirtioInputClass),
        .class_init = virtio_input_class_init,
    };
    static const TypeDescriptor hid = {
        .name = TYPE_VIRTIO_INPUT_HID,
        .parent = TYPE_VIRTIO_INPUT,
        .instance_size = sizeof(VirtioInputHid),
        .abstract = true,
        .class_init = virtio_input_hid_class_init,
    };
    // The kinds differ only in their init function, which selects the handler and the
    // configuration entries. All behaviour comes from the two abstract parents.
    static const TypeDescriptor kinds[] = {
        {.name = TYPE_VIRTIO_KEYBOARD, .parent = TYPE_VIRTIO_INPUT_HID, .instance_size = sizeof(VirtioInputHid),
         .instance_init = virtio_keyboard_init},
        {.name = TYPE_VIRTIO_MOUSE, .parent = TYPE_VIRTIO_INPUT_HID, .instance_size = sizeof(VirtioInputHid),
         .instance_init = virtio_mouse_init},
        {.name = TYPE_VIRTIO_TABLET, .parent = TYPE_VIRTIO_INPUT_HID, .instance_size = sizeof(VirtioInputHid),
         .instance_init = virtio_tablet_init},
        {.name = TYPE_VIRTIO_MULTITOUCH, .parent = TYPE_VIRTIO_INPUT_HID, .instance_size = sizeof(VirtioInputHid),
         .instance_init = virtio_multitouch_init},
    };
    type_register_static(&base);
    type_register_static(&hid);
    for (const TypeDescriptor &k : kinds) type_register_static(&k);

    static const TypeDescriptor pci = {
        .name = TYPE_VIRTIO_INPUT_PCI,
        .parent = TYPE_VIRTIO_PCI,
        .instance_size = sizeof(VirtioInputPCI),
        .abstract = true,
        .class_init = virtio_input_pci_class_init,
    };
    static const TypeDescriptor hid_pci = {
        .name = TYPE_VIRTIO_INPUT_HID_PCI,
        .parent = TYPE_VIRTIO_INPUT_PCI,
        .instance_size = sizeof(VirtioInputPCI),
        .abstract = true,
    };
    type_register_static(&pci);
    type_register_static(&hid_pci);
    // Tablet and multitouch have no class_init because the inherited class id suits them. A new
    // kind needs an entry here, one in kinds and a generated proxy init function.
    static const VirtioPCITypeSet sets[] = {
        {.generic_name = "virtio-keyboard-pci", .parent = TYPE_VIRTIO_INPUT_HID_PCI,
         .instance_size = sizeof(VirtioInputPCI), .instance_init = virtio_keyboard_pci_init,
         .class_init = virtio_keyboard_pci_class_init},
        {.generic_name = "virtio-mouse-pci", .parent = TYPE_VIRTIO_INPUT_HID_PCI,
         .instance_size = sizeof(VirtioInputPCI), .instance_init = virtio_mouse_pci_init,
         .class_init = virtio_mouse_pci_class_init},
        {.generic_name = "virtio-tablet-pci", .parent = TYPE_VIRTIO_INPUT_HID_PCI,
         .instance_size = sizeof(VirtioInputPCI), .instance_init = virtio_tablet_pci_init},
        {.generic_name = "virtio-multitouch-pci", .parent = TYPE_VIRTIO_INPUT_HID_PCI,
         .instance_size = sizeof(VirtioInputPCI), .instance_init = virtio_multitouch_pci_init},
    };
    for (const VirtioPCITypeSet &s : sets) virtio_pci_types_register(&s);
}

type_init(virtio_input_register_types)

// "chardev-msmouse": a Microsoft-protocol serial mouse behind an emulated
// serial port. It stays silent until the guest raises DTR or RTS, then
// says "M3" and its Plug and Play identification, and after each batch of
// input sends the buttons and the movement gathered since the last one.
#include <errno.h>
#include <string.h>

#include "chardev/char.h"
#include "hw/char/serial.h"
#include "ui/input.h"
#include "util/fifo8.h"

// Input events only add to the state in MouseChardev; the sync after a batch packs that state into
// a packet and puts it in a byte queue. The queue drains as far as the port accepts, and the
// accept-input callback resumes the draining later. The modem lines gate all of this: with both
// down, events are ignored and no packet is built, and the ioctl that lowers them clears queue and
// state.
#define TYPE_CHARDEV_MSMOUSE "chardev-msmouse"

namespace {

// The identification takes 44 bytes, so it fits an empty queue and leaves 20 free, room for six
// three-byte packets.
constexpr uint32_t kFifoSize = 64;
constexpr int kLines = CHR_TIOCM_DTR | CHR_TIOCM_RTS;

struct MouseChardev {
    Chardev parent;
    InputHandlerState *hs;
    int tiocm;
    int axis[INPUT_AXIS__MAX];
    bool btns[INPUT_BUTTON__MAX];
    // Set by each button event, but only the middle button's entry is read, to send its release
    // once.
    bool btnc[INPUT_BUTTON__MAX];
    Fifo8 outbuf;
};

MouseChardev *MOUSE_CHARDEV(void *obj) { return OBJECT_CHECK(MouseChardev, obj, TYPE_CHARDEV_MSMOUSE); }

void msmouse_flush(MouseChardev *m)
{
    Chardev *chr = CHARDEV(m);
    // A pass hands over one contiguous run, which can be shorter than max where the ring wraps, so
    // the loop goes on until the queue is empty or the port takes no more.
    while (!fifo8_is_empty(&m->outbuf)) {
        int avail = yavo_chr_be_can_write(chr);
        if (avail <= 0) {
            return;
        }
        uint32_t max = fifo8_num_used(&m->outbuf);
        if ((uint32_t)avail < max) {
            max = (uint32_t)avail;
        }
        uint32_t n = 0;
        const uint8_t *p = fifo8_pop_bufptr(&m->outbuf, max, &n);
        yavo_chr_be_write(chr, p, (int)n);
    }
}

void msmouse_queue(MouseChardev *m, const uint8_t *bytes, uint32_t n)
{
    // All or nothing: a packet that does not fit is dropped whole, so the guest does not get part
    // of one. With 62 bytes queued, a four-byte packet finds two free and is lost.
    if (fifo8_num_free(&m->outbuf) >= n) {
        fifo8_push_all(&m->outbuf, bytes, n);
    }
    msmouse_flush(m);
}

void msmouse_accept_input(Chardev *chr) { msmouse_flush(MOUSE_CHARDEV(chr)); }

void msmouse_input_event(DeviceState *dev, YavoConsole *, InputEventRecord *evt)
{
    MouseChardev *m = MOUSE_CHARDEV(dev);
    if (!(m->tiocm & kLines)) {
        return;
    }
    if (evt->type == INPUT_KIND_BTN && evt->code < INPUT_BUTTON__MAX) {
        m->btns[evt->code] = evt->down;
        m->btnc[evt->code] = true;
    } else if (evt->type == INPUT_KIND_REL && evt->code < INPUT_AXIS__MAX) {
        m->axis[evt->code] += (int)evt->value;
    }
}

void msmouse_input_sync(DeviceState *dev)
{
    MouseChardev *m = MOUSE_CHARDEV(dev);
    if (!(m->tiocm & kLines)) {
        return;
    }
    // Only the low eight bits of each delta travel.
    uint8_t dx = (uint8_t)m->axis[INPUT_AXIS_X];
    uint8_t dy = (uint8_t)m->axis[INPUT_AXIS_Y];
    // Cleared before queueing, so the movement of a dropped packet is not sent later.
    m->axis[INPUT_AXIS_X] = m->axis[INPUT_AXIS_Y] = 0;
    uint8_t bytes[4];
    // Bit 6 marks the first byte. The top two bits of each delta go here, the lower six into the
    // next two bytes: dx 5 and dy -3 (0xFD) with no button down give 0x4C, 0x05, 0x3D.
    bytes[0] = (uint8_t)(0x40 | (m->btns[INPUT_BUTTON_LEFT] ? 0x20 : 0) | (m->btns[INPUT_BUTTON_RIGHT] ? 0x10 : 0) |
                         ((dy >> 6) << 2) | (dx >> 6));
    bytes[1] = dx & 0x3F;
    bytes[2] = dy & 0x3F;
    uint32_t n = 3;
    // The middle button is the Logitech extension: a fourth byte while it
    // is down and once more when it is let go.
    if (m->btns[INPUT_BUTTON_MIDDLE]) {
        bytes[n++] = 0x20;
    } else if (m->btnc[INPUT_BUTTON_MIDDLE]) {
        bytes[n++] = 0x00;
    }
    m->btnc[INPUT_BUTTON_MIDDLE] = false;
    msmouse_queue(m, bytes, n);
}

const InputHandlerOps msmouse_handler = {
    .name = "YAVO Microsoft Mouse",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = msmouse_input_event,
    .sync = msmouse_input_sync,
};

// "M3", then the Plug and Play COM identification in 6-bit codes.
void msmouse_queue_identification(MouseChardev *m)
{
    static const char kBlock[] = "(!DYVM0001\\\\MOUSE\\\\YAVO Microsoft Mouse";
    uint8_t id[44];
    uint32_t n = 0;
    id[n++] = 'M';
    id[n++] = '3';
    unsigned sum = 0;
    for (const char *p = kBlock; *p; p++) {
        uint8_t code = (uint8_t)(*p - 0x20);
        sum += code;
        id[n++] = code;
    }
    // The closing parenthesis counts towards the checksum although it is sent after it; the two
    // digits themselves do not count.
    sum += ')' - 0x20;
    static const char kHex[] = "0123456789ABCDEF";
    id[n++] = (uint8_t)(kHex[(sum >> 4) & 0xF] - 0x20);
    id[n++] = (uint8_t)(kHex[sum & 0xF] - 0x20);
    id[n++] = ')' - 0x20;
    static_assert(sizeof(kBlock) - 1 == 39, "19 characters and the 20 of the description");
    msmouse_queue(m, id, n);
}

void msmouse_reset(MouseChardev *m)
{
    fifo8_reset(&m->outbuf);
    memset(m->axis, 0, sizeof(m->axis));
    memset(m->btns, 0, sizeof(m->btns));
    memset(m->btnc, 0, sizeof(m->btnc));
}

int msmouse_ioctl(Chardev *chr, int cmd, void *arg)
{
    MouseChardev *m = MOUSE_CHARDEV(chr);
    switch (cmd) {
    case CHR_IOCTL_SERIAL_SET_TIOCM: {
        int old = m->tiocm;
        m->tiocm = *(int *)arg;
        if (!(m->tiocm & kLines)) {
            msmouse_reset(m);
        } else if (!(old & kLines)) {
            // Reached only from both lines down: raising RTS while DTR is up, or then dropping DTR
            // alone, sends nothing new.
            msmouse_queue_identification(m);
        }
        return 0;
    }
    case CHR_IOCTL_SERIAL_GET_TIOCM:
        *(int *)arg = m->tiocm;
        return 0;
    default:
        return -ENOTSUP;
    }
}

// Claims the full length, so what the guest sends is discarded and not offered again.
int msmouse_write(Chardev *, const uint8_t *, int len) { return len; }

void msmouse_open(Chardev *chr, ChardevBackend *, bool *be_opened, Error **)
{
    MouseChardev *m = MOUSE_CHARDEV(chr);
    *be_opened = false;
    m->hs = yavo_input_handler_register((DeviceState *)m, &msmouse_handler);
    m->tiocm = 0;
    fifo8_create(&m->outbuf, kFifoSize);
}

void msmouse_finalize(Object *obj)
{
    MouseChardev *m = MOUSE_CHARDEV(obj);
    // Open sets up both hs and the queue, so an object that was not opened has neither to release.
    if (m->hs) {
        yavo_input_handler_unregister(m->hs);
        fifo8_destroy(&m->outbuf);
    }
}

void msmouse_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->open = msmouse_open;
    cc->chr_write = msmouse_write;
    cc->chr_ioctl = msmouse_ioctl;
    cc->chr_accept_input = msmouse_accept_input;
}

const TypeDescriptor msmouse_types[] = {
    {
        .name = TYPE_CHARDEV_MSMOUSE,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(MouseChardev),
        .instance_finalize = msmouse_finalize,
        .class_size = sizeof(ChardevClass),
        .class_init = msmouse_class_init,
    },
};

}  // namespace

DEFINE_TYPES(msmouse_types)

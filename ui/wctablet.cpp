// "chardev-wctablet": a Wacom-protocol serial pen tablet behind an emulated
// serial port. It announces itself when opened, answers the driver's
// commands at 9600 baud and, between "ST" and "SP", sends a position packet
// after each batch of absolute input.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "chardev/char.h"
#include "hw/char/serial.h"
#include "ui/input.h"
#include "trace/control.h"
#include "util/module.h"

#define TYPE_CHARDEV_WCTABLET "chardev-wctablet"

// The tablet's trace points, a group of their own.
TRACE_EVENT_DEFINE(wct_speed, true)
TRACE_EVENT_DEFINE(wct_init, true)
TRACE_EVENT_DEFINE(wct_cmd_re, true)
TRACE_EVENT_DEFINE(wct_cmd_st, true)
TRACE_EVENT_DEFINE(wct_cmd_sp, true)
TRACE_EVENT_DEFINE(wct_cmd_ts, true)
TRACE_EVENT_DEFINE(wct_cmd_other, true)

static TraceEvent *wctablet_trace_events[] = {
    &_TRACE_wct_speed_EVENT,  &_TRACE_wct_init_EVENT,  &_TRACE_wct_cmd_re_EVENT,    &_TRACE_wct_cmd_st_EVENT,
    &_TRACE_wct_cmd_sp_EVENT, &_TRACE_wct_cmd_ts_EVENT, &_TRACE_wct_cmd_other_EVENT, NULL,
};

static void trace_wctablet_register_events(void) { trace_event_register_group(wctablet_trace_events); }

trace_init(trace_wctablet_register_events)

namespace {

void trace_wct_speed(int speed) { TRACE_EMIT(wct_speed, "%d", speed); }
void trace_wct_init(void) { TRACE_EMIT(wct_init, ""); }
void trace_wct_cmd_re(void) { TRACE_EMIT(wct_cmd_re, ""); }
void trace_wct_cmd_st(void) { TRACE_EMIT(wct_cmd_st, ""); }
void trace_wct_cmd_sp(void) { TRACE_EMIT(wct_cmd_sp, ""); }
void trace_wct_cmd_ts(int input) { TRACE_EMIT(wct_cmd_ts, "0x%02x", input); }
void trace_wct_cmd_other(const char *cmd) { TRACE_EMIT(wct_cmd_other, "%s", cmd); }

constexpr int kCmdSize = 100;
constexpr int kOutSize = 512;
constexpr int kSpeed = 9600;

// The identification sent at open: 61 bytes.
constexpr uint8_t kIdentification[] = "\\96,N,8,1(\001$WAC0045\\\\PEN\\WAC0000\\Tablet\r\nCT-0045R,V1.3-5\r\nE7)";
// One less than sizeof, as the closing NUL of the literal is not sent.
static_assert(sizeof(kIdentification) - 1 == 61, "identification length");
constexpr uint8_t kModel[] = "~#CT-0045R,V1.3-5,";
// wctablet_run_commands passes this length as a literal 18, and 8 for kReset, so a changed string
// needs its call changed too.
static_assert(sizeof(kModel) - 1 == 18, "model string length");
constexpr uint8_t kReset[] = "96,N,8,0";

// Bytes from the guest gather in query until they form a command; bytes for the guest wait in
// outbuf until the port has room. The input handler only updates axis and btns, which
// wctablet_queue_position reads when it builds a packet. line_speed is set by wctablet_ioctl alone
// and gates both directions.
struct TabletChardev {
    Chardev parent;
    InputHandlerState *hs;
    uint8_t query[kCmdSize];
    int query_index;
    uint8_t outbuf[kOutSize];
    int outlen;
    int line_speed;
    bool send_events;
    int axis[INPUT_AXIS__MAX];
    bool btns[INPUT_BUTTON__MAX];
};

TabletChardev *WCTABLET_CHARDEV(void *obj) { return OBJECT_CHECK(TabletChardev, obj, TYPE_CHARDEV_WCTABLET); }

// Sends what the port takes now and moves the rest to the front, so byte order is kept. With 61
// bytes queued and room for 16, 45 stay for the next call from wctablet_queue or
// wctablet_accept_input.
void wctablet_flush(TabletChardev *t)
{
    Chardev *chr = CHARDEV(t);
    int avail = yavo_chr_be_can_write(chr);
    if (avail <= 0 || t->outlen == 0) {
        return;
    }
    int n = avail < t->outlen ? avail : t->outlen;
    yavo_chr_be_write(chr, t->outbuf, n);
    t->outlen -= n;
    memmove(t->outbuf, t->outbuf + n, (size_t)t->outlen);
}

// All or nothing: with 510 bytes waiting, a 7-byte packet is dropped whole, so the guest never
// gets a packet cut short by a full buffer.
void wctablet_queue(TabletChardev *t, const uint8_t *bytes, int n)
{
    if (t->outlen + n > kOutSize) {
        return;
    }
    memcpy(t->outbuf + t->outlen, bytes, (size_t)n);
    t->outlen += n;
    wctablet_flush(t);
}

void wctablet_accept_input(Chardev *chr)
{
    // Whatever the port could not take yet.
    wctablet_flush(WCTABLET_CHARDEV(chr));
}

void wctablet_queue_position(TabletChardev *t)
{
    if (t->line_speed != kSpeed) {
        return;
    }
    // Scales input units to tablet units and truncates: an x axis value of 10001 gives 1537, sent
    // as 12 in p[1] and 1 in p[2], since 12 * 128 + 1 = 1537.
    int x = (int)(t->axis[INPUT_AXIS_X] * 0.1537);
    int y = (int)(t->axis[INPUT_AXIS_Y] * 0.1152);
    uint8_t p[7];
    // The low 14 bits of each coordinate travel in 7-bit halves, so bit 7 is clear in those bytes
    // and set in this first one. With the left button down the byte is 0xA0 and carries no x bits.
    p[0] = t->btns[INPUT_BUTTON_LEFT] ? 0xA0 : (uint8_t)(0xE0 | (x >> 14));
    p[1] = (x >> 7) & 0x7F;
    p[2] = x & 0x7F;
    p[3] = (uint8_t)(y >> 14);
    p[4] = (y >> 7) & 0x7F;
    p[5] = y & 0x7F;
    p[6] = 0;
    wctablet_queue(t, p, 7);
}

// Only records the new state; the packet is left to wctablet_input_sync, so a move in x and y with
// a click becomes one packet. The range checks keep unknown codes from writing outside the arrays.
void wctablet_input_event(DeviceState *dev, YavoConsole *, InputEventRecord *evt)
{
    TabletChardev *t = WCTABLET_CHARDEV(dev);
    if (evt->type == INPUT_KIND_BTN && evt->code < INPUT_BUTTON__MAX) {
        t->btns[evt->code] = evt->down;
    } else if (evt->type == INPUT_KIND_ABS && evt->code < INPUT_AXIS__MAX) {
        t->axis[evt->code] = (int)evt->value;
    }
}

void wctablet_input_sync(DeviceState *dev)
{
    TabletChardev *t = WCTABLET_CHARDEV(dev);
    if (t->send_events) {
        wctablet_queue_position(t);
    }
}

const InputHandlerOps wctablet_handler = {
    .name = "YAVO Wacom Pen Tablet",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
    .event = wctablet_input_event,
    .sync = wctablet_input_sync,
};

// N must not exceed query_index. The ranges may overlap, hence memmove.
void wctablet_drop_front(TabletChardev *t, int n)
{
    t->query_index -= n;
    memmove(t->query, t->query + n, (size_t)t->query_index);
}

// Handles at most one command per call; bytes behind it stay in query for the next write. Leading
// '@' and line ends are skipped first, which also removes the '\n' left when a command ended in
// "\r\n".
void wctablet_run_commands(TabletChardev *t)
{
    int lead = 0;
    while (lead < t->query_index && (t->query[lead] == '@' || t->query[lead] == '\r' || t->query[lead] == '\n')) {
        lead++;
    }
    wctablet_drop_front(t, lead);
    // This query has no line end, so it is matched before the search for one; otherwise it would
    // wait for a terminator.
    if (t->query_index >= 2 && t->query[0] == '~' && t->query[1] == '#') {
        trace_wct_init();
        wctablet_drop_front(t, 2);
        wctablet_queue(t, kModel, 18);
        return;
    }
    const uint8_t *end = (const uint8_t *)memchr(t->query, '\r', (size_t)t->query_index);
    if (!end) {
        end = (const uint8_t *)memchr(t->query, '\n', (size_t)t->query_index);
    }
    // An unfinished command stays buffered until a later write completes it.
    if (!end) {
        return;
    }
    // LEN leaves out the line end, so each branch drops one byte more: 3 for "RE", 4 for "TS" and
    // its argument.
    int len = (int)(end - t->query);
    if (len == 2 && !memcmp(t->query, "RE", 2)) {
        trace_wct_cmd_re();
        wctablet_drop_front(t, 3);
        wctablet_queue(t, kReset, 8);
    } else if (len == 2 && !memcmp(t->query, "ST", 2)) {
        trace_wct_cmd_st();
        wctablet_drop_front(t, 3);
        t->send_events = true;
        // Gives the driver a starting position without waiting for the pen to move.
        wctablet_queue_position(t);
    } else if (len == 2 && !memcmp(t->query, "SP", 2)) {
        trace_wct_cmd_sp();
        wctablet_drop_front(t, 3);
        t->send_events = false;
    } else if (len == 3 && !memcmp(t->query, "TS", 2)) {
        // The argument byte is folded into the reply: its top bit picks 0x7E or 0x7F, the rest is
        // flipped by the two masks. For '0' (0x30) the second and third bytes are 0x7E and 0x67.
        unsigned g = t->query[2];
        trace_wct_cmd_ts(g);
        wctablet_drop_front(t, 4);
        uint8_t reply[7] = {0xA3, (uint8_t)(0x7E + (g >> 7)), (uint8_t)(((g & 0x70) ^ 0x50) | ((g & 0x0F) ^ 0x07)),
                            0x03, 0x7F, 0x7F, 0x00};
        wctablet_queue(t, reply, 7);
    } else {
        // query is not NUL-terminated, so the trace needs a bounded copy.
        char *text = g_strndup((const char *)t->query, (gsize)len);
        trace_wct_cmd_other(text);
        g_free(text);
        wctablet_drop_front(t, len + 1);
    }
}

// Reports the full length even when bytes are discarded, so the caller has no reason to send them
// again.
int wctablet_write(Chardev *chr, const uint8_t *buf, int len)
{
    TabletChardev *t = WCTABLET_CHARDEV(chr);
    if (t->line_speed != kSpeed) {
        return len;
    }
    // The buffer keeps one byte free, as the text it holds is at most 99
    // characters; what does not fit of a write is dropped.
    int room = kCmdSize - 1 - t->query_index;
    // With 90 bytes buffered there is room for 9, so a write of 20 loses its last 11.
    int take = len < room ? len : room;
    if (take > 0) {
        memcpy(t->query + t->query_index, buf, (size_t)take);
        t->query_index += take;
    }
    wctablet_run_commands(t);
    return len;
}

int wctablet_ioctl(Chardev *chr, int cmd, void *arg)
{
    TabletChardev *t = WCTABLET_CHARDEV(chr);
    if (cmd != CHR_IOCTL_SERIAL_SET_PARAMS) {
        return -ENOTSUP;
    }
    const SerialParams *p = (const SerialParams *)arg;
    // A change of speed restarts the conversation: half-read commands, unsent output (including
    // what is left of the identification) and the "ST" state all go. Setting the same speed again
    // disturbs nothing.
    if (p->speed != t->line_speed) {
        trace_wct_speed(p->speed);
        t->query_index = 0;
        t->outlen = 0;
        t->send_events = false;
        t->line_speed = p->speed;
    }
    return 0;
}

void wctablet_open(Chardev *chr, ChardevBackend *, bool *be_opened, Error **)
{
    TabletChardev *t = WCTABLET_CHARDEV(chr);
    *be_opened = true;
    // Placed straight in the buffer without a flush; it leaves when the port asks for input or
    // when a reply is queued behind it.
    memcpy(t->outbuf, kIdentification, sizeof(kIdentification) - 1);
    t->outlen = (int)sizeof(kIdentification) - 1;
    t->hs = yavo_input_handler_register((DeviceState *)t, &wctablet_handler);
}

void wctablet_finalize(Object *obj)
{
    TabletChardev *t = WCTABLET_CHARDEV(obj);
    // hs is set only by wctablet_open, so an object that was never opened has nothing to
    // unregister. For the others, the handler must go before the memory it points to.
    if (t->hs) {
        yavo_input_handler_unregister(t->hs);
    }
}

void wctablet_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->open = wctablet_open;
    cc->chr_write = wctablet_write;
    cc->chr_ioctl = wctablet_ioctl;
    cc->chr_accept_input = wctablet_accept_input;
}

const TypeDescriptor wctablet_types[] = {
    {
        .name = TYPE_CHARDEV_WCTABLET,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(TabletChardev),
        .instance_finalize = wctablet_finalize,
        .class_size = sizeof(ChardevClass),
        .class_init = wctablet_class_init,
    },
};

}  // namespace

DEFINE_TYPES(wctablet_types)

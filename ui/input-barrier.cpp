// "input-barrier": a client of a Barrier (Synergy protocol) server. The
// engine connects as a named screen, answers the handshake and the screen
// queries, and turns the server's key, button, move and wheel messages into
// input events for the unbound handlers.
//
// The server is not trusted: messages are gathered without blocking the
// main loop until their whole announced payload is in (at most 1024
// bytes), a reply that cannot be sent at once stops the client, every
// field is checked against the payload's length, buttons the input layer
// has no name for are dropped, and pointer positions are kept inside the
// screen.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "io/channel-socket.h"
#include "io/channel.h"
#include "ui/input.h"
#include "ui/keycodes.h"
#include "ui/keymaps.h"
#include "util/error.h"
#include "util/sockets.h"
#include "yom/object-interfaces.h"
#include "yom/object.h"

#define TYPE_INPUT_BARRIER "input-barrier"

namespace {

constexpr size_t kMaxPayload = 1024;
constexpr int kMaxCoordinate = 32767;

// The codes the client knows, in the protocol's order.
enum BarrierCmd {
    CMD_CNOP, CMD_CBYE, CMD_CINN, CMD_COUT, CMD_CCLP, CMD_CSEC, CMD_CROP, CMD_CIAK, CMD_CALV,
    CMD_DKDN, CMD_DKRP, CMD_DKUP, CMD_DMDN, CMD_DMUP, CMD_DMMV, CMD_DMRM, CMD_DMWM, CMD_DCLP,
    CMD_DINF, CMD_DSOP, CMD_DFTR, CMD_DDRG, CMD_QINF, CMD_EICV, CMD_EBSY, CMD_EUNK, CMD_EBAD,
    CMD_COUNT,
};

const char cmd_names[CMD_COUNT][5] = {
    "CNOP", "CBYE", "CINN", "COUT", "CCLP", "CSEC", "CROP", "CIAK", "CALV", "DKDN", "DKRP", "DKUP", "DMDN", "DMUP",
    "DMMV", "DMRM", "DMWM", "DCLP", "DINF", "DSOP", "DFTR", "DDRG", "QINF", "EICV", "EBSY", "EUNK", "EBAD",
};

struct InputBarrier {
    Object parent;
    SocketChannel *ioc;
    guint ioc_tag;
    char *name;
    char *host, *port;
    int16_t x_origin, y_origin, width, height;
    // The message being received: its length word, then its payload.
    uint8_t header[4];
    uint32_t payload_len;
    size_t have;
    uint8_t buffer[kMaxPayload];
};

#define INPUT_BARRIER(obj) OBJECT_CHECK(InputBarrier, (obj), TYPE_INPUT_BARRIER)

// A payload read front to back; a field past its end is missing.
struct Reader {
    const uint8_t *p;
    size_t len, pos;
    bool has(size_t n) const { return len - pos >= n; }
    uint32_t u8() { return p[pos++]; }
    uint32_t u16()
    {
        uint32_t v = (uint32_t)p[pos] << 8 | p[pos + 1];
        pos += 2;
        return v;
    }
    uint32_t u32()
    {
        uint32_t v = (uint32_t)p[pos] << 24 | (uint32_t)p[pos + 1] << 16 | (uint32_t)p[pos + 2] << 8 | p[pos + 3];
        pos += 4;
        return v;
    }
};

// A message being written: the length word is filled in when sent.
struct Writer {
    uint8_t buf[kMaxPayload];
    size_t len = 4;
    void bytes(const void *data, size_t n)
    {
        g_assert(len + n <= sizeof buf);
        memcpy(buf + len, data, n);
        len += n;
    }
    void u16(uint32_t v)
    {
        uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
        bytes(b, 2);
    }
    void u32(uint32_t v)
    {
        uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
        bytes(b, 4);
    }
};

bool barrier_send(InputBarrier *ib, Writer &w)
{
    uint32_t n = (uint32_t)(w.len - 4);
    w.buf[0] = (uint8_t)(n >> 24);
    w.buf[1] = (uint8_t)(n >> 16);
    w.buf[2] = (uint8_t)(n >> 8);
    w.buf[3] = (uint8_t)n;
    // A server that stops reading must not stall the main loop: a reply
    // that does not go out whole at once stops the client.
    return yio_channel_write(YIO_CHANNEL(ib->ioc), (const char *)w.buf, w.len, nullptr) == (ssize_t)w.len;
}

bool barrier_send_code(InputBarrier *ib, int cmd)
{
    Writer w;
    w.bytes(cmd_names[cmd], 4);
    return barrier_send(ib, w);
}

unsigned input_barrier_to_linux(uint32_t keyid, uint32_t button)
{
    if (button && button < yavo_input_map_xorgkbd_to_linux_len) {
        return yavo_input_map_xorgkbd_to_linux[button];
    }
    uint32_t keysym = keyid & 0xffff;
    if (keysym >= 0xE000 && keysym <= 0xEFFF) {
        keysym += 0x1000;
    }
    if (kbd_layout) {
        return yavo_input_key_number_to_linux((unsigned)keysym2scancode(kbd_layout, (int)keysym, nullptr, false));
    }
    return input_map_get(yavo_input_map_x11_to_linux, yavo_input_map_x11_to_linux_len, keysym);
}

// Barrier's buttons: 1 left, 2 middle, 3 right, 4 side; the others as the
// input layer numbers them. -1 for a number it has no button for.
int input_barrier_button(uint32_t button)
{
    switch (button) {
    case 1:
        return INPUT_BUTTON_LEFT;
    case 2:
        return INPUT_BUTTON_MIDDLE;
    case 3:
        return INPUT_BUTTON_RIGHT;
    case 4:
        return INPUT_BUTTON_SIDE;
    default:
        return button < INPUT_BUTTON__MAX ? (int)button : -1;
    }
}

// A position on the screen [ORIGIN, SIZE] scaled to the input layer's range.
void input_barrier_abs(uint32_t axis, int value, int origin, int size)
{
    if (value < origin) {
        value = origin;
    }
    if (value > size && size >= origin) {
        value = size;
    }
    yavo_input_queue_abs(nullptr, axis, value, origin, size);
}

// Acts on one whole message; false stops the client.
bool input_barrier_handle(InputBarrier *ib, const uint8_t *payload, size_t len)
{
    Reader r{payload, len, 0};
    if (len >= 7 && memcmp(payload, "Barrier", 7) == 0) {
        r.pos = 7;
        if (!r.has(4)) {
            return false;
        }
        uint32_t major = r.u16(), minor = r.u16();
        if (!(major > 1 || (major == 1 && minor >= 6))) {
            return false;
        }
        size_t name_len = strlen(ib->name);
        if (name_len > kMaxPayload - 4 - 15) {
            return false;
        }
        Writer w;
        w.bytes("Barrier", 7);
        w.u16(1);
        w.u16(6);
        w.u32((uint32_t)name_len);
        w.bytes(ib->name, name_len);
        return barrier_send(ib, w);
    }
    if (len < 4) {
        return false;
    }
    int cmd = 0;
    while (cmd < CMD_COUNT && memcmp(payload, cmd_names[cmd], 4) != 0) {
        cmd++;
    }
    if (cmd == CMD_COUNT) {
        return false;
    }
    r.pos = 4;
    switch (cmd) {
    case CMD_CBYE:
    case CMD_CCLP:
    case CMD_CSEC:
    case CMD_DFTR:
    case CMD_DDRG:
        return false;
    case CMD_CINN:
    case CMD_COUT:
    case CMD_CROP:
    case CMD_CIAK:
    case CMD_DCLP:
        return true;
    case CMD_CALV:
        return barrier_send_code(ib, CMD_CALV);
    case CMD_DKDN:
    case CMD_DKUP: {
        if (!r.has(4)) {
            return false;
        }
        uint32_t key = r.u16();
        r.u16();  // modifiers: the keys themselves come as messages
        uint32_t button = r.has(2) ? r.u16() : 0;
        yavo_input_event_send_key_linux(nullptr, input_barrier_to_linux(key, button), cmd == CMD_DKDN);
        return true;
    }
    case CMD_DKRP: {
        if (!r.has(6)) {
            return false;
        }
        uint32_t key = r.u16();
        r.u16();
        int count = (int16_t)r.u16();
        uint32_t button = r.has(2) ? r.u16() : 0;
        unsigned code = input_barrier_to_linux(key, button);
        for (int i = 0; i < count; i++) {
            yavo_input_event_send_key_linux(nullptr, code, false);
            yavo_input_event_send_key_linux(nullptr, code, true);
        }
        return true;
    }
    case CMD_DMDN:
    case CMD_DMUP: {
        if (!r.has(1)) {
            return false;
        }
        int button = input_barrier_button(r.u8());
        if (button >= 0) {
            yavo_input_queue_btn(nullptr, (uint32_t)button, cmd == CMD_DMDN);
            yavo_input_event_sync();
        }
        return true;
    }
    case CMD_DMMV: {
        if (!r.has(4)) {
            return false;
        }
        int x = (int16_t)r.u16(), y = (int16_t)r.u16();
        input_barrier_abs(INPUT_AXIS_X, x, ib->x_origin, ib->width);
        input_barrier_abs(INPUT_AXIS_Y, y, ib->y_origin, ib->height);
        yavo_input_event_sync();
        return true;
    }
    case CMD_DMRM: {
        if (!r.has(4)) {
            return false;
        }
        int dx = (int16_t)r.u16(), dy = (int16_t)r.u16();
        yavo_input_queue_rel(nullptr, INPUT_AXIS_X, dx);
        yavo_input_queue_rel(nullptr, INPUT_AXIS_Y, dy);
        yavo_input_event_sync();
        return true;
    }
    case CMD_DMWM: {
        if (!r.has(2)) {
            return false;
        }
        int delta = (int16_t)r.u16();
        if (r.has(2)) {
            delta = (int16_t)r.u16();
        }
        yavo_input_queue_wheel(nullptr, delta);
        yavo_input_event_sync();
        return true;
    }
    case CMD_DSOP: {
        if (!r.has(4)) {
            return false;
        }
        uint32_t pairs = r.u32() / 2;
        if (pairs > 32) {
            pairs = 32;
        }
        return r.has((size_t)pairs * 8);
    }
    case CMD_QINF: {
        Writer w;
        w.bytes("DINF", 4);
        w.u16((uint16_t)ib->x_origin);
        w.u16((uint16_t)ib->y_origin);
        w.u16((uint16_t)ib->width);
        w.u16((uint16_t)ib->height);
        w.u16(0);
        w.u16(0);
        w.u16(0);
        return barrier_send(ib, w);
    }
    case CMD_EICV:
        if (!r.has(4)) {
            return false;
        }
        return barrier_send_code(ib, CMD_EUNK);
    default:  // CNOP, DINF, EBSY, EUNK, EBAD
        return barrier_send_code(ib, CMD_EUNK);
    }
}

// Reads what the socket has: the length word, then exactly the payload it
// announces, acting on each whole message.
gboolean input_barrier_event(IoChannel *ioc, GIOCondition, gpointer opaque)
{
    InputBarrier *ib = INPUT_BARRIER(opaque);
    for (;;) {
        uint8_t *dst;
        size_t want;
        if (ib->have < 4) {
            dst = ib->header + ib->have;
            want = 4 - ib->have;
        } else {
            dst = ib->buffer + (ib->have - 4);
            want = 4 + ib->payload_len - ib->have;
        }
        ssize_t n = want ? yio_channel_read(ioc, (char *)dst, want, nullptr) : 0;
        if (n == YIO_CHANNEL_ERR_BLOCK) {
            return G_SOURCE_CONTINUE;
        }
        if (want && n <= 0) {
            break;  // end of file or error
        }
        ib->have += (size_t)n;
        if (ib->have == 4 && want) {
            ib->payload_len = (uint32_t)ib->header[0] << 24 | (uint32_t)ib->header[1] << 16 |
                              (uint32_t)ib->header[2] << 8 | ib->header[3];
            if (ib->payload_len > kMaxPayload) {
                break;
            }
        }
        if (ib->have == 4 + (size_t)ib->payload_len && ib->have >= 4) {
            ib->have = 0;
            if (!input_barrier_handle(ib, ib->buffer, ib->payload_len)) {
                break;
            }
        }
    }
    ib->ioc_tag = 0;
    return G_SOURCE_REMOVE;
}

void input_barrier_complete(UserCreatable *uc, Error **errp)
{
    InputBarrier *ib = INPUT_BARRIER(uc);
    if (!ib->name) {
        error_setg(errp, "Parameter '%s' is missing", "name");
        return;
    }
    // The keymap of -k, read by the first client that needs it; one that
    // cannot be read refuses this client and leaves the engine running.
    if (keyboard_layout && !kbd_layout) {
        kbd_layout = kbd_layout_new(name2keysym, keyboard_layout, errp);
        if (!kbd_layout) {
            return;
        }
    }
    ib->ioc = yio_channel_socket_new();
    yio_channel_set_name(YIO_CHANNEL(ib->ioc), "barrier-client");
    SocketAddress addr = {};
    addr.type = SOCKET_ADDRESS_TYPE_INET;
    addr.u.inet.host = ib->host;
    addr.u.inet.port = ib->port;
    if (yio_channel_socket_connect_sync(ib->ioc, &addr, errp) < 0) {
        return;
    }
    yio_channel_set_delay(YIO_CHANNEL(ib->ioc), false);
    if (!yio_channel_set_blocking(YIO_CHANNEL(ib->ioc), false, errp)) {
        return;
    }
    ib->have = 0;
    ib->ioc_tag = yio_channel_add_watch(YIO_CHANNEL(ib->ioc), G_IO_IN, input_barrier_event, ib, nullptr);
}

void input_barrier_instance_init(Object *obj)
{
    InputBarrier *ib = INPUT_BARRIER(obj);
    ib->host = g_strdup("localhost");
    ib->port = g_strdup("24800");
    ib->x_origin = 0;
    ib->y_origin = 0;
    ib->width = 1920;
    ib->height = 1080;
}

void input_barrier_instance_finalize(Object *obj)
{
    InputBarrier *ib = INPUT_BARRIER(obj);
    if (ib->ioc_tag) {
        g_source_remove(ib->ioc_tag);
        ib->ioc_tag = 0;
    }
    if (ib->ioc) {
        yio_channel_close(YIO_CHANNEL(ib->ioc), nullptr);
        object_unref(OBJECT(ib->ioc));
    }
    g_free(ib->name);
    g_free(ib->host);
    g_free(ib->port);
}

char *get_name(Object *obj, Error **)
{
    return g_strdup(INPUT_BARRIER(obj)->name);
}

void set_name(Object *obj, const char *value, Error **errp)
{
    InputBarrier *ib = INPUT_BARRIER(obj);
    if (ib->name) {
        error_setg(errp, "name property already set");
        return;
    }
    ib->name = g_strdup(value);
}

char *get_server(Object *obj, Error **)
{
    return g_strdup(INPUT_BARRIER(obj)->host);
}

void set_server(Object *obj, const char *value, Error **)
{
    InputBarrier *ib = INPUT_BARRIER(obj);
    g_free(ib->host);
    ib->host = g_strdup(value);
}

char *get_port(Object *obj, Error **)
{
    return g_strdup(INPUT_BARRIER(obj)->port);
}

void set_port(Object *obj, const char *value, Error **)
{
    InputBarrier *ib = INPUT_BARRIER(obj);
    g_free(ib->port);
    ib->port = g_strdup(value);
}

// The four geometry properties: C integer notation, 0..32767.
bool set_coordinate(const char *prop, const char *value, int16_t *field, Error **errp)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(value, &end, 0);
    if (errno || end == value || *end || v < 0 || v > kMaxCoordinate) {
        error_setg(errp, "%s property must be in the range [0..%d]", prop, kMaxCoordinate);
        return false;
    }
    *field = (int16_t)v;
    return true;
}

#define COORDINATE_PROPERTY(fn, prop, field)                                                                  \
    char *get_##fn(Object *obj, Error **) { return g_strdup_printf("%d", INPUT_BARRIER(obj)->field); }      \
    void set_##fn(Object *obj, const char *value, Error **errp)                                              \
    {                                                                                                         \
        set_coordinate(prop, value, &INPUT_BARRIER(obj)->field, errp);                                       \
    }

COORDINATE_PROPERTY(x_origin, "x-origin", x_origin)
COORDINATE_PROPERTY(y_origin, "y-origin", y_origin)
COORDINATE_PROPERTY(width, "width", width)
COORDINATE_PROPERTY(height, "height", height)

void input_barrier_class_init(ObjectClass *oc, void *)
{
    ((UserCreatableClass *)object_class_dynamic_cast(oc, TYPE_USER_CREATABLE))->complete = input_barrier_complete;
    object_class_property_add_str(oc, "name", get_name, set_name);
    object_class_property_add_str(oc, "server", get_server, set_server);
    object_class_property_add_str(oc, "port", get_port, set_port);
    object_class_property_add_str(oc, "x-origin", get_x_origin, set_x_origin);
    object_class_property_add_str(oc, "y-origin", get_y_origin, set_y_origin);
    object_class_property_add_str(oc, "width", get_width, set_width);
    object_class_property_add_str(oc, "height", get_height, set_height);
}

const InterfaceRef input_barrier_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeDescriptor input_barrier_types[] = {
    {
        .name = TYPE_INPUT_BARRIER,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(InputBarrier),
        .instance_init = input_barrier_instance_init,
        .instance_finalize = input_barrier_instance_finalize,
        .class_init = input_barrier_class_init,
        .interfaces = input_barrier_interfaces,
    },
};

}  // namespace

DEFINE_TYPES(input_barrier_types)

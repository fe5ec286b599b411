// Machine-protocol commands of the input layer: input-send-event, send-key
// and query-mice.
#include <glib.h>

#include "system/runstate.h"
#include "ui/input.h"
#include "util/error.h"
#include "yapi/yapi-commands-ui.h"
#include "yapi/yapi-types-ui.h"

// Carries out the protocol's input commands on top of the input layer. Events are checked against
// the handlers as a batch, then sent one by one with a single sync at the end, while keys pass
// through the keyboard queue so that presses and releases are spaced in time. The mouse list is
// built by walking the live handler list, whose head comes from the function declared here.
InputHandlerState *yavo_input_handlers_first(void);

void ymp_input_send_event(const char *device, bool has_head, int64_t head, InputEventList *events, Error **errp)
{
    YavoConsole *con = nullptr;
    if (device) {
        // A missing head means head 0.
        con = yavo_input_console_lookup(device, has_head ? (uint32_t)head : 0, errp);
        if (!con) {
            return;
        }
    }
    // The input layer drops events silently in other states, so the command has to report it here.
    if (!runstate_is_running() && !runstate_check(RUN_STATE_SUSPENDED)) {
        error_setg(errp, "VM not running");
        return;
    }
    // The whole list is checked before anything is sent, so one kind without a handler means no
    // event goes out.
    for (InputEventList *e = events; e; e = e->next) {
        InputEventKind kind = e->value->type;
        if (!yavo_input_find_handler(1u << kind, con)) {
            error_setg(errp, "Input handler not found for event type %s", InputEventKind_lookup.array[kind]);
            return;
        }
    }
    for (InputEventList *e = events; e; e = e->next) {
        InputEvent *ev = e->value;
        InputEventRecord r = {};
        r.type = ev->type;
        switch (ev->type) {
        case INPUT_EVENT_KIND_KEY:
            r.code = yavo_input_key_value_to_linux(ev->u.key.data->key);
            r.down = ev->u.key.data->down;
            break;
        case INPUT_EVENT_KIND_BTN:
            r.code = ev->u.btn.data->button;
            r.down = ev->u.btn.data->down;
            break;
        case INPUT_EVENT_KIND_REL:
            r.code = ev->u.rel.data->axis;
            r.value = ev->u.rel.data->value;
            break;
        case INPUT_EVENT_KIND_ABS:
            r.code = ev->u.abs.data->axis;
            r.value = ev->u.abs.data->value;
            break;
        case INPUT_EVENT_KIND_MTT:
            r.code = ev->u.mtt.data->type;
            r.value = ev->u.mtt.data->slot;
            r.tracking_id = ev->u.mtt.data->tracking_id;
            r.axis = ev->u.mtt.data->axis;
            r.axis_value = ev->u.mtt.data->value;
            break;
        default:
            continue;
        }
        yavo_input_event_send(con, &r);
    }
    yavo_input_event_sync();
}

void ymp_send_key(KeyValueList *keys, bool has_hold_time, int64_t hold_time, Error **errp)
{
    // An absent or zero hold time ends up as the queue's default of 10 ms. Keys A and B then go
    // down at 0 and 10 ms, and B and A come up at 20 and 30 ms, if the queue was empty at the
    // start.
    uint32_t delay = has_hold_time ? (uint32_t)hold_time : 0;
    GArray *codes = g_array_new(false, false, sizeof(unsigned));
    for (KeyValueList *k = keys; k; k = k->next) {
        unsigned code = yavo_input_key_value_to_linux(k->value);
        g_array_append_val(codes, code);
        yavo_input_event_send_key_linux(nullptr, code, true);
        yavo_input_event_send_key_delay(delay);
    }
    // Keys come up in reverse order; testing before the decrement keeps the unsigned index from
    // wrapping, even with no keys.
    for (guint i = codes->len; i-- > 0;) {
        yavo_input_event_send_key_linux(nullptr, g_array_index(codes, unsigned, i), false);
        yavo_input_event_send_key_delay(delay);
    }
    g_array_free(codes, true);
}

MouseInfoList *ymp_query_mice(Error **errp)
{
    MouseInfoList *list = nullptr;
    // Only the first pointer handler in list order is marked current.
    bool current = true;
    for (InputHandlerState *s = yavo_input_handlers_first(); s; s = s->next) {
        if (!(s->handler->mask & (INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS))) {
            continue;
        }
        auto *info = static_cast<MouseInfo *>(g_malloc0(sizeof(MouseInfo)));
        info->name = g_strdup(s->handler->name);
        info->index = s->id;
        info->current = current;
        info->absolute = (s->handler->mask & INPUT_EVENT_MASK_ABS) != 0;
        current = false;
        auto *node = static_cast<MouseInfoList *>(g_malloc0(sizeof(MouseInfoList)));
        node->value = info;
        // Prepending reverses the walk: handlers 1, 2, 3 are listed as 3, 2, 1.
        node->next = list;
        list = node;
    }
    return list;
}

// The console list, the display state with its refresh timer, and the
// fan-out of adapter events to listeners.
#include "ui/console.h"
#include "ui/console-priv.h"
#include "ui/input.h"
#include "ui/vt100.h"

#include <assert.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hw/core/ydev.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "yom/object.h"

// Keeps the list of consoles and passes what adapters do to them on to the listeners attached to
// them. An adapter creates a console, gives it a surface and reports changes; each report walks
// the listener list and calls the hook where the listener is bound to that console and provides
// it. Consoles and listeners share one lazily made display state, whose timer runs while some
// listener wants refresh calls and sets its own pace after each pass. In the other direction,
// update requests go to the adapter through the console's hardware hooks, and coroutines can wait
// on the console until the update is finished.
struct DisplayState {
    YAVOTimer *gui_timer;
    // When the last refresh pass was due, and when the armed one is: the
    // next is due one interval after the last, so that the time a pass
    // takes does not stretch the period.
    uint64_t last_update;
    uint64_t due;
    // Zero until the first pass, then the value that pass worked out. It keeps its last value when
    // the timer goes away.
    uint64_t update_interval;
    // True while the refresh hooks run. An interval changed from inside a hook then needs no
    // re-arming, as the same pass reads it afterwards.
    bool refreshing;
    // Set by init_displaystate. Until then consoles are only listed, and get their place under
    // "backend" when it runs.
    bool initialised;
    DisplayChangeListener *listeners;  // newest first
};

namespace {

// The address serves as a mark: a console whose hw_ops point here has been closed and may be
// reused. All its hooks are null, so calls to the hardware side of such a console do nothing.
const GraphicConsoleHwOps unused_ops = {};
DisplayState *display_state;
YavoConsole *consoles;  // in index order

// Either a console or a listener may come first, so whichever does creates the zeroed state and
// the rest share it.
DisplayState *get_alloc_displaystate(void)
{
    if (!display_state) {
        display_state = g_new0(DisplayState, 1);
    }
    return display_state;
}

void add_backend_child(YavoConsole *con)
{
    char name[32];
    snprintf(name, sizeof(name), "console[%d]", con->index);
    object_property_add_child(object_get_container("backend"), name, OBJECT(con));
}

void refresh_pass(void *opaque);

// Makes the timer match the listener list, so it has to run after a listener is linked or
// unlinked, not before. The timer exists exactly when at least one listener has a dpy_refresh
// hook.
void gui_setup_refresh(DisplayState *ds)
{
    bool need_timer = false;
    for (DisplayChangeListener *dcl = ds->listeners; dcl; dcl = dcl->next) {
        if (dcl->ops->dpy_refresh) {
            need_timer = true;
        }
    }
    if (need_timer && !ds->gui_timer) {
        ds->gui_timer = g_new0(YAVOTimer, 1);
        timer_init_ms(ds->gui_timer, YAVO_CLOCK_REALTIME, refresh_pass, ds);
        // Due now, so the first pass runs without waiting for an interval; that pass then works
        // out the real one.
        ds->last_update = ds->due = yavo_clock_get_ms(YAVO_CLOCK_REALTIME);
        timer_mod(ds->gui_timer, ds->due);
    }
    if (!need_timer && ds->gui_timer) {
        timer_del(ds->gui_timer);
        timer_deinit(ds->gui_timer);
        g_free(ds->gui_timer);
        // The null pointer tells refresh_pass and yavo_console_listener_set_refresh that there is
        // nothing to arm.
        ds->gui_timer = nullptr;
    }
}

// Timer callback: calls the refresh hooks, then takes the shortest interval wanted by any listener
// and arms the timer again. The intervals are read in a second loop so that changes made by the
// hooks count at once.
void refresh_pass(void *opaque)
{
    DisplayState *ds = (DisplayState *)opaque;
    // Upper limit in milliseconds: the pace is never slower than this, even if all listeners ask
    // for more.
    uint64_t interval = 3000;
    if (ds->listeners) {
        ds->refreshing = true;
        for (DisplayChangeListener *dcl = ds->listeners; dcl; dcl = dcl->next) {
            if (dcl->ops->dpy_refresh) {
                dcl->ops->dpy_refresh(dcl);
            }
        }
        ds->refreshing = false;
    }
    for (DisplayChangeListener *dcl = ds->listeners; dcl; dcl = dcl->next) {
        // Listeners without a refresh hook count here too. With intervals of 0 and 100 the first
        // counts as 30, and the next pass is due after 30 ms.
        uint64_t dcl_interval = dcl->update_interval ? dcl->update_interval : 30;
        if (dcl_interval < interval) {
            interval = dcl_interval;
        }
    }
    ds->update_interval = interval;
    // The pass was due at the time the timer was set for; one that ran later
    // than its whole interval starts the period again from now.
    const uint64_t now = yavo_clock_get_ms(YAVO_CLOCK_REALTIME);
    // With an interval of 30 and a pass due at 1000, one that runs at 1010 keeps 1000 as its base
    // and the next is due at 1030. One that runs at 1045 is a whole interval late, so the base
    // becomes 1045 and the next is due at 1075. The first test keeps the unsigned subtraction from
    // wrapping if the clock reads less than the due time.
    ds->last_update = ds->due <= now && now - ds->due < interval ? ds->due : now;
    // A hook may have unregistered the last listener that wanted refreshes, and gui_setup_refresh
    // then freed the timer.
    if (ds->gui_timer) {
        ds->due = ds->last_update + interval;
        timer_mod(ds->gui_timer, ds->due);
    }
}

// The switch comes before the update, so the listener already holds the new surface when told to
// redraw all of it. Without a surface neither hook is called.
void dpy_gfx_switch_one(DisplayChangeListener *dcl, DisplaySurface *surface, bool update)
{
    if (!surface) {
        return;
    }
    if (dcl->ops->dpy_gfx_switch) {
        dcl->ops->dpy_gfx_switch(dcl, surface);
    }
    if (update && dcl->ops->dpy_gfx_update) {
        dcl->ops->dpy_gfx_update(dcl, 0, 0, surface_width(surface), surface_height(surface));
    }
}

// Shown to listeners registered without a console. Made on first need and kept for later ones.
DisplaySurface *no_console_placeholder;

// Links the new console into the list and gives it an index. Text consoles, and anything made once
// the machine is ready, go to the end, so existing indexes stay as they are. Earlier graphic
// consoles go in front of the first text console: with a graphic console 0 and a text console 1, a
// new graphic one becomes 1 and the text console moves to 2.
void console_init(Object *obj)
{
    YavoConsole *c = YAVO_CONSOLE(obj);
    c->ds = get_alloc_displaystate();
    yavo_co_queue_init(&c->dump_queue);
    c->index = 0;
    // Graphic consoles made while the machine is built go before the first
    // text console, so that console 0 is the first adapter's first head.
    bool graphic = object_dynamic_cast(obj, TYPE_YAVO_GRAPHIC_CONSOLE) != nullptr;
    c->graphic = graphic;
    if (!consoles) {
        consoles = c;
    } else if (!graphic || phase_check(PHASE_MACHINE_READY)) {
        YavoConsole *last = consoles;
        while (last->next) {
            last = last->next;
        }
        c->index = last->index + 1;
        last->next = c;
    } else {
        YavoConsole **link = &consoles;
        // Stops at the first text console, or at the last console if all are graphic; the two
        // branches below tell these cases apart.
        while ((*link)->graphic && (*link)->next) {
            link = &(*link)->next;
        }
        if ((*link)->graphic) {
            c->index = (*link)->index + 1;
            (*link)->next = c;
        } else {
            c->index = (*link)->index;
            c->next = *link;
            *link = c;
            int i = c->index + 1;
            for (YavoConsole *t = c->next; t; t = t->next) {
                t->index = i++;
            }
        }
    }
    // The child's name contains the index. Consoles made before init_displaystate are therefore
    // named there, after early insertions have shifted the indexes.
    if (c->ds->initialised) {
        add_backend_child(c);
    }
}

// No coroutine may still be waiting, since the queue is part of the object being destroyed. The
// other consoles keep their indexes, so the numbering can have gaps afterwards.
void console_finalize(Object *obj)
{
    YavoConsole *c = YAVO_CONSOLE(obj);
    assert(yavo_co_queue_empty(&c->dump_queue));
    yavo_free_displaysurface(c->surface);
    c->surface = nullptr;
    for (YavoConsole **link = &consoles; *link; link = &(*link)->next) {
        if (*link == c) {
            *link = c->next;
            break;
        }
    }
}

void graphic_console_init(Object *obj)
{
    YavoConsole *c = YAVO_CONSOLE(obj);
    object_property_add_link(obj, "device", TYPE_DEVICE, &c->device, object_property_allow_set_link,
                             OBJ_PROP_LINK_STRONG);
    object_property_add_uint32_ptr(obj, "head", &c->head, OBJ_PROP_FLAG_READ);
}

void graphic_console_finalize(Object *obj)
{
    YavoConsole *c = YAVO_CONSOLE(obj);
    if (c->cursor) {
        cursor_unref(c->cursor);
        c->cursor = nullptr;
    }
}

const TypeDescriptor console_types[] = {
    {
        .name = TYPE_YAVO_CONSOLE,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(YavoConsole),
        .instance_init = console_init,
        .instance_finalize = console_finalize,
        .abstract = true,
        .class_size = sizeof(YavoConsoleClass),
    },
    {
        .name = TYPE_YAVO_GRAPHIC_CONSOLE,
        .parent = TYPE_YAVO_CONSOLE,
        .instance_init = graphic_console_init,
        .instance_finalize = graphic_console_finalize,
        .class_size = sizeof(YavoConsoleClass),
    },
};

// The input layer finds the console of a named device through these.
const InputConsoleHooks console_input_hooks = {
    .lookup_by_device_name = yavo_console_lookup_by_device_name,
    .get_index = yavo_console_get_index,
    .is_graphic = yavo_console_is_graphic,
};

void console_register_types(void)
{
    type_register_static_array(console_types, sizeof(console_types) / sizeof(console_types[0]));
    yavo_input_set_console_hooks(&console_input_hooks);
}

}  // namespace

type_init(console_register_types)

YavoConsole *yavo_graphic_console_create(DeviceState *dev, uint32_t head, const GraphicConsoleHwOps *ops,
                                         void *opaque)
{
    static const char noinit[] = "Guest has not initialized the display (yet).";
    int width = 640, height = 480;
    YavoConsole *s = nullptr;
    // Looks for a console left behind by yavo_graphic_console_close. Taking it over keeps its
    // index and the listeners bound to it.
    for (YavoConsole *c = consoles; c; c = c->next) {
        if (c->graphic && c->hw_ops == &unused_ops && !c->device) {
            s = c;
            break;
        }
    }
    // The new placeholder takes the size of the one left by the close, so a display last at 1024 x
    // 768 stays that size until the guest sets a mode.
    if (s) {
        width = yavo_console_get_width(s, 0);
        height = yavo_console_get_height(s, 0);
        // Closing took the console out of its parent, so it has to be added again.
        if (s->ds->initialised) {
            add_backend_child(s);
        }
    } else {
        s = YAVO_CONSOLE(object_new(TYPE_YAVO_GRAPHIC_CONSOLE));
    }
    s->head = head;
    s->hw_ops = ops;
    s->hw = opaque;
    if (dev) {
        object_property_set_link(OBJECT(s), "device", OBJECT(dev), &error_abort);
    }
    yavo_console_set_surface(s, yavo_create_placeholder_surface(width, height, noinit));
    return s;
}

// Detaches the adapter but keeps the console for the next one. Both the cleared device link and
// unused_ops are needed, as yavo_graphic_console_create tests for both before reusing it. The
// placeholder keeps the last size, or 640 x 480 if there was no surface.
void yavo_graphic_console_close(YavoConsole *con)
{
    static const char unplugged[] = "Guest display has been unplugged";
    int width = yavo_console_get_width(con, 640);
    int height = yavo_console_get_height(con, 480);
    object_property_set_link(OBJECT(con), "device", nullptr, &error_abort);
    yavo_graphic_console_set_hwops(con, &unused_ops, nullptr);
    yavo_console_set_surface(con, yavo_create_placeholder_surface(width, height, unplugged));
    // Stays in the console list, with its index, ready for reuse.
    if (OBJECT(con)->parent) {
        object_unparent(OBJECT(con));
    }
}

void yavo_graphic_console_set_hwops(YavoConsole *con, const GraphicConsoleHwOps *ops, void *opaque)
{
    con->hw_ops = ops;
    con->hw = opaque;
}

// Names the consoles made so far and lets later ones add themselves. To be called once: a second
// call would add the same consoles under the same names again.
DisplayState *init_displaystate(void)
{
    DisplayState *ds = get_alloc_displaystate();
    for (YavoConsole *c = consoles; c; c = c->next) {
        add_backend_child(c);
    }
    ds->initialised = true;
    return ds;
}

// Adds the listener and replays the console's present state, so that it need not wait for the next
// change: the surface, then the cursor and mouse position of a graphic console. A null con is
// allowed; such a listener gets the fixed placeholder and no console events, but still has its
// refresh hook called and its say in yavo_console_check_format.
void yavo_console_register_listener(YavoConsole *con, DisplayChangeListener *dcl,
                                    const DisplayChangeListenerOps *ops)
{
    // A set ds means the listener is already in the list; linking it twice would corrupt the
    // chain.
    assert(!dcl->ds);
    dcl->con = con;
    dcl->ops = ops;
    DisplayState *ds = get_alloc_displaystate();
    dcl->ds = ds;
    dcl->next = ds->listeners;
    ds->listeners = dcl;
    gui_setup_refresh(ds);
    if (!con) {
        if (!no_console_placeholder) {
            no_console_placeholder =
                yavo_create_placeholder_surface(640, 480, "This VM has no graphic display device.");
        }
        dpy_gfx_switch_one(dcl, no_console_placeholder, true);
        return;
    }
    dpy_gfx_switch_one(dcl, con->surface, true);
    if (con->graphic) {
        if (con->cursor && ops->dpy_cursor_define) {
            ops->dpy_cursor_define(dcl, con->cursor);
        }
        if (ops->dpy_mouse_set) {
            ops->dpy_mouse_set(dcl, con->cursor_x, con->cursor_y, con->cursor_on);
        }
    } else {
        yavo_text_console_update_size(con);
    }
    vt100_update_cursor();
}

// A shorter interval takes effect at once: with the last pass due at 1000 and 3000 in force,
// asking for 30 moves the next from 4000 to 1030. If that time is already past, the timer is
// simply due. A longer interval waits for the next pass to read it. On an unregistered listener
// the value is only stored.
void yavo_console_listener_set_refresh(DisplayChangeListener *dcl, uint64_t interval)
{
    DisplayState *ds = dcl->ds;
    dcl->update_interval = interval;
    if (ds && !ds->refreshing && interval < ds->update_interval && ds->gui_timer) {
        ds->due = ds->last_update + interval;
        timer_mod(ds->gui_timer, ds->due);
    }
}

// Does nothing for a listener that is not registered. Clearing ds allows it to be registered
// again, and the timer is checked last, when the list no longer contains it.
void yavo_console_unregister_listener(DisplayChangeListener *dcl)
{
    DisplayState *ds = dcl->ds;
    if (!ds) {
        return;
    }
    for (DisplayChangeListener **link = &ds->listeners; *link; link = &(*link)->next) {
        if (*link == dcl) {
            *link = dcl->next;
            break;
        }
    }
    dcl->ds = nullptr;
    dcl->next = nullptr;
    gui_setup_refresh(ds);
}

// The macro ends in an if, so the statement after it is the loop body, and an else directly behind
// that body would attach to the hidden if. Listeners without a console never match.
#define FOR_EACH_LISTENER_OF(con, dcl)                                                      \
    for (DisplayChangeListener *dcl = (con)->ds ? (con)->ds->listeners : nullptr; dcl;     \
         dcl = dcl->next)                                                                   \
        if (dcl->con == (con))

// Takes ownership of the surface and frees the previous one. A null surface is replaced by a
// placeholder of the old size, and only then are listeners also told to redraw; otherwise the
// caller reports the update itself.
void yavo_console_set_surface(YavoConsole *con, DisplaySurface *surface)
{
    DisplaySurface *old = con->surface;
    bool placeholder = !surface;
    if (!surface) {
        surface = yavo_create_placeholder_surface(old ? surface_width(old) : 640,
                                                  old ? surface_height(old) : 480,
                                                  "Display output is not active.");
    }
    // The old surface is freed below, so passing the current one again would leave the console
    // with a dangling pointer.
    assert(old != surface);
    con->surface = surface;
    FOR_EACH_LISTENER_OF(con, dcl) {
        dpy_gfx_switch_one(dcl, surface, placeholder);
    }
    // Only after the listeners have switched, as they may use the old surface until then.
    yavo_free_displaysurface(old);
}

void yavo_console_resize(YavoConsole *con, int width, int height)
{
    assert(con->graphic);
    DisplaySurface *s = con->surface;
    // The surface is kept only if the console allocated it itself and the size is unchanged. A
    // placeholder of the right size is still replaced, because the adapter needs one to draw into.
    if (s && !is_buffer_shared(s) && !is_placeholder(s) && yavo_console_get_width(con, -1) == width &&
        yavo_console_get_height(con, -1) == height) {
        return;
    }
    yavo_console_set_surface(con, yavo_create_displaysurface(width, height));
}

DisplaySurface *yavo_console_surface(YavoConsole *con)
{
    return con ? con->surface : nullptr;
}

// Clips the rectangle to the surface before passing it on: on a 640 pixel wide surface, x 600 with
// w 100 becomes w 40. Without a surface the rectangle's own far edge serves as the limit.
void yavo_console_update(YavoConsole *con, int x, int y, int w, int h)
{
    int width = yavo_console_get_width(con, x + w);
    int height = yavo_console_get_height(con, y + h);
    x = x < 0 ? 0 : (x > width ? width : x);
    y = y < 0 ? 0 : (y > height ? height : y);
    w = w < width - x ? w : width - x;
    h = h < height - y ? h : height - y;
    FOR_EACH_LISTENER_OF(con, dcl) {
        if (dcl->ops->dpy_gfx_update) {
            dcl->ops->dpy_gfx_update(dcl, x, y, w, h);
        }
    }
}

void yavo_console_update_full(YavoConsole *con)
{
    yavo_console_update(con, 0, 0, yavo_console_get_width(con, 0), yavo_console_get_height(con, 0));
}

// A format is accepted only if all listeners concerned agree, which includes those bound to no
// console. A listener without the check hook accepts just the default 32-bit format, and so does a
// console core that has no display state yet.
bool yavo_console_check_format(YavoConsole *con, pixman_format_code_t format)
{
    if (!display_state) {
        return format == yavo_default_pixman_format(32, true);
    }
    for (DisplayChangeListener *dcl = display_state->listeners; dcl; dcl = dcl->next) {
        if (dcl->con && dcl->con != con) {
            continue;
        }
        if (dcl->ops->dpy_gfx_check_format) {
            if (!dcl->ops->dpy_gfx_check_format(dcl, format)) {
                return false;
            }
        } else if (format != yavo_default_pixman_format(32, true)) {
            return false;
        }
    }
    return true;
}

// The text events are passed on as given, with no clipping, and are not stored in the console.
void yavo_console_text_set_cursor(YavoConsole *con, int x, int y)
{
    FOR_EACH_LISTENER_OF(con, dcl) {
        if (dcl->ops->dpy_text_cursor) {
            dcl->ops->dpy_text_cursor(dcl, x, y);
        }
    }
}

void yavo_console_text_update(YavoConsole *con, int x, int y, int w, int h)
{
    FOR_EACH_LISTENER_OF(con, dcl) {
        if (dcl->ops->dpy_text_update) {
            dcl->ops->dpy_text_update(dcl, x, y, w, h);
        }
    }
}

void yavo_console_text_resize(YavoConsole *con, int w, int h)
{
    FOR_EACH_LISTENER_OF(con, dcl) {
        if (dcl->ops->dpy_text_resize) {
            dcl->ops->dpy_text_resize(dcl, w, h);
        }
    }
}

// The position is stored even if nobody listens, for the replay in yavo_console_register_listener.
void yavo_console_set_mouse(YavoConsole *con, int x, int y, bool on)
{
    con->cursor_x = x;
    con->cursor_y = y;
    con->cursor_on = on;
    FOR_EACH_LISTENER_OF(con, dcl) {
        if (dcl->ops->dpy_mouse_set) {
            dcl->ops->dpy_mouse_set(dcl, x, y, on);
        }
    }
}

void yavo_console_set_cursor(YavoConsole *con, DisplayCursor *cursor)
{
    if (con->cursor) {
        cursor_unref(con->cursor);
    }
    con->cursor = cursor ? cursor_ref(cursor) : nullptr;
    FOR_EACH_LISTENER_OF(con, dcl) {
        if (dcl->ops->dpy_cursor_define) {
            dcl->ops->dpy_cursor_define(dcl, cursor);
        }
    }
}

// The pointer is lent: no reference is taken for the caller.
DisplayCursor *yavo_console_get_cursor(YavoConsole *con)
{
    return con && con->graphic ? con->cursor : nullptr;
}

// Asks the adapter to bring its surface up to date. A true result, or no hook at all, means the
// work is done and waiting coroutines are woken. On false they stay queued until
// yavo_console_hw_update_done is called.
void yavo_console_hw_update(YavoConsole *con)
{
    if (!con) {
        return;
    }
    bool done = true;
    if (con->hw_ops && con->hw_ops->gfx_update) {
        done = con->hw_ops->gfx_update(con->hw);
    }
    if (done) {
        yavo_co_queue_restart_all(&con->dump_queue);
    }
}

void yavo_console_hw_update_done(YavoConsole *con)
{
    if (con) {
        yavo_co_queue_restart_all(&con->dump_queue);
    }
}

static void console_hw_update_bh(void *opaque)
{
    yavo_console_hw_update((YavoConsole *)opaque);
}

// Suspends the calling coroutine until the console's next update is complete.
void yavo_console_co_wait_update(YavoConsole *con)
{
    assert(con);
    if (!yavo_in_coroutine()) {
        // Outside a coroutine nothing can wait: the update runs now.
        yavo_console_hw_update(con);
        return;
    }
    // Only the first waiter schedules an update; later ones join the queue and are woken by the
    // same one. The update runs from a bottom half, so the coroutine is already queued when the
    // wake-up comes.
    if (yavo_co_queue_empty(&con->dump_queue)) {
        aio_bh_schedule_oneshot_full(yavo_get_aio_context(), console_hw_update_bh, con,
                                     "console_hw_update_bh");
    }
    yavo_co_queue_wait_impl(&con->dump_queue, nullptr, 0);
}

void yavo_console_hw_invalidate(YavoConsole *con)
{
    if (con && con->hw_ops && con->hw_ops->invalidate) {
        con->hw_ops->invalidate(con->hw);
    }
}

void yavo_console_hw_text_update(YavoConsole *con, console_ch_t *chardata)
{
    if (con && con->hw_ops && con->hw_ops->text_update) {
        con->hw_ops->text_update(con->hw, chardata);
    }
}

// Prefers the first graphic console, then falls back on the first of any kind; null if there are
// none.
YavoConsole *yavo_console_lookup_default(void)
{
    for (YavoConsole *c = consoles; c; c = c->next) {
        if (c->graphic) {
            return c;
        }
    }
    return consoles;
}

// Compares the stored index instead of counting along the list, which also works when indexes have
// gaps.
YavoConsole *yavo_console_lookup_by_index(unsigned index)
{
    for (YavoConsole *c = consoles; c; c = c->next) {
        if (c->index == (int)index) {
            return c;
        }
    }
    return nullptr;
}

YavoConsole *yavo_console_lookup_by_device(DeviceState *dev, uint32_t head)
{
    for (YavoConsole *c = consoles; c; c = c->next) {
        // The test for a device keeps closed consoles, which have none, from matching.
        if (c->graphic && c->device && c->device == OBJECT(dev) && c->head == head) {
            return c;
        }
    }
    return nullptr;
}

YavoConsole *yavo_console_lookup_by_device_name(const char *device_id, uint32_t head, Error **errp)
{
    DeviceState *dev = ydev_find_recursive(sysbus_get_default(), device_id);
    if (!dev) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", device_id);
        return nullptr;
    }
    YavoConsole *con = yavo_console_lookup_by_device(dev, head);
    if (!con) {
        error_setg(errp, "Device %s (head %d) is not bound to a YavoConsole", device_id, head);
    }
    // Null here comes with the error set, just as for an unknown device.
    return con;
}

bool yavo_console_is_graphic(YavoConsole *con)
{
    return con && con->graphic;
}

int yavo_console_get_index(YavoConsole *con)
{
    return con ? con->index : -1;
}

int yavo_console_get_head(YavoConsole *con)
{
    if (!con) {
        return -1;
    }
    return con->graphic ? (int)con->head : 0;
}

// Returns a string the caller has to free. The head number is added only if another console shows
// a different head of the same device: a device with id "video0" gives "video0" with one head, but
// "video0.0" and "video0.1" with two.
char *yavo_console_get_label(YavoConsole *con)
{
    YavoConsoleClass *k = YAVO_CONSOLE_GET_CLASS(con);
    if (!con->graphic) {
        char *label = k->get_label ? k->get_label(con) : nullptr;
        return label ? label : g_strdup_printf("vc%d", con->index);
    }
    if (!con->device) {
        return g_strdup("VGA");
    }
    DeviceState *dev = (DeviceState *)con->device;
    // Devices without an id are labelled with their type name.
    const char *name = dev->id ? dev->id : object_get_typename(con->device);
    for (YavoConsole *c = consoles; c; c = c->next) {
        if (c != con && c->graphic && c->device == con->device && c->head != con->head) {
            return g_strdup_printf("%s.%d", name, con->head);
        }
    }
    return g_strdup(name);
}

int yavo_console_get_width(YavoConsole *con, int fallback)
{
    return con && con->surface ? surface_width(con->surface) : fallback;
}

int yavo_console_get_height(YavoConsole *con, int fallback)
{
    return con && con->surface ? surface_height(con->surface) : fallback;
}

uint64_t yavo_console_refresh_interval(void)
{
    return display_state ? display_state->update_interval : 0;
}

// Needed beside the interval, which does not go back to 0 when the timer is removed.
bool yavo_console_refresh_timer_exists(void)
{
    return display_state && display_state->gui_timer;
}

// Clocks and the named clocks of devices.
#include "hw/core/clock.h"

#include <assert.h>
#include <glib.h>
#include <string.h>

#include "hw/core/trace-events.h"
#include "hw/core/ydev.h"
#include "util/cutils.h"
#include "util/module.h"

// Keeps a tree of clocks in which a source passes its scaled period down to its children, and
// gives devices named input and output clocks built on that tree. Storing a new period or ratio
// and spreading it are separate steps: clock_set and clock_set_mul_div report a change, and
// clock_propagate then walks the children and runs their callbacks. Device ports sit in a list on
// DeviceState, filled before realize and emptied by ydev_finalize_clocklist.
bool clock_test_protocol_enabled;

#define CLOCK_PATH(_clk) ((_clk)->canonical_path)

void clock_setup_canonical_path(Clock *clk)
{
    g_free(clk->canonical_path);
    clk->canonical_path = object_get_canonical_path(OBJECT(clk));
}

// The child property holds its own reference, so dropping the creation reference leaves the parent
// as owner and the returned pointer is borrowed. The path is computed last because it depends on
// the parent link.
Clock *clock_new(Object *parent, const char *name)
{
    Object *obj = object_new(TYPE_CLOCK);
    object_property_add_child(parent, name, obj);
    object_unref(obj);
    Clock *clk = CLOCK(obj);
    clock_setup_canonical_path(clk);
    return clk;
}

// events is a mask of ClockEvent bits: 3 asks for both ClockUpdate (1) and ClockPreUpdate (2).
void clock_set_callback(Clock *clk, ClockCallback *cb, void *opaque, unsigned int events)
{
    assert(OBJECT(clk)->parent);
    clk->callback = cb;
    clk->callback_opaque = opaque;
    clk->callback_events = events;
}

void clock_clear_callback(Clock *clk)
{
    clk->callback = NULL;
    clk->callback_opaque = NULL;
    clk->callback_events = 0;
}

bool clock_has_source(const Clock *clk)
{
    return clk->source != NULL;
}

// Stores the period without telling the children; after a true result the caller runs
// clock_propagate, as clock_update does. An equal period returns false.
bool clock_set(Clock *clk, uint64_t period)
{
    if (clk->period == period) {
        return false;
    }
    trace_clock_set(CLOCK_PATH(clk), CLOCK_PERIOD_TO_HZ(clk->period), CLOCK_PERIOD_TO_HZ(period));
    clk->period = period;
    return true;
}

// The multiplier scales the period, not the frequency: a 10 ns period with multiplier 3 and
// divider 2 gives the children 15 ns, so they run slower. The division rounds down, and a stopped
// clock (0) hands on 0.
uint64_t clock_get_child_period(const Clock *clk)
{
    // 128-bit product so that period * multiplier cannot overflow.
    unsigned __int128 p = (unsigned __int128)clk->period * clk->multiplier;
    return (uint64_t)(p / clk->divider);
}

static void clock_call_callback(Clock *clk, ClockEvent event)
{
    if (clk->callback && (clk->callback_events & event)) {
        clk->callback(clk->callback_opaque, event);
    }
}

// Recurses depth first. A child whose period already matches is skipped with its whole subtree, so
// a change stops spreading where it makes no difference.
static void clock_propagate_period(Clock *clk, bool call_callbacks)
{
    uint64_t child_period = clock_get_child_period(clk);
    for (Clock *child = clk->children; child; child = child->sibling_next) {
        if (child->period != child_period) {
            if (call_callbacks) {
                // The child still holds its old period here, so the callback can settle work done
                // at the old rate.
                clock_call_callback(child, ClockPreUpdate);
            }
            child->period = child_period;
            trace_clock_update(CLOCK_PATH(child), CLOCK_PATH(clk), CLOCK_PERIOD_TO_HZ(child->period),
                               call_callbacks);
            if (call_callbacks) {
                clock_call_callback(child, ClockUpdate);
            }
            // Runs after the child's ClockUpdate callback, so a ratio changed by that callback
            // already counts for the grandchildren.
            clock_propagate_period(child, call_callbacks);
        }
    }
}

void clock_propagate(Clock *clk)
{
    trace_clock_propagate(CLOCK_PATH(clk));
    clock_propagate_period(clk, true);
}

// Links clk at the head of src's children and takes the scaled period at once. No callbacks run,
// neither for clk nor for the clocks below it.
void clock_set_source(Clock *clk, Clock *src)
{
    // A clock follows at most one source.
    assert(!clk->source);
    trace_clock_set_source(CLOCK_PATH(clk), CLOCK_PATH(src));
    clk->period = clock_get_child_period(src);
    clk->sibling_next = src->children;
    src->children = clk;
    clk->source = src;
    clock_propagate_period(clk, false);
}

// Unlinks clk but leaves its period as it was. Following the address of each link lets the first
// child and a later one be removed the same way.
static void clock_disconnect(Clock *clk)
{
    if (clk->source == NULL) {
        return;
    }
    trace_clock_disconnect(CLOCK_PATH(clk));
    Clock **pp = &clk->source->children;
    while (*pp && *pp != clk) {
        pp = &(*pp)->sibling_next;
    }
    assert(*pp == clk);
    *pp = clk->sibling_next;
    clk->sibling_next = NULL;
    clk->source = NULL;
}

// Changes only the ratio; the children keep their old period until clock_propagate runs. A zero
// divider is refused because clock_get_child_period divides by it.
bool clock_set_mul_div(Clock *clk, uint32_t multiplier, uint32_t divider)
{
    assert(divider != 0);
    if (clk->multiplier == multiplier && clk->divider == divider) {
        return false;
    }
    trace_clock_set_mul_div(CLOCK_PATH(clk), clk->multiplier, multiplier, clk->divider, divider);
    clk->multiplier = multiplier;
    clk->divider = divider;
    return true;
}

char *clock_display_freq(Clock *clk)
{
    return freq_to_str((uint32_t)clock_get_hz(clk));
}

static void clock_get_ytest_period(Object *obj, Visitor *v, const char *name, void *opaque,
                                   Error **errp);

static void clock_initfn(Object *obj)
{
    Clock *clk = CLOCK(obj);
    clk->multiplier = 1;
    clk->divider = 1;
    if (clock_test_protocol_enabled) {
        object_property_add(obj, "ytest-clock-period", "uint64", clock_get_ytest_period, NULL,
                            NULL, NULL);
    }
}

// Another reference may keep the clock alive after it leaves its parent, so the callback is
// dropped here, before its opaque pointer can go stale.
static void clock_unparent(Object *obj)
{
    clock_clear_callback(CLOCK(obj));
}

static void clock_finalizefn(Object *obj)
{
    Clock *clk = CLOCK(obj);
    while (clk->children) {
        clock_disconnect(clk->children);
    }
    clock_disconnect(clk);
    g_free(clk->canonical_path);
}

static void clock_class_init(ObjectClass *klass, void *data)
{
    klass->unparent = clock_unparent;
}

static const TypeDescriptor clock_info = {
    .name = TYPE_CLOCK,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(Clock),
    .instance_init = clock_initfn,
    .instance_finalize = clock_finalizefn,
    .class_init = clock_class_init,
};

static void clock_register_types(void)
{
    type_register_static(&clock_info);
}

type_init(clock_register_types)

// ---------------------------------------------------------------------------
// Device clocks

#include "yapi/visitor.h"

static void clock_get_ytest_period(Object *obj, Visitor *v, const char *name, void *opaque,
                                   Error **errp)
{
    uint64_t period = CLOCK(obj)->period;
    visit_type_uint64(v, name, &period, errp);
}

// Pushes a new entry at the front of the device's list. The name is copied, but no reference is
// taken on the clock; callers arrange for that themselves.
static NamedClockList *ydev_init_clocklist(DeviceState *dev, const char *name, bool alias,
                                           bool output, Clock *clk)
{
    assert(!dev->realized);
    NamedClockList *ncl = g_new0(NamedClockList, 1);
    ncl->name = g_strdup(name);
    ncl->output = output;
    ncl->alias = alias;
    ncl->clock = clk;
    ncl->next = dev->clocks;
    dev->clocks = ncl;
    return ncl;
}

// Drops the reference held by each entry that owns its clock. An alias entry's reference belongs
// to its strong link property, so it is not dropped here.
void ydev_finalize_clocklist(DeviceState *dev)
{
    while (dev->clocks) {
        NamedClockList *ncl = dev->clocks;
        dev->clocks = ncl->next;
        if (!ncl->alias) {
            object_unref(ncl->clock);
        }
        g_free(ncl->name);
        g_free(ncl);
    }
}

static Clock *ydev_new_clock(DeviceState *dev, const char *name)
{
    // The list entry keeps the creation reference, the child property another.
    Clock *clk = CLOCK(object_new(TYPE_CLOCK));
    object_property_add_child(OBJECT(dev), name, OBJECT(clk));
    return clk;
}

Clock *ydev_init_clock_out(DeviceState *dev, const char *name)
{
    Clock *clk = ydev_new_clock(dev, name);
    ydev_init_clocklist(dev, name, false, true, clk);
    return clk;
}

Clock *ydev_init_clock_in(DeviceState *dev, const char *name, ClockCallback *callback,
                          void *opaque, unsigned int events)
{
    Clock *clk = ydev_new_clock(dev, name);
    ydev_init_clocklist(dev, name, false, false, clk);
    if (callback) {
        clock_set_callback(clk, callback, opaque, events);
    }
    return clk;
}

// The table ends at an entry whose name is NULL. Each new clock is stored in the device field at
// the entry's offset, and inputs get the device as callback argument.
void ydev_init_clocks(DeviceState *dev, const ClockPortInitElem *clocks)
{
    for (const ClockPortInitElem *elem = clocks; elem->name; elem++) {
        assert(elem->offset > sizeof(DeviceState));
        Clock **clkp = (Clock **)(((char *)dev) + elem->offset);
        if (elem->is_output) {
            *clkp = ydev_init_clock_out(dev, elem->name);
        } else {
            *clkp = ydev_init_clock_in(dev, elem->name, elem->callback, dev,
                                       elem->callback_events);
        }
    }
}

static NamedClockList *ydev_get_clocklist(DeviceState *dev, const char *name)
{
    for (NamedClockList *ncl = dev->clocks; ncl; ncl = ncl->next) {
        if (strcmp(name, ncl->name) == 0) {
            return ncl;
        }
    }
    return NULL;
}

// The clock of the named port, which must exist and face the given way.
static Clock *ydev_get_port_clock(DeviceState *dev, const char *name, bool output)
{
    assert(name);
    NamedClockList *ncl = ydev_get_clocklist(dev, name);
    if (!ncl) {
        error_report("Can not find %s '%s' for device type '%s'",
                     output ? "clock-out" : "clock-in", name,
                     object_get_typename(OBJECT(dev)));
        abort();
    }
    assert(ncl->output == output);
    return ncl->clock;
}

Clock *ydev_get_clock_in(DeviceState *dev, const char *name)
{
    return ydev_get_port_clock(dev, name, false);
}

Clock *ydev_get_clock_out(DeviceState *dev, const char *name)
{
    return ydev_get_port_clock(dev, name, true);
}

// The alias shares the original port's Clock and direction. The link property points into the new
// list entry, which must therefore exist as long as the property is used.
Clock *ydev_alias_clock(DeviceState *dev, const char *name, DeviceState *alias_dev,
                        const char *alias_name)
{
    NamedClockList *ncl = ydev_get_clocklist(dev, name);
    if (!ncl) {
        error_report("Can not find clock '%s' for device type '%s'", name,
                     object_get_typename(OBJECT(dev)));
        abort();
    }
    NamedClockList *alias =
        ydev_init_clocklist(alias_dev, alias_name, true, ncl->output, ncl->clock);
    // A strong link without check: read-only, and it keeps the clock alive.
    object_property_add_link(OBJECT(alias_dev), alias_name, TYPE_CLOCK, (Object **)&alias->clock,
                             NULL, OBJ_PROP_LINK_STRONG);
    // Balances the release the strong link makes when the property is deleted.
    object_ref(alias->clock);
    return ncl->clock;
}

void ydev_connect_clock_in(DeviceState *dev, const char *name, Clock *source)
{
    assert(!dev->realized);
    clock_set_source(ydev_get_clock_in(dev, name), source);
}

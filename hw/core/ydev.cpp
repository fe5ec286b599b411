// Devices: realize and unrealize, listeners, unplug blockers, the machine
// creation phase, GPIO groups and hotplug handlers.
#include "hw/core/ydev.h"

#include <assert.h>
#include <glib.h>
#include <string.h>

#include "hw/core/trace-events.h"
#include "hw/core/ydev-properties.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "util/module.h"
#include "util/rcu.h"
#include "yapi/yapi-events-ydev.h"
#include "yom/object-interfaces.h"

bool only_migratable;

// False when --only-migratable is in force and the description cannot
// migrate.
// TODO: replace with vmstate_check_only_migratable once the migration layer
// provides it.
static bool device_vmsd_migratable(const SavedStateDescription *vmsd)
{
    return !(only_migratable && vmsd && vmsd->not_migratable);
}
HotplugHandler *(*ydev_machine_hotplug_handler_hook)(DeviceState *dev);
bool (*ydev_machine_hotplug_allowed_hook)(DeviceState *dev, Error **errp);

static MachinePhase machine_phase;
static bool ydev_hot_added;
static bool ydev_hot_removed;
static int unattached_count;
static Object *dev_machine;
static DeviceListener *device_listeners;

// ---------------------------------------------------------------------------
// Machine phase and containers

bool phase_check(MachinePhase phase)
{
    return machine_phase >= phase;
}

void phase_advance(MachinePhase phase)
{
    assert(machine_phase == phase - 1);
    machine_phase = phase;
}

MachinePhase phase_get(void)
{
    return machine_phase;
}

Object *ydev_get_machine(void)
{
    if (!dev_machine) {
        dev_machine = object_resolve_path_component(object_get_root(), "machine");
    }
    assert(dev_machine);
    return dev_machine;
}

void ydev_reset_machine_cache(void)
{
    dev_machine = NULL;
}

Object *machine_get_container(const char *name)
{
    Object *container = object_resolve_path_component(ydev_get_machine(), name);
    assert(object_dynamic_cast(container, TYPE_CONTAINER));
    return container;
}

bool ydev_machine_modified(void)
{
    return ydev_hot_added || ydev_hot_removed;
}

// ---------------------------------------------------------------------------
// Creation

DeviceState *ydev_new(const char *name)
{
    return DEVICE(object_new(name));
}

DeviceState *ydev_try_new(const char *name)
{
    if (!object_class_by_name(name)) {
        return NULL;
    }
    return DEVICE(object_new(name));
}

bool ydev_realize(DeviceState *dev, BusState *bus, Error **errp)
{
    assert(!dev->realized && !dev->parent_bus);
    if (bus) {
        if (!ydev_set_parent_bus(dev, bus, errp)) {
            return false;
        }
    } else {
        assert(!DEVICE_GET_CLASS(dev)->bus_type);
    }
    return object_property_set_bool(OBJECT(dev), "realized", true, errp);
}

bool ydev_realize_and_unref(DeviceState *dev, BusState *bus, Error **errp)
{
    bool ret = ydev_realize(dev, bus, errp);
    object_unref(OBJECT(dev));
    return ret;
}

void ydev_unrealize(DeviceState *dev)
{
    object_property_set_bool(OBJECT(dev), "realized", false, &error_abort);
}

BusState *ydev_get_parent_bus(const DeviceState *dev)
{
    return dev->parent_bus;
}

BusState *ydev_get_child_bus(DeviceState *dev, const char *name)
{
    Object *child = object_resolve_path_component(OBJECT(dev), name);
    BusState *bus = (BusState *)object_dynamic_cast(child, TYPE_BUS);
    if (bus) {
        return bus;
    }
    for (BusState *b = dev->child_bus; b; b = b->sibling_next) {
        if (strcmp(name, b->name) == 0) {
            return b;
        }
    }
    return NULL;
}

DeviceState *ydev_find_recursive(BusState *bus, const char *id)
{
    RCU_READ_LOCK_GUARD();
    for (BusChildEntry *kid = bus->children; kid; kid = kid->next) {
        DeviceState *dev = kid->child;
        if (dev->id && strcmp(dev->id, id) == 0) {
            return dev;
        }
        for (BusState *child = dev->child_bus; child; child = child->sibling_next) {
            DeviceState *ret = ydev_find_recursive(child, id);
            if (ret) {
                return ret;
            }
        }
    }
    return NULL;
}

char *ydev_get_dev_path(DeviceState *dev)
{
    if (!dev || !dev->parent_bus) {
        return NULL;
    }
    BusClass *bc = BUS_GET_CLASS(dev->parent_bus);
    if (bc->get_dev_path) {
        return bc->get_dev_path(dev);
    }
    return NULL;
}

char *ydev_get_human_name(DeviceState *dev)
{
    if (dev->id) {
        return g_strdup(dev->id);
    }
    char *path = ydev_get_dev_path(dev);
    if (path) {
        char *name = g_strdup_printf("%s device %s", object_get_typename(OBJECT(dev->parent_bus)),
                                     path);
        g_free(path);
        return name;
    }
    return object_get_canonical_path(OBJECT(dev));
}

const SavedStateDescription *ydev_get_vmsd(DeviceState *dev)
{
    return DEVICE_GET_CLASS(dev)->vmsd;
}

void ydev_set_legacy_instance_id(DeviceState *dev, int alias_id, int required_for_version)
{
    assert(!dev->realized);
    dev->instance_id_alias = alias_id;
    dev->alias_required_for_version = required_for_version;
}

void device_cold_reset(DeviceState *dev)
{
    resettable_reset(OBJECT(dev), RESET_TYPE_COLD);
}

bool device_is_in_reset(DeviceState *dev)
{
    return resettable_is_in_reset(OBJECT(dev));
}

static void device_phases_reset(Object *obj, ResetType type)
{
    DeviceClass *dc = DEVICE_GET_CLASS(obj);
    dc->legacy_reset(DEVICE(obj));
}

void device_class_set_legacy_reset(DeviceClass *dc, DeviceReset dev_reset)
{
    ResettableClass *rc = RESETTABLE_CLASS(dc);
    rc->phases.enter = NULL;
    rc->phases.hold = device_phases_reset;
    rc->phases.exit = NULL;
    dc->legacy_reset = dev_reset;
}

void device_class_set_parent_realize(DeviceClass *dc, DeviceRealize dev_realize,
                                     DeviceRealize *parent_realize)
{
    *parent_realize = dc->realize;
    dc->realize = dev_realize;
}

void device_class_set_parent_unrealize(DeviceClass *dc, DeviceUnrealize dev_unrealize,
                                       DeviceUnrealize *parent_unrealize)
{
    *parent_unrealize = dc->unrealize;
    dc->unrealize = dev_unrealize;
}

// ---------------------------------------------------------------------------
// Listeners

static int ydev_replay_realize(DeviceState *dev, void *opaque)
{
    for (DeviceListener *l = device_listeners; l; l = l->next) {
        if (l->realize) {
            l->realize(l, dev);
        }
    }
    return 0;
}

void device_listener_register(DeviceListener *listener)
{
    listener->next = NULL;
    DeviceListener **pp = &device_listeners;
    while (*pp) {
        pp = &(*pp)->next;
    }
    *pp = listener;
    BusState *sysbus = sysbus_get_default();
    if (sysbus) {
        ybus_walk_children(sysbus, NULL, NULL, ydev_replay_realize, NULL, NULL);
    }
}

void device_listener_unregister(DeviceListener *listener)
{
    for (DeviceListener **pp = &device_listeners; *pp; pp = &(*pp)->next) {
        if (*pp == listener) {
            *pp = listener->next;
            listener->next = NULL;
            return;
        }
    }
}

bool ydev_should_hide_device(const YDict *opts, bool from_json, Error **errp)
{
    ERRP_GUARD();
    for (DeviceListener *l = device_listeners; l; l = l->next) {
        if (l->hide_device) {
            if (l->hide_device(l, opts, from_json, errp)) {
                return true;
            } else if (*errp) {
                return false;
            }
        }
    }
    return false;
}

static void device_listeners_realize(DeviceState *dev)
{
    for (DeviceListener *l = device_listeners; l; l = l->next) {
        if (l->realize) {
            l->realize(l, dev);
        }
    }
}

static void device_listeners_unrealize(DeviceState *dev)
{
    GPtrArray *order = g_ptr_array_new();
    for (DeviceListener *l = device_listeners; l; l = l->next) {
        g_ptr_array_add(order, l);
    }
    for (guint i = order->len; i-- > 0;) {
        DeviceListener *l = (DeviceListener *)g_ptr_array_index(order, i);
        if (l->unrealize) {
            l->unrealize(l, dev);
        }
    }
    g_ptr_array_free(order, true);
}

// ---------------------------------------------------------------------------
// Unplug blockers

void ydev_add_unplug_blocker(DeviceState *dev, Error *reason)
{
    dev->unplug_blockers = g_slist_prepend(dev->unplug_blockers, reason);
}

void ydev_del_unplug_blocker(DeviceState *dev, Error *reason)
{
    dev->unplug_blockers = g_slist_remove(dev->unplug_blockers, reason);
}

bool ydev_unplug_blocked(DeviceState *dev, Error **errp)
{
    if (dev->unplug_blockers) {
        error_propagate(errp, error_copy((Error *)dev->unplug_blockers->data));
        return true;
    }
    return false;
}

static int ydev_assert_realized_one(Object *obj, void *opaque)
{
    DeviceState *dev = (DeviceState *)object_dynamic_cast(obj, TYPE_DEVICE);
    if (dev) {
        DeviceClass *dc = DEVICE_GET_CLASS(dev);
        assert(dev->realized);
        assert(dev->parent_bus || !dc->bus_type);
    }
    return 0;
}

void ydev_assert_realized_properly(void)
{
    object_child_foreach_recursive(object_get_root(), ydev_assert_realized_one, NULL);
}

// ---------------------------------------------------------------------------
// Hotplug

void hotplug_handler_pre_plug(HotplugHandler *plug_handler, DeviceState *plugged_dev,
                              Error **errp)
{
    HotplugHandlerClass *hdc = HOTPLUG_HANDLER_GET_CLASS(plug_handler);
    if (hdc->pre_plug) {
        hdc->pre_plug(plug_handler, plugged_dev, errp);
    }
}

void hotplug_handler_plug(HotplugHandler *plug_handler, DeviceState *plugged_dev, Error **errp)
{
    HotplugHandlerClass *hdc = HOTPLUG_HANDLER_GET_CLASS(plug_handler);
    if (hdc->plug) {
        hdc->plug(plug_handler, plugged_dev, errp);
    }
}

void hotplug_handler_unplug_request(HotplugHandler *plug_handler, DeviceState *plugged_dev,
                                    Error **errp)
{
    HotplugHandlerClass *hdc = HOTPLUG_HANDLER_GET_CLASS(plug_handler);
    if (hdc->unplug_request) {
        hdc->unplug_request(plug_handler, plugged_dev, errp);
    }
}

void hotplug_handler_unplug(HotplugHandler *plug_handler, DeviceState *plugged_dev,
                            Error **errp)
{
    HotplugHandlerClass *hdc = HOTPLUG_HANDLER_GET_CLASS(plug_handler);
    if (hdc->unplug) {
        hdc->unplug(plug_handler, plugged_dev, errp);
    }
}

HotplugHandler *ydev_get_machine_hotplug_handler(DeviceState *dev)
{
    return ydev_machine_hotplug_handler_hook ? ydev_machine_hotplug_handler_hook(dev) : NULL;
}

HotplugHandler *ydev_get_bus_hotplug_handler(DeviceState *dev)
{
    return dev->parent_bus ? dev->parent_bus->hotplug_handler : NULL;
}

HotplugHandler *ydev_get_hotplug_handler(DeviceState *dev)
{
    HotplugHandler *hotplug_ctrl = ydev_get_machine_hotplug_handler(dev);
    if (hotplug_ctrl == NULL && dev->parent_bus) {
        hotplug_ctrl = ydev_get_bus_hotplug_handler(dev);
    }
    return hotplug_ctrl;
}

bool ybus_is_hotpluggable(BusState *bus)
{
    HotplugHandler *plug_handler = bus->hotplug_handler;
    if (!plug_handler) {
        return false;
    }
    HotplugHandlerClass *hdc = HOTPLUG_HANDLER_GET_CLASS(plug_handler);
    if (hdc->is_hotpluggable_bus) {
        return hdc->is_hotpluggable_bus(plug_handler, bus);
    }
    return true;
}

static bool ydev_hotplug_common(DeviceState *dev, BusState *bus, Error **errp)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    if (!dc->hotpluggable) {
        error_setg(errp, "Device '%s' does not support hotplugging",
                   object_get_typename(OBJECT(dev)));
        return false;
    }
    if (bus) {
        if (!ybus_is_hotpluggable(bus)) {
            error_setg(errp, "Bus '%s' does not support hotplugging", bus->name);
            return false;
        }
    } else if (!ydev_get_machine_hotplug_handler(dev)) {
        error_setg(errp, "Device '%s' can not be hotplugged on this machine",
                   object_get_typename(OBJECT(dev)));
        return false;
    }
    return true;
}

bool ydev_hotplug_allowed(DeviceState *dev, BusState *bus, Error **errp)
{
    if (!ydev_hotplug_common(dev, bus, errp)) {
        return false;
    }
    if (ydev_machine_hotplug_allowed_hook) {
        return ydev_machine_hotplug_allowed_hook(dev, errp);
    }
    return true;
}

bool ydev_hotunplug_allowed(DeviceState *dev, Error **errp)
{
    if (ydev_unplug_blocked(dev, errp)) {
        return false;
    }
    return ydev_hotplug_common(dev, dev->parent_bus, errp);
}

void ydev_simple_device_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    ydev_unrealize(dev);
}

// ---------------------------------------------------------------------------
// Realize

static bool device_get_realized(Object *obj, Error **errp)
{
    return DEVICE(obj)->realized;
}

static void device_set_realized(Object *obj, bool value, Error **errp)
{
    ERRP_GUARD();
    DeviceState *dev = DEVICE(obj);
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    HotplugHandler *hotplug_ctrl;
    bool unattached_parent = false;

    if (dev->hotplugged && !dc->hotpluggable) {
        error_setg(errp, "Device '%s' does not support hotplugging", object_get_typename(obj));
        return;
    }

    if (value && !dev->realized) {
        if (!device_vmsd_migratable(ydev_get_vmsd(dev))) {
            error_setg(errp, "Device %s is not migratable, but --only-migratable was specified",
                       object_get_typename(obj));
            return;
        }
        if (!obj->parent) {
            char *name = g_strdup_printf("device[%d]", unattached_count++);
            object_property_add_child(machine_get_container("unattached"), name, obj);
            unattached_parent = true;
            g_free(name);
        }

        hotplug_ctrl = ydev_get_hotplug_handler(dev);
        if (hotplug_ctrl) {
            hotplug_handler_pre_plug(hotplug_ctrl, dev, errp);
            if (*errp) {
                goto fail;
            }
        }
        if (dc->realize) {
            dc->realize(dev, errp);
            if (*errp) {
                goto fail;
            }
        }
        device_listeners_realize(dev);

        g_free(dev->canonical_path);
        dev->canonical_path = object_get_canonical_path(obj);
        for (NamedClockList *ncl = dev->clocks; ncl; ncl = ncl->next) {
            if (!ncl->alias) {
                clock_setup_canonical_path(ncl->clock);
            }
        }

        if (ydev_get_vmsd(dev)) {
            if (vmstate_register_with_alias_id(OBJECT(dev), -1, ydev_get_vmsd(dev), dev, dev->instance_id_alias,
                                               dev->alias_required_for_version, errp) < 0) {
                goto post_realize_fail;
            }
        }

        // Start from a clean reset state; the bus decides from here on.
        memset(&dev->reset, 0, sizeof(dev->reset));

        for (BusState *bus = dev->child_bus; bus; bus = bus->sibling_next) {
            if (!ybus_realize(bus, errp)) {
                goto child_realize_fail;
            }
        }
        if (dev->hotplugged) {
            resettable_assert_reset(obj, RESET_TYPE_COLD);
            resettable_change_parent(obj, OBJECT(dev->parent_bus), NULL);
            resettable_release_reset(obj, RESET_TYPE_COLD);
        }
        dev->pending_deleted_event = false;

        if (hotplug_ctrl) {
            hotplug_handler_plug(hotplug_ctrl, dev, errp);
            if (*errp) {
                goto child_realize_fail;
            }
        }
        __atomic_store_n(&dev->realized, true, __ATOMIC_RELEASE);
    } else if (!value && dev->realized) {
        __atomic_store_n(&dev->realized, false, __ATOMIC_RELEASE);
        for (BusState *bus = dev->child_bus; bus; bus = bus->sibling_next) {
            ybus_unrealize(bus);
        }
        if (ydev_get_vmsd(dev)) {
            vmstate_unregister(OBJECT(dev), ydev_get_vmsd(dev), dev);
        }
        if (dc->unrealize) {
            dc->unrealize(dev);
        }
        dev->pending_deleted_event = true;
        device_listeners_unrealize(dev);
    }
    return;

child_realize_fail:
    for (BusState *bus = dev->child_bus; bus; bus = bus->sibling_next) {
        ybus_unrealize(bus);
    }
    if (ydev_get_vmsd(dev)) {
        vmstate_unregister(OBJECT(dev), ydev_get_vmsd(dev), dev);
    }

post_realize_fail:
    g_free(dev->canonical_path);
    dev->canonical_path = NULL;
    if (dc->unrealize) {
        dc->unrealize(dev);
    }

fail:
    if (unattached_parent) {
        // Detach again; the caller's reference keeps the device alive.
        object_ref(obj);
        object_unparent(obj);
        object_unref(obj);
        unattached_count--;
    }
}

static bool device_get_hotpluggable(Object *obj, Error **errp)
{
    DeviceClass *dc = DEVICE_GET_CLASS(obj);
    DeviceState *dev = DEVICE(obj);
    return dc->hotpluggable && (dev->parent_bus == NULL || ybus_is_hotpluggable(dev->parent_bus));
}

static bool device_get_hotplugged(Object *obj, Error **errp)
{
    return DEVICE(obj)->hotplugged;
}

static void device_initfn(Object *obj)
{
    DeviceState *dev = DEVICE(obj);
    if (phase_check(PHASE_MACHINE_READY)) {
        dev->hotplugged = 1;
        ydev_hot_added = true;
    }
    dev->instance_id_alias = -1;
    dev->realized = false;
    dev->allow_unplug_during_migration = false;
    dev->gpios = NULL;
    dev->clocks = NULL;
}

static void device_post_init(Object *obj)
{
    object_apply_compat_props(obj);
    ydev_prop_set_globals(DEVICE(obj));
}

static void device_finalize(Object *obj)
{
    DeviceState *dev = DEVICE(obj);
    assert(!dev->unplug_blockers);

    while (dev->gpios) {
        NamedGPIOList *ngl = dev->gpios;
        dev->gpios = ngl->next;
        yavo_free_irqs(ngl->in, ngl->num_in);
        g_free(ngl->name);
        g_free(ngl);
    }
    ydev_finalize_clocklist(dev);

    if (dev->pending_deleted_event) {
        assert(dev->canonical_path);
        yapi_event_send_device_deleted(dev->id, dev->canonical_path);
        g_free(dev->canonical_path);
        dev->canonical_path = NULL;
    }
    g_free(dev->id);
}

static void device_unparent(Object *obj)
{
    DeviceState *dev = DEVICE(obj);
    if (dev->realized) {
        ydev_unrealize(dev);
    }
    while (dev->child_bus) {
        BusState *bus = dev->child_bus;
        object_unparent(OBJECT(bus));
    }
    if (dev->parent_bus) {
        bus_remove_child(dev->parent_bus, dev);
        object_unref(OBJECT(dev->parent_bus));
        dev->parent_bus = NULL;
    }
}

static ResetState *device_get_reset_state(Object *obj)
{
    return &DEVICE(obj)->reset;
}

static void device_reset_child_foreach(Object *obj, ResettableChildCallback *cb, void *opaque,
                                       ResetType type)
{
    for (BusState *bus = DEVICE(obj)->child_bus; bus; bus = bus->sibling_next) {
        cb(OBJECT(bus), opaque, type);
    }
}

typedef struct SavedStateIfClass {
    InterfaceClass parent_class;
    char *(*get_id)(Object *obj);
} SavedStateIfClass;

static char *device_vmstate_if_get_id(Object *obj)
{
    return ydev_get_dev_path(DEVICE(obj));
}

static void device_class_base_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = (DeviceClass *)klass;
    // Each class lists only the static properties it declares itself.
    dc->props_ = NULL;
    dc->props_count_ = 0;
}

static void device_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    SavedStateIfClass *vc = OBJECT_CLASS_CHECK(SavedStateIfClass, klass, TYPE_VMSTATE_IF);

    klass->unparent = device_unparent;
    dc->hotpluggable = true;
    dc->user_creatable = true;
    vc->get_id = device_vmstate_if_get_id;
    rc->get_state = device_get_reset_state;
    rc->child_foreach = device_reset_child_foreach;
    dc->legacy_reset = NULL;

    object_class_property_add_bool(klass, "realized", device_get_realized, device_set_realized);
    object_class_property_add_bool(klass, "hotpluggable", device_get_hotpluggable, NULL);
    object_class_property_add_bool(klass, "hotplugged", device_get_hotplugged, NULL);
    object_class_property_add_link(klass, "parent_bus", TYPE_BUS,
                                   offsetof(DeviceState, parent_bus), NULL,
                                   (ObjectPropertyLinkFlags)0);
}

// ---------------------------------------------------------------------------
// GPIO groups

NamedGPIOList *ydev_get_named_gpio_list(DeviceState *dev, const char *name)
{
    for (NamedGPIOList *ngl = dev->gpios; ngl; ngl = ngl->next) {
        if (g_strcmp0(name, ngl->name) == 0) {
            return ngl;
        }
    }
    NamedGPIOList *ngl = g_new0(NamedGPIOList, 1);
    ngl->name = g_strdup(name);
    ngl->next = dev->gpios;
    dev->gpios = ngl;
    return ngl;
}

void ydev_init_gpio_in_named_with_opaque(DeviceState *dev, yavo_irq_handler handler,
                                         void *opaque, const char *name, int n)
{
    NamedGPIOList *gpio_list = ydev_get_named_gpio_list(dev, name);
    assert(gpio_list->num_out == 0 || !name);
    if (!name) {
        name = "unnamed-gpio-in";
    }
    gpio_list->in = yavo_extend_irqs(gpio_list->in, gpio_list->num_in, handler, opaque, n);
    for (int i = gpio_list->num_in; i < gpio_list->num_in + n; i++) {
        char *propname = g_strdup_printf("%s[%u]", name, i);
        object_property_add_child(OBJECT(dev), propname, OBJECT(gpio_list->in[i]));
        g_free(propname);
    }
    gpio_list->num_in += n;
}

void ydev_init_gpio_in(DeviceState *dev, yavo_irq_handler handler, int n)
{
    ydev_init_gpio_in_named_with_opaque(dev, handler, dev, NULL, n);
}

void ydev_init_gpio_out_named(DeviceState *dev, yavo_irq *pins, const char *name, int n)
{
    NamedGPIOList *gpio_list = ydev_get_named_gpio_list(dev, name);
    assert(gpio_list->num_in == 0 || !name);
    if (!name) {
        name = "unnamed-gpio-out";
    }
    memset(pins, 0, sizeof(*pins) * n);
    for (int i = 0; i < n; ++i) {
        char *propname = g_strdup_printf("%s[%u]", name, gpio_list->num_out + i);
        object_property_add_link(OBJECT(dev), propname, TYPE_IRQ, (Object **)&pins[i],
                                 object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
        g_free(propname);
    }
    gpio_list->num_out += n;
}

void ydev_init_gpio_out(DeviceState *dev, yavo_irq *pins, int n)
{
    ydev_init_gpio_out_named(dev, pins, NULL, n);
}

yavo_irq ydev_get_gpio_in_named(DeviceState *dev, const char *name, int n)
{
    NamedGPIOList *gpio_list = ydev_get_named_gpio_list(dev, name);
    assert(n >= 0 && n < gpio_list->num_in);
    return gpio_list->in[n];
}

yavo_irq ydev_get_gpio_in(DeviceState *dev, int n)
{
    return ydev_get_gpio_in_named(dev, NULL, n);
}

void ydev_connect_gpio_out_named(DeviceState *dev, const char *name, int n, yavo_irq input_pin)
{
    char *propname = g_strdup_printf("%s[%d]", name ? name : "unnamed-gpio-out", n);
    if (input_pin && !OBJECT(input_pin)->parent) {
        // A free-standing line gets a place in the tree so the link can name it.
        object_property_add_child(machine_get_container("unattached"), "non-ydev-gpio[*]",
                                  OBJECT(input_pin));
    }
    object_property_set_link(OBJECT(dev), propname, OBJECT(input_pin), &error_abort);
    g_free(propname);
}

void ydev_connect_gpio_out(DeviceState *dev, int n, yavo_irq input_pin)
{
    ydev_connect_gpio_out_named(dev, NULL, n, input_pin);
}

yavo_irq ydev_get_gpio_out_connector(DeviceState *dev, const char *name, int n)
{
    char *propname = g_strdup_printf("%s[%d]", name ? name : "unnamed-gpio-out", n);
    yavo_irq ret = (yavo_irq)object_property_get_link(OBJECT(dev), propname, NULL);
    g_free(propname);
    return ret;
}

yavo_irq ydev_intercept_gpio_out(DeviceState *dev, yavo_irq icpt, const char *name, int n)
{
    char *propname = g_strdup_printf("%s[%d]", name ? name : "unnamed-gpio-out", n);
    yavo_irq disconnected = (yavo_irq)object_property_get_link(OBJECT(dev), propname, NULL);
    if (disconnected) {
        object_ref(disconnected);  // keep it for the caller across the clear
        object_property_set_link(OBJECT(dev), propname, NULL, NULL);
    }
    g_free(propname);
    ydev_connect_gpio_out_named(dev, name, n, icpt);
    if (disconnected) {
        object_unref(disconnected);
    }
    return disconnected;
}

void ydev_pass_gpios(DeviceState *dev, DeviceState *container, const char *name)
{
    NamedGPIOList *ngl = ydev_get_named_gpio_list(dev, name);
    for (int i = 0; i < ngl->num_in; i++) {
        const char *nm = ngl->name ? ngl->name : "unnamed-gpio-in";
        char *propname = g_strdup_printf("%s[%d]", nm, i);
        object_property_add_alias(OBJECT(container), propname, OBJECT(dev), propname);
        g_free(propname);
    }
    for (int i = 0; i < ngl->num_out; i++) {
        const char *nm = ngl->name ? ngl->name : "unnamed-gpio-out";
        char *propname = g_strdup_printf("%s[%d]", nm, i);
        object_property_add_alias(OBJECT(container), propname, OBJECT(dev), propname);
        g_free(propname);
    }
    // Move the group record so lookups on the container find it.
    for (NamedGPIOList **pp = &dev->gpios; *pp; pp = &(*pp)->next) {
        if (*pp == ngl) {
            *pp = ngl->next;
            break;
        }
    }
    ngl->next = container->gpios;
    container->gpios = ngl;
}

// ---------------------------------------------------------------------------
// Types

static const InterfaceRef device_interfaces[] = {
    {TYPE_VMSTATE_IF},
    {TYPE_RESETTABLE_INTERFACE},
    {},
};

static const TypeDescriptor device_types[] = {
    {
        .name = TYPE_VMSTATE_IF,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(SavedStateIfClass),
    },
    {
        .name = TYPE_HOTPLUG_HANDLER,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(HotplugHandlerClass),
    },
    {
        .name = TYPE_DEVICE,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(DeviceState),
        .instance_init = device_initfn,
        .instance_post_init = device_post_init,
        .instance_finalize = device_finalize,
        .abstract = true,
        .class_size = sizeof(DeviceClass),
        .class_init = device_class_init,
        .class_base_init = device_class_base_init,
        .interfaces = device_interfaces,
    },
};

DEFINE_TYPES(device_types)

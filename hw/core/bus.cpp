// Buses: naming, plugging and unplugging devices, realize, tree walks.
#include <assert.h>
#include <glib.h>
#include <string.h>

#include "hw/core/trace-events.h"
#include "hw/core/ydev.h"
#include "util/module.h"
#include "util/rcu.h"

static void bus_free_child_entry(RcuHead *head);

// The entry reserves raw storage for the RCU head, and the assertion stops the build if a real
// head would not fit.
static RcuHead *bus_entry_rcu(BusChildEntry *kid)
{
    static_assert(sizeof(kid->rcu_) >= sizeof(RcuHead), "rcu head storage too small");
    return (RcuHead *)(void *)&kid->rcu_;
}

// Unlinks the entry but leaves its own next pointer alone, so a reader standing on it can still go
// on. Clearing the device's parent_bus and dropping its reference on the bus are left to the
// caller. A device that is not on this bus changes nothing.
void bus_remove_child(BusState *bus, DeviceState *child)
{
    for (BusChildEntry **pp = &bus->children; *pp; pp = &(*pp)->next) {
        BusChildEntry *kid = *pp;
        if (kid->child == child) {
            char name[32];
            snprintf(name, sizeof(name), "child[%d]", kid->index);
            __atomic_store_n(pp, kid->next, __ATOMIC_RELEASE);
            bus->num_children--;
            object_property_del(OBJECT(bus), name);
            // Readers may still walk the entry: drop it after a grace period.
            call_rcu1(bus_entry_rcu(kid), bus_free_child_entry);
            break;
        }
    }
}

static void bus_free_child_entry(RcuHead *head)
{
    // The cast works only while the head storage is the first member of the entry. The child's
    // reference is dropped here, not at removal, so late readers never see a freed device.
    BusChildEntry *kid = (BusChildEntry *)(void *)head;
    object_unref(OBJECT(kid->child));
    g_free(kid);
}

static void bus_add_child(BusState *bus, DeviceState *child)
{
    BusChildEntry *kid = g_new0(BusChildEntry, 1);
    bus->num_children++;
    // Indexes come from a counter that removal does not lower, so names are not reused: after
    // adding two children and removing child[0], the next is child[2].
    kid->index = bus->max_index++;
    kid->child = child;
    object_ref(OBJECT(kid->child));
    kid->next = bus->children;
    // New entries go to the front, so walks meet the newest device first. The release store
    // publishes the entry only after its fields are filled in.
    __atomic_store_n(&bus->children, kid, __ATOMIC_RELEASE);

    char name[32];
    snprintf(name, sizeof(name), "child[%d]", kid->index);
    object_property_add_link(OBJECT(bus), name, object_get_typename(OBJECT(child)),
                             (Object **)&kid->child, NULL, (ObjectPropertyLinkFlags)0);
}

// Plugs a device into a bus or moves it from another one. The bus type must match, which is
// asserted, while a rejected address is an ordinary error.
bool ydev_set_parent_bus(DeviceState *dev, BusState *bus, Error **errp)
{
    BusState *old_parent_bus = dev->parent_bus;
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    assert(dc->bus_type && object_dynamic_cast(OBJECT(bus), dc->bus_type));

    BusClass *bc = BUS_GET_CLASS(bus);
    // Checked before anything changes, so a refusal leaves the device where it was.
    if (bc->check_address && !bc->check_address(bus, dev, errp)) {
        return false;
    }

    if (old_parent_bus) {
        trace_ydev_update_parent_bus(dev, object_get_typename(OBJECT(dev)), old_parent_bus,
                                     object_get_typename(OBJECT(old_parent_bus)), OBJECT(bus),
                                     object_get_typename(OBJECT(bus)));
        // Keep the device alive while it is between buses.
        object_ref(OBJECT(dev));
        bus_remove_child(dev->parent_bus, dev);
    }
    dev->parent_bus = bus;
    // Each plugged device holds a reference on its bus. For a move, the one on the old bus is
    // released at the end, after the reset state has been carried over.
    object_ref(OBJECT(bus));
    bus_add_child(bus, dev);
    if (dev->realized) {
        resettable_change_parent(OBJECT(dev), OBJECT(bus), OBJECT(old_parent_bus));
    }
    if (old_parent_bus) {
        object_unref(OBJECT(old_parent_bus));
        object_unref(OBJECT(dev));
    }
    return true;
}

// An explicit name wins. Otherwise a parent with id "foo" gives "foo.0" to its first bus and
// "foo.1" to the second, and without an id the lower-case type name gets a counter kept in its
// class.
static void ybus_init_internal(BusState *bus, DeviceState *parent, const char *name)
{
    const char *typename_ = object_get_typename(OBJECT(bus));
    bus->parent = parent;

    if (name) {
        bus->name = g_strdup(name);
    } else if (bus->parent && bus->parent->id) {
        bus->name = g_strdup_printf("%s.%d", bus->parent->id, bus->parent->num_child_bus);
    } else {
        BusClass *bc = BUS_GET_CLASS(bus);
        bus->name = g_strdup_printf("%s.%d", typename_, bc->automatic_ids++);
        for (char *p = bus->name; *p; p++) {
            *p = g_ascii_tolower(*p);
        }
    }

    if (bus->parent) {
        bus->sibling_next = bus->parent->child_bus;
        bus->parent->child_bus = bus;
        bus->parent->num_child_bus++;
        object_property_add_child(OBJECT(bus->parent), bus->name, OBJECT(bus));
        // The parent's child property now keeps the bus alive, so the creation reference is given
        // up.
        object_unref(OBJECT(bus));
    } else {
        // Only the main system bus has no parent device.
        assert(bus == sysbus_get_default());
    }
}

static void bus_unparent(Object *obj)
{
    BusState *bus = BUS(obj);
    assert(bus->parent);
    BusChildEntry *kid;
    // Takes the head afresh each round, because unparenting a device normally removes its entry.
    // If the same entry is still there, the steps below detach it by hand, or the loop would never
    // end.
    while ((kid = bus->children) != NULL) {
        DeviceState *dev = kid->child;
        object_unparent(OBJECT(dev));
        if (bus->children == kid) {
            // A device outside the object tree: unplug it here.
            if (dev->realized) {
                ydev_unrealize(dev);
            }
            dev->parent_bus = NULL;
            bus_remove_child(bus, dev);
            object_unref(OBJECT(bus));
        }
    }
    for (BusState **pp = &bus->parent->child_bus; *pp; pp = &(*pp)->sibling_next) {
        if (*pp == bus) {
            *pp = bus->sibling_next;
            break;
        }
    }
    bus->sibling_next = NULL;
    bus->parent->num_child_bus--;
    bus->parent = NULL;
}

// Sets up a bus inside storage the caller provides, such as a field of a device.
void ybus_init(void *bus, size_t size, const char *typename_, DeviceState *parent,
               const char *name)
{
    object_initialize(bus, size, typename_);
    ybus_init_internal((BusState *)bus, parent, name);
}

// With a parent given, the returned pointer is borrowed: the parent owns the bus, and the caller
// must not unref it.
BusState *ybus_new(const char *typename_, DeviceState *parent, const char *name)
{
    BusState *bus = BUS(object_new(typename_));
    ybus_init_internal(bus, parent, name);
    return bus;
}

bool ybus_realize(BusState *bus, Error **errp)
{
    return object_property_set_bool(OBJECT(bus), "realized", true, errp);
}

// Unrealizing is not allowed to fail, so an error aborts the program.
void ybus_unrealize(BusState *bus)
{
    object_property_set_bool(OBJECT(bus), "realized", false, &error_abort);
}

void ybus_set_hotplug_handler(BusState *bus, Object *handler)
{
    object_property_set_link(OBJECT(bus), "hotplug-handler", handler, &error_abort);
}

void ybus_set_bus_hotplug_handler(BusState *bus)
{
    ybus_set_hotplug_handler(bus, OBJECT(bus));
}

// A non-zero result from pre_busfn ends this bus at once. From the children only a negative result
// stops the walk; a positive one skips that device's subtree and continues with its siblings.
int ybus_walk_children(BusState *bus, ydev_walkerfn *pre_devfn, ybus_walkerfn *pre_busfn,
                       ydev_walkerfn *post_devfn, ybus_walkerfn *post_busfn, void *opaque)
{
    int err;
    if (pre_busfn) {
        err = pre_busfn(bus, opaque);
        if (err) {
            return err;
        }
    }
    {
        RCU_READ_LOCK_GUARD();
        for (BusChildEntry *kid = bus->children; kid; kid = kid->next) {
            err = ydev_walk_children(kid->child, pre_devfn, pre_busfn, post_devfn, post_busfn,
                                     opaque);
            if (err < 0) {
                return err;
            }
        }
    }
    if (post_busfn) {
        return post_busfn(bus, opaque);
    }
    return 0;
}

// When pre_devfn returns 1, neither the child buses nor post_devfn run for this device. The post
// callbacks run after everything below them, so teardown work can rely on that order.
int ydev_walk_children(DeviceState *dev, ydev_walkerfn *pre_devfn, ybus_walkerfn *pre_busfn,
                       ydev_walkerfn *post_devfn, ybus_walkerfn *post_busfn, void *opaque)
{
    int err;
    if (pre_devfn) {
        err = pre_devfn(dev, opaque);
        if (err) {
            return err;
        }
    }
    for (BusState *bus = dev->child_bus; bus; bus = bus->sibling_next) {
        err = ybus_walk_children(bus, pre_devfn, pre_busfn, post_devfn, post_busfn, opaque);
        if (err < 0) {
            return err;
        }
    }
    if (post_devfn) {
        return post_devfn(dev, opaque);
    }
    return 0;
}

void bus_cold_reset(BusState *bus)
{
    resettable_reset(OBJECT(bus), RESET_TYPE_COLD);
}

bool bus_is_in_reset(BusState *bus)
{
    return resettable_is_in_reset(OBJECT(bus));
}

static bool bus_get_realized(Object *obj, Error **errp)
{
    return BUS(obj)->realized;
}

static void bus_set_realized(Object *obj, bool value, Error **errp)
{
    BusState *bus = BUS(obj);
    BusClass *bc = BUS_GET_CLASS(bus);

    // Setting the current value again runs no hooks. Realizing calls only the bus's own hook and
    // does not realize the devices on it.
    if (value && !bus->realized) {
        if (bc->realize) {
            bc->realize(bus, errp);
        }
    } else if (!value && bus->realized) {
        {
            // Devices are unrealized before the bus's own hook runs, so they can still use the bus
            // while shutting down.
            RCU_READ_LOCK_GUARD();
            for (BusChildEntry *kid = bus->children; kid; kid = kid->next) {
                ydev_unrealize(kid->child);
            }
        }
        if (bc->unrealize) {
            bc->unrealize(bus);
        }
    }
    bus->realized = value;
}

static void ybus_initfn(Object *obj)
{
    BusState *bus = BUS(obj);
    bus->children = NULL;
    object_property_add_link(obj, "hotplug-handler", TYPE_HOTPLUG_HANDLER,
                             (Object **)&bus->hotplug_handler, object_property_allow_set_link,
                             (ObjectPropertyLinkFlags)0);
    object_property_add_bool(obj, "realized", bus_get_realized, bus_set_realized);
}

static char *default_bus_get_fw_dev_path(DeviceState *dev)
{
    return g_strdup(object_get_typename(OBJECT(dev)));
}

static ResetState *bus_get_reset_state(Object *obj)
{
    return &BUS(obj)->reset;
}

// Hands every plugged device to the reset core, which is how resetting a bus reaches the devices
// below it.
static void bus_reset_child_foreach(Object *obj, ResettableChildCallback *cb, void *opaque,
                                    ResetType type)
{
    RCU_READ_LOCK_GUARD();
    for (BusChildEntry *kid = BUS(obj)->children; kid; kid = kid->next) {
        cb(OBJECT(kid->child), opaque, type);
    }
}

static void bus_class_init(ObjectClass *klass, void *data)
{
    BusClass *bc = BUS_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    // Runs when the bus leaves the object tree and empties it of devices. The name is freed only
    // at finalize, once the last reference is gone.
    klass->unparent = bus_unparent;
    bc->get_fw_dev_path = default_bus_get_fw_dev_path;
    rc->get_state = bus_get_reset_state;
    rc->child_foreach = bus_reset_child_foreach;
}

static void ybus_finalize(Object *obj)
{
    g_free(BUS(obj)->name);
}

static const InterfaceRef bus_interfaces[] = {{TYPE_RESETTABLE_INTERFACE}, {}};

// Abstract, so buses are created from concrete subtypes that inherit these hooks.
static const TypeDescriptor bus_info = {
    .name = TYPE_BUS,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(BusState),
    .instance_init = ybus_initfn,
    .instance_finalize = ybus_finalize,
    .abstract = true,
    .class_size = sizeof(BusClass),
    .class_init = bus_class_init,
    .interfaces = bus_interfaces,
};

static void bus_register_types(void)
{
    type_register_static(&bus_info);
}

type_init(bus_register_types)

// Device creation from the command line and the monitor: device classes
// and their aliases, bus paths, the id rules, properties and realize.
#include "system/device-add.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hw/core/machine.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/option.h"
#include "util/rcu.h"
#include "util/timer.h"
#include "yapi/yapi-commands-ydev.h"
#include "yapi/yapi-types-yom.h"
#include "yobject/yobject.h"
#include "yom/object-interfaces.h"
#include "yom/object.h"

namespace {

// Aliases of this target (rows for other targets never match here).
const struct {
    // The type name is the class that is created, and the alias is only a second spelling for it.
    // Both lookups below scan this table from the top and stop at the first match, so a type with
    // two rows would be printed with the alias of the upper one.
    const char *type_name;
    const char *alias;
} ydev_alias_table[] = {
    {"AC97", "ac97"},
    {"e1000", "e1000-82540em"},
    {"ES1370", "es1370"},
    {"ich9-ahci", "ahci"},
    {"lsi53c895a", "lsi"},
    {"virtio-9p-pci", "virtio-9p"},
    {"virtio-balloon-pci", "virtio-balloon"},
    {"virtio-blk-pci", "virtio-blk"},
    {"virtio-gpu-pci", "virtio-gpu"},
    {"virtio-gpu-gl-pci", "virtio-gpu-gl"},
    {"virtio-gpu-rutabaga-pci", "virtio-gpu-rutabaga"},
    {"virtio-input-host-pci", "virtio-input-host"},
    {"virtio-iommu-pci", "virtio-iommu"},
    {"virtio-keyboard-pci", "virtio-keyboard"},
    {"virtio-mouse-pci", "virtio-mouse"},
    {"virtio-net-pci", "virtio-net"},
    {"virtio-rng-pci", "virtio-rng"},
    {"virtio-scsi-pci", "virtio-scsi"},
    {"virtio-serial-pci", "virtio-serial"},
    {"virtio-sound-pci", "virtio-sound"},
    {"virtio-tablet-pci", "virtio-tablet"},
};

// Indexed by category number, the same number that selects a bit in the categories mask of a
// class, so the order here has to follow the enum.
const char *const ydev_category_names[DEVICE_CATEGORY_MAX] = {
    "Controller/Bridge/Hub", "USB", "Storage", "Network", "Input",
    "Display", "Sound", "Misc", "CPU", "Watchdog",
};

// Source of the numbers in the names of devices without an id. It only counts up, so the number of
// a removed device is not handed out again.
int anon_device_count;

// A bus is full when its own flag says so or when the class limit is reached. A max_dev of 0 means
// no limit; with max_dev 1 and one child, 1 >= 1 makes it full.
bool bus_is_full(BusState *bus)
{
    BusClass *bc = BUS_GET_CLASS(bus);
    return bus->full || (bc->max_dev && bus->num_children >= bc->max_dev);
}

// Depth-first below the system bus: the first bus of that type (or name)
// that is not full, else the first full one.
struct BusSearch {
    // A null name or type is not compared, so one search can go by name alone (a bus path) or by
    // type alone (a device added without a bus).
    const char *name;
    const char *type;
    // Both results start as null and are shared by the whole recursion. A set free_bus ends the
    // search, while full_bus is only a fallback or the reason for an error message.
    BusState *free_bus;
    BusState *full_bus;
};

// Tests the bus itself before anything below it, then goes down through each child device and its
// child buses. The caller reads the result from s.
void bus_search(BusState *bus, BusSearch *s)
{
    if (s->free_bus) {
        return;
    }
    bool match = (!s->name || !strcmp(bus->name, s->name)) &&
                 (!s->type || object_dynamic_cast(OBJECT(bus), s->type));
    if (match) {
        if (!bus_is_full(bus)) {
            s->free_bus = bus;
            return;
        }
        // Only the first full match is kept, and the search goes on, since a later bus may still
        // have room.
        if (!s->full_bus) {
            s->full_bus = bus;
        }
    }
    // The child list is walked from its head and copied in reverse, which makes the search order,
    // and so the bus picked for a new device, follow the order of creation. The child buses get
    // the same treatment.
    std::vector<DeviceState *> children;
    for (BusChildEntry *e = bus->children; e; e = e->next) {
        children.insert(children.begin(), e->child);  // oldest first
    }
    for (DeviceState *dev : children) {
        std::vector<BusState *> buses;
        for (BusState *child = dev->child_bus; child; child = child->sibling_next) {
            buses.insert(buses.begin(), child);
        }
        for (BusState *child : buses) {
            bus_search(child, s);
        }
    }
}

// Three passes over the children: id, then type name, then alias. A device whose id is "e1000" is
// therefore found before another one whose type is "e1000", wherever the two stand in the list.
// Devices without an id can only match in the later passes.
DeviceState *find_device_on_bus(BusState *bus, const char *elem)
{
    for (int pass = 0; pass < 3; pass++) {
        for (BusChildEntry *e = bus->children; e; e = e->next) {
            DeviceState *dev = e->child;
            const char *type = object_get_typename(OBJECT(dev));
            if ((pass == 0 && dev->id && !strcmp(dev->id, elem)) ||
                (pass == 1 && !strcmp(type, elem))) {
                return dev;
            }
            if (pass == 2) {
                const char *alias = ydev_find_alias(type);
                if (alias && !strcmp(alias, elem)) {
                    return dev;
                }
            }
        }
    }
    return nullptr;
}

// Adds the names of the child buses to an error that is already set, for example: child buses at
// "br": "br.0", "br.1". Call it after error_setg, as there must be an error to extend.
void append_child_bus_hint(Error **errp, DeviceState *dev)
{
    std::string hint;
    std::vector<BusState *> buses;
    for (BusState *child = dev->child_bus; child; child = child->sibling_next) {
        buses.insert(buses.begin(), child);
    }
    for (BusState *child : buses) {
        hint += (hint.empty() ? "\"" : ", \"") + std::string(child->name) + "\"";
    }
    error_append_hint(errp, "child buses at \"%s\": %s\n",
                      dev->id ? dev->id : object_get_typename(OBJECT(dev)), hint.c_str());
}

}  // namespace

// Returns a string from the static table, so the caller must not free it. A name that is already a
// type name gives null here, which is why callers try the class lookup first.
const char *ydev_resolve_alias(const char *name)
{
    for (const auto &row : ydev_alias_table) {
        if (!strcmp(row.alias, name)) {
            return row.type_name;
        }
    }
    return nullptr;
}

const char *ydev_find_alias(const char *type_name)
{
    for (const auto &row : ydev_alias_table) {
        if (!strcmp(row.type_name, type_name)) {
            return row.alias;
        }
    }
    return nullptr;
}

// Walks a path in which device and bus elements take turns. "/br/br.1" starts at the system bus,
// finds device "br" there and then its bus "br.1"; "br.0" without a leading slash is searched by
// bus name in the whole tree. Returns null with an error set when an element is missing, the
// choice is ambiguous or the final bus is full. No reference is taken on the result.
BusState *ybus_find(const char *path, Error **errp)
{
    char elem[128];
    int pos = 0, len;
    BusState *bus;

    if (path[0] == '/') {
        bus = sysbus_get_default();
        pos = 0;
    } else {
        // The width of 127 leaves room for the terminating null in elem. %n stores the characters
        // consumed and does not count as a conversion, so success is 1. A leading slash was
        // handled above, so only an empty path fails here.
        if (sscanf(path, "%127[^/]%n", elem, &len) != 1) {
            len = 0;
            elem[0] = 0;
        }
        BusSearch s = {elem, nullptr, nullptr, nullptr};
        bus_search(sysbus_get_default(), &s);
        // A full bus is accepted as a starting point, because the path may lead on through one of
        // its devices to a bus that has room. Whether the final bus is full is checked at the end.
        bus = s.free_bus ? s.free_bus : s.full_bus;
        if (!bus) {
            error_setg(errp, "Bus '%s' not found", elem);
            return nullptr;
        }
        pos = len;
    }

    for (;;) {
        while (path[pos] == '/') {
            pos++;
        }
        // The path ended after a bus element, so bus is the result. Repeated or trailing slashes
        // have been skipped and change nothing.
        if (path[pos] == '\0') {
            break;
        }
        if (sscanf(path + pos, "%127[^/]%n", elem, &len) != 1) {
            break;
        }
        pos += len;
        DeviceState *dev = find_device_on_bus(bus, elem);
        if (!dev) {
            // This error has its own class, so a client can tell a missing device from other
            // failures. The hint lists what is on the bus as "type" or "type"/"id".
            error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", elem);
            std::string hint;
            std::vector<DeviceState *> devs;
            for (BusChildEntry *e = bus->children; e; e = e->next) {
                devs.insert(devs.begin(), e->child);
            }
            for (DeviceState *d : devs) {
                if (!hint.empty()) {
                    hint += ", ";
                }
                hint += std::string("\"") + object_get_typename(OBJECT(d)) + "\"";
                if (d->id) {
                    hint += std::string("/\"") + d->id + "\"";
                }
            }
            error_append_hint(errp, "devices at \"%s\": %s\n", bus->name, hint.c_str());
            return nullptr;
        }
        while (path[pos] == '/') {
            pos++;
        }
        // The path ended on a device. That is enough if it has exactly one child bus; with several
        // the caller must name one, and with none there is nothing to plug into.
        if (path[pos] == '\0') {
            if (dev->num_child_bus == 1) {
                bus = dev->child_bus;
                break;
            }
            if (dev->num_child_bus) {
                error_setg(errp, "Device '%s' has multiple child buses", elem);
                append_child_bus_hint(errp, dev);
            } else {
                error_setg(errp, "Device '%s' has no child bus", elem);
            }
            return nullptr;
        }
        if (sscanf(path + pos, "%127[^/]%n", elem, &len) != 1) {
            break;
        }
        pos += len;
        BusState *child = nullptr;
        // Only the direct child buses of this device are compared, unlike the search of the whole
        // tree for a first element without a slash.
        for (BusState *b = dev->child_bus; b; b = b->sibling_next) {
            if (!strcmp(b->name, elem)) {
                child = b;
            }
        }
        if (!child) {
            error_setg(errp, "Bus '%s' not found", elem);
            append_child_bus_hint(errp, dev);
            return nullptr;
        }
        bus = child;
    }
    // Each way out of the loop with a bus passes this check, so callers get a bus that can take
    // one more device.
    if (bus_is_full(bus)) {
        error_setg(errp, "Bus '%s' is full", path);
        return nullptr;
    }
    return bus;
}

// Gives the device its name in the object tree and takes ownership of id: it becomes dev->id on
// success and is freed on failure. A null id puts the device under "peripheral-anon" with a
// generated name such as "device[0]" and leaves dev->id null. The returned string belongs to the
// device or its tree entry and must not be freed.
const char *ydev_set_id(DeviceState *dev, char *id, Error **errp)
{
    assert(!dev->id && !dev->realized);
    if (id) {
        if (!id_wellformed(id)) {
            error_setg(errp, "Invalid ydev ID '%s'", id);
            g_free(id);
            return nullptr;
        }
        // Checked before the child is added, so a name already in use is reported to the caller
        // and the device that holds it stays untouched.
        if (object_resolve_path_component(machine_get_container("peripheral"), id)) {
            error_setg(errp, "Duplicate device ID '%s'", id);
            g_free(id);
            return nullptr;
        }
        object_property_add_child(machine_get_container("peripheral"), id, OBJECT(dev));
        dev->id = id;
        return dev->id;
    }
    char *name = g_strdup_printf("device[%d]", anon_device_count++);
    object_property_add_child(machine_get_container("peripheral-anon"), name, OBJECT(dev));
    g_free(name);
    return object_get_canonical_path_component(OBJECT(dev));
}

namespace {

// Looks up the driver as a type name first and as an alias second, so a real type wins over an
// alias of the same spelling. On success type_name gets the name of the class found, not the text
// the user typed. On failure it is left alone and null is returned.
DeviceClass *device_class_for(const char *driver, const char **type_name, Error **errp)
{
    ObjectClass *oc = module_object_class_by_name(driver);
    const char *alias_of = nullptr;
    if (!oc) {
        alias_of = ydev_resolve_alias(driver);
        if (alias_of) {
            oc = module_object_class_by_name(alias_of);
        }
    }
    // An alias can match the table while its type is not registered in this program; the message
    // then names both spellings.
    if (!oc || !object_class_dynamic_cast(oc, TYPE_DEVICE)) {
        if (alias_of) {
            error_setg(errp, "'%s' (alias '%s') is not a valid device model name", driver,
                       alias_of);
        } else {
            error_setg(errp, "'%s' is not a valid device model name", driver);
        }
        return nullptr;
    }
    *type_name = object_class_get_name(oc);
    return DEVICE_CLASS(oc);
}

}  // namespace

// Runs in two stages: first the checks of class, bus and hiding, which can simply return as
// nothing exists yet, then creation, where each failure goes through err_del_dev. The order of
// creation is id, properties, realize. opts is only read, so the caller still owns it.
DeviceState *ydev_device_add_from_ydict(const YDict *opts, bool from_json, Error **errp)
{
    const char *driver = ydict_get_try_str(opts, "driver");
    if (!driver) {
        error_setg(errp, "Parameter '%s' is missing", "driver");
        return nullptr;
    }
    const char *type_name = nullptr;
    DeviceClass *dc = device_class_for(driver, &type_name, errp);
    if (!dc) {
        return nullptr;
    }
    if (object_class_is_abstract(OBJECT_CLASS(dc))) {
        error_setg(errp, "Parameter '%s' expects %s", "driver", "a non-abstract device type");
        return nullptr;
    }
    if (!dc->user_creatable) {
        error_setg(errp, "Parameter '%s' expects %s", "driver", "a pluggable device type");
        return nullptr;
    }
    // Sysbus device types need the consent of the machine class. Without a current machine there
    // is nobody to ask and the check is skipped.
    if (object_class_dynamic_cast(OBJECT_CLASS(dc), TYPE_SYS_BUS_DEVICE) && current_machine &&
        !device_type_is_dynamic_sysbus(MACHINE_GET_CLASS(current_machine), type_name)) {
        error_setg(errp, "Parameter '%s' expects %s", "driver",
                   "a dynamic sysbus device type for the machine");
        return nullptr;
    }

    BusState *bus = nullptr;
    const char *path = ydict_get_try_str(opts, "bus");
    if (path) {
        bus = ybus_find(path, errp);
        if (!bus) {
            return nullptr;
        }
        // A class without a bus type cannot be placed on a named bus, so giving "bus" for it is an
        // error even if the path is valid.
        if (!dc->bus_type || !object_dynamic_cast(OBJECT(bus), dc->bus_type)) {
            error_setg(errp, "Device '%s' can't go on %s bus", driver,
                       object_get_typename(OBJECT(bus)));
            return nullptr;
        }
    } else if (dc->bus_type) {
        // No bus was named, so the first one of the right type with room is taken. full_bus only
        // decides which of the two messages is given. A class without a bus type skips this and
        // goes on with a null bus.
        BusSearch s = {nullptr, dc->bus_type, nullptr, nullptr};
        bus_search(sysbus_get_default(), &s);
        bus = s.free_bus;
        if (!bus) {
            if (s.full_bus) {
                error_setg(errp, "A '%s' bus was found but is full", dc->bus_type);
            } else {
                error_setg(errp, "No '%s' bus found for device '%s'", dc->bus_type, type_name);
            }
            return nullptr;
        }
    }

    // A local error is needed because false from the call can mean either "not hidden" or
    // "failed", and errp itself may be null.
    Error *err = nullptr;
    // A hidden device is not created. The result is then null with no error set, unless the chosen
    // bus cannot take a hotplug later, so null alone does not prove a failure.
    if (ydev_should_hide_device(opts, from_json, &err)) {
        if (bus && !ybus_is_hotpluggable(bus)) {
            error_setg(errp, "Bus '%s' does not support hotplugging", bus->name);
        }
        return nullptr;
    } else if (err) {
        error_propagate(errp, err);
        return nullptr;
    }

    DeviceState *dev = ydev_new(type_name);
    // Declared before the first goto, since C++ forbids a jump past an initialized variable, and
    // null so that the cleanup can tell whether the copy was made.
    YDict *props = nullptr;
    if (phase_check(PHASE_MACHINE_READY) && !ydev_hotplug_allowed(dev, bus, errp)) {
        goto err_del_dev;
    }
    // g_strdup of null gives null, so a missing "id" leads to the generated name.
    if (!ydev_set_id(dev, g_strdup(ydict_get_try_str(opts, "id")), errp)) {
        goto err_del_dev;
    }
    // Works on a copy because opts is const. The three keys removed have been used above and are
    // not properties of the device, so they must not reach the property setter.
    props = ydict_clone_shallow(opts);
    ydict_del(props, "driver");
    ydict_del(props, "bus");
    ydict_del(props, "id");
    if (!object_set_props_from_keyval(OBJECT(dev), props, from_json, errp)) {
        goto err_del_dev;
    }
    // Comes last because the realize method reads the id and the properties set above.
    if (!ydev_realize(dev, bus, errp)) {
        goto err_del_dev;
    }
    ydict_unref(props);
    return dev;

err_del_dev:
    if (props) {
        ydict_unref(props);
    }
    // Unparenting removes the device from its container, which frees the id for another try. The
    // reference from ydev_new is dropped after that, so the object stays alive during the
    // unparent.
    object_unparent(OBJECT(dev));
    object_unref(OBJECT(dev));
    return nullptr;
}

// Takes over opts only on success and deletes it then. When null is returned, opts still belongs
// to the caller.
DeviceState *ydev_device_add(YavoOpts *opts, Error **errp)
{
    YDict *dict = yavo_opts_to_ydict(opts, nullptr);
    DeviceState *dev = ydev_device_add_from_ydict(dict, false, errp);
    if (dev) {
        yavo_opts_del(opts);
    }
    ydict_unref(dict);
    return dev;
}

void ydev_print_devinfos(bool show_no_user)
{
    GSList *list = object_class_get_list(TYPE_DEVICE, false);
    // One sort by name, ignoring case, serves each category, as the loops below keep the order of
    // the list.
    list = g_slist_sort(list, [](gconstpointer a, gconstpointer b) -> gint {
        return strcasecmp(object_class_get_name((ObjectClass *)a),
                          object_class_get_name((ObjectClass *)b));
    });
    // Runs one step past the last category; that extra round collects the classes with no category
    // bit set. With ten categories its mask is (1 << 10) - 1 = 0x3ff. A class with two bits is
    // printed under both headings.
    for (int category = 0; category <= DEVICE_CATEGORY_MAX; category++) {
        bool header = false;
        for (GSList *el = list; el; el = el->next) {
            DeviceClass *dc = (DeviceClass *)el->data;
            bool in_category = category < DEVICE_CATEGORY_MAX
                                   ? (dc->categories & (1ull << category))
                                   : !(dc->categories & ((1ull << DEVICE_CATEGORY_MAX) - 1));
            if (!in_category || (!show_no_user && !dc->user_creatable)) {
                continue;
            }
            // The heading waits for the first device that passes the filter, so empty categories
            // print nothing.
            if (!header) {
                yavo_printf("%s%s devices:\n", category == 0 ? "" : "\n",
                       category < DEVICE_CATEGORY_MAX ? ydev_category_names[category]
                                                      : "Uncategorized");
                header = true;
            }
            const char *name = object_class_get_name(OBJECT_CLASS(dc));
            yavo_printf("name \"%s\"", name);
            if (dc->bus_type) {
                yavo_printf(", bus %s", dc->bus_type);
            }
            if (const char *alias = ydev_find_alias(name)) {
                yavo_printf(", alias \"%s\"", alias);
            }
            if (dc->desc) {
                yavo_printf(", desc \"%s\"", dc->desc);
            }
            if (!dc->user_creatable) {
                yavo_printf(", no-user");
            }
            yavo_printf("\n");
        }
    }
    g_slist_free(list);
}

// True means the options were a request for help and have been answered, also when the answer was
// an error message. False means the caller should go on and create the device.
bool ydev_device_help(YavoOpts *opts)
{
    const char *driver = yavo_opt_get(opts, "driver");
    if (!driver) {
        return false;
    }
    if (!strcmp(driver, "help") || !strcmp(driver, "?")) {
        ydev_print_devinfos(false);
        return true;
    }
    if (!yavo_opt_has_help_opt(opts)) {
        return false;
    }
    // Same order as on creation, type name before alias: "virtio-net" becomes "virtio-net-pci"
    // unless a type of the first name exists.
    if (!object_class_by_name(driver)) {
        const char *type = ydev_resolve_alias(driver);
        if (type) {
            driver = type;
        }
    }
    Error *err = nullptr;
    ObjectPropertyInfoList *props = ymp_device_list_properties(driver, &err);
    if (err) {
        error_report_err(err);
        return true;
    }
    std::vector<std::string> lines;
    for (ObjectPropertyInfoList *p = props; p; p = p->next) {
        char *line = object_property_help(p->value->name, p->value->type,
                                          p->value->default_value, p->value->description);
        lines.push_back(line);
        g_free(line);
    }
    yapi_free_ObjectPropertyInfoList(props);
    if (lines.empty()) {
        yavo_printf("There are no options for %s.\n", driver);
        return true;
    }
    std::sort(lines.begin(), lines.end());
    yavo_printf("%s options:\n", driver);
    for (const std::string &l : lines) {
        yavo_printf("%s\n", l.c_str());
    }
    return true;
}

// ---- the machine protocol's device commands ----

DeviceState *find_device_state(const char *id, bool use_generic_error, Error **errp)
{
    // A plain id is resolved below "peripheral", so a device without an id can only be reached by
    // its full path, such as "/machine/peripheral-anon/device[0]".
    Object *obj = object_resolve_path_at(machine_get_container("peripheral"), id);
    if (!obj && id[0] == '/') {
        obj = object_resolve_path(id, nullptr);
    }
    if (!obj) {
        error_set(errp, use_generic_error ? YAPI_ERROR_CLASS_GENERIC_ERROR : YAPI_ERROR_CLASS_DEVICE_NOT_FOUND,
                  "Device '%s' not found", id);
        return nullptr;
    }
    // A path can lead to an object that is not a device, such as a container; the cast gives null
    // for it.
    DeviceState *dev = (DeviceState *)object_dynamic_cast(obj, TYPE_DEVICE);
    if (!dev) {
        error_setg(errp, "%s is not a device", id);
        return nullptr;
    }
    return dev;
}

// The machine-protocol device_add: arguments as JSON values.
void ymp_device_add(YDict *args, YObject **ret_data, Error **errp)
{
    DeviceState *dev = ydev_device_add_from_ydict(args, true, errp);
    if (!dev) {
        // A half-created device is gone before the answer.
        drain_call_rcu();
        return;
    }
    // Drops the caller's reference; the container the device was added to keeps it alive.
    object_unref(OBJECT(dev));
}

// Without an error the device is either removed already or only asked to leave, depending on
// whether its handler has unplug_request.
void ymp_device_del(const char *id, Error **errp)
{
    DeviceState *dev = find_device_state(id, false, errp);
    if (!dev) {
        return;
    }
    // A pending request blocks a second one until it expires, and an expiry of 0 blocks without a
    // time limit. With an expiry of 5000 ms a call at 4000 is refused, while one at 5000 goes
    // through, as 5000 > 5000 is false.
    if (dev->pending_deleted_event &&
        (dev->pending_deleted_expires_ms == 0 ||
         dev->pending_deleted_expires_ms > yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL))) {
        error_setg(errp, "Device %s is already in the process of unplug", id);
        return;
    }
    if (!ydev_hotunplug_allowed(dev, errp)) {
        return;
    }
    HotplugHandler *handler = ydev_get_hotplug_handler(dev);
    assert(handler);
    HotplugHandlerClass *hdc = HOTPLUG_HANDLER_GET_CLASS(handler);
    Error *local_err = nullptr;
    if (hdc->unplug_request) {
        // The guest completes the removal later.
        hotplug_handler_unplug_request(handler, dev, &local_err);
    } else {
        hotplug_handler_unplug(handler, dev, &local_err);
        // After a failed unplug the device stays in the tree and remains usable by its id.
        if (!local_err) {
            object_unparent(OBJECT(dev));
        }
    }
    error_propagate(errp, local_err);
}

void ymp_device_sync_config(const char *id, Error **errp)
{
    DeviceState *dev = find_device_state(id, true, errp);
    if (!dev) {
        return;
    }
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    // sync_config is an optional class method, so a null pointer means the device type does not
    // support it.
    if (!dc->sync_config) {
        error_setg(errp, "device-sync-config is not supported for '%s'", object_get_typename(OBJECT(dev)));
        return;
    }
    dc->sync_config(dev, errp);
}

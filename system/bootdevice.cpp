// Boot order and balloon registrations.
#include "system/bootdevice.h"

#include <assert.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "hw/core/fw-path.h"
#include "hw/core/loader.h"
#include "hw/core/machine.h"
#include "hw/core/ydev.h"
#include "util/error.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-types-machine.h"
#include "yom/object.h"

namespace {

// Keeps two linked lists for the firmware, boot entries sorted by bootindex and disk geometries in
// insertion order, and turns them into newline-separated text. Nodes own their suffix copies but
// only borrow the device pointer, so a device's entries must be removed before it goes away. A
// device's bootindex property feeds the first list through its setter and takes its entry out on
// release. The legacy drive-letter order and the balloon commands instead forward to callbacks
// held in file-level variables, and report an error until one is registered.
struct FWBootEntry {
    int32_t bootindex;
    DeviceState *dev;
    char *suffix;
    FWBootEntry *next;
};

struct FWLCHSEntry {
    DeviceState *dev;
    char *suffix;
    uint32_t lcyls, lheads, lsecs;
    FWLCHSEntry *next;
};

// Ascending by bootindex with no index twice; add_boot_device_path keeps both rules, and the
// readers rely on the order.
FWBootEntry *fw_boot_order;
FWLCHSEntry *fw_lchs;

YavoBootSet *boot_set_handler;
void *boot_set_opaque;

// The match is one-sided: a null suffix in the request accepts any entry, but a given suffix does
// not match an entry that has none.
bool suffix_matches(const char *entry_suffix, const char *suffix)
{
    if (!suffix) {
        return true;
    }
    return entry_suffix && !strcmp(entry_suffix, suffix);
}

std::string entry_path(DeviceState *dev, const char *suffix, bool ignore_suffixes)
{
    std::string path;
    if (dev) {
        char *devpath = ydev_get_fw_dev_path(dev);
        path = devpath ? devpath : "";
        g_free(devpath);
    }
    if (!ignore_suffixes) {
        // The path provider is looked up on the device that owns the bus, so a device without a
        // parent bus uses only its registered suffix.
        char *own = dev && dev->parent_bus
                        ? fw_path_provider_try_get_dev_path(OBJECT(dev->parent_bus->parent), dev->parent_bus, dev)
                        : nullptr;
        if (own) {
            // A provider's path replaces the suffix, so an entry may not have both.
            assert(!suffix);
            path += own;
            g_free(own);
        } else if (suffix) {
            path += suffix;
        }
    }
    return path;
}

char *finish_text(const std::string &text, size_t *size)
{
    if (text.empty()) {
        *size = 0;
        return nullptr;
    }
    *size = text.size() + 1;
    return g_strdup(text.c_str());
}

}  // namespace

// Removes the first match only. Entries registered without a device are not reachable from here.
void del_boot_device_path(DeviceState *dev, const char *suffix)
{
    if (!dev) {
        return;
    }
    // Walking the links rather than the nodes lets the head be unlinked like any other entry.
    for (FWBootEntry **pp = &fw_boot_order; *pp; pp = &(*pp)->next) {
        FWBootEntry *e = *pp;
        if (e->dev == dev && suffix_matches(e->suffix, suffix)) {
            *pp = e->next;
            g_free(e->suffix);
            g_free(e);
            return;
        }
    }
}

void add_boot_device_path(int32_t bootindex, DeviceState *dev, const char *suffix)
{
    if (bootindex < 0) {
        del_boot_device_path(dev, suffix);
        return;
    }
    assert(dev != nullptr || suffix != nullptr);
    // Dropping the old entry first lets a device move to a new index, and keeps its own former
    // entry from counting as a duplicate in the scan below.
    del_boot_device_path(dev, suffix);

    auto *node = static_cast<FWBootEntry *>(g_malloc0(sizeof(FWBootEntry)));
    node->bootindex = bootindex;
    node->suffix = g_strdup(suffix);
    node->dev = dev;

    FWBootEntry **pp = &fw_boot_order;
    for (; *pp; pp = &(*pp)->next) {
        // A duplicate ends the process here. The property setter calls check_boot_index beforehand
        // to turn the same case into an ordinary error.
        if ((*pp)->bootindex == bootindex) {
            error_report("Two devices with same boot index %d", bootindex);
            exit(1);
        }
        // Stops at the first larger index: 3 added to 1 and 5 is linked in front of 5.
        if ((*pp)->bootindex > bootindex) {
            break;
        }
    }
    node->next = *pp;
    *pp = node;
}

void check_boot_index(int32_t bootindex, Error **errp)
{
    if (bootindex < 0) {
        return;
    }
    for (FWBootEntry *e = fw_boot_order; e; e = e->next) {
        if (e->bootindex == bootindex) {
            error_setg(errp, "The bootindex %d has already been used", bootindex);
            return;
        }
    }
}

// The position is a zero-based rank, not a bootindex: with indexes 1 and 5, position 1 is the
// entry with index 5. Null means past the end, or an entry that has no device.
DeviceState *get_boot_device(uint32_t position)
{
    uint32_t counter = 0;
    for (FWBootEntry *e = fw_boot_order; e; e = e->next) {
        if (counter++ == position) {
            return e->dev;
        }
    }
    return nullptr;
}

namespace {

// Opaque data of one bootindex property. The suffix is its own copy, while bootindex points at the
// caller's variable, which must outlive the property.
struct BootIndexProperty {
    int32_t *bootindex;
    char *suffix;
    DeviceState *dev;
};

void device_get_bootindex(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<BootIndexProperty *>(opaque);
    visit_type_int32(v, name, prop->bootindex, errp);
}

void device_set_bootindex(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<BootIndexProperty *>(opaque);
    // Read into a local so that a failed visit or a used index leaves the stored value unchanged.
    int32_t boot_index;
    if (!visit_type_int32(v, name, &boot_index, errp)) {
        return;
    }
    // check_boot_index returns nothing, so a local error is what shows whether it refused.
    Error *local_err = nullptr;
    check_boot_index(boot_index, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    *prop->bootindex = boot_index;
    add_boot_device_path(*prop->bootindex, prop->dev, prop->suffix);
}

void property_release_bootindex(Object *obj, const char *name, void *opaque)
{
    auto *prop = static_cast<BootIndexProperty *>(opaque);
    // The entry is looked up by prop->suffix, so this must come before the suffix is freed.
    del_boot_device_path(prop->dev, prop->suffix);
    g_free(prop->suffix);
    g_free(prop);
}

}  // namespace

void device_add_bootindex_property(Object *obj, int32_t *bootindex, const char *name,
                                   const char *suffix, DeviceState *dev)
{
    auto *prop = static_cast<BootIndexProperty *>(g_malloc0(sizeof(BootIndexProperty)));
    prop->bootindex = bootindex;
    prop->suffix = g_strdup(suffix);
    prop->dev = dev;
    object_property_add(obj, name, "int32", device_get_bootindex, device_set_bootindex,
                        property_release_bootindex, prop);
    // Goes through the setter, so the caller's variable starts at -1 and no entry is listed until
    // a real index is set.
    object_property_set_int(obj, name, -1, &error_abort);
}

char *get_boot_devices_list(size_t *size)
{
    std::string text;
    for (FWBootEntry *e = fw_boot_order; e; e = e->next) {
        if (!text.empty()) {
            text += '\n';
        }
        text += entry_path(e->dev, e->suffix, false);
    }
    // Tests the list as well as the text: entries whose paths are all empty still give a string,
    // not null.
    if (text.empty() && !fw_boot_order) {
        *size = 0;
        return nullptr;
    }
    *size = text.size() + 1;
    MachineState *ms = current_machine;
    if (ms && ms->boot_config && ms->boot_config->has_strict && ms->boot_config->strict) {
        // The newline and HALT are five characters, so a size of 6 for two short paths becomes 11.
        text += "\nHALT";
        *size += 5;
    }
    return g_strdup(text.c_str());
}

void add_boot_device_lchs(DeviceState *dev, const char *suffix, uint32_t lcyls, uint32_t lheads,
                          uint32_t lsecs)
{
    // An all-zero geometry means none was given; one with only some zeros is still recorded.
    if (!lcyls && !lheads && !lsecs) {
        return;
    }
    assert(dev != nullptr || suffix != nullptr);
    auto *node = static_cast<FWLCHSEntry *>(g_malloc0(sizeof(FWLCHSEntry)));
    node->suffix = g_strdup(suffix);
    node->dev = dev;
    node->lcyls = lcyls;
    node->lheads = lheads;
    node->lsecs = lsecs;
    FWLCHSEntry **pp = &fw_lchs;
    // Appends at the tail, so the text lists geometries in the order they were added.
    while (*pp) {
        pp = &(*pp)->next;
    }
    *pp = node;
}

void del_boot_device_lchs(DeviceState *dev, const char *suffix)
{
    if (!dev) {
        return;
    }
    for (FWLCHSEntry **pp = &fw_lchs; *pp; pp = &(*pp)->next) {
        FWLCHSEntry *e = *pp;
        if (e->dev == dev && suffix_matches(e->suffix, suffix)) {
            *pp = e->next;
            g_free(e->suffix);
            g_free(e);
            return;
        }
    }
}

char *get_boot_devices_lchs_list(size_t *size)
{
    std::string text;
    for (FWLCHSEntry *e = fw_lchs; e; e = e->next) {
        if (e != fw_lchs) {
            text += '\n';
        }
        char *line = g_strdup_printf("%s %u %u %u", entry_path(e->dev, e->suffix, false).c_str(),
                                     e->lcyls, e->lheads, e->lsecs);
        text += line;
        g_free(line);
    }
    return finish_text(text, size);
}

// ---- legacy boot order ----

void yavo_register_boot_set(YavoBootSet *func, void *opaque)
{
    boot_set_handler = func;
    boot_set_opaque = opaque;
}

// Each letter sets one bit, a being bit 0 and p bit 15. In "cdc" the second c finds bit 2 already
// set and is refused. An empty string is valid.
bool validate_bootdevices(const char *devices, Error **errp)
{
    uint32_t bitmap = 0;
    for (const char *p = devices; *p; p++) {
        // Letters a to p: floppy, hard disk, CD-ROM, network and others.
        if (*p < 'a' || *p > 'p') {
            error_setg(errp, "Invalid boot device '%c'", *p);
            return false;
        }
        if (bitmap & (1u << (*p - 'a'))) {
            error_setg(errp, "Boot device '%c' was given twice", *p);
            return false;
        }
        bitmap |= 1u << (*p - 'a');
    }
    return true;
}

// The order is validated before the callback runs, so the board sees only distinct letters from a
// to p.
void yavo_boot_set(const char *boot_order, Error **errp)
{
    if (!boot_set_handler) {
        error_setg(errp, "no function defined to set boot device list for this architecture");
        return;
    }
    if (!validate_bootdevices(boot_order, errp)) {
        return;
    }
    boot_set_handler(boot_set_opaque, boot_order, errp);
}

void restore_boot_order(void *opaque)
{
    static int first = 1;
    char *normal_boot_order = static_cast<char *>(opaque);
    // The first call is the reset at machine start; the next one restores.
    if (first) {
        first = 0;
        return;
    }
    // Without a callback yavo_boot_set would report an error, which error_abort makes fatal.
    if (boot_set_handler) {
        yavo_boot_set(normal_boot_order, &error_abort);
    }
    g_free(normal_boot_order);
}

// Leaves the balloon registration and the installed hooks alone.
void bootdevice_reset_for_test(void)
{
    while (fw_boot_order) {
        FWBootEntry *e = fw_boot_order;
        fw_boot_order = e->next;
        g_free(e->suffix);
        g_free(e);
    }
    while (fw_lchs) {
        FWLCHSEntry *e = fw_lchs;
        fw_lchs = e->next;
        g_free(e->suffix);
        g_free(e);
    }
    boot_set_handler = nullptr;
    boot_set_opaque = nullptr;
}

// ---- balloon ----

namespace {
YavoBalloonEvent *balloon_event_fn;
YavoBalloonStatus *balloon_stat_fn;
void *balloon_opaque;

bool have_balloon(Error **errp)
{
    if (!balloon_event_fn) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_ACTIVE, "No balloon device has been activated");
        return false;
    }
    return true;
}
}  // namespace

// The first registration stays until it is removed; a later one gets -1 and changes nothing.
int yavo_add_balloon_handler(YavoBalloonEvent *event_func, YavoBalloonStatus *stat_func,
                             void *opaque)
{
    if (balloon_event_fn || balloon_stat_fn || balloon_opaque) {
        // The machine has one balloon device at most.
        return -1;
    }
    balloon_event_fn = event_func;
    balloon_stat_fn = stat_func;
    balloon_opaque = opaque;
    return 0;
}

void yavo_remove_balloon_handler(void *opaque)
{
    // Only the registered opaque can unregister, so a device whose registration was refused cannot
    // remove the active one.
    if (balloon_opaque != opaque) {
        return;
    }
    balloon_event_fn = nullptr;
    balloon_stat_fn = nullptr;
    balloon_opaque = nullptr;
}

BalloonInfo *ymp_query_balloon(Error **errp)
{
    if (!have_balloon(errp)) {
        return nullptr;
    }
    // Zeroed, so fields the callback does not set read as 0. The caller frees the result.
    auto *info = static_cast<BalloonInfo *>(g_malloc0(sizeof(BalloonInfo)));
    balloon_stat_fn(balloon_opaque, info);
    return info;
}

void ymp_balloon(int64_t target, Error **errp)
{
    if (!have_balloon(errp)) {
        return;
    }
    // The callback takes an unsigned target, so a negative value would arrive as a huge size.
    if (target <= 0) {
        error_setg(errp, "Parameter '%s' expects %s", "value", "a size");
        return;
    }
    balloon_event_fn(balloon_opaque, target);
}

namespace {
// Adapts the ROM hook, which passes no device; a non-negative index therefore needs a suffix to
// pass the assertion in add_boot_device_path.
void rom_add_boot_path(int32_t bootindex, const char *suffix)
{
    add_boot_device_path(bootindex, nullptr, suffix);
}
}  // namespace

void bootdevice_install_hooks(void)
{
    machine_hooks.validate_bootdevices = validate_bootdevices;
    rom_hooks.add_boot_device_path = rom_add_boot_path;
}

// Devices and buses. A device is configured through properties while
// unrealized, plugged into a bus and realized by setting "realized"; buses
// connect a parent device to the devices plugged into them.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/clock.h"
#include "hw/core/irq.h"
#include "hw/core/resettable.h"
#include "yom/object.h"

#define TYPE_DEVICE "device"
#define TYPE_BUS "bus"
#define TYPE_VMSTATE_IF "vmstate-if"
#define TYPE_HOTPLUG_HANDLER "hotplug-handler"

typedef struct DeviceState DeviceState;
typedef struct DeviceClass DeviceClass;
typedef struct BusState BusState;
typedef struct BusClass BusClass;
typedef struct DeviceProperty DeviceProperty;
typedef struct SavedStateDescription SavedStateDescription;
typedef struct Clock Clock;
typedef struct NamedGPIOList NamedGPIOList;
typedef struct NamedClockList NamedClockList;
typedef struct HotplugHandler HotplugHandler;
typedef struct YDict YDict;
typedef struct YList YList;
typedef struct Monitor Monitor;

// Device categories (bit numbers of DeviceClass.categories).
typedef enum DeviceCategory {
    DEVICE_CATEGORY_BRIDGE,
    DEVICE_CATEGORY_USB,
    DEVICE_CATEGORY_STORAGE,
    DEVICE_CATEGORY_NETWORK,
    DEVICE_CATEGORY_INPUT,
    DEVICE_CATEGORY_DISPLAY,
    DEVICE_CATEGORY_SOUND,
    DEVICE_CATEGORY_MISC,
    DEVICE_CATEGORY_CPU,
    DEVICE_CATEGORY_WATCHDOG,
    DEVICE_CATEGORY_MAX
} DeviceCategory;

typedef void (*DeviceRealize)(DeviceState *dev, Error **errp);
typedef void (*DeviceUnrealize)(DeviceState *dev);
typedef void (*DeviceReset)(DeviceState *dev);
typedef int (*DeviceSyncConfig)(DeviceState *dev, Error **errp);

struct DeviceClass {
    ObjectClass parent_class;
    uint64_t categories;
    const char *fw_name;
    const char *desc;
    const DeviceProperty *props_;
    uint16_t props_count_;
    bool user_creatable;
    bool hotpluggable;
    DeviceReset legacy_reset;
    DeviceRealize realize;
    DeviceUnrealize unrealize;
    DeviceSyncConfig sync_config;
    const SavedStateDescription *vmsd;
    const char *bus_type;
};

typedef struct NamedGPIOList NamedGPIOList;
struct NamedGPIOList {
    char *name;
    yavo_irq *in;
    int num_in;
    int num_out;
    NamedGPIOList *next;
};

struct NamedClockList {
    char *name;
    Clock *clock;
    bool output;
    bool alias;
    NamedClockList *next;
};

typedef struct UnplugBlocker UnplugBlocker;

struct DeviceState {
    Object parent_obj;
    char *id;
    char *canonical_path;
    bool realized;
    bool pending_deleted_event;
    int64_t pending_deleted_expires_ms;
    int hotplugged;
    bool allow_unplug_during_migration;
    BusState *parent_bus;
    NamedGPIOList *gpios;
    NamedClockList *clocks;
    BusState *child_bus;  // newest first
    int num_child_bus;
    int instance_id_alias;
    int alias_required_for_version;
    ResetState reset;
    GSList *unplug_blockers;
    bool mem_reentrancy_guard;
};

typedef struct BusChildEntry BusChildEntry;

struct BusClass {
    ObjectClass parent_class;
    void (*print_dev)(Monitor *mon, DeviceState *dev, int indent);
    char *(*get_dev_path)(DeviceState *dev);
    char *(*get_fw_dev_path)(DeviceState *dev);
    bool (*check_address)(BusState *bus, DeviceState *dev, Error **errp);
    void (*realize)(BusState *bus, Error **errp);
    void (*unrealize)(BusState *bus);
    int max_dev;
    int automatic_ids;
};

struct BusState {
    Object obj;
    DeviceState *parent;
    char *name;
    HotplugHandler *hotplug_handler;
    int max_index;
    bool realized;
    bool full;
    int num_children;
    BusChildEntry *children;  // newest first
    BusState *sibling_next;   // link in the parent's child-bus list
    ResetState reset;
};

YOM_DECLARE_CHECKERS(DeviceState, DeviceClass, DEVICE, TYPE_DEVICE)
YOM_DECLARE_CHECKERS(BusState, BusClass, BUS, TYPE_BUS)

// A plugged device: its entry holds a reference to the device, freed after
// an RCU grace period once unplugged.
struct BusChildEntry {
    struct {
        void *next;
        void (*func)(void *);
    } rcu_;
    DeviceState *child;
    int index;
    BusChildEntry *next;
};

// ---------------------------------------------------------------------------
// Devices

DeviceState *ydev_new(const char *name);
DeviceState *ydev_try_new(const char *name);
bool ydev_realize(DeviceState *dev, BusState *bus, Error **errp);
bool ydev_realize_and_unref(DeviceState *dev, BusState *bus, Error **errp);
void ydev_unrealize(DeviceState *dev);
BusState *ydev_get_parent_bus(const DeviceState *dev);
BusState *ydev_get_child_bus(DeviceState *dev, const char *name);
DeviceState *ydev_find_recursive(BusState *bus, const char *id);
char *ydev_get_dev_path(DeviceState *dev);
char *ydev_get_human_name(DeviceState *dev);
const SavedStateDescription *ydev_get_vmsd(DeviceState *dev);
void ydev_set_legacy_instance_id(DeviceState *dev, int alias_id, int required_for_version);
void device_cold_reset(DeviceState *dev);
bool device_is_in_reset(DeviceState *dev);
void device_class_set_legacy_reset(DeviceClass *dc, DeviceReset dev_reset);
void device_class_set_parent_realize(DeviceClass *dc, DeviceRealize dev_realize,
                                     DeviceRealize *parent_realize);
void device_class_set_parent_unrealize(DeviceClass *dc, DeviceUnrealize dev_unrealize,
                                       DeviceUnrealize *parent_unrealize);

typedef struct DeviceListener DeviceListener;
struct DeviceListener {
    void (*realize)(DeviceListener *listener, DeviceState *dev);
    void (*unrealize)(DeviceListener *listener, DeviceState *dev);
    bool (*hide_device)(DeviceListener *listener, const YDict *device_opts, bool from_json,
                        Error **errp);
    DeviceListener *next;
};
void device_listener_register(DeviceListener *listener);
void device_listener_unregister(DeviceListener *listener);
bool ydev_should_hide_device(const YDict *opts, bool from_json, Error **errp);

void ydev_add_unplug_blocker(DeviceState *dev, Error *reason);
void ydev_del_unplug_blocker(DeviceState *dev, Error *reason);
bool ydev_unplug_blocked(DeviceState *dev, Error **errp);
bool ydev_machine_modified(void);
void ydev_assert_realized_properly(void);
Object *ydev_get_machine(void);
Object *machine_get_container(const char *name);
void ydev_reset_machine_cache(void);

typedef enum MachinePhase {
    PHASE_NO_MACHINE,
    PHASE_MACHINE_CREATED,
    PHASE_ACCEL_CREATED,
    PHASE_LATE_BACKENDS_CREATED,
    PHASE_MACHINE_INITIALIZED,
    PHASE_MACHINE_READY,
} MachinePhase;
bool phase_check(MachinePhase phase);
void phase_advance(MachinePhase phase);
MachinePhase phase_get(void);

// Set by --only-migratable: a device whose saved state cannot migrate is
// refused at realize.
extern bool only_migratable;

// ---------------------------------------------------------------------------
// GPIO groups

void ydev_init_gpio_in(DeviceState *dev, yavo_irq_handler handler, int n);
void ydev_init_gpio_in_named_with_opaque(DeviceState *dev, yavo_irq_handler handler,
                                         void *opaque, const char *name, int n);
static inline void ydev_init_gpio_in_named(DeviceState *dev, yavo_irq_handler handler,
                                           const char *name, int n)
{
    ydev_init_gpio_in_named_with_opaque(dev, handler, dev, name, n);
}
void ydev_init_gpio_out(DeviceState *dev, yavo_irq *pins, int n);
void ydev_init_gpio_out_named(DeviceState *dev, yavo_irq *pins, const char *name, int n);
yavo_irq ydev_get_gpio_in(DeviceState *dev, int n);
yavo_irq ydev_get_gpio_in_named(DeviceState *dev, const char *name, int n);
void ydev_connect_gpio_out(DeviceState *dev, int n, yavo_irq pin);
void ydev_connect_gpio_out_named(DeviceState *dev, const char *name, int n, yavo_irq pin);
yavo_irq ydev_get_gpio_out_connector(DeviceState *dev, const char *name, int n);
yavo_irq ydev_intercept_gpio_out(DeviceState *dev, yavo_irq icpt, const char *name, int n);
void ydev_pass_gpios(DeviceState *dev, DeviceState *container, const char *name);
NamedGPIOList *ydev_get_named_gpio_list(DeviceState *dev, const char *name);

// ---------------------------------------------------------------------------
// Device clocks

typedef struct ClockPortInitElem {
    const char *name;
    bool is_output;
    ClockCallback *callback;
    unsigned int callback_events;
    size_t offset;
} ClockPortInitElem;

Clock *ydev_init_clock_in(DeviceState *dev, const char *name, ClockCallback *callback,
                          void *opaque,
                          unsigned int events);
Clock *ydev_init_clock_out(DeviceState *dev, const char *name);
void ydev_init_clocks(DeviceState *dev, const ClockPortInitElem *clocks);
Clock *ydev_get_clock_in(DeviceState *dev, const char *name);
Clock *ydev_get_clock_out(DeviceState *dev, const char *name);
Clock *ydev_alias_clock(DeviceState *dev, const char *name, DeviceState *alias_dev,
                        const char *alias_name);
void ydev_connect_clock_in(DeviceState *dev, const char *name, Clock *source);
void ydev_finalize_clocklist(DeviceState *dev);

// ---------------------------------------------------------------------------
// Buses

BusState *ybus_new(const char *typename_, DeviceState *parent, const char *name);
void ybus_init(void *bus, size_t size, const char *typename_, DeviceState *parent,
               const char *name);
bool ybus_realize(BusState *bus, Error **errp);
void ybus_unrealize(BusState *bus);
void ybus_set_hotplug_handler(BusState *bus, Object *handler);
void ybus_set_bus_hotplug_handler(BusState *bus);
bool ybus_is_hotpluggable(BusState *bus);

typedef int (ydev_walkerfn)(DeviceState *dev, void *opaque);
typedef int (ybus_walkerfn)(BusState *bus, void *opaque);
int ybus_walk_children(BusState *bus, ydev_walkerfn *pre_devfn, ybus_walkerfn *pre_busfn,
                       ydev_walkerfn *post_devfn, ybus_walkerfn *post_busfn, void *opaque);
int ydev_walk_children(DeviceState *dev, ydev_walkerfn *pre_devfn, ybus_walkerfn *pre_busfn,
                       ydev_walkerfn *post_devfn, ybus_walkerfn *post_busfn, void *opaque);
void bus_cold_reset(BusState *bus);
bool bus_is_in_reset(BusState *bus);
bool ydev_set_parent_bus(DeviceState *dev, BusState *bus, Error **errp);
void bus_remove_child(BusState *bus, DeviceState *child);

// The main system bus, created by the system bus code; null until then.
BusState *sysbus_get_default(void);

// ---------------------------------------------------------------------------
// Hotplug handlers (the "hotplug-handler" interface)

typedef void (*hotplug_fn)(HotplugHandler *plug_handler, DeviceState *plugged_dev,
                           Error **errp);
typedef bool (*hotplug_bus_fn)(HotplugHandler *plug_handler, BusState *bus);

typedef struct HotplugHandlerClass {
    InterfaceClass parent;
    hotplug_fn pre_plug;
    hotplug_fn plug;
    hotplug_fn unplug_request;
    hotplug_fn unplug;
    hotplug_bus_fn is_hotpluggable_bus;
} HotplugHandlerClass;

#define HOTPLUG_HANDLER(obj) INTERFACE_CHECK(HotplugHandler, (obj), TYPE_HOTPLUG_HANDLER)
#define HOTPLUG_HANDLER_GET_CLASS(obj) OBJECT_GET_CLASS(HotplugHandlerClass, (obj), TYPE_HOTPLUG_HANDLER)

void hotplug_handler_pre_plug(HotplugHandler *plug_handler, DeviceState *plugged_dev,
                              Error **errp);
void hotplug_handler_plug(HotplugHandler *plug_handler, DeviceState *plugged_dev, Error **errp);
void hotplug_handler_unplug_request(HotplugHandler *plug_handler, DeviceState *plugged_dev,
                                    Error **errp);
void hotplug_handler_unplug(HotplugHandler *plug_handler, DeviceState *plugged_dev,
                            Error **errp);
HotplugHandler *ydev_get_bus_hotplug_handler(DeviceState *dev);
HotplugHandler *ydev_get_machine_hotplug_handler(DeviceState *dev);
HotplugHandler *ydev_get_hotplug_handler(DeviceState *dev);
bool ydev_hotplug_allowed(DeviceState *dev, BusState *bus, Error **errp);
bool ydev_hotunplug_allowed(DeviceState *dev, Error **errp);
void ydev_simple_device_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);

// Set by the machine layer: the machine's own hotplug handler for a device.
extern HotplugHandler *(*ydev_machine_hotplug_handler_hook)(DeviceState *dev);
extern bool (*ydev_machine_hotplug_allowed_hook)(DeviceState *dev, Error **errp);

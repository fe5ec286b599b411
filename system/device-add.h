// Device creation from -device, JSON device descriptions and device_add.
#pragma once

#include <stdbool.h>

typedef struct DeviceState DeviceState;
typedef struct BusState BusState;
typedef struct Error Error;
typedef struct YavoOpts YavoOpts;
typedef struct YDict YDict;

// Returns the realized device with a reference for the caller, or null.
DeviceState *ydev_device_add_from_ydict(const YDict *opts, bool from_json, Error **errp);
DeviceState *ydev_device_add(YavoOpts *opts, Error **errp);
// Prints help when the options ask for it; true then.
bool ydev_device_help(YavoOpts *opts);
void ydev_print_devinfos(bool show_no_user);
// The child name given to the device, or null on failure.
const char *ydev_set_id(DeviceState *dev, char *id, Error **errp);
BusState *ybus_find(const char *path, Error **errp);
// The type name an alias stands for on this target, or null.
const char *ydev_resolve_alias(const char *name);
// The alias of a type on this target, or null.
const char *ydev_find_alias(const char *type_name);
DeviceState *find_device_state(const char *id, bool use_generic_error, Error **errp);

typedef struct YObject YObject;
// The machine protocol's device_add, registered by hand (JSON arguments).
void ymp_device_add(YDict *args, YObject **ret_data, Error **errp);

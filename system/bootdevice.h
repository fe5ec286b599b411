// Boot order: the bootindex list the firmware reads, logical disk
// geometries, the board's legacy drive-letter order; and the balloon
// device's registration for the balloon commands.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct BalloonInfo BalloonInfo;
typedef struct DeviceState DeviceState;
typedef struct Error Error;
typedef struct Object Object;

void add_boot_device_path(int32_t bootindex, DeviceState *dev, const char *suffix);
void del_boot_device_path(DeviceState *dev, const char *suffix);
void check_boot_index(int32_t bootindex, Error **errp);
DeviceState *get_boot_device(uint32_t position);
void device_add_bootindex_property(Object *obj, int32_t *bootindex, const char *name,
                                   const char *suffix, DeviceState *dev);
// The firmware's boot-order text with its terminating NUL counted in *size.
char *get_boot_devices_list(size_t *size);
void add_boot_device_lchs(DeviceState *dev, const char *suffix, uint32_t lcyls, uint32_t lheads,
                          uint32_t lsecs);
void del_boot_device_lchs(DeviceState *dev, const char *suffix);
char *get_boot_devices_lchs_list(size_t *size);

typedef void YavoBootSet(void *opaque, const char *boot_order, Error **errp);
void yavo_register_boot_set(YavoBootSet *func, void *opaque);
bool validate_bootdevices(const char *devices, Error **errp);
void yavo_boot_set(const char *boot_order, Error **errp);
void restore_boot_order(void *opaque);
// Forgets every entry and registration (tests only).
void bootdevice_reset_for_test(void);
// Lets the machine and the ROM registry reach the boot order.
void bootdevice_install_hooks(void);

typedef void (YavoBalloonEvent)(void *opaque, uint64_t target);
typedef void (YavoBalloonStatus)(void *opaque, BalloonInfo *info);
int yavo_add_balloon_handler(YavoBalloonEvent *event_func, YavoBalloonStatus *stat_func,
                             void *opaque);
void yavo_remove_balloon_handler(void *opaque);

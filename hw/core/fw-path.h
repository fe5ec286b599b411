// Firmware device paths (as used in boot-order lists) and the
// "fw-path-provider" interface.
#pragma once

#include "hw/core/ydev.h"

#define TYPE_FW_PATH_PROVIDER "fw-path-provider"

typedef struct FWPathProvider FWPathProvider;

typedef struct FWPathProviderClass {
    InterfaceClass parent_class;
    char *(*get_dev_path)(FWPathProvider *p, BusState *bus, DeviceState *dev);
} FWPathProviderClass;

char *fw_path_provider_get_dev_path(FWPathProvider *p, BusState *bus, DeviceState *dev);
char *fw_path_provider_try_get_dev_path(Object *o, BusState *bus, DeviceState *dev);
const char *ydev_fw_name(DeviceState *dev);
char *ydev_get_own_fw_dev_path_from_handler(BusState *bus, DeviceState *dev);
char *ydev_get_fw_dev_path(DeviceState *dev);

// Run-state change handlers ordered by a device's depth in the bus tree.
typedef void VMChangeStateHandler(void *opaque, bool running, int state);
typedef int VMChangeStateHandlerWithRet(void *opaque, bool running, int state);
typedef struct VMChangeStateEntry VMChangeStateEntry;
typedef struct RunStateHooks {
    VMChangeStateEntry *(*add_handler_prio_full)(VMChangeStateHandler *cb,
                                                 VMChangeStateHandler *prepare_cb,
                                                 VMChangeStateHandlerWithRet *cb_ret,
                                                 void *opaque, int priority);
} RunStateHooks;
extern RunStateHooks runstate_hooks;
int ydev_device_depth(DeviceState *dev);
VMChangeStateEntry *ydev_add_vm_change_state_handler(DeviceState *dev, VMChangeStateHandler *cb,
                                                     VMChangeStateHandlerWithRet *cb_ret,
                                                     void *opaque);
VMChangeStateEntry *ydev_add_vm_change_state_handler_full(DeviceState *dev,
                                                          VMChangeStateHandler *cb,
                                                          VMChangeStateHandler *prepare_cb,
                                                          VMChangeStateHandlerWithRet *cb_ret,
                                                          void *opaque);

// The system reset list: plain callbacks and resettable objects, reset in
// registration order by the system reset.
#pragma once

#include "hw/core/resettable.h"

#define TYPE_LEGACY_RESET "legacy-reset"
#define RESET_TYPE_SNAPSHOT_LOAD ((ResetType)1)

typedef void YAVOResetHandler(void *opaque);

void yavo_register_reset(YAVOResetHandler *func, void *opaque);
void yavo_register_reset_nosnapshotload(YAVOResetHandler *func, void *opaque);
void yavo_unregister_reset(YAVOResetHandler *func, void *opaque);
void yavo_register_resettable(Object *obj);
void yavo_unregister_resettable(Object *obj);
void yavo_devices_reset(ResetType type);

// The RAM framebuffer core: the guest puts a framebuffer in ordinary RAM
// and describes it in the fw_cfg file "etc/ramfb"; the console then shows
// that memory. Display devices embed it; "ramfb" wraps it alone.
#pragma once

#include <stdbool.h>

typedef struct Error Error;
typedef struct YavoConsole YavoConsole;
typedef struct RamfbState RamfbState;
typedef struct SavedStateDescription SavedStateDescription;

// A new core with the file "etc/ramfb" added, or null with an error when
// the machine has no fw_cfg with DMA. USE_LEGACY_ROM also registers the
// VGA BIOS "vgabios-ramfb.bin".
RamfbState *ramfb_setup(bool use_legacy_rom, Error **errp);
// The adapter's refresh: installs a newly configured surface and reports
// the whole picture as changed (nothing before a valid configuration).
void ramfb_display_update(YavoConsole *con, RamfbState *s);

// The core's saved state "ramfb" (the record as the guest wrote it); it is
// applied again after loading.
extern const SavedStateDescription ramfb_vmstate;

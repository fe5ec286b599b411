// The floppy disk controller core, its "floppy" drives and "isa-fdc".
#pragma once

#include <stdint.h>

typedef struct FDCtrl FDCtrl;
typedef struct DeviceState DeviceState;
typedef struct BusState BusState;

#define TYPE_ISA_FDC "isa-fdc"

// FloppyDriveType as the schema numbers it.
enum {
    FLOPPY_TYPE_144 = 0,
    FLOPPY_TYPE_288 = 1,
    FLOPPY_TYPE_120 = 2,
    FLOPPY_TYPE_NONE = 3,
    FLOPPY_TYPE_AUTO = 4,
};

uint32_t fdctrl_read(void *opaque, uint32_t reg);
void fdctrl_write(void *opaque, uint32_t reg, uint32_t value);
void fdctrl_reset(FDCtrl *fdctrl, int do_irq);
int fdctrl_transfer_handler(void *opaque, int nchan, int dma_pos, int dma_len);
// Creates "floppy" devices for the legacy drives (DriveInfo) of slots 0, 1.
void fdctrl_init_drives(BusState *bus, void **fds);
void isa_fdc_init_drives(DeviceState *fdc, void **fds);
int isa_fdc_get_drive_type(DeviceState *fdc, int i);
int cmos_get_fd_drive_type(int fd0);

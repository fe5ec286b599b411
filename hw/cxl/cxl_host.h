// The machine side of CXL: the machine properties "cxl" and "cxl-fmw", the
// fixed memory windows ("cxl-fmw" devices) with the routing of their
// accesses through host bridge and switch HDM decoders to a type-3 device,
// the direct mappings of committed non-interleaved decoders, and the CXL
// host bridges' register window.
#pragma once

#include <glib.h>
#include <stdbool.h>
#include <stdint.h>

#include "hw/core/sysbus.h"
#include "hw/cxl/cxl.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"

#define TYPE_CXL_FMW "cxl-fmw"
#define TYPE_PXB_CXL_DEV "pxb-cxl"
#define TYPE_PXB_CXL_HOST "pxb-cxl-host"

#define CXL_HOST_REG_WINDOW_SIZE (1ull << 20)
#define CXL_FMW_SIZE_ALIGN (256ull << 20)

typedef struct MachineState MachineState;
typedef struct PCIBus PCIBus;
typedef struct CXLFixedMemoryWindowOptionsList CXLFixedMemoryWindowOptionsList;

typedef struct CXLFixedWindow {
    SysBusDevice parent_obj;
    int index;
    uint64_t size;
    char **targets;
    PCIHostBridge *target_hbs[16];
    uint8_t num_targets;
    uint8_t enc_int_ways;
    uint8_t enc_int_gran;
    uint64_t base;  // 0 until the memory map places the window
    MemoryRegion mr;
} CXLFixedWindow;

YOM_DECLARE_CHECKERS(CXLFixedWindow, SysBusDeviceClass, CXL_FMW, TYPE_CXL_FMW)

// A CXL host bridge: the hidden host of a "pxb-cxl", with its component
// registers (a root complex component).
typedef struct PXBCXLHost {
    PCIHostBridge parent_obj;
    CXLComponentState cxl_cstate;
    bool passthrough;
} PXBCXLHost;

typedef struct CXLState {
    bool is_enabled;
    MemoryRegion host_mr;  // "cxl_host_reg", the host bridges' registers
    unsigned next_mr_idx;
    GList *fixed_windows;  // CXLFixedWindow *, by index
    CXLFixedMemoryWindowOptionsList *cfmw_list;
} CXLState;

static inline bool cxl_bus_is_cxl(PCIBus *bus)
{
    return object_dynamic_cast(OBJECT(bus), TYPE_CXL_BUS) != nullptr;
}

// Adds "cxl" and "cxl-fmw" to the machine.
void cxl_machine_init(Object *obj, CXLState *state);
// Resolves every window's target names to "pxb-cxl" host bridges.
void cxl_fmws_link_targets(CXLState *state, Error **errp);
// Maps the registers of every CXL host bridge below BUS into the host
// register window; refused when CXL is off.
void cxl_hook_up_pxb_registers(PCIBus *bus, CXLState *state, Error **errp);
// Places the windows from START while they end at or below LIMIT; returns
// the end of the last placed one.
uint64_t cxl_fmws_set_memmap(CXLState *state, uint64_t start, uint64_t limit);
void cxl_fmws_update_mmio(CXLState *state, MemoryRegion *system_memory);
// Sum of the window sizes.
uint64_t cxl_fmws_total_size(CXLState *state);
// The machine's windows, by index (borrowed list).
GList *cxl_fmws_get_all_sorted(void);

// The type-3 device a window address goes to, or null.
CXLType3Dev *cxl_cfmws_find_device(CXLFixedWindow *fw, uint64_t hpa, bool allow_interleave);
// Brings the direct mappings of every type-3 device in line with its
// committed decoders.
void cfmws_update_non_interleaved(bool commit);

// From the expander bridges.
CXLComponentState *cxl_get_hb_cstate(PCIHostBridge *hb);
bool cxl_get_hb_passthrough(PCIHostBridge *hb);
bool pxb_cxl_hook_up_registers(CXLState *state, PCIBus *bus, Error **errp);
// From the CXL upstream switch port.
CXLComponentState *cxl_usp_to_cstate(PCIDevice *usp);
// The command interface a "cxl-upstream" port embeds (driven by a switch
// mailbox CCI).
CXLCCI *cxl_usp_to_cci(PCIDevice *usp);

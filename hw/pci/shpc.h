// The standard hot-plug controller of conventional PCI bridges (31 slots on
// the secondary bus, reached through a memory BAR and through a window in
// its capability) and the slot identification capability.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/pci/pci.h"
#include "migration/vmstate.h"

#define SHPC_NSLOTS 31
// Register file: 0x24 bytes of controller registers, then 4 per slot.
#define SHPC_SIZEOF (0x24 + 4 * SHPC_NSLOTS)

#define SHPC_BASE_OFFSET 0x00
#define SHPC_SLOTS_33 0x04
#define SHPC_SLOTS_66 0x08
#define SHPC_NSLOTS_REG 0x0c
#define SHPC_FIRST_DEV 0x0d
#define SHPC_PHYS_SLOT 0x0e
#define SHPC_SEC_BUS 0x10
#define SHPC_MSI_CTL 0x12
#define SHPC_PROG_IFC 0x13
#define SHPC_CMD_CODE 0x14
#define SHPC_CMD_TRGT 0x15
#define SHPC_CMD_STATUS 0x16
#define SHPC_INT_LOCATOR 0x18
#define SHPC_SERR_LOCATOR 0x1c
#define SHPC_SERR_INT 0x20
#define SHPC_SLOT_REG(i) (0x24 + 4 * (i))
#define SHPC_SLOT_STATUS 0
#define SHPC_SLOT_EVENT_LATCH 2
#define SHPC_SLOT_EVENT_SERR_INT_DIS 3

#define SHPC_CMD_STATUS_BUSY 0x1
#define SHPC_CMD_STATUS_MRL_OPEN 0x2
#define SHPC_CMD_STATUS_INVALID_CMD 0x4
#define SHPC_CMD_STATUS_INVALID_MODE 0x8

#define SHPC_SERR_INT_INT_DIS 0x1
#define SHPC_SERR_INT_SERR_DIS 0x2
#define SHPC_SERR_INT_CMD_INT_DIS 0x4
#define SHPC_SERR_INT_ARB_SERR_DIS 0x8
#define SHPC_SERR_INT_CMD_DETECTED (1u << 16)
#define SHPC_SERR_INT_ARB_DETECTED (1u << 17)

// Slot status fields.
#define SHPC_SLOT_STATE_MASK 0x03
#define SHPC_SLOT_PWR_LED_MASK 0x0c
#define SHPC_SLOT_ATTN_LED_MASK 0x30
#define SHPC_SLOT_STATUS_PWR_FAULT 0x40
#define SHPC_SLOT_STATUS_BUTTON 0x80
#define SHPC_SLOT_STATUS_MRL_OPEN 0x100
#define SHPC_SLOT_STATUS_66 0x200
#define SHPC_SLOT_STATUS_PRSNT_MASK 0xc00
#define SHPC_SLOT_STATUS_PRSNT_7_5W 0
#define SHPC_SLOT_STATUS_PRSNT_EMPTY 3

enum { SHPC_STATE_NO = 0, SHPC_STATE_PWRONLY = 1, SHPC_STATE_ENABLED = 2, SHPC_STATE_DISABLED = 3 };
enum { SHPC_LED_NO = 0, SHPC_LED_ON = 1, SHPC_LED_BLINK = 2, SHPC_LED_OFF = 3 };

// Slot events (latch bits and the matching interrupt masks).
#define SHPC_SLOT_EVENT_PRESENCE 0x01
#define SHPC_SLOT_EVENT_ISOLATED_FAULT 0x02
#define SHPC_SLOT_EVENT_BUTTON 0x04
#define SHPC_SLOT_EVENT_MRL 0x08
#define SHPC_SLOT_EVENT_CONNECTED_FAULT 0x10
#define SHPC_SLOT_EVENT_MRL_SERR_DIS 0x20
#define SHPC_SLOT_EVENT_CONN_FAULT_SERR_DIS 0x40

// The SHPC capability: DWORD select and DWORD data window.
#define SHPC_CAP_LENGTH 8
#define SHPC_CAP_DWORD_SELECT 2
#define SHPC_CAP_CSP 3
#define SHPC_CAP_DWORD_DATA 4

struct ShpcController {
    int nslots;
    uint8_t *config;
    uint8_t *cmask;
    uint8_t *wmask;
    uint8_t *w1cmask;
    MemoryRegion mmio;
    int cap;
    PCIBus *sec_bus;
    bool msi_requested;
};

int shpc_init(PCIDevice *dev, PCIBus *sec_bus, MemoryRegion *bar, unsigned offset, Error **errp);
void shpc_cleanup(PCIDevice *dev, MemoryRegion *bar);
void shpc_free(PCIDevice *dev);
void shpc_reset(PCIDevice *dev);
int shpc_bar_size(PCIDevice *dev);
void shpc_cap_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);
void shpc_device_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void shpc_device_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void shpc_device_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);

// The register file in saved state ("shpc"), on a PCIDevice's `shpc` field;
// present only while the function has the controller.
extern const SavedStateFieldType shpc_vmstate_info;
bool pci_device_shpc_present(void *opaque, int version_id);

// Slot identification capability.
int slotid_cap_init(PCIDevice *dev, int nslots, uint8_t chassis, unsigned offset, Error **errp);
void slotid_cap_cleanup(PCIDevice *dev);

// ACPI PCI hot-plug: the 24-byte register block through which the guest's
// AML finds the slots of a bus that gained a device (PCIU) or were asked to
// give one up (PCID), ejects a slot (B0EJ), selects the bus (BNUM) and reads
// a device's ACPI index (PIDX); the state behind it and the AML that drives
// it. The owner (PIIX4_PM, the ICH9 LPC bridge, acpi-ged) is the hot-plug handler of the buses concerned
// and forwards its PCI device steps here.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/acpi/aml-build.h"
#include "hw/core/ydev.h"
#include "system/memory.h"

typedef struct PCIBus PCIBus;
typedef struct PCIDevice PCIDevice;
typedef struct SavedStateDescription SavedStateDescription;

enum {
    ACPI_PCIHP_MAX_HOTPLUG_BUS = 256,
    ACPI_PCIHP_SIZE = 0x18,
    ACPI_PCIHP_SEL_BASE_PROP_MAX = 255,
};

#define ACPI_PCIHP_PROP_BSEL "acpi-pcihp-bsel"
#define ACPI_PCIHP_IO_BASE_PROP "acpi-pcihp-io-base"
#define ACPI_PCIHP_IO_LEN_PROP "acpi-pcihp-io-len"

typedef struct AcpiPciHpPciStatus {
    uint32_t up;
    uint32_t down;
    uint32_t removable_slots;
} AcpiPciHpPciStatus;

typedef struct PciHotplugState {
    MemoryRegion io;
    PCIBus *root;
    AcpiPciHpPciStatus acpi_pcihp_pci_status[ACPI_PCIHP_MAX_HOTPLUG_BUS];
    uint32_t hotplug_select;
    uint32_t acpi_index;
    bool legacy_piix;
    uint16_t io_base;
    uint16_t io_len;
    bool use_acpi_hotplug_bridge;
    bool use_acpi_root_pci_hotplug;
} PciHotplugState;

// ROOT must be set. Maps the block at IO_BASE of ADDRESS_SPACE_IO and adds
// the owner's "acpi-pcihp-io-base" and "acpi-pcihp-io-len".
void acpi_pcihp_init(Object *owner, PciHotplugState *s, MemoryRegion *address_space_io, uint16_t io_base);
void acpi_pcihp_reset(PciHotplugState *s);
void acpi_pcihp_device_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void acpi_pcihp_device_plug_cb(HotplugHandler *hotplug_dev, PciHotplugState *s, DeviceState *dev, Error **errp);
void acpi_pcihp_device_unplug_request_cb(HotplugHandler *hotplug_dev, PciHotplugState *s, DeviceState *dev,
                                         Error **errp);
void acpi_pcihp_device_unplug_cb(HotplugHandler *hotplug_dev, PciHotplugState *s, DeviceState *dev, Error **errp);
bool acpi_pcihp_is_hotpluggable_bus(PciHotplugState *s, BusState *bus);

// The block's support methods under \_SB.PCI0 (PCEJ, AIDX, PDSM).
void build_acpi_pci_hotplug(AmlNode *table, AmlRegionSpace rs, uint64_t pcihp_addr);
// The devices of BUS that the hot-plug AML refers to, its slot objects,
// the notify method PCNT, all into SCOPE.
void build_append_pci_bus_devices(AmlNode *parent_scope, PCIBus *bus);
void build_append_pcihp_slots(AmlNode *parent_scope, PCIBus *bus);
bool build_append_notification_callback(AmlNode *parent_scope, const PCIBus *bus);
// The AML of a cold-plugged bridge's Device object: the devices of its
// secondary bus and, when that bus has a selector, its slot objects.
void build_pci_bridge_aml(PCIDevice *bridge, AmlNode *scope);
void build_append_pcihp_resources(AmlNode *scope, uint64_t io_addr, uint64_t io_len);
void build_append_pci_dsm_func0_common(AmlNode *ctx, AmlNode *retvar);
// PCI0's EDSM (5 arguments): the _DSM of a device that is not hot-pluggable
// and has an ACPI index, passed in as Arg4[0].
AmlNode *build_pci_bridge_edsm(void);

extern const SavedStateDescription vmstate_acpi_pcihp_pci_status;

// The PCI monitor commands: query-pci, "info pci", "pcie_aer_inject_error"
// and the PCI bus's lines in the device-tree listing.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct Monitor Monitor;
typedef struct YDict YDict;
typedef struct PCIBus PCIBus;
typedef struct PCIDevice PCIDevice;
typedef struct DeviceState DeviceState;
typedef struct PciDeviceInfo PciDeviceInfo;
typedef struct PciDeviceInfoList PciDeviceInfoList;

PciDeviceInfoList *ymp_query_pci_devices(PCIBus *bus, int bus_num);
void hmp_info_pci(Monitor *mon, const YDict *args);
void hmp_info_pci_device(Monitor *mon, const PciDeviceInfo *dev);
void hmp_pcie_aer_inject_error(Monitor *mon, const YDict *args);
void pcibus_dev_print(Monitor *mon, DeviceState *dev, int indent);

// Error injection through the advanced error reporting code, which installs
// these when it is built. While they are null every function is one without
// the AER capability: the command knows the error names itself and only
// records the error in the function's device status.
typedef struct PCIEAERMonitorHooks {
    // 0 with the status bit and its correctable flag, or -22 (no such name).
    int (*parse_error_string)(const char *name, uint32_t *status, bool *correctable);
    // flags: bit 0 correctable, 1 may be advisory non-fatal, 2 header valid,
    // 3 TLP prefix present. 0, or a negative errno.
    int (*inject_error)(PCIDevice *dev, uint32_t status, uint16_t source_id, uint16_t flags,
                        const uint32_t header[4], const uint32_t prefix[4]);
} PCIEAERMonitorHooks;
extern PCIEAERMonitorHooks pcie_aer_monitor_hooks;

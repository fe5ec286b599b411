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


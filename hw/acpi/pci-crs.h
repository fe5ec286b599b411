// The _CRS of PCI host bridges built from what is programmed below them:
// the BARs of the devices on a root bus and the windows of the bridges
// there. The ranges of every extra host bridge are gathered in one set, so
// that the main host bridge is given exactly what remains of its windows.
// Also the _OSC method of a PCI host bridge.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/acpi/aml-build.h"

typedef struct PCIHostBridge PCIHostBridge;
typedef struct _GPtrArray GPtrArray;

// One [base, limit] range, limit included.
typedef struct CrsRangeEntry {
    uint64_t base;
    uint64_t limit;
} CrsRangeEntry;

typedef struct CrsRangeSet {
    GPtrArray *io_ranges;
    GPtrArray *mem_ranges;        // 32-bit memory
    GPtrArray *mem_64bit_ranges;
} CrsRangeSet;

void crs_range_set_init(CrsRangeSet *set);
void crs_range_set_free(CrsRangeSet *set);
void crs_range_insert(GPtrArray *ranges, uint64_t base, uint64_t limit);
// Replaces the used ranges of a list by the gaps they leave in [start, end],
// in ascending order. Used ranges reaching outside [start, end] count only
// for their part inside.
void crs_replace_with_free_ranges(GPtrArray *ranges, uint64_t start, uint64_t end);

// The resource template of the host bridge's root bus: its I/O, 32-bit and
// 64-bit memory ranges, then its bus numbers; the ranges are also added to
// SET.
AmlNode *build_crs(PCIHostBridge *host, CrsRangeSet *set, uint32_t io_offset,
                   uint32_t mmio32_offset, uint64_t mmio64_offset, uint16_t bus_nr_offset);

// The _OSC method of a PCI host bridge: SHPC hot-plug, PME, AER and PCI
// Express capability control are granted, native PCI Express hot-plug only
// when ENABLE_NATIVE_PCIE_HOTPLUG.
AmlNode *build_pci_host_bridge_osc_method(bool enable_native_pcie_hotplug);

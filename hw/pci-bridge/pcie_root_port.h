// The abstract "pcie-root-port-base" of the root-port models: the class
// record holds each model's layout and interrupt choices.
#pragma once

#include "hw/core/resettable.h"
#include "hw/pci/pcie_port.h"

#define TYPE_PCIE_ROOT_PORT_BASE "pcie-root-port-base"

typedef struct PCIERootPortClass {
    PCIDeviceClass parent_class;

    DeviceRealize parent_realize;
    ResettablePhases parent_phases;

    // Interrupt message number of the root error status; may be null.
    int (*aer_vector)(const PCIDevice *dev);
    // Adds the port's MSI or MSI-X; negative on failure.
    int (*interrupts_init)(PCIDevice *dev, Error **errp);
    void (*interrupts_uninit)(PCIDevice *dev);

    int exp_offset;    // 0: first free
    int aer_offset;
    int ssvid_offset;  // 0: first free
    int acs_offset;    // 0: no ACS
    uint16_t ssid;
} PCIERootPortClass;

#define PCIE_ROOT_PORT_GET_CLASS(obj) \
    OBJECT_GET_CLASS(PCIERootPortClass, (obj), TYPE_PCIE_ROOT_PORT_BASE)
#define PCIE_ROOT_PORT_CLASS(klass) \
    OBJECT_CLASS_CHECK(PCIERootPortClass, (klass), TYPE_PCIE_ROOT_PORT_BASE)

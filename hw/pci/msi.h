// Message signalled interrupts: the MSI capability of a PCI function, its
// per-vector masking, and the delivery path of every MSI and MSI-X message.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/pci/pci.h"

// Set once an interrupt controller able to receive MSI writes exists.
extern bool msi_nonbroken;

int msi_init(PCIDevice *dev, uint8_t offset, unsigned int nr_vectors, bool msi64bit,
             bool msi_per_vector_mask, Error **errp);
void msi_uninit(PCIDevice *dev);
void msi_reset(PCIDevice *dev);
bool msi_enabled(const PCIDevice *dev);
unsigned int msi_nr_vectors_allocated(const PCIDevice *dev);
void msi_notify(PCIDevice *dev, unsigned int vector);
bool msi_is_masked(const PCIDevice *dev, unsigned int vector);
void msi_set_mask(PCIDevice *dev, int vector, bool mask, Error **errp);
MSIAddressData msi_get_message(PCIDevice *dev, unsigned int vector);
void msi_set_message(PCIDevice *dev, MSIAddressData msg);
void msi_send_message(PCIDevice *dev, MSIAddressData msg);
void msi_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);
void pci_msi_trigger(PCIDevice *dev, MSIAddressData msg);
MSIAddressData pci_get_msi_message(PCIDevice *dev, int vector);

// MSI-X state the core asks about; answered by the MSI-X code once it
// installs these (null: MSI-X is never enabled).
typedef struct MsixHooks {
    bool (*enabled)(PCIDevice *dev);
    MSIAddressData (*get_message)(PCIDevice *dev, unsigned int vector);
} MsixHooks;
extern MsixHooks msix_hooks;

// MSI-X: the capability, the vector table and pending bit array as guest
// MMIO in a memory BAR, masking per vector and per function with pending
// delivery, vector use counts, the callbacks that tell a device model when
// vectors become usable, reset and saved state. Messages leave through
// msi_send_message.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/pci/pci.h"

#define PCI_MSIX_VECTORS_MAX 2048

int msix_init(PCIDevice *dev, unsigned short nentries, MemoryRegion *table_bar,
              uint8_t table_bar_nr, unsigned table_offset, MemoryRegion *pba_bar,
              uint8_t pba_bar_nr, unsigned pba_offset, uint8_t cap_pos, Error **errp);
// MSI-X in a 32-bit memory BAR of its own: the table at 0, the pending bits
// at max(entries * 16, 2048).
int msix_init_exclusive_bar(PCIDevice *dev, unsigned short nentries, uint8_t bar_nr,
                            Error **errp);
void msix_uninit(PCIDevice *dev, MemoryRegion *table_bar, MemoryRegion *pba_bar);
void msix_uninit_exclusive_bar(PCIDevice *dev);

bool msix_present(const PCIDevice *dev);
bool msix_enabled(const PCIDevice *dev);
unsigned msix_nr_vectors_allocated(const PCIDevice *dev);

void msix_notify(PCIDevice *dev, unsigned vector);
void msix_set_mask(PCIDevice *dev, unsigned vector, bool mask);
bool msix_is_masked(const PCIDevice *dev, unsigned vector);
bool msix_is_pending(const PCIDevice *dev, unsigned vector);
void msix_set_pending(PCIDevice *dev, unsigned vector);
void msix_clr_pending(PCIDevice *dev, unsigned vector);
MSIAddressData msix_get_message(PCIDevice *dev, unsigned vector);
// Stores address and data of a vector and clears its mask bit.
void msix_set_message(PCIDevice *dev, unsigned vector, MSIAddressData msg);

void msix_vector_use(PCIDevice *dev, unsigned vector);
void msix_vector_unuse(PCIDevice *dev, unsigned vector);
void msix_unuse_all_vectors(PCIDevice *dev);

int msix_set_vector_notifiers(PCIDevice *dev, MSIVectorUseNotifier use_notifier,
                              MSIVectorReleaseNotifier release_notifier,
                              MSIVectorPollNotifier poll_notifier);
void msix_unset_vector_notifiers(PCIDevice *dev);

void msix_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);
void msix_reset(PCIDevice *dev);
void msix_save(PCIDevice *dev, YAVOFile *f);
// Negative when the stream is short.
int msix_load(PCIDevice *dev, YAVOFile *f);

// "msix": table and pending bits of the PCIDevice at the field's offset.
extern const SavedStateDescription vmstate_msix;

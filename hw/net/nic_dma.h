// Bus-master DMA of the NIC models: descriptors and frame buffers move
// only to and from guest RAM. A range that leaves RAM (a device's MMIO, a
// hole) is refused as a whole and nothing is transferred.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct PCIDevice PCIDevice;

bool nic_dma_read(PCIDevice *dev, uint64_t addr, void *buf, size_t len);
bool nic_dma_write(PCIDevice *dev, uint64_t addr, const void *buf, size_t len);

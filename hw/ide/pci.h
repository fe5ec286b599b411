// PCI IDE functions and their bus-master DMA engines.
#pragma once

#include "hw/ide/ide.h"
#include "hw/pci/pci.h"
#include "system/memory.h"

#define TYPE_PCI_IDE "pci-ide"

typedef struct PCIIDEState PCIIDEState;
typedef struct IsaBus IsaBus;

typedef struct BMDMAState {
    IDEDmaProvider dma;
    uint8_t cmd;
    uint8_t status;
    uint32_t addr;
    IDEBusState *bus;
    uint32_t cur_addr;
    uint32_t cur_prd_last;
    uint32_t cur_prd_addr;
    uint32_t cur_prd_len;
    BlockCompletionFunc *dma_cb;
    yavo_irq irq;
    uint8_t migration_compat_status;
    uint8_t migration_retry_unit;
    int64_t migration_retry_sector_num;
    uint32_t migration_retry_nsector;
    PCIIDEState *pci_dev;
    MemoryRegion addr_ioport;
    MemoryRegion extra_io;
} BMDMAState;

struct PCIIDEState {
    PCIDevice parent_obj;
    IDEBusState bus[2];
    BMDMAState bmdma[2];
    yavo_irq isa_irq[2];
    MemoryRegion bmdma_bar;
};

static inline PCIIDEState *PCI_IDE(const void *obj)
{
    return OBJECT_CHECK(PCIIDEState, obj, TYPE_PCI_IDE);
}

extern const SavedStateDescription vmstate_ide_pci;

void bmdma_init(IDEBusState *bus, BMDMAState *bm, PCIIDEState *d);
void bmdma_init_ops(PCIIDEState *d, const MemoryRegionAccessOps *ops);
void bmdma_cmd_writeb(BMDMAState *bm, uint32_t val);
void pci_ide_create_devs(PCIDevice *dev);
IsaDevice *isa_ide_init(IsaBus *bus, int iobase, int iobase2, int irqnum, void *hd0, void *hd1);

// Shared between the files of the PCI core only.
#pragma once

#include "hw/pci/pci.h"
#include "util/range.h"

// Writes IDs and the initial masks of a freshly zeroed configuration space.
void pci_init_config_masks(PCIDevice *d);
// Option ROM set-up and removal, run by realize and unrealize.
void pci_add_option_rom(PCIDevice *d, bool is_default_rom, Error **errp);
void pci_del_option_rom(PCIDevice *d);
// The device's requester ID from its cache, exiting on an invalid kind.
uint16_t pci_req_id_cache_extract(PCIReqIDCache *cache);
// Whether the machine lets a BAR decode at bus address 0.
bool pci_machine_allows_address_0(void);

static inline bool range_covers_byte(uint64_t offset, uint64_t len, uint64_t byte)
{
    return offset <= byte && byte <= offset + len - 1;
}

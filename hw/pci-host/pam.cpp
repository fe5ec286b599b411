// Shadowing of the BIOS area: the four views of each segment.
#include "hw/pci-host/pam.h"

#include <assert.h>
#include <limits.h>

// Gives a BIOS-area segment four overlapping views in system memory and switches between them by
// enabling one at a time. init_pam maps all four disabled, so none of them shows until the first
// pam_update; that call turns off the view in current and turns on the one that the register
// nibble selects.
void init_pam(PAMRegion *pam, Object *owner, MemoryRegion *ram, MemoryRegion *system,
              MemoryRegion *pci, uint32_t start, uint32_t size)
{
    memory_region_init_alias(&pam->alias[3], owner, "pam-ram", ram, start, size);
    memory_region_init_alias(&pam->alias[1], owner, "pam-rom", ram, start, size);
    memory_region_set_readonly(&pam->alias[1], true);
    memory_region_init_alias(&pam->alias[0], owner, "pam-pci", pci, start, size);
    // The write-only mode of the chipset is emulated as full RAM access.
    memory_region_init_alias(&pam->alias[2], owner, "pam-pci", ram, start, size);

    memory_region_transaction_begin();
    for (int i = 0; i < 4; i++) {
        memory_region_set_enabled(&pam->alias[i], false);
        memory_region_add_subregion_overlap(system, start, &pam->alias[i], 1);
    }
    memory_region_transaction_commit();
    pam->current = 0;
}

void pam_update(PAMRegion *pam, int idx, uint8_t val)
{
    assert(idx >= 0 && idx < PAM_SEGMENTS);
    memory_region_set_enabled(&pam->alias[pam->current], false);
    // An odd idx takes the low nibble, an even one the high nibble: 0x31 gives mode 1 for segment
    // 1 and mode 3 for segment 2.
    pam->current = (val >> ((!(idx & 1)) * 4)) & 3;
    memory_region_set_enabled(&pam->alias[pam->current], true);
}

void init_legacy_window(MemoryRegion *mr, Object *owner, MemoryRegion *pci)
{
    memory_region_init_io(mr, owner, &unassigned_io_ops, nullptr, "pci-legacy-window",
                          LEGACY_WINDOW_SIZE);
    memory_region_add_subregion_overlap(pci, LEGACY_WINDOW_BASE, mr, INT_MIN);
}

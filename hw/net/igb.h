// The igb (82576) core shared by the physical function "igb" and its SR-IOV
// virtual functions "igbvf": the register file with its PF offsets, the
// VF window translation and the VF reset.
#pragma once

#include <stdint.h>

#include "hw/pci/pci.h"

#define TYPE_IGB "igb"
#define TYPE_IGBVF "igbvf"

// A VF's BAR 0 offset as a PF register offset for VF `vfn`, or -1 when the
// VF has no such register (reads 0, writes dropped).
int64_t igb_vf_to_pf_addr(uint64_t addr, uint16_t vfn, bool write);
uint64_t igb_core_mmio_read(PCIDevice *pf, uint64_t addr);
void igb_core_mmio_write(PCIDevice *pf, uint64_t addr, uint32_t val);
void igb_vf_reset(PCIDevice *pf, uint16_t vfn);
bool igb_pf_flr_enabled(PCIDevice *pf);

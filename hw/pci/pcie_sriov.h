// Single-root I/O virtualisation: the SR-IOV extended capability of a PCI
// Express physical function (PF) and the virtual functions (VFs) it
// enables. VFs are ordinary functions on the PF's bus at First VF Offset +
// n * VF Stride from the PF; their BARs are programmed through the PF's
// capability. Either the PF's model creates its VFs (pcie_sriov_pf_init) or
// the user creates them with "sriov-pf" naming the PF, before the PF
// (pcie_sriov_pf_init_from_user_created_vfs).
#pragma once

#include <stdint.h>

#include "hw/pci/pci.h"

// Builds the capability at `offset` and creates TotalVFs disabled VFs of
// type `vfname` at D + first_vf_offset + n * vf_stride.
bool pcie_sriov_pf_init(PCIDevice *dev, uint16_t offset, const char *vfname, uint16_t vf_dev_id,
                        uint16_t init_vfs, uint16_t total_vfs, uint16_t vf_offset,
                        uint16_t vf_stride, Error **errp);
// Builds the capability from the user-created VFs naming this PF: 0 when
// there are none, -1 on error, else the extended capability bytes used (64,
// or 72 when an ARI capability was added after it).
int pcie_sriov_pf_init_from_user_created_vfs(PCIDevice *dev, uint16_t offset, Error **errp);
void pcie_sriov_pf_exit(PCIDevice *dev);

// Declares VF BAR `bar_nr` (0 to 5) of `size` bytes (a power of two).
void pcie_sriov_pf_init_vf_bar(PCIDevice *dev, int bar_nr, uint8_t type, uint64_t size);
void pcie_sriov_pf_add_sup_pgsize(PCIDevice *dev, uint16_t opt_sup_pgsize);

void pcie_sriov_config_write(PCIDevice *dev, uint32_t address, uint32_t val, int len);
int pcie_sriov_pf_post_load(PCIDevice *dev);
void pcie_sriov_pf_reset(PCIDevice *dev);
bool pcie_sriov_register_device(PCIDevice *dev, Error **errp);
void pcie_sriov_unregister_device(PCIDevice *dev);

// NumVFs while VF Enable is set (never above TotalVFs), else 0.
uint16_t pcie_sriov_num_vfs(PCIDevice *dev);
PCIDevice *pcie_sriov_get_pf(PCIDevice *dev);
uint16_t pcie_sriov_vf_number(PCIDevice *dev);
PCIDevice *pcie_sriov_get_vf_at_index(PCIDevice *dev, int n);

// The PCI Express capability of a function and its extended capabilities:
// building them in configuration space with their masks, the link fields of
// ports, device-level controls (error reporting, FLR, ARI forwarding), the
// small extended capabilities (ARI, serial number, ATS, ACS, PASID, PRI), and
// native hot-plug of a port's slot.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/pci/pci.h"
#include "hw/pci/pcie_regs.h"

typedef struct HotplugHandler HotplugHandler;

// The slot of a Root or Downstream Port as its record describes it.
typedef struct PCIESlotConfig {
    uint16_t slot;                  // physical slot number
    bool hotplug;                   // devices may be hot-plugged
    bool hide_native_hotplug_cap;   // "x-do-not-expose-native-hotplug-cap"
} PCIESlotConfig;

// Capability
int pcie_cap_init(PCIDevice *dev, uint8_t offset, uint8_t type, uint8_t port, Error **errp);
int pcie_cap_v1_init(PCIDevice *dev, uint8_t offset, uint8_t type, uint8_t port);
int pcie_endpoint_cap_init(PCIDevice *dev, uint8_t offset);
int pcie_endpoint_cap_v1_init(PCIDevice *dev, uint8_t offset);
void pcie_cap_exit(PCIDevice *dev);
void pcie_cap_v1_exit(PCIDevice *dev);
uint8_t pcie_cap_get_type(const PCIDevice *dev);
uint8_t pcie_cap_get_version(const PCIDevice *dev);
void pcie_cap_flags_set_vector(PCIDevice *dev, uint8_t vector);
uint8_t pcie_cap_flags_get_vector(PCIDevice *dev);
// Link settings of a slot port: maximum width and speed (register
// encodings), bandwidth notification, link active reporting, target speed,
// supported speeds, flit mode. Port models call it after pcie_cap_init.
void pcie_cap_fill_slot_lnk(PCIDevice *dev, uint8_t width, uint8_t speed, bool flit256);
void pcie_cap_fill_link_ep_usp(PCIDevice *dev, uint8_t width, uint8_t speed, bool flit256);

void pcie_cap_deverr_init(PCIDevice *dev);
void pcie_cap_deverr_reset(PCIDevice *dev);
void pcie_cap_lnkctl_init(PCIDevice *dev);
void pcie_cap_lnkctl_reset(PCIDevice *dev);
void pcie_cap_root_init(PCIDevice *dev);
void pcie_cap_root_reset(PCIDevice *dev);
void pcie_cap_flr_init(PCIDevice *dev);
void pcie_cap_flr_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);
void pcie_cap_arifwd_init(PCIDevice *dev);
void pcie_cap_arifwd_reset(PCIDevice *dev);
bool pcie_cap_is_arifwd_enabled(const PCIDevice *dev);
// The secondary bus of a port, or null.
PCIBus *pcie_port_secondary_bus(PCIDevice *port);
void pcie_sync_bridge_lnk(PCIDevice *port);

// Extended capabilities
void pcie_add_capability(PCIDevice *dev, uint16_t cap_id, uint8_t cap_ver, uint16_t offset,
                         uint16_t size);
bool pcie_insert_capability(PCIDevice *dev, uint16_t cap_id, uint8_t cap_ver, uint16_t offset,
                            uint16_t size);
uint16_t pcie_find_capability(PCIDevice *dev, uint16_t cap_id);
void pcie_ari_init(PCIDevice *dev, uint16_t offset);
void pcie_dev_ser_num_init(PCIDevice *dev, uint16_t offset, uint64_t ser_num);
void pcie_ats_init(PCIDevice *dev, uint16_t offset, bool aligned);
void pcie_acs_init(PCIDevice *dev, uint16_t offset);
void pcie_acs_reset(PCIDevice *dev);
void pcie_pasid_init(PCIDevice *dev, uint16_t offset, uint8_t pasid_width, bool exec_perm,
                     bool priv_mod);
void pcie_pasid_common_init(PCIDevice *dev, uint16_t offset, uint8_t pasid_width,
                            bool exec_perm, bool priv_mod);
void pcie_pri_init(PCIDevice *dev, uint16_t offset, uint32_t outstanding_pr_cap,
                   bool prg_response_pasid_req);
bool pcie_ats_enabled(const PCIDevice *dev);
bool pcie_pasid_enabled(const PCIDevice *dev);
bool pcie_pasid_priv_enabled(const PCIDevice *dev);
bool pcie_pri_enabled(const PCIDevice *dev);
uint32_t pcie_pri_get_req_alloc(const PCIDevice *dev);

// Native hot-plug of a Root or Downstream Port's slot
void pcie_cap_slot_init(PCIDevice *dev, const PCIESlotConfig *slot);
void pcie_cap_slot_reset(PCIDevice *dev);
void pcie_cap_slot_post_load(PCIDevice *dev);
void pcie_cap_slot_get(PCIDevice *dev, uint16_t *slt_ctl, uint16_t *slt_sta);
void pcie_cap_slot_write_config(PCIDevice *dev, uint16_t old_slt_ctl, uint16_t old_slt_sta,
                                uint32_t addr, uint32_t val, int len);
void pcie_cap_slot_enable_power(PCIDevice *dev);
void pcie_cap_slot_push_attention_button(PCIDevice *dev);
// Hot-plug handler operations; `hotplug_dev` is the port.
void pcie_cap_slot_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void pcie_cap_slot_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void pcie_cap_slot_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                     Error **errp);
void pcie_cap_slot_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);

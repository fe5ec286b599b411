// The PC machine base ("generic-pc-machine"): the PC switches, the memory
// map (RAM split at 4 GiB, PCI holes, device memory, firmware and
// option-ROM areas), the machine-completion step with the CMOS hand-over,
// and the machine's hot-plug handler.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/i386/x86.h"
#include "util/notify.h"
#include "hw/cxl/cxl_host.h"

#define TYPE_PC_MACHINE "generic-pc-machine"

typedef struct PCIBus PCIBus;
typedef struct BusState BusState;

enum {
    PC_ROM_MIN_VGA = 0xC0000,
    PC_ROM_SIZE = 0x20000,
    PC_MAX_FW_SIZE_DEFAULT = 8 * 1024 * 1024,
    PC_MAX_FW_SIZE_LIMIT = 16 * 1024 * 1024,
    ACPI_MAX_RAM_SLOTS = 256,
    PC_MEMHP_IO_BASE = 0xA00,
};

// e820 entry types.
enum {
    E820_RAM = 1,
    E820_RESERVED = 2,
    E820_SOFT_RESERVED = 0xEFFFFFFF,
};

typedef struct PcSgxEpc {
    uint64_t base;
    uint64_t size;
} PcSgxEpc;

typedef CXLState PcCxlState;

typedef struct PcMachine {
    X86Machine parent_obj;
    Notifier machine_done;
    PCIBus *pcibus;
    DeviceState *flash[2];
    IsaDevice *pcspk;
    DeviceState *iommu;
    BusState *idebus[2];
    uint64_t max_ram_below_4g;
    OnOffAuto vmport;
    SmbiosEntryPointType smbios_entry_point_type;
    const char *south_bridge;
    bool acpi_build_enabled;
    bool smbus_enabled;
    bool sata_enabled;
    bool hpet_enabled;
    bool i8042_enabled;
    bool default_bus_bypass_iommu;
    bool fd_bootchk;
    // Q35: the ACPI tables describe the ICH9 TCO watchdog (property "wdat").
    bool wdat;
    uint64_t max_fw_size;
    uint64_t memhp_io_base;
    PcSgxEpc sgx_epc;
    PcCxlState cxl_devices_state;
} PcMachine;

typedef struct PcMachineClass {
    X86MachineClass parent_class;
    bool pci_enabled;
    const char *default_south_bridge;
    bool has_acpi_build;
    bool smbios_defaults;
    bool smbios_legacy_mode;
    SmbiosEntryPointType smbios_ep_type_default;
    bool align_ram_split_to_gib;
    bool has_reserved_memory;
    bool amd_ht_hole_check;
    bool isa_bios_window_is_alias;
    bool legacy_highest_address_rule;
} PcMachineClass;

YOM_DECLARE_CHECKERS(PcMachine, PcMachineClass, PC_MACHINE, TYPE_PC_MACHINE)

// The pieces of machine creation that other subsystems provide: the e820
// table and fw_cfg items, ACPI tables and SMBIOS, Linux loading, the PCI
// root's fw_cfg file, and the IDE and floppy facts for CMOS. Left null,
// the step is skipped.
typedef struct PcBoardHooks {
    void (*e820_add_entry)(uint64_t address, uint64_t length, uint32_t type);
    void (*load_linux)(X86Machine *x86ms, void *fw_cfg, int acpi_data_size);
    // pci_bus_add_fw_cfg_extra_pci_roots, acpi_setup, then with fw_cfg the
    // SMBIOS tables, the e820 file and the feature-control value.
    void (*machine_done_firmware)(PcMachine *pcms);
    // A disk's geometry and BIOS translation (1 to 4); false: no disk.
    bool (*ide_get_geometry)(BusState *bus, int unit, int16_t *cyls, int8_t *heads,
                             int8_t *secs, int *trans);
    // The CMOS drive-type code of floppy drive `n` of a floppy controller.
    int (*fdc_cmos_drive_type)(DeviceState *fdc, int n);
} PcBoardHooks;
extern PcBoardHooks pc_board_hooks;

void pc_memory_init(PcMachine *pcms, MemoryRegion *system_memory, MemoryRegion *rom_memory,
                    uint64_t pci_hole64_size);
uint64_t pc_pci_hole64_start(void);
uint64_t pc_max_used_gpa(PcMachine *pcms, uint64_t pci_hole64_size);
uint64_t pc_above_4g_end(PcMachine *pcms);
uint64_t pc_get_cxl_range_start(PcMachine *pcms);
void pc_pci_as_mapping_init(MemoryRegion *system_memory, MemoryRegion *pci_address_space);
MemoryRegion *pc_pci_memory_new(void);
void pc_machine_done(Notifier *notifier, void *data);
void pc_cmos_init_late(PcMachine *pcms);
bool set_boot_dev(PcMachine *pcms, IsaDevice *rtc, const char *boot_device, Error **errp);
void pc_boot_set(void *opaque, const char *boot_device, Error **errp);
void cmos_init_hd(IsaDevice *s, int type_ofs, int info_ofs, int16_t cylinders, int8_t heads,
                  int8_t sectors);

// Hot-plug handler.
HotplugHandler *pc_get_hotplug_handler(MachineState *machine, DeviceState *dev);
void pc_machine_device_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void pc_machine_device_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void pc_machine_device_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                         Error **errp);
void pc_machine_device_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);

// System firmware: flash devices or the BIOS ROM.
#define TYPE_PFLASH_CFI01 "cfi.pflash01"
enum { FLASH_SECTOR_SIZE = 4096 };
void pc_system_flash_create(PcMachine *pcms);
void pc_system_flash_cleanup_unused(PcMachine *pcms);
void pc_system_firmware_init(PcMachine *pcms, MemoryRegion *rom_memory);

// CMOS writes go through the RTC.
void pc_cmos_set(IsaDevice *rtc, int addr, int val);

// System firmware: up to two CFI flash devices stacked below 4 GiB, or a
// BIOS image loaded as ROM there, with the top 128 KiB also visible below
// 1 MiB. Firmware files and flash images come from the user and are
// checked before anything is mapped.
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "block/block-backend.h"
#include "block/drive.h"
#include "hw/core/loader.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "hw/i386/pc.h"
#include "util/error.h"
#include "util/module.h"

// Puts the guest's firmware directly below 4 GiB and shows its last part below 1 MiB as well. The
// flash devices are created early, so that drives can be attached to them as properties;
// pc_system_firmware_init later settles which drives exist and then either maps the flash devices
// or loads a BIOS file. Both routes share x86_isa_bios_init for the low window. Whether a flash
// device is realized is the state that links the steps: mapping realizes the ones in use, and the
// cleanup afterwards removes the rest. Bad sizes and conflicting options end the process with a
// message.
enum : uint64_t {
    KiB = 1024,
    MiB = 1024 * KiB,
    ISA_BIOS_MAX_SIZE = 128 * KiB,
    BIOS_SIZE_ALIGN = 64 * KiB,
    // A BIOS image must fit the firmware window below 4 GiB, clear of the
    // I/O APIC and local APIC pages.
    BIOS_MAX_SIZE = 16 * MiB,
    FOUR_GIB = 4ull * 1024 * MiB,
};

// The window shows the end of the image, because the last bytes of the image must also be the last
// bytes below 1 MiB. A 256 KiB image gives a 128 KiB alias from image offset 128 KiB, placed at
// 0xE0000; a 64 KiB image is shown whole at 0xF0000. Priority 1 puts the window above whatever
// lies there at priority 0.
void x86_isa_bios_init(MemoryRegion *isa_bios, MemoryRegion *isa_memory, MemoryRegion *bios,
                       bool read_only)
{
    uint64_t bios_size = memory_region_size(bios);
    uint64_t isa_bios_size = MIN(bios_size, ISA_BIOS_MAX_SIZE);

    memory_region_init_alias(isa_bios, NULL, "isa-bios", bios, bios_size - isa_bios_size,
                             isa_bios_size);
    memory_region_add_subregion_overlap(isa_memory, MiB - isa_bios_size, isa_bios, 1);
    memory_region_set_readonly(isa_bios, read_only);
}

[[noreturn]] static void bios_error(const char *bios_name)
{
    fprintf(stderr, "yavo: could not load PC BIOS '%s'\n", bios_name);
    exit(1);
}

// Loads the BIOS file named by the machine, or the default one, so that it ends exactly at 4 GiB.
// isapc_ram_fw leaves both the image and its low window writable for the guest; otherwise both are
// read-only.
void x86_bios_rom_init(X86Machine *x86ms, const char *default_firmware, MemoryRegion *rom_memory,
                       bool isapc_ram_fw)
{
    MachineState *ms = MACHINE(x86ms);
    const char *bios_name = ms->firmware ? ms->firmware : default_firmware;
    char *filename = yavo_find_file(YAVO_FILE_TYPE_BIOS, bios_name);
    // A file that is not found becomes size -1, so the check below handles it together with
    // unreadable and badly sized files.
    int64_t bios_size = filename ? get_image_size(filename, NULL) : -1;
    g_free(filename);

    // The test for zero is needed because 0 is a multiple of 64 KiB, and the sign is tested before
    // the cast, which would turn -1 into a huge number. A 256 KiB file passes, a 100 KiB file is
    // refused.
    if (bios_size <= 0 || bios_size % BIOS_SIZE_ALIGN != 0 || (uint64_t)bios_size > BIOS_MAX_SIZE) {
        bios_error(bios_name);
    }
    bool guest_memfd = machine_require_guest_memfd(ms);
    if (guest_memfd) {
        memory_region_init_ram_guest_memfd(&x86ms->bios, NULL, "pc.bios", (uint64_t)bios_size,
                                           &error_fatal);
    } else {
        memory_region_init_ram(&x86ms->bios, NULL, "pc.bios", (uint64_t)bios_size, &error_fatal);
    }
    if (!isapc_ram_fw) {
        memory_region_set_readonly(&x86ms->bios, true);
    }
    // A 256 KiB image starts at 0xFFFC0000. The size limit above keeps this base at 0xFF000000 or
    // higher.
    hwaddr bios_base = FOUR_GIB - (uint64_t)bios_size;
    if (rom_add_file(bios_name, NULL, bios_base, -1, false, NULL, NULL) != 0) {
        bios_error(bios_name);
    }
    // With guest_memfd memory no alias is made, and the image is visible only below 4 GiB.
    if (!guest_memfd) {
        x86_isa_bios_init(&x86ms->isa_bios, rom_memory, &x86ms->bios, !isapc_ram_fw);
    }
    memory_region_add_subregion(rom_memory, bios_base, &x86ms->bios);
}

// ---------------------------------------------------------------------------
// Flash

static DeviceState *pc_pflash_create(PcMachine *pcms, const char *name, const char *alias_prop_name)
{
    DeviceState *dev = ydev_try_new(TYPE_PFLASH_CFI01);
    if (!dev) {
        return NULL;
    }
    ydev_prop_set_uint64(dev, "sector-length", FLASH_SECTOR_SIZE);
    ydev_prop_set_uint8(dev, "width", 1);
    ydev_prop_set_string(dev, "name", name);
    // The child link holds the only reference.
    object_property_add_child(OBJECT(pcms), name, OBJECT(dev));
    object_unref(OBJECT(dev));
    object_property_add_alias(OBJECT(pcms), alias_prop_name, OBJECT(dev), "drive");
    return dev;
}

void pc_system_flash_create(PcMachine *pcms)
{
    // Without PCI both pointers keep their null value, and pc_system_firmware_init takes the BIOS
    // route before it looks at them.
    if (PC_MACHINE_GET_CLASS(pcms)->pci_enabled) {
        pcms->flash[0] = pc_pflash_create(pcms, "system.flash0", "pflash0");
        pcms->flash[1] = pc_pflash_create(pcms, "system.flash1", "pflash1");
    }
}

// Has to run after pc_system_flash_map, since an unrealized device is what counts as unused here.
void pc_system_flash_cleanup_unused(PcMachine *pcms)
{
    g_assert(PC_MACHINE_GET_CLASS(pcms)->pci_enabled);
    for (int i = 0; i < 2; i++) {
        DeviceState *dev = pcms->flash[i];
        if (dev && !dev->realized) {
            char *prop = g_strdup_printf("pflash%d", i);
            // The alias goes first, because it refers to a property of the device that is about to
            // be removed. Unparenting then drops the only reference, so the pointer must be
            // cleared too.
            object_property_del(OBJECT(pcms), prop);
            g_free(prop);
            object_unparent(OBJECT(dev));
            pcms->flash[i] = NULL;
        }
    }
}

// The block backend behind a flash device's "drive", or null.
static BlockBackend *pflash_get_blk(DeviceState *dev)
{
    char *name = object_property_get_str(OBJECT(dev), "drive", NULL);
    // An unset drive property may read as null or as an empty string; both mean that no drive is
    // attached.
    BlockBackend *blk = name && *name ? blk_by_name(name) : NULL;
    g_free(name);
    return blk;
}

// Gives a flash device the drive of -drive if=pflash; one given as a
// machine property as well is a conflict.
static void pflash_legacy_drive(DeviceState *dev, DriveInfo *dinfo)
{
    if (!dinfo) {
        return;
    }
    if (pflash_get_blk(dev)) {
        error_report("clashes with -machine");
        exit(1);
    }
    object_property_set_str(OBJECT(dev), "drive", blk_name(blk_by_legacy_dinfo(dinfo)),
                            &error_fatal);
}

// Stacks the flash devices downwards from 4 GiB, unit 0 on top. With 4 MiB in unit 0 and 1 MiB in
// unit 1 they start at 0xFFC00000 and 0xFFB00000. The loop stops at the first unit without a
// drive.
static void pc_system_flash_map(PcMachine *pcms, MemoryRegion *rom_memory)
{
    PcMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);
    X86Machine *x86ms = X86_MACHINE(pcms);
    uint64_t total_size = 0;

    for (int i = 0; i < 2; i++) {
        DeviceState *system_flash = pcms->flash[i];
        BlockBackend *blk = system_flash ? pflash_get_blk(system_flash) : NULL;
        if (!blk) {
            break;
        }
        int64_t size = blk_getlength(blk);
        if (size < 0) {
            // blk_getlength reports failure as a negative errno value, hence the sign change for
            // strerror.
            error_report("can't get size of block device %s: %s", blk_name(blk),
                         strerror((int)-size));
            exit(1);
        }
        if (size == 0 || size % FLASH_SECTOR_SIZE != 0) {
            error_report("system firmware block device %s has invalid size %lld", blk_name(blk),
                         (long long)size);
            info_report("its size must be a non-zero multiple of 0x%x", FLASH_SECTOR_SIZE);
            exit(1);
        }
        // Each size is compared alone first, so the sum is formed only from values within the
        // limit. With a limit of 8 MiB, a 4 MiB unit 0 passes and a 5 MiB unit 1 then fails at 9
        // MiB.
        if ((uint64_t)size > pcms->max_fw_size || total_size + (uint64_t)size > pcms->max_fw_size) {
            error_report("combined size of system firmware exceeds %llu bytes",
                         (unsigned long long)pcms->max_fw_size);
            exit(1);
        }
        total_size += (uint64_t)size;
        // Must be set before the device is realized. Together with the sector length from
        // pc_pflash_create it makes the device exactly as large as its image.
        object_property_set_uint(OBJECT(system_flash), "num-blocks",
                                 (uint64_t)size / FLASH_SECTOR_SIZE, &error_fatal);
        sysbus_realize(SYS_BUS_DEVICE(system_flash), &error_fatal);
        MemoryRegion *flash_mem = sysbus_mmio_get_region(SYS_BUS_DEVICE(system_flash), 0);
        // total_size already includes this device, so the result is its lowest address and its end
        // meets the start of the unit above.
        memory_region_add_subregion(rom_memory, FOUR_GIB - total_size, flash_mem);

        // Only unit 0 reaches 4 GiB, so the low window is taken from it alone.
        if (i == 0) {
            if (pcmc->isa_bios_window_is_alias) {
                x86_isa_bios_init(&x86ms->isa_bios, rom_memory, flash_mem, true);
            } else {
                // A copy of the flash's top taken once, at start-up.
                uint64_t isa_bios_size = MIN((uint64_t)size, ISA_BIOS_MAX_SIZE);
                bool guest_memfd = machine_require_guest_memfd(MACHINE(pcms));
                if (guest_memfd) {
                    memory_region_init_ram_guest_memfd(&x86ms->isa_bios, NULL, "isa-bios",
                                                       isa_bios_size, &error_fatal);
                } else {
                    memory_region_init_ram(&x86ms->isa_bios, NULL, "isa-bios", isa_bios_size,
                                           &error_fatal);
                }
                memory_region_add_subregion_overlap(rom_memory, MiB - isa_bios_size,
                                                    &x86ms->isa_bios, 1);
                void *flash_ptr = memory_region_get_ram_ptr(flash_mem);
                void *isa_ptr = memory_region_get_ram_ptr(&x86ms->isa_bios);
                if (flash_ptr && isa_ptr) {
                    // The source offset selects the end of the flash: for 4 MiB it is 4 MiB less
                    // 128 KiB. Later writes to the flash do not show in this copy, unlike in the
                    // alias.
                    memcpy(isa_ptr, (uint8_t *)flash_ptr + ((uint64_t)size - isa_bios_size),
                           isa_bios_size);
                }
                if (!guest_memfd) {
                    memory_region_set_readonly(&x86ms->isa_bios, true);
                }
            }
        }
    }
}

// Chooses between flash and BIOS. With igvm set no BIOS file is loaded, and a flash device still
// present at the end is an error.
void pc_system_firmware_init(PcMachine *pcms, MemoryRegion *rom_memory)
{
    PcMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);
    X86Machine *x86ms = X86_MACHINE(pcms);
    BlockBackend *pflash_blk[2] = {NULL, NULL};

    if (!pcmc->pci_enabled) {
        if (!x86ms->igvm) {
            x86_bios_rom_init(x86ms, "bios.bin", rom_memory, true);
        }
        return;
    }

    for (int i = 0; i < 2; i++) {
        DriveInfo *dinfo = drive_get(IF_PFLASH, 0, i);
        if (!pcms->flash[i]) {
            // Without a flash device a flash drive cannot be honoured, and
            // booting the BIOS instead would ignore the user's firmware.
            if (dinfo) {
                error_report("pflash%d cannot be used: this system has no flash device", i);
                exit(1);
            }
            continue;
        }
        // The -drive form is turned into the drive property first, so that the lookup after it
        // sees both ways of naming a drive.
        pflash_legacy_drive(pcms->flash[i], dinfo);
        pflash_blk[i] = pflash_get_blk(pcms->flash[i]);
    }
    // Unit 1 alone would leave nothing at the top of the 4 GiB range, and the mapping loop would
    // stop at unit 0.
    if (pflash_blk[1] && !pflash_blk[0]) {
        error_report("pflash%d requires pflash%d", 1, 0);
        exit(1);
    }
    if (!pflash_blk[0]) {
        if (!x86ms->igvm) {
            x86_bios_rom_init(x86ms, "bios.bin", rom_memory, false);
        }
    } else {
        pc_system_flash_map(pcms, rom_memory);
    }
    pc_system_flash_cleanup_unused(pcms);
    // Only meaningful after the cleanup: until then the pointers also name devices that have no
    // drive.
    if (x86ms->igvm && (pcms->flash[0] || pcms->flash[1])) {
        error_report("pflash devices cannot be configured when using IGVM");
        exit(1);
    }
}

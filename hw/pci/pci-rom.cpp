// Option ROMs of PCI devices: the image named by "romfile" (or the class's
// default) is sized, loaded into a ROM region and exposed as the expansion
// ROM BAR, or handed to guest firmware when the device has no ROM BAR.
// Images come from the user and are checked before use.
#include <glib.h>
#include <string.h>

#include "hw/core/loader.h"
#include "hw/pci/pci-internal.h"
#include "hw/pci/trace-events.h"
#include "migration/ram.h"
#include "migration/vmstate.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"

#define PCI_ROM_MAX_IMAGE_SIZE 2147483648LL

// Offsets in an expansion ROM image.
#define ROM_SIGNATURE 0x00
#define ROM_CHECKSUM 0x06
#define ROM_PCIR_OFFSET 0x18
#define ROM_HEADER_END 0x1a
#define PCIR_VENDOR_ID 4
#define PCIR_DEVICE_ID 6

static uint8_t rom_fix_checksum(uint8_t checksum, uint16_t rom_id, uint16_t dev_id)
{
    checksum = (uint8_t)(checksum + (uint8_t)rom_id + (uint8_t)(rom_id >> 8));
    checksum = (uint8_t)(checksum - (uint8_t)dev_id - (uint8_t)(dev_id >> 8));
    return checksum;
}

// Writes the device's IDs into the PCI data structure of a default ROM,
// keeping the image's byte sum.
static void pci_patch_ids(PCIDevice *pdev, uint8_t *ptr, uint64_t size)
{
    if (size < ROM_HEADER_END) {
        trace_pci_bad_rom_magic(size >= 2 ? pci_get_word(ptr) : 0, 0xaa55);
        return;
    }
    uint16_t magic = pci_get_word(ptr + ROM_SIGNATURE);
    if (magic != 0xaa55) {
        trace_pci_bad_rom_magic(magic, 0xaa55);
        return;
    }
    uint64_t pcir_offset = pci_get_word(ptr + ROM_PCIR_OFFSET);
    if (pcir_offset + 8 >= size || memcmp(ptr + pcir_offset, "PCIR", 4)) {
        trace_pci_bad_pcir_offset((unsigned)pcir_offset);
        return;
    }
    uint16_t vendor_id = pci_get_word(pdev->config + PCI_VENDOR_ID);
    uint16_t device_id = pci_get_word(pdev->config + PCI_DEVICE_ID);
    uint16_t rom_vendor_id = pci_get_word(ptr + pcir_offset + PCIR_VENDOR_ID);
    uint16_t rom_device_id = pci_get_word(ptr + pcir_offset + PCIR_DEVICE_ID);
    trace_pci_rom_and_pci_ids(pdev->romfile, vendor_id, device_id, rom_vendor_id, rom_device_id);

    uint8_t checksum = ptr[ROM_CHECKSUM];
    if (vendor_id != rom_vendor_id) {
        uint8_t updated = rom_fix_checksum(checksum, rom_vendor_id, vendor_id);
        trace_pci_rom_checksum_change(checksum, updated);
        checksum = updated;
        ptr[ROM_CHECKSUM] = checksum;
        pci_set_word(ptr + pcir_offset + PCIR_VENDOR_ID, vendor_id);
    }
    if (device_id != rom_device_id) {
        uint8_t updated = rom_fix_checksum(checksum, rom_device_id, device_id);
        trace_pci_rom_checksum_change(checksum, updated);
        checksum = updated;
        ptr[ROM_CHECKSUM] = checksum;
        pci_set_word(ptr + pcir_offset + PCIR_DEVICE_ID, device_id);
    }
}

void pci_add_option_rom(PCIDevice *pdev, bool is_default_rom, Error **errp)
{
    DeviceState *dev = &pdev->parent_obj;
    if (!pdev->romfile || !pdev->romfile[0]) {
        return;
    }

    if (pdev->rom_bar == 0) {
        // Guest firmware loads the ROM at boot; too late for a hot-plugged
        // device.
        if (dev->hotplugged) {
            error_setg(errp, "Hot-plugged device without ROM bar can't have an option ROM");
            return;
        }
        if (pci_get_word(pdev->config + PCI_CLASS_DEVICE) == PCI_CLASS_DISPLAY_VGA) {
            rom_add_vga(pdev->romfile);
        } else {
            rom_add_option(pdev->romfile, -1);
        }
        return;
    }

    if (pci_is_vf(pdev)) {
        if (pdev->rom_bar > 0) {
            error_setg(errp, "ROM BAR cannot be enabled for SR-IOV VF");
        }
        return;
    }

    // An incoming migration carries the ROM contents with RAM.
    bool load_file = !(rom_hooks.runstate_is_inmigrate && rom_hooks.runstate_is_inmigrate());
    char *path = nullptr;
    int64_t size = 0;
    if (load_file || pdev->romsize == UINT32_MAX) {
        path = yavo_find_file(YAVO_FILE_TYPE_BIOS, pdev->romfile);
        if (!path) {
            path = g_strdup(pdev->romfile);
        }
        size = get_image_size(path, nullptr);
        if (size < 0) {
            error_setg(errp, "failed to find romfile \"%s\"", pdev->romfile);
            g_free(path);
            return;
        }
        if (size == 0) {
            error_setg(errp, "romfile \"%s\" is empty", pdev->romfile);
            g_free(path);
            return;
        }
        if (size > PCI_ROM_MAX_IMAGE_SIZE) {
            error_setg(errp, "romfile \"%s\" too large (size cannot exceed 2 GiB)",
                       pdev->romfile);
            g_free(path);
            return;
        }
        if (pdev->romsize != UINT32_MAX) {
            if (size > pdev->romsize) {
                error_setg(errp, "romfile \"%s\" (%u bytes) is too large for ROM size %u",
                           pdev->romfile, (uint32_t)size, pdev->romsize);
                g_free(path);
                return;
            }
        } else {
            pdev->romsize = (uint32_t)pow2ceil((uint64_t)size);
        }
    }

    const SavedStateDescription *vmsd = ydev_get_vmsd(dev);
    char name[32];
    snprintf(name, sizeof(name), "%s.rom",
             vmsd ? vmsd->name : object_get_typename(OBJECT(pdev)));
    pdev->has_rom = true;
    memory_region_init_rom(&pdev->rom, OBJECT(pdev), name, pdev->romsize, &error_fatal);

    if (load_file) {
        uint8_t *ptr = (uint8_t *)memory_region_get_ram_ptr(&pdev->rom);
        // The file may have changed since it was measured: read no more
        // than the region holds.
        ssize_t got = load_image_size(path, ptr, (size_t)size);
        if (got < 0 || got != size) {
            error_setg(errp, "failed to load romfile \"%s\"", pdev->romfile);
            g_free(path);
            return;
        }
        if (is_default_rom) {
            pci_patch_ids(pdev, ptr, (uint64_t)size);
        }
    }
    g_free(path);
    pci_register_bar(pdev, PCI_ROM_SLOT, 0, &pdev->rom);
}

void pci_del_option_rom(PCIDevice *pdev)
{
    if (!pdev->has_rom) {
        return;
    }
    vmstate_unregister_ram(&pdev->rom, &pdev->parent_obj);
    pdev->has_rom = false;
}

// The firmware configuration device ("fw_cfg"): a keyed store of items and a
// sorted directory of named files that guest firmware reads through a
// selector/data register pair or a DMA descriptor. Machine and device code
// fill it while the machine is built; guests may write back into writable
// files through DMA.
//
// Registers, the DMA descriptor and the file directory are big-endian; the
// integer items are little-endian.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <glib.h>
#include <sys/types.h>

#include "hw/core/sysbus.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/notify.h"

#define TYPE_FW_CFG "fw_cfg"
#define TYPE_FW_CFG_IO "fw_cfg_io"
#define TYPE_FW_CFG_MEM "fw_cfg_mem"
#define TYPE_FW_CFG_DATA_GENERATOR_INTERFACE "fw_cfg-data-generator"

// Generic keys.
#define FW_CFG_SIGNATURE 0x00
#define FW_CFG_ID 0x01
#define FW_CFG_UUID 0x02
#define FW_CFG_RAM_SIZE 0x03
#define FW_CFG_NOGRAPHIC 0x04
#define FW_CFG_NB_CPUS 0x05
#define FW_CFG_MACHINE_ID 0x06
#define FW_CFG_KERNEL_ADDR 0x07
#define FW_CFG_KERNEL_SIZE 0x08
#define FW_CFG_KERNEL_CMDLINE 0x09
#define FW_CFG_INITRD_ADDR 0x0a
#define FW_CFG_INITRD_SIZE 0x0b
#define FW_CFG_BOOT_DEVICE 0x0c
#define FW_CFG_NUMA 0x0d
#define FW_CFG_BOOT_MENU 0x0e
#define FW_CFG_MAX_CPUS 0x0f
#define FW_CFG_KERNEL_ENTRY 0x10
#define FW_CFG_KERNEL_DATA 0x11
#define FW_CFG_INITRD_DATA 0x12
#define FW_CFG_CMDLINE_ADDR 0x13
#define FW_CFG_CMDLINE_SIZE 0x14
#define FW_CFG_CMDLINE_DATA 0x15
#define FW_CFG_SETUP_ADDR 0x16
#define FW_CFG_SETUP_SIZE 0x17
#define FW_CFG_SETUP_DATA 0x18
#define FW_CFG_FILE_DIR 0x19
#define FW_CFG_FILE_FIRST 0x20
#define FW_CFG_FILE_SLOTS_MIN 0x10
#define FW_CFG_FILE_SLOTS_DFLT 0x20
#define FW_CFG_FILE_SLOTS_MAX 0x3fe0

#define FW_CFG_WRITE_CHANNEL 0x4000
#define FW_CFG_ARCH_LOCAL 0x8000
#define FW_CFG_ENTRY_MASK (~(FW_CFG_WRITE_CHANNEL | FW_CFG_ARCH_LOCAL))
#define FW_CFG_INVALID 0xffff

// Bytes of a directory entry's name, the terminating NUL included.
#define FW_CFG_MAX_FILE_PATH 56

// Feature bits of item 0x01.
#define FW_CFG_VERSION 0x01
#define FW_CFG_VERSION_DMA 0x02

// DMA control bits.
#define FW_CFG_DMA_CTL_ERROR 0x01
#define FW_CFG_DMA_CTL_READ 0x02
#define FW_CFG_DMA_CTL_SKIP 0x04
#define FW_CFG_DMA_CTL_SELECT 0x08
#define FW_CFG_DMA_CTL_WRITE 0x10

// Item 0x00 as a little-endian 32-bit number: the packaged SeaBIOS and
// OVMF images compare the four bytes they read from it against exactly this
// value (bytes 'Q' 'E' 'M' 'U') and ignore the device otherwise.
#define FW_CFG_SIGNATURE_VALUE 0x554d4551u
// What reads of the DMA register return, as a big-endian 64-bit number: the
// same four letters, a blank and "CFG" (0x51454d5520434647), the companion
// value of the one above in the convention the packaged firmware follows.
#define FW_CFG_DMA_SIGNATURE 0x51454d5520434647ull

// The PC machines' port base.
#define FW_CFG_IO_BASE 0x510

typedef void (*FWCfgCallback)(void *opaque);
typedef void (*FWCfgWriteCallback)(void *opaque, off_t start, size_t len);

typedef struct FWCfgEntry {
    uint32_t len;
    bool allow_write;
    uint8_t *data;
    void *callback_opaque;
    FWCfgCallback select_cb;
    FWCfgWriteCallback write_cb;
} FWCfgEntry;

// One directory entry as the guest reads it (big-endian).
typedef struct FWCfgFile {
    uint32_t size;
    uint16_t select;
    uint16_t reserved;
    char name[FW_CFG_MAX_FILE_PATH];
} FWCfgFile;

typedef struct FWCfgFiles {
    uint32_t count;
    FWCfgFile f[];
} FWCfgFiles;

typedef struct __attribute__((packed)) FWCfgDmaAccess {
    uint32_t control;
    uint32_t length;
    uint64_t address;
} FWCfgDmaAccess;

typedef struct FWCfgDevice {
    SysBusDevice parent_obj;
    FWCfgEntry *entries[2];
    FWCfgFiles *files;
    uint16_t cur_entry;
    uint32_t cur_offset;
    uint16_t file_slots;
    bool dma_enabled;
    hwaddr dma_addr;
    GuestAddressSpace *dma_as;
    Notifier machine_ready;
    uint64_t table_mr_size;
    uint64_t linker_mr_size;
    uint64_t rsdp_mr_size;
    bool acpi_mr_restore;
    uint16_t legacy_offset;  // the offset field of version 1 streams
} FWCfgDevice;

typedef struct FWCfgIoState {
    FWCfgDevice parent_obj;
    MemoryRegion comb_iomem;
    MemoryRegion dma_iomem;
} FWCfgIoState;

typedef struct FWCfgMemState {
    FWCfgDevice parent_obj;
    MemoryRegion ctl_iomem;
    MemoryRegion data_iomem;
    MemoryRegion dma_iomem;
    uint32_t data_width;
    MemoryRegionAccessOps wide_data_ops;
} FWCfgMemState;

typedef struct FWCfgDataGeneratorClass {
    InterfaceClass parent_class;
    GByteArray *(*get_data)(Object *obj, Error **errp);
} FWCfgDataGeneratorClass;

#define FW_CFG(obj) OBJECT_CHECK(FWCfgDevice, obj, TYPE_FW_CFG)
#define FW_CFG_IO(obj) OBJECT_CHECK(FWCfgIoState, obj, TYPE_FW_CFG_IO)
#define FW_CFG_MEM(obj) OBJECT_CHECK(FWCfgMemState, obj, TYPE_FW_CFG_MEM)
#define FW_CFG_DATA_GENERATOR_GET_CLASS(obj)                                   \
    OBJECT_GET_CLASS(FWCfgDataGeneratorClass, obj, TYPE_FW_CFG_DATA_GENERATOR_INTERFACE)

// Writer API: machine and device code, while the machine is built.
void fw_cfg_add_bytes(FWCfgDevice *s, uint16_t key, void *data, size_t len);
void fw_cfg_add_string(FWCfgDevice *s, uint16_t key, const char *value);
void fw_cfg_add_i16(FWCfgDevice *s, uint16_t key, uint16_t value);
void fw_cfg_add_i32(FWCfgDevice *s, uint16_t key, uint32_t value);
void fw_cfg_add_i64(FWCfgDevice *s, uint16_t key, uint64_t value);
void fw_cfg_modify_string(FWCfgDevice *s, uint16_t key, const char *value);
void fw_cfg_modify_i16(FWCfgDevice *s, uint16_t key, uint16_t value);
void fw_cfg_modify_i32(FWCfgDevice *s, uint16_t key, uint32_t value);
void fw_cfg_modify_i64(FWCfgDevice *s, uint16_t key, uint64_t value);
void fw_cfg_add_file_callback(FWCfgDevice *s, const char *filename, FWCfgCallback select_cb,
                              FWCfgWriteCallback write_cb, void *callback_opaque, void *data,
                              size_t len, bool read_only);
void fw_cfg_add_file(FWCfgDevice *s, const char *filename, void *data, size_t len);
// Replaces a file's data and returns the old data for the caller to free,
// or adds the file and returns NULL.
void *fw_cfg_modify_file(FWCfgDevice *s, const char *filename, void *data, size_t len);
bool fw_cfg_add_file_from_generator(FWCfgDevice *s, Object *parent, const char *part,
                                    const char *filename, Error **errp);

// Creates the machine's device as its child "fw_cfg": ports IOBASE and
// IOBASE + 1, the DMA register at IOBASE + 4 (unless "dma_enabled" is off).
FWCfgDevice *fw_cfg_init_io_dma(uint32_t iobase, GuestAddressSpace *dma_as);
// Data register at ADDR (8 bytes wide), control at ADDR + 8, DMA at ADDR + 16.
FWCfgDevice *fw_cfg_init_mem_dma(hwaddr addr, GuestAddressSpace *dma_as);
FWCfgDevice *fw_cfg_init_mem_nodma(hwaddr ctl_addr, hwaddr data_addr, uint32_t data_width);

FWCfgDevice *fw_cfg_find(void);
bool fw_cfg_dma_enabled(void *opaque);

void load_image_to_fw_cfg(FWCfgDevice *fw_cfg, uint16_t size_key, uint16_t data_key,
                          const char *image_name, bool try_decompress);
void load_image_to_fw_cfg_file(FWCfgDevice *fw_cfg, const char *filename, const char *path);

// The name of an architecture-local key (the x86 machines install theirs),
// used by traces; NULL when the key has none.
extern const char *(*fw_cfg_arch_key_name_hook)(uint16_t key);

// Guest register entry points (also used by tests).
void fw_cfg_select(FWCfgDevice *s, uint16_t key, bool *ok);
uint64_t fw_cfg_data_read(FWCfgDevice *s, unsigned size);
void fw_cfg_dma_transfer(FWCfgDevice *s);

// The saved-state description "fw_cfg".
extern const struct SavedStateDescription vmstate_fw_cfg;

// The table loader script ("etc/table-loader"): commands that tell guest
// firmware how to place the ACPI blobs in memory, relocate the pointers
// between them, compute their checksums and report addresses back.
#pragma once

#include <glib.h>
#include <stdbool.h>
#include <stdint.h>

#define BIOS_LINKER_LOADER_FILESZ 56
#define BIOS_LINKER_LOADER_CMD_SIZE 128

enum {
    BIOS_LINKER_LOADER_COMMAND_ALLOCATE = 0x1,
    BIOS_LINKER_LOADER_COMMAND_ADD_POINTER = 0x2,
    BIOS_LINKER_LOADER_COMMAND_ADD_CHECKSUM = 0x3,
    BIOS_LINKER_LOADER_COMMAND_WRITE_POINTER = 0x4,
};

enum {
    BIOS_LINKER_LOADER_ALLOC_ZONE_HIGH = 0x1,
    BIOS_LINKER_LOADER_ALLOC_ZONE_FSEG = 0x2,
};

typedef struct BiosLinkerFileEntry {
    char *name;
    GArray *blob;  // owned by the caller, outlives the script
} BiosLinkerFileEntry;

typedef struct BiosLinker {
    GArray *cmd_blob;   // 128-byte command records
    GArray *file_list;  // BiosLinkerFileEntry
} BiosLinker;

BiosLinker *bios_linker_loader_init(void);
void bios_linker_loader_cleanup(BiosLinker *linker);
const BiosLinkerFileEntry *bios_linker_find_file(const BiosLinker *linker,
                                                 const char *name);
void bios_linker_loader_alloc(BiosLinker *linker, const char *file_name, GArray *file_blob,
                              uint32_t alloc_align, bool alloc_fseg);
void bios_linker_loader_add_pointer(BiosLinker *linker, const char *dest_file,
                                    uint32_t dst_patched_offset, uint8_t dst_patched_size,
                                    const char *src_file, uint32_t src_offset);
void bios_linker_loader_add_checksum(BiosLinker *linker, const char *file,
                                     unsigned start_offset, unsigned size,
                                     unsigned checksum_offset);
void bios_linker_loader_write_pointer(BiosLinker *linker, const char *dest_file,
                                      uint32_t dst_patched_offset, uint8_t dst_patched_size,
                                      const char *src_file, uint32_t src_offset);
// True when the machine's fw_cfg device has DMA, which WRITE_POINTER needs.
bool bios_linker_loader_can_write_pointer(void);

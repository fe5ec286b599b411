// The table loader script.
#include "hw/acpi/bios-linker-loader.h"

#include "hw/acpi/aml-build.h"
#include "hw/nvram/fw_cfg.h"

#include <assert.h>
#include <string.h>

// Collects a script of fixed-size commands that tell firmware how to place table files in memory
// and link them. The linker holds the command bytes and a list of registered files; allocating a
// file registers it, and the pointer and checksum calls look it up there and assert their ranges
// against its blob. So a file must be allocated before another command uses it as source or
// patches it, and cleanup comes last.
BiosLinker *bios_linker_loader_init(void)
{
    BiosLinker *linker = g_new0(BiosLinker, 1);
    linker->cmd_blob = g_array_new(false, true, 1);
    linker->file_list = g_array_new(false, true, sizeof(BiosLinkerFileEntry));
    return linker;
}

// Frees the script, the copied names and the list. The file blobs are left alone and stay with the
// caller.
void bios_linker_loader_cleanup(BiosLinker *linker)
{
    g_array_free(linker->cmd_blob, true);
    for (guint i = 0; i < linker->file_list->len; i++) {
        g_free(g_array_index(linker->file_list, BiosLinkerFileEntry, i).name);
    }
    g_array_free(linker->file_list, true);
    g_free(linker);
}

// Returns NULL for an unregistered name. The result points into the list's storage, which a later
// allocation may move, so it should not be kept.
const BiosLinkerFileEntry *bios_linker_find_file(const BiosLinker *linker, const char *name)
{
    for (guint i = 0; i < linker->file_list->len; i++) {
        const BiosLinkerFileEntry *f =
            &g_array_index(linker->file_list, BiosLinkerFileEntry, i);
        if (!strcmp(f->name, name)) {
            return f;
        }
    }
    return NULL;
}

// Writes low byte first whatever the host's byte order: 0x100 becomes 00 01 00 00.
static void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

// A file name field: at most 55 characters and a terminating zero.
static void put_name(uint8_t *p, const char *name)
{
    size_t len = strnlen(name, BIOS_LINKER_LOADER_FILESZ - 1);
    memcpy(p, name, len);
    p[len] = 0;
}

void bios_linker_loader_alloc(BiosLinker *linker, const char *file_name, GArray *file_blob,
                              uint32_t alloc_align, bool alloc_fseg)
{
    // Accepts powers of two: 16 & 15 is 0, but 24 & 23 is 16. Zero passes as well.
    assert(!(alloc_align & (alloc_align - 1)));
    assert(!bios_linker_find_file(linker, file_name));

    // The name is copied but the blob is only referenced. Later calls read its current length and
    // write into its data, so it must stay alive while commands are added.
    BiosLinkerFileEntry file = {g_strdup(file_name), file_blob};
    g_array_append_val(linker->file_list, file);

    // Zeroed, so unused bytes are defined. The command number takes 4 bytes and a name 56, which
    // puts the next field at 60 and, after a second name, at 116.
    uint8_t cmd[BIOS_LINKER_LOADER_CMD_SIZE] = {0};
    put_le32(cmd, BIOS_LINKER_LOADER_COMMAND_ALLOCATE);
    put_name(cmd + 4, file_name);
    put_le32(cmd + 60, alloc_align);
    cmd[64] = alloc_fseg ? BIOS_LINKER_LOADER_ALLOC_ZONE_FSEG : BIOS_LINKER_LOADER_ALLOC_ZONE_HIGH;
    // Allocations go in front of every other command.
    g_array_prepend_vals(linker->cmd_blob, cmd, sizeof(cmd));
}

void bios_linker_loader_add_pointer(BiosLinker *linker, const char *dest_file,
                                    uint32_t dst_patched_offset, uint8_t dst_patched_size,
                                    const char *src_file, uint32_t src_offset)
{
    const BiosLinkerFileEntry *dst_file = bios_linker_find_file(linker, dest_file);
    const BiosLinkerFileEntry *source_file = bios_linker_find_file(linker, src_file);
    assert(dst_file);
    assert(source_file);
    assert(dst_patched_offset < dst_file->blob->len);
    // Added in 64 bits, because in 32 bits an offset of 0xFFFFFFFE plus 4 would wrap to 2 and
    // pass.
    assert((uint64_t)dst_patched_offset + dst_patched_size <= dst_file->blob->len);
    assert(src_offset < source_file->blob->len);
    assert(dst_patched_size == 1 || dst_patched_size == 2 || dst_patched_size == 4 ||
           dst_patched_size == 8);

    // The field holds the offset into the source; firmware adds the base.
    uint64_t le = src_offset;
    // Patches the destination blob now, so its contents must already be final at this offset;
    // rewriting the field later would lose the source offset.
    uint8_t *field = (uint8_t *)dst_file->blob->data + dst_patched_offset;
    for (unsigned i = 0; i < dst_patched_size; i++) {
        field[i] = (uint8_t)(le >> (8 * i));
    }

    uint8_t cmd[BIOS_LINKER_LOADER_CMD_SIZE] = {0};
    put_le32(cmd, BIOS_LINKER_LOADER_COMMAND_ADD_POINTER);
    put_name(cmd + 4, dest_file);
    put_name(cmd + 60, src_file);
    put_le32(cmd + 116, dst_patched_offset);
    cmd[120] = dst_patched_size;
    g_array_append_vals(linker->cmd_blob, cmd, sizeof(cmd));
}

// Clears the checksum byte in the blob, so that it adds nothing when the sum over the range is
// taken. Commands keep their call order, so pointers inside the range must be added first, or they
// would change bytes already summed.
void bios_linker_loader_add_checksum(BiosLinker *linker, const char *file_name,
                                     unsigned start_offset, unsigned size,
                                     unsigned checksum_offset)
{
    const BiosLinkerFileEntry *file = bios_linker_find_file(linker, file_name);
    assert(file);
    assert(start_offset < file->blob->len);
    assert((uint64_t)start_offset + size <= file->blob->len);
    assert(checksum_offset >= start_offset);
    // The checksum byte must lie inside the summed range: for start 0 and size 36, offset 35 is
    // the last accepted.
    assert((uint64_t)checksum_offset + 1 <= (uint64_t)start_offset + size);

    ((uint8_t *)file->blob->data)[checksum_offset] = 0;

    uint8_t cmd[BIOS_LINKER_LOADER_CMD_SIZE] = {0};
    put_le32(cmd, BIOS_LINKER_LOADER_COMMAND_ADD_CHECKSUM);
    put_name(cmd + 4, file_name);
    put_le32(cmd + 60, checksum_offset);
    put_le32(cmd + 64, start_offset);
    put_le32(cmd + 68, size);
    g_array_append_vals(linker->cmd_blob, cmd, sizeof(cmd));
}

// Unlike add_pointer, this changes no blob and does not look up the destination, which need not be
// registered. The source offset therefore travels in the command at 120, moving the size to 124.
void bios_linker_loader_write_pointer(BiosLinker *linker, const char *dest_file,
                                      uint32_t dst_patched_offset, uint8_t dst_patched_size,
                                      const char *src_file, uint32_t src_offset)
{
    const BiosLinkerFileEntry *source_file = bios_linker_find_file(linker, src_file);
    assert(source_file);
    assert(src_offset < source_file->blob->len);
    assert(dst_patched_size == 1 || dst_patched_size == 2 || dst_patched_size == 4 ||
           dst_patched_size == 8);

    uint8_t cmd[BIOS_LINKER_LOADER_CMD_SIZE] = {0};
    put_le32(cmd, BIOS_LINKER_LOADER_COMMAND_WRITE_POINTER);
    put_name(cmd + 4, dest_file);
    put_name(cmd + 60, src_file);
    put_le32(cmd + 116, dst_patched_offset);
    put_le32(cmd + 120, src_offset);
    cmd[124] = dst_patched_size;
    g_array_append_vals(linker->cmd_blob, cmd, sizeof(cmd));
}

// Writing a pointer back needs the DMA interface of fw_cfg. Without a device the answer is false,
// and the DMA query is not made.
bool bios_linker_loader_can_write_pointer(void)
{
    FWCfgDevice *fw_cfg = fw_cfg_find();
    return fw_cfg && fw_cfg_dma_enabled(fw_cfg);
}

// The firmware configuration device: items, the file directory, the
// selector/data registers, the DMA interface and the writer API.
#include "hw/nvram/fw_cfg.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "hw/core/loader.h"
#include "hw/core/machine.h"
#include "hw/core/reset.h"
#include "hw/core/ydev-properties.h"
#include "hw/nvram/trace-events.h"
#include "migration/vmstate.h"
#include "system/bootdevice.h"
#include "system/physmem.h"
#include "util/module.h"
#include "util/uuid.h"
#include "yapi/yapi-types-machine.h"

// Publishes host data to guest firmware as items under 16-bit keys. Host code stores buffers in
// two entry tables, and the guest selects a key and then reads through the data register or a DMA
// descriptor; both ways share cur_entry and cur_offset. Files are items from FW_CFG_FILE_FIRST up,
// listed in a name-sorted directory that is itself an item, so adding a file can renumber others.
// Realize has to allocate the tables before anything is added, and the boot order files are
// rebuilt on machine reset. The saved state carries the selection and offset, not the items'
// bytes.
const char *(*fw_cfg_arch_key_name_hook)(uint16_t key);

// Guest DMA reaches RAM only: a descriptor or buffer anywhere else fails.
static MemAccessAttrs fw_cfg_dma_attrs(void)
{
    return MemAccessAttrs{MEMATTR_MEMORY};
}

// Zero-fill and descriptor writes go through this buffer in steps of its
// size, so no host buffer ever follows a guest-supplied length.
#define FW_CFG_DMA_STEP 4096

// Indexed by key. A slot without a name is null, which key_name reports as "unknown".
static const char *const fw_cfg_wellknown_keys[FW_CFG_FILE_FIRST] = {
    "signature",      "id",           "uuid",         "ram_size",     "nographic",
    "nb_cpus",        "machine_id",   "kernel_addr",  "kernel_size",  "kernel_cmdline",
    "initrd_addr",    "initdr_size",  "boot_device",  "numa",         "boot_menu",
    "max_cpus",       "kernel_entry", "kernel_data",  "initrd_data",  "cmdline_addr",
    "cmdline_size",   "cmdline_data", "setup_addr",   "setup_size",   "setup_data",
    "file_dir",
};

// Gives trace calls a printable name and does not return null: the architecture hook may be unset
// or may answer null, and both cases end as "unknown".
static const char *key_name(uint16_t key)
{
    if (key & FW_CFG_ARCH_LOCAL) {
        const char *name = fw_cfg_arch_key_name_hook ? fw_cfg_arch_key_name_hook(key) : NULL;
        return name ? name : "unknown";
    }
    if (key < FW_CFG_FILE_FIRST && fw_cfg_wellknown_keys[key]) {
        return fw_cfg_wellknown_keys[key];
    }
    return "unknown";
}

static inline uint16_t fw_cfg_file_slots(const FWCfgDevice *s)
{
    return s->file_slots;
}

// One past the highest usable index. Both entry tables are allocated with this many elements, so
// this value and the allocation have to change together.
static inline uint16_t fw_cfg_max_entry(const FWCfgDevice *s)
{
    return FW_CFG_FILE_FIRST + fw_cfg_file_slots(s);
}

// Only the masked index is compared; the flag bits of the key do not count against the limit.
static bool key_valid(const FWCfgDevice *s, uint16_t key)
{
    return (key & FW_CFG_ENTRY_MASK) < fw_cfg_max_entry(s);
}

// Does no range check of its own, so the key must have passed key_valid. The architecture bit
// picks the second table, and the masked rest is the index in either one.
static FWCfgEntry *entry_of(FWCfgDevice *s, uint16_t key)
{
    int arch = !!(key & FW_CFG_ARCH_LOCAL);
    return &s->entries[arch][key & FW_CFG_ENTRY_MASK];
}

// The selected item, or NULL when nothing is selected.
static FWCfgEntry *current_entry(FWCfgDevice *s)
{
    if (s->cur_entry == FW_CFG_INVALID) {
        return NULL;
    }
    return entry_of(s, s->cur_entry);
}

// ---------------------------------------------------------------------------
// Guest registers

void fw_cfg_select(FWCfgDevice *s, uint16_t key, bool *ok)
{
    bool ret;
    // The offset goes back to zero even for a bad key, so selecting the same item again is how a
    // guest rewinds it.
    s->cur_offset = 0;
    if (!key_valid(s, key)) {
        // A rejected key drops the earlier selection too; later reads return zeros instead of
        // bytes of the previous item.
        s->cur_entry = FW_CFG_INVALID;
        ret = false;
    } else {
        s->cur_entry = key;
        ret = true;
        FWCfgEntry *e = entry_of(s, key);
        // Runs before the guest can read a byte of this selection, which gives the item's owner a
        // chance to bring the data up to date.
        if (e->select_cb) {
            e->select_cb(e->callback_opaque);
        }
    }
    trace_fw_cfg_select(s, key, key_name(key), ret);
    if (ok) {
        *ok = ret;
    }
}

// Takes up to size bytes at the offset and packs them with the first byte most significant, which
// a big-endian region then hands to the guest in item order. With no selection, no data or an
// offset at the end, the result is zero and the offset stays put.
uint64_t fw_cfg_data_read(FWCfgDevice *s, unsigned size)
{
    FWCfgEntry *e = current_entry(s);
    uint64_t value = 0;
    assert(size > 0 && size <= sizeof(value));
    if (e && e->data && s->cur_offset < e->len) {
        unsigned i = size;
        // With size 4 and only AA BB left, the loop stops with value 0xAABB and i = 2, and the
        // shift below makes it 0xAABB0000. A full read ends with i = 0 and is not shifted.
        do {
            value = (value << 8) | e->data[s->cur_offset++];
        } while (--i && s->cur_offset < e->len);
        // Missing bytes past the end read as zero, in the low positions.
        value <<= 8 * i;
    }
    trace_fw_cfg_read(s, value);
    return value;
}

// Reports the outcome by overwriting just the control word of the guest's descriptor, in
// big-endian order: zero means done, the error bit means failed. The fence keeps the data written
// before it from becoming visible after the completion word.
static void dma_write_control(FWCfgDevice *s, hwaddr desc, uint32_t control)
{
    uint32_t be = __builtin_bswap32(control);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    address_space_write(s->dma_as, desc + offsetof(FWCfgDmaAccess, control), fw_cfg_dma_attrs(), &be,
                        sizeof(be));
}

// Writes LEN zero bytes at ADDR in bounded steps; false at the first failure.
static bool dma_zero_fill(FWCfgDevice *s, hwaddr addr, uint32_t len)
{
    static const uint8_t zeros[FW_CFG_DMA_STEP] = {};
    while (len > 0) {
        // A length of 10000 goes out as 4096, 4096 and 1808 bytes.
        uint32_t step = std::min<uint32_t>(len, sizeof(zeros));
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (address_space_write(s->dma_as, addr, fw_cfg_dma_attrs(), zeros, step) != MEMTX_OK) {
            return false;
        }
        addr += step;
        len -= step;
    }
    return true;
}

// Runs one descriptor to completion before returning to the register write that started it. The
// steps are fixed: fetch the descriptor, apply a select, move the data, and write the control word
// last, since that is what tells the guest the buffer is ready.
void fw_cfg_dma_transfer(FWCfgDevice *s)
{
    hwaddr desc = s->dma_addr;
    // Cleared at once so that the next descriptor starts from zero: a guest that writes just the
    // low half relies on the high half being zero.
    s->dma_addr = 0;
    if (!s->dma_as) {
        return;
    }

    FWCfgDmaAccess dma;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (address_space_read(s->dma_as, desc, fw_cfg_dma_attrs(), &dma, sizeof(dma)) != MEMTX_OK) {
        // Nothing of the descriptor is known here, so neither the selection nor the offset
        // changes; the guest just gets the error bit.
        dma_write_control(s, desc, FW_CFG_DMA_CTL_ERROR);
        return;
    }
    // The fields are big-endian in guest memory. They are used from this local copy, so guest
    // changes to the descriptor during the transfer have no effect.
    uint32_t control = __builtin_bswap32(dma.control);
    uint32_t length = __builtin_bswap32(dma.length);
    uint64_t address = __builtin_bswap64(dma.address);

    // The select comes before the data, so one descriptor can both pick an item and read it from
    // the start. The key is the upper half of the control word: 0x0019 there selects key 0x19.
    if (control & FW_CFG_DMA_CTL_SELECT) {
        fw_cfg_select(s, (uint16_t)(control >> 16), NULL);
    }
    uint32_t mode;
    // If several operation bits are set, read wins over write and write over skip.
    if (control & FW_CFG_DMA_CTL_READ) {
        mode = FW_CFG_DMA_CTL_READ;
    } else if (control & FW_CFG_DMA_CTL_WRITE) {
        mode = FW_CFG_DMA_CTL_WRITE;
    } else if (control & FW_CFG_DMA_CTL_SKIP) {
        mode = FW_CFG_DMA_CTL_SKIP;
    } else {
        mode = 0;
        // A descriptor that only selects may carry any length; zeroing it keeps the loop from
        // running, and the guest sees success.
        length = 0;
    }
    // From here on control is the result word, no longer the request.
    control = 0;

    // Takes at most two rounds: the part inside the item, then the rest past its end. Reading 16
    // bytes at offset 4 of a 10-byte item copies 6 bytes, then fills the other 10 with zeros.
    while (length > 0 && !(control & FW_CFG_DMA_CTL_ERROR)) {
        FWCfgEntry *e = current_entry(s);
        uint32_t len;
        // Covers no selection, an item without data and an exhausted item alike. A read gets
        // zeros, a write fails, and a skip succeeds without moving the offset.
        if (!e || !e->data || s->cur_offset >= e->len) {
            len = length;
            if (mode == FW_CFG_DMA_CTL_READ) {
                if (!dma_zero_fill(s, address, len)) {
                    control |= FW_CFG_DMA_CTL_ERROR;
                }
            } else if (mode == FW_CFG_DMA_CTL_WRITE) {
                control |= FW_CFG_DMA_CTL_ERROR;
            }
        } else {
            // The test above guarantees the offset is below e->len, so the subtraction cannot wrap
            // and len is at least 1.
            len = std::min<uint32_t>(length, e->len - s->cur_offset);
            if (mode == FW_CFG_DMA_CTL_READ) {
                __atomic_thread_fence(__ATOMIC_SEQ_CST);
                if (address_space_write(s->dma_as, address, fw_cfg_dma_attrs(),
                                        &e->data[s->cur_offset], len) != MEMTX_OK) {
                    control |= FW_CFG_DMA_CTL_ERROR;
                }
            } else if (mode == FW_CFG_DMA_CTL_WRITE) {
                // A write must fit entirely inside the item.
                if (!e->allow_write || len != length) {
                    control |= FW_CFG_DMA_CTL_ERROR;
                } else {
                    __atomic_thread_fence(__ATOMIC_SEQ_CST);
                    // Guest bytes land directly in the item's own buffer, so the owner sees them
                    // there without a further copy.
                    if (address_space_read(s->dma_as, address, fw_cfg_dma_attrs(),
                                           &e->data[s->cur_offset], len) != MEMTX_OK) {
                        control |= FW_CFG_DMA_CTL_ERROR;
                    } else if (e->write_cb) {
                        // The callback gets the offset where the write began, so it has to run
                        // before the offset is advanced.
                        e->write_cb(e->callback_opaque, s->cur_offset, len);
                    }
                }
            }
            // The offset moves on after a failed access as well; a guest that retries should
            // select the item again.
            s->cur_offset += len;
        }
        address += len;
        length -= len;
    }

    dma_write_control(s, desc, control);
    trace_fw_cfg_read(s, 0);
}

// Reading the DMA register returns a signature that lets a guest detect the interface; the address
// last written is not readable. A 4-byte read at 4 shifts left by 32 and back right by 32, which
// leaves the low half of the signature.
static uint64_t fw_cfg_dma_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    // Big-endian region: the bytes at ADDR..ADDR+SIZE-1 as one number.
    uint64_t value = FW_CFG_DMA_SIGNATURE << (8 * addr);
    return size == 8 ? value : value >> (64 - 8 * size);
}

// Accepts the descriptor address whole or in two halves, and the write that completes it starts
// the transfer. Writing 0x1 at 0 and then 0x2000 at 4 runs the descriptor at 0x100002000.
static void fw_cfg_dma_mem_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    FWCfgDevice *s = (FWCfgDevice *)opaque;
    if (size == 4) {
        if (addr == 0) {
            // Assigns instead of merging, so a stale low half from earlier cannot leak into the OR
            // below.
            s->dma_addr = value << 32;
        } else if (addr == 4) {
            s->dma_addr |= value;
            fw_cfg_dma_transfer(s);
        }
    } else if (size == 8 && addr == 0) {
        s->dma_addr = value;
        fw_cfg_dma_transfer(s);
    }
}

static bool fw_cfg_dma_mem_accepts(void *opaque, hwaddr addr, unsigned size, bool is_write,
                                   MemAccessAttrs attrs)
{
    if (!is_write) {
        return true;
    }
    // These are the shapes fw_cfg_dma_mem_write knows how to handle; the two lists have to stay in
    // step.
    return (size == 4 && (addr == 0 || addr == 4)) || (size == 8 && addr == 0);
}

static const MemoryRegionAccessOps fw_cfg_dma_mem_ops = {
    .read = fw_cfg_dma_mem_read,
    .write = fw_cfg_dma_mem_write,
    .endianness = DEVICE_BIG_ENDIAN,
    .valid = {1, 8, false, fw_cfg_dma_mem_accepts},
    .impl = {1, 8, false},
};

static uint64_t fw_cfg_comb_read(void *opaque, hwaddr addr, unsigned size)
{
    return fw_cfg_data_read((FWCfgDevice *)opaque, size);
}

// The value's width tells the two registers apart, because selector and data share one port
// address.
static void fw_cfg_comb_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    // 16-bit writes select; 8-bit writes hit the read-only data register.
    if (size == 2) {
        fw_cfg_select((FWCfgDevice *)opaque, (uint16_t)value, NULL);
    }
}

static bool fw_cfg_comb_accepts(void *opaque, hwaddr addr, unsigned size, bool is_write,
                                MemAccessAttrs attrs)
{
    // Byte writes are accepted although they do nothing; two-byte reads are refused, so data
    // leaves this port one byte at a time.
    return is_write ? (size == 1 || size == 2) : size == 1;
}

// The selector is little-endian on the port, whereas the memory-mapped one below is big-endian.
static const MemoryRegionAccessOps fw_cfg_comb_mem_ops = {
    .read = fw_cfg_comb_read,
    .write = fw_cfg_comb_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 2, false, fw_cfg_comb_accepts},
    .impl = {1, 2, false},
};

static void fw_cfg_ctl_mem_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    fw_cfg_select((FWCfgDevice *)opaque, (uint16_t)value, NULL);
}

static bool fw_cfg_ctl_mem_accepts(void *opaque, hwaddr addr, unsigned size, bool is_write,
                                   MemAccessAttrs attrs)
{
    return is_write && size == 2;
}

// The read handler can be null because the accepts callback turns away every read.
static const MemoryRegionAccessOps fw_cfg_ctl_mem_ops = {
    .read = NULL,
    .write = fw_cfg_ctl_mem_write,
    .endianness = DEVICE_BIG_ENDIAN,
    .valid = {2, 2, false, fw_cfg_ctl_mem_accepts},
    .impl = {2, 2, false},
};

static uint64_t fw_cfg_data_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    return fw_cfg_data_read((FWCfgDevice *)opaque, size);
}

static void fw_cfg_data_mem_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    // The data register is read-only.
}

// Wider variants of this region are several bytes long, but an access has to start at its first
// byte; the width, not the address, says how much is read.
static bool fw_cfg_data_mem_accepts(void *opaque, hwaddr addr, unsigned size, bool is_write,
                                    MemAccessAttrs attrs)
{
    return addr == 0;
}

// Byte-wide template. fw_cfg_mem_realize copies it and raises the maximum sizes when the board
// asks for a wider register.
static const MemoryRegionAccessOps fw_cfg_data_mem_ops = {
    .read = fw_cfg_data_mem_read,
    .write = fw_cfg_data_mem_write,
    .endianness = DEVICE_BIG_ENDIAN,
    .valid = {1, 1, false, fw_cfg_data_mem_accepts},
    .impl = {1, 1, false},
};

// ---------------------------------------------------------------------------
// Writer API

static void fw_cfg_add_bytes_callback(FWCfgDevice *s, uint16_t key, FWCfgCallback select_cb,
                                      FWCfgWriteCallback write_cb, void *callback_opaque,
                                      void *data, size_t len, bool read_only)
{
    // The write-channel bit is refused here, so host code names items by their plain key. The
    // tables must exist already, since the entry is written directly.
    assert(key_valid(s, key) && !(key & FW_CFG_WRITE_CHANNEL));
    // Entries keep their length in 32 bits, and the check makes the cast below lossless.
    assert(len < 0xffffffffu);
    FWCfgEntry *e = entry_of(s, key);
    // A key can be filled once; replacing its data goes through the modify functions.
    assert(!e->data);
    // The pointer is stored and the bytes are not copied, so the buffer has to stay valid for as
    // long as the guest can select the item.
    e->data = (uint8_t *)data;
    e->len = (uint32_t)len;
    e->select_cb = select_cb;
    e->write_cb = write_cb;
    e->callback_opaque = callback_opaque;
    e->allow_write = !read_only;
}

// Swaps the buffer of an item and returns the old one, which the caller has to dispose of. The
// callbacks stay, but the item becomes read-only. A guest in the middle of reading keeps its
// offset and goes on in the new bytes; the readers check that offset against the new length.
static void *fw_cfg_modify_bytes_read(FWCfgDevice *s, uint16_t key, void *data, size_t len)
{
    assert(key_valid(s, key) && !(key & FW_CFG_WRITE_CHANNEL));
    assert(len < 0xffffffffu);
    FWCfgEntry *e = entry_of(s, key);
    void *old = e->data;
    e->data = (uint8_t *)data;
    e->len = (uint32_t)len;
    e->allow_write = false;
    return old;
}

// Makes a read-only item without callbacks. The caller's buffer is used in place, so it must
// outlive the item.
void fw_cfg_add_bytes(FWCfgDevice *s, uint16_t key, void *data, size_t len)
{
    trace_fw_cfg_add_bytes(key, key_name(key), len);
    fw_cfg_add_bytes_callback(s, key, NULL, NULL, NULL, data, len, true);
}

void fw_cfg_add_string(FWCfgDevice *s, uint16_t key, const char *value)
{
    // The terminating zero is part of the item: "abc" takes 4 bytes.
    size_t sz = strlen(value) + 1;
    trace_fw_cfg_add_string(key, key_name(key), value);
    fw_cfg_add_bytes_callback(s, key, NULL, NULL, NULL, g_memdup2(value, sz), sz, true);
}

// Frees the previous buffer, so it fits items whose data came from the GLib allocator, as
// fw_cfg_add_string makes them. On a key that has no data yet it frees null, which does nothing.
void fw_cfg_modify_string(FWCfgDevice *s, uint16_t key, const char *value)
{
    size_t sz = strlen(value) + 1;
    g_free(fw_cfg_modify_bytes_read(s, key, g_memdup2(value, sz), sz));
}

// Makes the heap copy behind the integer items. The type sets the item's width, and the GLib
// allocation is what allows the modify functions to free the old value.
template <typename T> static T *le_copy(T value)
{
    T *copy = g_new(T, 1);
    // The host is little-endian (x86-64), like the items.
    *copy = value;
    return copy;
}

void fw_cfg_add_i16(FWCfgDevice *s, uint16_t key, uint16_t value)
{
    trace_fw_cfg_add_i16(key, key_name(key), value);
    fw_cfg_add_bytes_callback(s, key, NULL, NULL, NULL, le_copy(value), sizeof(value), true);
}

// Must not be used on an item whose buffer is not from the GLib allocator, such as the UUID item,
// which points at a global variable: the old buffer is freed here.
void fw_cfg_modify_i16(FWCfgDevice *s, uint16_t key, uint16_t value)
{
    g_free(fw_cfg_modify_bytes_read(s, key, le_copy(value), sizeof(value)));
}

void fw_cfg_add_i32(FWCfgDevice *s, uint16_t key, uint32_t value)
{
    trace_fw_cfg_add_i32(key, key_name(key), value);
    fw_cfg_add_bytes_callback(s, key, NULL, NULL, NULL, le_copy(value), sizeof(value), true);
}

// The item ends up four bytes long whatever its width was before, so add and modify calls for a
// key should use the same width.
void fw_cfg_modify_i32(FWCfgDevice *s, uint16_t key, uint32_t value)
{
    g_free(fw_cfg_modify_bytes_read(s, key, le_copy(value), sizeof(value)));
}

void fw_cfg_add_i64(FWCfgDevice *s, uint16_t key, uint64_t value)
{
    trace_fw_cfg_add_i64(key, key_name(key), value);
    fw_cfg_add_bytes_callback(s, key, NULL, NULL, NULL, le_copy(value), sizeof(value), true);
}

void fw_cfg_modify_i64(FWCfgDevice *s, uint16_t key, uint64_t value)
{
    g_free(fw_cfg_modify_bytes_read(s, key, le_copy(value), sizeof(value)));
}

// Remembers the current size of the three ACPI files, matched by exact name; other files are
// ignored. The sizes travel in the saved state, and fw_cfg_acpi_mr_post_load resizes the matching
// memory regions from them.
static void fw_cfg_acpi_mr_save(FWCfgDevice *s, const char *filename, size_t len)
{
    if (!strcmp(filename, "etc/acpi/tables")) {
        s->table_mr_size = len;
    } else if (!strcmp(filename, "etc/table-loader")) {
        s->linker_mr_size = len;
    } else if (!strcmp(filename, "etc/acpi/rsdp")) {
        s->rsdp_mr_size = len;
    }
}

void fw_cfg_add_file_callback(FWCfgDevice *s, const char *filename, FWCfgCallback select_cb,
                              FWCfgWriteCallback write_cb, void *callback_opaque, void *data,
                              size_t len, bool read_only)
{
    // The first file creates the directory with room for every slot, so the buffer does not move
    // when files are added. The guest can read it at full length; the count says how many records
    // are in use.
    if (!s->files) {
        size_t dsize = sizeof(uint32_t) + sizeof(FWCfgFile) * fw_cfg_file_slots(s);
        s->files = (FWCfgFiles *)g_malloc0(dsize);
        fw_cfg_add_bytes(s, FW_CFG_FILE_DIR, s->files, dsize);
    }
    uint32_t count = __builtin_bswap32(s->files->count);
    // A full directory stops the process; the slot count comes from a device property and is fixed
    // at realize.
    assert(count < fw_cfg_file_slots(s));

    // The directory holds names cut to 55 bytes; order and duplicates are
    // decided on what it holds.
    char name[FW_CFG_MAX_FILE_PATH];
    g_strlcpy(name, filename, sizeof(name));

    uint32_t index = count;
    // Searches from the end for the sorted place. With "a" and "c" present, "b" sorts before "c"
    // but not before "a", so it gets index 1. An equal name ends up just before the new one and is
    // caught below.
    while (index > 0 && strcmp(name, s->files->f[index - 1].name) < 0) {
        index--;
    }
    // Later entries move up one slot together with their items.
    for (uint32_t i = count; i > index; i--) {
        s->files->f[i] = s->files->f[i - 1];
        // The key follows from the slot, so a moved file gets a new one: "c" going from slot 1 to
        // slot 2 is now FW_CFG_FILE_FIRST + 2. Keep files by name, not by key, while others can
        // still be added.
        s->files->f[i].select = __builtin_bswap16((uint16_t)(FW_CFG_FILE_FIRST + i));
        s->entries[0][FW_CFG_FILE_FIRST + i] = s->entries[0][FW_CFG_FILE_FIRST + i - 1];
    }
    memset(&s->files->f[index], 0, sizeof(FWCfgFile));
    // The slot still holds a copy of the item that moved up, and fw_cfg_add_bytes_callback asserts
    // that the entry has no data.
    memset(&s->entries[0][FW_CFG_FILE_FIRST + index], 0, sizeof(FWCfgEntry));
    memcpy(s->files->f[index].name, name, sizeof(name));

    // The bound includes count because the new record is in place but not counted yet. A duplicate
    // ends the process, since a lookup by name could find just one of the two.
    for (uint32_t i = 0; i <= count; i++) {
        if (i != index && !strcmp(s->files->f[index].name, s->files->f[i].name)) {
            error_report("duplicate fw_cfg file name: %s", s->files->f[index].name);
            exit(1);
        }
    }

    fw_cfg_add_bytes_callback(s, (uint16_t)(FW_CFG_FILE_FIRST + index), select_cb, write_cb,
                              callback_opaque, data, len, read_only);
    // Directory numbers are big-endian, unlike the little-endian integer items.
    s->files->f[index].size = __builtin_bswap32((uint32_t)len);
    s->files->f[index].select = __builtin_bswap16((uint16_t)(FW_CFG_FILE_FIRST + index));
    fw_cfg_acpi_mr_save(s, filename, len);
    trace_fw_cfg_add_file(s, (int)index, s->files->f[index].name, (ssize_t)len);
    // Raised last, once the record and its item are filled in.
    s->files->count = __builtin_bswap32(count + 1);
}

void fw_cfg_add_file(FWCfgDevice *s, const char *filename, void *data, size_t len)
{
    fw_cfg_add_file_callback(s, filename, NULL, NULL, NULL, data, len, true);
}

// Replaces the data of the named file, or adds the file if the directory does not have it. Returns
// the previous buffer, now the caller's to release, or null after an add. Replacing keeps the
// file's key, while adding can shift the keys of files that sort after it.
void *fw_cfg_modify_file(FWCfgDevice *s, const char *filename, void *data, size_t len)
{
    if (s->files) {
        char name[FW_CFG_MAX_FILE_PATH];
        // Cut in the same way as when the file was added, so that a long name still matches its
        // record.
        g_strlcpy(name, filename, sizeof(name));
        uint32_t count = __builtin_bswap32(s->files->count);
        for (uint32_t i = 0; i < count; i++) {
            if (!strcmp(s->files->f[i].name, name)) {
                void *old = fw_cfg_modify_bytes_read(s, (uint16_t)(FW_CFG_FILE_FIRST + i), data, len);
                s->files->f[i].size = __builtin_bswap32((uint32_t)len);
                fw_cfg_acpi_mr_save(s, filename, len);
                return old;
            }
        }
        assert(count < fw_cfg_file_slots(s));
    }
    fw_cfg_add_file_callback(s, filename, NULL, NULL, NULL, data, len, true);
    return NULL;
}

// Asks a user-created object, found by its ID below parent, for the bytes of a file. Returns false
// without adding anything if the object is missing, has the wrong type or yields no data.
bool fw_cfg_add_file_from_generator(FWCfgDevice *s, Object *parent, const char *part,
                                    const char *filename, Error **errp)
{
    Object *obj = object_resolve_path_component(parent, part);
    if (!obj) {
        error_setg(errp, "Cannot find object ID '%s'", part);
        return false;
    }
    if (!object_dynamic_cast(obj, TYPE_FW_CFG_DATA_GENERATOR_INTERFACE)) {
        error_setg(errp, "Object ID '%s' is not a '%s' subclass", part,
                   TYPE_FW_CFG_DATA_GENERATOR_INTERFACE);
        return false;
    }
    FWCfgDataGeneratorClass *klass = FW_CFG_DATA_GENERATOR_GET_CLASS(obj);
    Error *err = NULL;
    GByteArray *array = klass->get_data(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return false;
    }
    // No array and no error means the generator has nothing to offer; the caller gets false with
    // errp untouched.
    if (!array) {
        return false;
    }
    // The length must be read first, because g_byte_array_free releases the array header. FALSE
    // keeps the bytes themselves, which become the file's buffer.
    size_t size = array->len;
    fw_cfg_add_file(s, filename, g_byte_array_free(array, FALSE), size);
    return true;
}

// ---------------------------------------------------------------------------
// Boot order and boot menu files

static void fw_cfg_reboot(FWCfgDevice *s)
{
    BootConfiguration *boot = current_machine ? current_machine->boot_config : NULL;
    int64_t reboot_timeout = -1;
    if (boot && boot->has_reboot_timeout) {
        reboot_timeout = boot->reboot_timeout;
        if (reboot_timeout < -1 || reboot_timeout > 0xffff) {
            error_report("reboot timeout is invalid,it should be a value between -1 and 65535");
            exit(1);
        }
    }
    // The default of -1 is stored as 0xFFFFFFFF. The file has 4 bytes even though a configured
    // timeout fits in 16 bits.
    fw_cfg_add_file(s, "etc/boot-fail-wait", le_copy((uint32_t)reboot_timeout), 4);
}

// The splash image the device publishes; the previous one is freed when a
// new device takes its place.
static uint8_t *boot_splash_filedata;

static void fw_cfg_bootsplash(FWCfgDevice *s)
{
    BootConfiguration *boot = current_machine ? current_machine->boot_config : NULL;
    if (!boot) {
        return;
    }
    // The wait time is published on its own, whether or not an image is configured. A bad time
    // ends the process, but a bad image is reported and the machine starts without it.
    if (boot->has_splash_time) {
        if (boot->splash_time < 0 || boot->splash_time > 0xffff) {
            error_report("splash-time is invalid,it should be a value between 0 and 65535");
            exit(1);
        }
        fw_cfg_add_file(s, "etc/boot-menu-wait", le_copy((uint16_t)boot->splash_time), 2);
    }
    if (!boot->splash) {
        return;
    }
    char *path = yavo_find_file(YAVO_FILE_TYPE_BIOS, boot->splash);
    if (!path) {
        error_report("failed to find file '%s'", boot->splash);
        return;
    }
    gchar *data = NULL;
    gsize size = 0;
    GError *gerr = NULL;
    if (!g_file_get_contents(path, &data, &size, &gerr)) {
        error_report("failed to read splash file '%s': %s", path, gerr->message);
        g_error_free(gerr);
        g_free(path);
        return;
    }
    const uint8_t *b = (const uint8_t *)data;
    // JPEG files start with FF D8, which reads as 0xd8ff in little-endian order; BMP files start
    // with "BM", 0x4d42, and keep the bits per pixel in bytes 28 and 29. The minimum of 30 bytes
    // covers the last byte tested.
    bool jpeg = size >= 30 && (b[0] | b[1] << 8) == 0xd8ff;
    bool bmp = size >= 30 && (b[0] | b[1] << 8) == 0x4d42 && (b[28] | b[29] << 8) == 24;
    if (!jpeg && !bmp) {
        error_report("splash file '%s' format not recognized; must be JPEG or 24 bit BMP", path);
        g_free(data);
        g_free(path);
        return;
    }
    g_free(boot_splash_filedata);
    boot_splash_filedata = (uint8_t *)data;
    // The item uses the loaded buffer itself, so it must not be freed here; the static pointer
    // above keeps track of it.
    fw_cfg_add_file(s, jpeg ? "bootsplash.jpg" : "bootsplash.bmp", data, size);
    g_free(path);
}

// Rebuilds the two boot files on each machine reset, so that the firmware sees the boot order as
// it is now. The first run adds the files and frees null; later runs free the buffer of the run
// before.
static void fw_cfg_machine_reset(void *opaque)
{
    FWCfgDevice *s = (FWCfgDevice *)opaque;
    size_t len = 0;
    char *buf = get_boot_devices_list(&len);
    g_free(fw_cfg_modify_file(s, "bootorder", buf, len));
    buf = get_boot_devices_lchs_list(&len);
    g_free(fw_cfg_modify_file(s, "bios-geometry", buf, len));
}

// The notifier is embedded in the device, so subtracting its offset gives the device back.
// Registering the reset handler is put off until machine setup is done.
static void fw_cfg_machine_ready(Notifier *n, void *data)
{
    FWCfgDevice *s = (FWCfgDevice *)((char *)n - offsetof(FWCfgDevice, machine_ready));
    yavo_register_reset(fw_cfg_machine_reset, s);
}

// ---------------------------------------------------------------------------
// Device

static void fw_cfg_reset(DeviceState *d)
{
    // After a reset the guest finds the signature selected at offset 0, as if it had chosen that
    // key itself.
    fw_cfg_select(FW_CFG(d), FW_CFG_SIGNATURE, NULL);
}

static bool fw_cfg_common_realize(DeviceState *dev, Error **errp)
{
    FWCfgDevice *s = FW_CFG(dev);
    // The lookup gives null when the type matches more than one object. The device must therefore
    // be in the object tree before realize, as fw_cfg_init1 arranges, or even a single one would
    // be refused.
    if (!fw_cfg_find()) {
        error_setg(errp, "at most one %s device is permitted", TYPE_FW_CFG);
        return false;
    }
    uint32_t *sig = le_copy((uint32_t)FW_CFG_SIGNATURE_VALUE);
    fw_cfg_add_bytes(s, FW_CFG_SIGNATURE, sig, 4);
    // Points at the global UUID, so the guest reads its value at that moment. It is not heap
    // memory and must not be replaced through a modify function that frees.
    fw_cfg_add_bytes(s, FW_CFG_UUID, &yavo_uuid, 16);
    MachineState *ms = current_machine;
    // Without a machine the flag comes out as 1, no graphics.
    fw_cfg_add_i16(s, FW_CFG_NOGRAPHIC, (uint16_t)!(ms && ms->graphics));
    BootConfiguration *boot = ms ? ms->boot_config : NULL;
    fw_cfg_add_i16(s, FW_CFG_BOOT_MENU, (uint16_t)(boot && boot->has_menu && boot->menu));
    fw_cfg_bootsplash(s);
    fw_cfg_reboot(s);
    // The DMA bit in the ID item tells the guest whether the DMA register exists, so it has to
    // agree with the regions set up in realize.
    fw_cfg_add_i32(s, FW_CFG_ID,
                   FW_CFG_VERSION | (s->dma_enabled ? FW_CFG_VERSION_DMA : 0));
    s->machine_ready.notify = fw_cfg_machine_ready;
    // Links a member of the device into a global list, which fw_cfg_finalize has to undo. Done
    // last, so a set notify pointer also shows that realize got this far.
    yavo_add_machine_init_done_notifier(&s->machine_ready);
    return true;
}

// Checks the slot property and creates both entry tables, zeroed, so an unused key reads as an
// item without data. Each realize function calls it first because the common part already adds
// items.
static bool fw_cfg_file_slots_allocate(FWCfgDevice *s, Error **errp)
{
    if (fw_cfg_file_slots(s) < FW_CFG_FILE_SLOTS_MIN) {
        error_setg(errp, "\"file_slots\" must be at least 0x%x", FW_CFG_FILE_SLOTS_MIN);
        return false;
    }
    if (fw_cfg_file_slots(s) > FW_CFG_FILE_SLOTS_MAX) {
        error_setg(errp, "\"file_slots\" must not exceed 0x%x", FW_CFG_FILE_SLOTS_MAX);
        return false;
    }
    s->entries[0] = g_new0(FWCfgEntry, fw_cfg_max_entry(s));
    s->entries[1] = g_new0(FWCfgEntry, fw_cfg_max_entry(s));
    return true;
}

// Sets up the regions without placing them; fw_cfg_init_io_dma maps them into port space after
// realize.
static void fw_cfg_io_realize(DeviceState *dev, Error **errp)
{
    FWCfgIoState *io = FW_CFG_IO(dev);
    FWCfgDevice *s = &io->parent_obj;
    if (!fw_cfg_file_slots_allocate(s, errp)) {
        return;
    }
    memory_region_init_io(&io->comb_iomem, OBJECT(dev), &fw_cfg_comb_mem_ops, s, "fwcfg", 2);
    if (s->dma_enabled) {
        memory_region_init_io(&io->dma_iomem, OBJECT(dev), &fw_cfg_dma_mem_ops, s, "fwcfg.dma",
                              sizeof(uint64_t));
    }
    fw_cfg_common_realize(dev, errp);
}

static void fw_cfg_mem_realize(DeviceState *dev, Error **errp)
{
    FWCfgMemState *m = FW_CFG_MEM(dev);
    FWCfgDevice *s = &m->parent_obj;
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);
    if (!fw_cfg_file_slots_allocate(s, errp)) {
        return;
    }
    memory_region_init_io(&m->ctl_iomem, OBJECT(dev), &fw_cfg_ctl_mem_ops, s, "fwcfg.ctl", 2);
    // The order of these registrations defines the indexes used when mapping: 0 selector, 1 data,
    // 2 DMA.
    sysbus_init_mmio(sbd, &m->ctl_iomem);
    const MemoryRegionAccessOps *data_ops = &fw_cfg_data_mem_ops;
    uint64_t data_size = 1;
    // A width from 2 to 8 needs its own access table. It lives in the device because the region
    // refers to it after this function returns. Width 8 gives an 8-byte region that takes reads of
    // 1 to 8 bytes; the property default lies outside the range and leaves the register one byte
    // wide.
    if (m->data_width > 1 && m->data_width <= 8) {
        m->wide_data_ops = fw_cfg_data_mem_ops;
        m->wide_data_ops.valid.max_size = m->data_width;
        m->wide_data_ops.impl.max_size = m->data_width;
        data_ops = &m->wide_data_ops;
        data_size = m->data_width;
    }
    memory_region_init_io(&m->data_iomem, OBJECT(dev), data_ops, s, "fwcfg.data", data_size);
    sysbus_init_mmio(sbd, &m->data_iomem);
    // With DMA off, region index 2 does not exist, so the creation helper maps it under the same
    // condition.
    if (s->dma_enabled) {
        memory_region_init_io(&m->dma_iomem, OBJECT(dev), &fw_cfg_dma_mem_ops, s, "fwcfg.dma",
                              sizeof(uint64_t));
        sysbus_init_mmio(sbd, &m->dma_iomem);
    }
    fw_cfg_common_realize(dev, errp);
}

static void fw_cfg_finalize(Object *obj)
{
    FWCfgDevice *s = FW_CFG(obj);
    // The pointer is set near the end of realize, so a device that failed earlier skips this. The
    // notifier is embedded in the object and must leave the list before the memory goes away.
    if (s->machine_ready.notify) {
        yavo_remove_machine_init_done_notifier(&s->machine_ready);
        yavo_unregister_reset(fw_cfg_machine_reset, s);
    }
    for (int arch = 0; arch < 2; arch++) {
        g_free(s->entries[arch]);
        s->entries[arch] = NULL;
    }
}

// ---------------------------------------------------------------------------
// Saved state

static bool is_version_1(void *opaque, int version_id)
{
    return version_id == 1;
}

// Finishes loading: a version 1 stream filled the 16-bit legacy field, which is widened here. The
// offset needs no limit, because the read paths compare it with the item's length.
static int fw_cfg_post_load(void *opaque, int version_id)
{
    FWCfgDevice *s = (FWCfgDevice *)opaque;
    if (version_id == 1) {
        s->cur_offset = s->legacy_offset;
    }
    // A guest-supplied key must still name an item of this device.
    if (s->cur_entry != FW_CFG_INVALID && !key_valid(s, s->cur_entry)) {
        return -EINVAL;
    }
    return 0;
}

// Ties the subsection to the DMA interface. What it carries is a descriptor address of which the
// guest may have written just the high half.
static bool fw_cfg_dma_needed(void *opaque)
{
    return ((FWCfgDevice *)opaque)->dma_enabled;
}

// Sends the sizes only if restoring is enabled and at least one is not a whole number of pages.
// With 4096-byte pages, sizes of 131072, 4096 and 36 are sent because of the 36; without that last
// one the subsection would be left out.
static bool fw_cfg_acpi_mr_needed(void *opaque)
{
    FWCfgDevice *s = (FWCfgDevice *)opaque;
    uint64_t page = (uint64_t)getpagesize();
    return s->acpi_mr_restore &&
           (s->table_mr_size % page || s->linker_mr_size % page || s->rsdp_mr_size % page);
}

// Resizes the RAM region behind an item to the size in the stream. An item without data, or whose
// buffer is not in a RAM region, counts as success because there is nothing to resize.
static bool fw_cfg_update_mr(FWCfgDevice *s, uint16_t key, size_t size)
{
    FWCfgEntry *e = entry_of(s, key);
    ram_addr_t offset;
    MemoryRegion *mr = e->data ? memory_region_from_host(e->data, &offset) : NULL;
    if (!mr || !mr->ram) {
        return true;
    }
    // The size comes from the stream: one the region cannot take fails the
    // load instead of the process.
    Error *err = NULL;
    memory_region_ram_resize(mr, size, &err);
    if (err) {
        error_report_err(err);
        return false;
    }
    return true;
}

static int fw_cfg_acpi_mr_post_load(void *opaque, int version_id)
{
    FWCfgDevice *s = (FWCfgDevice *)opaque;
    if (!s->files) {
        return 0;
    }
    uint32_t count = __builtin_bswap32(s->files->count);
    // Finds the files by name, since their keys depend on the sort order. The slot count is a
    // second bound beside the directory's own count.
    for (uint32_t i = 0; i < count && i < fw_cfg_file_slots(s); i++) {
        const char *name = s->files->f[i].name;
        uint16_t key = (uint16_t)(FW_CFG_FILE_FIRST + i);
        bool ok = true;
        if (!strcmp(name, "etc/acpi/tables")) {
            ok = fw_cfg_update_mr(s, key, s->table_mr_size);
        } else if (!strcmp(name, "etc/table-loader")) {
            ok = fw_cfg_update_mr(s, key, s->linker_mr_size);
        } else if (!strcmp(name, "etc/acpi/rsdp")) {
            ok = fw_cfg_update_mr(s, key, s->rsdp_mr_size);
        }
        if (!ok) {
            return -EINVAL;
        }
    }
    return 0;
}

// The size is written by hand and must equal the member's width, as nothing here checks it. The
// last two arguments limit an entry to certain stream versions.
#define FIELD(_name, _field, _size, _type, _version, _exists)                  \
    {_name, offsetof(FWCfgDevice, _field), _size, 0, 0, 0, 0, &_type, VMS_SCALAR, nullptr, _version, 0, _exists}
#define FIELDS_END {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr}

static const SavedStateField fw_cfg_dma_fields[] = {
    FIELD("dma_addr", dma_addr, 8, vmstate_info_uint64, 0, nullptr),
    FIELDS_END,
};

static const SavedStateDescription vmstate_fw_cfg_dma = {
    .name = "fw_cfg/dma",
    .needed = fw_cfg_dma_needed,
    .fields = fw_cfg_dma_fields,
};

static const SavedStateField fw_cfg_acpi_mr_fields[] = {
    FIELD("table_mr_size", table_mr_size, 8, vmstate_info_uint64, 0, nullptr),
    FIELD("linker_mr_size", linker_mr_size, 8, vmstate_info_uint64, 0, nullptr),
    FIELD("rsdp_mr_size", rsdp_mr_size, 8, vmstate_info_uint64, 0, nullptr),
    FIELDS_END,
};

static const SavedStateDescription vmstate_fw_cfg_acpi_mr = {
    .name = "fw_cfg/acpi_mr",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = fw_cfg_acpi_mr_post_load,
    .needed = fw_cfg_acpi_mr_needed,
    .fields = fw_cfg_acpi_mr_fields,
};

static const SavedStateDescription *const fw_cfg_subsections[] = {
    &vmstate_fw_cfg_dma,
    &vmstate_fw_cfg_acpi_mr,
    nullptr,
};

// Both offset entries share a name but cover different versions: version 1 loads two bytes into
// legacy_offset, version 2 loads four bytes into cur_offset. The order is the stream layout and
// must not change within a version.
static const SavedStateField fw_cfg_fields[] = {
    FIELD("cur_entry", cur_entry, 2, vmstate_info_uint16, 0, nullptr),
    FIELD("cur_offset", legacy_offset, 2, vmstate_info_uint16, 0, is_version_1),
    FIELD("cur_offset", cur_offset, 4, vmstate_info_uint32, 2, nullptr),
    FIELDS_END,
};

const SavedStateDescription vmstate_fw_cfg = {
    .name = "fw_cfg",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = fw_cfg_post_load,
    .fields = fw_cfg_fields,
    .subsections = fw_cfg_subsections,
};

// ---------------------------------------------------------------------------
// Creation helpers

static void fw_cfg_init1(DeviceState *dev)
{
    FWCfgDevice *s = FW_CFG(dev);
    MachineState *machine = current_machine;
    Object *parent = machine ? OBJECT(machine) : object_resolve_path("/machine", NULL);
    // Has to come before realize, which looks the device up in the tree to make sure it is the
    // only one.
    object_property_add_child(parent, TYPE_FW_CFG, OBJECT(s));
    // A realize error ends the process here, so the creation helpers go on without checking.
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
}

// Creates the port-mapped device. The combined register takes iobase and the port after it, and
// the DMA register starts at iobase + 4: for iobase 0x510 that is 0x514.
FWCfgDevice *fw_cfg_init_io_dma(uint32_t iobase, GuestAddressSpace *dma_as)
{
    assert(dma_as);
    DeviceState *dev = ydev_new(TYPE_FW_CFG_IO);
    fw_cfg_init1(dev);
    FWCfgIoState *ios = FW_CFG_IO(dev);
    FWCfgDevice *s = FW_CFG(dev);
    memory_region_add_subregion(get_system_io(), iobase, &ios->comb_iomem);
    sysbus_init_ioports(SYS_BUS_DEVICE(dev), iobase, 2);
    // The property can turn DMA off even though an address space was passed. dma_as then stays
    // unset, and fw_cfg_dma_transfer returns early without it.
    if (s->dma_enabled) {
        s->dma_as = dma_as;
        s->dma_addr = 0;
        memory_region_add_subregion(get_system_io(), iobase + 4, &ios->dma_iomem);
    }
    return s;
}

static FWCfgDevice *fw_cfg_init_mem_internal(hwaddr ctl_addr, hwaddr data_addr,
                                             uint32_t data_width, hwaddr dma_addr,
                                             GuestAddressSpace *dma_as)
{
    DeviceState *dev = ydev_new(TYPE_FW_CFG_MEM);
    // The width has to be set before realize, which sizes the data region from it.
    object_property_set_uint(OBJECT(dev), "data_width", data_width, &error_abort);
    // DMA needs both a register address and an address space. Without either one it is switched
    // off before realize, so the region is not created and the ID item does not announce it.
    if (!dma_addr || !dma_as) {
        object_property_set_bool(OBJECT(dev), "dma_enabled", false, &error_abort);
    }
    fw_cfg_init1(dev);
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);
    sysbus_mmio_map(sbd, 0, ctl_addr);
    sysbus_mmio_map(sbd, 1, data_addr);
    FWCfgDevice *s = FW_CFG(dev);
    if (s->dma_enabled) {
        s->dma_as = dma_as;
        s->dma_addr = 0;
        sysbus_mmio_map(sbd, 2, dma_addr);
    }
    return s;
}

// Packs the registers into one block: 8 bytes of data at addr, the selector at addr + 8 and DMA at
// addr + 16. For 0x1000 these are 0x1000, 0x1008 and 0x1010.
FWCfgDevice *fw_cfg_init_mem_dma(hwaddr addr, GuestAddressSpace *dma_as)
{
    assert(dma_as);
    return fw_cfg_init_mem_internal(addr + 8, addr, 8, addr + 16, dma_as);
}

FWCfgDevice *fw_cfg_init_mem_nodma(hwaddr ctl_addr, hwaddr data_addr, uint32_t data_width)
{
    return fw_cfg_init_mem_internal(ctl_addr, data_addr, data_width, 0, NULL);
}

// Searches the whole object tree by type, so no global pointer is needed. The answer is null both
// with no device and with more than one.
FWCfgDevice *fw_cfg_find(void)
{
    return (FWCfgDevice *)object_resolve_path_type("", TYPE_FW_CFG, NULL);
}

bool fw_cfg_dma_enabled(void *opaque)
{
    return ((FWCfgDevice *)opaque)->dma_enabled;
}

// Publishes a file as two items, its size as a 32-bit number and its bytes. Without an image name
// neither key is filled; a file that cannot be read ends the process.
void load_image_to_fw_cfg(FWCfgDevice *fw_cfg, uint16_t size_key, uint16_t data_key,
                          const char *image_name, bool try_decompress)
{
    if (!image_name) {
        return;
    }
    uint8_t *data = NULL;
    ssize_t size = -1;
    if (try_decompress) {
        size = load_image_gzipped_buffer(image_name, LOAD_IMAGE_MAX_GUNZIP_BYTES, &data);
    }
    // A negative size means that decompression was not asked for or did not work out, so the file
    // is taken as it is. In both cases the loaded buffer passes to the data item and is not freed
    // here.
    if (size < 0) {
        gchar *contents = NULL;
        gsize length = 0;
        if (!g_file_get_contents(image_name, &contents, &length, NULL)) {
            error_report("failed to load \"%s\"", image_name);
            exit(1);
        }
        data = (uint8_t *)contents;
        size = (ssize_t)length;
    }
    fw_cfg_add_i32(fw_cfg, size_key, (uint32_t)size);
    fw_cfg_add_bytes(fw_cfg, data_key, data, (size_t)size);
}

void load_image_to_fw_cfg_file(FWCfgDevice *fw_cfg, const char *filename, const char *path)
{
    if (!path) {
        return;
    }
    GError *gerr = NULL;
    // The mapping is not writable, which agrees with fw_cfg_add_file making a read-only item. An
    // empty file gives a null pointer and length 0, so it is listed but has no data.
    GMappedFile *mapped = g_mapped_file_new(path, FALSE, &gerr);
    if (!mapped) {
        error_report("yavo: error reading %s: %s", path, gerr->message);
        exit(1);
    }
    // The mapping stays for the life of the process, like the item.
    fw_cfg_add_file(fw_cfg, filename, g_mapped_file_get_contents(mapped),
                    g_mapped_file_get_length(mapped));
}

// ---------------------------------------------------------------------------
// Hooks of the ROM loader

static void rom_fw_cfg_add_file(void *fw_cfg, const char *filename, void *data, size_t len,
                                void (*select_cb)(void *opaque), void *cb_opaque, bool read_only)
{
    // Passes no write callback: with read_only false the guest can change the bytes, but the
    // loader is not told.
    fw_cfg_add_file_callback((FWCfgDevice *)fw_cfg, filename, select_cb, NULL, cb_opaque, data,
                             len, read_only);
}

static void rom_fw_cfg_modify_file(void *fw_cfg, const char *filename, void *data, size_t len)
{
    // The old data belongs to the ROM's RAM region: nothing to free.
    fw_cfg_modify_file((FWCfgDevice *)fw_cfg, filename, data, len);
}

// ---------------------------------------------------------------------------
// Types

static const DeviceProperty fw_cfg_props[] = {
    DEFINE_PROP_BOOL("acpi-mr-restore", FWCfgDevice, acpi_mr_restore, true),
};

// The fields belong to the base type, but each concrete type lists the properties itself, so a new
// variant has to repeat them to make them settable.
static const DeviceProperty fw_cfg_io_props[] = {
    DEFINE_PROP_BOOL("dma_enabled", FWCfgDevice, dma_enabled, true),
    DEFINE_PROP_UINT16("x-file-slots", FWCfgDevice, file_slots, FW_CFG_FILE_SLOTS_DFLT),
};

// The default width is no usable size; it falls through the range test in fw_cfg_mem_realize and
// gives a byte-wide data register.
static const DeviceProperty fw_cfg_mem_props[] = {
    DEFINE_PROP_UINT32("data_width", FWCfgMemState, data_width, 0xffffffffu),
    DEFINE_PROP_BOOL("dma_enabled", FWCfgDevice, dma_enabled, true),
    DEFINE_PROP_UINT16("x-file-slots", FWCfgDevice, file_slots, FW_CFG_FILE_SLOTS_DFLT),
};

// Reset, saved state and the ACPI property sit on the abstract base, so both variants share them;
// realize is left to the variants.
static void fw_cfg_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, fw_cfg_reset);
    dc->vmsd = &vmstate_fw_cfg;
    device_class_set_props(dc, fw_cfg_props);
}

static void fw_cfg_io_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = fw_cfg_io_realize;
    device_class_set_props(dc, fw_cfg_io_props);
}

static void fw_cfg_mem_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = fw_cfg_mem_realize;
    device_class_set_props(dc, fw_cfg_mem_props);
}

// The two concrete types inherit the finalizer, which frees what their realize functions
// allocated. The generator interface has a class but no instance state.
static const TypeDescriptor fw_cfg_types[] = {
    {.name = TYPE_FW_CFG,
     .parent = TYPE_SYS_BUS_DEVICE,
     .instance_size = sizeof(FWCfgDevice),
     .instance_finalize = fw_cfg_finalize,
     .abstract = true,
     .class_init = fw_cfg_class_init},
    {.name = TYPE_FW_CFG_IO,
     .parent = TYPE_FW_CFG,
     .instance_size = sizeof(FWCfgIoState),
     .class_init = fw_cfg_io_class_init},
    {.name = TYPE_FW_CFG_MEM,
     .parent = TYPE_FW_CFG,
     .instance_size = sizeof(FWCfgMemState),
     .class_init = fw_cfg_mem_class_init},
    {.name = TYPE_FW_CFG_DATA_GENERATOR_INTERFACE,
     .parent = TYPE_INTERFACE,
     .class_size = sizeof(FWCfgDataGeneratorClass)},
};

static void fw_cfg_register_types(void)
{
    for (const TypeDescriptor &t : fw_cfg_types) {
        type_register_static(&t);
    }
    // The ROM loader reaches this device through function pointers. They are installed together
    // with the types, before a device can exist.
    rom_hooks.fw_cfg_add_file = rom_fw_cfg_add_file;
    rom_hooks.fw_cfg_modify_file = rom_fw_cfg_modify_file;
}

type_init(fw_cfg_register_types)

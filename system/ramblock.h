// RAM blocks and dirty memory bitmaps.
//
// Every RAM, ROM and ROM-device region is backed by one RAMBlock: anonymous
// host memory (mmap with MAP_NORESERVE) with a place in the RAM address
// space, a private numbering of all guest RAM that the dirty bitmaps and
// migration use. Blocks are kept largest first; their offsets are aligned to
// 32 target pages so that every block's dirty bits start on a bitmap word.
#pragma once

#include <stdint.h>

#include "system/memory.h"

#define RAM_PREALLOC (1u << 0)
#define RAM_RESIZEABLE (1u << 2)
#define RAM_UF_ZEROPAGE (1u << 3)
#define RAM_MIGRATABLE (1u << 4)
#define RAM_PMEM (1u << 5)
#define RAM_PROTECTED (1u << 8)
#define RAM_NAMED_FILE (1u << 9)

typedef void (*RamResizedFn)(const char *idstr, uint64_t new_size, void *host);

struct RAMBlock {
    RcuHead rcu;
    MemoryRegion *mr;
    uint8_t *host;
    ram_addr_t offset;
    ram_addr_t used_length;
    ram_addr_t max_length;
    RamResizedFn resized;
    uint32_t flags;
    char idstr[256];
    RAMBlock *next;  // link in ram_list, largest first
    int fd;
    uint64_t fd_offset;
    int guest_memfd;
    size_t page_size;
};

RAMBlock *yavo_ram_alloc(ram_addr_t size, uint32_t ram_flags, MemoryRegion *mr, Error **errp);
RAMBlock *yavo_ram_alloc_from_ptr(ram_addr_t size, void *host, MemoryRegion *mr, Error **errp);
RAMBlock *yavo_ram_alloc_resizeable(ram_addr_t size, ram_addr_t max_size, RamResizedFn resized,
                                    MemoryRegion *mr, Error **errp);
RAMBlock *yavo_ram_alloc_internal(ram_addr_t size, ram_addr_t max_size, RamResizedFn resized,
                                  void *host, uint32_t ram_flags, MemoryRegion *mr, Error **errp);
void yavo_ram_free(RAMBlock *block);

void yavo_ram_set_idstr(RAMBlock *block, const char *name, const char *device_path);
void yavo_ram_unset_idstr(RAMBlock *block);

RAMBlock *yavo_get_ram_block(ram_addr_t addr);
void *yavo_ram_ptr_length(RAMBlock *block, ram_addr_t addr, hwaddr *size, bool lock);
void *yavo_map_ram_ptr(RAMBlock *block, ram_addr_t addr);
RAMBlock *yavo_ram_block_from_host(void *ptr, bool round_offset, ram_addr_t *offset);
ram_addr_t yavo_ram_addr_from_host(void *ptr);
ram_addr_t yavo_ram_addr_from_host_nofail(void *ptr);
RAMBlock *yavo_ram_block_by_name(const char *name);
ram_addr_t yavo_ram_block_host_offset(RAMBlock *rb, void *host);
typedef int (*RAMBlockIterFunc)(RAMBlock *rb, void *opaque);
int yavo_ram_foreach_block(RAMBlockIterFunc func, void *opaque);

static inline const char *yavo_ram_get_idstr(RAMBlock *rb) { return rb->idstr; }
static inline void *yavo_ram_get_host_addr(RAMBlock *rb) { return rb->host; }
static inline ram_addr_t yavo_ram_get_offset(RAMBlock *rb) { return rb->offset; }
static inline int yavo_ram_get_fd(RAMBlock *rb) { return rb->fd; }
static inline uint64_t yavo_ram_get_fd_offset(RAMBlock *rb) { return rb->fd_offset; }
static inline ram_addr_t yavo_ram_get_used_length(RAMBlock *rb) { return rb->used_length; }
static inline ram_addr_t yavo_ram_get_max_length(RAMBlock *rb) { return rb->max_length; }
static inline size_t yavo_ram_pagesize(RAMBlock *rb) { return rb->page_size; }
static inline bool yavo_ram_is_shared(RAMBlock *rb) { return rb->flags & RAM_SHARED; }
static inline bool yavo_ram_is_noreserve(RAMBlock *rb) { return rb->flags & RAM_NORESERVE; }
static inline bool yavo_ram_is_uf_zeroable(RAMBlock *rb) { return rb->flags & RAM_UF_ZEROPAGE; }
static inline bool yavo_ram_is_migratable(RAMBlock *rb) { return rb->flags & RAM_MIGRATABLE; }
static inline bool yavo_ram_is_named_file(RAMBlock *rb) { return rb->flags & RAM_NAMED_FILE; }
static inline bool ram_block_is_pmem(RAMBlock *rb) { return rb->flags & RAM_PMEM; }
static inline void yavo_ram_set_uf_zeroable(RAMBlock *rb) { rb->flags |= RAM_UF_ZEROPAGE; }
static inline void yavo_ram_set_migratable(RAMBlock *rb) { rb->flags |= RAM_MIGRATABLE; }
static inline void yavo_ram_unset_migratable(RAMBlock *rb) { rb->flags &= ~RAM_MIGRATABLE; }
static inline bool offset_in_ramblock(RAMBlock *b, ram_addr_t offset)
{
    return b && b->host && offset < b->used_length;
}

int yavo_ram_resize(RAMBlock *block, ram_addr_t newsize, Error **errp);
size_t yavo_ram_pagesize_largest(void);
void yavo_ram_msync(RAMBlock *block, ram_addr_t start, ram_addr_t length);
// The text table of the RAM blocks ("info ramblock").
GString *ram_block_format(void);

int ram_block_discard_range(RAMBlock *rb, uint64_t start, size_t length);
int ram_block_discard_guest_memfd_range(RAMBlock *rb, uint64_t start, size_t length);
int ram_block_discard_disable(bool state);
int ram_block_uncoordinated_discard_disable(bool state);
int ram_block_discard_require(bool state);
int ram_block_coordinated_discard_require(bool state);
bool ram_block_discard_is_disabled(void);
bool ram_block_discard_is_required(void);

int ram_block_rebind(Error **errp);

void yavo_mutex_lock_ramlist(void);
void yavo_mutex_unlock_ramlist(void);
uint32_t yavo_ram_list_version(void);

// ---------------------------------------------------------------------------
// Dirty bitmaps: one bit per target page of the RAM address space for each
// client (display 0, code 1, migration 2), in 32-bit words cut into blocks of
// 2^21 pages. Bits are set and cleared atomically from any thread.

#define DIRTY_MEMORY_BLOCK_SIZE (1u << 21)
#define DIRTY_CLIENTS_ALL 7u
#define DIRTY_CLIENTS_NOCODE (DIRTY_CLIENTS_ALL & ~(1u << DIRTY_MEMORY_CODE))

struct DirtySnapshot {
    ram_addr_t start;
    ram_addr_t end;
    uint32_t dirty[];
};

extern uint64_t total_dirty_pages;

bool physical_memory_get_dirty_flag(ram_addr_t addr, unsigned client);
bool physical_memory_is_clean(ram_addr_t addr);
uint8_t physical_memory_range_includes_clean(ram_addr_t start, ram_addr_t length, uint8_t mask);
// physical_memory_range_includes_clean for the one page holding ADDR: a
// bit test per client, for a caller inside an RCU read section.
uint8_t physical_memory_page_includes_clean(ram_addr_t addr, uint8_t mask);
void physical_memory_set_dirty_flag(ram_addr_t addr, unsigned client);
void physical_memory_set_dirty_range(ram_addr_t start, ram_addr_t length, uint8_t mask);
uint64_t physical_memory_test_and_clear_dirty(ram_addr_t start, ram_addr_t length,
                                              unsigned client, unsigned long *bmap);
DirtySnapshot *physical_memory_snapshot_and_clear_dirty(MemoryRegion *mr, hwaddr offset,
                                                        hwaddr length, unsigned client);
bool physical_memory_snapshot_get_dirty(DirtySnapshot *snap, ram_addr_t start,
                                        ram_addr_t length);
uint64_t physical_memory_set_dirty_lebitmap(const uint32_t *bitmap, ram_addr_t start,
                                            ram_addr_t pages);
void physical_memory_dirty_bits_cleared(ram_addr_t start, ram_addr_t length);
void memory_region_flush_rom_device(MemoryRegion *mr, hwaddr addr, hwaddr size);

// Grows the bitmaps to cover `end` bytes of RAM address space (ram_list lock held).
void dirty_memory_extend(ram_addr_t new_ram_size);

// Hooks the translated-code cache installs (null until it exists).
extern void (*memory_tb_invalidate_hook)(ram_addr_t start, ram_addr_t last);
extern void (*memory_tlb_reset_dirty_hook)(ram_addr_t start, ram_addr_t length);

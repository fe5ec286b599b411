// Guest RAM in the saved-state stream: the live section "ram" (instance 0,
// version 4). Pages travel as records introduced by a 64-bit page address
// word whose low 12 bits are the record flags.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct YAVOFile YAVOFile;
typedef struct RAMBlock RAMBlock;

#define RAM_REC_ZERO 0x002
#define RAM_REC_MEM_SIZE 0x004
#define RAM_REC_PAGE 0x008
#define RAM_REC_EOS 0x010
#define RAM_REC_CONTINUE 0x020
#define RAM_REC_XBZRLE 0x040
#define RAM_REC_HOOK 0x080
#define RAM_REC_MULTIFD_FLUSH 0x200

#define RAM_SAVE_PAGE_SIZE 4096
#define RAM_SAVE_PAGE_BITS 12


typedef struct XBZRLECacheStats XBZRLECacheStats;  // generated record
extern XBZRLECacheStats xbzrle_counters;

// Registers the "ram" section; called once at start-up.
void ram_mig_init(void);
void ram_mig_exit(void);

// Synchronises the dirty bitmaps into the migration's (the throttle's
// dirty-sync timer calls it when an iteration takes long).
void ram_bitmap_sync_precopy(void);
// Bytes still dirty in the migration bitmaps after the last synchronisation.
uint64_t ram_bytes_remaining(void);
// Bytes of guest RAM in migratable blocks.
uint64_t ram_bytes_total(void);

int ram_load(YAVOFile *f, void *opaque, int version_id);
// Destination: the pages of the postcopy preempt channel, up to its end
// marker.
int ram_load_preempt(YAVOFile *f);

typedef struct Error Error;
// Postcopy on the source. A page request of the destination (no id: the
// block of the previous request); the pages go out before the scan.
int ram_save_queue_pages(const char *id, uint64_t start, uint64_t len, Error **errp);
// The postcopy preempt channel (none: closed); requested pages go there.
void ram_set_preempt_file(YAVOFile *f);
// At the switch: every still dirty range of every block, as discards.
void ram_postcopy_send_discard_bitmap(YAVOFile *f);
// Gives a range of a RAM block back to the host (the pages read as zero
// afterwards where the host allows it); 0 or negative.
int ram_discard_range(const char *id, uint64_t start, size_t length);
// With release-ram at the switch to postcopy: the RAM already sent.
void ram_postcopy_migrated_memory_release(void);
// Resuming a paused postcopy: asks for every block's received bitmap and
// waits (WAIT returns false on error) until all were reloaded.
int ram_resume_prepare(YAVOFile *f, bool (*wait)(void *opaque), void *opaque);
// A received bitmap from the return path: pages not received become dirty.
bool ram_dirty_bitmap_reload(YAVOFile *rp, const char *id, Error **errp);
void ram_handle_zero(void *host, uint64_t size);
// Destination: whether the page at OFFSET of the block was loaded; the
// received bitmap of the block as the return path carries it (bit n of
// byte n / 8 for page n, SIZE bytes, a multiple of 8).
bool ram_received_test(RAMBlock *rb, uint64_t offset);
// Background snapshots: the kernel write-protects anonymous memory; all
// guest RAM is such memory; protection of every page until it is saved
// (the thread "mig/snapshot/wp" queues the pages written meanwhile).
bool ram_write_tracking_available(void);
bool ram_write_tracking_compatible(void);
int ram_write_tracking_start(Error **errp);
void ram_write_tracking_stop(void);
uint8_t *ram_recv_bitmap_bytes(RAMBlock *rb, uint64_t *size);

typedef struct MemoryRegion MemoryRegion;
typedef struct DeviceState DeviceState;

// Registers a RAM region for migration: its block is named after the owner
// device's path (none: a global name) and the region's name, and marked
// migratable. Unregistering clears both.
void vmstate_register_ram(MemoryRegion *mr, DeviceState *owner);
void vmstate_register_ram_global(MemoryRegion *mr);
void vmstate_unregister_ram(MemoryRegion *mr, DeviceState *owner);

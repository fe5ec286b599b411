// Guest RAM of the system address space mapped into a hypervisor partition.
#include "target/i386/whpx-memory.h"

#include <stdlib.h>
#include <unistd.h>

#include "accel/accel.h"
#include "target/i386/whpx-platform.h"
#include "util/bql.h"
#include "util/error.h"

// Slot changes wait until no vCPU runs (the big lock holder kicks them out
// of their runs) and keep new runs out until the update is committed.
static void whpx_slots_changing(WhpxMemoryListener *l)
{
    if (!l->inhibiting && bql_locked()) {
        accel_ioctl_inhibit_begin();
        l->inhibiting = true;
    }
}

WhpxSlotAction whpx_slot_for_section(const MemoryRegionSlice *s, bool added, uint64_t page)
{
    MemoryRegion *mr = s->mr;
    uint64_t start = s->offset_within_address_space;
    uint64_t size = int128_get64(s->size);
    bool writable = !s->readonly && !mr->rom_device;
    if (!memory_region_is_ram(mr)) {
        // Device memory stays unmapped so that accesses exit to us; a ROM
        // device is mapped only while it reads directly (ROMD mode).
        if (!mr->rom_device) {
            return writable ? WHPX_SLOT_NONE : WHPX_SLOT_UNMAP;
        }
        if (!memory_region_is_romd(mr)) {
            return WHPX_SLOT_UNMAP;
        }
    }
    if (!added || (size & (page - 1)) || (start & (page - 1))) {
        return WHPX_SLOT_UNMAP;
    }
    return writable ? WHPX_SLOT_READ_WRITE : WHPX_SLOT_READ_ONLY;
}

static void whpx_process_section(WhpxMemoryListener *l, MemoryRegionSlice *s, bool add)
{
    MemoryRegion *mr = s->mr;
    if ((uint64_t)(s->size >> 64)) {
        error_report("KVM: section larger than the 64-bit space");
        abort();
    }
    uint64_t start = s->offset_within_address_space;
    uint64_t size = int128_get64(s->size);
    WhpxSlotAction action = whpx_slot_for_section(s, add, (uint64_t)getpagesize());
    if (action == WHPX_SLOT_NONE) {
        return;
    }
    bool writable = action == WHPX_SLOT_READ_WRITE;

    if (action == WHPX_SLOT_UNMAP) {
        whpx_slots_changing(l);
        WhvStatus st = whv_unmap_gpa_range(l->partition, start, size);
        // A range that was never mapped (unaligned, or device memory) is
        // already in the state we want.
        if (whv_failed(st) && st != WHV_E_NOT_FOUND) {
            error_report("KVM: failed to unmap GPA range 0x%llx+0x%llx (status 0x%x)", (unsigned long long)start,
                         (unsigned long long)size, (unsigned)st);
            abort();
        }
        return;
    }
    void *host = (uint8_t *)memory_region_get_ram_ptr(mr) + s->offset_within_region;
    whpx_slots_changing(l);
    unsigned flags = WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagExecute;
    if (writable) flags |= WhvMapGpaRangeFlagWrite;
    WhvStatus st = whv_map_gpa_range(l->partition, host, start, size, flags);
    if (whv_failed(st)) {
        error_report("KVM: failed to map GPA range 0x%llx+0x%llx (status 0x%x)", (unsigned long long)start,
                     (unsigned long long)size, (unsigned)st);
        abort();
    }
}

static WhpxMemoryListener *of(MemoryTopologyListener *ml)
{
    return (WhpxMemoryListener *)((char *)ml - offsetof(WhpxMemoryListener, listener));
}

static void whpx_region_add(MemoryTopologyListener *ml, MemoryRegionSlice *s)
{
    memory_region_ref(s->mr);
    whpx_process_section(of(ml), s, true);
}

static void whpx_region_del(MemoryTopologyListener *ml, MemoryRegionSlice *s)
{
    whpx_process_section(of(ml), s, false);
    memory_region_unref(s->mr);
}

static void whpx_commit(MemoryTopologyListener *ml)
{
    WhpxMemoryListener *l = of(ml);
    if (l->inhibiting) {
        l->inhibiting = false;
        accel_ioctl_inhibit_end();
    }
}

// With dirty rings, the processors publish the pages they write while
// the guest's memory is dirty-logged.
static bool whpx_log_global_start(MemoryTopologyListener *ml, Error **errp)
{
    WhpxMemoryListener *l = of(ml);
    if (!whv_dirty_ring_entries(l->partition)) return true;
    WhvStatus st = whv_set_dirty_tracking(l->partition, true);
    if (whv_failed(st)) {
        error_setg(errp, "KVM: failed to start dirty tracking (status 0x%x)", (unsigned)st);
        return false;
    }
    return true;
}

static void whpx_log_global_stop(MemoryTopologyListener *ml)
{
    WhpxMemoryListener *l = of(ml);
    if (!whv_dirty_ring_entries(l->partition)) return;
    WhvStatus st = whv_set_dirty_tracking(l->partition, false);
    if (whv_failed(st)) {
        error_report("KVM: failed to stop dirty tracking (status 0x%x)", (unsigned)st);
    }
}

static void whpx_log_sync(MemoryTopologyListener *, MemoryRegionSlice *s)
{
    // The partition keeps no dirty log: everything counts as written.
    if (memory_region_is_ram(s->mr)) {
        memory_region_set_dirty(s->mr, s->offset_within_region, int128_get64(s->size));
    }
}

void whpx_memory_listener_register(WhpxMemoryListener *l, WhvPartition *p)
{
    *l = {};
    l->partition = p;
    l->listener.region_add = whpx_region_add;
    l->listener.region_del = whpx_region_del;
    l->listener.commit = whpx_commit;
    l->listener.log_sync = whpx_log_sync;
    l->listener.log_global_start = whpx_log_global_start;
    l->listener.log_global_stop = whpx_log_global_stop;
    l->listener.priority = 10;
    l->listener.name = "whpx";
    memory_listener_register(&l->listener, &address_space_memory);
}

void whpx_memory_listener_unregister(WhpxMemoryListener *l)
{
    memory_listener_unregister(&l->listener);
}

// The memory-device interface and the machine's device-memory window.
#include "hw/mem/memory-device.h"

#include <glib.h>

#include <algorithm>
#include <vector>

#include "hw/core/machine.h"
#include "hw/core/ydev.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-types-machine.h"

// This engine's accelerators and vhost layer do not limit memory slots.
static const unsigned int kUnlimitedMemslots = ~0u;
// Fewer slots than this in total would leave each device with a single one. The total used here is
// kUnlimitedMemslots, so that comparison does not hold.
static const unsigned int kMemslotsForAutoDecision = 509;
// Budget that automatic decisions draw from. Slots already required by plugged devices count
// against it, and once they reach it a new device is told to use one.
static const unsigned int kMemoryDeviceSlotsSoftLimit = 256;

static void md_trace(const char *event, const MemoryDeviceState *md, uint64_t addr)
{
    // The id may be null, and passing null to %s is undefined, hence the empty string below.
    const char *id = DEVICE(md)->id;
    yavo_log_mask(LOG_TRACE, "%s id=%s addr=0x%llx\n", event, id ? id : "",
                  (unsigned long long)addr);
}

// A failed region lookup counts as not empty, so callers must be ready for their own
// get_memory_region call to fail.
static bool memory_device_is_empty(const MemoryDeviceState *md)
{
    MemoryDeviceClass *mdc = MEMORY_DEVICE_GET_CLASS(md);
    Error *err = NULL;
    MemoryRegion *mr = mdc->get_memory_region((MemoryDeviceState *)md, &err);
    if (err) {
        // Not empty: the error comes back when the region is really needed.
        error_free(err);
        return false;
    }
    return mr == NULL;
}

static unsigned int memory_device_get_memslots(MemoryDeviceState *md)
{
    MemoryDeviceClass *mdc = MEMORY_DEVICE_GET_CLASS(md);
    return mdc->get_memslots ? mdc->get_memslots(md) : 1;
}

// Every realized memory device below the machine, in ascending address order.
static int collect_memory_devices(Object *obj, void *opaque)
{
    auto *list = static_cast<std::vector<MemoryDeviceState *> *>(opaque);
    // Skipping unrealized devices keeps a device that is still being plugged from conflicting with
    // its own address.
    if (object_dynamic_cast(obj, TYPE_MEMORY_DEVICE) && DEVICE(obj)->realized) {
        list->push_back(MEMORY_DEVICE(obj));
    }
    return 0;
}

// Ascending address order is a contract: memory_device_get_free_addr stops early because of it,
// and the query list shows it. Without a current machine the result is empty.
static std::vector<MemoryDeviceState *> memory_devices_sorted(void)
{
    std::vector<MemoryDeviceState *> list;
    if (current_machine) {
        object_child_foreach_recursive(OBJECT(current_machine), collect_memory_devices, &list);
    }
    std::stable_sort(list.begin(), list.end(), [](MemoryDeviceState *a, MemoryDeviceState *b) {
        return MEMORY_DEVICE_GET_CLASS(a)->get_addr(a) < MEMORY_DEVICE_GET_CLASS(b)->get_addr(b);
    });
    return list;
}

// Call once per machine and with a nonzero size, as the asserts demand. The area is allocated
// zeroed, so all usage counters start at 0.
void machine_memory_devices_init(MachineState *ms, MemoryRegion *system_memory, uint64_t base,
                                 uint64_t size)
{
    g_assert(size != 0);
    g_assert(!ms->device_memory);
    DeviceMemoryArea *dm = g_new0(DeviceMemoryArea, 1);
    dm->base = base;
    memory_region_init(&dm->region, OBJECT(ms), "device-memory", size);
    memory_region_add_subregion(system_memory, base, &dm->region);
    ms->device_memory = dm;
}

// Slots promised to plugged devices but not yet taken: required 5 and used 3 give 2. The guard
// returns 0 where the unsigned subtraction would wrap.
unsigned int memory_devices_get_reserved_memslots(void)
{
    DeviceMemoryArea *dm = current_machine ? current_machine->device_memory : NULL;
    if (!dm || dm->used_slots > dm->required_slots) {
        return 0;
    }
    return dm->required_slots - dm->used_slots;
}

bool memory_devices_memslot_auto_decision_active(void)
{
    DeviceMemoryArea *dm = current_machine ? current_machine->device_memory : NULL;
    return dm && dm->auto_decisions != 0;
}

// Gives the device a share of the remaining slot budget in proportion to its size. With no slots
// required, nothing used and 0x60000000 bytes of space, a 0x20000000 byte device gets 256 / 3, cut
// to 85.
static unsigned int memory_device_memslot_decision_limit(MachineState *ms, MemoryRegion *mr)
{
    DeviceMemoryArea *dm = ms->device_memory;
    const uint64_t size = memory_region_size(mr);
    const unsigned int reserved = memory_devices_get_reserved_memslots();
    const unsigned int max = kUnlimitedMemslots;
    const unsigned int free_slots = kUnlimitedMemslots;

    if (max < kMemslotsForAutoDecision || dm->required_slots >= kMemoryDeviceSlotsSoftLimit) {
        return 1;
    }
    uint64_t slots = std::min<uint64_t>(kMemoryDeviceSlotsSoftLimit - dm->required_slots,
                                        free_slots - (uint64_t)reserved);
    if (slots == 0 || free_slots < reserved) {
        return 1;
    }
    const uint64_t space = ms->max_ram_size - ms->ram_size;
    // A device as large as the whole space has nobody to share with, so it may use the full
    // budget.
    if (size == space) {
        return (unsigned int)slots;
    }
    double limit = (double)slots * (double)size / (double)(space - dm->used_size);
    return limit < 1 ? 1 : (unsigned int)limit;
}

static bool memory_device_check_addable(MachineState *ms, MemoryDeviceState *md, MemoryRegion *mr,
                                        Error **errp)
{
    MemoryDeviceClass *mdc = MEMORY_DEVICE_GET_CLASS(md);
    DeviceMemoryArea *dm = ms->device_memory;
    const uint64_t size = memory_region_size(mr);

    // The device must settle its slot count before memory_device_get_memslots is asked for it,
    // here and again when plugging.
    if (mdc->decide_memslots) {
        mdc->decide_memslots(md, memory_device_memslot_decision_limit(ms, mr));
    }
    // The slot checks against the accelerator and vhost layer never fail
    // here: neither limits memory slots.
    (void)memory_device_get_memslots(md);

    const uint64_t space = ms->max_ram_size - ms->ram_size;
    // The first test catches a sum that wraps. The second compares with maxmem minus boot RAM, not
    // with the window's size: 0x30000000 in use plus 0x40000000 exceeds 0x60000000 and is refused.
    if (dm->used_size + size < dm->used_size || dm->used_size + size > space) {
        error_setg(errp, "not enough space, currently 0x%llx in use of total space for memory devices 0x%llx",
                   (unsigned long long)dm->used_size, (unsigned long long)space);
        return false;
    }
    return true;
}

// Compares inclusive last bytes, so a range ending at the top of the address space does not
// overflow and touching ranges do not overlap. Both lengths must be nonzero, or the subtraction
// wraps.
static bool ranges_overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen)
{
    return a <= b + (blen - 1) && b <= a + (alen - 1);
}

// First-fit search, or a check of the one address in hint. Failure returns 0 with errp set. With
// devices at 0x100000000 (size 0x20000000) and 0x140000000, a 0x10000000 byte request without hint
// starts at the base, hits the first, moves to 0x120000000 and stays there. The alignment must not
// be zero, as it is used as a divisor.
static uint64_t memory_device_get_free_addr(MachineState *ms, const uint64_t *hint, uint64_t align,
                                            uint64_t size, Error **errp)
{
    DeviceMemoryArea *dm = ms->device_memory;
    const uint64_t wbase = dm->base;
    const uint64_t wsize = memory_region_size(&dm->region);

    // Only a warning: the search still runs, but rounding the base up loses the space below the
    // first aligned address.
    if (wbase % align) {
        warn_report("the alignment (0x%llx) exceeds the expected maximum alignment, memory will get "
                    "fragmented and not all 'maxmem' might be usable for memory devices.",
                    (unsigned long long)align);
    }

    uint64_t start;
    if (hint) {
        if (*hint % align) {
            error_setg(errp, "address must be aligned to 0x%llx bytes", (unsigned long long)align);
            return 0;
        }
        // The first comparison rejects an end that wraps. The message prints start and size pairs,
        // not start and end.
        if (*hint + size < *hint || *hint < wbase || *hint + size > wbase + wsize) {
            error_setg(errp, "can't add memory device [0x%llx:0x%llx], usable range for memory devices [0x%llx:0x%llx]",
                       (unsigned long long)*hint, (unsigned long long)size,
                       (unsigned long long)wbase, (unsigned long long)wsize);
            return 0;
        }
        start = *hint;
    } else {
        // Rounds the base up by division, which does not need a power of two. The next test
        // catches wrapping in the rounding or in the end address.
        start = (wbase + align - 1) / align * align;
        if (start < wbase || start + size < start) {
            error_setg(errp, "can't add memory device, device too big");
            return 0;
        }
    }
    bool empty = false;

    for (MemoryDeviceState *other : memory_devices_sorted()) {
        if (memory_device_is_empty(other)) {
            continue;
        }
        MemoryDeviceClass *oc = MEMORY_DEVICE_GET_CLASS(other);
        const uint64_t obase = oc->get_addr(other);
        // A device whose region lookup fails was not skipped as empty above, so it ends up here,
        // where error_abort makes the failure fatal.
        const uint64_t osize = memory_device_get_region_size(other, &error_abort);
        if (osize == 0) {
            continue;
        }
        if (ranges_overlap(start, size, obase, osize)) {
            // A requested address is never moved; the first conflict ends the attempt.
            if (hint) {
                const char *id = DEVICE(other)->id;
                error_setg(errp, "address range conflicts with memory device id='%s'",
                           id ? id : "(unnamed)");
                return 0;
            }
            // The sum wraps when the other device ends at the very top of the address space, which
            // leaves no room after it.
            const uint64_t next = obase + osize;
            if (next < obase) {
                empty = true;
                break;
            }
            uint64_t aligned = (next + align - 1) / align * align;
            if (aligned < next || aligned == 0 || aligned + size < aligned) {
                empty = true;
                break;
            }
            // The candidate only moves upwards, so the lower devices already visited need no
            // second look.
            start = aligned;
        } else if (obase > start + (size - 1)) {
            // The candidate ends below this device, and the remaining ones start no lower, so the
            // gap is free.
            break;
        }
    }

    // Skipping past devices may have pushed the candidate beyond the window's end, which is tested
    // only here for the search without hint.
    if (empty || start < wbase || start + size > wbase + wsize) {
        error_setg(errp, "could not find position in guest address space for memory device - memory fragmented due to alignments");
        return 0;
    }
    return start;
}

// Zero means either an empty device or a failed lookup; only errp tells them apart.
uint64_t memory_device_get_region_size(const MemoryDeviceState *md, Error **errp)
{
    MemoryDeviceClass *mdc = MEMORY_DEVICE_GET_CLASS(md);
    MemoryRegion *mr = mdc->get_memory_region((MemoryDeviceState *)md, errp);
    return mr ? memory_region_size(mr) : 0;
}

// Does everything that can be refused: room, size, alignment and address. It leaves the window's
// counters and mapping alone, so a refusal needs no rollback there. Call it before
// memory_device_plug, which relies on the address stored here.
bool memory_device_pre_plug(MemoryDeviceState *md, MachineState *ms, Error **errp)
{
    MemoryDeviceClass *mdc = MEMORY_DEVICE_GET_CLASS(md);
    if (memory_device_is_empty(md)) {
        return true;
    }
    if (!ms->device_memory) {
        error_setg(errp, "the configuration is not prepared for memory devices (e.g., for memory "
                         "hotplug), consider specifying the maxmem option");
        return false;
    }
    MemoryRegion *mr = mdc->get_memory_region(md, errp);
    if (!mr) {
        return false;
    }
    if (!memory_device_check_addable(ms, md, mr, errp)) {
        return false;
    }
    const uint64_t size = memory_region_size(mr);
    const uint64_t mr_align = memory_region_get_alignment(mr);
    if (mr_align && size % mr_align) {
        error_setg(errp, "backend memory size must be multiple of 0x%llx", (unsigned long long)mr_align);
        return false;
    }
    // Falling back to 1 keeps the modulo and division in the address search valid.
    uint64_t align = mr_align ? mr_align : 1;
    if (mdc->get_min_alignment) {
        align = std::max(align, mdc->get_min_alignment(md));
    }
    // Address 0 stands for "choose one", so an explicit 0 cannot be told from an unset address.
    const uint64_t hint_value = mdc->get_addr(md);
    Error *local_err = NULL;
    uint64_t addr = memory_device_get_free_addr(ms, hint_value ? &hint_value : NULL, align, size,
                                                &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    mdc->set_addr(md, addr, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    md_trace("memory_device_pre_plug", md, addr);
    return true;
}

// Has no way to report failure, so memory_device_pre_plug must have succeeded first. An empty
// device changes nothing.
void memory_device_plug(MemoryDeviceState *md, MachineState *ms)
{
    MemoryDeviceClass *mdc = MEMORY_DEVICE_GET_CLASS(md);
    if (memory_device_is_empty(md)) {
        return;
    }
    DeviceMemoryArea *dm = ms->device_memory;
    g_assert(dm);
    // memory_device_unplug asks for this number again, so the device must report the same one
    // while plugged or the counters drift.
    const unsigned int slots = memory_device_get_memslots(md);
    const uint64_t addr = mdc->get_addr(md);
    MemoryRegion *mr = mdc->get_memory_region(md, &error_abort);
    dm->used_size += memory_region_size(mr);
    dm->required_slots += slots;
    if (mdc->decide_memslots && slots > 1) {
        dm->auto_decisions++;
    }
    // Subregion offsets are relative to the window: address 0x120000000 with base 0x100000000 maps
    // at 0x20000000.
    memory_region_add_subregion(&dm->region, addr - dm->base, mr);
    // No accelerator limits memory slots, so every mapped RAM region of
    // the window takes exactly the slots its device declared.
    dm->used_slots += slots;
    md_trace("memory_device_plug", md, addr);
}

// Reverses each step of memory_device_plug. The device must still offer the region it was plugged
// with, since its size is subtracted from the total.
void memory_device_unplug(MemoryDeviceState *md, MachineState *ms)
{
    MemoryDeviceClass *mdc = MEMORY_DEVICE_GET_CLASS(md);
    if (memory_device_is_empty(md)) {
        return;
    }
    DeviceMemoryArea *dm = ms->device_memory;
    g_assert(dm);
    const unsigned int slots = memory_device_get_memslots(md);
    MemoryRegion *mr = mdc->get_memory_region(md, &error_abort);
    memory_region_del_subregion(&dm->region, mr);
    if (mdc->decide_memslots && slots > 1) {
        dm->auto_decisions--;
    }
    dm->used_size -= memory_region_size(mr);
    dm->required_slots -= slots;
    dm->used_slots -= slots;
    md_trace("memory_device_unplug", md, mdc->get_addr(md));
}

// Sums what the devices report as plugged. One that reports an error is left out and does not
// spoil the total.
uint64_t get_plugged_memory_size(void)
{
    uint64_t total = 0;
    for (MemoryDeviceState *md : memory_devices_sorted()) {
        if (memory_device_is_empty(md)) {
            continue;
        }
        Error *err = NULL;
        uint64_t size = MEMORY_DEVICE_GET_CLASS(md)->get_plugged_size(md, &err);
        if (err) {
            error_free(err);
            continue;
        }
        total += size;
    }
    return total;
}

// Appending through the tail pointer preserves the sorted order without walking the list. Empty
// devices are listed too, unlike in the size total.
MemoryDeviceInfoList *ymp_memory_device_list(void)
{
    MemoryDeviceInfoList *head = NULL, **tail = &head;
    for (MemoryDeviceState *md : memory_devices_sorted()) {
        MemoryDeviceInfo *info = g_new0(MemoryDeviceInfo, 1);
        MEMORY_DEVICE_GET_CLASS(md)->fill_device_info(md, info);
        MemoryDeviceInfoList *entry = g_new0(MemoryDeviceInfoList, 1);
        entry->value = info;
        *tail = entry;
        tail = &entry->next;
    }
    return head;
}

// Does not set an error; with no devices the result is a null list.
MemoryDeviceInfoList *ymp_query_memory_devices(Error **)
{
    return ymp_memory_device_list();
}

static void memory_device_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_MEMORY_DEVICE,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(MemoryDeviceClass),
    };
    type_register_static(&info);
}

type_init(memory_device_register_types)

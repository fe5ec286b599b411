// _CRS of PCI host bridges from the programmed BARs and bridge windows, and
// the host bridge _OSC method.
#include "hw/acpi/pci-crs.h"

#include <assert.h>
#include <glib.h>

#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_host.h"

// Collects the I/O and memory ranges in use below a PCI host bridge and turns them into ACPI
// resources. build_crs gathers the ranges of one root bus in a private set, merges them, emits a
// descriptor for each result and copies it into the caller's set, which thus accumulates over
// several calls. crs_replace_with_free_ranges can turn such a list into the gaps left in a window.
// The arrays own their entries, so a set needs crs_range_set_init before use and
// crs_range_set_free afterwards. The _OSC builder shares no state with the ranges.
void crs_range_insert(GPtrArray *ranges, uint64_t base, uint64_t limit)
{
    CrsRangeEntry *entry = g_new(CrsRangeEntry, 1);
    entry->base = base;
    entry->limit = limit;
    g_ptr_array_add(ranges, entry);
}

void crs_range_set_init(CrsRangeSet *set)
{
    set->io_ranges = g_ptr_array_new_with_free_func(g_free);
    set->mem_ranges = g_ptr_array_new_with_free_func(g_free);
    set->mem_64bit_ranges = g_ptr_array_new_with_free_func(g_free);
}

void crs_range_set_free(CrsRangeSet *set)
{
    g_ptr_array_free(set->io_ranges, true);
    g_ptr_array_free(set->mem_ranges, true);
    g_ptr_array_free(set->mem_64bit_ranges, true);
}

// GLib passes pointers to the array slots, not the entries, hence the double indirection.
// Comparing instead of subtracting avoids squeezing a 64-bit difference into a gint.
static gint crs_range_compare(gconstpointer a, gconstpointer b)
{
    const CrsRangeEntry *ea = *(const CrsRangeEntry *const *)a;
    const CrsRangeEntry *eb = *(const CrsRangeEntry *const *)b;
    return ea->base < eb->base ? -1 : ea->base > eb->base ? 1 : 0;
}

// Replaces the used ranges by the gaps between them in start to end, limits inclusive. With start
// 0x1000, end 0xFFFF and 0x2000-0x2FFF in use, the result is 0x1000-0x1FFF and 0x3000-0xFFFF. The
// input may overlap and come in any order.
void crs_replace_with_free_ranges(GPtrArray *ranges, uint64_t start, uint64_t end)
{
    GPtrArray *free_ranges = g_ptr_array_new_with_free_func(g_free);
    uint64_t cursor = start;
    bool done = false;  // the cursor has passed end
    g_ptr_array_sort(ranges, crs_range_compare);
    for (guint i = 0; i < ranges->len && !done; i++) {
        const CrsRangeEntry *used = (const CrsRangeEntry *)g_ptr_array_index(ranges, i);
        // This range lies wholly below the cursor, before start or inside an earlier, longer
        // range; taking its limit + 1 would move the cursor backwards.
        if (used->limit < cursor) {
            continue;
        }
        if (used->base > end) {
            break;
        }
        if (cursor < used->base) {
            crs_range_insert(free_ranges, cursor, used->base - 1);
        }
        // Stopping here also keeps limit + 1 from wrapping to 0 when a range ends at UINT64_MAX.
        if (used->limit >= end) {
            done = true;
        } else {
            cursor = used->limit + 1;
        }
    }
    if (!done && cursor < end) {
        crs_range_insert(free_ranges, cursor, end);
    }
    g_ptr_array_set_size(ranges, 0);
    for (guint i = 0; i < free_ranges->len; i++) {
        g_ptr_array_add(ranges, g_ptr_array_index(free_ranges, i));
    }
    // The entries moved to RANGES: free only the array.
    g_ptr_array_set_free_func(free_ranges, nullptr);
    g_ptr_array_free(free_ranges, true);
}

// Sorts the ranges and joins each one to the one before when it starts
// right after it; overlapping ranges stay apart.
static void crs_range_merge(GPtrArray *range)
{
    GPtrArray *tmp = g_ptr_array_new_with_free_func(g_free);
    g_ptr_array_sort(range, crs_range_compare);
    for (guint i = 0; i < range->len; i++) {
        const CrsRangeEntry *entry = (const CrsRangeEntry *)g_ptr_array_index(range, i);
        CrsRangeEntry *last = tmp->len ? (CrsRangeEntry *)g_ptr_array_index(tmp, tmp->len - 1)
                                       : nullptr;
        // 0xC000-0xCFFF followed by 0xD000-0xDFFF becomes 0xC000-0xDFFF. Without the UINT64_MAX
        // test, limit + 1 would wrap to 0 and could match a base of 0.
        if (last && last->limit != UINT64_MAX && entry->base == last->limit + 1) {
            last->limit = entry->limit;
        } else {
            crs_range_insert(tmp, entry->base, entry->limit);
        }
    }
    g_ptr_array_set_size(range, 0);
    for (guint i = 0; i < tmp->len; i++) {
        const CrsRangeEntry *entry = (const CrsRangeEntry *)g_ptr_array_index(tmp, i);
        crs_range_insert(range, entry->base, entry->limit);
    }
    g_ptr_array_free(tmp, true);
}

// The 32-bit list needs both limit and length to fit 32 bits: 0 to 0xFFFFFFFF has length
// 0x100000000, too large for a DWord descriptor. A range that crosses 4 GiB goes whole to the
// 64-bit list.
static void crs_add_memory(CrsRangeSet *work, uint64_t base, uint64_t limit)
{
    uint64_t length = limit - base + 1;
    if (limit <= 0xFFFFFFFFull && length <= 0xFFFFFFFFull) {
        crs_range_insert(work->mem_ranges, base, limit);
    } else {
        crs_range_insert(work->mem_64bit_ranges, base, limit);
    }
}

// Scans only the devices directly on the host's bus; what lies behind a bridge is covered by its
// windows and subordinate bus number. BARs must already be programmed, as unmapped ones are left
// out. SET must be initialised by the caller.
AmlNode *build_crs(PCIHostBridge *host, CrsRangeSet *set, uint32_t io_offset,
                   uint32_t mmio32_offset, uint64_t mmio64_offset, uint16_t bus_nr_offset)
{
    PCIBus *bus = host->bus;
    AmlNode *crs = aml_resource_template();
    CrsRangeSet work;
    int root = pci_bus_num(bus);
    int max_bus = root;

    crs_range_set_init(&work);
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *dev = bus->devices[devfn];
        if (!dev) {
            continue;
        }
        for (int i = 0; i < PCI_NUM_REGIONS; i++) {
            const PCIBarRegion *r = &dev->bar_regions[i];
            uint64_t base = r->addr;
            if (!r->size || base == 0 || base == PCI_BAR_UNMAPPED) {
                continue;
            }
            // The limit is inclusive. A sum that wraps past 64 bits ends up below the base and is
            // dropped.
            uint64_t limit = base + r->size - 1;
            if (limit < base) {
                continue;
            }
            if (r->type & PCI_BASE_ADDRESS_SPACE_IO) {
                crs_range_insert(work.io_ranges, base, limit);
            } else {
                crs_add_memory(&work, base, limit);
            }
        }
        // The multi-function flag shares this byte with the header type; unless it is masked off,
        // a bridge on a multi-function device would be missed.
        if ((dev->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION) ==
            PCI_HEADER_TYPE_BRIDGE) {
            max_bus = MAX(max_bus, (int)dev->config[PCI_SUBORDINATE_BUS]);
            uint64_t base = pci_bridge_get_base(dev, PCI_BASE_ADDRESS_SPACE_IO);
            uint64_t limit = pci_bridge_get_limit(dev, PCI_BASE_ADDRESS_SPACE_IO);
            if (base && base <= limit) {
                crs_range_insert(work.io_ranges, base, limit);
            }
            static const uint8_t mem_windows[] = {0, PCI_BASE_ADDRESS_MEM_PREFETCH};
            for (uint8_t type : mem_windows) {
                base = pci_bridge_get_base(dev, type);
                limit = pci_bridge_get_limit(dev, type);
                if (base && base <= limit) {
                    crs_add_memory(&work, base, limit);
                }
            }
        }
    }

    crs_range_merge(work.io_ranges);
    for (guint i = 0; i < work.io_ranges->len; i++) {
        const CrsRangeEntry *e = (const CrsRangeEntry *)g_ptr_array_index(work.io_ranges, i);
        aml_append(crs, aml_dword_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE,
                                     AML_ENTIRE_RANGE, 0, (uint32_t)e->base, (uint32_t)e->limit,
                                     io_offset, (uint32_t)(e->limit - e->base + 1)));
        crs_range_insert(set->io_ranges, e->base, e->limit);
    }
    crs_range_merge(work.mem_ranges);
    for (guint i = 0; i < work.mem_ranges->len; i++) {
        const CrsRangeEntry *e = (const CrsRangeEntry *)g_ptr_array_index(work.mem_ranges, i);
        // Joining adjacent 32-bit ranges ends at 4 GiB at most.
        assert(e->limit <= 0xffffffffU && (e->limit - e->base + 1) <= 0xffffffffU);
        aml_append(crs, aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                         AML_NON_CACHEABLE, AML_READ_WRITE, 0, (uint32_t)e->base,
                                         (uint32_t)e->limit, mmio32_offset,
                                         (uint32_t)(e->limit - e->base + 1)));
        crs_range_insert(set->mem_ranges, e->base, e->limit);
    }
    crs_range_merge(work.mem_64bit_ranges);
    for (guint i = 0; i < work.mem_64bit_ranges->len; i++) {
        const CrsRangeEntry *e =
            (const CrsRangeEntry *)g_ptr_array_index(work.mem_64bit_ranges, i);
        aml_append(crs, aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                         AML_NON_CACHEABLE, AML_READ_WRITE, 0, e->base, e->limit,
                                         mmio64_offset, e->limit - e->base + 1));
        crs_range_insert(set->mem_64bit_ranges, e->base, e->limit);
    }
    // The bus range runs from the root to the highest subordinate bus found: root 0 with bridges
    // reaching 3 and 5 gives 0-5, length 6. Without bridges the length is 1.
    aml_append(crs, aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0,
                                        (uint16_t)root, (uint16_t)max_bus, bus_nr_offset,
                                        (uint16_t)(max_bus - root + 1)));
    crs_range_set_free(&work);
    return crs;
}

// In the generated method Arg0 is the UUID, Arg1 the revision and Arg3 the capabilities buffer,
// which is edited in place through the CDW fields and then returned.
AmlNode *build_pci_host_bridge_osc_method(bool enable_native_pcie_hotplug)
{
    AmlNode *method = aml_method("_OSC", 4, AML_NOTSERIALIZED);
    aml_append(method, aml_create_dword_field(aml_arg(3), aml_int(0), "CDW1"));

    AmlNode *if_uuid = aml_if(aml_equal(aml_arg(0),
                                        aml_touuid("33DB4D5B-1FF7-401C-9657-7441C03DD766")));
    aml_append(if_uuid, aml_create_dword_field(aml_arg(3), aml_int(4), "CDW2"));
    aml_append(if_uuid, aml_create_dword_field(aml_arg(3), aml_int(8), "CDW3"));
    // SHPC hot-plug, PME, AER and PCI Express capability control; native
    // PCI Express hot-plug only when allowed.
    uint64_t granted = enable_native_pcie_hotplug ? 0x1F : 0x1E;
    // Local0 keeps the granted part of the request. If the guest asks for 0x1F while native
    // hot-plug is disallowed, it gets 0x1E and bit 0x10 is set in CDW1. CDW3 is overwritten only
    // after that comparison, which needs the original request.
    aml_append(if_uuid, aml_and(aml_name("CDW3"), aml_int(granted), aml_local(0)));
    AmlNode *if_rev = aml_if(aml_lnot(aml_equal(aml_arg(1), aml_int(1))));
    aml_append(if_rev, aml_or(aml_name("CDW1"), aml_int(0x08), aml_name("CDW1")));
    aml_append(if_uuid, if_rev);
    AmlNode *if_masked = aml_if(aml_lnot(aml_equal(aml_name("CDW3"), aml_local(0))));
    aml_append(if_masked, aml_or(aml_name("CDW1"), aml_int(0x10), aml_name("CDW1")));
    aml_append(if_uuid, if_masked);
    aml_append(if_uuid, aml_store(aml_local(0), aml_name("CDW3")));
    aml_append(method, if_uuid);

    // An AML Else belongs to the If right before it, so it must be appended directly after
    // if_uuid.
    AmlNode *else_ctx = aml_else();
    aml_append(else_ctx, aml_or(aml_name("CDW1"), aml_int(0x04), aml_name("CDW1")));
    aml_append(method, else_ctx);

    aml_append(method, aml_return(aml_arg(3)));
    return method;
}

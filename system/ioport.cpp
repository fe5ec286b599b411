// Port I/O lists and the cpu_in/cpu_out family.

#include "system/ioport.h"

#include <glib.h>
#include <string.h>

#include "system/physmem.h"
#include "util/bql.h"
#include "util/rcu.h"
#include "system/trace-events.h"

// Maps tables of port rows into I/O memory regions and passes port accesses to the rows'
// callbacks. portio_list_init() records a table, portio_list_add() cuts it into regions that each
// own a copy of their rows, portio_list_del() unmaps them and portio_list_destroy() releases them,
// in that order. A single access arrives through portio_ops and goes to the first row matching its
// offset, width and direction; block transfers search the same rows but also need a block
// callback. The cpu_in/cpu_out functions start accesses in the I/O address space.
static const PortIoRange *find_portio(PortIoRangeRegion *mrpio, uint64_t offset, unsigned width,
                                      bool write)
{
    for (const PortIoRange *mrp = mrpio->ports; mrp->size; ++mrp) {
        // Only the first port of the access is checked, so len counts starting ports: a row with
        // offset 0, len 8 and size 2 also takes an access at 7, which reaches port 8.
        if (offset >= mrp->offset && offset < mrp->offset + mrp->len && width == mrp->size &&
            (write ? (bool)mrp->write : (bool)mrp->read)) {
            return mrp;
        }
    }
    return nullptr;
}

// Tries a row of the exact width first, then builds a word from two byte reads, and otherwise
// returns all ones. A 4-byte access is not split.
static uint64_t portio_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *mrpio = (PortIoRangeRegion *)opaque;
    uint32_t port = (uint32_t)(mrpio->mr.addr + addr);
    const PortIoRange *mrp = find_portio(mrpio, addr, size, false);
    if (mrp) {
        return mrp->read(mrpio->portio_opaque, port);
    }
    if (size == 2) {
        mrp = find_portio(mrpio, addr, 1, false);
        if (!mrp) {
            return 0xffff;
        }
        uint64_t data = mrp->read(mrpio->portio_opaque, port);
        // The high byte comes from the same row or reads as 0xff: bytes 0x34 and 0x12 give 0x1234,
        // but at the row's last port 0x34 gives 0xff34.
        if (addr + 1 < mrp->offset + mrp->len) {
            data |= (uint64_t)mrp->read(mrpio->portio_opaque, port + 1) << 8;
        } else {
            data |= 0xff00;
        }
        return data;
    }
    // Shifting by 64 bits is undefined, hence the separate case for 8 bytes.
    return size == 8 ? UINT64_MAX : (1ull << (size * 8)) - 1;
}

// Splits words as portio_read() does: 0x1234 to byte ports sends 0x34 to the first and 0x12 to the
// next, if the row still covers it. A write that finds no row is dropped.
static void portio_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    auto *mrpio = (PortIoRangeRegion *)opaque;
    uint32_t port = (uint32_t)(mrpio->mr.addr + addr);
    const PortIoRange *mrp = find_portio(mrpio, addr, size, true);
    if (mrp) {
        mrp->write(mrpio->portio_opaque, port, (uint32_t)data);
    } else if (size == 2) {
        mrp = find_portio(mrpio, addr, 1, true);
        if (mrp) {
            mrp->write(mrpio->portio_opaque, port, data & 0xff);
            if (addr + 1 < mrp->offset + mrp->len) {
                mrp->write(mrpio->portio_opaque, port + 1, (data >> 8) & 0xff);
            }
        }
    }
}

static const MemoryRegionAccessOps portio_ops = {
    .read = portio_read,
    .write = portio_write,
    .read_with_attrs = nullptr,
    .write_with_attrs = nullptr,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {0, 0, true, nullptr},
    .impl = {0, 0, true},
};

namespace {

// The row of the port table that serves a block of SIZE-byte accesses at
// PORT, with its region's device, or null.
const PortIoRange *portio_block_row(GuestAddressSpace *as, uint32_t port, unsigned size,
                                    bool write, MemAccessAttrs attrs, MemoryRegion **mr_out)
{
    hwaddr xlat = 0, len = size;
    MemoryRegion *mr = address_space_translate(as, port, &xlat, &len, write, attrs);
    // Comparing ops proves that opaque is a PortIoRangeRegion, so it has to come before the cast
    // below. A shortened len means the access does not fit the region.
    if (!mr || mr->ops != &portio_ops || len < size || mr->alias) {
        return nullptr;
    }
    // A device already in the middle of an access (a reentrant one) takes
    // the single-access path, which reports it.
    if (mr->owner_guard && !mr->reentrancy_guard_off && mr->owner_guard->engaged_in_io) {
        return nullptr;
    }
    if (!memory_region_access_valid(mr, xlat, size, write, attrs)) {
        return nullptr;
    }
    auto *mrpio = (PortIoRangeRegion *)mr->opaque;
    const PortIoRange *mrp = find_portio(mrpio, xlat, size, write);
    if (!mrp || !(write ? (bool)mrp->write_block : (bool)mrp->read_block)) {
        return nullptr;
    }
    *mr_out = mr;
    return mrp;
}

}  // namespace

namespace {

// One block access through the row that serves the port: under the big lock
// unless the region runs without it, with the owner's re-entrancy guard
// engaged, as a single access would be.
template <typename Move>
uint32_t portio_block(GuestAddressSpace *as, uint32_t port, unsigned size, bool write, uint32_t count,
                      MemAccessAttrs attrs, Move move)
{
    if (count == 0) {
        return 0;
    }
    RCU_READ_LOCK_GUARD();
    MemoryRegion *mr = nullptr;
    const PortIoRange *mrp = portio_block_row(as, port, size, write, attrs, &mr);
    if (!mrp) {
        return 0;
    }
    bool release = !mr->lockless_io && !bql_locked();
    if (release) {
        bql_lock();
    }
    // While the flag is set, portio_block_row() refuses a nested block access to the same owner.
    // It is cleared before the lock is dropped.
    MemReentrancyGuard *guard = mr->reentrancy_guard_off ? nullptr : mr->owner_guard;
    if (guard) {
        guard->engaged_in_io = true;
    }
    uint32_t n = move(mrp, ((PortIoRangeRegion *)mr->opaque)->portio_opaque);
    if (guard) {
        guard->engaged_in_io = false;
    }
    if (release) {
        bql_unlock();
    }
    return n;
}

}  // namespace

// The row was matched on size, so its callback is not told it. Returns the callback's result, or 0
// with buf untouched if no row takes the block.
uint32_t portio_read_block(GuestAddressSpace *as, uint32_t port, unsigned size, uint8_t *buf,
                           uint32_t count, MemAccessAttrs attrs)
{
    return portio_block(as, port, size, false, count, attrs, [&](const PortIoRange *row, void *opaque) {
        return row->read_block(opaque, port, buf, count);
    });
}

uint32_t portio_write_block(GuestAddressSpace *as, uint32_t port, unsigned size,
                            const uint8_t *buf, uint32_t count, MemAccessAttrs attrs)
{
    return portio_block(as, port, size, true, count, attrs, [&](const PortIoRange *row, void *opaque) {
        return row->write_block(opaque, port, buf, count);
    });
}

// Keeps a pointer to the table, which must therefore last until portio_list_add() has copied its
// rows. A row of size 0 ends it. Each region holds at least one row, so n region pointers are
// enough.
void portio_list_init(PortIoRangeList *piolist, Object *owner, const PortIoRange *callbacks,
                      void *opaque, const char *name)
{
    unsigned n = 0;
    while (callbacks[n].size) {
        ++n;
    }
    piolist->ports = callbacks;
    piolist->nr = 0;
    piolist->regions = g_new0(MemoryRegion *, n);
    piolist->address_space = nullptr;
    piolist->addr = 0;
    piolist->opaque = opaque;
    piolist->owner = owner;
    piolist->name = name;
    piolist->flush_coalesced_mmio = false;
}

// Affects only regions made afterwards, so it belongs between portio_list_init() and
// portio_list_add().
void portio_list_set_flush_coalesced(PortIoRangeList *piolist)
{
    piolist->flush_coalesced_mmio = true;
}

static void portio_list_add_1(PortIoRangeList *piolist, const PortIoRange *pio_init,
                              unsigned count, unsigned start, unsigned off_low,
                              unsigned off_high)
{
    auto *mrpio = (PortIoRangeRegion *)object_new(TYPE_PORTIO_LIST_REGION);
    mrpio->portio_opaque = piolist->opaque;
    // The extra zeroed row is the terminator find_portio() stops at.
    mrpio->ports = g_new0(PortIoRange, count + 1);
    memcpy(mrpio->ports, pio_init, sizeof(PortIoRange) * count);
    for (unsigned i = 0; i < count; i++) {
        // Offsets become relative to the region: with start 0x60, a row at 4 that opens its region
        // gets offset 0, and the region is mapped at 0x64.
        mrpio->ports[i].offset -= off_low;
    }
    MemoryRegion *mr = &mrpio->mr;
    memory_region_init_io(mr, OBJECT(mrpio), &portio_ops, mrpio, piolist->name, off_high - off_low);
    // The region becomes a child of the list's owner; its own object (the
    // region's owner) keeps the reference taken here.
    object_ref(OBJECT(mr));
    object_unparent(OBJECT(mr));
    Object *parent = piolist->owner ? piolist->owner
                                    : object_resolve_path("/machine/unattached", nullptr);
    if (parent) {
        // The [*] suffix makes the object model pick a free index, as the regions of a list share
        // one name.
        char *child = g_strdup_printf("%s[*]", piolist->name);
        object_property_add_child(parent, child, OBJECT(mr));
        g_free(child);
    }
    if (piolist->flush_coalesced_mmio) {
        memory_region_set_flush_coalesced(mr);
    }
    memory_region_add_subregion(piolist->address_space, start + off_low, mr);
    piolist->regions[piolist->nr++] = mr;
}

// Starts a new region wherever a gap separates two rows. The table needs at least one row and
// ascending offsets. With start 0x60, byte rows at offset 0, len 2 and offset 4, len 1 give two
// ports at 0x60 and one at 0x64.
void portio_list_add(PortIoRangeList *piolist, MemoryRegion *address_space, uint32_t start)
{
    const PortIoRange *pio_start = piolist->ports;
    piolist->address_space = address_space;
    piolist->addr = start;
    const PortIoRange *pio;
    unsigned i;
    unsigned off_low = pio_start->offset;
    unsigned off_last = off_low;
    // One past the last port reached: the last access starts at len - 1 and covers size ports, so
    // offset 0, len 8, size 2 ends at 9.
    unsigned off_high = off_low + pio_start->len + pio_start->size - 1;
    unsigned count = 1;
    for (i = 1, pio = pio_start + 1; pio->size != 0; i++, pio++) {
        assert(pio->offset >= off_last);
        off_last = pio->offset;
        // A row starting exactly at off_high is adjacent and joins the current region.
        if (off_last > off_high) {
            portio_list_add_1(piolist, pio_start, count, start, off_low, off_high);
            pio_start = pio;
            off_low = off_last;
            off_high = off_low + pio->len + pio->size - 1;
            count = 0;
        } else if (off_last + pio->len > off_high) {
            off_high = off_last + pio->len + pio_start->size - 1;
        }
        count++;
    }
    portio_list_add_1(piolist, pio_start, count, start, off_low, off_high);
}

void portio_list_del(PortIoRangeList *piolist)
{
    for (unsigned i = 0; i < piolist->nr; ++i) {
        memory_region_del_subregion(piolist->address_space, piolist->regions[i]);
    }
}

void portio_list_destroy(PortIoRangeList *piolist)
{
    for (unsigned i = 0; i < piolist->nr; ++i) {
        MemoryRegion *mr = piolist->regions[i];
        auto *mrpio = (PortIoRangeRegion *)((char *)mr - offsetof(PortIoRangeRegion, mr));
        object_unparent(OBJECT(mr));
        object_unref(OBJECT(mrpio));
    }
    g_free(piolist->regions);
    piolist->regions = nullptr;
    piolist->nr = 0;
}

void portio_list_set_enabled(PortIoRangeList *piolist, bool enabled)
{
    for (unsigned i = 0; i < piolist->nr; ++i) {
        memory_region_set_enabled(piolist->regions[i], enabled);
    }
}

void portio_list_set_address(PortIoRangeList *piolist, uint32_t addr)
{
    for (unsigned i = 0; i < piolist->nr; ++i) {
        MemoryRegion *mr = piolist->regions[i];
        // Keeps the region's distance from the list's base: at 0x64 in a list at 0x60, it goes to
        // 0x264 when the list moves to 0x260. piolist->addr must hold the old base until the loop
        // is done.
        memory_region_set_address(mr, mr->addr - piolist->addr + addr);
    }
    piolist->addr = addr;
}

static void portio_region_finalize(Object *obj)
{
    auto *mrpio = (PortIoRangeRegion *)obj;
    // ports is set only by portio_list_add_1(), so an object that never went through it has no
    // region to release. The unref pairs with the object_ref() there.
    if (mrpio->ports) {
        object_unref(OBJECT(&mrpio->mr));
        g_free(mrpio->ports);
        mrpio->ports = nullptr;
    }
}

static const TypeDescriptor portio_region_type = {
    .name = TYPE_PORTIO_LIST_REGION,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(PortIoRangeRegion),
    .instance_align = 0,
    .instance_init = nullptr,
    .instance_post_init = nullptr,
    .instance_finalize = portio_region_finalize,
    .abstract = false,
    .class_size = 0,
    .class_init = nullptr,
    .class_base_init = nullptr,
    .class_data = nullptr,
    .interfaces = nullptr,
};

static void ioport_register_types(void)
{
    type_register_static(&portio_region_type);
}
type_init(ioport_register_types)

// ---------------------------------------------------------------------------
// Port access for accelerators and helpers

static const char size_letter[] = {0, 'b', 'w', 0, 'l'};

static void cpu_out(uint32_t addr, uint32_t val, unsigned size)
{
    trace_cpu_out(addr, size_letter[size], size == 4 ? val : val & ((1u << (8 * size)) - 1));
    uint8_t buf[4];
    for (unsigned i = 0; i < size; i++) {
        // Low byte first, whatever the host's byte order: 0x1234 as a word goes out as 0x34, 0x12.
        buf[i] = (uint8_t)(val >> (8 * i));
    }
    address_space_write(&address_space_io, addr, MEMTXATTRS_UNSPECIFIED, buf, size);
}

static uint32_t cpu_in(uint32_t addr, unsigned size)
{
    uint8_t buf[4] = {};
    address_space_read(&address_space_io, addr, MEMTXATTRS_UNSPECIFIED, buf, size);
    uint32_t val = 0;
    for (unsigned i = 0; i < size; i++) {
        val |= (uint32_t)buf[i] << (8 * i);
    }
    trace_cpu_in(addr, size_letter[size], val);
    return val;
}

void cpu_outb(uint32_t addr, uint8_t val)
{
    cpu_out(addr, val, 1);
}

void cpu_outw(uint32_t addr, uint16_t val)
{
    cpu_out(addr, val, 2);
}

void cpu_outl(uint32_t addr, uint32_t val)
{
    cpu_out(addr, val, 4);
}

uint8_t cpu_inb(uint32_t addr)
{
    return (uint8_t)cpu_in(addr, 1);
}

uint16_t cpu_inw(uint32_t addr)
{
    return (uint16_t)cpu_in(addr, 2);
}

uint32_t cpu_inl(uint32_t addr)
{
    return cpu_in(addr, 4);
}

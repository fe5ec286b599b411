// Trace points of the memory API (the "memory" group).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "trace/control.h"

// Declares the memory trace events and wraps each one in a typed inline function that formats its
// arguments through TRACE_EMIT. A caller in the memory code calls trace_<event>, which fixes the
// argument types, and the event name ties the call to the object defined in the source file. The
// format string and the argument list must agree in number and type. Objects are passed as const
// void pointers, so this header needs no memory API types.
TRACE_EVENT_DECLARE(flatview_new)
TRACE_EVENT_DECLARE(flatview_destroy)
TRACE_EVENT_DECLARE(flatview_destroy_rcu)
TRACE_EVENT_DECLARE(memory_region_ops_read)
TRACE_EVENT_DECLARE(memory_region_ops_write)
TRACE_EVENT_DECLARE(memory_region_subpage_read)
TRACE_EVENT_DECLARE(memory_region_subpage_write)
TRACE_EVENT_DECLARE(memory_region_ram_device_read)
TRACE_EVENT_DECLARE(memory_region_ram_device_write)
TRACE_EVENT_DECLARE(memory_region_sync_dirty)
TRACE_EVENT_DECLARE(global_dirty_changed)
TRACE_EVENT_DECLARE(subpage_init)
TRACE_EVENT_DECLARE(subpage_register)
TRACE_EVENT_DECLARE(subpage_read)
TRACE_EVENT_DECLARE(subpage_write)
TRACE_EVENT_DECLARE(subpage_accepts)
TRACE_EVENT_DECLARE(address_space_map)
TRACE_EVENT_DECLARE(find_ram_offset)
TRACE_EVENT_DECLARE(find_ram_offset_loop)
TRACE_EVENT_DECLARE(ram_block_discard_shared_range)
TRACE_EVENT_DECLARE(ram_block_attributes_state_change)
TRACE_EVENT_DECLARE(cpu_in)
TRACE_EVENT_DECLARE(cpu_out)

void trace_memory_register_events(void);

static inline void trace_flatview_new(const void *view, const void *root)
{
    TRACE_EMIT(flatview_new, "%p (root %p)", view, root);
}

static inline void trace_flatview_destroy(const void *view, const void *root)
{
    TRACE_EMIT(flatview_destroy, "%p (root %p)", view, root);
}

static inline void trace_flatview_destroy_rcu(const void *view, const void *root)
{
    TRACE_EMIT(flatview_destroy_rcu, "%p (root %p)", view, root);
}

// The 64-bit values are cast to unsigned long long because uint64_t may be unsigned long on a
// 64-bit host, while %llx requires the long long type. The other functions with 64-bit arguments
// do the same.
static inline void trace_memory_region_ops_read(int cpu_index, const void *mr, uint64_t addr, uint64_t value, unsigned size, const char *name)
{
    TRACE_EMIT(memory_region_ops_read, "cpu %d mr %p addr 0x%llx value 0x%llx size %u name '%s'", cpu_index, mr, (unsigned long long)addr, (unsigned long long)value, size, name);
}

static inline void trace_memory_region_ops_write(int cpu_index, const void *mr, uint64_t addr, uint64_t value, unsigned size, const char *name)
{
    TRACE_EMIT(memory_region_ops_write, "cpu %d mr %p addr 0x%llx value 0x%llx size %u name '%s'", cpu_index, mr, (unsigned long long)addr, (unsigned long long)value, size, name);
}

// Unlike the ops variant this one takes an offset and no region name, so a trace reader has to
// identify the region by its pointer.
static inline void trace_memory_region_subpage_read(int cpu_index, const void *mr, uint64_t offset, uint64_t value, unsigned size)
{
    TRACE_EMIT(memory_region_subpage_read, "cpu %d mr %p offset 0x%llx value 0x%llx size %u", cpu_index, mr, (unsigned long long)offset, (unsigned long long)value, size);
}

static inline void trace_memory_region_subpage_write(int cpu_index, const void *mr, uint64_t offset, uint64_t value, unsigned size)
{
    TRACE_EMIT(memory_region_subpage_write, "cpu %d mr %p offset 0x%llx value 0x%llx size %u", cpu_index, mr, (unsigned long long)offset, (unsigned long long)value, size);
}

static inline void trace_memory_region_ram_device_read(int cpu_index, const void *mr, uint64_t addr, uint64_t value, unsigned size)
{
    TRACE_EMIT(memory_region_ram_device_read, "cpu %d mr %p addr 0x%llx value 0x%llx size %u", cpu_index, mr, (unsigned long long)addr, (unsigned long long)value, size);
}

static inline void trace_memory_region_ram_device_write(int cpu_index, const void *mr, uint64_t addr, uint64_t value, unsigned size)
{
    TRACE_EMIT(memory_region_ram_device_write, "cpu %d mr %p addr 0x%llx value 0x%llx size %u", cpu_index, mr, (unsigned long long)addr, (unsigned long long)value, size);
}

// Both identities are strings here, not pointers, and go straight to %s, so neither may be null.
static inline void trace_memory_region_sync_dirty(const char *mr, const char *listener, int global)
{
    TRACE_EMIT(memory_region_sync_dirty, "mr '%s' listener '%s' synced (global=%d)", mr, listener, global);
}

static inline void trace_global_dirty_changed(unsigned bitmask)
{
    TRACE_EMIT(global_dirty_changed, "bitmask 0x%x", bitmask);
}

// The 08 width pads short values with zeros but does not cut long ones: a base of 0x1000 prints as
// 0x00001000, and one above 32 bits prints in full.
static inline void trace_subpage_init(const void *subpage, uint64_t base, uint64_t len)
{
    TRACE_EMIT(subpage_init, "subpage %p base 0x%08llx len 0x%08llx", subpage, (unsigned long long)base, (unsigned long long)len);
}

// A uint16_t is promoted to int when passed to a variable argument list; the cast gives %u the
// unsigned type it expects.
static inline void trace_subpage_register(const void *subpage, uint32_t start, uint32_t end, uint32_t idx, uint32_t eidx, uint16_t section)
{
    TRACE_EMIT(subpage_register, "subpage %p start 0x%08x end 0x%08x idx 0x%08x eidx 0x%08x section %u", subpage, start, end, idx, eidx, (unsigned)section);
}

static inline void trace_subpage_read(const void *subpage, unsigned len, uint64_t addr)
{
    TRACE_EMIT(subpage_read, "subpage %p len %u addr 0x%llx", subpage, len, (unsigned long long)addr);
}

static inline void trace_subpage_write(const void *subpage, unsigned len, uint64_t addr, uint64_t value)
{
    TRACE_EMIT(subpage_write, "subpage %p len %u addr 0x%llx value 0x%llx", subpage, len, (unsigned long long)addr, (unsigned long long)value);
}

// The access direction is a single character printed with %c, so the caller chooses the letter.
static inline void trace_subpage_accepts(const void *subpage, char rw, unsigned len, uint64_t addr)
{
    TRACE_EMIT(subpage_accepts, "subpage %p %c len %u addr 0x%llx", subpage, rw, len, (unsigned long long)addr);
}

// Address and length share one field: address 0x1000 with length 0x200 prints as "addr
// 0x1000:200", the length in hexadecimal without a prefix. The bool is promoted to int and prints
// as 0 or 1.
static inline void trace_address_space_map(const void *as, uint64_t addr, uint64_t len, bool is_write, uint32_t attrs)
{
    TRACE_EMIT(address_space_map, "as:%p addr 0x%llx:%llx write:%d attrs:0x%x", as, (unsigned long long)addr, (unsigned long long)len, is_write, attrs);
}

static inline void trace_find_ram_offset(uint64_t size, uint64_t offset)
{
    TRACE_EMIT(find_ram_offset, "size: 0x%llx @ 0x%llx", (unsigned long long)size, (unsigned long long)offset);
}

// Traces one step of a search: the candidate position is printed after the @, and mingap is the
// smallest gap as the caller knows it at that step.
static inline void trace_find_ram_offset_loop(uint64_t size, uint64_t candidate, uint64_t offset, uint64_t next, uint64_t mingap)
{
    TRACE_EMIT(find_ram_offset_loop, "trying size: 0x%llx @ 0x%llx, offset: 0x%llx next: 0x%llx mingap: 0x%llx", (unsigned long long)size, (unsigned long long)candidate, (unsigned long long)offset, (unsigned long long)next, (unsigned long long)mingap);
}

// A length of 4096 prints as "+ 0x1000"; %zx matches size_t, so no cast is needed. The two flags
// print as 0 or 1, and ret is printed signed so that a negative result stays readable.
static inline void trace_ram_block_discard_shared_range(const char *id, const void *host, size_t length, bool need_madvise, bool need_fallocate, int ret)
{
    TRACE_EMIT(ram_block_discard_shared_range, "%s@%p + 0x%zx: madvise: %d fallocate: %d ret: %d", id, host, length, need_madvise, need_fallocate, ret);
}

static inline void trace_ram_block_attributes_state_change(uint64_t offset, uint64_t size, const char *from, const char *to)
{
    TRACE_EMIT(ram_block_attributes_state_change, "offset 0x%llx size 0x%llx from '%s' to '%s'", (unsigned long long)offset, (unsigned long long)size, from, to);
}

// The size is a letter, not a byte count: address 0x70, size 'b' and value 10 print as "addr
// 0x70(b) value 10", with the value in decimal.
static inline void trace_cpu_in(unsigned addr, char size, unsigned value)
{
    TRACE_EMIT(cpu_in, "addr 0x%x(%c) value %u", addr, size, value);
}

static inline void trace_cpu_out(unsigned addr, char size, unsigned value)
{
    TRACE_EMIT(cpu_out, "addr 0x%x(%c) value %u", addr, size, value);
}

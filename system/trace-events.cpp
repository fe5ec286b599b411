// The "memory" trace group, registered at start-up.
#include "system/trace-events.h"

#include "util/module.h"

// Defines the event objects behind the trace functions of the memory API and hands them to the
// trace layer as one group. The header declares each event, the macro here defines its
// _TRACE_..._EVENT object, and the array collects the addresses up to a NULL terminator. A new
// trace point therefore needs a declaration, a definition and an array entry; without the entry it
// is not part of the registered group.
TRACE_EVENT_DEFINE(flatview_new, true)
TRACE_EVENT_DEFINE(flatview_destroy, true)
TRACE_EVENT_DEFINE(flatview_destroy_rcu, true)
TRACE_EVENT_DEFINE(memory_region_ops_read, true)
TRACE_EVENT_DEFINE(memory_region_ops_write, true)
TRACE_EVENT_DEFINE(memory_region_subpage_read, true)
TRACE_EVENT_DEFINE(memory_region_subpage_write, true)
TRACE_EVENT_DEFINE(memory_region_ram_device_read, true)
TRACE_EVENT_DEFINE(memory_region_ram_device_write, true)
TRACE_EVENT_DEFINE(memory_region_sync_dirty, true)
TRACE_EVENT_DEFINE(global_dirty_changed, true)
TRACE_EVENT_DEFINE(subpage_init, true)
TRACE_EVENT_DEFINE(subpage_register, true)
TRACE_EVENT_DEFINE(subpage_read, true)
TRACE_EVENT_DEFINE(subpage_write, true)
TRACE_EVENT_DEFINE(subpage_accepts, true)
TRACE_EVENT_DEFINE(address_space_map, true)
TRACE_EVENT_DEFINE(find_ram_offset, true)
TRACE_EVENT_DEFINE(find_ram_offset_loop, true)
TRACE_EVENT_DEFINE(ram_block_discard_shared_range, true)
TRACE_EVENT_DEFINE(ram_block_attributes_state_change, true)
TRACE_EVENT_DEFINE(cpu_in, true)
TRACE_EVENT_DEFINE(cpu_out, true)

static TraceEvent *memory_trace_events[] = {
    &_TRACE_flatview_new_EVENT,
    &_TRACE_flatview_destroy_EVENT,
    &_TRACE_flatview_destroy_rcu_EVENT,
    &_TRACE_memory_region_ops_read_EVENT,
    &_TRACE_memory_region_ops_write_EVENT,
    &_TRACE_memory_region_subpage_read_EVENT,
    &_TRACE_memory_region_subpage_write_EVENT,
    &_TRACE_memory_region_ram_device_read_EVENT,
    &_TRACE_memory_region_ram_device_write_EVENT,
    &_TRACE_memory_region_sync_dirty_EVENT,
    &_TRACE_global_dirty_changed_EVENT,
    &_TRACE_subpage_init_EVENT,
    &_TRACE_subpage_register_EVENT,
    &_TRACE_subpage_read_EVENT,
    &_TRACE_subpage_write_EVENT,
    &_TRACE_subpage_accepts_EVENT,
    &_TRACE_address_space_map_EVENT,
    &_TRACE_find_ram_offset_EVENT,
    &_TRACE_find_ram_offset_loop_EVENT,
    &_TRACE_ram_block_discard_shared_range_EVENT,
    &_TRACE_ram_block_attributes_state_change_EVENT,
    &_TRACE_cpu_in_EVENT,
    &_TRACE_cpu_out_EVENT,
    NULL,
};

// trace_init hooks this into MODULE_INIT_TRACE, which yavo_init runs before it parses the command
// line. The array is static because the group is passed by address, and its NULL entry marks the
// end in place of a count.
void trace_memory_register_events(void)
{
    trace_event_register_group(memory_trace_events);
}
trace_init(trace_memory_register_events)

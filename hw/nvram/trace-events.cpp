// The "hw_nvram" trace group, registered at start-up.
#include "hw/nvram/trace-events.h"

#include "util/module.h"

TRACE_EVENT_DEFINE(fw_cfg_select, true)
TRACE_EVENT_DEFINE(fw_cfg_read, true)
TRACE_EVENT_DEFINE(fw_cfg_add_bytes, true)
TRACE_EVENT_DEFINE(fw_cfg_add_file, true)
TRACE_EVENT_DEFINE(fw_cfg_add_string, true)
TRACE_EVENT_DEFINE(fw_cfg_add_i16, true)
TRACE_EVENT_DEFINE(fw_cfg_add_i32, true)
TRACE_EVENT_DEFINE(fw_cfg_add_i64, true)

static TraceEvent *hw_nvram_trace_events[] = {
    &_TRACE_fw_cfg_select_EVENT,    &_TRACE_fw_cfg_read_EVENT,       &_TRACE_fw_cfg_add_bytes_EVENT,
    &_TRACE_fw_cfg_add_file_EVENT,  &_TRACE_fw_cfg_add_string_EVENT, &_TRACE_fw_cfg_add_i16_EVENT,
    &_TRACE_fw_cfg_add_i32_EVENT,   &_TRACE_fw_cfg_add_i64_EVENT,    nullptr,
};

void trace_hw_nvram_register_events(void)
{
    trace_event_register_group(hw_nvram_trace_events);
}

trace_init(trace_hw_nvram_register_events)

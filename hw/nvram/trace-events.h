// Trace points of the firmware configuration device (the "hw_nvram" group).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "trace/control.h"

TRACE_EVENT_DECLARE(fw_cfg_select)
TRACE_EVENT_DECLARE(fw_cfg_read)
TRACE_EVENT_DECLARE(fw_cfg_add_bytes)
TRACE_EVENT_DECLARE(fw_cfg_add_file)
TRACE_EVENT_DECLARE(fw_cfg_add_string)
TRACE_EVENT_DECLARE(fw_cfg_add_i16)
TRACE_EVENT_DECLARE(fw_cfg_add_i32)
TRACE_EVENT_DECLARE(fw_cfg_add_i64)

void trace_hw_nvram_register_events(void);

static inline void trace_fw_cfg_select(const void *s, uint16_t key, const char *name, int ret)
{
    TRACE_EMIT(fw_cfg_select, "%p key 0x%04x '%s', ret: %d", s, key, name, ret);
}
static inline void trace_fw_cfg_read(const void *s, uint64_t ret)
{
    TRACE_EMIT(fw_cfg_read, "%p = 0x%llx", s, (unsigned long long)ret);
}
static inline void trace_fw_cfg_add_bytes(uint16_t key, const char *name, size_t len)
{
    TRACE_EMIT(fw_cfg_add_bytes, "key 0x%04x '%s', %zu bytes", key, name, len);
}
static inline void trace_fw_cfg_add_file(const void *s, int index, const char *name, ssize_t len)
{
    TRACE_EMIT(fw_cfg_add_file, "%p #%d: %s (%zd bytes)", s, index, name, len);
}
static inline void trace_fw_cfg_add_string(uint16_t key, const char *name, const char *value)
{
    TRACE_EMIT(fw_cfg_add_string, "key 0x%04x '%s', value '%s'", key, name, value);
}
static inline void trace_fw_cfg_add_i16(uint16_t key, const char *name, uint16_t value)
{
    TRACE_EMIT(fw_cfg_add_i16, "key 0x%04x '%s', value 0x%x", key, name, value);
}
static inline void trace_fw_cfg_add_i32(uint16_t key, const char *name, uint32_t value)
{
    TRACE_EMIT(fw_cfg_add_i32, "key 0x%04x '%s', value 0x%x", key, name, value);
}
static inline void trace_fw_cfg_add_i64(uint16_t key, const char *name, uint64_t value)
{
    TRACE_EMIT(fw_cfg_add_i64, "key 0x%04x '%s', value 0x%llx", key, name,
               (unsigned long long)value);
}

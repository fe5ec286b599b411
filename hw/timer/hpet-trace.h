// Trace points of the HPET.
#pragma once

#include <inttypes.h>
#include <stdint.h>

#include "trace/control.h"

// Declares the HPET trace events and wraps each in a typed inline helper, so that the device code
// passes plain values and the message formats stay here. The register read and write handlers call
// the helpers as they decode an access.
TRACE_EVENT_DECLARE(hpet_ram_read)
TRACE_EVENT_DECLARE(hpet_ram_read_reading_counter)
TRACE_EVENT_DECLARE(hpet_ram_read_invalid)
TRACE_EVENT_DECLARE(hpet_timer_id_out_of_range)
TRACE_EVENT_DECLARE(hpet_ram_write)
TRACE_EVENT_DECLARE(hpet_ram_write_timer_id)
TRACE_EVENT_DECLARE(hpet_ram_write_tn_cfg)
TRACE_EVENT_DECLARE(hpet_ram_write_tn_cmp)
TRACE_EVENT_DECLARE(hpet_ram_write_invalid_tn_cmp)
TRACE_EVENT_DECLARE(hpet_ram_write_invalid)
TRACE_EVENT_DECLARE(hpet_ram_write_counter_write_while_enabled)

static inline void trace_hpet_ram_read(uint64_t addr)
{
    // The caller has already cleared bit 2 of the address: a read at 0xf4 is logged as 0xf0.
    TRACE_EMIT(hpet_ram_read, "enter hpet_ram_readl at 0x%" PRIx64, addr);
}
static inline void trace_hpet_ram_read_reading_counter(uint8_t reg_off, uint64_t cur_tick)
{
    // The offset is 0 or 4, while the tick value is the whole 64-bit counter, before the shift
    // that picks the upper half.
    TRACE_EMIT(hpet_ram_read_reading_counter, "reading counter + %" PRIu8 ": 0x%" PRIx64, reg_off, cur_tick);
}
static inline void trace_hpet_ram_read_invalid(void)
{
    TRACE_EMIT(hpet_ram_read_invalid, "invalid hpet_ram_readl");
}
static inline void trace_hpet_timer_id_out_of_range(uint8_t timer_id)
{
    TRACE_EMIT(hpet_timer_id_out_of_range, "timer id out of range: 0x%" PRIx8, timer_id);
}
static inline void trace_hpet_ram_write(uint64_t addr, uint64_t value)
{
    TRACE_EMIT(hpet_ram_write, "enter hpet_ram_writel at 0x%" PRIx64 " = 0x%" PRIx64, addr, value);
}
static inline void trace_hpet_ram_write_timer_id(uint64_t timer_id)
{
    // Emitted before the range check, so the id may belong to no timer.
    TRACE_EMIT(hpet_ram_write_timer_id, "hpet_ram_writel timer_id = 0x%" PRIx64, timer_id);
}
static inline void trace_hpet_ram_write_tn_cfg(uint8_t reg_off)
{
    TRACE_EMIT(hpet_ram_write_tn_cfg, "hpet_ram_writel HPET_TN_CFG + %" PRIu8, reg_off);
}
static inline void trace_hpet_ram_write_tn_cmp(uint8_t reg_off)
{
    // For a timer in 32-bit mode the offset is always 0, since a write to the upper half is
    // refused earlier.
    TRACE_EMIT(hpet_ram_write_tn_cmp, "hpet_ram_writel HPET_TN_CMP + %" PRIu8, reg_off);
}
static inline void trace_hpet_ram_write_invalid_tn_cmp(void)
{
    TRACE_EMIT(hpet_ram_write_invalid_tn_cmp, "invalid HPET_TN_CMP + 4 write");
}
static inline void trace_hpet_ram_write_invalid(void)
{
    TRACE_EMIT(hpet_ram_write_invalid, "invalid hpet_ram_writel");
}
static inline void trace_hpet_ram_write_counter_write_while_enabled(void)
{
    // Only a notice: the write handler goes on to store the value.
    TRACE_EMIT(hpet_ram_write_counter_write_while_enabled, "Writing counter while HPET enabled!");
}

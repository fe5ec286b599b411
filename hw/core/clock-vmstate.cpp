// Saved state of a clock: its period, and its multiplier and divider when
// either differs from 1.
#include <stddef.h>

#include "hw/core/clock.h"
#include "migration/vmstate.h"

namespace {

// Describes how a clock is written to and read from a migration stream. The period goes out as a
// 64-bit field; multiplier and divider travel as two 32-bit fields in a subsection, sent when
// muldiv_needed finds either of them different from 1. Before loading, both are put back to 1, so
// a stream without the subsection cannot leave earlier values behind.
bool muldiv_needed(void *opaque)
{
    Clock *clk = (Clock *)opaque;
    return clk->multiplier != 1 || clk->divider != 1;
}

int clock_pre_load(void *opaque)
{
    // A stream without the subsection means a plain clock.
    Clock *clk = (Clock *)opaque;
    clk->multiplier = 1;
    clk->divider = 1;
    return 0;
}

// Each field's size must match the Clock member and its vmstate_info type, and the VMS_END entry
// closes the list.
const SavedStateField muldiv_fields[] = {
    {"multiplier", offsetof(Clock, multiplier), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR, nullptr, 0, 0,
     nullptr},
    {"divider", offsetof(Clock, divider), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

const SavedStateDescription vmstate_muldiv = {
    .name = "clock/muldiv",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = muldiv_needed,
    .fields = muldiv_fields,
};

const SavedStateDescription *const clock_subsections[] = {&vmstate_muldiv, nullptr};

const SavedStateField clock_fields[] = {
    {"period", offsetof(Clock, period), 8, 0, 0, 0, 0, &vmstate_info_uint64, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

}  // namespace

const SavedStateDescription vmstate_clock = {
    .name = "clock",
    .version_id = 0,
    .minimum_version_id = 0,
    .pre_load = clock_pre_load,
    .fields = clock_fields,
    .subsections = clock_subsections,
};

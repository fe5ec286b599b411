// The saved state of the virtual clock and the guest tick counter: their
// offsets (the values they held when the VM stopped) travel with the
// machine, and the instruction-count clock when counting is on.
#include "system/cpu-timers.h"

#include <stddef.h>

#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "util/cpus-clock.h"
#include "util/icount.h"
#include "util/timer.h"

namespace {

// Describes how the clock record is written to and read from the migration stream, as tables of
// fields with nested subsections. The tick and clock offsets are in the main section; the counting
// state hangs below it in subsections, each with a predicate that decides whether it is sent. All
// predicates and fields refer to the one record registered by cpu_timers_init, apart from those
// that test use_icount. Field order and sizes are the stream format, so changing them breaks
// compatibility with saved state.
bool icount_state_needed(void *)
{
    return use_icount != 0;
}

// The timer is saved through its pointer, so the subsection is left out when no timer exists.
bool warp_timer_needed(void *opaque)
{
    return ((TimersState *)opaque)->icount_warp_timer != nullptr;
}

// Tests only icount_rt_timer, yet the subsection also follows icount_vm_timer, so the two must
// exist together.
bool adjust_timers_needed(void *opaque)
{
    return ((TimersState *)opaque)->icount_rt_timer != nullptr;
}

// Only mode 2, the adaptive one, sends the shift and last delta; other non-zero modes send just
// the outer counting section.
bool shift_state_needed(void *)
{
    return use_icount == 2;
}

const SavedStateField warp_timer_fields[] = {
    vmstate_field("vm_clock_warp_start", offsetof(TimersState, vm_clock_warp_start), 8,
          &vmstate_info_int64),
    vmstate_field("icount_warp_timer", offsetof(TimersState, icount_warp_timer), sizeof(YAVOTimer),
          &vmstate_info_timer, VMS_SCALAR | VMS_DEREF),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_icount_warp_timer = {
    .name = "timer/icount/warp_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = warp_timer_needed,
    .fields = warp_timer_fields,
};

const SavedStateField adjust_timers_fields[] = {
    vmstate_field("icount_rt_timer", offsetof(TimersState, icount_rt_timer), sizeof(YAVOTimer),
          &vmstate_info_timer, VMS_SCALAR | VMS_DEREF),
    vmstate_field("icount_vm_timer", offsetof(TimersState, icount_vm_timer), sizeof(YAVOTimer),
          &vmstate_info_timer, VMS_SCALAR | VMS_DEREF),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_icount_timers = {
    .name = "timer/icount/timers",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = adjust_timers_needed,
    .fields = adjust_timers_fields,
};

const SavedStateField shift_fields[] = {
    vmstate_field("icount_time_shift", offsetof(TimersState, icount_time_shift), 2, &vmstate_info_int16),
    vmstate_field("last_delta", offsetof(TimersState, last_delta), 8, &vmstate_info_int64),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_icount_shift = {
    .name = "timer/icount/shift",
    .version_id = 2,
    .minimum_version_id = 2,
    .needed = shift_state_needed,
    .fields = shift_fields,
};

// The null entry ends the list, so a new subsection goes before it.
const SavedStateDescription *const icount_subsections[] = {
    &vmstate_icount_warp_timer, &vmstate_icount_timers, &vmstate_icount_shift, nullptr};

const SavedStateField icount_fields[] = {
    vmstate_field("yavo_icount_bias", offsetof(TimersState, yavo_icount_bias), 8, &vmstate_info_int64),
    vmstate_field("yavo_icount", offsetof(TimersState, yavo_icount), 8, &vmstate_info_int64),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_icount = {
    .name = "timer/icount",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = icount_state_needed,
    .fields = icount_fields,
    .subsections = icount_subsections,
};

const SavedStateDescription *const timers_subsections[] = {&vmstate_icount, nullptr};

// The last field exists from version 2 on. A version 1 section is therefore 16 bytes, ticks plus
// the unused eight, and loading it leaves cpu_clock_offset as it was.
const SavedStateField timers_fields[] = {
    vmstate_field("cpu_ticks_offset", offsetof(TimersState, cpu_ticks_offset), 8, &vmstate_info_int64),
    // Eight bytes that once held a value no longer kept: zeros, ignored.
    vmstate_field("unused", 0, 8, &vmstate_info_unused_buffer, VMS_BYTES),
    vmstate_field("cpu_clock_offset", offsetof(TimersState, cpu_clock_offset), 8, &vmstate_info_int64,
          VMS_SCALAR, 2),
    vmstate_end_of_fields(),
};

bool timers_registered;

}  // namespace

const SavedStateDescription vmstate_timers = {
    .name = "timer",
    .version_id = 2,
    .minimum_version_id = 1,
    .fields = timers_fields,
    .subsections = timers_subsections,
};

void cpu_timers_init(void)
{
    // A second call returns here, so the section is not registered twice for the same record.
    if (timers_registered) {
        return;
    }
    timers_registered = true;
    vmstate_register(nullptr, 0, &vmstate_timers, &timers_state);
}

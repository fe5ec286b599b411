// The guest time-stamp counter of a machine that supplies none.
//
// Stand-in, to be replaced when the PC board installs its own counter: the
// x86 system instructions fall back to the host's monotonic clock when the
// machine gives no counter: RDTSC would keep counting while the machine is
// stopped, and with instruction counting two runs of one guest (a recording
// and its replay) would read different values. Until the board lands, a
// machine without a counter gets the elapsed ticks of the accelerator,
// which stand still while it is stopped and under instruction counting are
// the instruction-count clock.
#include "system/cpu-timers.h"

#include "system/cpus.h"
#include "target/i386/tcg/system/sys-env.h"

// Weak: programs without the x86 system helpers have no counter to set.
#pragma weak x86_sys_machine_ops

namespace {

uint64_t elapsed_ticks_tsc(void)
{
    return (uint64_t)cpus_get_elapsed_ticks();
}

}  // namespace

void icount_guest_tsc_standin(void)
{
    if (&x86_sys_machine_ops && !x86_sys_machine_ops.get_tsc) {
        x86_sys_machine_ops.get_tsc = elapsed_ticks_tsc;
    }
}

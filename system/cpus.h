// The vCPU side of stopping and starting the VM.
//
// The generic vCPU object and the accelerators' thread operations are not
// in the tree yet; until they land the VM has no vCPU threads and these
// act on an empty CPU list.
#pragma once

#include <stdbool.h>

void cpu_list_init(void);
// True on a vCPU thread (never, until vCPU threads exist).
bool yavo_in_vcpu_thread(void);
// Stops the vCPU of the calling thread, if it is one.
void cpu_stop_current(void);
void cpu_mark_current_crashed(void);
void pause_all_vcpus(void);
void resume_all_vcpus(void);
bool all_vcpus_paused(void);
bool cpus_are_resettable(void);
void cpus_pre_resume(bool step_pending);
void cpu_synchronize_all_states(void);
void cpu_synchronize_all_post_reset(void);
void cpu_synchronize_all_post_init(void);

// vCPU life cycle: the threads the accelerator starts per vCPU, kicks,
// pausing and resuming them all, work queued on a vCPU's own thread and
// exclusive sections in which no vCPU executes guest code.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct CPUState CPUState;
typedef struct AcceleratorVcpuOps AcceleratorVcpuOps;
typedef struct YavoCond YavoCond;
typedef struct YavoMutex YavoMutex;

// A routine run on a vCPU's thread with the word handed to the queue call.
typedef void (*VcpuWorkFunc)(CPUState *cpu, uintptr_t data);

// ---- start-up ----

// Sets up the CPU list locks and conditions; before any vCPU exists.
void yavo_init_cpu_list(void);
// Sets up the conditions of the life cycle and records the main thread.
void yavo_init_cpu_loop(void);
// Both of the above (kept for the start-up code).
void cpu_list_init(void);

// The vCPU of the calling thread, or null.
extern __thread CPUState *current_cpu;

// ---- the accelerator's vCPU operations ----

void cpus_register_accel(const AcceleratorVcpuOps *ops);
const AcceleratorVcpuOps *cpus_get_accel(void);

// ---- creation and removal (big lock held) ----

// Starts the vCPU's thread and waits until it is running, stopped.
void yavo_init_vcpu(CPUState *cpu);
void cpu_thread_signal_created(CPUState *cpu);
void cpu_thread_signal_destroyed(CPUState *cpu);
// Asks the thread to end and joins it.
void cpu_remove_sync(CPUState *cpu);

// ---- services of a vCPU thread (big lock held) ----

void yavo_process_cpu_events(CPUState *cpu);
void yavo_process_cpu_events_common(CPUState *cpu);
bool cpu_thread_is_idle(CPUState *cpu);
// The shortest halt poll period of the vCPUs (cpu_halt_poll_ms), 0
// when none of them asks to be looked at again.
uint32_t cpus_halt_poll_ms(void);
bool all_cpu_threads_idle(void);
bool cpu_is_stopped(CPUState *cpu);
bool cpu_can_run(CPUState *cpu);
bool cpu_work_list_empty(CPUState *cpu);
void cpu_handle_guest_debug(CPUState *cpu);
// Waits on COND with the big lock as its mutex.
void yavo_cond_wait_bql(YavoCond *cond);
void yavo_cond_timedwait_bql(YavoCond *cond, int ms);

// ---- kicks and interrupts ----

void yavo_cpu_kick(CPUState *cpu);
void yavo_cpu_kick_self(void);
void cpus_kick_thread(CPUState *cpu);
void cpu_interrupt(CPUState *cpu, int mask);
void cpu_set_interrupt(CPUState *cpu, int mask);
void generic_handle_interrupt(CPUState *cpu, int mask);
bool yavo_cpu_is_self(CPUState *cpu);
// True on a vCPU thread.
bool yavo_in_vcpu_thread(void);

// ---- pausing and resuming (big lock held) ----

void cpu_pause(CPUState *cpu);
void cpu_resume(CPUState *cpu);
void cpu_stop_current(void);
void cpu_mark_current_crashed(void);
void pause_all_vcpus(void);
void resume_all_vcpus(void);
bool all_vcpus_paused(void);
void cpus_pre_resume(bool step_pending);

// ---- accelerator wrappers ----

bool cpus_are_resettable(void);
void cpu_exec_reset_hold(CPUState *cpu);
void cpu_exec_post_load(CPUState *cpu);
void cpu_synchronize_state(CPUState *cpu);
void cpu_synchronize_post_reset(CPUState *cpu);
void cpu_synchronize_post_init(CPUState *cpu);
void cpu_synchronize_pre_loadvm(CPUState *cpu);
void cpu_synchronize_all_states(void);
void cpu_synchronize_all_post_reset(void);
void cpu_synchronize_all_post_init(void);
void cpu_synchronize_all_pre_loadvm(void);
int64_t cpus_get_elapsed_ticks(void);

// ---- work items ----

// Runs FUNC on the vCPU's thread and returns once it has run; waits with
// the big lock released.
void run_on_cpu(CPUState *cpu, VcpuWorkFunc func, uintptr_t data);
void do_run_on_cpu(CPUState *cpu, VcpuWorkFunc func, uintptr_t data, YavoMutex *mutex);
void async_run_on_cpu(CPUState *cpu, VcpuWorkFunc func, uintptr_t data);
// Like async_run_on_cpu, inside an exclusive section with the big lock
// released.
void async_safe_run_on_cpu(CPUState *cpu, VcpuWorkFunc func, uintptr_t data);
void process_queued_cpu_work(CPUState *cpu);
void free_queued_cpu_work(CPUState *cpu);

// ---- exclusive sections ----

// Called with current_cpu set and outside guest execution; sections nest.
void start_exclusive(void);
void end_exclusive(void);
// Bracket every stretch of guest execution.
void cpu_exec_start(CPUState *cpu);
void cpu_exec_end(CPUState *cpu);

// ---- fatal hardware errors ----

// The register dump flag that adds the floating-point registers.
#define CPU_DUMP_FPU_FLAG 0x20000

// Reports "yavo: hardware error: " with the message and every vCPU's
// registers on standard error, then aborts.
[[noreturn]] void hw_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

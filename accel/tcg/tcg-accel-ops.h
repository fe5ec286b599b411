// vCPU threads of the translating accelerator: in multi-threaded mode one
// thread per vCPU runs cpu_exec in a loop; kicks, interrupts from other
// threads and stop requests make it leave guest code.
//
// Until the generic vCPU life cycle (pause, resume, work items, unplug)
// is in the tree, the thread's own small state machine below stands in for
// it: the thread runs its vCPU, sleeps while the vCPU is halted, and ends
// when asked to stop.
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct TcgVcpu;

// Compile flags for the vCPU: concurrent blocks when other vCPUs may run
// at the same time.
void tcg_cpu_init_cflags(TcgVcpu *cpu, bool parallel);
// Starts the thread "CPU %d/TCG" of CPU.
void mttcg_start_vcpu_thread(TcgVcpu *cpu, bool parallel);
// Kicks the vCPU out of guest code and wakes its thread.
void mttcg_kick_vcpu_thread(TcgVcpu *cpu);
// Sets interrupt request bits: on the vCPU's own thread only the budget
// word is set, from elsewhere the thread is kicked.
void mttcg_handle_interrupt(TcgVcpu *cpu, uint32_t mask);
// Blocks until the vCPU's thread sleeps on a halted vCPU.
void mttcg_wait_halted(TcgVcpu *cpu);
// Asks the thread to end and joins it.
void mttcg_stop_vcpu_thread(TcgVcpu *cpu);

// Single mode: the thread "ALL CPUs/TCG" runs every vCPU in turn; a 100 ms
// virtual-clock timer moves it on to the next vCPU.
void rr_start_vcpu_thread(TcgVcpu *cpu);
// Kicks every vCPU of the round-robin thread.
void rr_kick_vcpu_thread(TcgVcpu *cpu);
void rr_handle_interrupt(TcgVcpu *cpu, uint32_t mask);
// Blocks until every vCPU of the round-robin thread is idle.
void rr_wait_all_idle(void);
// Ends the round-robin thread and forgets its vCPUs.
void rr_stop_thread(void);

// ---------------------------------------------------------------------------
// Threads of the engine's vCPUs, following the generic life cycle
// (system/cpus.h): created stopped, run with the VM, paused, kicked and
// unplugged like every accelerator's. The CPU model maps a vCPU to the
// runtime's record through tcg_vcpu_of (accel/tcg/tcg-all.h).

typedef struct CPUState CPUState;

// "CPU %d/TCG": one thread per vCPU.
void tcg_mttcg_create_vcpu_thread(CPUState *cpu);
void tcg_mttcg_kick_vcpu_thread(CPUState *cpu);
// "ALL CPUs/TCG": one thread runs every vCPU in turn.
void tcg_rr_create_vcpu_thread(CPUState *cpu);
void tcg_rr_kick_vcpu_thread(CPUState *cpu);
// Interrupt requests reach both the generic record and the runtime's.
void tcg_vcpu_handle_interrupt(CPUState *cpu, int mask);
// Takes MASK out of the runtime record's copy of the request word.
void tcg_vcpu_reset_interrupt(CPUState *cpu, int mask);
// After a load: the runtime record's request word and halt are the
// generic record's, as loaded.
void tcg_vcpu_post_load(CPUState *cpu);

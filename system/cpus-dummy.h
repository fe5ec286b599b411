// vCPU threads that run no guest code.
#pragma once

typedef struct CPUState CPUState;

// Starts the thread "CPU %d/DUMMY" of CPU.
void dummy_start_vcpu_thread(CPUState *cpu);

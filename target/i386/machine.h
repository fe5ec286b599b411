// The saved state of an x86 vCPU: the "cpu" section of the saved-state
// stream, registered per vCPU with its index as instance number.
#pragma once

typedef struct SavedStateDescription SavedStateDescription;
typedef struct CPUState CPUState;

extern const SavedStateDescription vmstate_x86_cpu;

// Registers and unregisters the section of one vCPU (instance number =
// its index).
void x86_cpu_vmstate_register(CPUState *cs);
void x86_cpu_vmstate_unregister(CPUState *cs);

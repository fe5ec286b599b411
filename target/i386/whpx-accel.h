// The hypervisor accelerator "whpx-accel": one partition per process with
// guest RAM mapped through the memory listener.
#pragma once

#include <stdint.h>

typedef struct WhvPartition WhvPartition;

#define TYPE_WHPX_ACCEL "whpx-accel"

extern bool whpx_allowed;
// The hypervisor emulates the local APICs (kernel-irqchip allowed and
// available); fixed when the machine initialises the accelerator.
extern bool whpx_irqchip_in_kernel;

// The partition of the running accelerator, or null before initialisation.
WhvPartition *whpx_partition(void);

// What the hypervisor offers for one CPUID register (0 EAX, 1 ECX, 2 EDX,
// 3 EBX); 0 when there is no partition or the query fails.
uint32_t whpx_get_supported_cpuid(uint32_t leaf, uint32_t subleaf, int reg);

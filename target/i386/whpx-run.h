// Running a virtual processor until it halts, is cancelled or fails, with
// port I/O and MMIO exits carried out through the memory API.
#pragma once

#include <stdint.h>

typedef struct WhvPartition WhvPartition;

enum {
    WHPX_EXCP_INTERRUPT = 0x10000,  // the run was cancelled: look at requests
    WHPX_EXCP_HALTED = 0x10001,     // the guest executed HLT
};

typedef struct WhpxVcpuRun {
    WhvPartition *partition;
    uint32_t index;
    bool halted;
    uint64_t exits;  // exits handled, for statistics
} WhpxVcpuRun;

// Runs until the guest halts (WHPX_EXCP_HALTED), a cancel ends the run
// (WHPX_EXCP_INTERRUPT) or something goes wrong (-1, reported). Takes the
// big lock around each device access unless the caller holds it.
int whpx_vcpu_run_loop(WhpxVcpuRun *v);

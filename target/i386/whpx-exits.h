// Port I/O and memory-access exits carried out through the memory API.
#pragma once

#include <stdint.h>

struct WhvMemoryAccessContext;
struct WhvIoPortAccessContext;

// Reads or writes the decoded access through the system address space; a
// read leaves the value in the exit's data for the next run. Returns false
// (and touches nothing) when the exit's size or address is out of range.
bool whpx_handle_memory_access(WhvMemoryAccessContext *ma);

// Carries out every element of a port access through the I/O address
// space, in order; an IN leaves the values in the exit's data. Returns
// false (and touches nothing) when size, count or port are out of range.
bool whpx_handle_port_io(WhvIoPortAccessContext *io);

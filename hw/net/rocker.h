// The rocker switch: a PCI device whose driver exchanges commands, events
// and frames with it through descriptor rings of TLV buffers.
#pragma once

#include <stdint.h>

#define TYPE_ROCKER "rocker"

typedef struct Rocker Rocker;

// The switch of that name, or none.
Rocker *rocker_find(const char *name);

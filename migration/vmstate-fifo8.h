// Saved state of a byte FIFO (util/fifo8.h): "Fifo8", version 1.
#pragma once

#include "migration/vmstate.h"

// Fields: "data" (capacity bytes), "head" and "num" (uint32). The FIFO must
// be created before loading; a stream whose head or count does not fit the
// capacity is refused.
extern const SavedStateDescription vmstate_fifo8;

// Trace points of the ISA DMA controllers.
#pragma once

#include "trace/control.h"

TRACE_EVENT_DECLARE(i8257_unregistered_dma)

static inline void trace_i8257_unregistered_dma(int nchan, int dma_pos, int dma_len)
{
    TRACE_EMIT(i8257_unregistered_dma, "unregistered DMA channel used nchan=%d dma_pos=%d dma_len=%d",
               nchan, dma_pos, dma_len);
}

// Aligned allocation.
#pragma once

#include <stddef.h>

void *yavo_try_memalign(size_t alignment, size_t size);
void *yavo_memalign(size_t alignment, size_t size);
void yavo_vfree(void *ptr);

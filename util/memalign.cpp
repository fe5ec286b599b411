// Aligned allocation with the C library's aligned allocator.
#include "util/memalign.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trace/util-events.h"
#include "util/bitops.h"

void *yavo_try_memalign(size_t alignment, size_t size)
{
    void *ptr;

    if (alignment < sizeof(void *)) {
        alignment = sizeof(void *);
    } else {
        assert(is_power_of_2(alignment));
    }
    if (size == 0) {
        size++;
    }
    int ret = posix_memalign(&ptr, alignment, size);
    if (ret != 0) {
        errno = ret;
        ptr = NULL;
    }
    trace_yavo_memalign(alignment, size, ptr);
    return ptr;
}

void *yavo_memalign(size_t alignment, size_t size)
{
    void *p = yavo_try_memalign(alignment, size);
    if (p) {
        return p;
    }
    fprintf(stderr, "yavo_memalign: failed to allocate %zu bytes at alignment %zu: %s\n",
            size, alignment, strerror(errno));
    abort();
}

void yavo_vfree(void *ptr)
{
    trace_yavo_vfree(ptr);
    free(ptr);
}

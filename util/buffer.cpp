// Growable byte buffers with power-of-two capacities (at least 4096) that
// shrink again once the smoothed size falls well below the capacity.
#include "util/buffer.h"

#include <assert.h>
#include <stdarg.h>
#include <string.h>

#include <glib.h>

#include "trace/util-events.h"
#include "util/bitops.h"

#define BUFFER_MIN_INIT_SIZE 4096
#define BUFFER_MIN_SHRINK_SIZE 65536

// Smoothing factor of the average size, as a power of two (1/128).
#define BUFFER_AVG_SIZE_SHIFT 7

static const char *buffer_name(const Buffer *buffer)
{
    return buffer->name ? buffer->name : "unnamed";
}

static size_t buffer_req_size(Buffer *buffer, size_t len)
{
    return MAX(BUFFER_MIN_INIT_SIZE, pow2ceil(buffer->offset + len));
}

static void buffer_adj_size(Buffer *buffer, size_t len)
{
    size_t old = buffer->capacity;
    buffer->capacity = buffer_req_size(buffer, len);
    buffer->buffer = (uint8_t *)g_realloc(buffer->buffer, buffer->capacity);
    trace_buffer_resize(buffer_name(buffer), old, buffer->capacity);

    // Make it even harder for the buffer to shrink, reset average size to
    // current capacity if it is larger than the average.
    buffer->avg_size = MAX(buffer->avg_size, (uint64_t)buffer->capacity << BUFFER_AVG_SIZE_SHIFT);
}

void buffer_init(Buffer *buffer, const char *name, ...)
{
    va_list ap;
    va_start(ap, name);
    buffer->name = g_strdup_vprintf(name, ap);
    va_end(ap);
}

void buffer_shrink(Buffer *buffer)
{
    size_t new_size;

    // Calculate the average size of the buffer as
    // avg_size = avg_size * ((2^n - 1) / 2^n) + offset. Then, as the average
    // is kept times 2^n, this is a weighted average with weight 1/2^n.
    buffer->avg_size *= (1 << BUFFER_AVG_SIZE_SHIFT) - 1;
    buffer->avg_size >>= BUFFER_AVG_SIZE_SHIFT;
    buffer->avg_size += buffer_req_size(buffer, 0);

    // And then only shrink if the average size of the buffer is much too
    // big, to avoid bumping up & down the buffers all the time.
    new_size = buffer_req_size(buffer, buffer->avg_size >> BUFFER_AVG_SIZE_SHIFT);
    if (new_size < buffer->capacity >> 3 && new_size >= BUFFER_MIN_SHRINK_SIZE) {
        buffer_adj_size(buffer, buffer->avg_size >> BUFFER_AVG_SIZE_SHIFT);
    }

    buffer_adj_size(buffer, 0);
}

void buffer_reserve(Buffer *buffer, size_t len)
{
    if ((buffer->capacity - buffer->offset) < len) {
        buffer_adj_size(buffer, len);
    }
}

bool buffer_empty(Buffer *buffer)
{
    return buffer->offset == 0;
}

uint8_t *buffer_end(Buffer *buffer)
{
    return buffer->buffer + buffer->offset;
}

void buffer_reset(Buffer *buffer)
{
    buffer->offset = 0;
    buffer_shrink(buffer);
}

void buffer_free(Buffer *buffer)
{
    trace_buffer_free(buffer_name(buffer), buffer->capacity);
    g_free(buffer->buffer);
    g_free(buffer->name);
    buffer->offset = 0;
    buffer->capacity = 0;
    buffer->buffer = NULL;
    buffer->name = NULL;
}

void buffer_append(Buffer *buffer, const void *data, size_t len)
{
    assert(buffer->capacity - buffer->offset >= len);
    memcpy(buffer->buffer + buffer->offset, data, len);
    buffer->offset += len;
}

void buffer_advance(Buffer *buffer, size_t len)
{
    assert(len <= buffer->offset);
    memmove(buffer->buffer, buffer->buffer + len, (buffer->offset - len));
    buffer->offset -= len;
    buffer_shrink(buffer);
}

void buffer_move_empty(Buffer *to, Buffer *from)
{
    trace_buffer_move_empty(buffer_name(to), from->offset, buffer_name(from));
    assert(to->offset == 0);

    g_free(to->buffer);
    to->offset = from->offset;
    to->capacity = from->capacity;
    to->buffer = from->buffer;

    from->offset = 0;
    from->capacity = 0;
    from->buffer = NULL;
}

void buffer_move(Buffer *to, Buffer *from)
{
    if (to->offset == 0) {
        buffer_move_empty(to, from);
        return;
    }

    trace_buffer_move(buffer_name(to), from->offset, buffer_name(from));
    buffer_reserve(to, from->offset);
    buffer_append(to, from->buffer, from->offset);

    g_free(from->buffer);
    from->offset = 0;
    from->capacity = 0;
    from->buffer = NULL;
}

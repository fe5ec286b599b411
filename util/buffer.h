// Named growable byte buffer that gives memory back when no longer needed.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct Buffer {
    char *name;       // shown as "unnamed" when null
    size_t capacity;  // bytes allocated
    size_t offset;    // bytes held
    uint64_t avg_size;  // smoothed size, times 128
    uint8_t *buffer;
} Buffer;

void buffer_init(Buffer *buffer, const char *name, ...) __attribute__((format(printf, 2, 3)));
void buffer_shrink(Buffer *buffer);
void buffer_reserve(Buffer *buffer, size_t len);
void buffer_reset(Buffer *buffer);
void buffer_free(Buffer *buffer);
void buffer_append(Buffer *buffer, const void *data, size_t len);
void buffer_advance(Buffer *buffer, size_t len);
uint8_t *buffer_end(Buffer *buffer);
bool buffer_empty(Buffer *buffer);
void buffer_move_empty(Buffer *to, Buffer *from);
void buffer_move(Buffer *to, Buffer *from);

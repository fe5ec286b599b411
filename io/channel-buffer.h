// In-memory channels: a growable buffer with a position, and a sink that
// discards writes and reads as end of file.
#pragma once

#include "io/channel.h"

#define TYPE_YIO_CHANNEL_BUFFER "yio-channel-buffer"
#define TYPE_YIO_CHANNEL_NULL "yio-channel-null"

typedef struct BufferChannel {
    IoChannel parent;
    size_t capacity;
    size_t usage;
    size_t offset;
    uint8_t *data;
} BufferChannel;

typedef struct NullChannel {
    IoChannel parent;
    bool closed;
} NullChannel;

#define YIO_CHANNEL_BUFFER(obj) OBJECT_CHECK(BufferChannel, (obj), TYPE_YIO_CHANNEL_BUFFER)
#define YIO_CHANNEL_NULL(obj) OBJECT_CHECK(NullChannel, (obj), TYPE_YIO_CHANNEL_NULL)

BufferChannel *yio_channel_buffer_new(size_t capacity);
NullChannel *yio_channel_null_new(void);

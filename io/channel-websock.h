// The server side of a websocket over another channel: the opening
// handshake, then binary frames both ways.
#pragma once

#include "io/channel.h"
#include "io/task.h"
#include "util/buffer.h"

#define TYPE_YIO_CHANNEL_WEBSOCK "yio-channel-websock"

typedef struct WebsocketChannel {
    IoChannel parent;
    IoChannel *master;
    Buffer encinput;
    Buffer encoutput;
    Buffer rawinput;
    uint64_t payload_remain;
    uint64_t pong_remain;
    uint8_t mask[4];
    guint hs_io_tag;
    guint io_tag;
    Error *io_err;
    bool io_eof;
    uint8_t opcode;
} WebsocketChannel;

#define YIO_CHANNEL_WEBSOCK(obj) OBJECT_CHECK(WebsocketChannel, (obj), TYPE_YIO_CHANNEL_WEBSOCK)

WebsocketChannel *yio_channel_websock_new_server(IoChannel *master);
void yio_channel_websock_handshake(WebsocketChannel *ioc, IoTaskFunc func, gpointer opaque,
                                   GDestroyNotify destroy);

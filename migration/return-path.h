// The return path: short messages from the destination back to the source
// on the reverse direction of the main channel.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;
typedef struct YAVOFile YAVOFile;

enum {
    MIG_RP_MSG_INVALID = 0,
    MIG_RP_MSG_SHUT = 1,
    MIG_RP_MSG_PONG = 2,
    MIG_RP_MSG_REQ_PAGES_ID = 3,
    MIG_RP_MSG_REQ_PAGES = 4,
    MIG_RP_MSG_RECV_BITMAP = 5,
    MIG_RP_MSG_RESUME_ACK = 6,
    MIG_RP_MSG_SWITCHOVER_ACK = 7,
    MIG_RP_MSG_MAX = 8,
};
#define MIG_RP_MAX_PAYLOAD 512

// Source: reads every message of the return stream until SHUT, an error
// or the end of the stream. Returns the error that ended it, if any.
typedef struct ReturnPathCallbacks {
    void *opaque;
    // A PONG arrived (0x42 tells that the postcopy package was loaded).
    void (*pong)(void *opaque, uint32_t value);
    // RESUME_ACK with value 1.
    void (*resume_ack)(void *opaque);
    // SWITCHOVER_ACK; returns false when none was pending.
    bool (*switchover_ack)(void *opaque);
    // A page request (block none: the previous request's block), checked
    // for alignment; false with errp ends the reading.
    bool (*req_pages)(void *opaque, const char *block, uint64_t start, uint32_t len, Error **errp);
    // RECV_BITMAP: the block's received bitmap follows on RP.
    bool (*recv_bitmap)(void *opaque, YAVOFile *rp, const char *block, Error **errp);
} ReturnPathCallbacks;
bool return_path_read_messages(YAVOFile *rp, const ReturnPathCallbacks *cb, bool (*running)(void), Error **errp);

// Destination: the return stream opened by OPEN_RETURN_PATH.
// Opens the return stream on the channel of the incoming stream.
void migration_incoming_open_return_path(YAVOFile *from_src);
bool migration_incoming_has_return_path(void);
// Each returns the flush result, or -EIO when no return stream is open.
int migrate_send_rp_message(uint16_t type, uint16_t len, const uint8_t *data);
int migrate_send_rp_shut(uint32_t verdict);
int migrate_send_rp_pong(uint32_t value);
int migrate_send_rp_resume_ack(uint32_t value);
int migrate_send_rp_switchover_ack(void);
// A page request (BLOCK null: the block of the previous request).
int migrate_send_rp_req_pages(const char *block, uint64_t start, uint32_t len);
// Recovery: the block's received bitmap after a RECV_BITMAP message.
int migrate_send_rp_recv_bitmap(const char *block);
// Forgets the return stream of a broken channel (nothing is sent).
void migration_incoming_drop_return_path(void);
// Sends SHUT (1 when the incoming stream failed) and closes the return
// stream; nothing when none is open.
void migration_incoming_close_return_path(bool failed);

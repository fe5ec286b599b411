// The return path on both sides: the source's reader of the destination's
// messages and the destination's senders.
#include "migration/return-path.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "migration/incoming.h"
#include "migration/ram.h"
#include "migration/yavo-file.h"
#include "system/ramblock.h"
#include "util/error.h"
#include "yapi/yapi-types-migration.h"

// Carries the small messages that travel against the main stream, each framed as a big-endian
// 16-bit type, a 16-bit length and the payload. The source half checks every header against this
// table, which is indexed by type, reads the payload into one buffer and passes the decoded values
// to the caller's callbacks until SHUT, a failure or a false running(). The destination half keeps
// one output stream in return_file; the senders share it under return_lock and flush after each
// message. Opening has to come first, since until then a send yields -EIO, and closing sends SHUT
// before it releases the stream.
static const struct {
    int len;  // -1: variable
    const char *name;
} rp_cmd_args[] = {
    {-1, "INVALID"}, {4, "SHUT"}, {4, "PONG"}, {-1, "REQ_PAGES_ID"}, {12, "REQ_PAGES"},
    {-1, "RECV_BITMAP"}, {4, "RESUME_ACK"}, {0, "SWITCHOVER_ACK"}, {-1, "MAX"},
};

// Each byte is shifted to its place, so neither host byte order nor alignment matters: the bytes
// 0, 0, 16, 0 give 4096.
static uint32_t be32_at(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
static uint64_t be64_at(const uint8_t *p) { return (uint64_t)be32_at(p) << 32 | be32_at(p + 4); }

// Pages requested by the destination are only served during postcopy,
// which this host's destinations never reach.
static bool handle_page_request(const ReturnPathCallbacks *cb, const char *block, uint64_t start, uint32_t len,
                                Error **errp)
{
    const uint64_t page = 4096;
    // page - 1 is 0xFFF, so a nonzero AND means the value is no multiple of 4096: start 1 is
    // refused, start 0x2000 with len 4096 passes.
    if ((start & (page - 1)) || (len & (page - 1))) {
        error_setg(errp, "MIG_RP_MSG_REQ_PAGES: Misaligned page request, start:%llx len: %zd",
                   (unsigned long long)start, (ssize_t)len);
        return false;
    }
    // The callback decides about a well-formed request; without one the request is an error and
    // ends the reading.
    if (cb->req_pages) {
        return cb->req_pages(cb->opaque, block, start, len, errp);
    }
    error_setg(errp, "MIG_RP_MSG_REQ_PAGES: page request for '%s' outside postcopy", block ? block : "");
    return false;
}

bool return_path_read_messages(YAVOFile *rp, const ReturnPathCallbacks *cb, bool (*running)(void), Error **errp)
{
    uint8_t buf[MIG_RP_MAX_PAYLOAD + 1];
    // running is asked only between messages, so a message once begun is read on to its end or to
    // an error. A false answer ends the loop as a success even though no SHUT came.
    while (running()) {
        uint16_t type = yavo_get_be16(rp);
        uint16_t len = yavo_get_be16(rp);
        // The getters return only a value, so a failed read shows just in the stream's error
        // state. Checking it here keeps a half-read header from being taken for a message.
        if (yavo_file_get_error(rp)) {
            if (!yavo_file_get_error_obj(rp, errp)) {
                error_setg(errp, "Return path stream error: %d", yavo_file_get_error(rp));
            }
            return false;
        }
        // This has to come before the table lookup, which uses type as its index.
        if (type == MIG_RP_MSG_INVALID || type >= MIG_RP_MSG_MAX) {
            error_setg(errp, "Received invalid message 0x%04x length 0x%04x", type, len);
            return false;
        }
        // Both tests are needed: a fixed length must match exactly, while the variable ones (-1)
        // are bounded only by the buffer. A REQ_PAGES_ID of 513 bytes is refused here, before its
        // payload is read.
        if ((rp_cmd_args[type].len != -1 && len != rp_cmd_args[type].len) || len > MIG_RP_MAX_PAYLOAD) {
            error_setg(errp, "Received '%s' message (0x%04x) withincorrect length %d expecting %zu",
                       rp_cmd_args[type].name, type, len, (size_t)(ssize_t)rp_cmd_args[type].len);
            return false;
        }
        size_t got = yavo_get_buffer(rp, buf, len);
        // A PONG that brings 2 of its 4 bytes fails here; otherwise bytes left in buf by an
        // earlier message would be decoded with it.
        if (got != len) {
            error_setg(errp, "Failed reading data for message 0x%04x read %d expected %d", type, (int)got, len);
            return false;
        }
        switch (type) {
        case MIG_RP_MSG_SHUT: {
            // Zero is the destination's success. Either way the reading ends, and whatever follows
            // on the stream stays unread.
            uint32_t verdict = be32_at(buf);
            if (verdict) {
                error_setg(errp, "Sibling indicated error %d", (int)verdict);
                return false;
            }
            return true;
        }
        case MIG_RP_MSG_PONG:
            // Without a callback the message is dropped quietly. That also holds for RESUME_ACK
            // and SWITCHOVER_ACK, but not for page requests and bitmaps, which are then errors.
            if (cb->pong) {
                cb->pong(cb->opaque, be32_at(buf));
            }
            break;
        case MIG_RP_MSG_REQ_PAGES_ID: {
            // The payload is 8 bytes of start, 4 of length, 1 of name length and the name without
            // a terminator. So 13 is the smallest size, and a name of 6 bytes needs 19.
            size_t expected = 13;
            char name[256] = "";
            if (len >= 13) {
                uint8_t n = buf[12];
                // The copy stops at the bytes that really came, whatever the name length byte
                // says; a disagreement is refused just below. The name has at most 255 bytes,
                // which leaves room for the terminator.
                memcpy(name, buf + 13, MIN((size_t)n, (size_t)len - 13));
                name[MIN((size_t)n, (size_t)len - 13)] = 0;
                expected = 13 + n;
            }
            if (len != expected) {
                error_setg(errp, "Req_Page_id with length %d expecting %zd", len, (ssize_t)expected);
                return false;
            }
            if (!handle_page_request(cb, name, be64_at(buf), be32_at(buf + 8), errp)) {
                return false;
            }
            break;
        }
        case MIG_RP_MSG_REQ_PAGES:
            if (!handle_page_request(cb, NULL, be64_at(buf), be32_at(buf + 8), errp)) {
                return false;
            }
            break;
        case MIG_RP_MSG_RECV_BITMAP: {
            if (len < 1) {
                error_setg(errp, "MIG_RP_MSG_RECV_BITMAP missing block name");
                return false;
            }
            char name[256];
            // Takes the shorter of the announced and the received name; len - 1 cannot wrap
            // because an empty payload was refused above.
            size_t n = MIN((size_t)buf[0], (size_t)len - 1);
            memcpy(name, buf + 1, n);
            name[n] = 0;
            // Bitmaps are reloaded only when a paused postcopy recovers.
            if (cb->recv_bitmap) {
                // The callback must consume exactly the bitmap that follows the payload, or the
                // loop would read the rest of it as the next header.
                if (!cb->recv_bitmap(cb->opaque, rp, name, errp)) {
                    return false;
                }
                break;
            }
            error_setg(errp, "MIG_RP_MSG_RECV_BITMAP has invalid block name '%s'", name);
            return false;
        }
        case MIG_RP_MSG_RESUME_ACK: {
            uint32_t v = be32_at(buf);
            // 1 is the value the destination sends after POSTCOPY_RESUME.
            if (v != 1) {
                error_setg(errp, "illegal resume_ack value %u", v);
                return false;
            }
            if (cb->resume_ack) {
                cb->resume_ack(cb->opaque);
            }
            break;
        }
        case MIG_RP_MSG_SWITCHOVER_ACK:
            if (cb->switchover_ack && !cb->switchover_ack(cb->opaque)) {
                error_setg(errp, "Switchover ack pending num underflowed");
                return false;
            }
            break;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Destination

static YAVOFile *return_file;
// Held around each whole message, so that the parts of two messages cannot mix, and around the
// release, so that a sender holding it finds either a live stream or null.
static GMutex return_lock;

void migration_incoming_open_return_path(YAVOFile *from_src)
{
    // A second open is reported and leaves the existing stream in place.
    if (return_file) {
        error_report("CMD_OPEN_RETURN_PATH called when RP already open");
        return;
    }
    // Only a live migration has a way back; other loads ignore the command.
    if (!migration_incoming_is_main_stream(from_src)) {
        return;
    }
    return_file = yavo_file_new_output(yavo_file_get_ioc(from_src));
}

bool migration_incoming_has_return_path(void) { return return_file != NULL; }

// len must be what the reader's table expects for type, since nothing checks it on this side. data
// may be null when len is 0, as for the switchover ack.
int migrate_send_rp_message(uint16_t type, uint16_t len, const uint8_t *data)
{
    g_mutex_lock(&return_lock);
    int ret = -EIO;
    if (return_file) {
        yavo_put_be16(return_file, type);
        yavo_put_be16(return_file, len);
        yavo_put_buffer(return_file, data, len);
        ret = yavo_fflush(return_file);
    }
    g_mutex_unlock(&return_lock);
    return ret;
}

// Puts the most significant byte first, the reverse of be32_at: 0x42 goes out as 0, 0, 0, 0x42.
static int send_be32(uint16_t type, uint32_t v)
{
    uint8_t buf[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    return migrate_send_rp_message(type, 4, buf);
}

int migrate_send_rp_shut(uint32_t verdict) { return send_be32(MIG_RP_MSG_SHUT, verdict); }
int migrate_send_rp_pong(uint32_t value) { return send_be32(MIG_RP_MSG_PONG, value); }
int migrate_send_rp_resume_ack(uint32_t value) { return send_be32(MIG_RP_MSG_RESUME_ACK, value); }
int migrate_send_rp_switchover_ack(void) { return migrate_send_rp_message(MIG_RP_MSG_SWITCHOVER_ACK, 0, NULL); }

int migrate_send_rp_req_pages(const char *block, uint64_t start, uint32_t len)
{
    uint8_t buf[12 + 1 + 255];
    for (int b = 0; b < 8; b++) {
        // The shift runs from 56 down to 0, so the top byte of start goes first, as be64_at
        // expects.
        buf[b] = (uint8_t)(start >> (56 - 8 * b));
    }
    for (int b = 0; b < 4; b++) {
        buf[8 + b] = (uint8_t)(len >> (24 - 8 * b));
    }
    // Without a name the first 12 bytes already form a whole REQ_PAGES payload.
    if (!block) {
        return migrate_send_rp_message(MIG_RP_MSG_REQ_PAGES, 12, buf);
    }
    size_t n = strlen(block);
    buf[12] = (uint8_t)n;
    memcpy(buf + 13, block, n);
    return migrate_send_rp_message(MIG_RP_MSG_REQ_PAGES_ID, (uint16_t)(13 + n), buf);
}

int migrate_send_rp_recv_bitmap(const char *block)
{
    if (migration_incoming_state() != MIGRATION_STATUS_POSTCOPY_RECOVER) {
        error_report("%s: MSG_RP_RECV_BITMAP only used for recovery", "migrate_send_rp_recv_bitmap");
        return -EINVAL;
    }
    RAMBlock *rb = yavo_ram_block_by_name(block);
    if (!rb) {
        return -EINVAL;
    }
    uint64_t size;
    // The bytes are fetched before the lock is taken, so other senders wait only for the writing.
    // They are freed below whether or not a stream was open.
    uint8_t *bits = ram_recv_bitmap_bytes(rb, &size);
    size_t n = strlen(block);
    g_mutex_lock(&return_lock);
    int ret = -EIO;
    if (return_file) {
        // The message and the bitmap after it go out together.
        yavo_put_be16(return_file, MIG_RP_MSG_RECV_BITMAP);
        // The counted payload is just the length byte and the name: 7 for "pc.ram". The size, the
        // bits and the closing constant lie outside it, so the bitmap may be larger than a 16-bit
        // length can tell.
        yavo_put_be16(return_file, (uint16_t)(n + 1));
        yavo_put_byte(return_file, (uint8_t)n);
        yavo_put_buffer(return_file, (const uint8_t *)block, n);
        yavo_put_be64(return_file, size);
        yavo_put_buffer(return_file, bits, size);
        yavo_put_be64(return_file, 0x0123456789ABCDEFull);
        ret = yavo_fflush(return_file);
    }
    g_mutex_unlock(&return_lock);
    g_free(bits);
    return ret;
}

void migration_incoming_drop_return_path(void)
{
    g_mutex_lock(&return_lock);
    if (return_file) {
        yavo_file_release(return_file);
        return_file = NULL;
    }
    g_mutex_unlock(&return_lock);
}

void migration_incoming_close_return_path(bool failed)
{
    if (!return_file) {
        return;
    }
    // Sent before the lock is taken, because the sender locks return_lock itself and a GMutex is
    // not recursive. The result is ignored: the stream is released even when SHUT could not be
    // sent.
    migrate_send_rp_shut(failed ? 1 : 0);
    g_mutex_lock(&return_lock);
    // The channel belongs to the incoming stream.
    yavo_file_release(return_file);
    return_file = NULL;
    g_mutex_unlock(&return_lock);
}

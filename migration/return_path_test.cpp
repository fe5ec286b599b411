// The source's reader of return-path messages: verdicts, answers and the
// refusal of malformed messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/channel-buffer.h"
#include "migration/return-path.h"
#include "migration/savevm.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Feeds hand-written byte streams to the source's reader and checks its verdict, its error text
// and the pongs it delivers; two more tests cover a destination without a return stream. Each
// table case is written to a memory channel, rewound and read back through an input stream. Seen
// is the opaque object behind the callbacks: it collects the pong values and counts down the acks
// it will still accept.
struct Seen {
    std::vector<uint32_t> pongs;
    int acks_left = 0;
};

void on_pong(void *o, uint32_t v) { static_cast<Seen *>(o)->pongs.push_back(v); }
bool on_ack(void *o)
{
    Seen *s = static_cast<Seen *>(o);
    // The comparison uses the value before the decrement, so with acks_left at its default of 0
    // the very first ack counts as not pending.
    return s->acks_left-- > 0;
}
bool always() { return true; }

// bytes is the raw stream of type, length and payload: {0, 2, 0, 4, 0, 0, 0, 1} is a PONG of 4
// bytes with the value 1.
struct RpCase {
    const char *name;
    std::vector<uint8_t> bytes;
    bool ok;
    const char *error;  // "" when ok
};

// The error texts are compared whole, so a changed message needs a change here. In "too long",
// 18446744073709551615 is the table's -1 printed as an unsigned 64-bit number.
const RpCase kCases[] = {
    {"shut without error", {0, 1, 0, 4, 0, 0, 0, 0}, true, ""},
    {"pongs then shut", {0, 2, 0, 4, 0, 0, 0, 1, 0, 2, 0, 4, 0, 0, 0, 0x42, 0, 1, 0, 4, 0, 0, 0, 0}, true, ""},
    {"shut with error", {0, 1, 0, 4, 0, 0, 0, 1}, false, "Sibling indicated error 1"},
    {"invalid type", {0, 9, 0, 0}, false, "Received invalid message 0x0009 length 0x0000"},
    {"type zero", {0, 0, 0, 4}, false, "Received invalid message 0x0000 length 0x0004"},
    {"wrong length", {0, 2, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, false,
     "Received 'PONG' message (0x0002) withincorrect length 8 expecting 4"},
    {"too long", {0, 3, 0x02, 0x01}, false,
     "Received 'REQ_PAGES_ID' message (0x0003) withincorrect length 513 expecting 18446744073709551615"},
    {"short payload", {0, 2, 0, 4, 0, 0}, false, "Failed reading data for message 0x0002 read 2 expected 4"},
    {"page id too short", {0, 3, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0}, false,
     "Req_Page_id with length 12 expecting 13"},
    {"misaligned page request", {0, 4, 0, 12, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 16, 0}, false,
     "MIG_RP_MSG_REQ_PAGES: Misaligned page request, start:1 len: 4096"},
    {"bitmap without name", {0, 5, 0, 0}, false, "MIG_RP_MSG_RECV_BITMAP missing block name"},
    {"bad resume ack", {0, 6, 0, 4, 0, 0, 0, 2}, false, "illegal resume_ack value 2"},
    {"switchover ack not pending", {0, 7, 0, 0}, false, "Switchover ack pending num underflowed"},
};

TEST(ReturnPath, SourceReadsAndRefusesMessages)
{
    module_call_init(MODULE_INIT_YOM);
    for (const RpCase &c : kCases) {
        SCOPED_TRACE(c.name);
        BufferChannel *bioc = yio_channel_buffer_new(64);
        YAVOFile *out = yavo_file_new_output(&bioc->parent);
        yavo_put_buffer(out, c.bytes.data(), c.bytes.size());
        yavo_file_release(out);
        // Writing leaves the channel's offset behind the bytes; the reader has to start at the
        // first one.
        bioc->offset = 0;
        YAVOFile *in = yavo_file_new_input(&bioc->parent);
        Seen seen;
        // The members are filled in order, so req_pages and recv_bitmap stay null and even an
        // aligned page request would be refused.
        ReturnPathCallbacks cb = {&seen, on_pong, nullptr, on_ack};
        Error *err = nullptr;
        // always never stops the loop, so each case has to end by SHUT or by an error.
        EXPECT_EQ(return_path_read_messages(in, &cb, always, &err), c.ok);
        if (c.ok) {
            EXPECT_EQ(err, nullptr);
        } else {
            // An assertion that stops the test, because the next line reads the text from err.
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        }
        if (!strcmp(c.name, "pongs then shut")) {
            EXPECT_EQ(seen.pongs, (std::vector<uint32_t>{1, 0x42}));
        }
        yavo_file_release(in);
        object_unref(bioc);
    }
}

TEST(ReturnPath, DestinationWithoutReturnStreamAnswersIoError)
{
    EXPECT_FALSE(migration_incoming_has_return_path());
    EXPECT_EQ(migrate_send_rp_pong(1), -EIO);
    EXPECT_EQ(migrate_send_rp_switchover_ack(), -EIO);
    migration_incoming_close_return_path(false);  // nothing open: nothing
}

}  // namespace

namespace {

// A stream loaded outside a live migration (a snapshot, a device-state
// file) has no way back: the open command is ignored and a ping refused.
TEST(ReturnPath, PlainLoadsOpenNoReturnStream)
{
    module_call_init(MODULE_INIT_YOM);
    // Two command records, number 1 without payload and number 2 with the 4-byte value 7, then an
    // end byte. The load fails at the second, so the end byte is not reached.
    const uint8_t records[] = {0x08, 0, 1, 0, 0, 0x08, 0, 2, 0, 4, 0, 0, 0, 7, 0x00};
    BufferChannel *bioc = yio_channel_buffer_new(64);
    YAVOFile *out = yavo_file_new_output(&bioc->parent);
    yavo_put_buffer(out, records, sizeof(records));
    yavo_file_release(out);
    bioc->offset = 0;
    YAVOFile *in = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    EXPECT_LT(yavo_loadvm_state_main(in, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "CMD_PING (0x7) received with no return path");
    error_free(err);
    EXPECT_FALSE(migration_incoming_has_return_path());
    yavo_file_release(in);
    object_unref(bioc);
}

}  // namespace

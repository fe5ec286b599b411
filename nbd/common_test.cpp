// The NBD protocol tables: name lookups, the error mapping in both
// directions, and discarding bytes from a channel.
#include <errno.h>

#include <gtest/gtest.h>

#include "io/channel-buffer.h"
#include "nbd/nbd.h"
#include "util/module.h"

namespace {

// Exercises the protocol helpers as plain function calls, with no server or socket involved. The
// first two tests are tables: each row pairs an input with the expected result and a loop compares
// them, so covering a new value means adding a row. The last test uses an in-memory channel whose
// single read position carries over from one step to the next, so its steps depend on their order.
TEST(NbdProtocolTest, LookupsNameKnownValuesOnly)
{
    // All lookups run while the array is initialised, before any comparison, so the returned
    // strings must stay valid across later calls. Reply types distinguish two kinds of unknown
    // value: 0x8003 has the error bit 0x8000 set and gives "<unknown error>", while 3 gives
    // "<unknown>".
    struct Case {
        const char *got, *want;
    } cases[] = {
        {nbd_opt_lookup(NBD_OPT_GO), "go"},
        {nbd_opt_lookup(4), "<unknown>"},
        {nbd_opt_lookup(NBD_OPT_EXTENDED_HEADERS), "extended headers"},
        {nbd_rep_lookup(NBD_REP_ERR_EXT_HEADER_REQD), "extended headers required"},
        {nbd_rep_lookup(0x8000000B), "<unknown>"},
        {nbd_info_lookup(NBD_INFO_BLOCK_SIZE), "block size"},
        {nbd_cmd_lookup(NBD_CMD_BLOCK_STATUS), "block status"},
        {nbd_cmd_lookup(8), "<unknown>"},
        {nbd_reply_type_lookup(0x8003), "<unknown error>"},
        {nbd_reply_type_lookup(3), "<unknown>"},
        {nbd_reply_type_lookup(NBD_REPLY_TYPE_BLOCK_STATUS_EXT), "block status (64-bit)"},
        {nbd_err_lookup(-1), "<unknown>"},
        {nbd_err_lookup(NBD_ESHUTDOWN), "ESHUTDOWN"},
        {nbd_mode_lookup(NBD_MODE_EXTENDED), "extended headers"},
        {nbd_mode_lookup((NBDMode)5), "<unknown>"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(c.got, c.want);
    }
}

TEST(NbdProtocolTest, ErrorsMapBothWays)
{
    // Several host errors share one NBD code: EPERM with EROFS, ENOSPC with EFBIG. Values without
    // a counterpart, such as EBUSY or -5, become NBD_EINVAL.
    struct Case {
        int host, nbd;
    } to_nbd[] = {
        {0, NBD_SUCCESS}, {EPERM, NBD_EPERM},    {EROFS, NBD_EPERM},      {EIO, NBD_EIO},
        {ENOMEM, NBD_ENOMEM}, {ENOSPC, NBD_ENOSPC}, {EFBIG, NBD_ENOSPC}, {EOVERFLOW, NBD_EOVERFLOW},
        {ENOTSUP, NBD_ENOTSUP}, {EOPNOTSUPP, NBD_ENOTSUP}, {ESHUTDOWN, NBD_ESHUTDOWN}, {EINVAL, NBD_EINVAL},
        {EBUSY, NBD_EINVAL}, {-5, NBD_EINVAL},
    };
    for (const Case &c : to_nbd) {
        EXPECT_EQ(system_errno_to_nbd_errno(c.host), c.nbd) << c.host;
    }
    // Not a mirror of the table above: NBD_EPERM comes back as EPERM, never EROFS. The unassigned
    // codes 2 and -1 fall back to EINVAL.
    Case to_host[] = {
        {0, 0}, {EPERM, NBD_EPERM}, {EIO, NBD_EIO}, {ENOMEM, NBD_ENOMEM}, {ENOSPC, NBD_ENOSPC},
        {EINVAL, NBD_EINVAL}, {EOVERFLOW, NBD_EOVERFLOW}, {ENOTSUP, NBD_ENOTSUP}, {ESHUTDOWN, NBD_ESHUTDOWN},
        {EINVAL, 2}, {EINVAL, -1},
    };
    for (const Case &c : to_host) {
        EXPECT_EQ(nbd_errno_to_system_errno(c.nbd), c.host) << c.nbd;
    }
}

TEST(NbdProtocolTest, DropDiscardsExactlyTheSize)
{
    module_call_init(MODULE_INIT_YOM);
    BufferChannel *bioc = yio_channel_buffer_new(80000);
    std::string data(70001, 'x');
    // The marker is at index 70000, so it is the next byte only if exactly 70000 were dropped; one
    // fewer would read 'x'.
    data.back() = 'y';
    ASSERT_EQ(yio_channel_write_all(&bioc->parent, data.data(), data.size(), nullptr), 0);
    yio_channel_io_seek(&bioc->parent, 0, SEEK_SET, nullptr);
    EXPECT_EQ(nbd_drop(&bioc->parent, 0, nullptr), 0);
    EXPECT_EQ(nbd_drop(&bioc->parent, 70000, nullptr), 0);
    char c = 0;
    EXPECT_EQ(yio_channel_read_all(&bioc->parent, &c, 1, nullptr), 0);
    EXPECT_EQ(c, 'y');
    Error *err = nullptr;
    // The marker was the last byte, so the channel is at its end and the drop must fail.
    EXPECT_EQ(nbd_drop(&bioc->parent, 10, &err), -EIO);
    EXPECT_NE(err, nullptr);
    error_free(err);
    object_unref(bioc);
}

}  // namespace

// Scatter-gather lists and the I/O vector record.
#include "util/iov.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

// A raw vector over one backing buffer cut into segments of the given sizes.
struct Segments {
    std::vector<uint8_t> buf;
    std::vector<struct iovec> iov;
    // The buffer gets its final size before any pointer into it is taken, because a later resize
    // could move it and leave the elements dangling. The extra byte belongs to no element and
    // keeps the buffer non-empty even if all sizes are zero.
    explicit Segments(std::vector<size_t> sizes)
    {
        buf.resize(std::accumulate(sizes.begin(), sizes.end(), (size_t)0) + 1);
        size_t off = 0;
        for (size_t s : sizes) {
            iov.push_back({buf.data() + off, s});
            off += s;
        }
    }
    unsigned cnt() const { return (unsigned)iov.size(); }
};

TEST(IovTest, CopyAtOffsetsMatchesFlatBuffer)
{
    // The empty second element checks that a zero length is stepped over without ending the walk.
    Segments p({3, 0, 5, 1, 7});
    const size_t total = 16;
    EXPECT_EQ(iov_size(p.iov.data(), p.cnt()), total);
    uint8_t src[32];
    for (int i = 0; i < 32; i++) {
        // Values start at 1, so a copied byte can't be mistaken for the zero fill.
        src[i] = (uint8_t)(i + 1);
    }
    // Both loops run two past the total, covering offsets beyond the end and lengths that must be
    // cut short.
    for (size_t off = 0; off <= total + 2; off++) {
        for (size_t len = 0; len <= total + 2; len++) {
            memset(p.buf.data(), 0, p.buf.size());
            // The offset is tested first because total - off would wrap around for larger offsets.
            // With off 14 and len 5, only 2 bytes fit.
            size_t expect = off >= total ? 0 : std::min(len, total - off);
            ASSERT_EQ(iov_from_buf(p.iov.data(), p.cnt(), off, src, len), expect);
            for (size_t i = 0; i < total; i++) {
                // Bytes outside the copied range must still be zero, which catches writes that
                // stray to either side.
                uint8_t want = (i >= off && i < off + expect) ? src[i - off] : 0;
                ASSERT_EQ(p.buf[i], want) << "off " << off << " len " << len << " i " << i;
            }
            uint8_t out[32] = {};
            ASSERT_EQ(iov_to_buf(p.iov.data(), p.cnt(), off, out, len), expect);
            ASSERT_EQ(memcmp(out, src, expect), 0);
        }
    }
    memset(p.buf.data(), 3, p.buf.size());
    // From offset 4, 12 of the 16 bytes remain, so the request for 100 is cut to 12. Offset 4 lies
    // inside the 5-byte element, so the fill starts mid-element.
    EXPECT_EQ(iov_memset(p.iov.data(), p.cnt(), 4, 0xaa, 100), 12u);
    EXPECT_EQ(p.buf[3], 3);
    EXPECT_EQ(p.buf[4], 0xaa);
}

TEST(IovTest, CopyElements)
{
    Segments p({4, 4, 4});
    struct iovec dst[3];
    EXPECT_EQ(iov_copy(dst, 3, p.iov.data(), p.cnt(), 2, 7), 3u);
    EXPECT_EQ(dst[0].iov_base, p.buf.data() + 2);
    EXPECT_EQ(dst[0].iov_len, 2u);
    EXPECT_EQ(dst[1].iov_len, 4u);
    EXPECT_EQ(dst[2].iov_len, 1u);
    // Destination capacity limits the copy.
    EXPECT_EQ(iov_copy(dst, 1, p.iov.data(), p.cnt(), 0, 12), 1u);
    // Offset 20 is past the 12 bytes held, so no entry is produced.
    EXPECT_EQ(iov_copy(dst, 3, p.iov.data(), p.cnt(), 20, 4), 0u);
}

TEST(IovTest, DiscardFrontAndBackWithUndo)
{
    Segments p({4, 4, 4});
    struct iovec *iov = p.iov.data();
    unsigned cnt = p.cnt();
    IOVDiscardUndo undo;
    // Six bytes take the whole first element and 2 bytes of the second, so iov advances by one and
    // the new front element keeps 2 bytes.
    EXPECT_EQ(iov_discard_front_undoable(&iov, &cnt, 6, &undo), 6u);
    EXPECT_EQ(cnt, 2u);
    EXPECT_EQ(iov, p.iov.data() + 1);
    EXPECT_EQ(iov[0].iov_len, 2u);
    iov_discard_undo(&undo);
    EXPECT_EQ(p.iov[1].iov_len, 4u);
    EXPECT_EQ(p.iov[1].iov_base, p.buf.data() + 4);

    // The undo put back only the edited element, so the count has to be set again by hand.
    cnt = p.cnt();
    // Five bytes take the last element and 1 byte of the second, leaving 3 there.
    EXPECT_EQ(iov_discard_back_undoable(p.iov.data(), &cnt, 5, &undo), 5u);
    EXPECT_EQ(cnt, 2u);
    EXPECT_EQ(p.iov[1].iov_len, 3u);
    iov_discard_undo(&undo);
    EXPECT_EQ(p.iov[1].iov_len, 4u);

    // Discarding more than there is removes everything.
    cnt = p.cnt();
    iov = p.iov.data();
    EXPECT_EQ(iov_discard_front(&iov, &cnt, 100), 12u);
    EXPECT_EQ(cnt, 0u);
}

TEST(IovecTest, GrowthAndReset)
{
    YAVOIOVector v;
    yavo_iovec_init(&v, 0);
    char buf[8];
    std::vector<int> allocs;
    for (int i = 0; i < 7; i++) {
        yavo_iovec_add(&v, buf + i, 1);
        // Capacity is recorded after each add, so the list shows when the array grows: on the
        // first, second and fourth adds.
        allocs.push_back(v.nalloc);
    }
    EXPECT_EQ(allocs, (std::vector<int>{1, 3, 3, 7, 7, 7, 7}));
    EXPECT_EQ(v.size, 7u);
    yavo_iovec_reset(&v);
    EXPECT_EQ(v.size, 0u);
    EXPECT_EQ(v.niov, 0);
    EXPECT_EQ(v.nalloc, 7);
    yavo_iovec_destroy(&v);
    EXPECT_EQ(v.iov, nullptr);
}

TEST(IovecTest, SliceInsideOneElementIsInline)
{
    Segments p({8, 8});
    YAVOIOVector src, slice;
    yavo_iovec_init_external(&src, p.iov.data(), 2);
    EXPECT_EQ(src.size, 16u);
    // Bytes 9 to 13 all lie in the second element, one byte in, so a single descriptor is enough
    // and no array is allocated.
    yavo_iovec_init_slice(&slice, &src, 9, 5);
    EXPECT_EQ(slice.niov, 1);
    EXPECT_EQ(slice.nalloc, -1);
    EXPECT_EQ(slice.iov, &slice.local_iov);
    EXPECT_EQ(slice.iov[0].iov_base, p.buf.data() + 9);
    EXPECT_EQ(slice.iov[0].iov_len, 5u);
    EXPECT_EQ(slice.size, 5u);
    yavo_iovec_destroy(&slice);  // frees nothing

    // Bytes 6 to 9 cross the boundary at 8, giving 2 bytes from each element.
    yavo_iovec_init_slice(&slice, &src, 6, 4);
    EXPECT_EQ(slice.niov, 2);
    EXPECT_EQ(slice.size, 4u);
    EXPECT_EQ(slice.iov[0].iov_len, 2u);
    EXPECT_EQ(slice.iov[1].iov_len, 2u);
    yavo_iovec_destroy(&slice);

    size_t head, tail;
    int n;
    struct iovec *first = yavo_iovec_slice(&src, 6, 4, &head, &tail, &n);
    EXPECT_EQ(first, p.iov.data());
    EXPECT_EQ(head, 6u);
    EXPECT_EQ(tail, 6u);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(yavo_iovec_subvec_niov(&src, 0, 8), 1);
}

TEST(IovecTest, AppendToBorrowedArrayAsserts)
{
    struct iovec one = {nullptr, 0};
    YAVOIOVector v;
    yavo_iovec_init_external(&v, &one, 1);
    // The threadsafe style runs the binary again for the death check instead of continuing in a
    // plain forked copy. The abort happens in that child, so this process carries on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(yavo_iovec_add(&v, nullptr, 1), "nalloc != -1");
}

TEST(IovecTest, IsZeroCompareDiscardBack)
{
    Segments p({5, 300, 3});
    YAVOIOVector a;
    yavo_iovec_init_external(&a, p.iov.data(), 3);
    memset(p.buf.data(), 0, p.buf.size());
    EXPECT_TRUE(yavo_iovec_is_zero(&a, 0, a.size));
    EXPECT_TRUE(yavo_iovec_is_zero(&a, 3, 0));
    // Offset 200 falls inside the 300-byte element, away from its edges. The later check from 201
    // starts just after it and must see only zeros.
    p.buf[200] = 1;
    EXPECT_FALSE(yavo_iovec_is_zero(&a, 0, a.size));
    EXPECT_TRUE(yavo_iovec_is_zero(&a, 201, 100));

    Segments q({5, 300, 3});
    memcpy(q.buf.data(), p.buf.data(), p.buf.size());
    YAVOIOVector b;
    yavo_iovec_init_external(&b, q.iov.data(), 3);
    // The buffers hold a non-zero byte but are identical, hence -1.
    EXPECT_EQ(yavo_iovec_compare(&a, &b), -1);
    q.buf[5] = 9;  // first byte of the second element
    EXPECT_EQ(yavo_iovec_compare(&a, &b), 5);

    YAVOIOVector own;
    yavo_iovec_init(&own, 2);
    // Skipping 2 bytes leaves 3 of the first element, then come all 300 of the second and 2 of the
    // third: 305 in total.
    yavo_iovec_concat(&own, &a, 2, 305);
    EXPECT_EQ(own.size, 305u);
    EXPECT_EQ(own.niov, 3);
    // Four bytes remove the 2-byte last element and cut 2 from the 300-byte one, leaving 298. Only
    // own's descriptors are trimmed; a keeps its lengths.
    yavo_iovec_discard_back(&own, 4);
    EXPECT_EQ(own.size, 301u);
    EXPECT_EQ(own.niov, 2);
    EXPECT_EQ(own.iov[1].iov_len, 298u);
    yavo_iovec_destroy(&own);
}

TEST(IovecTest, CloneKeepsOverlapsAndPacksUnion)
{
    static uint8_t mem[64];
    YAVOIOVector src;
    yavo_iovec_init(&src, 4);
    // [20, 30) listed first, [10, 25) overlaps it, [40, 44) separate.
    yavo_iovec_add(&src, mem + 20, 10);
    yavo_iovec_add(&src, mem + 10, 15);
    yavo_iovec_add(&src, mem + 40, 4);

    uint8_t buf[24];  // union: [10, 30) is 20 bytes, plus 4
    YAVOIOVector dst;
    yavo_iovec_init(&dst, 0);
    // Packing follows address order while dst keeps the source's element order. The range from 10
    // to 30 fills the first 20 bytes of buf, so the element at 20 lands at buf + 10, and the
    // separate range follows at buf + 20.
    yavo_iovec_clone(&dst, &src, buf);
    ASSERT_EQ(dst.niov, 3);
    EXPECT_EQ((uint8_t *)dst.iov[1].iov_base, buf + 0);   // [10, 25)
    EXPECT_EQ((uint8_t *)dst.iov[0].iov_base, buf + 10);  // [20, 30)
    EXPECT_EQ((uint8_t *)dst.iov[2].iov_base, buf + 20);
    EXPECT_EQ(dst.iov[2].iov_len, 4u);
    yavo_iovec_destroy(&dst);
    yavo_iovec_destroy(&src);
}

TEST(IovSocketTest, ReceiveStopsAtOrderlyShutdown)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "0123456789", 10), 10);
    // Closing the write side gives the reader an end of stream after the ten queued bytes. Without
    // it, a receive still waiting for the rest of its 100 bytes would block.
    shutdown(sv[1], SHUT_WR);
    Segments p({30, 30, 40});
    EXPECT_EQ(iov_recv(sv[0], p.iov.data(), p.cnt(), 0, 100), 10);
    EXPECT_EQ(memcmp(p.buf.data(), "0123456789", 10), 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(IovSocketTest, SendRangeAcrossElements)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Segments p({3, 4, 5});
    for (size_t i = 0; i < 12; i++) {
        p.buf[i] = (uint8_t)('a' + i);
    }
    // Offset 2 skips "ab"; the 8 bytes are then 1 from the first element, 4 from the second and 3
    // from the third.
    EXPECT_EQ(iov_send(sv[0], p.iov.data(), p.cnt(), 2, 8), 8);
    char got[8];
    EXPECT_EQ(read(sv[1], got, 8), 8);
    EXPECT_EQ(std::string(got, 8), "cdefghij");
    // The caller's vector is unchanged.
    EXPECT_EQ(p.iov[0].iov_len, 3u);
    EXPECT_EQ(p.iov[2].iov_len, 5u);
    close(sv[0]);
    close(sv[1]);
}

TEST(IovSocketTest, WouldBlockBeforeAnyByteIsAnError)
{
    int sv[2];
    // The non-blocking flag applies to both ends, so reading an empty socket fails at once instead
    // of hanging the test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    Segments p({8});
    EXPECT_EQ(iov_recv(sv[0], p.iov.data(), p.cnt(), 0, 8), -1);
    EXPECT_EQ(errno, EAGAIN);
    // After partial progress the partial count comes back.
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    EXPECT_EQ(iov_recv(sv[0], p.iov.data(), p.cnt(), 0, 8), 3);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace

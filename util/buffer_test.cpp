// Byte buffers, zero detection and the host feature probe.
#include "util/buffer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <glib.h>

#include <vector>

#include "util/bufferiszero.h"
#include "util/cpuinfo.h"

namespace {

TEST(BufferTest, GrowthAndShrink)
{
    Buffer b = {};
    buffer_init(&b, "test-%d", 1);
    EXPECT_STREQ(b.name, "test-1");
    EXPECT_TRUE(buffer_empty(&b));

    buffer_reserve(&b, 1);
    EXPECT_EQ(b.capacity, 4096u);
    buffer_append(&b, "x", 1);
    buffer_reserve(&b, 5000);
    EXPECT_EQ(b.capacity, 8192u);
    EXPECT_EQ(buffer_end(&b), b.buffer + 1);
    buffer_reset(&b);

    std::vector<uint8_t> data(100000, 0x5a);
    buffer_reserve(&b, data.size());
    buffer_append(&b, data.data(), data.size());
    EXPECT_EQ(b.capacity, 131072u);
    buffer_advance(&b, 40000);
    EXPECT_EQ(b.offset, 60000u);
    EXPECT_EQ(b.buffer[0], 0x5a);
    buffer_advance(&b, 60000);
    EXPECT_EQ(b.capacity, 4096u);
    buffer_free(&b);
    EXPECT_EQ(b.buffer, nullptr);
    EXPECT_EQ(b.name, nullptr);
}

TEST(BufferTest, MoveIntoEmptyTransfersStorage)
{
    Buffer from = {}, to = {};
    buffer_init(&from, "from");
    buffer_init(&to, "to");
    buffer_reserve(&from, 10);
    buffer_append(&from, "0123456789", 10);
    uint8_t *storage = from.buffer;
    buffer_move(&to, &from);
    EXPECT_EQ(to.buffer, storage);
    EXPECT_EQ(to.offset, 10u);
    EXPECT_EQ(from.buffer, nullptr);
    EXPECT_EQ(from.offset, 0u);

    buffer_reserve(&from, 3);
    buffer_append(&from, "abc", 3);
    buffer_move(&to, &from);  // appended: to already holds bytes
    EXPECT_EQ(to.offset, 13u);
    EXPECT_EQ(memcmp(to.buffer, "0123456789abc", 13), 0);
    EXPECT_EQ(from.buffer, nullptr);
    buffer_free(&from);
    buffer_free(&to);
}

// Checks every routine the host supports, from the best one down.
template <typename F>
void for_each_accel(F check)
{
    do {
        SCOPED_TRACE(testing::Message() << "routine " << buffer_is_zero_accel_index());
        check();
    } while (test_buffer_is_zero_next_accel());
}

TEST(ZeroTest, AllLengthsAndPositions)
{
    std::vector<uint8_t> mem(1024 + 64, 0);
    for_each_accel([&] {
        for (size_t align = 0; align < 8; align++) {
            uint8_t *buf = mem.data() + align;
            for (size_t len : {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 63, 64, 255, 256, 257, 300,
                               511, 512, 1000, 1024}) {
                ASSERT_TRUE(buffer_is_zero(buf, len)) << len;
                // A single non-zero byte anywhere is found.
                for (size_t pos = 0; pos < len; pos += (len > 64 ? 7 : 1)) {
                    buf[pos] = 1;
                    ASSERT_FALSE(buffer_is_zero(buf, len)) << len << " at " << pos;
                    buf[pos] = 0;
                }
                if (len) {
                    buf[len - 1] = 0x80;
                    ASSERT_FALSE(buffer_is_zero(buf, len));
                    buf[len - 1] = 0;
                    // Bytes just outside are not looked at.
                    buf[len] = 1;
                    ASSERT_TRUE(buffer_is_zero(buf, len));
                    buf[len] = 0;
                }
            }
        }
    });
}

TEST(ZeroTest, MiddleSampleAndLargeBuffer)
{
    const uint8_t three[] = {0, 1, 0};
    EXPECT_FALSE(buffer_is_zero(three, 3));
    std::vector<uint8_t> big(300, 0);
    big[150] = 1;
    EXPECT_FALSE(buffer_is_zero_ge256(big.data(), big.size()));
    big[150] = 0;
    EXPECT_TRUE(buffer_is_zero_ge256(big.data(), big.size()));
}

TEST(CpuinfoTest, ProbeIsCachedAndConsistent)
{
    unsigned info = cpuinfo_init();
    EXPECT_TRUE(info & CPUINFO_ALWAYS);
    EXPECT_EQ(cpuinfo_init(), info);
    EXPECT_TRUE(info & CPUINFO_SSE2);  // every x86-64 processor has it
    EXPECT_FALSE(info & (1u << 8));
    if (info & CPUINFO_AVX2) {
        EXPECT_TRUE(info & CPUINFO_AVX1);  // AVX2 implies usable YMM state
    }
    if (info & (CPUINFO_AVX512F | CPUINFO_GFNI | CPUINFO_ATOMIC_VMOVDQA)) {
        EXPECT_TRUE(info & CPUINFO_AVX1);
    }
}

}  // namespace

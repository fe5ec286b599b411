// XBZRLE encoding against the format's examples, decoding of malformed
// data, random pages through encode and decode, and the page cache.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "migration/xbzrle.h"
#include "util/error.h"

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v)
{
    std::vector<uint8_t> out;
    for (int b : v) {
        out.push_back((uint8_t)b);
    }
    return out;
}

struct alignas(8) Page {
    uint8_t b[4096];
};

TEST(Xbzrle, EncodingsOfTheFormat)
{
    struct Case {
        const char *what;
        std::vector<std::pair<int, uint8_t>> changes;  // offset, new byte
        int expected_len;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"equal pages", {}, 0, {}},
        {"first byte changed", {{0, 0x42}}, 3, bytes({0x00, 0x01, 0x42})},
        {"last byte changed", {{4095, 0x42}}, 4, bytes({0xff, 0x1f, 0x01, 0x42})},
        {"zero run of 200", {{200, 0x42}}, 4, bytes({0xc8, 0x01, 0x01, 0x42})},
        {"two changed bytes after four", {{4, 0x42}, {5, 0x42}}, 4, bytes({0x04, 0x02, 0x42, 0x42})},
    };
    for (const Case &c : cases) {
        Page oldp, newp, out;
        memset(oldp.b, 0x41, sizeof(oldp.b));
        memcpy(newp.b, oldp.b, sizeof(newp.b));
        for (auto [off, v] : c.changes) {
            newp.b[off] = v;
        }
        int len = xbzrle_encode_buffer(oldp.b, newp.b, 4096, out.b, 4096);
        EXPECT_EQ(len, c.expected_len) << c.what;
        if (len > 0) {
            EXPECT_EQ(std::vector<uint8_t>(out.b, out.b + len), c.expected) << c.what;
        }
    }
    Page oldp, newp, out;
    memset(oldp.b, 0, sizeof(oldp.b));
    for (int i = 0; i < 4096; i++) {
        newp.b[i] = i % 2 ? 1 : 0;
    }
    EXPECT_EQ(xbzrle_encode_buffer(oldp.b, newp.b, 4096, out.b, 4096), -1) << "every other byte";
}

TEST(Xbzrle, DecodingChecksItsInput)
{
    uint8_t page[8];
    memset(page, 0x41, 8);
    const uint8_t good[] = {0x04, 0x02, 0x42, 0x42};
    EXPECT_EQ(xbzrle_decode_buffer(good, 4, page, 8), 6);
    EXPECT_EQ(std::string((char *)page, 8), "AAAABBAA");
    struct Case {
        const char *what;
        std::vector<uint8_t> data;
    } bad[] = {
        {"zero run of 0 after the first pair", bytes({0x00, 0x01, 0x42, 0x00, 0x01, 0x42})},
        {"changed run of 0", bytes({0x01, 0x00})},
        {"run past the page end", bytes({0x07, 0x02, 0x42, 0x42})},
        {"run past the data end", bytes({0x00, 0x04, 0x42})},
        {"three-byte length", bytes({0x80, 0x80, 0x01, 0x01, 0x42})},
        {"one byte left", bytes({0x01})},
    };
    for (const Case &c : bad) {
        EXPECT_EQ(xbzrle_decode_buffer(c.data.data(), (int)c.data.size(), page, 8), -1) << c.what;
    }
}

TEST(Xbzrle, RandomChangesRoundTrip)
{
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 500; iter++) {
        Page oldp, newp, out, dec;
        for (auto &b : oldp.b) {
            b = (uint8_t)rng();
        }
        memcpy(newp.b, oldp.b, 4096);
        int nchanges = rng() % 40;
        for (int k = 0; k < nchanges; k++) {
            int off = rng() % 4096, len = 1 + rng() % 64;
            for (int j = off; j < off + len && j < 4096; j++) {
                newp.b[j] = (uint8_t)rng();
            }
        }
        int len = xbzrle_encode_buffer(oldp.b, newp.b, 4096, out.b, 4096);
        ASSERT_GE(len, 0);
        memcpy(dec.b, oldp.b, 4096);
        if (len > 0) {
            ASSERT_GE(xbzrle_decode_buffer(out.b, len, dec.b, 4096), 0);
        }
        ASSERT_EQ(memcmp(dec.b, newp.b, 4096), 0) << "iteration " << iter;
    }
}

TEST(PageCache, SizesSlotsAndGenerations)
{
    Error *err = nullptr;
    XbzrlePageCache *c = cache_init(64 << 20, 4096, &err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->max_num_items, 16384);
    cache_fini(c);
    struct Case {
        uint64_t size;
        const char *message;
    } bad[] = {{3 * 4096, "number of pages is not a power of two"},
               {2048, "cache size is smaller than target page size"}};
    for (const Case &b : bad) {
        err = nullptr;
        EXPECT_EQ(cache_init(b.size, 4096, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), b.message);
        error_free(err);
    }
    c = cache_init(4 * 4096, 4096, &error_abort);
    Page a, b;
    memset(a.b, 1, 4096);
    memset(b.b, 2, 4096);
    uint64_t A = 0x1000, B = 0x1000 + 4 * 4096;  // the same slot
    EXPECT_EQ(cache_insert(c, A, a.b, 5), 0);
    EXPECT_FALSE(cache_is_cached(c, B, 6));
    EXPECT_EQ(cache_insert(c, B, b.b, 6), -1);
    EXPECT_TRUE(cache_is_cached(c, A, 5));
    EXPECT_EQ(cache_insert(c, B, b.b, 7), 0);
    EXPECT_EQ(get_cached_data(c, B)[0], 2);
    EXPECT_FALSE(cache_is_cached(c, A, 8));
    cache_fini(c);
}

}  // namespace

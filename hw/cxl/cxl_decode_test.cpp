// Interleave encodings and the host-to-device address translation of the
// HDM decoders.
#include <gtest/gtest.h>

#include <string.h>

#include "hw/cxl/cxl_type3.h"
#include "util/error.h"

namespace {

// The two code tables are read in step by index, so each ways value is checked in both directions
// against the code at the same position.
TEST(CxlEncodings, InterleaveWaysAndGranularity)
{
    // Powers of two encode as their exponent, so 16 ways is code 4. The multiples of three start
    // again at code 8 as 3 << (code - 8), so 12 ways is code 10.
    const int ways[] = {1, 2, 4, 8, 16, 3, 6, 12};
    const int codes[] = {0, 1, 2, 3, 4, 8, 9, 10};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(cxl_interleave_ways_enc(ways[i], &error_abort), codes[i]);
        EXPECT_EQ(cxl_interleave_ways_dec((uint8_t)codes[i], &error_abort), ways[i]);
    }
    // A rejected count returns 0, which is also the valid code for 1 way, so only the Error tells
    // failure from success.
    for (int bad : {0, 5, 7, 32}) {
        Error *err = nullptr;
        EXPECT_EQ(cxl_interleave_ways_enc(bad, &err), 0);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err),
                     ("Interleave ways: " + std::to_string(bad) + " not supported").c_str());
        error_free(err);
    }
    // 5 and 7 fall in the gap between the two code groups, and 11 is the first value past the last
    // valid code.
    for (int bad : {5, 7, 11, 255}) {
        Error *err = nullptr;
        EXPECT_EQ(cxl_interleave_ways_dec((uint8_t)bad, &err), 0);
        EXPECT_NE(err, nullptr);
        error_free(err);
    }
    // Granularity doubles with each code, from 256 bytes at 0 to 16 KiB at 6.
    for (uint8_t c = 0; c <= 6; c++) {
        EXPECT_EQ(cxl_interleave_granularity_enc(256ull << c, &error_abort), c);
        EXPECT_EQ(cxl_decode_ig(c), 256ull << c);
    }
    Error *err = nullptr;
    EXPECT_EQ(cxl_interleave_granularity_enc(384, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Interleave granularity: 384 invalid");
    error_free(err);
    // The decoder count helpers take no Error, so an unsupported count or code shows up only as a
    // 0 result.
    EXPECT_EQ(cxl_decoder_count_enc(3), 0);
    EXPECT_EQ(cxl_decoder_count_enc(4), 2);
    EXPECT_EQ(cxl_decoder_count_enc(32), 12);
    EXPECT_EQ(cxl_decoder_count_dec(2), 4);
    EXPECT_EQ(cxl_decoder_count_dec(13), 0);
}

struct Decoder {
    uint64_t base, size, skip;
    // Holds the granularity code in the low bits, the ways code from bit 4 up, and the committed
    // flag.
    uint32_t ctrl;
};

// Register offsets are in bytes while cm is an array of 32-bit words, hence the division by 4.
// Each 64-bit value is split over a low and a high register, and skip goes into the target list
// registers.
void program(uint32_t *cm, int n, const Decoder &d)
{
    cm[cxl_hdm_decoder_reg(n, 0) / 4] = (uint32_t)d.base;
    cm[cxl_hdm_decoder_reg(n, CXL_HDM_BASE_HI) / 4] = (uint32_t)(d.base >> 32);
    cm[cxl_hdm_decoder_reg(n, CXL_HDM_SIZE_LO) / 4] = (uint32_t)d.size;
    cm[cxl_hdm_decoder_reg(n, CXL_HDM_SIZE_HI) / 4] = (uint32_t)(d.size >> 32);
    cm[cxl_hdm_decoder_reg(n, CXL_HDM_TARGET_LO) / 4] = (uint32_t)d.skip;
    cm[cxl_hdm_decoder_reg(n, CXL_HDM_TARGET_HI) / 4] = (uint32_t)(d.skip >> 32);
    cm[cxl_hdm_decoder_reg(n, CXL_HDM_CTRL) / 4] = d.ctrl;
}

TEST(CxlHdmDecode, HostToDeviceAddress)
{
    const uint64_t B = 0x4000000000ull;
    const uint32_t C = CXL_HDM_CTRL_COMMITTED;
    // Device addresses accumulate over the decoders: each adds its skip, then its size divided by
    // its ways. A 2-way first decoder of 1 << 29 bytes therefore puts the next one at 1 << 28.
    // Within a decoder the granule number is divided by the ways, so at 256 bytes and 3 ways
    // offset 0x300 gives 0x100.
    struct {
        const char *what;
        std::vector<Decoder> decoders;
        uint64_t hpa;
        bool found;
        uint64_t dpa;
    } rows[] = {
        {"direct", {{B, 1ull << 28, 0, C}}, B + 0x1234, true, 0x1234},
        {"2-way, second granule", {{B, 1ull << 28, 0, C | 1u << 4}}, B + 0x100, true, 0},
        {"2-way, third granule", {{B, 1ull << 28, 0, C | 1u << 4}}, B + 0x200, true, 0x100},
        {"3-way", {{B, 3ull << 28, 0, C | 8u << 4}}, B + 0x300, true, 0x100},
        {"below the decoder", {{B, 1ull << 28, 0, C}}, B - 1, false, 0},
        {"past the decoder", {{B, 1ull << 28, 0, C}}, B + (1ull << 28), false, 0},
        {"uncommitted", {{B, 1ull << 28, 0, 0}}, B, false, 0},
        {"second decoder after skip",
         {{B, 1ull << 28, 0, C}, {B + (1ull << 28), 1ull << 28, 1ull << 28, C}},
         B + (1ull << 28) + 0x40, true, (2ull << 28) + 0x40},
        {"second decoder after a 2-way first",
         {{B, 1ull << 29, 0, C | 1u << 4}, {B + (1ull << 29), 1ull << 28, 0, C}},
         B + (1ull << 29), true, 1ull << 28},
        {"stop at the first uncommitted", {{B, 1ull << 28, 0, 0}, {B + (1ull << 28), 1ull << 28, 0, C}},
         B + (1ull << 28), false, 0},
        {"invalid ways code", {{B, 1ull << 28, 0, C | 5u << 4}}, B, false, 0},
        {"invalid granularity", {{B, 1ull << 28, 0, C | 15u}}, B, false, 0},
        {"bad ways ends the search", {{B, 1ull << 28, 0, C | 15u << 4}, {B + (1ull << 28), 1ull << 28, 0, C}},
         B + (1ull << 28), false, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t cm[CXL_CM_REGS];
        // Decoders that a row leaves out must read as uncommitted, which the zeroed control words
        // ensure.
        memset(cm, 0, sizeof(cm));
        for (size_t i = 0; i < r.decoders.size(); i++) program(cm, (int)i, r.decoders[i]);
        // No row expects all ones, so a lookup that reports success without storing an address
        // fails the comparison below.
        uint64_t dpa = ~0ull;
        EXPECT_EQ(cxl_hdm_hpa_to_dpa(cm, r.hpa, &dpa), r.found);
        if (r.found) {
            EXPECT_EQ(dpa, r.dpa);
        }
    }
}

}  // namespace

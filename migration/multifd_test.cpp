// The multifd RAM packet as the receiver checks it.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "migration/multifd.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Builds multifd RAM packets byte by byte in big-endian order, passes them to
// multifd_ram_unfill_packet and compares either the parsed counts, block and offsets or the exact
// error text. Each row of the case table becomes one buffer through build. The fixture keeps a
// real RAM block registered meanwhile, so the block lookup and the offset limit are tested against
// live state.
void be32(std::vector<uint8_t> &p, size_t at, uint32_t v)
{
    p[at] = v >> 24, p[at + 1] = v >> 16, p[at + 2] = v >> 8, p[at + 3] = v;
}
void be64(std::vector<uint8_t> &p, size_t at, uint64_t v)
{
    be32(p, at, v >> 32);
    be32(p, at + 4, (uint32_t)v);
}

struct Packet {
    uint32_t allocated, normal, zero;
    const char *block;
    std::vector<uint64_t> offsets;
    const char *error;  // "" when accepted
};

class MultifdPacketTest : public ::testing::Test {
protected:
    MemoryRegion ram_;
    // Room for 256 pages of 4096 bytes, so the last page starts at 0xff000, the maximum that the
    // offset error quotes.
    static constexpr uint64_t kSize = 1 << 20;

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        memory_region_init_ram(&ram_, nullptr, "multifd-packet-ram", kSize, &error_abort);
        yavo_ram_set_migratable(ram_.ram_block);
        bql_unlock();
    }
    void TearDown() override
    {
        bql_lock();
        object_unref(OBJECT(&ram_));
        bql_unlock();
    }

    static std::vector<uint8_t> build(const Packet &p)
    {
        std::vector<uint8_t> pk(MULTIFD_PACKET_SIZE + 8 * 8, 0);
        be32(pk, 0, MULTIFD_MAGIC);
        be32(pk, 4, MULTIFD_VERSION);
        be32(pk, 12, p.allocated);
        be32(pk, 16, p.normal);
        be32(pk, 20, p.normal * 4096);
        be64(pk, 24, 7);
        be32(pk, 32, p.zero);
        // At most 255 bytes are copied from byte 64 on, so byte 319 stays zero and ends the name
        // before the offsets start at 320.
        strncpy((char *)&pk[64], p.block, 255);
        for (size_t i = 0; i < p.offsets.size(); i++) {
            // Non-zero pages come first, zero pages follow: with normal 2 and zero 1, slots 0 and
            // 1 hold 0 and 4096, and slot 2 holds 8192.
            be64(pk, 320 + 8 * i, p.offsets[i]);
        }
        return pk;
    }
};

TEST_F(MultifdPacketTest, ReceiverChecksCountsBlockAndOffsets)
{
    const Packet cases[] = {
        {128, 2, 1, "multifd-packet-ram", {0, 4096, 8192}, ""},
        {128, 0, 0, "", {}, ""},  // a sync packet: no block is looked up
        {129, 1, 0, "multifd-packet-ram", {0}, "multifd: received packet with 129 pages, expected 128"},
        {4, 5, 0, "multifd-packet-ram", {0},
         "multifd: received packet with 5 non-zero pages, which exceeds maximum expected pages 4"},
        {4, 3, 2, "multifd-packet-ram", {0}, "multifd: received packet with 2 zero pages, expected maximum 1"},
        {128, 1, 0, "no-such-block", {0}, "multifd: unknown ram block no-such-block"},
        {128, 1, 0, "multifd-packet-ram", {kSize}, "multifd: offset too long 1048576 (max ff000)"},
    };
    for (const Packet &c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<uint8_t> pk = build(c);
        // Left uninitialised, so the fields compared after a success must have been written by the
        // call.
        MultifdRecvPages out;
        Error *err = nullptr;
        int ret = multifd_ram_unfill_packet(pk.data(), &out, &err);
        if (*c.error) {
            EXPECT_EQ(ret, -1);
            // ASSERT leaves the test at once, so a null error never reaches error_get_pretty.
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(out.normal_num, c.normal);
            EXPECT_EQ(out.zero_num, c.zero);
            EXPECT_EQ(out.packet_num, 7u);
            if (c.normal) {
                EXPECT_EQ(out.block, ram_.ram_block);
                EXPECT_EQ(out.normal[1], 4096u);
                EXPECT_EQ(out.zero[0], 8192u);
            } else {
                EXPECT_EQ(out.block, nullptr);
            }
        }
    }
}

}  // namespace

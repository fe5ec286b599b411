// Guest RAM through the stream: the whole of RAM, dirty pages after the
// first pass, zero pages, and refused RAM records.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "io/channel-buffer.h"
#include "migration/options.h"
#include "migration/ram.h"
#include "migration/savevm.h"
#include "migration/yavo-file.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"

namespace {

// Fixture that gives a test two migratable RAM regions and direct host pointers to their contents.
// A test fills them with pattern(), writes a stream into a memory channel, overwrites the RAM with
// another seed and passes the bytes to load(), so a match with the earlier ram_image() has to come
// from the stream. The big lock is held from SetUp to TearDown, and the "ram" section is
// registered for the same span.
class RamMigration : public ::testing::Test {
protected:
    MemoryRegion big_, small_;
    uint8_t *big_host_ = nullptr, *small_host_ = nullptr;
    static constexpr uint64_t kBig = 1 << 20, kSmall = 256 << 10;

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        savevm_set_machine_type("pc-test-1.0");
        // With no owner the block goes by this plain name, which the hand-built records further
        // down must quote exactly.
        memory_region_init_ram(&big_, nullptr, "mig-test-big", kBig, &error_abort);
        memory_region_init_ram(&small_, nullptr, "mig-test-small", kSmall, &error_abort);
        // The section carries migratable blocks, so without this mark the regions would be missing
        // from the stream.
        yavo_ram_set_migratable(big_.ram_block);
        yavo_ram_set_migratable(small_.ram_block);
        big_host_ = (uint8_t *)memory_region_get_ram_ptr(&big_);
        small_host_ = (uint8_t *)memory_region_get_ram_ptr(&small_);
        ram_mig_init();
        // The counters are shared by the whole process and would otherwise carry over from the
        // previous test.
        memset(&mig_stats, 0, sizeof(mig_stats));
    }

    void TearDown() override
    {
        ram_mig_exit();
        object_unref(OBJECT(&big_));
        object_unref(OBJECT(&small_));
        bql_unlock();
        // Dropping the regions can leave work queued for RCU; it has to finish before the next
        // test creates blocks with the same names.
        drain_call_rcu();
    }

    // Every fourth page is zero, the others carry their page number.
    void pattern(uint8_t seed)
    {
        for (uint64_t p = 0; p < kBig / 4096; p++) {
            // The | 1 keeps a data page from turning into a zero page when the sum wraps: page 247
            // with seed 9 gives 256, which is 0 as a byte and becomes 1.
            memset(big_host_ + p * 4096, p % 4 ? (uint8_t)((p + seed) | 1) : 0, 4096);
        }
        for (uint64_t p = 0; p < kSmall / 4096; p++) {
            // For the seeds used here (1 to 9) the byte stays within 0x81 to 0xc8, so this block
            // starts without zero pages.
            memset(small_host_ + p * 4096, (uint8_t)(0x80 + p + seed), 4096);
        }
    }

    std::string ram_image() const
    {
        return std::string((const char *)big_host_, kBig) + std::string((const char *)small_host_, kSmall);
    }

    static BufferChannel *input(const std::string &bytes)
    {
        // The spare byte keeps the requested capacity above zero even for an empty stream; usage
        // below marks how much of it is real input. The caller owns the returned reference.
        BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
        memcpy(bioc->data, bytes.data(), bytes.size());
        bioc->usage = bytes.size();
        return bioc;
    }

    static int load(const std::string &bytes, std::string *message = nullptr)
    {
        BufferChannel *bioc = input(bytes);
        YAVOFile *f = yavo_file_new_input(&bioc->parent);
        Error *err = nullptr;
        int ret = yavo_loadvm_state(f, &err);
        if (message) {
            *message = err ? error_get_pretty(err) : "";
        }
        // The text was copied into message above, so the error can go now.
        if (err) {
            error_free(err);
        }
        yavo_file_release(f);
        object_unref(bioc);
        return ret;
    }
};

TEST_F(RamMigration, WholeRamRoundTripsAndZeroPagesAreSmall)
{
    pattern(1);
    const std::string image = ram_image();
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    Error *err = nullptr;
    ASSERT_EQ(yavo_savevm_state_all(f, true, &err), 0);
    // Released before the channel is read, so that output still buffered in the file is in
    // bioc->data; the test's own reference keeps the channel alive until the copy is made.
    yavo_file_release(f);
    std::string stream((const char *)bioc->data, bioc->usage);
    object_unref(bioc);

    // 64 zero pages of 256 cost a few bytes each instead of a page.
    uint64_t pages = (kBig + kSmall) / 4096;
    // With 320 pages in all, 256 carry data: the stream must exceed 256 * 4096 = 1048576 bytes and
    // stay below that plus 64 bytes of overhead per page, 1069056.
    EXPECT_LT(stream.size(), (pages - 64) * 4096 + pages * 64);
    EXPECT_GT(stream.size(), (pages - 64) * 4096);

    pattern(9);
    // Guards against an empty success: if the RAM still held the image, a load that restored
    // nothing would pass.
    ASSERT_NE(ram_image(), image);
    std::string message;
    ASSERT_EQ(load(stream, &message), 0) << message;
    EXPECT_EQ(ram_image(), image);
}

TEST_F(RamMigration, PagesWrittenAfterTheFirstPassAreSentAgain)
{
    pattern(2);
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    Error *err = nullptr;
    yavo_savevm_state_header(f, nullptr);
    ASSERT_EQ(yavo_savevm_state_do_setup(f, &err), 0);
    // First pass: no rate limit, so everything goes in one iteration.
    EXPECT_EQ(yavo_savevm_state_iterate(f), 1);
    // The guest writes two pages; the write marks them dirty.
    memset(big_host_ + 5 * 4096, 0xee, 4096);
    // A store through the host pointer bypasses dirty tracking, so the page has to be marked by
    // hand.
    memory_region_set_dirty(&big_, 5 * 4096, 4096);
    // This page went out filled with 0x82 in the first pass, so on load its later zero record must
    // clear contents that an earlier record put there.
    memset(small_host_, 0, 4096);
    memory_region_set_dirty(&small_, 0, 4096);
    ASSERT_TRUE(yavo_savevm_state_complete_precopy(f, nullptr, &err));
    yavo_savevm_state_cleanup();
    yavo_file_release(f);
    std::string stream((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    const std::string image = ram_image();

    pattern(7);
    std::string message;
    ASSERT_EQ(load(stream, &message), 0) << message;
    EXPECT_EQ(ram_image(), image);
}

// Streams whose RAM records are refused, built from a good stream's start.
TEST_F(RamMigration, BadRamRecordsAreRefused)
{
    pattern(3);
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    Error *err = nullptr;
    yavo_savevm_state_header(f, nullptr);
    ASSERT_EQ(yavo_savevm_state_do_setup(f, &err), 0);
    // Stops right after setup, leaving a valid stream start to which each case appends its own RAM
    // records.
    yavo_savevm_state_cleanup();
    yavo_file_release(f);
    std::string setup((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    uint32_t sid = find_se("ram", 0)->section_id;
    auto be64 = [](uint64_t v) {
        std::string s(8, '\0');
        for (int i = 0; i < 8; i++) {
            // Most significant byte first: 0x1002 ends in the bytes 0x10, 0x02, page address
            // 0x1000 with the zero flag.
            s[i] = (char)(v >> (56 - 8 * i));
        }
        return s;
    };
    auto be32 = [](uint32_t v) {
        return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    };
    // Wraps the records in an otherwise well-formed section, with the same id before and after
    // them, so a refusal is due to the records. The explicit lengths matter for "\x00", which as a
    // plain C string would be empty.
    auto part = [&](const std::string &records) {
        return setup + std::string("\x02", 1) + be32(sid) + records + be64(RAM_REC_EOS) + "\x7e" + be32(sid) +
               std::string("\x00", 1);
    };
    // Block names are preceded by their length in one byte, here 12.
    std::string name = std::string("\x0c", 1) + "mig-test-big";
    struct Case {
        const char *what;
        std::string stream;
    } cases[] = {
        {"zero page with fill byte 1", part(be64(0x1000 | RAM_REC_ZERO) + name + "\x01")},
        {"continued record first", part(be64(0x1000 | RAM_REC_ZERO | RAM_REC_CONTINUE) + std::string("\x00", 1))},
        {"offset at the used length", part(be64(kBig | RAM_REC_ZERO) + name + std::string("\x00", 1))},
        {"zero and full page together", part(be64(0x1000 | RAM_REC_ZERO | RAM_REC_PAGE) + name)},
        {"unknown block", part(be64(0x1000 | RAM_REC_ZERO) + std::string("\x03xyz\x00", 5))},
        {"truncated page", part(be64(0x1000 | RAM_REC_PAGE) + name + std::string(100, 'x')).substr(0, setup.size() + 140)},
    };
    pattern(4);
    const std::string before = ram_image();
    for (const Case &c : cases) {
        std::string message;
        EXPECT_LT(load(c.stream, &message), 0) << c.what;
        // The text shows that the failure came from loading a version 4 section, the version of
        // "ram", and not from an earlier check of the stream.
        EXPECT_NE(message.find("Failed to load vmstate version_id: 4, ret: "), std::string::npos) << c.what << ": " << message;
    }
    // The last page of a block is accepted.
    std::string last = part(be64((kBig - 4096) | RAM_REC_ZERO) + name + std::string("\x00", 1));
    // Address 0xff000 is one page below the refused 0x100000, so the two together pin the bound
    // exactly.
    std::string message;
    EXPECT_EQ(load(last, &message), 0) << message;
    (void)before;
}


TEST_F(RamMigration, XbzrleSendsOnlyTheChangedBytes)
{
    MigrationCapabilityStatus cap = {MIGRATION_CAPABILITY_XBZRLE, true};
    MigrationCapabilityStatusList caps = {nullptr, &cap};
    ymp_migrate_set_capabilities(&caps, &error_abort);
    MigrationParameters small = {};
    small.has_xbzrle_cache_size = true;
    // Room for 64 of the 320 pages; set before setup, along with the capability.
    small.xbzrle_cache_size = 64 * 4096;
    ymp_migrate_set_parameters(&small, &error_abort);
    pattern(5);
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    Error *err = nullptr;
    yavo_savevm_state_header(f, nullptr);
    ASSERT_EQ(yavo_savevm_state_do_setup(f, &err), 0);
    EXPECT_EQ(yavo_savevm_state_iterate(f), 1);  // first pass: every page whole
    // Second pass: a cache miss sends the page whole and keeps a copy.
    big_host_[7 * 4096 + 100] ^= 0xff;
    memory_region_set_dirty(&big_, 7 * 4096, 4096);
    // Buffered bytes are not counted in usage, so both readings of it need a flush first.
    yavo_fflush(f);
    size_t before = bioc->usage;
    EXPECT_EQ(yavo_savevm_state_iterate(f), 1);
    yavo_fflush(f);
    EXPECT_GT(bioc->usage - before, 4096u);
    // Exactly one miss: the whole pages of the first pass are not counted as misses.
    EXPECT_EQ(xbzrle_counters.cache_miss, 1);
    // Third time: only the changed bytes travel.
    big_host_[7 * 4096 + 200] ^= 0xff;
    big_host_[7 * 4096 + 201] ^= 0xff;
    memory_region_set_dirty(&big_, 7 * 4096, 4096);
    before = bioc->usage;
    EXPECT_EQ(yavo_savevm_state_iterate(f), 1);
    yavo_fflush(f);
    EXPECT_LT(bioc->usage - before, 64u);
    EXPECT_EQ(xbzrle_counters.pages, 1);
    ASSERT_TRUE(yavo_savevm_state_complete_precopy(f, nullptr, &err));
    yavo_savevm_state_cleanup();
    // Capabilities and parameters are global, so they are put back before later tests run.
    migration_options_reset();
    yavo_file_release(f);
    std::string stream((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    const std::string image = ram_image();

    pattern(8);
    std::string message;
    ASSERT_EQ(load(stream, &message), 0) << message;
    EXPECT_EQ(ram_image(), image);

    // Refused deltas: wrong encoding byte, length above a page.
    size_t pos = stream.find(std::string("\x00\x00\x00\x00\x00\x00\x70\x60\x01", 9));
    ASSERT_NE(pos, std::string::npos);
    std::string wrong = stream;
    wrong[pos + 8] = 0;
    EXPECT_LT(load(wrong, &message), 0);
    std::string overflow = stream;
    // Makes the length 0x1001, or 4097, one more than a page.
    overflow[pos + 9] = 0x10;
    overflow[pos + 10] = 0x01;
    EXPECT_LT(load(overflow, &message), 0);
}

}  // namespace

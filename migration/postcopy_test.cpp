// Postcopy on this host: discard lists of the source and the destination's
// refusals of the postcopy commands.
#include <gtest/gtest.h>

#include <vector>

#include "io/channel-buffer.h"
#include "migration/options.h"
#include "migration/postcopy.h"
#include "util/userfaultfd.h"
#include "migration/savevm.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/module.h"

namespace {

TEST(Postcopy, DiscardRangesGoTwelvePerCommand)
{
    module_call_init(MODULE_INIT_YOM);
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    postcopy_discard_send_init(f, "pc.ram");
    for (int i = 0; i < 25; i++) {
        postcopy_discard_send_range(f, 2 * i, 1);
    }
    EXPECT_EQ(postcopy_discard_send_finish(f), 3);
    yavo_file_release(f);
    // Three command records: 12, 12 and 1 ranges after the 9-byte prefix.
    const uint8_t *d = bioc->data;
    size_t at = 0;
    std::vector<int> ranges;
    while (at < bioc->usage) {
        ASSERT_EQ(d[at], 0x08);
        ASSERT_EQ(d[at + 1] << 8 | d[at + 2], 6);
        int len = d[at + 3] << 8 | d[at + 4];
        EXPECT_EQ(d[at + 5], 0);          // version
        EXPECT_EQ(d[at + 6], 6);          // name length
        EXPECT_EQ(d[at + 7 + 6], 0);      // nil after the name
        ranges.push_back((len - 9) / 16);
        if (ranges.size() == 3) {
            // The last range: start page 48, one page.
            const uint8_t *p = d + at + 5 + 9;
            uint64_t start = 0, length = 0;
            for (int b = 0; b < 8; b++) {
                start = start << 8 | p[b];
                length = length << 8 | p[8 + b];
            }
            EXPECT_EQ(start, 48u * 4096);
            EXPECT_EQ(length, 4096u);
        }
        at += 5 + len;
    }
    EXPECT_EQ(ranges, (std::vector<int>{12, 12, 1}));
    object_unref(bioc);
}

struct CommandCase {
    const char *name;
    std::vector<uint8_t> records;  // command records, then end of stream
    const char *error;             // "" when the stream loads
    PostcopyIncomingState after;
};

std::vector<uint8_t> cmd(int c, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> r = {0x08, (uint8_t)(c >> 8), (uint8_t)c, (uint8_t)(payload.size() >> 8),
                              (uint8_t)payload.size()};
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    out.push_back(0x00);  // end of stream
    return out;
}

TEST(Postcopy, DestinationRefusesWhatItCannotDo)
{
    module_call_init(MODULE_INIT_YOM);
    std::vector<uint8_t> sixteen(16, 0);
    const CommandCase cases[] = {
        {"empty advise", cat({cmd(3, {})}), "", POSTCOPY_INCOMING_ADVISE},
        {"second advise", cat({cmd(3, {}), cmd(3, {})}), "CMD_POSTCOPY_ADVISE in wrong postcopy state (1)",
         POSTCOPY_INCOMING_ADVISE},
        {"ram advise", cat({cmd(3, sixteen)}), "RAM postcopy is disabled but have 16 byte advise",
         POSTCOPY_INCOMING_ADVISE},
        {"odd advise", cat({cmd(3, {1, 2, 3})}), "CMD_POSTCOPY_ADVISE invalid length (3)", POSTCOPY_INCOMING_ADVISE},
        {"discard after advise", cat({cmd(3, {}), cmd(6, std::vector<uint8_t>(20, 0))}),
         "Failed to prepare for RAM discard: -22", POSTCOPY_INCOMING_ADVISE},
        {"discard without advise", cat({cmd(6, std::vector<uint8_t>(20, 0))}),
         "CMD_POSTCOPY_RAM_DISCARD in wrong postcopy state (0)", POSTCOPY_INCOMING_NONE},
        {"listen without advise", cat({cmd(4, {})}), "CMD_POSTCOPY_LISTEN in wrong postcopy state (0)",
         POSTCOPY_INCOMING_LISTENING},
        {"run without listen", cat({cmd(5, {})}), "CMD_POSTCOPY_RUN in wrong postcopy state (0)",
         POSTCOPY_INCOMING_NONE},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.name);
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
        BufferChannel *bioc = yio_channel_buffer_new(256);
        YAVOFile *out = yavo_file_new_output(&bioc->parent);
        yavo_put_buffer(out, c.records.data(), c.records.size());
        yavo_file_release(out);
        bioc->offset = 0;
        YAVOFile *in = yavo_file_new_input(&bioc->parent);
        Error *err = nullptr;
        int ret = yavo_loadvm_state_main(in, &err);
        if (*c.error) {
            EXPECT_LT(ret, 0);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        } else {
            EXPECT_EQ(ret, 0) << (err ? error_get_pretty(err) : "");
            error_free(err);
        }
        EXPECT_EQ(postcopy_state_get(), c.after);
        yavo_file_release(in);
        object_unref(bioc);
    }
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
}

// The host check follows what the running kernel offers.
TEST(Postcopy, HostCheckFollowsTheKernel)
{
    UffdSupport support;
    bool kernel = uffd_probe(&support) == 0 && support.missing;
    Error *err = nullptr;
    EXPECT_EQ(postcopy_ram_supported_by_host(&err), kernel);
    if (!kernel) {
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(error_get_pretty(err)).find("postcopy_ram_supported_by_host: "), std::string::npos);
    }
    error_free(err);
}

}  // namespace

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
#include <string>
#include "yapi/yapi-types-migration.h"
#include "yapi/yapi-commands-migration.h"
#include "util/rcu.h"
#include "util/bql.h"
#include "system/ramblock.h"
#include "system/memory.h"

namespace {

// Uses 25 one-page ranges on even pages (0, 2, ... 48), so no two touch and none can be merged. At
// most 12 ranges fit in a command, which gives 12 + 12 + 1, and the finish call must report three
// commands for the block.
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
    // Released before the bytes are examined, so that buffered output has reached the channel; the
    // test's own reference keeps the channel alive until the unref at the end.
    yavo_file_release(f);
    // Three command records: 12, 12 and 1 ranges after the 9-byte prefix.
    const uint8_t *d = bioc->data;
    size_t at = 0;
    std::vector<int> ranges;
    // Each record has a 5-byte header: a leading byte, a big-endian 16-bit command and a
    // big-endian 16-bit payload length. The step at the bottom of the loop is therefore 5 + len.
    while (at < bioc->usage) {
        ASSERT_EQ(d[at], 0x08);
        ASSERT_EQ(d[at + 1] << 8 | d[at + 2], 6);
        int len = d[at + 3] << 8 | d[at + 4];
        EXPECT_EQ(d[at + 5], 0);          // version
        EXPECT_EQ(d[at + 6], 6);          // name length
        EXPECT_EQ(d[at + 7 + 6], 0);      // nil after the name
        // One range takes 16 bytes, a 64-bit start and a 64-bit length. A full command has len
        // 201, and (201 - 9) / 16 = 12; the last has len 25, giving 1.
        ranges.push_back((len - 9) / 16);
        if (ranges.size() == 3) {
            // The last range: start page 48, one page.
            const uint8_t *p = d + at + 5 + 9;
            // Start and length travel as byte counts, not page numbers, so page 48 must arrive as
            // 196608.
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

// One stream to load and its expected outcome. The state is checked for refused streams too,
// because a refusal may still have moved the postcopy state on.
struct CommandCase {
    const char *name;
    std::vector<uint8_t> records;  // command records, then end of stream
    const char *error;             // "" when the stream loads
    PostcopyIncomingState after;
};

// Builds one command record with a 16-bit payload length, so a payload must stay below 65536
// bytes. For example, cmd(3, {}) gives 08 00 03 00 00.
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

// Loads each case's records as a stream and checks the error and the
// postcopy state it leaves.
void run_command_cases(const CommandCase *cases, size_t n)
{
    for (const CommandCase &c : std::vector<CommandCase>(cases, cases + n)) {
        SCOPED_TRACE(c.name);
        // Each case starts from NONE, so a state left by the case before cannot change its result.
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
        BufferChannel *bioc = yio_channel_buffer_new(256);
        YAVOFile *out = yavo_file_new_output(&bioc->parent);
        yavo_put_buffer(out, c.records.data(), c.records.size());
        yavo_file_release(out);
        // Writing moved the channel's offset to the end; the input side has to start again at the
        // first byte.
        bioc->offset = 0;
        YAVOFile *in = yavo_file_new_input(&bioc->parent);
        Error *err = nullptr;
        int ret = yavo_loadvm_state_main(in, &err);
        // An empty expected string means success: the load must return 0. Otherwise it must fail
        // with exactly this message, so a change of wording in a handler shows up here.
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
}

// Runs with RAM postcopy off, where an empty advise is the valid form. The number in the "wrong
// postcopy state" messages is the state before the command: 0 is NONE, 1 is ADVISE. Advise and
// listen leave their new state behind even when refused, while a refused discard or run leaves the
// old one.
TEST(Postcopy, DestinationRefusesWhatItCannotDo)
{
    module_call_init(MODULE_INIT_YOM);
    // Sixteen bytes is the length of an advise carrying two 64-bit page size values, which is
    // refused while the capability is off.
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
    run_command_cases(cases, sizeof(cases) / sizeof(cases[0]));
    // The state is global to the process, so it is put back for the tests that follow.
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
}

// Most significant byte first: be64(4096) is six zero bytes, then 10 00 in hex.
std::vector<uint8_t> be64(uint64_t v)
{
    std::vector<uint8_t> r;
    for (int b = 0; b < 8; b++) {
        r.push_back((uint8_t)(v >> (56 - 8 * b)));
    }
    return r;
}

// A discard of block NAME: version, counted name, nil, then the ranges.
std::vector<uint8_t> discard(const std::string &name, std::vector<std::pair<uint64_t, uint64_t>> ranges,
                             uint8_t version = 0, uint8_t nil = 0)
{
    std::vector<uint8_t> p = {version, (uint8_t)name.size()};
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(nil);
    for (auto &r : ranges) {
        for (uint64_t v : {r.first, r.second}) {
            std::vector<uint8_t> b = be64(v);
            p.insert(p.end(), b.begin(), b.end());
        }
    }
    return p;
}

// With RAM postcopy on, the advise must match the page sizes and each
// discard must be well formed and inside its block.
TEST(Postcopy, RamAdviseAndDiscardsAreChecked)
{
    module_call_init(MODULE_INIT_YOM);
    bql_lock();
    MemoryRegion ram;
    // The block is 1 MiB, so a range starting at 1 << 20 is the first one wholly past its end.
    memory_region_init_ram(&ram, nullptr, "pc-test-ram", 1 << 20, &error_abort);
    // Marks the block as one that migration handles, without going through the vmstate
    // registration.
    yavo_ram_set_migratable(ram.ram_block);
    // The list points at this local, so changing cap.state later and passing the same list again
    // switches the capability off.
    MigrationCapabilityStatus cap = {MIGRATION_CAPABILITY_POSTCOPY_RAM, true};
    MigrationCapabilityStatusList caps = {nullptr, &cap};
    ymp_migrate_set_capabilities(&caps, &error_abort);
    // A well-formed advise here is two 64-bit values, both 4096.
    std::vector<uint8_t> advise = be64(4096), tps = be64(4096);
    advise.insert(advise.end(), tps.begin(), tps.end());
    // Only the first value differs: 8192 is the 2000 (hex) that the expected message shows as s,
    // against 1000 for d.
    std::vector<uint8_t> big = be64(8192);
    big.insert(big.end(), tps.begin(), tps.end());
    // Dropping one byte leaves 15 bytes where a 16-byte range is due, hence the 15 in the expected
    // message.
    std::vector<uint8_t> bad_tail = discard("pc-test-ram", {{0, 4096}});
    bad_tail.pop_back();
    // After a good advise, a refused discard still leaves DISCARD, since the state moves before
    // the payload is checked. The last case shows that a further discard is accepted in that state
    // and that one command may carry several ranges.
    const CommandCase cases[] = {
        {"empty advise", cat({cmd(3, {})}), "RAM postcopy is enabled but have 0 byte advise", POSTCOPY_INCOMING_ADVISE},
        {"page sizes", cat({cmd(3, big)}), "Postcopy needs matching RAM page sizes (s=2000 d=1000)",
         POSTCOPY_INCOMING_ADVISE},
        {"short discard", cat({cmd(3, advise), cmd(6, {0, 1, 'x', 0})}), "CMD_POSTCOPY_RAM_DISCARD invalid length (4)",
         POSTCOPY_INCOMING_DISCARD},
        {"version", cat({cmd(3, advise), cmd(6, discard("pc-test-ram", {{0, 4096}}, 1))}),
         "CMD_POSTCOPY_RAM_DISCARD invalid version (1)", POSTCOPY_INCOMING_DISCARD},
        {"nil", cat({cmd(3, advise), cmd(6, discard("pc-test-ram", {{0, 4096}}, 0, 7))}),
         "CMD_POSTCOPY_RAM_DISCARD missing nil (7)", POSTCOPY_INCOMING_DISCARD},
        {"ragged ranges", cat({cmd(3, advise), cmd(6, bad_tail)}), "CMD_POSTCOPY_RAM_DISCARD invalid length (15)",
         POSTCOPY_INCOMING_DISCARD},
        {"no such block", cat({cmd(3, advise), cmd(6, discard("nosuch", {{0, 4096}}))}),
         "Failed to discard RAM range nosuch: -1", POSTCOPY_INCOMING_DISCARD},
        {"past the block", cat({cmd(3, advise), cmd(6, discard("pc-test-ram", {{1 << 20, 4096}}))}),
         "Failed to discard RAM range pc-test-ram: -1", POSTCOPY_INCOMING_DISCARD},
        {"misaligned", cat({cmd(3, advise), cmd(6, discard("pc-test-ram", {{100, 4096}}))}),
         "Failed to discard RAM range pc-test-ram: -1", POSTCOPY_INCOMING_DISCARD},
        {"two discards", cat({cmd(3, advise), cmd(6, discard("pc-test-ram", {{0, 4096}, {8192, 8192}})),
                              cmd(6, discard("pc-test-ram", {{65536, 4096}}))}),
         "", POSTCOPY_INCOMING_DISCARD},
    };
    run_command_cases(cases, sizeof(cases) / sizeof(cases[0]));
    // Undoes what the accepted advises set up, before the capability goes off and the block goes
    // away.
    postcopy_ram_incoming_cleanup();
    cap.state = false;
    ymp_migrate_set_capabilities(&caps, &error_abort);
    object_unref(OBJECT(&ram));
    bql_unlock();
    // The region lives on this stack frame, so work deferred through RCU has to finish before the
    // function returns.
    drain_call_rcu();
}

// The host check follows what the running kernel offers.
TEST(Postcopy, HostCheckFollowsTheKernel)
{
    UffdSupport support;
    // The expected answer comes from a direct probe, so the test holds both on kernels that report
    // missing pages and on those that do not.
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

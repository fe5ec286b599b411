// Module-init registry, data directories, notifiers, CRC-32C and UUIDs.
#include "util/module.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/crc32c.h"
#include "util/notify.h"
#include "util/uuid.h"

namespace {

// Checks small utility functions through their public interfaces, using real temporary files,
// captured standard output and fixed expected values. The init registry and the data directory
// list outlive a single test, so the expected counts assume that nothing else in the process has
// run migration hooks or added directories. Notifier callbacks recover their enclosing record by a
// cast and note each call in a log or counter owned by the test body. The CRC and UUID tests
// compare results with literals or with a calculation done in the test.
int migration_runs;
void count_migration_init(void)
{
    migration_runs++;
}

TEST(ModuleTest, EachKindRunsOnce)
{
    // Registering the same function twice makes two entries, so the first run takes the counter
    // from 0 to 2.
    register_module_init(count_migration_init, MODULE_INIT_MIGRATION);
    register_module_init(count_migration_init, MODULE_INIT_MIGRATION);
    module_call_init(MODULE_INIT_MIGRATION);
    EXPECT_EQ(migration_runs, 2);
    // A kind that has already run must not run again: the counter stays at 2 and does not become
    // 4.
    module_call_init(MODULE_INIT_MIGRATION);
    EXPECT_EQ(migration_runs, 2);
    EXPECT_EQ(module_load("ui-", "gtk", nullptr), 2);
}

TEST(DataDirTest, FindFileSearchesInOrderWithoutDuplicates)
{
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char base[] = "/tmp/yavo-datadir-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    std::string d1 = std::string(base) + "/one", d2 = std::string(base) + "/two";
    ASSERT_EQ(mkdir(d1.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(d2.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d2 + "/keymaps").c_str(), 0700), 0);
    // The firmware file exists in the second directory only, so finding it proves that the search
    // goes on after a miss in the first.
    g_file_set_contents((d2 + "/fw.bin").c_str(), "x", 1, nullptr);
    g_file_set_contents((d2 + "/keymaps/de").c_str(), "x", 1, nullptr);

    yavo_add_data_dir(g_strdup(d1.c_str()));
    yavo_add_data_dir(g_strdup(d1.c_str()));  // duplicate: ignored
    yavo_add_data_dir(g_strdup(d2.c_str()));
    // A null path must be accepted and add nothing; the listing below shows just d1 and d2.
    yavo_add_data_dir(nullptr);

    char *p = yavo_find_file(YAVO_FILE_TYPE_BIOS, "fw.bin");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), d2 + "/fw.bin");
    g_free(p);
    // Keymaps are looked up in the "keymaps" subdirectory of a data directory, not in its top
    // level.
    p = yavo_find_file(YAVO_FILE_TYPE_KEYMAP, "de");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), d2 + "/keymaps/de");
    g_free(p);
    // The only "de" lies under "keymaps", so a search for another file type must miss it.
    EXPECT_EQ(yavo_find_file(YAVO_FILE_TYPE_DTB, "de"), nullptr);

    // A name readable as it is wins without searching.
    std::string direct = d1 + "/direct";
    g_file_set_contents(direct.c_str(), "x", 1, nullptr);
    p = yavo_find_file(YAVO_FILE_TYPE_BIOS, direct.c_str());
    EXPECT_EQ(std::string(p), direct);
    g_free(p);

    testing::internal::CaptureStdout();
    yavo_list_data_dirs();
    std::string listed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(listed, d1 + "\n" + d2 + "\n");

    // Fill up to the limit of 16; later ones are ignored.
    for (int i = 0; i < 20; i++) {
        // Two directories are already listed, so 14 of these 20 fit, dir0 to dir13. They are
        // counted although the paths do not exist.
        yavo_add_data_dir(g_strdup_printf("/nonexistent/dir%d", i));
    }
    testing::internal::CaptureStdout();
    yavo_list_data_dirs();
    listed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 16);

    std::string cmd = std::string("rm -rf ") + base;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// The notifier must stay the first member, because rec_notify casts the Notifier pointer it
// receives straight back to Rec.
struct Rec {
    Notifier n;
    std::vector<int> *log;
    int id;
    bool remove_self;
};

void rec_notify(Notifier *n, void *data)
{
    Rec *r = (Rec *)n;
    r->log->push_back(r->id);
    if (r->remove_self) {
        // Unlinking in the middle of a walk works because notifier_list_notify reads the next link
        // before it makes the call.
        notifier_remove(n);
    }
}

TEST(NotifierTest, NewestFirstAndSelfRemoval)
{
    std::vector<int> log;
    NotifierList list;
    notifier_list_init(&list);
    EXPECT_TRUE(notifier_list_empty(&list));
    // The empty braces zero the links, and a null le_prev is what marks a notifier as not linked.
    Rec a = {{rec_notify, {}}, &log, 1, false};
    Rec b = {{rec_notify, {}}, &log, 2, true};
    Rec c = {{rec_notify, {}}, &log, 3, false};
    notifier_list_add(&list, &a.n);
    notifier_list_add(&list, &b.n);
    notifier_list_add(&list, &c.n);
    notifier_list_notify(&list, nullptr);
    EXPECT_EQ(log, (std::vector<int>{3, 2, 1}));
    log.clear();
    notifier_list_notify(&list, nullptr);  // b removed itself
    EXPECT_EQ(log, (std::vector<int>{3, 1}));
    // Removing itself cleared b's le_prev, so this second removal returns early and a and c stay
    // linked.
    notifier_remove(&b.n);  // not linked: left alone
    notifier_remove(&c.n);
    notifier_remove(&a.n);
    EXPECT_TRUE(notifier_list_empty(&list));
}

// As with Rec, the notifier comes first so that ret_notify can cast back to the whole record.
struct RetRec {
    NotifierWithReturn n;
    int ret;
    int *calls;
};

int ret_notify(NotifierWithReturn *n, void *data, Error **errp)
{
    RetRec *r = (RetRec *)n;
    (*r->calls)++;
    return r->ret;
}

TEST(NotifierTest, WithReturnStopsAtFirstNonZero)
{
    int calls = 0;
    NotifierWithReturnList list;
    notifier_with_return_list_init(&list);
    RetRec a = {{ret_notify, {}}, 0, &calls};
    RetRec b = {{ret_notify, {}}, -5, &calls};
    RetRec c = {{ret_notify, {}}, 0, &calls};
    notifier_with_return_list_add(&list, &a.n);
    notifier_with_return_list_add(&list, &b.n);
    notifier_with_return_list_add(&list, &c.n);
    EXPECT_EQ(notifier_with_return_list_notify(&list, nullptr, nullptr), -5);
    EXPECT_EQ(calls, 2);  // c, then b stops the walk
    // With b gone, c and a both return 0, so the walk reaches the end: two calls and a result of
    // 0.
    notifier_with_return_remove(&b.n);
    calls = 0;
    EXPECT_EQ(notifier_with_return_list_notify(&list, nullptr, nullptr), 0);
    EXPECT_EQ(calls, 2);
}

TEST(Crc32cTest, KnownVectors)
{
    struct Case {
        const char *data;
        size_t len;
        uint32_t crc;
    };
    static const uint8_t zeros[32] = {};
    static const uint8_t ones[32] = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Lengths are stored beside the data because the zeros array holds NUL bytes and strlen could
    // not measure it.
    static const Case cases[] = {
        {"123456789", 9, 0xE3069283},
        {(const char *)zeros, 32, 0x8A9136AA},
        {(const char *)ones, 32, 0x62A8AB43},
        {"", 0, 0x00000000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(crc32c(0xffffffff, (const uint8_t *)c.data, (unsigned)c.len), c.crc);
    }

    // Over an I/O vector the result equals the CRC of the concatenation.
    char a[] = "1234", b[] = "56789";
    // The lengths 4 and 5 leave out the terminating NULs, so the two pieces join to "123456789",
    // the first case above.
    struct iovec iov[2] = {{a, 4}, {b, 5}};
    EXPECT_EQ(iov_crc32c(0xffffffff, iov, 2), 0xE3069283u);
}

TEST(UuidTest, ParseUnparseAndRules)
{
    YavoUUID u;
    // Upper-case digits are accepted on input, while unparsing writes lower case.
    EXPECT_EQ(yavo_uuid_parse("12345678-9ABC-def0-1234-56789abcdef0", &u), 0);
    char buf[UUID_STR_LEN];
    yavo_uuid_unparse(&u, buf);
    EXPECT_STREQ(buf, "12345678-9abc-def0-1234-56789abcdef0");
    EXPECT_EQ(u.data[0], 0x12);
    EXPECT_EQ(u.data[15], 0xf0);

    static const char *const bad[] = {
        "12345678-9abc-def0-1234-56789abcdef",    // 35
        "12345678-9abc-def0-1234-56789abcdef01",  // 37
        "123456789-abc-def0-1234-56789abcdef0",   // hyphen out of place
        "12345678-9abc-def0-1234-56789abcdefg",   // not hex
    };
    for (const char *s : bad) {
        // The byte-swap check below still expects the first UUID in u, so a failed parse must
        // leave its output as it was.
        EXPECT_EQ(yavo_uuid_parse(s, &u), -1) << s;
    }

    for (int i = 0; i < 64; i++) {
        YavoUUID g;
        yavo_uuid_generate(&g);
        // The high half of byte 6 holds version 4, and the top two bits of byte 8 hold the
        // variant, binary 10.
        EXPECT_EQ(g.data[6] >> 4, 4);
        EXPECT_EQ(g.data[8] >> 6, 2);
        EXPECT_FALSE(yavo_uuid_is_null(&g));
    }

    YavoUUID zero = {};
    EXPECT_TRUE(yavo_uuid_is_null(&zero));

    YavoUUID sw = yavo_uuid_bswap(u);
    yavo_uuid_unparse(&sw, buf);
    // Only the first three fields are reversed, 4, 2 and 2 bytes long: 12345678 becomes 78563412.
    // The last eight bytes keep their order.
    EXPECT_STREQ(buf, "78563412-bc9a-f0de-1234-56789abcdef0");
    YavoUUID back = yavo_uuid_bswap(sw);
    EXPECT_TRUE(yavo_uuid_is_equal(&back, &u));

    char *dup = yavo_uuid_unparse_strdup(&zero);
    EXPECT_STREQ(dup, "00000000-0000-0000-0000-000000000000");
    g_free(dup);

    // djb2 over the 16 bytes.
    uint32_t h = 5381;
    for (int i = 0; i < 16; i++) {
        // Unsigned arithmetic wraps modulo 2^32, so the hash is well defined however far it
        // overflows.
        h = h * 33 + u.data[i];
    }
    EXPECT_EQ(yavo_uuid_hash(&u), h);
}

}  // namespace

// Transactions, guest randomness, aligned allocation, base64, block sizes
// and the file monitor.
#include <gtest/gtest.h>
#include <stdint.h>

#include <glib.h>

#include <string>
#include <thread>
#include <vector>

#include "util/base64.h"
#include "util/block-helpers.h"
#include "util/filemonitor.h"
#include "util/guest-random.h"
#include "util/memalign.h"
#include "util/transactions.h"

namespace {

// Checks a set of small utilities through their public calls: transaction callbacks, guest random
// bytes, aligned memory, base64 decoding, block size limits and the file monitor. The transaction
// callbacks append to the log this pointer names, so a test has to point it at its own vector
// before committing or aborting. The random tests do their seeding and drawing in short-lived
// threads that are joined before results are compared. Failure cases check the exact error text
// and then free the error.
std::vector<std::string> *tran_log;

void log_abort(void *opaque)
{
    tran_log->push_back(std::string("abort ") + (const char *)opaque);
}
void log_commit(void *opaque)
{
    tran_log->push_back(std::string("commit ") + (const char *)opaque);
}
void log_clean(void *opaque)
{
    tran_log->push_back(std::string("clean ") + (const char *)opaque);
}

// Callbacks run newest first, and each commit or abort callback runs before the first clean
// callback. Null callbacks are skipped, so the second part logs nothing for "A" when the
// transaction aborts.
TEST(TransactionTest, CommitAndAbortOrder)
{
    std::vector<std::string> log;
    tran_log = &log;
    TransactionActionDrv full = {log_abort, log_commit, log_clean};
    TransactionActionDrv commit_only = {nullptr, log_commit, nullptr};

    Transaction *t = tran_new();
    tran_add(t, &full, (void *)"A");
    tran_add(t, &full, (void *)"B");
    tran_commit(t);
    EXPECT_EQ(log, (std::vector<std::string>{"commit B", "commit A", "clean B", "clean A"}));

    log.clear();
    t = tran_new();
    tran_add(t, &commit_only, (void *)"A");
    tran_add(t, &full, (void *)"B");
    // The negative result selects the abort path, which is why no commit entry is expected.
    tran_finalize(t, -1);
    EXPECT_EQ(log, (std::vector<std::string>{"abort B", "clean B"}));
}

std::vector<uint8_t> bytes(size_t n)
{
    std::vector<uint8_t> b(n);
    yavo_guest_getrandom_nofail(b.data(), n);
    return b;
}

// Runs in a fresh thread so that the main thread's generator is untouched.
template <typename F>
void in_thread(F f)
{
    std::thread t(f);
    // Joining before the return lets callers capture their locals by reference.
    t.join();
}

TEST(GuestRandomTest, SeedMakesRunsRepeat)
{
    Error *err = nullptr;
    // Assertions that return early work here because the lambda returns void; they leave the
    // lambda, not the test.
    in_thread([&] {
        EXPECT_EQ(yavo_guest_random_seed_main("bogus", &err), -1);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), "Invalid seed number: bogus");
        error_free(err);
    });

    std::vector<uint8_t> first_main, first_child, second_main, second_child;
    auto run = [](std::vector<uint8_t> *m, std::vector<uint8_t> *c) {
        in_thread([&] {
            ASSERT_EQ(yavo_guest_random_seed_main("42", &error_abort), 0);
            *m = bytes(16);
            // The seed for the child is drawn in the seeded parent, after the parent's 16 bytes.
            // This order is the same in both runs, so the child's stream repeats too.
            uint64_t seed = yavo_guest_random_seed_thread_part1();
            in_thread([&] {
                yavo_guest_random_seed_thread_part2(seed);
                *c = bytes(16);
            });
        });
    };
    run(&first_main, &first_child);
    run(&second_main, &second_child);
    EXPECT_EQ(first_main, second_main);
    EXPECT_EQ(first_child, second_child);
    EXPECT_NE(first_main, first_child);

    // Six bytes use two generator values; the second gives its two low bytes.
    std::vector<uint8_t> six, eight;
    // Hexadecimal 0x2a is 42, so both threads start from the same seed and the shorter draw must
    // be a prefix of the longer one.
    in_thread([&] {
        yavo_guest_random_seed_main("0x2a", &error_abort);
        six = bytes(6);
    });
    in_thread([&] {
        yavo_guest_random_seed_main("42", &error_abort);
        eight = bytes(8);
    });
    EXPECT_EQ(six, std::vector<uint8_t>(eight.begin(), eight.begin() + 6));
}

TEST(MemalignTest, AlignmentRules)
{
    // A size of 0 must still give a real pointer, and the requested alignment of 4 is raised to at
    // least 8.
    void *p = yavo_try_memalign(4, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % 8, 0u);
    yavo_vfree(p);
    p = yavo_memalign(4096, 100);
    EXPECT_EQ((uintptr_t)p % 4096, 0u);
    yavo_vfree(p);
    yavo_vfree(nullptr);
    // Earlier tests start threads, so the death test runs its child by executing the test program
    // again instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(yavo_try_memalign(24, 16), "is_power_of_2");
}

TEST(Base64Test, Validation)
{
    // The value 99 is a marker: reading 0 after a failure proves that the decoder wrote the
    // length.
    size_t len = 99;
    Error *err = nullptr;
    uint8_t *out = ybase64_decode("aGVsbG8=", (size_t)-1, &len, &err);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string((char *)out, len), "hello");
    g_free(out);

    struct Case {
        const char *text;
        size_t len;
        const char *msg;
    };
    static const char embedded[] = "aGVs\0bG8=";
    // A length of (size_t)-1 lets the decoder find the end itself. In the second case the byte at
    // index 4 is 'b', not NUL; in the third the length is 9 and a NUL sits at index 4.
    static const Case cases[] = {
        {"aGVs bG8=", (size_t)-1, "Base64 data contains invalid characters"},
        {"aGVsbG8=", 4, "Base64 data is not NUL terminated"},
        {embedded, sizeof(embedded) - 1, "Base64 data contains embedded NUL characters"},
    };
    for (const Case &c : cases) {
        len = 99;
        err = nullptr;
        EXPECT_EQ(ybase64_decode(c.text, c.len, &len, &err), nullptr);
        EXPECT_EQ(len, 0u);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.msg);
        error_free(err);
    }
    // Newlines are allowed.
    out = ybase64_decode("aGVs\nbG8=", (size_t)-1, &len, &error_abort);
    EXPECT_EQ(std::string((char *)out, len), "hello");
    g_free(out);
}

TEST(BlockSizeTest, PowersOfTwoInRange)
{
    // Zero is accepted along with powers of two up to the upper limit.
    for (int64_t ok : {0LL, 512LL, 1024LL, 4096LL, 2097152LL}) {
        EXPECT_TRUE(check_block_size("bs", ok, &error_abort)) << ok;
    }
    // 3000 is in range but no power of two, while 256 and 4194304 are powers of two just outside
    // the limits.
    for (int64_t bad : {3000LL, 256LL, 4194304LL, -512LL}) {
        Error *err = nullptr;
        EXPECT_FALSE(check_block_size("logical_block_size", bad, &err)) << bad;
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err),
                     "parameter logical_block_size must be a power of 2 between 512 and 2097152");
        error_free(err);
    }
}

TEST(FileMonitorTest, NotAvailable)
{
    Error *err = nullptr;
    EXPECT_EQ(yavo_file_monitor_new(&err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "File monitoring not available on this platform");
    error_free(err);
    // Cleared so that the next call does not receive a pointer to the freed error.
    err = nullptr;
    EXPECT_EQ(yavo_file_monitor_add_watch(nullptr, "/", "x", nullptr, nullptr, &err), -1);
    error_free(err);
}

}  // namespace

// The diagnostic log: item masks, file names and templates, per-thread
// files, the address filter and message time stamps.
#include "util/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/range.h"
#include "util/rcu.h"

namespace {

std::string read_file(const std::string &path)
{
    char *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
        return "<missing>";
    }
    std::string s(data, len);
    g_free(data);
    return s;
}

class LogTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/yavo-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        message_with_timestamp = false;
    }
    void TearDown() override
    {
        // Back to standard error so that the directory can go.
        yavo_set_log_filename(nullptr, &error_abort);
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
};

TEST(LogMaskTest, ItemNames)
{
    struct Case {
        const char *text;
        int mask;
    };
    static const Case cases[] = {
        {"in_asm,int", 0x12},
        {"guest_errors", LOG_GUEST_ERROR},
        {"unimp,nosuch", 0},
        {"trace:", 0},
        {"trace:no_such_event_*", LOG_TRACE},
        {"", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(yavo_str_to_log_mask(c.text), c.mask) << c.text;
    }
    int all = yavo_str_to_log_mask("all");
    EXPECT_TRUE(all & LOG_PER_THREAD);
    EXPECT_TRUE(all & LOG_INVALID_MEM);
    EXPECT_TRUE(all & CPU_LOG_TB_OUT_ASM);

    char *out = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&out, &len);
    yavo_print_log_usage(f);
    fclose(f);
    std::string usage(out, len);
    free(out);
    EXPECT_EQ(usage.rfind("Log items (comma separated):\nout_asm         show generated", 0), 0u);
    EXPECT_NE(usage.find("guest_errors    log when the guest OS does something invalid (eg accessing a\n"
                         "non-existent register)\n"),
              std::string::npos);
    EXPECT_NE(usage.find("trace:PATTERN   enable trace events\n\nUse \"-d trace:help\" to get a "
                         "list of trace events.\n\n"),
              std::string::npos);
}

TEST_F(LogTest, WritesToFileAndHonoursMask)
{
    std::string path = dir + "/engine.log";
    ASSERT_TRUE(yavo_set_log_filename_flags(path.c_str(), LOG_GUEST_ERROR, &error_abort));
    EXPECT_TRUE(yavo_log_enabled());
    EXPECT_TRUE(yavo_log_separate());
    EXPECT_TRUE(yavo_loglevel_mask(LOG_TRACE));  // always on
    yavo_log_mask(LOG_GUEST_ERROR, "bad access %d\n", 1);
    yavo_log_mask(LOG_UNIMP, "not logged\n");
    EXPECT_EQ(read_file(path), "bad access 1\n");

    // A new mask keeps the file.
    ASSERT_TRUE(yavo_set_log(LOG_UNIMP, &error_abort));
    yavo_log_mask(LOG_UNIMP, "now logged\n");
    EXPECT_EQ(read_file(path), "bad access 1\nnow logged\n");

    // Back to standard error.
    ASSERT_TRUE(yavo_set_log_filename(nullptr, &error_abort));
    EXPECT_FALSE(yavo_log_separate());
}

TEST_F(LogTest, FileNameTemplates)
{
    std::string tmpl = dir + "/pid-%d.log";
    ASSERT_TRUE(yavo_set_log_filename(tmpl.c_str(), &error_abort));
    yavo_log("x\n");
    std::string expect = dir + "/pid-" + std::to_string(getpid()) + ".log";
    EXPECT_EQ(read_file(expect), "x\n");

    struct Case {
        std::string name;
        int flags;
        std::string msg;
    };
    const Case cases[] = {
        {dir + "/bad-%s.log", 0, "Bad logfile template: " + dir + "/bad-%s.log"},
        {dir + "/two-%d-%d.log", 0, "Bad logfile template: " + dir + "/two-%d-%d.log"},
        {dir + "/missing/x.log", 0, "Error opening logfile " + dir + "/missing/x.log"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_FALSE(yavo_set_log_filename_flags(c.name.c_str(), c.flags, &err)) << c.name;
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_pretty(err)).substr(0, c.msg.size()), c.msg);
        error_free(err);
    }
}

TEST_F(LogTest, TidRequiresTemplateAndStaysOn)
{
    std::string d = dir;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Error *err = nullptr;
            // Without a file name the template is missing.
            bool ok = !yavo_set_log_filename_flags(nullptr, LOG_PER_THREAD, &err) && err &&
                      std::string(error_get_pretty(err)) ==
                          "Filename template with '%d' required for 'tid'";
            error_free(err);
            err = nullptr;
            std::string tmpl = d + "/thread-%d.log";
            ok = ok && yavo_set_log_filename_flags(tmpl.c_str(), LOG_PER_THREAD, &err);
            std::thread a([] { yavo_log("from a\n"); });
            a.join();
            std::thread b([] { yavo_log("from b\n"); });
            b.join();
            ok = ok && read_file(d + "/thread-0.log") == "from a\n" &&
                 read_file(d + "/thread-1.log") == "from b\n";
            // The file name cannot change any more.
            ok = ok && !yavo_set_log_filename((d + "/other.log").c_str(), &err) && err &&
                 std::string(error_get_pretty(err)) ==
                     "Cannot change log filename after setting 'tid'";
            error_free(err);
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, TimestampOncePerOutermostMessage)
{
    std::string path = dir + "/ts.log";
    ASSERT_TRUE(yavo_set_log_filename_flags(path.c_str(), 0, &error_abort));
    message_with_timestamp = true;
    FILE *outer = yavo_log_trylock_with_context();
    ASSERT_NE(outer, nullptr);
    fprintf(outer, "outer ");
    yavo_log("inner\n");  // nested: no second time stamp
    yavo_log_unlock(outer);
    message_with_timestamp = false;
    std::string s = read_file(path);
    ASSERT_GT(s.size(), 20u);
    EXPECT_EQ(s[4], '-');
    EXPECT_EQ(s[10], 'T');
    EXPECT_NE(s.find("Z outer inner\n"), std::string::npos);
    EXPECT_EQ(s.find('T', 11), std::string::npos);
}

TEST_F(LogTest, WritersSurviveFileChanges)
{
    // Writers keep logging while the file is replaced again and again; a
    // replaced file must stay open until every writer has let go of it.
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; w++) {
        writers.emplace_back([&stop, w] {
            rcu_register_thread();
            while (!stop) {
                yavo_log("line from writer %d\n", w);
            }
            rcu_unregister_thread();
        });
    }
    for (int k = 0; k < 20; k++) {
        std::string name = dir + "/f" + std::to_string(k) + ".log";
        ASSERT_TRUE(yavo_set_log_filename(name.c_str(), &error_abort));
        std::this_thread::yield();
    }
    stop = true;
    for (auto &t : writers) {
        t.join();
    }
    ASSERT_TRUE(yavo_set_log_filename(nullptr, &error_abort));
    drain_call_rcu();

    for (int k = 0; k < 20; k++) {
        std::istringstream in(read_file(dir + "/f" + std::to_string(k) + ".log"));
        std::string line;
        while (std::getline(in, line)) {
            ASSERT_EQ(line.rfind("line from writer ", 0), 0u) << line;
            ASSERT_EQ(line.size(), 18u) << line;
        }
    }
}

TEST(DfilterTest, RangeForms)
{
    struct Case {
        const char *text;
        const char *error;  // null when accepted
        uint64_t in_lo, in_hi;
    };
    static const Case cases[] = {
        {"0x1000+0x10", nullptr, 0x1000, 0x100f},
        {"0x100f-0x10", nullptr, 0x1000, 0x100f},
        {"0x1000..0x100f", nullptr, 0x1000, 0x100f},
        {"0x1000+0", "Invalid range", 0, 0},
        {"0x1000", "Bad range specifier", 0, 0},
        {"zz+4", "Invalid number to the left of +", 0, 0},
        {"0x10+q", "Invalid number to the right of +", 0, 0},
        {"0x2000..0x1000", "Invalid range", 0, 0},
        {"0xffffffffffffffff+2", "Invalid range", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Error *err = nullptr;
        yavo_set_dfilter_ranges(c.text, &err);
        if (c.error) {
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(std::string(error_get_pretty(err)).substr(0, strlen(c.error)), c.error);
            error_free(err);
            // An installed but empty filter matches nothing.
            EXPECT_FALSE(yavo_log_in_addr_range(0x1000));
        } else {
            ASSERT_EQ(err, nullptr);
            EXPECT_FALSE(yavo_log_in_addr_range(c.in_lo - 1));
            EXPECT_TRUE(yavo_log_in_addr_range(c.in_lo));
            EXPECT_TRUE(yavo_log_in_addr_range(c.in_hi));
            EXPECT_FALSE(yavo_log_in_addr_range(c.in_hi + 1));
        }
    }
    // Ranges before the first error stay in force.
    Error *err = nullptr;
    yavo_set_dfilter_ranges("0x10..0x20,bogus,0x30..0x40", &err);
    ASSERT_NE(err, nullptr);
    error_free(err);
    EXPECT_TRUE(yavo_log_in_addr_range(0x15));
    EXPECT_FALSE(yavo_log_in_addr_range(0x35));
}

}  // namespace

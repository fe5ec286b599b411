// Error records, report lines and the location stack.
#include "util/error.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include <string>

// A test double for the monitor: when `test_monitor_active` is set, the
// calling thread has a current monitor that collects what is printed to it.
// It replaces the program's no-monitor fallbacks for this test program.
struct Monitor {
    std::string out;
    // Decides where report lines go: with it set they are collected in `out`, with it clear they
    // go to stderr.
    bool hmp;
    bool broken;  // its print operation fails
};
static Monitor test_monitor;
static bool test_monitor_active;

// With the flag clear this returns null, which is why the plain ErrorTest cases can look for their
// output on stderr.
Monitor *monitor_cur(void)
{
    return test_monitor_active ? &test_monitor : nullptr;
}

// Appends to what the monitor has already collected, so a test sees the joined text of several
// prints; -1 tells the caller that nothing was printed.
int monitor_vprintf(Monitor *mon, const char *fmt, va_list ap)
{
    if (!mon || mon->broken) {
        return -1;
    }
    char *s = g_strdup_vprintf(fmt, ap);
    // The count leaves out the terminator, so "free text" gives 9.
    int n = (int)strlen(s);
    mon->out += s;
    g_free(s);
    return n;
}

bool monitor_is_hmp(const Monitor *mon)
{
    return mon->hmp;
}

namespace {

// Puts the program name and the prefix switches back to known values before each test, because
// they are globals that an earlier test may have changed.
class ErrorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the last path component shows up in report lines, hence the "yavo-test: " prefix
        // expected throughout.
        error_init("/opt/engine/yavo-test");
        message_with_timestamp = false;
        error_with_guestname = false;
        error_guest_name = nullptr;
    }
};

// Takes a plain function pointer, so only lambdas without captures can be passed; whatever they
// need must be global or made inside them.
std::string capture_stderr(void (*fn)())
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

TEST_F(ErrorTest, NullSlotDoesNothingAndKeepsErrno)
{
    // EBUSY differs from the ENOENT passed below, so a creator that let its own error number leak
    // into errno would be noticed.
    errno = EBUSY;
    error_setg(nullptr, "ignored %d", 1);
    EXPECT_EQ(errno, EBUSY);
    error_setg_errno(nullptr, ENOENT, "ignored");
    EXPECT_EQ(errno, EBUSY);
}

TEST_F(ErrorTest, CreatorsFormatMessagesAndKeepErrno)
{
    Error *err = nullptr;
    errno = EBUSY;
    error_setg_errno(&err, ENOENT, "open %s", "x");
    EXPECT_EQ(errno, EBUSY);
    ASSERT_NE(err, nullptr);
    // The suffix is built with strerror() because its wording belongs to the C library.
    EXPECT_STREQ(error_get_pretty(err), (std::string("open x: ") + strerror(ENOENT)).c_str());
    EXPECT_EQ(error_get_class(err), YAPI_ERROR_CLASS_GENERIC_ERROR);
    error_free(err);

    // error_free() gets the pointer by value and cannot clear it. The slot must be null again
    // before the next error is raised into it, or the creator asserts.
    err = nullptr;
    // An error number of 0 means there is no system error to describe, so no ": ..." suffix is
    // added.
    error_setg_errno(&err, 0, "no suffix");
    EXPECT_STREQ(error_get_pretty(err), "no suffix");
    error_free(err);

    err = nullptr;
    error_setg_file_open(&err, EACCES, "/a/b");
    EXPECT_STREQ(error_get_pretty(err),
                 (std::string("Could not open '/a/b': ") + strerror(EACCES)).c_str());
    error_free(err);

    err = nullptr;
    error_set(&err, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "dev %s", "d0");
    EXPECT_EQ(error_get_class(err), YAPI_ERROR_CLASS_DEVICE_NOT_FOUND);
    error_free(err);
}

TEST_F(ErrorTest, PropagateKeepsTheFirstError)
{
    Error *dst = nullptr, *a = nullptr, *b = nullptr;
    error_setg(&a, "first");
    error_setg(&b, "second");
    error_propagate(&dst, a);
    error_propagate(&dst, b);  // freed: the first error wins
    EXPECT_STREQ(error_get_pretty(dst), "first");
    // Takes the slot's address and leaves it null, so `dst` can serve as an empty destination
    // again below.
    error_free_or_abort(&dst);
    EXPECT_EQ(dst, nullptr);

    error_propagate(&dst, nullptr);
    EXPECT_EQ(dst, nullptr);

    Error *c = nullptr;
    error_setg(&c, "dropped");
    error_propagate(nullptr, c);  // freed, nothing to check but no leak
}

TEST_F(ErrorTest, PrependAndPropagatePrepend)
{
    Error *err = nullptr;
    error_setg(&err, "base");
    // The new text goes in front: "base" becomes "ctx 7: base", and the next prepend lands before
    // that.
    error_prepend(&err, "ctx %d: ", 7);
    EXPECT_STREQ(error_get_pretty(err), "ctx 7: base");

    Error *dst = nullptr;
    // Ownership of `err` moves to `dst`, so only `dst` is freed afterwards.
    error_propagate_prepend(&dst, err, "outer: ");
    EXPECT_STREQ(error_get_pretty(dst), "outer: ctx 7: base");
    error_free(dst);

    // Into a null destination the error is freed without formatting.
    Error *e2 = nullptr;
    error_setg(&e2, "x");
    error_propagate_prepend(nullptr, e2, "%s", "never used");
}

TEST_F(ErrorTest, CopyDuplicatesMessageAndHint)
{
    Error *err = nullptr;
    error_setg(&err, "msg");
    error_append_hint(&err, "hint %d\n", 1);
    Error *copy = error_copy(err);
    // The original goes first, so a copy that merely shared its strings would be reading freed
    // memory in the checks below.
    error_free(err);
    EXPECT_STREQ(error_get_pretty(copy), "msg");
    testing::internal::CaptureStderr();
    // Consumes the copy, so no error_free() follows. The hint is printed after the message line
    // exactly as stored, with its own newline.
    error_report_err(copy);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "yavo-test: msg\nhint 1\n");
}

TEST_F(ErrorTest, ReportLineShapes)
{
    struct Case {
        const char *name;
        void (*fn)();
        const char *expected;
    };
    // Each row pairs an action with the exact stderr text it must produce, covering the level word
    // and the location prefix.
    static const Case cases[] = {
        {"error", [] { error_report("boom %d", 3); }, "yavo-test: boom 3\n"},
        {"warning", [] { warn_report("careful"); }, "yavo-test: warning: careful\n"},
        {"info", [] { info_report("fyi"); }, "yavo-test: info: fyi\n"},
        {"cmdline",
         [] {
             // Writable arrays are used because a `char *` may not point at a string literal in
             // C++.
             static char a0[] = "-drive", a1[] = "file=x", a2[] = "-m";
             static char *argv[] = {a0, a1, a2, nullptr};
             Location loc;
             loc_push_none(&loc);
             // Start 0 and count 2 select "-drive" and "file=x"; "-m" must not appear in the line.
             loc_set_cmdline(argv, 0, 2);
             error_report("bad");
             loc_pop(&loc);
         },
         "yavo-test: -drive file=x: bad\n"},
        {"file line 0",
         [] {
             Location loc;
             loc_push_none(&loc);
             loc_set_file("conf.cfg", 0);
             error_report("oops");
             loc_pop(&loc);
         },
         "yavo-test:conf.cfg: oops\n"},
        {"file with line",
         [] {
             Location loc;
             loc_push_none(&loc);
             loc_set_file("conf.cfg", 12);
             warn_report("w");
             loc_pop(&loc);
         },
         "yavo-test:conf.cfg:12: warning: w\n"},
        {"guest name",
         [] {
             error_with_guestname = true;
             error_guest_name = "vm1";
             error_report("g");
             // Undone here because SetUp runs once for the whole table, not for each row, so a row
             // added later would inherit the guest name.
             error_with_guestname = false;
             error_guest_name = nullptr;
         },
         "vm1 yavo-test: g\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture_stderr(c.fn), c.expected);
    }
}

TEST_F(ErrorTest, TimestampPrefix)
{
    message_with_timestamp = true;
    std::string out = capture_stderr([] { error_report("t"); });
    message_with_timestamp = false;
    // 2026-12-16T19:53:37.123456Z yavo-test: t
    ASSERT_GT(out.size(), 20u);
    // Only fixed positions are compared, since the digits change from run to run: in "2026-12-16T"
    // index 4 is the first dash and index 10 the "T".
    EXPECT_EQ(out[4], '-');
    EXPECT_EQ(out[10], 'T');
    EXPECT_NE(out.find("Z yavo-test: t\n"), std::string::npos);
}

TEST_F(ErrorTest, ReportOnceOnlyOnce)
{
    // The caller owns the flag. The first call sets it and returns true; later calls with the same
    // flag print nothing and return false.
    bool printed = false;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(warn_report_once_cond(&printed, "once"));
    EXPECT_FALSE(warn_report_once_cond(&printed, "once"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "yavo-test: warning: once\n");

    bool p2 = false;
    Error *a = nullptr, *b = nullptr;
    error_setg(&a, "e1");
    error_setg(&b, "e2");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(warn_report_err_once_cond(&p2, a));
    // `b` is handed over even though its report is suppressed, which is why the test frees neither
    // error.
    EXPECT_FALSE(warn_report_err_once_cond(&p2, b));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "yavo-test: warning: e1\n");
}

TEST_F(ErrorTest, ReportfErrPrepends)
{
    Error *err = nullptr;
    error_setg(&err, "inner");
    testing::internal::CaptureStderr();
    // The prefix goes inside the level word: "warning: " comes first, then "outer ctx: ", then the
    // original message.
    warn_reportf_err(err, "outer %s: ", "ctx");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "yavo-test: warning: outer ctx: inner\n");
}

TEST_F(ErrorTest, LocationSaveRestore)
{
    Location loc, saved;
    // Pushes and pops must pair up: `loc` lives on this stack frame and has to be popped before
    // the function returns.
    loc_push_none(&loc);
    loc_set_file("a.cfg", 3);
    loc_save(&saved);
    // Wipes the current location so that the restore has something to undo; otherwise the checks
    // would pass even if it did nothing.
    loc_set_none();
    loc_restore(&saved);
    EXPECT_EQ(cur_loc->kind, LOC_FILE);
    EXPECT_EQ(cur_loc->num, 3);
    loc_set_file(nullptr, 9);  // only the line changes
    EXPECT_STREQ((const char *)cur_loc->ptr, "a.cfg");
    EXPECT_EQ(cur_loc->num, 9);
    loc_pop(&loc);
    // Popping brings back the location that was current before the push, which here is none.
    EXPECT_EQ(cur_loc->kind, LOC_NONE);
}

static bool guard_inner(Error **errp)
{
    // Must come before the first use of `errp`: from here on it can be dereferenced even if the
    // caller passed null.
    ERRP_GUARD();
    error_setg(errp, "guarded");
    // With the guard the function can look at its own error even when the
    // caller passed no slot.
    EXPECT_NE(*errp, nullptr);
    error_append_hint(errp, "a hint\n");
    return false;
}

TEST_F(ErrorTest, ErrpGuardWithNullSlot)
{
    // The real check for the null slot is the expectation inside guard_inner(); here only the
    // return value is visible.
    EXPECT_FALSE(guard_inner(nullptr));
    Error *err = nullptr;
    EXPECT_FALSE(guard_inner(&err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "guarded");
    error_free(err);
}

TEST_F(ErrorTest, GLibLogRouting)
{
    g_free(yavo_glog_domains);
    yavo_glog_domains = nullptr;
    testing::internal::CaptureStderr();
    // With no domain list, debug messages are dropped, while the warning, critical and plain
    // messages that follow are printed.
    yavo_log_func("dom", G_LOG_LEVEL_DEBUG, "hidden", nullptr);
    yavo_log_func("dom", G_LOG_LEVEL_WARNING, "w", nullptr);
    // A null domain leaves out the "dom: " part, and a critical message is reported as an error,
    // so it carries no level word.
    yavo_log_func(nullptr, G_LOG_LEVEL_CRITICAL, "c", nullptr);
    // The recursion flag shares the argument with the level, so it must be masked off before the
    // level is compared; the message then prints as info.
    yavo_log_func("dom", G_LOG_LEVEL_MESSAGE | G_LOG_FLAG_RECURSION, "m", nullptr);
    yavo_glog_domains = g_strdup("all");
    yavo_log_func("dom", G_LOG_LEVEL_DEBUG, "shown", nullptr);
    yavo_log_func(nullptr, G_LOG_LEVEL_INFO, "nodomain", nullptr);
    g_free(yavo_glog_domains);
    // Domains are looked up as substrings of the list, so "dom" is enabled by "xdomx".
    yavo_glog_domains = g_strdup("xdomx");
    yavo_log_func("dom", G_LOG_LEVEL_INFO, "substring", nullptr);
    // A null domain has nothing to look up in the list, so only "all" lets its info messages
    // through.
    yavo_log_func(nullptr, G_LOG_LEVEL_INFO, "dropped", nullptr);
    g_free(yavo_glog_domains);
    yavo_glog_domains = nullptr;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "yavo-test: warning: dom: w\n"
              "yavo-test: c\n"
              "yavo-test: info: dom: m\n"
              "yavo-test: info: dom: shown\n"
              "yavo-test: info: nodomain\n"
              "yavo-test: info: dom: substring\n");
}

class MonitorReportTest : public ErrorTest {
protected:
    void SetUp() override
    {
        // The override replaces the base version, so the shared reset has to be called explicitly.
        ErrorTest::SetUp();
        // Replacing the whole object also discards text collected by an earlier test.
        test_monitor = Monitor{"", true, false};
        test_monitor_active = true;
    }
    void TearDown() override { test_monitor_active = false; }
};

TEST_F(MonitorReportTest, HumanMonitorGetsBareLines)
{
    // All the stderr decorations are switched on to show that the monitor line leaves them out and
    // keeps just the location and level.
    message_with_timestamp = true;
    error_with_guestname = true;
    error_guest_name = "vm1";
    Location loc;
    loc_push_none(&loc);
    loc_set_file("a.cfg", 2);
    testing::internal::CaptureStderr();
    warn_report("careful %d", 1);
    // Popped before the second report, so "plain" comes out without "a.cfg:2:".
    loc_pop(&loc);
    error_report("plain");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(test_monitor.out, "a.cfg:2: warning: careful 1\nplain\n");
    message_with_timestamp = false;
    error_with_guestname = false;
    error_guest_name = nullptr;
}

TEST_F(MonitorReportTest, OtherMonitorsAndFailingPrintFallBackToStderr)
{
    test_monitor.hmp = false;  // a machine-protocol monitor
    testing::internal::CaptureStderr();
    error_report("to stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "yavo-test: to stderr\n");
    EXPECT_EQ(test_monitor.out, "");

    // Free text goes to any current monitor...
    testing::internal::CaptureStderr();
    EXPECT_EQ(error_printf("free %s", "text"), 9);
    EXPECT_EQ(test_monitor.out, "free text");
    // ...unless it cannot print.
    test_monitor.broken = true;
    // error_printf() falls back to stderr when the monitor fails; yavo_printf() does not, so its
    // "x" is missing from the captured text.
    error_printf("fallback");
    EXPECT_EQ(yavo_printf("x"), -1);  // the monitor's answer, as it is
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fallback");
}

TEST_F(ErrorTest, InitCopiesMessagesDebug)
{
    g_free(yavo_glog_domains);
    yavo_glog_domains = nullptr;
    setenv("G_MESSAGES_DEBUG", "mydomain", 1);
    error_init("prog");
    EXPECT_STREQ(yavo_glog_domains, "mydomain");
    // A second call warns about the copy already stored and replaces it.
    setenv("G_MESSAGES_DEBUG", "other", 1);
    testing::internal::CaptureStderr();
    error_init("/usr/bin/prog2");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("yavo_glog_domains == NULL"), std::string::npos) << out;
    EXPECT_STREQ(yavo_glog_domains, "other");
    // SetUp calls error_init() for every test, so a variable left in the environment would be
    // copied again there.
    unsetenv("G_MESSAGES_DEBUG");
    g_free(yavo_glog_domains);
    yavo_glog_domains = nullptr;
    testing::internal::CaptureStderr();
    error_report("named");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog2: named\n");
}

TEST_F(ErrorTest, FatalSinkReportsAndExits)
{
    // This style runs the test binary afresh for the child instead of continuing from a fork,
    // which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so neither the exit nor the changed program name reaches
    // the parent.
    EXPECT_EXIT(
        {
            error_init("prog");
            Error *err = nullptr;
            error_setg(&err, "fatal thing");
            error_append_hint(&err, "try again\n");
            error_propagate(&error_fatal, err);
        },
        ::testing::ExitedWithCode(1), "prog: fatal thing\ntry again\n");
}

TEST_F(ErrorTest, AbortSinkPrintsPlaceAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern accepts any function name, directory and line number, so moving this code does
    // not break the test.
    EXPECT_DEATH(
        {
            error_init("prog");
            error_setg(&error_abort, "cannot fail");
        },
        "Unexpected error in .*\\(\\) at .*error_test.cpp:[0-9]+:\nprog: cannot fail");
}

TEST_F(ErrorTest, RaisingIntoFullSlotAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second raise finds the slot occupied and trips the assertion, whose condition text is
    // matched; the doubled backslashes make its parentheses literal.
    EXPECT_DEATH(
        {
            Error *err = nullptr;
            error_setg(&err, "one");
            error_setg(&err, "two");
        },
        "errp == \\(\\(void \\*\\)0\\)");
}

}  // namespace

// Trace event registry, patterns, events files, the -trace option and the
// trace-event machine-protocol commands.
#include "trace/control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <glib.h>

#include <string>
#include <vector>

namespace {

// Four events, three traceable and one compiled out, are registered once for the suite, and each
// test drives them through the public trace functions. Results are read back from the state words,
// the enabled count, captured stderr or a log file. State words, count and trace_opts_file are
// globals of the process, so SetUp switches the four events off before each test, and a test that
// sets the file name frees and clears it again. Cases that end the process run in a child through
// EXPECT_EXIT.
TRACE_EVENT_DEFINE(ttest_ide_ioport_read, true)
TRACE_EVENT_DEFINE(ttest_ide_ioport_write, true)
TRACE_EVENT_DEFINE(ttest_net_rx, true)
TRACE_EVENT_DEFINE(ttest_qxl_vga, false)

TraceEvent *ttest_events[] = {
    &_TRACE_ttest_ide_ioport_read_EVENT,
    &_TRACE_ttest_ide_ioport_write_EVENT,
    &_TRACE_ttest_net_rx_EVENT,
    &_TRACE_ttest_qxl_vga_EVENT,
    nullptr,
};

class TraceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The name given here is the prefix that EnableByPatternAndName expects in front of its
        // warnings.
        error_init("trace-test");
        trace_event_register_group(ttest_events);
    }
    // Clears what an earlier test left on. The pattern also matches the compiled-out
    // ttest_qxl_vga, so the last two flags ask for unavailable events to be passed over.
    void SetUp() override { ymp_trace_event_set_state("ttest_*", false, true, true, &error_abort); }
};

// Collects matches in the order the iterator yields them, so the comparisons also check
// registration order. No match gives an empty vector.
std::vector<std::string> names(const char *pattern)
{
    std::vector<std::string> out;
    TraceEventIter iter;
    trace_event_iter_init_pattern(&iter, pattern);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        out.push_back(trace_event_get_name(ev));
    }
    return out;
}

// Reads the event's own state word, independently of trace_events_enabled_count, so the two can be
// checked against each other.
bool on(TraceEvent &ev)
{
    return trace_event_get_state_dynamic(&ev);
}

TEST_F(TraceTest, RegistryAndIteration)
{
    EXPECT_EQ(names("ttest_ide_*"),
              (std::vector<std::string>{"ttest_ide_ioport_read", "ttest_ide_ioport_write"}));
    EXPECT_EQ(names("ttest_net_r?"), (std::vector<std::string>{"ttest_net_rx"}));
    EXPECT_EQ(trace_event_name("ttest_net_rx"), &_TRACE_ttest_net_rx_EVENT);
    // Lookup by name needs the whole name; a mere prefix of ttest_net_rx finds nothing.
    EXPECT_EQ(trace_event_name("ttest_net"), nullptr);
    // Ids are consecutive in registration order.
    EXPECT_EQ(_TRACE_ttest_ide_ioport_write_EVENT.id, _TRACE_ttest_ide_ioport_read_EVENT.id + 1);
    EXPECT_EQ(trace_get_vcpu_event_count(), 0u);
    EXPECT_TRUE(trace_init_backends());
}

TEST_F(TraceTest, EnableByPatternAndName)
{
    // The count covers every group in the process, so the checks are relative to its value here:
    // +2 after the pattern, still +2 after repeating it, +1 after one event is taken off.
    uint32_t base = trace_events_enabled_count;
    trace_enable_events("ttest_ide_*");
    EXPECT_TRUE(on(_TRACE_ttest_ide_ioport_read_EVENT));
    EXPECT_TRUE(on(_TRACE_ttest_ide_ioport_write_EVENT));
    EXPECT_FALSE(on(_TRACE_ttest_net_rx_EVENT));
    EXPECT_EQ(trace_events_enabled_count, base + 2);
    trace_enable_events("ttest_ide_*");  // enabling twice counts once
    EXPECT_EQ(trace_events_enabled_count, base + 2);
    // A leading minus switches off. Only the read event goes, and the write event keeps its place
    // in the count.
    trace_enable_events("-ttest_ide_ioport_read");
    EXPECT_FALSE(on(_TRACE_ttest_ide_ioport_read_EVENT));
    EXPECT_EQ(trace_events_enabled_count, base + 1);

    testing::internal::CaptureStderr();
    // A misspelt exact name and a compiled-out event give different warnings, expected in the
    // order of the calls.
    trace_enable_events("ttest_ide_iport_read");
    trace_enable_events("ttest_qxl_vga");
    trace_enable_events("ttest_nothing_*");  // patterns never warn
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "trace-test: warning: trace event 'ttest_ide_iport_read' does not exist\n"
              "trace-test: warning: trace event 'ttest_qxl_vga' is not traceable\n");
    EXPECT_FALSE(on(_TRACE_ttest_qxl_vga_EVENT));
}

TEST_F(TraceTest, EventsFile)
{
    // mkstemp overwrites the six X characters with the chosen name, so this must be a writable
    // array and not a string literal.
    char path[] = "/tmp/yavo-trace-events-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Holds a plain name, a comment, an empty line and a name with a surplus X. Cutting the last
    // character of the final line removes that X and leaves ttest_ide_ioport_write.
    const char text[] = "ttest_net_rx\n# ttest_ide_ioport_read\n\nttest_ide_ioport_writeX";
    // The terminating null is left out of the write; otherwise it, and not the X, would be the
    // last character of the file.
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)sizeof(text) - 1);
    close(fd);
    trace_init_events(path);
    EXPECT_TRUE(on(_TRACE_ttest_net_rx_EVENT));
    EXPECT_FALSE(on(_TRACE_ttest_ide_ioport_read_EVENT));
    // The last line has no newline: its last character is cut.
    EXPECT_TRUE(on(_TRACE_ttest_ide_ioport_write_EVENT));
    unlink(path);
    trace_init_events(nullptr);  // does nothing

    // In this style the child starts the test binary afresh and runs this test again up to the
    // death check, instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(trace_init_events("/nonexistent/trace-events"), ::testing::ExitedWithCode(1),
                "/nonexistent/trace-events: No such file or directory");
}

TEST_F(TraceTest, OptionParsing)
{
    trace_opt_parse("ttest_net_*");
    EXPECT_TRUE(on(_TRACE_ttest_net_rx_EVENT));
    // One string carries two settings split at the comma, and the minus works inside the enable
    // value as it does in an events line.
    trace_opt_parse("enable=-ttest_net_rx,file=/tmp/some-trace.log");
    EXPECT_FALSE(on(_TRACE_ttest_net_rx_EVENT));
    EXPECT_STREQ(trace_opts_file, "/tmp/some-trace.log");
    trace_opt_parse("enable=ttest_ide_ioport_read");
    EXPECT_TRUE(on(_TRACE_ttest_ide_ioport_read_EVENT));
    // The global owns a heap string. Freeing it without clearing the pointer would leave later
    // tests a dangling name.
    g_free(trace_opts_file);
    trace_opts_file = nullptr;

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(trace_opt_parse("bogus=1"), ::testing::ExitedWithCode(1), "bogus");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Asking for help is a successful end, hence status 0 where the unknown key gives 1.
    EXPECT_EXIT(trace_opt_parse("help"), ::testing::ExitedWithCode(0), "");
}

TEST_F(TraceTest, GetState)
{
    Error *err = nullptr;
    EXPECT_EQ(ymp_trace_event_get_state("ttest_unknown", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "unknown event \"ttest_unknown\"");
    error_free(err);

    // A pattern that matches nothing also returns null but raises no error, unlike the unknown
    // exact name above.
    EXPECT_EQ(ymp_trace_event_get_state("ttest_zz*", &error_abort), nullptr);

    uint32_t saved = trace_events_enabled_count;
    TraceEventInfoList *list = ymp_trace_event_get_state("ttest_*", &error_abort);
    std::vector<std::pair<std::string, TraceEventState>> got;
    for (TraceEventInfoList *l = list; l; l = l->next) {
        // The name is copied into a std::string because the list is freed before the checks.
        got.push_back({l->value->name, l->value->state});
    }
    yapi_free_TraceEventInfoList(list);
    // Newest entry first: the reverse of registration order.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].first, "ttest_qxl_vga");
    EXPECT_EQ(got[0].second, TRACE_EVENT_STATE_UNAVAILABLE);
    EXPECT_EQ(got[3].first, "ttest_ide_ioport_read");
    if (saved == 0) {
        EXPECT_EQ(got[3].second, TRACE_EVENT_STATE_DISABLED);
    }

    ymp_trace_event_set_state("ttest_net_rx", true, false, false, &error_abort);
    // An exact name gives a list of one entry.
    list = ymp_trace_event_get_state("ttest_net_rx", &error_abort);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->value->state, TRACE_EVENT_STATE_ENABLED);
    EXPECT_EQ(list->next, nullptr);
    yapi_free_TraceEventInfoList(list);
}

TEST_F(TraceTest, SetStateUnavailable)
{
    Error *err = nullptr;
    ymp_trace_event_set_state("ttest_qxl_vga", true, false, false, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "event \"ttest_qxl_vga\" is disabled");
    error_free(err);
    // The pointer still refers to the freed error and must be null again before the next call.
    err = nullptr;
    ymp_trace_event_set_state("ttest_*", true, false, false, &err);
    ASSERT_NE(err, nullptr);  // the pattern meets the compiled-out event
    error_free(err);
    EXPECT_FALSE(on(_TRACE_ttest_net_rx_EVENT));  // nothing was changed

    // With both ignore flags set the same request succeeds, yet the compiled-out event stays off;
    // the pattern after it switches on the traceable ones.
    ymp_trace_event_set_state("ttest_qxl_vga", true, true, true, &error_abort);
    EXPECT_FALSE(on(_TRACE_ttest_qxl_vga_EVENT));
    ymp_trace_event_set_state("ttest_*", true, true, true, &error_abort);
    EXPECT_TRUE(on(_TRACE_ttest_net_rx_EVENT));
}

TEST_F(TraceTest, EmitsThroughTheLog)
{
    char dir[] = "/tmp/yavo-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/trace.log";
    // The path has to be in place before trace_init_file runs.
    trace_opts_file = g_strdup(path.c_str());
    trace_init_file();
    g_free(trace_opts_file);
    trace_opts_file = nullptr;

    TRACE_EMIT(ttest_net_rx, "len %d", 1);  // off: nothing
    trace_enable_events("ttest_net_rx");
    TRACE_EMIT(ttest_net_rx, "len %d", 2);
    // The log is moved off the file before the test reads and removes it.
    yavo_set_log_filename(nullptr, &error_abort);

    char *data = nullptr;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &data, nullptr, nullptr));
    // Comparing the whole content also proves that the first emit, made while the event was off,
    // wrote nothing.
    EXPECT_STREQ(data, "ttest_net_rx len 2\n");
    g_free(data);
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace

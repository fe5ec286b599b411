// Marshallers driven end to end: argument dictionaries go through the input
// visitor into the handlers below, which rebuild what they received as JSON;
// results go back through the output visitor. This program brings its own
// handlers for the modules it drives, so it links without the stubs.
#include <string.h>

#include <string>

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "schema/echo-handlers.h"
#include "schema/ymp-support.h"
#include "trace/control.h"
#include "util/log.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/yapi-commands-char.h"
#include "yapi/yapi-commands-control.h"
#include "yapi/yapi-commands-run-state.h"
#include "yapi/yapi-commands-yom.h"
#include "yapi/yapi-init-commands.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yjson.h"

namespace {

// Copies the text into a std::string and then frees the GString together with its buffer, so
// callers have nothing to release.
std::string to_json(const YObject *obj)
{
    GString *g = yobject_to_json(obj);
    std::string s = g->str;
    g_string_free(g, true);
    return s;
}

// Parses both texts and compares the values, so key order, spacing and quote style make no
// difference. Text that does not parse aborts the program rather than counting as unequal, which
// makes a typing slip in a row show at once.
bool same(const std::string &got, const char *want)
{
    YObject *a = yobject_from_json(got.c_str(), &error_abort);
    YObject *b = yobject_from_json(want, &error_abort);
    bool eq = yobject_is_equal(a, b);
    yobject_unref(a);
    yobject_unref(b);
    return eq;
}

// One successful call. received is needed where the handler does not record its arguments:
// ymp_ringbuf_read leaves an empty record, so its row says "{}" although it passes a device and a
// size.
struct Row {
    YmpCommandFunc *fn;
    const char *args;
    const char *received;  // what the handler saw, rebuilt; null: same as args
    const char *result;    // null: the command has no result
};

// Takes each row through the marshaller both ways: the arguments must show up unchanged in g_call,
// and the handler's C result must come back as the expected JSON. Each row has its own argument
// object, result and error, so rows do not affect one another.
TEST(SchemaMarshalRoundTrip, ArgumentsReachHandlersAndResultsComeBack)
{
    // Several rows pass optional arguments whose value is false or zero, such as 'wait': false,
    // 'abstract': false and 'poll-max-ns': 0. They must be recorded as present, which fails if a
    // marshaller takes a zero value for a missing one. The pairs with and without 'enable' or
    // 'format' cover the flag itself.
    const Row rows[] = {
        { ymp_marshal_query_status, "{}", "{}", "{'running': false, 'status': 'prelaunch'}" },
        { ymp_marshal_watchdog_set_action, "{'action': 'inject-nmi'}", nullptr, nullptr },
        { ymp_marshal_set_action, "{}", nullptr, nullptr },
        { ymp_marshal_set_action, "{'reboot': 'shutdown', 'watchdog': 'pause'}", nullptr, nullptr },
        { ymp_marshal_set_action,
          "{'reboot': 'reset', 'shutdown': 'pause', 'panic': 'exit-failure', 'watchdog': 'none'}", nullptr,
          nullptr },
        { ymp_marshal_query_chardev, "{}", "{}",
          "[{'label': 'serial0', 'filename': 'pty:/dev/pts/3', 'frontend-open': true}]" },
        { ymp_marshal_query_chardev_backends, "{}", "{}", "[]" },
        { ymp_marshal_ringbuf_write, "{'device': 'rb', 'data': 'aGk=', 'format': 'base64'}", nullptr, nullptr },
        { ymp_marshal_ringbuf_write, "{'device': 'rb', 'data': ''}", nullptr, nullptr },
        { ymp_marshal_ringbuf_read, "{'device': 'rb', 'size': 3}", "{}", "'abc'" },
        { ymp_marshal_chardev_add, "{'id': 'c0', 'backend': {'type': 'null', 'data': {}}}", nullptr, "{}" },
        { ymp_marshal_chardev_add, "{'id': 'c1', 'backend': {'type': 'pty', 'data': {'logfile': '/l'}}}",
          nullptr, "{'pty': '/dev/pts/9'}" },
        { ymp_marshal_chardev_add,
          "{'id': 'c2', 'backend': {'type': 'socket', 'data': {'addr': {'type': 'inet', 'data': "
          "{'host': '127.0.0.1', 'port': '4444', 'to': 4450, 'ipv4': true}}, 'server': true, "
          "'wait': false, 'reconnect-ms': 250}}}",
          nullptr, "{}" },
        { ymp_marshal_chardev_add,
          "{'id': 'c3', 'backend': {'type': 'udp', 'data': {'remote': {'type': 'unix', 'data': "
          "{'path': '/tmp/r'}}, 'local': {'type': 'fd', 'data': {'str': 'fd3'}}}}}",
          nullptr, "{}" },
        { ymp_marshal_chardev_add,
          "{'id': 'c4', 'backend': {'type': 'hub', 'data': {'chardevs': ['a', 'b'], 'logappend': true}}}",
          nullptr, "{}" },
        { ymp_marshal_chardev_add,
          "{'id': 'c5', 'backend': {'type': 'vc', 'data': {'cols': 80, 'rows': 25, 'encoding': 'cp437'}}}",
          nullptr, "{}" },
        { ymp_marshal_chardev_remove, "{'id': 'c0'}", nullptr, nullptr },
        { ymp_marshal_chardev_send_break, "{'id': 'c0'}", nullptr, nullptr },
        { ymp_marshal_ymp_capabilities, "{}", nullptr, nullptr },
        { ymp_marshal_ymp_capabilities, "{'enable': []}", nullptr, nullptr },
        { ymp_marshal_ymp_capabilities, "{'enable': ['oob']}", nullptr, nullptr },
        { ymp_marshal_query_version, "{}", "{}", "{'yavo': {'major': 11, 'minor': 1, 'micro': 1}, 'package': ''}" },
        { ymp_marshal_query_commands, "{}", "{}", "[{'name': 'query-status'}, {'name': 'quit'}]" },
        { ymp_marshal_quit, "{}", nullptr, nullptr },
        { ymp_marshal_yom_list, "{'path': '/machine'}", nullptr, "[{'name': 'type', 'type': 'string'}]" },
        { ymp_marshal_yom_get, "{'path': '/machine', 'property': 'x'}", nullptr, "42" },
        { ymp_marshal_yom_list_get, "{'paths': ['/a', '/b']}", nullptr,
          "[{'properties': [{'name': 'path', 'type': 'string', 'value': '/a'}]},"
          " {'properties': [{'name': 'path', 'type': 'string', 'value': '/b'}]}]" },
        { ymp_marshal_yom_list_get, "{'paths': []}", nullptr, "[]" },
        { ymp_marshal_yom_set, "{'path': '/m', 'property': 'p', 'value': {'deep': [1, 'two', null]}}", nullptr,
          nullptr },
        { ymp_marshal_yom_list_types, "{}", nullptr, "[]" },
        { ymp_marshal_yom_list_types, "{'implements': 'device', 'abstract': false}", nullptr, "[]" },
        { ymp_marshal_yom_list_properties, "{'typename': 'memory-backend-ram'}", nullptr, "[]" },
        { ymp_marshal_object_add, "{'yom-type': 'iothread', 'id': 'io0', 'poll-max-ns': 0}", nullptr, nullptr },
        { ymp_marshal_object_add,
          "{'yom-type': 'memory-backend-file', 'id': 'm', 'size': 1073741824, 'mem-path': '/dev/hugepages',"
          " 'host-nodes': [0], 'policy': 'preferred', 'prealloc-threads': 4}",
          nullptr, nullptr },
        { ymp_marshal_object_add, "{'yom-type': 'pef-guest', 'id': 'p'}", nullptr, nullptr },
        { ymp_marshal_object_add,
          "{'yom-type': 'tls-creds-x509', 'id': 't', 'endpoint': 'server', 'dir': '/etc/pki', "
          "'verify-peer': true, 'sanity-check': false}",
          nullptr, nullptr },
        { ymp_marshal_object_del, "{'id': 'io0'}", nullptr, nullptr },
    };
    for (const Row &row : rows) {
        // The dictionary is the parsed object under another type, so the single unref at the end
        // of the loop releases it.
        YDict *args = yobject_to_ydict(yobject_from_json(row.args, &error_abort));
        YObject *ret = nullptr;
        Error *err = nullptr;
        // The previous row's handler left this true.
        g_called = false;
        row.fn(args, &ret, &err);
        // The streamed text is evaluated only when the assertion fails, so error_get_pretty is not
        // reached with a null err.
        ASSERT_EQ(err, nullptr) << row.args << ": " << error_get_pretty(err);
        ASSERT_TRUE(g_called) << row.args;
        // g_call stays owned by the handlers and is replaced by the next call, so it is turned
        // into text now and not released here.
        std::string received = to_json(YOBJECT(g_call));
        EXPECT_TRUE(same(received, row.received ? row.received : row.args)) << row.args << " arrived as " << received;
        // No result and an empty result differ: query-chardev-backends returns a null list from
        // its handler, yet ret must be a real "[]" object, while quit must leave ret null.
        if (row.result) {
            ASSERT_NE(ret, nullptr) << row.args;
            std::string got = to_json(ret);
            EXPECT_TRUE(same(got, row.result)) << row.args << " answered " << got;
        } else {
            EXPECT_EQ(ret, nullptr) << row.args;
        }
        // ret is null for commands without a result; yobject_unref is relied on to accept that.
        yobject_unref(ret);
        yobject_unref(args);
    }
}

// Arguments here are well formed, so the error comes from the handler itself. Class and text must
// both survive the marshaller, and no result may appear beside the error.
TEST(SchemaMarshalRoundTrip, HandlerErrorsPassThroughUnchanged)
{
    struct {
        YmpCommandFunc *fn;
        const char *args;
        // Compared separately from the text, because the yom-list row is the one whose class is
        // not the generic one.
        YapiErrorClass cls;
        const char *msg;
    } rows[] = {
        { ymp_marshal_chardev_change, "{'id': 'x', 'backend': {'type': 'null', 'data': {}}}",
          YAPI_ERROR_CLASS_GENERIC_ERROR, "Chardev 'x' does not exist" },
        { ymp_marshal_ringbuf_read, "{'device': 'rb', 'size': 0}", YAPI_ERROR_CLASS_GENERIC_ERROR,
          "size must be greater than zero" },
        { ymp_marshal_yom_list, "{'path': '/nowhere'}", YAPI_ERROR_CLASS_DEVICE_NOT_FOUND,
          "Device '/nowhere' not found" },
    };
    for (const auto &row : rows) {
        YDict *args = yobject_to_ydict(yobject_from_json(row.args, &error_abort));
        YObject *ret = nullptr;
        Error *err = nullptr;
        row.fn(args, &ret, &err);
        // Fatal, as the checks below read from err.
        ASSERT_NE(err, nullptr) << row.args;
        EXPECT_EQ(error_get_class(err), row.cls);
        EXPECT_STREQ(error_get_pretty(err), row.msg);
        EXPECT_EQ(ret, nullptr);
        error_free(err);
        yobject_unref(args);
    }
}

// Each row breaks the conversion in some way: an unknown key, an unknown enum name, 1.5 for an
// integer, a missing key, text for a number. The marshaller must then report an error without
// calling the handler. In ['oob', 'speed'] the first element is valid, as an earlier row shows, so
// conversion fails partway through a list.
TEST(SchemaMarshalRoundTrip, BadArgumentsNeverReachTheHandler)
{
    struct {
        YmpCommandFunc *fn;
        const char *args;
    } rows[] = {
        { ymp_marshal_query_status, "{'verbose': true}" },
        { ymp_marshal_set_action, "{'reboot': 'halt'}" },
        { ymp_marshal_ringbuf_read, "{'device': 'rb', 'size': 1.5}" },
        { ymp_marshal_ringbuf_read, "{'size': 1}" },
        { ymp_marshal_chardev_add, "{'id': 'c', 'backend': {'type': 'file', 'data': {'in': 'x'}}}" },
        { ymp_marshal_chardev_add, "{'id': 'c', 'backend': {'type': 'socket', 'data': {'addr': {'type': 'inet',"
                                   " 'data': {'host': 'h', 'port': '1', 'to': 70000}}}}}" },
        { ymp_marshal_object_add, "{'yom-type': 'iothread', 'id': 'i', 'poll-max-ns': 'soon'}" },
        { ymp_marshal_object_add, "{'yom-type': 'secret', 'id': 's', 'format': 'hex'}" },
        { ymp_marshal_yom_set, "{'path': '/m', 'property': 'p'}" },
        { ymp_marshal_ymp_capabilities, "{'enable': ['oob', 'speed']}" },
    };
    for (const auto &row : rows) {
        YDict *args = yobject_to_ydict(yobject_from_json(row.args, &error_abort));
        YObject *ret = nullptr;
        Error *err = nullptr;
        // Earlier tests leave this true, which would make the check below fail without cause.
        g_called = false;
        row.fn(args, &ret, &err);
        // Not fatal, so one row that is wrongly accepted does not hide the rows after it.
        EXPECT_NE(err, nullptr) << row.args;
        EXPECT_FALSE(g_called) << row.args;
        EXPECT_EQ(ret, nullptr);
        error_free(err);
        yobject_unref(args);
    }
}

// Returns an empty string when the file cannot be read, so callers cannot tell a missing file from
// an empty one. The check made while tracing is off relies on that: it holds whether or not the
// log has been created yet.
std::string read_file(const std::string &path)
{
    gchar *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) {
        return "";
    }
    std::string s = text;
    g_free(text);
    return s;
}

// Runs commands first with the trace events off, then with a chosen few on, and compares the whole
// log. The log file, the event switches and the log target are process-wide, so each is put back
// or removed before the end.
TEST(SchemaMarshalTrace, EnterAndExitLinesOnlyWhenSwitchedOn)
{
    // Keeps the registration to once per process, even when the test is repeated in the same run.
    static bool registered;
    if (!registered) {
        trace_yapi_commands_char_trace_events_register_events();
        trace_yapi_commands_control_trace_events_register_events();
        registered = true;
    }
    // GLib replaces the XXXXXX and returns an allocated name, which is freed at the end.
    gchar *dir = g_dir_make_tmp("schema-trace-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string path = std::string(dir) + "/trace.log";
    ASSERT_TRUE(yavo_set_log_filename_flags(path.c_str(), 0, &error_abort));

    // Results and errors are dropped because the log is what counts here. After a success err is
    // null, after a failure ret is, and both are released either way.
    auto run = [](YmpCommandFunc *fn, const char *json) {
        YDict *args = yobject_to_ydict(yobject_from_json(json, &error_abort));
        YObject *ret = nullptr;
        Error *err = nullptr;
        fn(args, &ret, &err);
        error_free(err);
        yobject_unref(ret);
        yobject_unref(args);
    };
    // Off: nothing is written.
    run(ymp_marshal_quit, "{}");
    EXPECT_EQ(read_file(path), "");

    // Only some halves of the pairs are switched on: quit has both, chardev-change and
    // ringbuf-read just the exit, chardev-remove just the enter. Lines for the other halves would
    // show that the events are not switched one by one.
    const char *names[] = { "ymp_enter_quit", "ymp_exit_quit", "ymp_exit_chardev_change",
                            "ymp_exit_ringbuf_read", "ymp_enter_chardev_remove" };
    for (const char *n : names) {
        TraceEvent *ev = trace_event_name(n);
        ASSERT_NE(ev, nullptr) << n;
        trace_event_set_state_dynamic(ev, true);
    }
    run(ymp_marshal_quit, "{}");
    run(ymp_marshal_chardev_change, "{'id': 'x', 'backend': {'type': 'null', 'data': {}}}");
    run(ymp_marshal_ringbuf_read, "{'device': 'rb', 'size': 2}");
    run(ymp_marshal_chardev_remove, "{'id': 'c9'}");
    // A command whose arguments fail is not traced at all.
    run(ymp_marshal_quit, "{'now': true}");
    // The switches outlive this test, so they are turned off for whatever runs next in the
    // process.
    for (const char *n : names) {
        trace_event_set_state_dynamic(trace_event_name(n), false);
    }
    // Takes logging away from the file before it is read and deleted.
    ASSERT_TRUE(yavo_set_log_filename(nullptr, &error_abort));

    std::string log = read_file(path);
    // An exit line ends in 1 after a success, preceded by the result as JSON, and in 0 after a
    // failure, preceded by the error text. Size 2 makes ringbuf-read answer "ab". Lines follow
    // call order, and the quit with the bad argument adds none.
    EXPECT_EQ(log, "ymp_enter_quit {}\n"
                   "ymp_exit_quit {} 1\n"
                   "ymp_exit_chardev_change Chardev 'x' does not exist 0\n"
                   "ymp_exit_ringbuf_read \"ab\" 1\n"
                   "ymp_enter_chardev_remove {\"id\": \"c9\"}\n");
    // The file has to go first, since g_rmdir removes only an empty directory.
    g_unlink(path.c_str());
    g_rmdir(dir);
    g_free(dir);
}

}  // namespace

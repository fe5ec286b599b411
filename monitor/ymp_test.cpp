// The YMP monitor driven as a client drives it: a socket character device
// in the same process, requests written as lines, responses and events read
// back as lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chardev/char.h"
#include "hw/core/ydev.h"
#include "monitor/engine_socket_test_util.h"
#include "monitor/monitor-internal.h"
#include "monitor/monitor.h"
#include "monitor/stats.h"
#include "yapi/yapi-builtin-types.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "yapi/yapi-events-run-state.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yom/object-interfaces.h"

namespace {

// Each test gets a fresh device, monitor and client connection. The main loop, the machine phase,
// the run state and registered providers belong to the process and carry over from test to test.
// Helpers work in a strict send, then read one line rhythm: a line left unread is taken for the
// reply to the next request.
class YmpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Runs once before the first test of the suite. The main loop is created only if no AIO
        // context exists yet, so the suite can share a process with code that already made one.
        module_call_init(MODULE_INIT_YOM);
        if (!yavo_get_aio_context()) {
            yavo_init_main_loop(&error_abort);
        }
        monitor_init_globals();
    }

    void SetUp() override
    {
        // The returned string is heap memory held by the fixture; TearDown still needs it for
        // rmdir() and frees it last.
        dir_ = g_dir_make_tmp("ymp-test-XXXXXX", nullptr);
        path_ = std::string(dir_) + "/s";
        // Counts through all tests of the process, giving ymp0, ymp1 and so on, so a device id is
        // not reused by a later test.
        static int serial;
        chr_id_ = "ymp" + std::to_string(serial++);
        // With wait=off the device opens without a client. The client connects further down on
        // this same thread, so a device that waited for it here would never return.
        YavoOpts *opts = yavo_chr_parse_compat(chr_id_.c_str(), ("unix:" + path_ + ",server=on,wait=off").c_str(),
                                               false);
        ASSERT_TRUE(opts);
        ASSERT_TRUE(yavo_chr_new_from_opts(opts, nullptr, &error_abort));
        ASSERT_TRUE(monitor_new_ymp("ymp-mon", chr_id_.c_str(), false, &error_abort));
        connect_client();
    }

    // The order matters: client end first, then the monitor, then its device, because a device
    // that a monitor still holds is refused as busy. The socket file and its directory go last.
    void TearDown() override
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        // Looked up by name instead of kept as a pointer, since some tests delete the monitor
        // themselves.
        Object *mon = object_resolve_path_component(object_get_objects_root(), "ymp-mon");
        if (mon) {
            object_unparent(mon);
        }
        // Skipped when the monitor already took the device with it; asking for the removal of an
        // unknown id would set err and fail the test.
        if (!chardev_gone_) {
            Error *err = nullptr;
            ymp_chardev_remove(chr_id_.c_str(), &err);
            // The streamed message is evaluated only when the check fails, so error_get_pretty()
            // is not called with a null error.
            EXPECT_FALSE(err) << error_get_pretty(err);
            error_free(err);
        }
        // Lets work that the removals left for the main loop run before the paths disappear.
        pump();
        // rmdir() succeeds only on an empty directory, so the socket file goes first. The result
        // is ignored because the file may be gone already.
        unlink(path_.c_str());
        rmdir(dir_);
        g_free(dir_);
    }

    // Also used to connect a second time within a test; the caller closes the old descriptor and
    // clears buf_ beforehand.
    void connect_client()
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        // The struct is zeroed and the copy stops one byte short, so sun_path stays terminated.
        strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
        ASSERT_EQ(connect(fd_, (struct sockaddr *)&sa, sizeof(sa)), 0);
    }

    // Runs a fixed number of main loop passes without checking for any result. Use line() where a
    // particular answer is awaited.
    static void pump()
    {
        for (int i = 0; i < 8; i++) {
            main_loop_wait(1);
        }
    }

    // Runs the main loop until a whole line arrived; returns it without CR LF.
    std::string line()
    {
        // The bound turns a missing reply into "<hang>" instead of a stuck run. Each pass looks in
        // buf_ before the socket, so lines that arrived together are handed out one per call: with
        // "a\r\nb\r\n" buffered, this call returns "a" and the next one "b".
        for (long spin = 0; spin < 200000; spin++) {
            size_t nl = buf_.find("\r\n");
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 2);
                return l;
            }
            // Client and monitor share this thread for command handling, so the loop must turn
            // here or no reply would be produced.
            main_loop_wait(1);
            char tmp[65536];
            // Must not block, or the main loop above would stop turning.
            ssize_t n = recv(fd_, tmp, sizeof(tmp), MSG_DONTWAIT);
            if (n > 0) {
                buf_.append(tmp, n);
                // A read may end in the middle of a line, so the bytes are kept and the search
                // starts again. A partial line stays in buf_ across passes.
                continue;
            }
            // Zero means that the other end closed the connection. A negative result falls through
            // to the poll and another try.
            if (n == 0) {
                return "<closed>";
            }
            // Waits at most 1 ms for input, which keeps the loop from spinning at full speed;
            // 200000 passes thus allow roughly 200 seconds.
            struct pollfd p = {fd_, POLLIN, 0};
            poll(&p, 1, 1);
        }
        return "<hang>";
    }

    // Sends exactly the given bytes, with no newline added, so tests can send partial or joined
    // requests. A short write fails the check.
    void send(const std::string &text) { ASSERT_EQ(write(fd_, text.data(), text.size()), (ssize_t)text.size()); }

    // For tests that pick values out of a reply. The next line read is taken as the reply, and
    // text that is not JSON, "<hang>" included, aborts through error_abort. The caller owns the
    // returned dictionary and must unref it; strings and lists fetched from it live only as long
    // as it does.
    YDict *request(const std::string &text)
    {
        send(text + "\n");
        std::string l = line();
        YObject *obj = yobject_from_json(l.c_str(), &error_abort);
        YDict *d = yobject_to_ydict(obj);
        EXPECT_TRUE(d) << l;
        return d;
    }

    std::string request_text(const std::string &text)
    {
        send(text + "\n");
        return line();
    }

    // The reply to a request compared as a value (member order is free).
    void expect_reply(const std::string &req, const std::string &expected)
    {
        // Names the request in any failure reported below, which tells apart the cases of a
        // table-driven test.
        SCOPED_TRACE(req);
        // An empty request sends nothing and checks the next line as it comes, which is how the
        // greeting is compared.
        if (!req.empty()) {
            send(req + "\n");
        }
        expect_value(line(), expected);
    }

    static void expect_value(const std::string &got, const std::string &expected)
    {
        ymp_expect_value(got, expected);
    }

    // Climbs one phase at a time and does nothing when the machine is ready already. The phase is
    // not set back afterwards, so later tests in the same process start with a ready machine.
    static void machine_ready()
    {
        while (!phase_check(PHASE_MACHINE_READY)) {
            phase_advance((MachinePhase)(phase_get() + 1));
        }
    }

    // Consumes the greeting, then leaves command-accepting mode switched on for this connection.
    // Call it once per connection and before any other read, since the greeting is the first line
    // sent.
    void negotiate()
    {
        line();
        expect_reply(R"({"execute": "ymp_capabilities"})", R"({"return": {}})");
    }

    std::string chr_id_;
    // Set by a test whose monitor removed the device itself; tells TearDown to leave the device
    // alone.
    bool chardev_gone_ = false;
    char *dir_ = nullptr;
    std::string path_;
    // -1 while no connection is open, so a test that closes the descriptor must reset it or
    // TearDown closes it a second time.
    int fd_ = -1;
    // Bytes received but not yet returned by line(); they belong to the current connection only.
    std::string buf_;
};

TEST_F(YmpTest, GreetingAndNegotiation)
{
    // A socket device is served by the monitor I/O thread: out of band is offered.
    expect_reply("", R"({"YMP": {"version": {"yavo": {"micro": 1, "minor": 1, "major": 11}, "package": ""},
                                 "capabilities": ["oob"]}})");
    // Before negotiation every other command is refused, known or not.
    const char *refused = R"({"id": 1, "error": {"class": "CommandNotFound",
                              "desc": "Expecting capabilities negotiation with 'ymp_capabilities'"}})";
    expect_reply(R"({"execute": "query-status", "id": 1})", refused);
    expect_reply(R"({"execute": "no-such-command", "id": 1})", refused);
    expect_reply(R"({"execute": "query-version", "id": 2})", R"({"id": 2, "error": {"class": "CommandNotFound",
                 "desc": "Expecting capabilities negotiation with 'ymp_capabilities'"}})");
    // The id comes back as it was sent, here a string where the requests above used numbers.
    expect_reply(R"({"execute": "ymp_capabilities", "id": "x"})", R"({"id": "x", "return": {}})");
    // Negotiation works once per connection; a repeat gets an error. This request carries no id,
    // so neither does the reply.
    expect_reply(R"({"execute": "ymp_capabilities"})",
                 R"({"error": {"class": "CommandNotFound",
                     "desc": "Capabilities negotiation is already complete, command ignored"}})");
    expect_reply(R"({"execute": "query-version"})",
                 R"({"return": {"yavo": {"micro": 1, "minor": 1, "major": 11}, "package": ""}})");
}

// Reads the socket directly because line() strips the very bytes checked here. The comparison is
// on text, not on value, so it also fixes the spacing inside the reply.
TEST_F(YmpTest, LinesEndInCrLf)
{
    // Takes the greeting out of the way, so that the raw bytes collected below are the reply
    // alone.
    line();
    send("{\"execute\": \"ymp_capabilities\"}\n");
    std::string raw;
    while (raw.find('\n') == std::string::npos) {
        main_loop_wait(1);
        char tmp[256];
        ssize_t n = recv(fd_, tmp, sizeof(tmp), MSG_DONTWAIT);
        if (n > 0) {
            raw.append(tmp, n);
        } else {
            struct pollfd p = {fd_, POLLIN, 0};
            poll(&p, 1, 1);
        }
    }
    EXPECT_EQ(raw, "{\"return\": {}}\r\n");
}

// A request line and the complete reply expected for it, compared as JSON values.
struct BadRequest {
    const char *request;
    const char *reply;
};

// All cases share one connection, so each reply also shows that the bad request before it left the
// session usable and produced no extra line.
TEST_F(YmpTest, BadRequestsAnswerAndTheSessionGoesOn)
{
    negotiate();
    // Where the input is an object with an id, the error repeats it, even when "execute" itself is
    // wrong; an array or a bare number has no id to repeat. The last two rows show that an id may
    // be any JSON value, such as a nested object or a mixed list.
    const BadRequest cases[] = {
        {R"({"execute": 1, "id": 3})",
         R"({"id": 3, "error": {"class": "GenericError", "desc": "YMP input member 'execute' must be a string"}})"},
        {R"({"execute": "stop", "arguments": []})",
         R"({"error": {"class": "GenericError", "desc": "YMP input member 'arguments' must be an object"}})"},
        {R"({"execute": "stop", "extra": 1})",
         R"({"error": {"class": "GenericError", "desc": "YMP input member 'extra' is unexpected"}})"},
        {R"({"exec-oob": "query-status"})",
         R"({"error": {"class": "GenericError", "desc": "YMP input member 'exec-oob' is unexpected"}})"},
        {R"({})", R"({"error": {"class": "GenericError", "desc": "YMP input lacks member 'execute'"}})"},
        {R"({"id": 1})", R"({"id": 1, "error": {"class": "GenericError", "desc": "YMP input lacks member 'execute'"}})"},
        {R"([1, 2])", R"({"error": {"class": "GenericError", "desc": "YMP input must be a JSON object"}})"},
        {R"(42)", R"({"error": {"class": "GenericError", "desc": "YMP input must be a JSON object"}})"},
        {R"({"execute": "no-such", "id": {"a": [1]}})",
         R"({"id": {"a": [1]}, "error": {"class": "CommandNotFound", "desc": "The command no-such has not been found"}})"},
        {R"({"execute": "query-version", "id": [null, true, "s", 1.5]})",
         R"({"id": [null, true, "s", 1.5], "return": {"yavo": {"micro": 1, "minor": 1, "major": 11}, "package": ""}})"},
    };
    for (const BadRequest &c : cases) {
        expect_reply(c.request, c.reply);
    }
    // Malformed JSON: an error without id, then the parser has resynchronised.
    send("{\"execute\": }\n");
    std::string l = line();
    // Only the error class and the missing id are checked, not the wording of the parser's
    // message.
    EXPECT_NE(l.find("\"GenericError\""), std::string::npos) << l;
    EXPECT_EQ(l.find("\"id\""), std::string::npos) << l;
    // The very next line must be this reply, so the malformed line above produced one error and no
    // more.
    expect_reply(R"({"execute": "query-status", "id": 9})",
                 R"({"id": 9, "return": {"running": false, "status": "prelaunch"}})");
}

TEST_F(YmpTest, InputBeyondTheReaderLimits)
{
    negotiate();
    // Nesting deeper than the reader allows: one error, the session goes on.
    std::string deep(1100, '[');
    send(deep + "\n");
    std::string l = line();
    EXPECT_NE(l.find("\"GenericError\""), std::string::npos) << l;
    // These brackets have no fixed outcome: they may yield no line, one or many, so the test does
    // not count them.
    std::string close(1100, ']');
    send(close + "\n");
    // Whatever the closing brackets produced, a well-formed request is answered.
    for (;;) {
        // The id serves as a marker: lines without it are leftovers from the brackets and are
        // skipped until the reply that carries it turns up.
        send(R"({"execute": "query-version", "id": "after"})" "\n");
        std::string r;
        do {
            r = line();
        } while (r.find("\"after\"") == std::string::npos && r != "<hang>" && r != "<closed>");
        ASSERT_NE(r, "<hang>");
        EXPECT_NE(r.find("\"return\""), std::string::npos) << r;
        // One pass is enough; the loop body is not repeated.
        break;
    }
}

// Requests arrive in whatever pieces the client's writes and the socket
// make of them: many in one write, or one cut anywhere. Each is answered,
// in order, whatever the request queue's length.
TEST_F(YmpTest, RequestsInOneWriteAndSplitRequests)
{
    negotiate();
    std::string burst;
    // The ids count from 0 to 19 and the loop below expects them in that order, so a lost, doubled
    // or swapped reply shows up at the first line that differs.
    for (int i = 0; i < 20; i++) {
        burst += R"({"execute": "query-status", "id": )" + std::to_string(i) + "}\n";
    }
    send(burst);
    for (int i = 0; i < 20; i++) {
        expect_value(line(), R"({"id": )" + std::to_string(i) + R"(, "return": {"running": false, "status": "prelaunch"}})");
    }
    // Many scalars and objects on one line without separators: one error
    // each, and nothing is lost after them.
    std::string junk;
    // Each "1{}" holds two values, a number that is not an object and an object without "execute".
    // Twelve repeats make 24 values and so 24 errors.
    for (int i = 0; i < 12; i++) {
        junk += "1{}";
    }
    // The valid request sits on the same line as the junk, so it is found only if the parser
    // splits values without relying on newlines.
    send(junk + R"({"execute": "query-status", "id": "end"})" "\n");
    std::string l;
    int errors = 0;
    // Counts every line before the marker reply. The two assertions end the test if the marker can
    // no longer arrive.
    while ((l = line()).find("\"end\"") == std::string::npos) {
        ASSERT_NE(l, "<hang>");
        ASSERT_NE(l, "<closed>");
        EXPECT_NE(l.find("\"GenericError\""), std::string::npos) << l;
        errors++;
    }
    EXPECT_EQ(errors, 24);
    // A request cut in two writes is answered once it is whole.
    send(R"({"execute": "query-st)");
    // Gives the monitor a chance to read the first half by itself, before the rest is written.
    pump();
    send(R"(atus", "id": "cut"})" "\n");
    expect_value(line(), R"({"id": "cut", "return": {"running": false, "status": "prelaunch"}})");
}

TEST_F(YmpTest, StopContStatusAndEvents)
{
    negotiate();
    // The refusal can be seen only before the machine is ready. An earlier test in the same
    // process may have advanced the phase already, in which case this part is skipped.
    if (!phase_check(PHASE_MACHINE_READY)) {
        expect_reply(R"({"execute": "stop"})",
                     R"({"error": {"class": "GenericError",
                         "desc": "The command 'stop' is permitted only after machine initialization has completed"}})");
        machine_ready();
    }
    // The handler emits RESUME before its response is written.
    send(R"({"execute": "cont", "id": 1})" "\n");
    // Two lines answer the one request, the event and then the response, and both must be read to
    // stay in step. Events are searched for substrings because their timestamp changes from run to
    // run.
    std::string resume = line();
    expect_value(line(), R"({"id": 1, "return": {}})");
    EXPECT_NE(resume.find("\"event\": \"RESUME\""), std::string::npos) << resume;
    EXPECT_NE(resume.find("\"timestamp\""), std::string::npos) << resume;
    expect_reply(R"({"execute": "query-status"})", R"({"return": {"running": true, "status": "running"}})");
    send(R"({"execute": "stop", "id": 2})" "\n");
    // The STOP event comes before the response: the handler emits it.
    std::string stop = line();
    EXPECT_NE(stop.find("\"event\": \"STOP\""), std::string::npos) << stop;
    expect_value(line(), R"({"id": 2, "return": {}})");
    // The run state is left at paused and the fixture does not restore it, so within one process
    // the tests that expect "prelaunch" have to run before this one.
    expect_reply(R"({"execute": "human-monitor-command", "arguments": {"command-line": "info status"}})",
                 R"({"return": "VM status: paused\r\n"})");
}

// Output of the human monitor comes back as a string in "return", and so do its own complaints,
// such as an unknown command. Only a fault in the YMP arguments gives an error reply, as the CPU
// number at the end does.
TEST_F(YmpTest, HumanMonitorCommand)
{
    machine_ready();
    negotiate();
    expect_reply(R"({"execute": "human-monitor-command", "arguments": {"command-line": "info version"}})",
                 R"({"return": "11.1.1\r\n"})");
    expect_reply(R"({"execute": "human-monitor-command", "arguments": {"command-line": "nonsense 1 2"}})",
                 R"({"return": "unknown command: 'nonsense'\r\n"})");
    expect_reply(R"({"execute": "human-monitor-command", "arguments": {"command-line": "info nothing"}})",
                 R"({"return": "unknown command: 'info nothing'\r\n"})");
    expect_reply(R"({"execute": "human-monitor-command", "arguments": {"command-line": ""}})", R"({"return": ""})");
    send(R"({"execute": "human-monitor-command", "arguments": {"command-line": "help info"}})" "\n");
    std::string info_help = line();
    // Sub-commands in byte order, each line prefixed with "info ".
    size_t chardev = info_help.find("info chardev  -- show the character devices\\r\\n");
    // The search runs over the raw JSON line, where CR LF is still written as the escapes \r\n;
    // hence the doubled backslashes.
    size_t version = info_help.find("info version  -- show the version of YAVO\\r\\n");
    size_t yom_tree = info_help.find("info yom-tree [path] -- show YOM composition tree\\r\\n");
    EXPECT_NE(chardev, std::string::npos) << info_help;
    EXPECT_LT(chardev, version);
    EXPECT_LT(version, yom_tree);
    send(R"({"execute": "human-monitor-command", "arguments": {"command-line": "help"}})" "\n");
    std::string help = line();
    EXPECT_NE(help.find("help|? [cmd] -- show the help\\r\\n"), std::string::npos) << help;
    expect_reply(R"({"execute": "human-monitor-command", "arguments": {"command-line": "info version extra"}})",
                 R"({"return": "version: extraneous characters at the end of line\r\nTry \"help info version\" for more information\r\n"})");
    // Refused before any command text is produced: there is no CPU 3 here, so the reply is a YMP
    // error and not a string.
    expect_reply(R"({"execute": "human-monitor-command", "arguments": {"command-line": "info", "cpu-index": 3}})",
                 R"({"error": {"class": "GenericError", "desc": "Parameter 'cpu-index' expects a CPU number"}})");
}

// One human-monitor line and the text it printed.
struct HmpCase {
    // The output is the exact text including its CR LF line ends, or empty for a command that
    // prints nothing.
    const char *line;
    const char *output;
};

TEST_F(YmpTest, HumanMonitorObjectTreeTraceAndDevices)
{
    machine_ready();
    negotiate();
    // Runs one human monitor line and returns its text. The request is built as a dictionary so
    // that the JSON writer escapes quotes and backslashes in the line. An error reply becomes
    // "<error>", which cannot be confused with a command that printed nothing.
    auto hmp = [this](const std::string &cmdline) {
        YDict *args = ydict_new();
        ydict_put_str(args, "command-line", cmdline.c_str());
        YDict *req = ydict_new();
        ydict_put_str(req, "execute", "human-monitor-command");
        // The request takes over args, so releasing req further down releases both.
        ydict_put(req, "arguments", args);
        GString *json = yobject_to_json(YOBJECT(req));
        yobject_unref(req);
        YDict *rsp = request(json->str);
        g_string_free(json, TRUE);
        // Copied into a string of its own, because the text belongs to rsp and goes away with it.
        std::string out = ydict_get_try_str(rsp, "return") ? ydict_get_str(rsp, "return") : "<error>";
        yobject_unref(rsp);
        return out;
    };
    // A device for the human monitor that the object_add case creates. It must exist before the
    // table runs.
    expect_reply(R"({"execute": "chardev-add", "arguments": {"id": "hmp-null", "backend": {"type": "null", "data": {}}}})",
                 R"({"return": {}})");
    const HmpCase cases[] = {
        {"yom-list", "/\r\n"},
        {"yom-get /objects/ymp-mon pretty", "false\r\n"},
        {"yom-set -j /objects/ymp-mon pretty {", "Error: 1:2: JSON parse error, premature end of input\r\n"},
        {"yom-set /nowhere pretty on", "Error: Device '/nowhere' not found\r\n"},
        {"yom-set -x /objects/ymp-mon pretty on",
         "yom-set: unsupported option -x\r\nTry \"help yom-set\" for more information\r\n"},
        {"info yom-tree /nowhere", "Path '/nowhere' could not be resolved.\r\n"},
        {"info yom-tree /objects/ymp-mon", "/ymp-mon (monitor-ymp)\r\n"},
        {"object_add monitor-hmp,id=hmp-extra,chardev=hmp-null", ""},
        {"yom-get /objects/hmp-extra readline", "true\r\n"},
        {"object_del hmp-extra", "Error: Deleting HMP monitors is not supported\r\n"},
        {"object_del no-such-object", "Error: object 'no-such-object' not found\r\n"},
        {"trace-event no_such_event_name on", "unknown event \"no_such_event_name\"\r\n"},
        {"trace-event monitor_* maybe", "Expected 'on' or 'off'\r\nTry \"help trace-event\" for more information\r\n"},
    };
    // The rows depend on their order: hmp-extra is created, read, and then refuses deletion. It
    // therefore stays for the rest of the process together with hmp-null, and both names are taken
    // for later tests.
    for (const HmpCase &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(hmp(c.line), c.output);
    }
    std::string devices = hmp("info chardev");
    EXPECT_NE(devices.find(chr_id_ + ": filename=unix:"), std::string::npos) << devices;
    // The human monitor keeps its device for as long as the engine runs.
    EXPECT_EQ(hmp("chardev-remove hmp-null"), "Error: Chardev 'hmp-null' is busy\r\n");

    // Ring buffers and device changes.
    const HmpCase chardev_cases[] = {
        {"chardev-add ringbuf,id=hmp-ring,size=1024", ""},
        {"ringbuf_read hmp-ring 100", "\r\n"},
        {"ringbuf_write hmp-ring \"a\\\\\\r\tb\"", ""},
        {"ringbuf_read hmp-ring 100", "a\\\\\\u000D\tb\r\n"},
        {"ringbuf_read nosuch 1", "Error: Device 'nosuch' not found\r\n"},
        {"chardev-change hmp-ring null,id=other", "Error: Unexpected 'id' parameter\r\n"},
        {"chardev-add ringbuf,id=hmp-ring", "Error: attempt to add duplicate property 'hmp-ring' to object (type 'container')\r\n"},
        {"chardev-remove hmp-ring", ""},
    };
    for (const HmpCase &c : chardev_cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(hmp(c.line), c.output);
    }
    std::string props = hmp("yom-list /objects/ymp-mon");
    EXPECT_NE(props.find("chardev (string)\r\n"), std::string::npos) << props;
}

TEST_F(YmpTest, CommandListAndSchema)
{
    negotiate();
    YDict *rsp = request(R"({"execute": "query-commands"})");
    // The list is part of rsp and is not released separately; it must not be used after the unref.
    YList *list = ydict_get_ylist(rsp, "return");
    ASSERT_TRUE(list);
    // Reverse registration order: device_add, registered last, comes first.
    YDict *first = yobject_to_ydict(ylist_peek(list));
    // Fails when a command is registered after device_add, since the newest registration is listed
    // first.
    EXPECT_STREQ(ydict_get_str(first, "name"), "device_add");
    bool has_version = false;
    for (const YListEntry *e = ylist_first(list); e; e = ylist_next(e)) {
        has_version |= !strcmp(ydict_get_str(yobject_to_ydict(ylist_entry_obj(e)), "name"), "query-version");
    }
    EXPECT_TRUE(has_version);
    yobject_unref(rsp);

    rsp = request(R"({"execute": "query-ymp-schema"})");
    list = ydict_get_ylist(rsp, "return");
    ASSERT_TRUE(list);
    bool found = false;
    for (const YListEntry *e = ylist_first(list); e; e = ylist_next(e)) {
        YDict *ent = yobject_to_ydict(ylist_entry_obj(e));
        // g_strcmp0() accepts null, so an entry without "meta-type" is simply passed over. The
        // name is read only once the entry is known to be a command.
        if (!g_strcmp0(ydict_get_try_str(ent, "meta-type"), "command") &&
            !strcmp(ydict_get_str(ent, "name"), "query-ymp-schema")) {
            found = true;
        }
    }
    EXPECT_TRUE(found);
    yobject_unref(rsp);
}

// Negotiation belongs to the connection and not to the monitor, so a second client starts from the
// beginning although the first had finished.
TEST_F(YmpTest, ReconnectGreetsAgainAndNeedsNegotiation)
{
    negotiate();
    close(fd_);
    fd_ = -1;
    // Bytes left from the old connection would otherwise be returned as the new greeting.
    buf_.clear();
    connect_client();
    line();
    expect_reply(R"({"execute": "query-version"})", R"({"error": {"class": "CommandNotFound",
                 "desc": "Expecting capabilities negotiation with 'ymp_capabilities'"}})");
}

TEST_F(YmpTest, CloseActionDeleteRemovesTheMonitorAndItsDevice)
{
    Object *mon = object_resolve_path_component(object_get_objects_root(), "ymp-mon");
    ASSERT_TRUE(mon);
    // Has to be set before the client disconnects, as the close is what triggers the deletion. The
    // pointer mon is not used after that, because the object goes away.
    ASSERT_TRUE(object_property_parse(mon, "close-action", "delete", &error_abort));
    negotiate();
    close(fd_);
    fd_ = -1;
    // The closing is seen where the device is served; the deletion runs in
    // the main loop. Both end within a bounded number of main-loop passes.
    for (int i = 0; i < 200000 && yavo_chr_find(chr_id_.c_str()); i++) {
        // The condition watches the device, and the checks after the loop then require that both
        // device and monitor are gone.
        main_loop_wait(1);
    }
    EXPECT_FALSE(yavo_chr_find(chr_id_.c_str()));
    EXPECT_FALSE(object_resolve_path_component(object_get_objects_root(), "ymp-mon"));
    // Taken from a lookup instead of simply set to true: if the device survived, TearDown still
    // removes it.
    chardev_gone_ = !yavo_chr_find(chr_id_.c_str());
}

TEST_F(YmpTest, DeletingAMonitorServedByTheIOThread)
{
    negotiate();
    // The device's handlers are taken off in the thread that runs them;
    // afterwards the device is free and can be removed (in TearDown).
    Error *err = nullptr;
    EXPECT_TRUE(user_creatable_del("ymp-mon", &err));
    EXPECT_FALSE(err);
    EXPECT_FALSE(object_resolve_path_component(object_get_objects_root(), "ymp-mon"));
    Chardev *chr = yavo_chr_find(chr_id_.c_str());
    ASSERT_TRUE(chr);
    // Deleting the monitor leaves the device in place but with no user attached, which is what
    // lets TearDown remove it.
    EXPECT_FALSE(chr->be);
}

TEST_F(YmpTest, NameAndCommandLineOptions)
{
    negotiate();
    // No name was configured, so the result is an empty object without a name member.
    expect_reply(R"({"execute": "query-name"})", R"({"return": {}})");
    expect_reply(R"({"execute": "query-command-line-options", "arguments": {"option": "no-such-group"}})",
                 R"({"error": {"class": "GenericError", "desc": "invalid option name: no-such-group"}})");
    YDict *rsp = request(R"({"execute": "query-command-line-options", "arguments": {"option": "machine"}})");
    YList *list = ydict_get_ylist(rsp, "return");
    ASSERT_TRUE(list);
    YDict *first = yobject_to_ydict(ylist_peek(list));
    EXPECT_STREQ(ydict_get_str(first, "option"), "machine");
    // Only the first parameter of the group is checked, so the test depends on "type" staying at
    // the head of the list.
    YDict *param = yobject_to_ydict(ylist_peek(ydict_get_ylist(first, "parameters")));
    EXPECT_STREQ(ydict_get_str(param, "name"), "type");
    EXPECT_STREQ(ydict_get_str(param, "help"), "machine type");
    yobject_unref(rsp);
}

TEST_F(YmpTest, FdSetsAndNamedDescriptors)
{
    machine_ready();
    negotiate();
    expect_reply(R"({"execute": "query-fdsets"})", R"({"return": []})");
    // Every row asks for something that is absent. The add-fd case works because send() uses a
    // plain write(), which carries no descriptor along. The two remove-fd rows differ in the
    // message: the fd is named only when the request gave one.
    const BadRequest cases[] = {
        {R"({"execute": "add-fd"})",
         R"({"error": {"class": "GenericError", "desc": "No file descriptor supplied via SCM_RIGHTS"}})"},
        {R"({"execute": "remove-fd", "arguments": {"fdset-id": 3}})",
         R"({"error": {"class": "GenericError", "desc": "File descriptor named 'fdset-id:3' not found"}})"},
        {R"({"execute": "remove-fd", "arguments": {"fdset-id": 3, "fd": 9}})",
         R"({"error": {"class": "GenericError", "desc": "File descriptor named 'fdset-id:3, fd:9' not found"}})"},
        {R"({"execute": "closefd", "arguments": {"fdname": "nothing"}})",
         R"({"error": {"class": "GenericError", "desc": "File descriptor named 'nothing' not found"}})"},
        {R"({"execute": "get-win32-socket", "arguments": {"info": "AAAA", "fdname": "s"}})",
         R"({"error": {"class": "GenericError", "desc": "Invalid WSAPROTOCOL_INFOW value"}})"},
    };
    for (const BadRequest &c : cases) {
        expect_reply(c.request, c.reply);
    }

}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics, through a provider of the test's own

namespace {

// Builds one scalar statistic on the heap. The name is copied, so callers may pass literals.
Stats *stat_scalar(const char *name, uint64_t v)
{
    Stats *st = g_new0(Stats, 1);
    st->name = g_strdup(name);
    st->value = g_new0(StatsValue, 1);
    st->value->type = YTYPE_YNUM;
    st->value->u.scalar = v;
    return st;
}

// Links the items in the given order and takes them over. Here tail points at the pointer to fill
// next, first head and then each node's next, so no case for the first item is needed; without
// items the result is null.
StatsList *stats_of(std::initializer_list<Stats *> items)
{
    StatsList *head = nullptr, **tail = &head;
    for (Stats *st : items) {
        *tail = g_new0(StatsList, 1);
        (*tail)->value = st;
        tail = &(*tail)->next;
    }
    return head;
}

// Lives outside the fixture because the provider is a plain function with no access to the test
// object. A test that sets it must clear it again.
bool test_provider_fails;

// Answers for the cryptodev target with two objects of three values each, and adds nothing for
// other targets. On failure it sets errp and leaves the result untouched.
void test_stats(StatsResultList **result, StatsTarget target, strList *names, strList *, Error **errp)
{
    if (test_provider_fails) {
        error_setg(errp, "provider failed");
        return;
    }
    if (target != STATS_TARGET_CRYPTODEV) {
        return;
    }
    // Listed backwards on purpose: replies show c0 before c1, because the entry added last comes
    // out first.
    for (const char *path : {"/objects/c1", "/objects/c0"}) {
        StatsList *list = nullptr, **tail = &list;
        const char *names_all[] = {"ops", "bytes", "wide"};
        uint64_t values[] = {5, 4096, 7};
        for (int i = 0; i < 3; i++) {
            // Applies the names the client asked for: with ["bytes"] only the value 4096 is built,
            // and without a name filter all three are.
            if (apply_str_list_filter(names_all[i], names)) {
                *tail = stats_of({stat_scalar(names_all[i], values[i])});
                tail = &(*tail)->next;
            }
        }
        add_stats_entry(result, STATS_PROVIDER_CRYPTODEV, path, list);
    }
}

// A base of 0 means that the schema has no base. When has_unit is false the unit argument is a
// mere filler and does not show up in replies, as with "ops".
StatsSchemaValue *schema_value(const char *name, bool has_unit, StatsUnit unit, int base, int exp)
{
    StatsSchemaValue *v = g_new0(StatsSchemaValue, 1);
    v->name = g_strdup(name);
    v->type = STATS_TYPE_CUMULATIVE;
    v->has_unit = has_unit;
    v->unit = unit;
    v->has_base = base != 0;
    v->base = (int8_t)base;
    v->exponent = (int16_t)exp;
    return v;
}

// Describes the values that test_stats() reports, and the names must agree: "info stats" takes the
// type, unit and scale printed beside a value from here.
void test_schemas(StatsSchemaList **result, Error **)
{
    StatsSchemaValueList *list = nullptr, **tail = &list;
    for (StatsSchemaValue *v : {schema_value("ops", false, STATS_UNIT_BYTES, 0, 0),
                                schema_value("bytes", true, STATS_UNIT_BYTES, 2, 20),
                                schema_value("wide", true, STATS_UNIT_BYTES, 10, 4)}) {
        *tail = g_new0(StatsSchemaValueList, 1);
        (*tail)->value = v;
        tail = &(*tail)->next;
    }
    add_stats_schema(result, STATS_PROVIDER_CRYPTODEV, STATS_TARGET_CRYPTODEV, list);
}

}  // namespace

TEST_F(YmpTest, StatisticsQueriesAndInfoStats)
{
    // Registration holds for the whole process, so the flag keeps a repeated run of this test from
    // adding the provider twice.
    static bool registered;
    if (!registered) {
        registered = true;
        add_stats_callbacks(STATS_PROVIDER_CRYPTODEV, test_stats, test_schemas);
    }
    negotiate();
    machine_ready();
    // The provider is asked but returns early for this target, so an empty list and not an error
    // is the answer.
    expect_reply(R"({"execute": "query-stats", "arguments": {"target": "vm"}})", R"({"return": []})");
    expect_reply(R"({"execute": "query-stats", "arguments": {"target": "vcpu"}})", R"({"return": []})");
    expect_reply(R"({"execute": "query-stats", "arguments": {"target": "cryptodev", "providers": [{"provider": "kvm"}]}})",
                 R"({"return": []})");
    expect_reply(R"({"execute": "query-stats", "arguments": {"target": "cryptodev", "providers": [{"provider": "cryptodev", "names": []}]}})",
                 R"({"return": []})");
    expect_reply(R"({"execute": "query-stats", "arguments": {"target": "vcpu", "vcpus": []}})", R"({"return": []})");
    expect_reply(R"({"execute": "query-stats", "arguments": {"target": "cryptodev", "providers": [{"provider": "cryptodev", "names": ["bytes"]}]}})",
                 R"({"return": [{"provider": "cryptodev", "yom-path": "/objects/c0", "stats": [{"name": "bytes", "value": 4096}]},
                                {"provider": "cryptodev", "yom-path": "/objects/c1", "stats": [{"name": "bytes", "value": 4096}]}]})");
    expect_reply(R"({"execute": "query-stats-schemas", "arguments": {"provider": "kvm"}})", R"({"return": []})");
    expect_reply(R"({"execute": "query-stats-schemas"})",
                 R"({"return": [{"provider": "cryptodev", "target": "cryptodev", "stats": [
                     {"name": "ops", "type": "cumulative", "exponent": 0},
                     {"name": "bytes", "type": "cumulative", "unit": "bytes", "base": 2, "exponent": 20},
                     {"name": "wide", "type": "cumulative", "unit": "bytes", "base": 10, "exponent": 4}]}]})");

    // Pastes the command straight into the JSON text, so it must not contain quotes or
    // backslashes. An error reply gives an empty string.
    auto hmp = [&](const std::string &cmd) {
        YDict *d = request(R"({"execute": "human-monitor-command", "arguments": {"command-line": ")" + cmd + "\"}}");
        std::string out = ydict_get_try_str(d, "return") ? ydict_get_try_str(d, "return") : "";
        yobject_unref(d);
        return out;
    };
    // The text for one object. Base 2 with exponent 20 is printed as MiB, while base 10 with
    // exponent 4 has no prefix and is spelled out as * 10^4. The numbers themselves are printed as
    // stored, not scaled.
    const std::string one = "    ops (cumulative): 5\r\n"
                            "    bytes (cumulative, MiB): 4096\r\n"
                            "    wide (cumulative, * 10^4 bytes): 7\r\n";
    // Both objects print the same block, hence the repetition. The provider heading appears only
    // while no provider is named, as the next check shows.
    EXPECT_EQ(hmp("info stats cryptodev"), "provider: cryptodev\r\n" + one + "provider: cryptodev\r\n" + one);
    EXPECT_EQ(hmp("info stats cryptodev * cryptodev"), one + one);
    EXPECT_EQ(hmp("info stats cryptodev ops,wide cryptodev"),
              "    ops (cumulative): 5\r\n    wide (cumulative, * 10^4 bytes): 7\r\n"
              "    ops (cumulative): 5\r\n    wide (cumulative, * 10^4 bytes): 7\r\n");
    EXPECT_EQ(hmp("info stats vm"), "");
    EXPECT_EQ(hmp("info stats nosuch"), "invalid stats target nosuch\r\n");
    EXPECT_EQ(hmp("info stats vm * nosuch"), "invalid stats provider nosuch\r\n");

    // From here on the provider reports an error, which has to reach both the YMP client and the
    // human monitor's text.
    test_provider_fails = true;
    expect_reply(R"({"execute": "query-stats", "arguments": {"target": "cryptodev"}})",
                 R"({"error": {"class": "GenericError", "desc": "provider failed"}})");
    EXPECT_EQ(hmp("info stats cryptodev"), "provider failed\r\n");
    // The provider stays registered after this test, so leaving the flag set would make later
    // queries in the process fail.
    test_provider_fails = false;
}

// Only the description varies between these replies; the test wraps it in the common error object.
struct AbsentCase {
    const char *request;
    const char *desc;
};

TEST_F(YmpTest, CommandsOfAbsentFeatures)
{
    negotiate();
    machine_ready();
    // These commands are known and fail with GenericError, not CommandNotFound. Arguments are
    // filled in where a command takes them, so that the refusal comes from the command itself.
    const AbsentCase cases[] = {
        {R"({"execute": "query-gic-capabilities"})", "GIC hardware is not available on this target"},
        {R"({"execute": "query-sev"})", "SEV is not available in this YAVO"},
        {R"({"execute": "query-sev-launch-measure"})", "SEV is not available in this YAVO"},
        {R"({"execute": "query-sev-capabilities"})", "SEV is not available in this YAVO"},
        {R"({"execute": "sev-inject-launch-secret", "arguments": {"packet-header": "AA==", "secret": "AA=="}})",
         "SEV is not available in this YAVO"},
        {R"({"execute": "query-sev-attestation-report", "arguments": {"mnonce": "AA=="}})",
         "SEV is not available in this YAVO"},
        {R"({"execute": "xen-event-list"})", "Xen event channel emulation not enabled"},
        {R"({"execute": "xen-event-inject", "arguments": {"port": 1}})", "Xen event channel emulation not enabled"},
        {R"({"execute": "query-cpu-model-comparison", "arguments": {"modela": {"name": "a"}, "modelb": {"name": "b"}}})",
         "CPU model comparison is not supported on this target"},
        {R"({"execute": "query-cpu-model-baseline", "arguments": {"modela": {"name": "a"}, "modelb": {"name": "b"}}})",
         "CPU model baseline is not supported on this target"},
        {R"({"execute": "set-cpu-topology", "arguments": {"core-id": 1}})",
         "CPU topology change is not supported on this target"},
        {R"({"execute": "query-s390x-cpu-polarization"})", "CPU polarization is not supported on this target"},
        {R"({"execute": "inject-ghes-v2-error", "arguments": {"cper": "AA=="}})", "GHES YMP error inject is not compiled in"},
    };
    for (const AbsentCase &c : cases) {
        expect_reply(c.request, std::string(R"({"error": {"class": "GenericError", "desc": ")") + c.desc + "\"}}");
    }
    // The same kind of refusal through the human monitor, where it arrives as ordinary text in
    // "return".
    const std::pair<const char *, const char *> info[] = {
        {"info sev", "SEV is not available in this YAVO\r\n"},
        {"info sgx", "SGX is not available in this YAVO\r\n"},
        {"info via", "MOS6522 VIA is not available in this YAVO\r\n"},
    };
    for (const auto &[cmd, text] : info) {
        YDict *d = request(R"({"execute": "human-monitor-command", "arguments": {"command-line": ")" +
                           std::string(cmd) + "\"}}");
        // EXPECT_STREQ accepts a null pointer, so an error reply without "return" fails the check
        // instead of crashing.
        EXPECT_STREQ(ydict_get_try_str(d, "return"), text) << cmd;
        yobject_unref(d);
    }
}

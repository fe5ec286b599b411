// The generated API as a whole: command registry, unavailable commands,
// argument checking, event senders, lookup tables, alternates, unions and
// the compatibility policy.
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "schema/ymp-support.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/yapi-commands-char.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-commands-rocker.h"
#include "yapi/yapi-commands-run-state.h"
#include "yapi/yapi-events-block-core.h"
#include "yapi/yapi-events-block.h"
#include "yapi/yapi-events-machine.h"
#include "yapi/yapi-events-run-state.h"
#include "yapi/yapi-types-introspect.h"
#include "yapi/yapi-init-commands.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-char.h"
#include "yapi/yapi-types-common.h"
#include "yapi/yapi-types-machine.h"
#include "yapi/yapi-types-yom.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yjson.h"

namespace {

// The caller keeps its reference to obj. The text is copied into a std::string before the GString
// and its buffer are freed, so the result stands on its own.
std::string to_json(const YObject *obj)
{
    GString *g = yobject_to_json(obj);
    std::string s = g->str;
    g_string_free(g, true);
    return s;
}

// Equal in meaning: the same members with the same values, in any order.
::testing::AssertionResult same_json(const std::string &got, const char *want)
{
    // Both texts are parsed with error_abort, so malformed JSON ends the program instead of
    // showing up as a mismatch. The parser takes single-quoted strings too, which is why many
    // expected texts below need no escaping.
    YObject *a = yobject_from_json(got.c_str(), &error_abort);
    YObject *b = yobject_from_json(want, &error_abort);
    bool eq = yobject_is_equal(a, b);
    yobject_unref(a);
    yobject_unref(b);
    if (eq) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << got << " is not " << want;
}

// Hands the caller the one reference that parsing created; the cast adds none, so a single
// yobject_unref() releases it, as in marshal().
YDict *dict(const char *json)
{
    YObject *obj = yobject_from_json(json, &error_abort);
    return yobject_to_ydict(obj);
}

// What one command call left behind. An empty error means success, and error_class says something
// only when error is set. An empty result means that no object was returned at all, since even an
// empty dictionary would be written as "{}".
struct Outcome {
    std::string error;
    YapiErrorClass error_class = YAPI_ERROR_CLASS_GENERIC_ERROR;
    std::string result;
};

// Calls a marshalling function directly, with neither the registry nor a dispatcher in between, so
// the options a command is registered with play no part here.
Outcome marshal(YmpCommandFunc *fn, const char *args)
{
    Outcome out;
    YDict *a = dict(args);
    YObject *ret = nullptr;
    Error *err = nullptr;
    fn(a, &ret, &err);
    if (err) {
        // The message and the class are copied out first because error_free() destroys the object
        // that holds them.
        out.error = error_get_pretty(err);
        out.error_class = error_get_class(err);
        error_free(err);
        // A failed command must not also return a value. This is an EXPECT and not an ASSERT so
        // that the function goes on and still releases both objects.
        EXPECT_EQ(ret, nullptr);
    }
    if (ret) {
        out.result = to_json(ret);
        yobject_unref(ret);
    }
    // The arguments still belong to this function after the call, whether the command succeeded or
    // failed.
    yobject_unref(a);
    return out;
}

// Replaces the process-wide compat_policy for the length of a scope. The destructor puts the old
// value back even when a failed ASSERT leaves the test early, so one test's policy does not leak
// into the next.
class PolicyGuard {
public:
    // The initialiser list runs before the body, so saved_ holds the old policy by the time the
    // global is overwritten.
    explicit PolicyGuard(const CompatPolicy &p) : saved_(compat_policy) { compat_policy = p; }
    ~PolicyGuard() { compat_policy = saved_; }

private:
    CompatPolicy saved_;
};

TEST(SchemaRegistry, RegistersCommandsInOrderWithOptions)
{
    YmpCommandList cmds = {};
    ymp_init_marshal(&cmds);
    std::vector<std::string> names;
    for (YmpCommandEntry *e = cmds.head; e; e = e->next) {
        names.push_back(e->name);
        EXPECT_TRUE(e->enabled);
        EXPECT_FALSE((e->options & YCO_ALLOW_OOB) && (e->options & YCO_COROUTINE)) << e->name;
    }
    // front() on an empty vector is undefined, so the test has to stop here if nothing was
    // registered.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "query-status");

    // Both numbers are compared whole, so an extra flag fails just as a lost one does. features is
    // a bit mask: the 2 of x-query-irq is the same bit that x-remote-object carries in the
    // enumeration test, and the policy tests show that value being refused as unstable.
    struct {
        const char *name;
        unsigned options;
        uint64_t features;
    } table[] = {
        { "query-status", YCO_ALLOW_PRECONFIG, 0 },
        { "watchdog-set-action", 0, 0 },
        { "set-action", YCO_ALLOW_PRECONFIG, 0 },
        { "query-chardev", YCO_ALLOW_PRECONFIG, 0 },
        { "query-chardev-backends", 0, 0 },
        { "ymp_capabilities", YCO_ALLOW_PRECONFIG, 0 },
        { "object-add", YCO_ALLOW_PRECONFIG, 0 },
        { "query-machines", 0, 0 },
        { "x-query-irq", 0, 2 },
        { "set-numa-node", YCO_ALLOW_PRECONFIG, 0 },
    };
    for (const auto &row : table) {
        const YmpCommandEntry *e = ymp_find_command(&cmds, row.name);
        // An ASSERT, because the entry is dereferenced on the next lines.
        ASSERT_NE(e, nullptr) << row.name;
        EXPECT_EQ(e->options, row.options) << row.name;
        EXPECT_EQ(e->special_features, row.features) << row.name;
    }
    // device_add is registered by the monitor itself, not by the generated registry.
    EXPECT_EQ(ymp_find_command(&cmds, "device_add"), nullptr);
    ymp_command_list_clear(&cmds);
}

// If a second fill appended to the list instead of resetting it, m would come out as twice n.
TEST(SchemaRegistry, FillingTwiceStartsFromAnEmptyList)
{
    YmpCommandList cmds = {};
    ymp_init_marshal(&cmds);
    size_t n = 0;
    for (YmpCommandEntry *e = cmds.head; e; e = e->next) {
        n++;
    }
    ymp_init_marshal(&cmds);
    size_t m = 0;
    for (YmpCommandEntry *e = cmds.head; e; e = e->next) {
        m++;
    }
    EXPECT_EQ(n, m);
    ymp_command_list_clear(&cmds);
}

// Both strings must be empty: no error was set, and the return pointer was never filled in.
TEST(SchemaMarshal, CommandWithoutAResultSucceedsWithNoValue)
{
    // Xen is an accelerator this engine does not build: its dirty-log
    // switch is accepted and does nothing.
    Outcome o = marshal(ymp_marshal_xen_set_global_dirty_log, "{'enable': true}");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.result, "");
}

// Each row expects the exact message. Missing and unexpected members are named by their full path,
// as in 'backend.data.addr.data', while bad enumeration values and range errors give just the last
// name: 'to' sits four levels down in its row and is still reported as plain 'to'.
TEST(SchemaMarshal, ArgumentErrorsComeFromTheInputVisitor)
{
    // The integer rows sit at the edges of their types. 65536 is one above the largest uint16_t,
    // 256 one above the largest uint8_t, and -1 one below the smallest uint32_t. The row with 255
    // is the counterpart: the value fits, so the visitor lets it through and the message comes
    // from the handler.
    struct {
        YmpCommandFunc *fn;
        const char *args;
        const char *error;
    } table[] = {
        { ymp_marshal_query_status, "{'x': 1}", "Parameter 'x' is unexpected" },
        { ymp_marshal_chardev_remove, "{}", "Parameter 'id' is missing" },
        { ymp_marshal_chardev_remove, "{'id': 'a', 'bogus': true}", "Parameter 'bogus' is unexpected" },
        { ymp_marshal_chardev_remove, "{'id': 5}", "Invalid parameter type for 'id', expected: string" },
        { ymp_marshal_ringbuf_read, "{'device': 'r', 'size': 'big'}",
          "Invalid parameter type for 'size', expected: integer" },
        { ymp_marshal_ringbuf_read, "{'device': 'r', 'size': 4, 'format': 'hex'}",
          "Parameter 'format' does not accept value 'hex'" },
        { ymp_marshal_watchdog_set_action, "{'action': 'explode'}",
          "Parameter 'action' does not accept value 'explode'" },
        { ymp_marshal_chardev_add, "{'id': 'c', 'backend': {'type': 'null'}}", "Parameter 'backend.data' is missing" },
        { ymp_marshal_chardev_add, "{'id': 'c', 'backend': {'type': 'nope', 'data': {}}}",
          "Parameter 'type' does not accept value 'nope'" },
        { ymp_marshal_chardev_add, "{'id': 'c', 'backend': {'data': {}}}", "Parameter 'backend.type' is missing" },
        { ymp_marshal_chardev_add,
          "{'id': 'c', 'backend': {'type': 'socket', 'data': {'addr': {'type': 'unix', 'path': '/x'}}}}",
          "Parameter 'backend.data.addr.data' is missing" },
        { ymp_marshal_chardev_add,
          "{'id': 'c', 'backend': {'type': 'file', 'data': {'out': 'o', 'extra': 1}}}",
          "Parameter 'backend.data.extra' is unexpected" },
        { ymp_marshal_chardev_add,
          "{'id': 'c', 'backend': {'type': 'socket', 'data': {'addr': {'type': 'inet', 'data': "
          "{'host': 'h', 'port': '1', 'to': 65536}}}}}",
          "Parameter 'to' expects uint16_t" },
        { ymp_marshal_query_rocker_of_dpa_groups, "{'name': 'sw', 'type': 256}", "Parameter 'type' expects uint8_t" },
        { ymp_marshal_query_rocker_of_dpa_groups, "{'name': 'sw', 'type': 255}", "rocker sw not found" },
        { ymp_marshal_query_rocker_of_dpa_flows, "{'name': 'sw', 'tbl-id': -1}", "Parameter 'tbl-id' expects uint32_t" },
    };
    for (const auto &row : table) {
        Outcome o = marshal(row.fn, row.args);
        EXPECT_EQ(o.error, row.error) << row.args;
    }
}

// 4294967295 is 2^32 - 1, the largest value a uint32_t holds, so this is the accepted end of the
// range whose other side, -1, is refused in the table above.
TEST(SchemaMarshal, ValidArgumentsReachTheHandler)
{
    // The handler's own refusal proves the arguments passed. (Nested
    // records reach real handlers in the round-trip tests.)
    Outcome o = marshal(ymp_marshal_query_rocker_of_dpa_flows, "{'name': 'sw', 'tbl-id': 4294967295}");
    EXPECT_EQ(o.error, "rocker sw not found");
}

// Events in the order they were sent, each with its number and its JSON text without the
// timestamp.
struct Captured {
    std::vector<std::pair<YapiEventId, std::string>> events;
};

// An event sink that records into the Captured passed as opaque. It checks that the timestamp has
// both parts, then drops it, because its value changes from run to run and would make a fixed
// expected text impossible.
void capture(YapiEventId id, YDict *ymp, void *opaque)
{
    auto *c = static_cast<Captured *>(opaque);
    EXPECT_TRUE(ydict_haskey(ymp, "timestamp"));
    YDict *ts = ydict_get_ydict(ymp, "timestamp");
    // ts is tested first so that a missing timestamp fails the expectation instead of being looked
    // into.
    EXPECT_TRUE(ts && ydict_haskey(ts, "seconds") && ydict_haskey(ts, "microseconds"));
    // The message belongs to the sender, so the timestamp is removed from a copy. A shallow one is
    // enough: just the top-level table changes, and the values are shared.
    YDict *copy = ydict_clone_shallow(ymp);
    ydict_del(copy, "timestamp");
    c->events.emplace_back(id, to_json(YOBJECT(copy)));
    yobject_unref(copy);
}

TEST(SchemaEvents, SendersBuildTheMessageAndUseTheEventNumber)
{
    Captured c;
    // The sink keeps a pointer to the local c, so it has to be taken out again before this test
    // returns; otherwise a later event would write into a dead stack frame.
    yapi_event_set_sink(capture, &c);
    yapi_event_send_stop();
    yapi_event_send_shutdown(true, SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    // The information record is optional. With a null pointer the message has no "info" member at
    // all, as the third expected text shows.
    yapi_event_send_guest_panicked(GUEST_PANIC_ACTION_PAUSE, nullptr);
    // Zeroed first, so the arguments that are not set below are written as 0 and not left out:
    // arg2, arg3 and arg4 appear in the expected text. The type has to match the union branch that
    // is filled in, because it decides which branch is written, and that branch's members land
    // beside "type" in the same object.
    GuestPanicInformation info = {};
    info.type = GUEST_PANIC_INFORMATION_TYPE_HYPER_V;
    info.u.hyper_v.arg1 = 1;
    info.u.hyper_v.arg5 = 5;
    yapi_event_send_guest_panicked(GUEST_PANIC_ACTION_RUN, &info);
    // Filled by position: the first value is written as "action-required", the second as
    // "recursive".
    MemoryFailureFlags flags = { true, false };
    yapi_event_send_memory_failure(MEMORY_FAILURE_RECIPIENT_GUEST, MEMORY_FAILURE_ACTION_INJECT, &flags);
    yapi_event_set_sink(nullptr, nullptr);

    // The checks below index the vector up to 4, so a wrong count must stop the test here.
    ASSERT_EQ(c.events.size(), 5u);
    EXPECT_EQ(c.events[0].first, YAPI_EVENT_STOP);
    EXPECT_TRUE(same_json(c.events[0].second, "{\"event\": \"STOP\"}"));
    EXPECT_EQ(c.events[1].first, YAPI_EVENT_SHUTDOWN);
    EXPECT_TRUE(same_json(c.events[1].second,
              "{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": true, \"reason\": \"guest-shutdown\"}}"));
    EXPECT_TRUE(same_json(c.events[2].second, "{\"event\": \"GUEST_PANICKED\", \"data\": {\"action\": \"pause\"}}"));
    EXPECT_TRUE(same_json(c.events[3].second,
              "{\"event\": \"GUEST_PANICKED\", \"data\": {\"action\": \"run\", \"info\": {\"type\": "
              "\"hyper-v\", \"arg1\": 1, \"arg2\": 0, \"arg3\": 0, \"arg4\": 0, \"arg5\": 5}}}"));
    EXPECT_EQ(c.events[4].first, YAPI_EVENT_MEMORY_FAILURE);
    EXPECT_TRUE(same_json(c.events[4].second,
              "{\"event\": \"MEMORY_FAILURE\", \"data\": {\"recipient\": \"guest\", \"action\": "
              "\"inject\", \"flags\": {\"action-required\": true, \"recursive\": false}}}"));
}

TEST(SchemaEvents, OtherModulesAndNamedDataRecords)
{
    Captured c;
    yapi_event_set_sink(capture, &c);
    // An empty string is still a value: the message carries 'device' as ''. The null pointer
    // passed to the memory device event below is different, and makes its member disappear.
    yapi_event_send_device_tray_moved("", "/machine/peripheral/cd0", true);
    yapi_event_send_block_job_ready(JOB_TYPE_MIRROR, "drive0", 100, 100, 0);
    yapi_event_send_hv_balloon_status_report(1024, 2048);
    yapi_event_send_memory_device_size_change(nullptr, 4096, "/machine/peripheral/vmem0");
    // Detaches the sink while c is still alive, as in the test above.
    yapi_event_set_sink(nullptr, nullptr);
    ASSERT_EQ(c.events.size(), 4u);
    EXPECT_EQ(c.events[0].first, YAPI_EVENT_DEVICE_TRAY_MOVED);
    EXPECT_TRUE(same_json(c.events[0].second, "{'event': 'DEVICE_TRAY_MOVED', 'data': {'device': '', "
                                              "'id': '/machine/peripheral/cd0', 'tray-open': true}}"));
    EXPECT_TRUE(same_json(c.events[1].second, "{'event': 'BLOCK_JOB_READY', 'data': {'type': 'mirror', "
                                              "'device': 'drive0', 'len': 100, 'offset': 100, 'speed': 0}}"));
    EXPECT_EQ(c.events[2].first, YAPI_EVENT_HV_BALLOON_STATUS_REPORT);
    EXPECT_TRUE(same_json(c.events[2].second,
                          "{'event': 'HV_BALLOON_STATUS_REPORT', 'data': {'committed': 1024, 'available': 2048}}"));
    // An absent optional string is left out of the data.
    EXPECT_TRUE(same_json(c.events[3].second, "{'event': 'MEMORY_DEVICE_SIZE_CHANGE', 'data': {'size': 4096, "
                                              "'yom-path': '/machine/peripheral/vmem0'}}"));
}

// Pins the first number and a later one, so an event inserted between them shifts the second and
// fails here. The same number also indexes the name table, so the two must stay in step.
TEST(SchemaEvents, NumbersAreFixed)
{
    EXPECT_EQ(YAPI_EVENT_SHUTDOWN, 0);
    EXPECT_EQ(YAPI_EVENT_MEMORY_FAILURE, 12);
    EXPECT_STREQ(YapiEventId_lookup.array[YAPI_EVENT_STOP], "STOP");
}

TEST(SchemaTypes, EnumerationsAndTheirFeatureMasks)
{
    // The __MAX constant follows the last value, so adding or removing a value changes it and this
    // check must be updated with it.
    EXPECT_EQ(CHARDEV_BACKEND_KIND__MAX, 18);
    // The mask table is indexed right below, so a null pointer has to end the test.
    ASSERT_NE(ChardevBackendKind_lookup.special_features, nullptr);
    // One mask per value: bit 0 marks a deprecated value and bit 1 an unstable one. The policy
    // tests show both at work, with 'memory' (1) refused as deprecated, 'x-remote-object' (2) as
    // unstable, and 'ringbuf' (0) accepted.
    EXPECT_EQ(ChardevBackendKind_lookup.special_features[CHARDEV_BACKEND_KIND_MEMORY], 1u);
    EXPECT_EQ(ChardevBackendKind_lookup.special_features[CHARDEV_BACKEND_KIND_RINGBUF], 0u);
    // An enumeration without marked values has no mask table, so code that reads a mask must check
    // the pointer before it indexes.
    EXPECT_EQ(CpuTopologyLevel_lookup.special_features, nullptr);
    EXPECT_EQ(CPU_TOPOLOGY_LEVEL_DEFAULT, 8);
    EXPECT_EQ(OBJECT_TYPE__MAX, 43);
    EXPECT_EQ(ObjectType_lookup.special_features[OBJECT_TYPE_X_REMOTE_OBJECT], 2u);
    EXPECT_EQ(ObjectType_lookup.special_features[OBJECT_TYPE_YTEST], 0u);
    EXPECT_STREQ(PCIELinkSpeed_lookup.array[PCIE_LINK_SPEED_2_5], "2_5");
    EXPECT_EQ(HMAT_CACHE_WRITE_POLICY_WRITE_THROUGH, 2);
    EXPECT_EQ(SHUTDOWN_CAUSE__MAX, 11);
}

// Reads a record of type T from JSON with the protocol's input visitor.
template <typename T>
std::string read(bool (*visit)(Visitor *, const char *, T **, Error **), const char *json, T **out,
                 const char *name = nullptr)
{
    // error_abort covers the JSON text alone, which must be well formed. Errors from the visit
    // itself are what the tests look at, and they are returned as text, with an empty string for
    // success.
    YObject *obj = yobject_from_json(json, &error_abort);
    Visitor *v = yobject_input_visitor_new_ymp(obj);
    Error *err = nullptr;
    *out = nullptr;
    // A null name marks the root of the input. Messages about the root itself then print it as
    // 'null', as the alternate test shows.
    visit(v, name, out, &err);
    // The visitor goes first, since it was built over obj.
    visit_free(v);
    yobject_unref(obj);
    if (err) {
        std::string msg = error_get_pretty(err);
        error_free(err);
        // A failed visit must free its partial record and reset the pointer. Callers rely on this:
        // after an error they reuse the same variable without freeing anything.
        EXPECT_EQ(*out, nullptr);
        return msg;
    }
    return "";
}

// Turns a record into JSON text. The record is only read and stays with the caller, so records on
// the stack work as well as allocated ones; &rec is the address of the local parameter, not of the
// caller's pointer.
template <typename T>
std::string write(bool (*visit)(Visitor *, const char *, T **, Error **), T *rec)
{
    YObject *obj = nullptr;
    Visitor *v = yobject_output_visitor_new_ymp(&obj);
    visit(v, nullptr, &rec, &error_abort);
    // obj is ready for use once the visit is completed, and it must be the same address the
    // visitor was created with.
    visit_complete(v, &obj);
    visit_free(v);
    std::string s = to_json(obj);
    yobject_unref(obj);
    return s;
}

// An alternate has no member that names its branch; the kind of the JSON value decides, and type
// records that kind so that writing picks the same branch again.
TEST(SchemaTypes, AlternatePicksItsBranchByJsonKind)
{
    StrOrNull *s = nullptr;
    EXPECT_EQ(read(visit_type_StrOrNull, "'text'", &s), "");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, YTYPE_YSTRING);
    EXPECT_STREQ(s->u.s, "text");
    EXPECT_EQ(write(visit_type_StrOrNull, s), "\"text\"");
    yapi_free_StrOrNull(s);

    EXPECT_EQ(read(visit_type_StrOrNull, "null", &s), "");
    // JSON null is a value of this type, so a record is allocated for it. A null pointer would
    // mean that the read failed.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, YTYPE_YNULL);
    EXPECT_EQ(write(visit_type_StrOrNull, s), "null");
    yapi_free_StrOrNull(s);

    // The kinds that match neither branch. Each is read twice, without and with a name, to show
    // what the message prints in either case.
    for (const char *bad : { "1", "true", "{}", "[]" }) {
        EXPECT_EQ(read(visit_type_StrOrNull, bad, &s), "Invalid parameter type for 'null', expected: StrOrNull");
        EXPECT_EQ(read(visit_type_StrOrNull, bad, &s, "iothread"),
                  "Invalid parameter type for 'iothread', expected: StrOrNull");
    }

    BlockDirtyBitmapOrStr *b = nullptr;
    EXPECT_EQ(read(visit_type_BlockDirtyBitmapOrStr, "{'node': 'n', 'name': 'b'}", &b), "");
    ASSERT_NE(b, nullptr);
    // A JSON object selects the record branch, whose members are kept inline in u.external.
    EXPECT_EQ(b->type, YTYPE_YDICT);
    EXPECT_STREQ(b->u.external.node, "n");
    EXPECT_TRUE(same_json(write(visit_type_BlockDirtyBitmapOrStr, b), "{'node': 'n', 'name': 'b'}"));
    yapi_free_BlockDirtyBitmapOrStr(b);
    // Once the object has picked its branch, that record's own rules apply, so the error is about
    // the missing member and not about the kind of value. b is null again, so there is nothing to
    // free.
    EXPECT_EQ(read(visit_type_BlockDirtyBitmapOrStr, "{'node': 'n'}", &b), "Parameter 'name' is missing");
}

// The shared members and those of the chosen branch sit side by side in one JSON object, and
// 'yom-type' selects the branch. Errors therefore name the members without any prefix.
TEST(SchemaTypes, FlatUnionWithInlineBase)
{
    ObjectOptions *o = nullptr;
    EXPECT_EQ(read(visit_type_ObjectOptions, "{'yom-type': 'iothread', 'id': 'io0'}", &o), "");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->yom_type, OBJECT_TYPE_IOTHREAD);
    // An optional number has no spare value that could mean absent, so a separate has_ flag
    // records whether it was given.
    EXPECT_FALSE(o->u.iothread.has_poll_max_ns);
    EXPECT_FALSE(o->u.iothread.has_aio_max_batch);
    yapi_free_ObjectOptions(o);

    // Whether a member is accepted depends on the branch: 'mem-path' is refused for
    // memory-backend-ram here, yet belongs to memory-backend-file in the accepted list below. For
    // can-bus, the row with 'x' shows that unknown members are refused too.
    struct {
        const char *json;
        const char *error;
    } table[] = {
        { "{'yom-type': 'memory-backend-ram', 'id': 'm'}", "Parameter 'size' is missing" },
        { "{'yom-type': 'memory-backend-ram', 'id': 'm', 'size': 1, 'mem-path': '/x'}",
          "Parameter 'mem-path' is unexpected" },
        { "{'yom-type': 'can-bus', 'id': 'c', 'x': 1}", "Parameter 'x' is unexpected" },
        { "{'yom-type': 'filter-buffer', 'id': 'f', 'netdev': 'n'}", "Parameter 'interval' is missing" },
        { "{'yom-type': 'nothing', 'id': 'x'}", "Parameter 'yom-type' does not accept value 'nothing'" },
        { "{'id': 'x'}", "Parameter 'yom-type' is missing" },
    };
    for (const auto &row : table) {
        EXPECT_EQ(read(visit_type_ObjectOptions, row.json, &o), row.error) << row.json;
    }

    // Each text must come back with the same members after reading and writing, so optional
    // members that were not given must not appear with default values. The list takes in number
    // lists, enumerations, a list of records and a nested record.
    const char *ok[] = {
        "{'yom-type': 'can-bus', 'id': 'c'}",
        "{'yom-type': 'memory-backend-file', 'id': 'm', 'size': 4096, 'mem-path': '/dev/shm/x', "
        "'host-nodes': [0, 1], 'policy': 'bind', 'rom': 'auto'}",
        "{'yom-type': 'filter-replay', 'id': 'f', 'netdev': 'n', 'queue': 'rx'}",
        "{'yom-type': 'cryptodev-backend-lkcf', 'id': 'c', 'queues': 2}",
        "{'yom-type': 'authz-list', 'id': 'a', 'policy': 'deny', 'rules': [{'match': 'x', 'policy': "
        "'allow', 'format': 'glob'}]}",
        "{'yom-type': 'throttle-group', 'id': 't', 'limits': {'bps-total': 100}}",
        "{'yom-type': 'secret', 'id': 's', 'data': 'x', 'format': 'base64'}",
    };
    for (const char *json : ok) {
        EXPECT_EQ(read(visit_type_ObjectOptions, json, &o), "") << json;
        // A failed read leaves o null. The check lets the loop report that row and carry on with
        // the next one.
        if (o) {
            EXPECT_TRUE(same_json(write(visit_type_ObjectOptions, o), json));
            yapi_free_ObjectOptions(o);
        }
    }
}

// An empty list and an absent one are both a null pointer, so the flag alone tells them apart.
// Without it, 'rules': [] would vanish when the record is written back.
TEST(SchemaTypes, OptionalListKeepsItsPresenceFlag)
{
    ObjectOptions *o = nullptr;
    EXPECT_EQ(read(visit_type_ObjectOptions, "{'yom-type': 'authz-list', 'id': 'a', 'rules': []}", &o), "");
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->u.authz_list.has_rules);
    EXPECT_EQ(o->u.authz_list.rules, nullptr);
    EXPECT_TRUE(same_json(write(visit_type_ObjectOptions, o), "{'yom-type': 'authz-list', 'id': 'a', 'rules': []}"));
    yapi_free_ObjectOptions(o);
    EXPECT_EQ(read(visit_type_ObjectOptions, "{'yom-type': 'authz-list', 'id': 'a'}", &o), "");
    ASSERT_NE(o, nullptr);
    EXPECT_FALSE(o->u.authz_list.has_rules);
    yapi_free_ObjectOptions(o);
    // A rule list whose second element is bad is freed whole.
    EXPECT_EQ(read(visit_type_ObjectOptions,
                   "{'yom-type': 'authz-list', 'id': 'a', 'rules': [{'match': 'x', 'policy': 'allow'},"
                   " {'match': 'y', 'policy': 'maybe'}]}",
                   &o),
              "Parameter 'policy' does not accept value 'maybe'");
}

// The same three objects are read under the starting policy, which lets them pass, and then under
// one that rejects. They cover a deprecated member, an unstable enumeration value and an unstable
// member.
TEST(SchemaPolicy, DeprecatedAndUnstableInput)
{
    ObjectOptions *o = nullptr;
    // 'opened' is given as false on purpose to this check: being present is what counts, not the
    // value.
    const char *opened = "{'yom-type': 'rng-egd', 'id': 'r', 'chardev': 'c', 'opened': false}";
    const char *unstable_value = "{'yom-type': 'x-remote-object', 'id': 'r', 'fd': '3', 'devid': 'd'}";
    const char *unstable_member = "{'yom-type': 'throttle-group', 'id': 't', 'x-bps-total': 5}";
    EXPECT_EQ(read(visit_type_ObjectOptions, opened, &o), "");
    yapi_free_ObjectOptions(o);
    EXPECT_EQ(read(visit_type_ObjectOptions, unstable_value, &o), "");
    yapi_free_ObjectOptions(o);
    EXPECT_EQ(read(visit_type_ObjectOptions, unstable_member, &o), "");
    yapi_free_ObjectOptions(o);

    // The policy's own fields are optional, so each setting goes with its has_ flag.
    CompatPolicy reject = {};
    reject.has_deprecated_input = true;
    reject.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    reject.has_unstable_input = true;
    reject.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    // In force until the end of the test, so every read below runs under it.
    PolicyGuard guard(reject);
    EXPECT_EQ(read(visit_type_ObjectOptions, opened, &o), "Deprecated parameter opened disabled by policy");
    EXPECT_EQ(read(visit_type_ObjectOptions, unstable_value, &o),
              "Unstable value x-remote-object disabled by policy");
    EXPECT_EQ(read(visit_type_ObjectOptions, unstable_member, &o),
              "Unstable parameter x-bps-total disabled by policy");
    // Without the marked members the same objects pass.
    EXPECT_EQ(read(visit_type_ObjectOptions, "{'yom-type': 'rng-egd', 'id': 'r', 'chardev': 'c'}", &o), "");
    yapi_free_ObjectOptions(o);

    ChardevBackend *b = nullptr;
    // The policy looks at the value's mark, not at the branch contents: 'memory' is refused, while
    // the unmarked 'ringbuf' passes.
    EXPECT_EQ(read(visit_type_ChardevBackend, "{'type': 'memory', 'data': {}}", &b),
              "Deprecated value memory disabled by policy");
    EXPECT_EQ(read(visit_type_ChardevBackend, "{'type': 'ringbuf', 'data': {'size': 4096}}", &b), "");
    yapi_free_ChardevBackend(b);
}

TEST(SchemaPolicy, CrashPolicyEndsTheProcess)
{
    // In this style the child process runs the test binary afresh up to the death check instead of
    // continuing from a bare fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CompatPolicy crash = {};
    crash.has_deprecated_input = true;
    crash.deprecated_input = COMPAT_POLICY_INPUT_CRASH;
    // The statement runs in the child, so the policy it sets never reaches this process. The empty
    // pattern accepts whatever the child prints; the test asks only that it dies.
    EXPECT_DEATH(
        {
            PolicyGuard guard(crash);
            ObjectOptions *o = nullptr;
            read(visit_type_ObjectOptions, "{'yom-type': 'rng-egd', 'id': 'r', 'chardev': 'c', 'opened': true}",
                 &o);
        },
        "");
}

// Despite the string used, it is the member 'values' that is hidden, as a whole, and not the entry
// "memory": that name stays in 'members' under both policies.
TEST(SchemaPolicy, HiddenDeprecatedEnumValues)
{
    SchemaInfoEnum e = {};
    SchemaInfoEnumMemberList m = {};
    // These records live on the stack and are linked by hand. The casts drop const to fit the
    // fields, which works because writing does not modify or free the strings.
    SchemaInfoEnumMember member = { (char *)"memory", false, nullptr };
    m.value = &member;
    e.members = &m;
    strList values = { nullptr, (char *)"memory" };
    e.values = &values;
    EXPECT_TRUE(same_json(write(visit_type_SchemaInfoEnum, &e), "{'members': [{'name': 'memory'}], 'values': ['memory']}"));
    CompatPolicy hide = {};
    hide.has_deprecated_output = true;
    hide.deprecated_output = COMPAT_POLICY_OUTPUT_HIDE;
    // Set up after the first write, which therefore shows the full output for comparison.
    PolicyGuard guard(hide);
    EXPECT_TRUE(same_json(write(visit_type_SchemaInfoEnum, &e), "{'members': [{'name': 'memory'}]}"));
}

TEST(SchemaPolicy, HiddenOutput)
{
    MachineInfo m = {};
    m.name = (char *)"pc";
    // The flag alone makes the member appear; its list pointer stays null, which stands for an
    // empty list.
    m.has_compat_props = true;
    CompatPolicy hide = {};
    hide.has_unstable_output = true;
    hide.unstable_output = COMPAT_POLICY_OUTPUT_HIDE;
    // The record has other members as well, so the text is searched for the one of interest
    // instead of being compared whole.
    std::string shown = write(visit_type_MachineInfo, &m);
    EXPECT_NE(shown.find("compat-props"), std::string::npos);
    PolicyGuard guard(hide);
    std::string hidden = write(visit_type_MachineInfo, &m);
    EXPECT_EQ(hidden.find("compat-props"), std::string::npos);
    // Shows that hiding drops the marked member and not the rest of the record.
    EXPECT_NE(hidden.find("\"name\": \"pc\""), std::string::npos);
}

}  // namespace

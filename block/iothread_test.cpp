// I/O thread objects in process: creation through the object layer as
// -object and object-add create them, the range checks of their properties,
// work running on their own thread, the listing, and deletion that joins.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "block/iothread.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "util/module.h"
#include "util/thread.h"
#include "yapi/yapi-commands-misc.h"
#include "yapi/yapi-types-misc.h"
#include "yom/object-interfaces.h"
#include "yom/object.h"

namespace {

// Checks I/O threads at two levels: the fixture tests create objects in process, and the last test
// feeds commands to a whole engine and reads its replies. The suite set-up prepares the object
// types and the main context once, add() creates objects below the objects root, and TearDown
// unparents what a test left there. Callbacks running on the I/O thread fill a small record and
// then set its event, so a test reads the record only after waiting. TearDown knows just the ids
// io0 and io1, so a thread made under another id must be removed by its test.
class IOThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        module_call_init(MODULE_INIT_YOM);
        test_main_ctx();
    }

    void TearDown() override
    {
        // Runs after a failed assertion as well, so a leftover object cannot clash with the same
        // id in the next test. Ids already deleted resolve to null and are skipped.
        for (const char *id : {"io0", "io1"}) {
            Object *obj = object_resolve_path_component(object_get_objects_root(), id);
            if (obj) {
                object_unparent(obj);
            }
        }
    }

    // Creates "iothread" under /objects with the given property texts.
    static IOThread *add(const char *id, const char *prop = nullptr, const char *value = nullptr,
                         Error **errp = &error_abort)
    {
        // prop and value are one pair of a null-terminated list. With the defaults, the null prop
        // ends the list at once and value is not looked at.
        Object *obj = object_new_with_props(TYPE_IOTHREAD, object_get_objects_root(), id, errp, prop, value,
                                            nullptr);
        return obj ? IOTHREAD(obj) : nullptr;
    }

    // The result points into the list, so it must not be used after the list is freed.
    static IOThreadInfo *find(IOThreadInfoList *list, const char *id)
    {
        for (IOThreadInfoList *l = list; l; l = l->next) {
            if (!strcmp(l->value->id, id)) {
                return l->value;
            }
        }
        return nullptr;
    }
};

// Lives on the stack of the test while the I/O thread writes to it, so the test must wait for done
// before it returns.
struct RunWhere {
    YavoEvent done;
    int tid;
    bool in_iothread;
};

void record_thread(void *opaque)
{
    RunWhere *w = (RunWhere *)opaque;
    w->tid = yavo_get_thread_id();
    w->in_iothread = yavo_in_iothread();
    // Has to be the last step: once the event is set, the test reads the fields and may drop the
    // record.
    yavo_event_set(&w->done);
}

TEST_F(IOThreadTest, RunsItsOwnLoopAndIsListed)
{
    IOThread *io = add("io0");
    ASSERT_TRUE(io);
    // No wait is needed before reading the id, because creation returns only after the thread has
    // published it.
    EXPECT_GT(io->thread_id, 0);
    EXPECT_NE(io->thread_id, yavo_get_thread_id());

    RunWhere w = {};
    yavo_event_init(&w.done, false);
    aio_bh_schedule_oneshot(iothread_get_aio_context(io), record_thread, &w);
    yavo_event_wait(&w.done);
    EXPECT_EQ(w.tid, io->thread_id);
    EXPECT_TRUE(w.in_iothread);
    EXPECT_FALSE(yavo_in_iothread());
    yavo_event_destroy(&w.done);

    IOThreadInfoList *list = ymp_query_iothreads(&error_abort);
    IOThreadInfo *info = find(list, "io0");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->thread_id, io->thread_id);
    // No property was given to add(), so these are the defaults.
    EXPECT_EQ(info->poll_max_ns, 0);
    EXPECT_EQ(info->poll_grow, 0);
    EXPECT_EQ(info->poll_shrink, 0);
    EXPECT_EQ(info->poll_weight, 0);
    EXPECT_EQ(info->aio_max_batch, 0);
    yapi_free_IOThreadInfoList(list);

    EXPECT_EQ(iothread_by_id("io0"), io);
    g_autofree char *id = iothread_get_id(io);
    EXPECT_STREQ(id, "io0");
}

struct IdleRun {
    YavoEvent done;
    int tid;
};

gboolean idle_record(void *opaque)
{
    IdleRun *r = (IdleRun *)opaque;
    r->tid = yavo_get_thread_id();
    yavo_event_set(&r->done);
    // Removes the source after one call. If it stayed, it would run again and write to a record
    // that the test has already left.
    return G_SOURCE_REMOVE;
}

TEST_F(IOThreadTest, GlibContextRunsOnTheThreadOnceAskedFor)
{
    IOThread *io = add("io0");
    // This call is what makes the thread enter its glib loop. Without it the thread would stay
    // with aio_poll, the idle source below would not be dispatched and the wait would not end.
    GMainContext *gctx = iothread_get_g_main_context(io);
    ASSERT_TRUE(gctx);
    IdleRun r = {};
    yavo_event_init(&r.done, false);
    GSource *src = g_idle_source_new();
    g_source_set_callback(src, idle_record, &r, nullptr);
    g_source_attach(src, gctx);
    g_source_unref(src);
    yavo_event_wait(&r.done);
    EXPECT_EQ(r.tid, io->thread_id);
    yavo_event_destroy(&r.done);
    // Stopping quits the glib loop as well as the context's loop.
    object_unparent(OBJECT(io));
    EXPECT_FALSE(iothread_by_id("io0"));
}

TEST_F(IOThreadTest, PropertyRangesAndPolling)
{
    // The refusals come from different places. A poll-weight of 64 fails in the property setter
    // before anything is stored, while a poll-max-ns of 32768 passes that range check and is
    // refused by the context when iothread_init applies it.
    struct Case {
        const char *prop;
        const char *value;
        const char *error;
    } cases[] = {
        {"poll-max-ns", "32768", "AioContext polling is not implemented on Windows"},
        {"poll-weight", "64", "poll-weight value must be in range [0, 63]"},
        {"poll-grow", "-1", "poll-grow value must be in range [0, 9223372036854775807]"},
        {"poll-shrink", "-1", "poll-shrink value must be in range [0, 9223372036854775807]"},
        {"poll-max-ns", "-5", "poll-max-ns value must be in range [0, 9223372036854775807]"},
        {"aio-max-batch", "-1", "aio-max-batch value must be in range [0, 9223372036854775807]"},
        {"thread-pool-max", "0", "bad thread-pool-min/thread-pool-max values"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_FALSE(add("io1", c.prop, c.value, &err)) << c.prop << "=" << c.value;
        ASSERT_TRUE(err);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
        // A failed completion leaves no object behind.
        EXPECT_FALSE(object_resolve_path_component(object_get_objects_root(), "io1"));
    }
    // Values inside the ranges are taken.
    IOThread *io = add("io1", "poll-weight", "63");
    EXPECT_EQ(io->poll_weight, 63);
    // Set on a live object, so the context is asked as well; it accepts the call because
    // poll_max_ns is still 0.
    object_property_set_int(OBJECT(io), "poll-grow", 4, &error_abort);
    EXPECT_EQ(object_property_get_int(OBJECT(io), "poll-grow", &error_abort), 4);
}

TEST_F(IOThreadTest, LiveThreadPoolBoundsRefusedButStored)
{
    IOThread *io = add("io0");
    Error *err = nullptr;
    // The refusal comes after the value has been stored, so the call fails and the read below
    // still returns the new 0.
    EXPECT_FALSE(object_property_set_int(OBJECT(io), "thread-pool-max", 0, &err));
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "bad thread-pool-min/thread-pool-max values");
    error_free(err);
    // error_free leaves err pointing at freed memory, and the next call needs it to be null.
    err = nullptr;
    EXPECT_EQ(object_property_get_int(OBJECT(io), "thread-pool-max", &error_abort), 0);
    // Polling on a live thread: refused by the context, the value kept.
    EXPECT_FALSE(object_property_set_int(OBJECT(io), "poll-max-ns", 1000, &err));
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "AioContext polling is not implemented on Windows");
    error_free(err);
    EXPECT_EQ(object_property_get_int(OBJECT(io), "poll-max-ns", &error_abort), 1000);
}

TEST_F(IOThreadTest, InternalThreadsAreNotListed)
{
    IOThread *io = iothread_create("internal-io", &error_abort);
    ASSERT_TRUE(io);
    IOThreadInfoList *list = ymp_query_iothreads(&error_abort);
    EXPECT_FALSE(find(list, "internal-io"));
    yapi_free_IOThreadInfoList(list);
    // The internal root is outside the object tree: ids do not find it.
    EXPECT_FALSE(iothread_by_id("internal-io"));
    // A stop before destruction: the second stop (from finalization) does nothing.
    iothread_stop(io);
    iothread_stop(io);
    // TearDown looks only below the objects root, so this thread has to be destroyed here.
    iothread_destroy(io);
}

TEST_F(IOThreadTest, ObjectDelJoinsTheThread)
{
    add("io0");
    Error *err = nullptr;
    // No block node runs in this thread, so iothread_prepare_delete has no user to report and
    // allows the deletion.
    EXPECT_TRUE(user_creatable_del("io0", &err));
    EXPECT_FALSE(err);
    EXPECT_FALSE(iothread_by_id("io0"));
    IOThreadInfoList *list = ymp_query_iothreads(&error_abort);
    EXPECT_FALSE(find(list, "io0"));
    yapi_free_IOThreadInfoList(list);
}

}  // namespace

// ---------------------------------------------------------------------------
// Through the engine, as users create them.

#include <map>

#include "system/engine_test_util.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

// The I/O threads of a query-iothreads response, by id, as
// "thread-id>0 poll-max-ns poll-grow poll-shrink poll-weight aio-max-batch".
std::map<std::string, std::string> listed_iothreads(const std::string &line)
{
    std::map<std::string, std::string> out;
    YObject *rsp = yobject_from_json(line.c_str(), &error_abort);
    YList *list = ydict_get_ylist(yobject_to_ydict(rsp), "return");
    // A fatal assertion cannot be used in a function that returns a value, so a missing list is
    // reported here and the loop below copes with null.
    EXPECT_TRUE(list) << line;
    for (const YListEntry *e = list ? ylist_first(list) : nullptr; e; e = ylist_next(e)) {
        YDict *d = yobject_to_ydict(ylist_entry_obj(e));
        // The thread id differs from run to run, so it is reduced to a word and the rest compares
        // as plain text: io1 with a poll-weight of 3 becomes "tid 0 0 0 3 0".
        out[ydict_get_str(d, "id")] = std::string(ydict_get_int(d, "thread-id") > 0 ? "tid" : "notid") + " " +
                                      std::to_string(ydict_get_int(d, "poll-max-ns")) + " " +
                                      std::to_string(ydict_get_int(d, "poll-grow")) + " " +
                                      std::to_string(ydict_get_int(d, "poll-shrink")) + " " +
                                      std::to_string(ydict_get_int(d, "poll-weight")) + " " +
                                      std::to_string(ydict_get_int(d, "aio-max-batch"));
    }
    yobject_unref(rsp);
    return out;
}

// The error description of a response line, or "" for a success.
std::string error_desc(const std::string &line)
{
    YObject *rsp = yobject_from_json(line.c_str(), &error_abort);
    YDict *err = ydict_get_ydict(yobject_to_ydict(rsp), "error");
    // Copied into a string because the text belongs to the response, which is released next.
    std::string desc = err ? ydict_get_str(err, "desc") : "";
    yobject_unref(rsp);
    return desc;
}

TEST(EngineIOThread, ObjectOptionObjectAddAndQueries)
{
    std::vector<std::string> args = {"-machine", "none", "-nodefaults", "-S", "-ymp", "stdio",
                                     "-object", "iothread,id=io0"};
    // io2 is tried twice: the first attempt is refused by the context, the second by the range
    // check. That the second one gets as far as its own error shows that the failed first attempt
    // did not keep the id.
    std::string input = R"({"execute": "ymp_capabilities"}
{"execute": "query-iothreads"}
{"execute": "object-add", "arguments": {"yom-type": "iothread", "id": "io1", "poll-weight": 3}}
{"execute": "object-add", "arguments": {"yom-type": "iothread", "id": "io2", "poll-max-ns": 32768}}
{"execute": "object-add", "arguments": {"yom-type": "iothread", "id": "io2", "poll-weight": 64}}
{"execute": "query-iothreads"}
{"execute": "object-del", "arguments": {"id": "io0"}}
)" + engine_hmp_request("info iothreads") +
                        "\n" + R"({"execute": "quit"}
)";
    int status = -1;
    std::string out = engine_run_batch(args, input, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> rsp = engine_responses(out);
    // One reply for each of the nine requests, in order, so rsp[5] answers the second
    // query-iothreads and rsp[7] the monitor command.
    ASSERT_EQ(rsp.size(), 9u) << out;
    EXPECT_EQ(rsp[0], R"({"return": {}})");
    EXPECT_EQ(listed_iothreads(rsp[1]), (std::map<std::string, std::string>{{"io0", "tid 0 0 0 0 0"}}));
    EXPECT_EQ(rsp[2], R"({"return": {}})");
    EXPECT_EQ(error_desc(rsp[3]), "AioContext polling is not implemented on Windows");
    EXPECT_EQ(error_desc(rsp[4]), "poll-weight value must be in range [0, 63]");
    EXPECT_EQ(listed_iothreads(rsp[5]),
              (std::map<std::string, std::string>{{"io0", "tid 0 0 0 0 0"}, {"io1", "tid 0 0 0 3 0"}}));
    EXPECT_EQ(rsp[6], R"({"return": {}})");
    // The thread id cannot be known beforehand, so the pattern takes any number that does not
    // start with 0. Only io1 may appear, as io0 was deleted one request earlier. The backslashes
    // are doubled because the reply carries its line ends as escaped text.
    EXPECT_TRUE(g_regex_match_simple(
        R"(^\{"return": "io1:\\r\\n  thread_id=[1-9][0-9]*\\r\\n  poll-max-ns=0\\r\\n  poll-grow=0\\r\\n  poll-shrink=0\\r\\n  poll-weight=3\\r\\n  aio-max-batch=0\\r\\n"\}$)",
        rsp[7].c_str(), (GRegexCompileFlags)0, (GRegexMatchFlags)0))
        << rsp[7];
    EXPECT_EQ(rsp[8], R"({"return": {}})");
}

}  // namespace

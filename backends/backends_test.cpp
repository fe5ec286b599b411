// Memory and random-number backends, created as -object creates them.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/hostmem.h"
#include "backends/rng.h"
#include "chardev/char.h"
#include "util/option.h"
#include "yapi/yapi-types-char.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/bql.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "yobject/yobject.h"
#include "yom/object-interfaces.h"

namespace {

// Creates memory and random-number backends from option strings, finds them again under the
// objects root and checks their properties, their deliveries and their error texts. The fixture
// prepares the types, system memory and main loop, then holds the big lock from SetUp to TearDown.
// Calls expected to fail write into the shared err, which err_text reads and clears; calls
// expected to succeed mostly take error_abort. The objects root outlives a single test, so the
// tests delete the backends they add.
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        // Being static, the flag is shared by the tests of this process, so memory and main loop
        // are set up once. Each is also looked up first, because other code in the same process
        // may have made it already.
        static bool ready;
        if (!ready) {
            if (!get_system_memory()) {
                machine_memory_init();
            }
            if (!yavo_get_aio_context()) {
                ASSERT_EQ(yavo_init_main_loop(&error_abort), 0);
            }
            ready = true;
        }
        bql_lock();
    }
    void TearDown() override
    {
        bql_unlock();
        error_free(err);
    }
    // Takes the message out of err and resets it, so the same variable can be passed to the next
    // failing call. With no error it returns an empty string.
    std::string err_text()
    {
        std::string s = err ? error_get_pretty(err) : "";
        error_free(err);
        // Without this, TearDown would free the same error a second time.
        err = NULL;
        return s;
    }
    Error *err = NULL;
};

TEST_F(BackendTest, RamBackendProperties)
{
    // The option schema asks for a size; created directly, none is refused.
    EXPECT_FALSE(user_creatable_add_from_str("memory-backend-ram,id=m0", &err));
    EXPECT_EQ(err_text(), "Parameter 'size' is missing");
    // Creating the object directly skips the option schema, so the missing size is caught by the
    // backend's own check and gives another message.
    EXPECT_EQ(object_new_with_props(TYPE_MEMORY_BACKEND_RAM, object_get_objects_root(), "m0",
                                    &err, NULL),
              nullptr);
    EXPECT_EQ(err_text(), "can't create backend with size 0");
    // A failed creation must not leave a child behind; the id m0 is tried again just below.
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "m0"), nullptr);
    // An explicit zero is a third path: the size property refuses the value itself.
    EXPECT_FALSE(user_creatable_add_from_str("memory-backend-ram,id=m0,size=0", &err));
    EXPECT_EQ(err_text(), "property 'size' of memory-backend-ram doesn't take value '0'");

    ASSERT_TRUE(user_creatable_add_from_str(
        "memory-backend-ram,id=mem0,size=2M,x-use-canonical-path-for-ramblock-id=on", &err))
        << err_text();
    Object *o = object_resolve_path_component(object_get_objects_root(), "mem0");
    ASSERT_NE(o, nullptr);
    HostMemoryBackend *b = MEMORY_BACKEND(o);
    MemoryRegion *mr = host_memory_backend_get_memory(b);
    ASSERT_NE(mr, nullptr);
    // 2M is 2 shifted left by 20, or 2097152 bytes.
    EXPECT_EQ(memory_region_size(mr), 2u << 20);
    // The region carries the full object path because the canonical-path option was switched on
    // above.
    EXPECT_STREQ(memory_region_name(mr), "/objects/mem0");
    EXPECT_GE(host_memory_backend_pagesize(b), 4096u);

    // Properties set after the backend is complete. A null message marks a value that must be
    // accepted, as with merge, where off passes and on is refused.
    struct Case {
        const char *prop, *value, *message;
    } cases[] = {
        {"size", "4M", "cannot change property size of memory-backend-ram "},
        {"share", "on", "cannot change property value"},
        {"merge", "on", "Memory merging is not supported on this host"},
        {"merge", "off", nullptr},
        {"dump", "off", "Dumping guest memory cannot be disabled on this host"},
        {"host-nodes", "0", "NUMA node binding are not supported by this YAVO"},
        {"policy", "bind", "NUMA policies are not supported by this YAVO"},
        {"prealloc-threads", "0", "property 'prealloc-threads' of memory-backend-ram doesn't take value '0'"},
        {"prealloc", "on", nullptr},
    };
    for (const Case &c : cases) {
        // The rows run in order on the same object, so an accepted value stays in force for the
        // checks after the loop.
        bool ok = object_property_parse(o, c.prop, c.value, &err);
        if (c.message) {
            EXPECT_FALSE(ok) << c.prop;
            EXPECT_EQ(err_text(), c.message) << c.prop;
        } else {
            EXPECT_TRUE(ok) << c.prop << ": " << err_text();
        }
    }
    // Policy reads back as bind although setting it reported an error above, whereas host-nodes
    // comes back as an empty list.
    char *policy = object_property_print(o, "policy", false, &error_abort);
    EXPECT_STREQ(policy, "bind");
    g_free(policy);
    YObject *nodes = object_property_get_yobject(o, "host-nodes", &error_abort);
    ASSERT_NE(yobject_to_ylist(nodes), nullptr);
    EXPECT_EQ(ylist_size(yobject_to_ylist(nodes)), 0u);
    yobject_unref(nodes);
    EXPECT_TRUE(object_property_get_bool(o, "prealloc", &error_abort));

    // A mapped backend refuses deletion. Clearing the mark lets the same call succeed and empties
    // the slot for mem0.
    host_memory_backend_set_mapped(b, true);
    EXPECT_FALSE(user_creatable_del("mem0", &err));
    EXPECT_EQ(err_text(), "Cannot delete host memory backend 'mem0' which is mapped");
    host_memory_backend_set_mapped(b, false);
    EXPECT_TRUE(user_creatable_del("mem0", &error_abort));
}

// Logs the size of each delivery in order. The address of an instance is also the opaque value by
// which its requests are cancelled.
struct Received {
    std::vector<size_t> sizes;
};

void receive(void *opaque, const void *data, size_t size)
{
    ((Received *)opaque)->sizes.push_back(size);
}

// Queues requests for two receivers, cancels those of one and lets the main loop serve the rest.
TEST_F(BackendTest, BuiltinRngDeliversAndCancels)
{
    ASSERT_TRUE(user_creatable_add_from_str("rng-builtin,id=rng0", &error_abort));
    Object *o = object_resolve_path_component(object_get_objects_root(), "rng0");
    RngBackend *rng = RNG_BACKEND(o);
    EXPECT_TRUE(object_property_get_bool(o, "opened", &error_abort));

    Received a, b;
    rng_backend_request_entropy(rng, 100000, receive, &a);
    rng_backend_request_entropy(rng, 16, receive, &b);
    rng_backend_request_entropy(rng, 8, receive, &a);
    // Cancelling matches on callback and opaque together: the 100000 and 8 byte requests of a go,
    // and the 16 byte one of b stays alone in the queue.
    rng_backend_cancel_requests(rng, receive, &a);
    ASSERT_NE(rng->requests, nullptr);
    EXPECT_EQ(rng->requests->size, 16u);
    EXPECT_EQ(rng->requests->next, nullptr);
    rng_backend_request_entropy(rng, 100000, receive, &a);
    // The bottom half is due: one non-blocking pass of the loop runs it.
    while (rng->requests) {
        // True asks for a pass that does not block, and the outer loop repeats it until the queue
        // is empty.
        main_loop_wait(true);
    }
    EXPECT_EQ(b.sizes, std::vector<size_t>{16});
    // The single entry shows that the cancelled requests were not delivered and that the later one
    // for 100000 bytes was cut to 65536.
    EXPECT_EQ(a.sizes, std::vector<size_t>{65536});
    EXPECT_FALSE(object_property_set_bool(o, "opened", false, &err));
    EXPECT_EQ(err_text(), "Property 'rng-builtin.opened' is not writable");
    EXPECT_TRUE(user_creatable_del("rng0", &error_abort));
}

}  // namespace

namespace {

// Uses a ring buffer character device as the far end, so the test can read what the backend sends
// and feed back bytes of its choice.
TEST_F(BackendTest, EgdRngSpeaksTheProtocol)
{
    EXPECT_FALSE(user_creatable_add_from_str("rng-egd,id=egd0,chardev=nosuch", &err));
    EXPECT_EQ(err_text(), "Device 'nosuch' not found");
    // The unknown device makes the creation fail, and the half-made object is gone from the root.
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "egd0"), nullptr);

    YavoOpts *opts = yavo_opts_parse(&yavo_chardev_opts, "ringbuf,id=egdchr,size=64", true,
                                     &error_abort);
    Chardev *chr = yavo_chr_new_from_opts(opts, nullptr, &error_abort);
    // The options are needed just to create the device and can go before it is used.
    yavo_opts_del(opts);
    ASSERT_NE(chr, nullptr);
    ASSERT_TRUE(user_creatable_add_from_str("rng-egd,id=egd0,chardev=egdchr", &error_abort));
    Object *o = object_resolve_path_component(object_get_objects_root(), "egd0");
    RngBackend *rng = RNG_BACKEND(o);
    char *label = object_property_get_str(o, "chardev", &error_abort);
    EXPECT_STREQ(label, "egdchr");
    g_free(label);
    // The device can be chosen while the object is being created; afterwards the property is
    // frozen.
    EXPECT_FALSE(object_property_parse(o, "chardev", "other", &err));
    EXPECT_EQ(err_text(), "Property 'chardev' can no longer be set");

    Received a, b;
    rng_backend_request_entropy(rng, 600, receive, &a);
    // 600 bytes are asked for as 255, 255 and 90.
    char *sent = ymp_ringbuf_read("egdchr", 100, true, DATA_FORMAT_BASE64, &error_abort);
    gsize n;
    guchar *bytes = g_base64_decode(sent, &n);
    // Three requests of two bytes each, a command byte 2 followed by a count: 2 255, 2 255, 2 90.
    // One count byte holds at most 255, hence the split.
    ASSERT_EQ(n, 6u);
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[1], 255);
    EXPECT_EQ(bytes[3], 255);
    EXPECT_EQ(bytes[5], 90);
    g_free(bytes);
    g_free(sent);
    // Removes the unanswered 600 byte request, which would otherwise take the bytes written below.
    rng_backend_cancel_requests(rng, receive, &a);

    rng_backend_request_entropy(rng, 10, receive, &a);
    rng_backend_request_entropy(rng, 10, receive, &b);
    uint8_t incoming[15] = {};
    // The backend accepts as many bytes as its queue still lacks, here 10 + 10.
    EXPECT_EQ(yavo_chr_be_can_write(chr), 20);
    yavo_chr_be_write(chr, incoming, sizeof(incoming));
    EXPECT_EQ(a.sizes, std::vector<size_t>{10});
    EXPECT_TRUE(b.sizes.empty());
    // Of the 15 bytes, 10 complete the request of a and 5 go into that of b, which stays queued
    // and lacks 5 more.
    EXPECT_EQ(rng->requests->offset, 5u);
    EXPECT_EQ(yavo_chr_be_can_write(chr), 5);
    EXPECT_TRUE(user_creatable_del("egd0", &error_abort));
}

}  // namespace

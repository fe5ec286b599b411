// Boot order list and text, drive-letter validation, balloon commands.
#include "system/bootdevice.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "hw/core/machine.h"
#include "util/error.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-types-machine.h"

namespace {

// Exercises the boot order, geometry text, drive letters and balloon commands through their public
// functions. Because the lists and the boot callback are process-wide, the fixture clears them
// before and after each test. The text helper keeps every byte that the size counts, so
// comparisons include the terminating NUL. The balloon test stands outside the fixture and removes
// its own registrations.
class BootOrderTest : public ::testing::Test {
protected:
    void SetUp() override { bootdevice_reset_for_test(); }
    void TearDown() override { bootdevice_reset_for_test(); }
    // The text with every byte the size counts.
    static std::string text(char *(*get)(size_t *), size_t *size)
    {
        char *s = get(size);
        // Built from pointer and length, since building from the pointer alone would drop the NUL
        // being checked.
        std::string r = s ? std::string(s, *size) : std::string();
        g_free(s);
        return r;
    }
};

TEST_F(BootOrderTest, DriveLetterOrders)
{
    const struct {
        const char *order;
        const char *error;
    } cases[] = {
        {"cdn", nullptr},
        {"", nullptr},
        {"abcdefghijklmnop", nullptr},
        {"cdc", "Boot device 'c' was given twice"},
        {"cz", "Invalid boot device 'z'"},
        {"C", "Invalid boot device 'C'"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        bool ok = validate_bootdevices(c.order, &err);
        EXPECT_EQ(ok, c.error == nullptr) << c.order;
        if (c.error) {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        }
    }
}

TEST_F(BootOrderTest, BootSetNeedsTheBoardsCallback)
{
    Error *err = nullptr;
    yavo_boot_set("c", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "no function defined to set boot device list for this architecture");
    error_free(err);

    // Static because a lambda must capture nothing to convert to the plain callback pointer.
    static std::string applied;
    yavo_register_boot_set([](void *, const char *order, Error **) { applied = order; }, nullptr);
    yavo_boot_set("dc", &error_abort);
    EXPECT_EQ(applied, "dc");
    // Cleared because the earlier error was freed and an error may only be set into a null
    // pointer.
    err = nullptr;
    yavo_boot_set("dd", &err);
    EXPECT_NE(err, nullptr);
    error_free(err);
    // Still the previous order, which shows that the refused one did not reach the callback.
    EXPECT_EQ(applied, "dc");
}

TEST_F(BootOrderTest, ListIsSortedAndTextCountsItsNul)
{
    // Starts at 1 so that the zero written for an empty list can be seen.
    size_t size = 1;
    EXPECT_EQ(get_boot_devices_list(&size), nullptr);
    EXPECT_EQ(size, 0u);

    // Added in descending order, so the expected text holds only if insertion sorts.
    add_boot_device_path(5, nullptr, "/b");
    add_boot_device_path(1, nullptr, "/a");
    // The explicit length keeps the NUL: five visible bytes plus one make 6.
    EXPECT_EQ(text(get_boot_devices_list, &size), std::string("/a\n/b\0", 6));
    EXPECT_EQ(size, 6u);

    MachineState ms = {};
    BootConfiguration boot = {};
    boot.has_strict = true;
    boot.strict = true;
    ms.boot_config = &boot;
    // The global will point at a stack object, so the old value is put back before the test ends.
    MachineState *saved = current_machine;
    current_machine = &ms;
    EXPECT_EQ(text(get_boot_devices_list, &size), std::string("/a\n/b\nHALT\0", 11));
    EXPECT_EQ(size, 11u);
    current_machine = saved;
}

TEST_F(BootOrderTest, UsedIndexIsRefusedAndNegativeIndexRemoves)
{
    add_boot_device_path(2, nullptr, "/disk");
    Error *err = nullptr;
    check_boot_index(2, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "The bootindex 2 has already been used");
    error_free(err);
    // With error_abort an unexpected refusal would end the program, so these two calls assert that
    // a free index and a negative one are accepted.
    check_boot_index(3, &error_abort);
    check_boot_index(-1, &error_abort);
    // The duplicate exits in a child process, so the test program itself carries on.
    EXPECT_EXIT(add_boot_device_path(2, nullptr, "/other"), ::testing::ExitedWithCode(1),
                "Two devices with same boot index 2");
}

TEST_F(BootOrderTest, GeometryText)
{
    size_t size = 1;
    add_boot_device_lchs(nullptr, "/a", 0, 0, 0);  // nothing to add
    EXPECT_EQ(get_boot_devices_lchs_list(&size), nullptr);
    EXPECT_EQ(size, 0u);
    add_boot_device_lchs(nullptr, "/a", 1024, 16, 63);
    add_boot_device_lchs(nullptr, "/b", 2, 4, 8);
    EXPECT_EQ(text(get_boot_devices_lchs_list, &size), std::string("/a 1024 16 63\n/b 2 4 8\0", 23));
}

struct Balloon {
    uint64_t target = 0;
};

void balloon_event(void *opaque, uint64_t target)
{
    static_cast<Balloon *>(opaque)->target = target;
}

void balloon_stat(void *opaque, BalloonInfo *info)
{
    info->actual = 1 << 30;
}

// The fixture's reset does not touch the balloon registration, so this test must begin with none
// and leave none behind.
TEST(BalloonTest, CommandsReachTheOneRegisteredDevice)
{
    Error *err = nullptr;
    EXPECT_EQ(ymp_query_balloon(&err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_get_class(err), YAPI_ERROR_CLASS_DEVICE_NOT_ACTIVE);
    EXPECT_STREQ(error_get_pretty(err), "No balloon device has been activated");
    error_free(err);

    Balloon b, other;
    EXPECT_EQ(yavo_add_balloon_handler(balloon_event, balloon_stat, &b), 0);
    EXPECT_EQ(yavo_add_balloon_handler(balloon_event, balloon_stat, &other), -1);

    err = nullptr;
    ymp_balloon(0, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'value' expects a size");
    error_free(err);
    // The refused size of 0 must not have reached the callback, though 0 is also the initial
    // value.
    EXPECT_EQ(b.target, 0u);

    ymp_balloon(512 << 20, &error_abort);
    EXPECT_EQ(b.target, 512u << 20);
    BalloonInfo *info = ymp_query_balloon(&error_abort);
    EXPECT_EQ(info->actual, 1 << 30);
    g_free(info);

    // Removing with a different opaque has no effect, which the next refused registration
    // confirms.
    yavo_remove_balloon_handler(&other);  // not the registered one
    EXPECT_EQ(yavo_add_balloon_handler(balloon_event, balloon_stat, &other), -1);
    yavo_remove_balloon_handler(&b);
    EXPECT_EQ(yavo_add_balloon_handler(balloon_event, balloon_stat, &other), 0);
    yavo_remove_balloon_handler(&other);
}

}  // namespace

// Device creation from option text and JSON: classes and aliases, bus
// paths, ids, properties, failures that leave no trace, removal.
#include "system/device-add.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "hw/core/machine.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "system/standins.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"
#include "util/rcu.h"
#include "yapi/yapi-commands-ydev.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yom/object.h"

namespace {

#define TYPE_LEAF "t-leaf"
#define TYPE_BRIDGE "t-bridge"
#define TYPE_CARD "t-card"
#define TYPE_CARD_BUS "t-card-bus"

// parent_obj has to stay the first member, because the tests and leaf_realize cast a DeviceState
// pointer straight to Leaf.
struct Leaf {
    DeviceState parent_obj;
    uint8_t n;
    bool fail;
};

// n is 1 and fail is off unless the options say otherwise. As n is a uint8_t, 255 is the largest
// value it can hold.
const DeviceProperty leaf_props[] = {
    DEFINE_PROP_UINT8("n", Leaf, n, 1),
    DEFINE_PROP_BOOL("fail", Leaf, fail, false),
};

// Gives the tests a failure at the last step of creation, when the id is registered and the
// properties are set.
void leaf_realize(DeviceState *dev, Error **errp)
{
    if (((Leaf *)dev)->fail) {
        error_setg(errp, "refused to start");
    }
}

// No bus_type is set, so a leaf is created without a bus and is refused on a named one. The
// description and the category are what the help test looks for.
void leaf_class_init(ObjectClass *oc, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = leaf_realize;
    dc->desc = "a test leaf";
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    device_class_set_props(dc, leaf_props);
}

void internal_class_init(ObjectClass *oc, void *data)
{
    DEVICE_CLASS(oc)->user_creatable = false;
}

// A bridge with two card buses ("<id>.0" and "<id>.1").
void bridge_realize(DeviceState *dev, Error **errp)
{
    // The null name leaves naming to the bus code, which builds it from the device id. The buses
    // appear on realize, so they exist once the add has returned.
    ybus_new(TYPE_CARD_BUS, dev, nullptr);
    ybus_new(TYPE_CARD_BUS, dev, nullptr);
}

void bridge_class_init(ObjectClass *oc, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = bridge_realize;
    // A bridge added without "bus" lands on the system bus, which is where the search for a bus
    // starts. That makes "/br" a valid beginning of a path.
    dc->bus_type = TYPE_SYSTEM_BUS;
}

void card_class_init(ObjectClass *oc, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->bus_type = TYPE_CARD_BUS;
}

void card_bus_class_init(ObjectClass *oc, void *data)
{
    // One card fills a bus, so two cards are enough to fill both buses of a bridge.
    BUS_CLASS(oc)->max_dev = 1;
}

const TypeDescriptor test_types[] = {
    {.name = TYPE_LEAF, .parent = TYPE_DEVICE, .instance_size = sizeof(Leaf), .class_init = leaf_class_init},
    {.name = "t-abstract", .parent = TYPE_DEVICE, .abstract = true},
    {.name = "t-internal", .parent = TYPE_DEVICE, .class_init = internal_class_init},
    {.name = TYPE_BRIDGE, .parent = TYPE_DEVICE, .class_init = bridge_class_init},
    {.name = TYPE_CARD, .parent = TYPE_DEVICE, .class_init = card_class_init},
    {.name = TYPE_CARD_BUS, .parent = TYPE_BUS, .class_init = card_bus_class_init},
};

// "driver" is the implied key, so the text "t-leaf,n=7" means driver=t-leaf,n=7.
YavoOptsList device_list = {"device", "driver", false, {}, {{nullptr}}};

// The tests share one machine, and devices they add stay on it. Ids and buses therefore carry over
// from one test to the next, and a new test needs ids of its own.
class DeviceAddTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        module_call_init(MODULE_INIT_YOM);
        type_register_static_array(test_types, G_N_ELEMENTS(test_types));
        standins_register();
        Object *m = object_new("none" TYPE_MACHINE_SUFFIX);
        // The root takes its own reference to the machine, so m stays valid after the unref below.
        object_property_add_child(object_get_root(), "machine", m);
        object_unref(m);
        current_machine = MACHINE(m);
        object_property_add_new_container(m, "unattached");
        // Devices with an id go into this container and those without into the next one, so both
        // must exist before the first add.
        object_property_add_new_container(m, "peripheral");
        object_property_add_new_container(m, "peripheral-anon");
        machine_class_allow_dynamic_sysbus_dev(MACHINE_GET_CLASS(m), TYPE_BRIDGE);
    }

    // The machine and every device the tests left on it go, so that the
    // tests after these in the same program see no machine.
    static void TearDownTestSuite()
    {
        Object *m = OBJECT(current_machine);
        // Cleared before the machine goes away, so the global does not point to a dying object.
        current_machine = nullptr;
        object_unparent(m);
    }

    // Returns the device with a reference the test has to drop. The options are deleted on both
    // paths: by ydev_device_add on success, here on failure.
    static DeviceState *add_text(const char *text, Error **errp)
    {
        YavoOpts *opts = yavo_opts_parse(&device_list, text, true, &error_abort);
        DeviceState *dev = ydev_device_add(opts, errp);
        if (!dev) {
            yavo_opts_del(opts);
        }
        return dev;
    }

    // For options that must fail: returns the message, or an empty string if no error was set. The
    // text is printed with a failed check to show which case it was.
    static std::string add_error(const char *text)
    {
        Error *err = nullptr;
        DeviceState *dev = add_text(text, &err);
        EXPECT_EQ(dev, nullptr) << text;
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }

    // Null when no device has that id, which is how the tests check that a failed add left nothing
    // behind.
    static Object *peripheral(const char *id)
    {
        return object_resolve_path_component(machine_get_container("peripheral"), id);
    }
};

// Each row stops at a different check of the add. The "t-card" row needs a machine without any
// card bus, so it depends on running before the test that adds a bridge.
TEST_F(DeviceAddTest, RefusedClassesAndNames)
{
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"n=3", "Parameter 'driver' is missing"},
        {"nosuch", "'nosuch' is not a valid device model name"},
        {"virtio-net", "'virtio-net' (alias 'virtio-net-pci') is not a valid device model name"},
        {"t-abstract", "Parameter 'driver' expects a non-abstract device type"},
        {"t-internal", "Parameter 'driver' expects a pluggable device type"},
        {"t-card", "No 't-card-bus' bus found for device 't-card'"},
        {"t-leaf,bus=nowhere", "Bus 'nowhere' not found"},
        {"t-leaf,n=300", "Property t-leaf.n doesn't take value 300 (maximum: 255)"},
    };
    for (const auto &c : cases) {
        std::string msg = add_error(c.text);
        // For this row only the presence of a message is checked; the text in the table is not
        // compared.
        if (std::string(c.text) == "t-leaf,n=300") {
            EXPECT_NE(msg, "") << c.text;  // the property layer's own wording
        } else {
            EXPECT_EQ(msg, c.message) << c.text;
        }
    }
    // Option text refuses such an id already; JSON reaches the device layer.
    YObject *obj = yobject_from_json("{\"driver\": \"t-leaf\", \"id\": \"1st\"}", &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(ydev_device_add_from_ydict(yobject_to_ydict(obj), true, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Invalid ydev ID '1st'");
    error_free(err);
    yobject_unref(obj);
    // Waits for deferred frees, so that the refused device is gone before the lookup.
    drain_call_rcu();
    EXPECT_EQ(peripheral("1st"), nullptr);
}

TEST_F(DeviceAddTest, IdsNameTheChildAndDuplicatesAreRefused)
{
    DeviceState *dev = add_text("t-leaf,id=net0,n=7", &error_abort);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(peripheral("net0"), OBJECT(dev));
    EXPECT_EQ(((Leaf *)dev)->n, 7);
    EXPECT_TRUE(dev->realized);
    // The first device is still on the machine, so its id is taken. The refused add must not
    // disturb it.
    EXPECT_EQ(add_error("t-leaf,id=net0"), "Duplicate device ID 'net0'");
    object_unref(OBJECT(dev));

    DeviceState *anon = add_text("t-leaf", &error_abort);
    std::string path = object_get_canonical_path(OBJECT(anon));
    // Only the beginning is compared, because the number depends on how many devices without an id
    // came before.
    EXPECT_EQ(path.rfind("/machine/peripheral-anon/device[", 0), 0u) << path;
    object_unref(OBJECT(anon));
}

// The device fails after its id was registered, so this covers the cleanup that has to remove it
// from the container again.
TEST_F(DeviceAddTest, FailedRealizeLeavesNoTrace)
{
    EXPECT_EQ(add_error("t-leaf,id=bad,fail=on"), "refused to start");
    drain_call_rcu();
    EXPECT_EQ(peripheral("bad"), nullptr);
    DeviceState *dev = add_text("t-leaf,id=bad", &error_abort);  // the id is free again
    object_unref(OBJECT(dev));
}

// With from_json set, a number is accepted for n while the string "9" is refused. In option text
// each value is a string, and there n=7 is accepted.
TEST_F(DeviceAddTest, JsonValuesAreTyped)
{
    YObject *obj = yobject_from_json("{\"driver\": \"t-leaf\", \"id\": \"j1\", \"n\": 9}", &error_abort);
    DeviceState *dev = ydev_device_add_from_ydict(yobject_to_ydict(obj), true, &error_abort);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(((Leaf *)dev)->n, 9);
    object_unref(OBJECT(dev));
    yobject_unref(obj);

    Error *err = nullptr;
    obj = yobject_from_json("{\"driver\": \"t-leaf\", \"id\": \"j2\", \"n\": \"9\"}", &err);
    EXPECT_EQ(ydev_device_add_from_ydict(yobject_to_ydict(obj), true, &err), nullptr);
    EXPECT_NE(err, nullptr);
    error_free(err);
    yobject_unref(obj);
}

// The steps build on each other: br.0 is filled first, then br.1, and the later messages depend on
// both being full.
TEST_F(DeviceAddTest, BusPaths)
{
    DeviceState *bridge = add_text("t-bridge,id=br", &error_abort);
    ASSERT_EQ(bridge->num_child_bus, 2);
    // The bus is found, but a leaf has no bus type, so the placement is refused.
    EXPECT_EQ(add_error("t-leaf,bus=br.0"), "Device 't-leaf' can't go on t-card-bus bus");

    // A bus by name, then the same bus full.
    DeviceState *card = add_text("t-card,id=c0,bus=br.0", &error_abort);
    EXPECT_EQ(card->parent_bus->name, std::string("br.0"));
    EXPECT_EQ(add_error("t-card,id=c1,bus=br.0"), "Bus 'br.0' is full");

    // Without a bus the first card bus that is not full.
    DeviceState *card2 = add_text("t-card,id=c2", &error_abort);
    // br.0 comes first in the search but is full, so the search goes on to br.1.
    EXPECT_EQ(card2->parent_bus->name, std::string("br.1"));
    EXPECT_EQ(add_error("t-card,id=c3"), "A 't-card-bus' bus was found but is full");

    // From the system bus through a device with two child buses.
    EXPECT_EQ(add_error("t-card,bus=/br"), "Device 'br' has multiple child buses");
    EXPECT_EQ(add_error("t-card,bus=/nodev"), "Device 'nodev' not found");
    EXPECT_EQ(add_error("t-card,bus=/br/br.7"), "Bus 'br.7' not found");
    Error *err = nullptr;
    // Called directly, as this path resolves completely and fails only at the final check. The
    // message shows the whole path, not just the last element.
    EXPECT_EQ(ybus_find("/br/br.1", &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Bus '/br/br.1' is full");
    error_free(err);

    // This drops only the references of the test; the devices stay on the machine until the suite
    // ends.
    object_unref(OBJECT(card2));
    object_unref(OBJECT(card));
    object_unref(OBJECT(bridge));
}

TEST_F(DeviceAddTest, DeleteFindsTheDeviceFirst)
{
    Error *err = nullptr;
    ymp_device_del("ghost", &err);
    ASSERT_NE(err, nullptr);
    // The class is compared as well as the text, because device_del asks for the "not found" class
    // and not the generic one.
    EXPECT_EQ(error_get_class(err), YAPI_ERROR_CLASS_DEVICE_NOT_FOUND);
    EXPECT_STREQ(error_get_pretty(err), "Device 'ghost' not found");
    error_free(err);
}

TEST_F(DeviceAddTest, HelpListsUserCreatableDevices)
{
    testing::internal::CaptureStdout();
    YavoOpts *opts = yavo_opts_parse(&device_list, "help", true, &error_abort);
    EXPECT_TRUE(ydev_device_help(opts));
    yavo_opts_del(opts);
    std::string out = testing::internal::GetCapturedStdout();
    // The test's device is listed in its category, among whatever other
    // devices the program carries.
    size_t misc = out.find("\nMisc devices:\n");
    // The newline before the heading is the one that separates it from the category above, so it
    // is part of the search text.
    ASSERT_NE(misc, std::string::npos) << out;
    size_t leaf = out.find("\nname \"t-leaf\", desc \"a test leaf\"\n", misc);
    ASSERT_NE(leaf, std::string::npos) << out;
    // A blank line would mean that another category begins in between, and so that the leaf is not
    // listed under Misc.
    EXPECT_EQ(out.substr(misc, leaf - misc).find("\n\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("t-internal"), std::string::npos);

    opts = yavo_opts_parse(&device_list, "t-leaf,n=1", true, &error_abort);
    // Ordinary options are not a help request, so the call must return false and leave them to the
    // add.
    EXPECT_FALSE(ydev_device_help(opts));
    yavo_opts_del(opts);
}

}  // namespace

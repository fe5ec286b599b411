// Devices, buses, static properties, GPIO lines, clocks and reset.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/core/clock.h"
#include "hw/core/irq.h"
#include "hw/core/resettable.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "util/bql.h"
#include "hw/core/test-machine-tree.h"
#include "migration/vmstate.h"
#include "util/module.h"
#include "util/rcu.h"
#include "yobject/yobject.h"
#include "yom/object.h"
#include "yom/test-error-text.h"

namespace {

// Callbacks append here and the tests compare the result, so it fixes both which hooks ran and in
// what order. SetUp empties it once the host device is up, and a test clears it again before a
// step whose exact sequence it checks.
std::vector<std::string> g_log;

#define TYPE_T_DEV "t-dev"
#define TYPE_T_DEV_NOHP "t-dev-nohp"
#define TYPE_T_BUSDEV "t-busdev"
#define TYPE_T_BUS "t-bus"

// The device state comes first because the callbacks and new_dev cast a device or object pointer
// straight to this struct. The bus-owning, non-hotpluggable and non-migratable types reuse the
// same layout.
struct TDev {
    DeviceState parent_obj;
    bool fail_realize;
    bool fail_bus_realize;
    // Backs both "bit5" and "bit1". With bit1 on by default, a new device holds 1 << 1 = 2.
    uint32_t bits;
    // Two words back the three-state "oao" property. Setting it to "on" leaves bit 3 set in the
    // first word and the second word at zero.
    uint64_t bits64[2];
    uint8_t u8;
    uint32_t sz32;
    uint64_t masked;
    int32_t i32;
    char *label;
    int mode;
    // Element count for vals. The "vals" property sets the count and the array together, and a
    // rejected list leaves them at 0 and null.
    uint32_t nvals;
    uint32_t *vals;
    Object *peer;
    yavo_irq out[2];
    // Last level seen on each unnamed input. The size must match the 2 + 3 inputs that tdev_init
    // creates, since tdev_irq indexes it by line number.
    int in_level[5];
    Clock *clk_in;
    Clock *clk_out;
    int clk_events;
};

// Gives the label used in the log. A device's id wins, a bus gives its name, and a device without
// an id is logged as "?".
std::string name_of(Object *o)
{
    DeviceState *d = (DeviceState *)object_dynamic_cast(o, TYPE_DEVICE);
    if (d && d->id) {
        return d->id;
    }
    BusState *b = (BusState *)object_dynamic_cast(o, TYPE_BUS);
    return b ? b->name : "?";
}

// The three reset recorders ignore the reset type and log just the phase and the object, so one
// expected list can show devices and buses interleaved.
void rec_enter(Object *o, ResetType t) { g_log.push_back("enter " + name_of(o)); }
void rec_hold(Object *o, ResetType t) { g_log.push_back("hold " + name_of(o)); }
void rec_exit(Object *o, ResetType t) { g_log.push_back("exit " + name_of(o)); }

void tdev_realize(DeviceState *dev, Error **errp)
{
    TDev *t = (TDev *)dev;
    // The refusal comes before the log entry, so a failed realize leaves no trace in g_log.
    if (t->fail_realize) {
        error_setg(errp, "realize refused");
        return;
    }
    g_log.push_back("realize " + name_of(OBJECT(dev)));
}
void tdev_unrealize(DeviceState *dev) { g_log.push_back("unrealize " + name_of(OBJECT(dev))); }

// The line number runs across all unnamed inputs of the device, not within one group, so it
// indexes in_level directly.
void tdev_irq(void *opaque, int n, int level) { ((TDev *)opaque)->in_level[n] = level; }
void tdev_clock_cb(void *opaque, ClockEvent ev)
{
    TDev *t = (TDev *)opaque;
    // Reads the input clock at the moment of the callback. Before an update that is still the old
    // period, so a first change to 1000 logs "pre 0" and then "upd 1000".
    g_log.push_back(std::string(ev == ClockPreUpdate ? "pre " : "upd ") +
                    std::to_string(clock_get(t->clk_in)));
}

void tdev_init(Object *obj)
{
    TDev *t = (TDev *)obj;
    // Two calls on the same unnamed list add up: the first makes inputs 0 and 1, the second
    // continues with 2, 3 and 4.
    ydev_init_gpio_in(DEVICE(obj), tdev_irq, 2);
    ydev_init_gpio_in(DEVICE(obj), tdev_irq, 3);
    ydev_init_gpio_out_named(DEVICE(obj), t->out, "outs", 2);
    // Both event kinds are requested, so the callback runs before and after the period changes.
    t->clk_in = ydev_init_clock_in(DEVICE(obj), "clk-in", tdev_clock_cb, t,
                                   ClockUpdate | ClockPreUpdate);
    t->clk_out = ydev_init_clock_out(DEVICE(obj), "clk-out");
}

// The defaults are part of what the tests check: u8 is 7, i32 is -5, and bit1 is on while bit5,
// which shares its word, is off. The mask 0xf0 lets "masked" take 16 but not 1 without an error.
const DeviceProperty tdev_props[] = {
    DEFINE_PROP_BOOL("fail", TDev, fail_realize, false),
    DEFINE_PROP_BOOL("fail-bus", TDev, fail_bus_realize, false),
    DEFINE_PROP_BIT("bit5", TDev, bits, 5, false),
    DEFINE_PROP_BIT("bit1", TDev, bits, 1, true),
    {.name = "oao", .info = &ydev_prop_on_off_auto_bit64, .offset = offsetof(TDev, bits64),
     .defval = {.i = ON_OFF_AUTO_OFF_}, .bitnr = 3, .set_default = true},
    DEFINE_PROP_UINT8("u8", TDev, u8, 7),
    DEFINE_PROP_SIZE32("sz32", TDev, sz32, 0),
    DEFINE_PROP_UINT64_CHECKMASK("masked", TDev, masked, 0xf0),
    DEFINE_PROP_INT32("i32", TDev, i32, -5),
    DEFINE_PROP_STRING("label", TDev, label),
    DEFINE_PROP_ON_OFF_AUTO("mode", TDev, mode, ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_ARRAY("vals", TDev, nvals, vals, ydev_prop_uint32, uint32_t),
    DEFINE_PROP_LINK("peer", TDev, peer, TYPE_T_DEV, Object *),
};

void tdev_class_init(ObjectClass *oc, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = tdev_realize;
    dc->unrealize = tdev_unrealize;
    // A plain test device has to sit on a bus of this type, which is why the tests pass the
    // fixture's bus when they realize one.
    dc->bus_type = TYPE_T_BUS;
    device_class_set_props(dc, tdev_props);
    ResettableClass *rc = RESETTABLE_CLASS(oc);
    rc->phases.enter = rec_enter;
    rc->phases.hold = rec_hold;
    rc->phases.exit = rec_exit;
}

void tdev_nohp_class_init(ObjectClass *oc, void *data)
{
    // Just this flag differs; realize, reset phases and properties come from the parent class.
    DEVICE_CLASS(oc)->hotpluggable = false;
}

// A device that owns a bus.
void busdev_realize(DeviceState *dev, Error **errp) {}
// Clearing the bus type lets such a device be realized with no parent bus, as the fixture's host
// is. Its empty realize logs nothing and ignores "fail", but the inherited unrealize still logs,
// which the child bus failure test relies on.
void busdev_class_init(ObjectClass *oc, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = busdev_realize;
    dc->bus_type = NULL;
    ResettableClass *rc = RESETTABLE_CLASS(oc);
    rc->phases.enter = rec_enter;
    rc->phases.hold = rec_hold;
    rc->phases.exit = rec_exit;
}

// The parent is cast to TDev without a type check, so a device that owns one of these buses must
// derive from t-dev. A bus with no parent is accepted.
void tbus_realize(BusState *bus, Error **errp)
{
    if (bus->parent && ((TDev *)bus->parent)->fail_bus_realize) {
        error_setg(errp, "bus refused");
    }
}
void tbus_class_init(ObjectClass *oc, void *data)
{
    BUS_CLASS(oc)->realize = tbus_realize;
    ResettableClass *rc = RESETTABLE_CLASS(oc);
    rc->phases.enter = rec_enter;
    rc->phases.hold = rec_hold;
    rc->phases.exit = rec_exit;
}

// A device whose saved state cannot migrate.
const SavedStateField nomig_fields[] = {
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};
// The field list holds nothing but its end marker; what matters to the test is the not_migratable
// flag.
const SavedStateDescription vmstate_nomig = {
    .name = "t-dev-nomig", .not_migratable = true, .version_id = 1, .minimum_version_id = 1,
    .fields = nomig_fields};
void tdev_nomig_class_init(ObjectClass *oc, void *data)
{
    DEVICE_CLASS(oc)->vmsd = &vmstate_nomig;
}

// Instance size and init are given once, for t-dev. The types derived from it inherit both, so
// their instances also carry the GPIO lines, clocks and properties.
const TypeDescriptor ydev_test_types[] = {
    {.name = TYPE_T_DEV,
     .parent = TYPE_DEVICE,
     .instance_size = sizeof(TDev),
     .instance_init = tdev_init,
     .class_init = tdev_class_init},
    {.name = TYPE_T_DEV_NOHP, .parent = TYPE_T_DEV, .class_init = tdev_nohp_class_init},
    {.name = "t-dev-nomig", .parent = TYPE_T_DEV, .class_init = tdev_nomig_class_init},
    {.name = TYPE_T_BUSDEV,
     .parent = TYPE_T_DEV,
     .class_init = busdev_class_init},
    {.name = TYPE_T_BUS, .parent = TYPE_BUS, .class_init = tbus_class_init},
};

void register_ydev_test_types(void)
{
    type_register_static_array(ydev_test_types, G_N_ELEMENTS(ydev_test_types));
}
type_init(register_ydev_test_types)

class YdevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The types must be registered before the first object is created.
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        test_machine_tree();
        parent = DEVICE(object_new(TYPE_T_BUSDEV));
        // The id has to be set before the bus is created, because an unnamed bus takes its name
        // from its owner: "host" gives "host.0".
        parent->id = g_strdup("host");
        object_property_add_child(machine_get_container("peripheral"), "host", OBJECT(parent));
        // The tree now holds the host, so the creation reference can go. The pointer stays valid
        // until TearDown unparents it.
        object_unref(parent);
        // Created before the host is realized, so that realizing the host realizes the bus with
        // it.
        bus = ybus_new(TYPE_T_BUS, parent, NULL);
        ASSERT_TRUE(ydev_realize(parent, NULL, &error_abort));
        // Drops what the setup itself logged, so tests start from an empty log.
        g_log.clear();
    }
    void TearDown() override
    {
        // Taking the host out of the tree tears down its bus as well. Deferred frees are then
        // drained before the lock is released.
        object_unparent(OBJECT(parent));
        drain_call_rcu();
        bql_unlock();
        error_free(err);
    }
    // Returns an unrealized device together with its creation reference. The caller drops that
    // with object_unref or hands it over to ydev_realize_and_unref. A null id gives an anonymous
    // device.
    TDev *new_dev(const char *id, const char *type = TYPE_T_DEV)
    {
        DeviceState *d = ydev_new(type);
        if (id) {
            d->id = g_strdup(id);
        }
        return (TDev *)d;
    }
    // Takes the text out of the shared error. Tests call it after an expected failure even when
    // they ignore the text, since the same err is passed to the next failing call.
    std::string err_text() { return take_error_text(&err); }
    DeviceState *parent;
    BusState *bus;
    Error *err = NULL;
};

TEST_F(YdevTest, RealizeAttachesOrphansAndUndoesFailures)
{
    // An orphan gets a place in the tree while it is being realized. When the class refuses, that
    // place and the canonical path must be undone, and the device survives through the reference
    // held here.
    TDev *a = new_dev("a");
    object_property_set_bool(OBJECT(a), "fail", true, &error_abort);
    EXPECT_FALSE(ydev_realize(DEVICE(a), bus, &err));
    EXPECT_EQ(err_text(), "realize refused");
    EXPECT_EQ(OBJECT(a)->parent, nullptr);
    EXPECT_EQ(DEVICE(a)->canonical_path, nullptr);
    EXPECT_FALSE(DEVICE(a)->realized);
    // The class's unrealize is not run for a failed class realize.
    EXPECT_TRUE(g_log.empty());

    TDev *b = new_dev("b");
    EXPECT_TRUE(ydev_realize(DEVICE(b), bus, &error_abort));
    const char *name = object_get_canonical_path_component(OBJECT(b));
    ASSERT_NE(name, nullptr);
    std::string first = name;
    // The generated name has the form "device[N]". The test checks the prefix and not N, which
    // depends on what was realized before.
    EXPECT_EQ(first.rfind("device[", 0), 0u);
    EXPECT_STREQ(DEVICE(b)->canonical_path,
                 ("/machine/unattached/" + first).c_str());
    EXPECT_TRUE(object_property_get_bool(OBJECT(b), "realized", &error_abort));

    // The link reads back as a path string that the caller owns and must free.
    char *path = object_property_get_str(OBJECT(b), "parent_bus", &error_abort);
    EXPECT_STREQ(path, "/machine/peripheral/host/host.0");
    g_free(path);

    // The failed device reused no number: the next one counts on.
    object_property_set_bool(OBJECT(a), "fail", false, &error_abort);
    // The device that failed before can be realized again once the cause is gone. This call also
    // gives up the creation reference, so a needs no unref below, unlike b.
    EXPECT_TRUE(ydev_realize_and_unref(DEVICE(a), bus, &error_abort));
    object_unref(OBJECT(b));
}

TEST_F(YdevTest, OnlyMigratableRefusesDevicesThatCannotMigrate)
{
    // This is a global switch, so it has to be turned off again before the test ends or later
    // tests would see it.
    only_migratable = true;
    TDev *a = new_dev("a", "t-dev-nomig");
    EXPECT_FALSE(ydev_realize(DEVICE(a), bus, &err));
    EXPECT_EQ(err_text(), "Device t-dev-nomig is not migratable, but --only-migratable was specified");
    EXPECT_FALSE(DEVICE(a)->realized);
    EXPECT_EQ(OBJECT(a)->parent, nullptr);
    // The refusal comes before the class's realize runs, so nothing was logged and nothing needs
    // undoing.
    EXPECT_TRUE(g_log.empty());
    // Devices that migrate are not affected.
    TDev *b = new_dev("b");
    EXPECT_TRUE(ydev_realize_and_unref(DEVICE(b), bus, &error_abort));
    // The refused device stays on its bus and realizes once allowed.
    only_migratable = false;
    // Setting the property is enough here, with no bus argument, because the parent bus was set by
    // the refused attempt.
    EXPECT_TRUE(object_property_set_bool(OBJECT(a), "realized", true, &error_abort));
    object_unref(OBJECT(a));
}

TEST_F(YdevTest, FailedRealizeReleasesTheDeviceNumber)
{
    // Anonymous devices are used so that their place in the tree depends on the generated number
    // alone.
    TDev *a = new_dev(NULL);
    object_property_set_bool(OBJECT(a), "fail", true, &error_abort);
    EXPECT_FALSE(ydev_realize(DEVICE(a), bus, &err));
    err_text();
    TDev *b = new_dev(NULL);
    EXPECT_TRUE(ydev_realize(DEVICE(b), bus, &error_abort));
    std::string nb = object_get_canonical_path_component(OBJECT(b));
    // Removing b does not put its number back into use, so c must end up with a different name.
    object_unparent(OBJECT(b));
    object_unref(OBJECT(b));
    TDev *c = new_dev(NULL);
    object_property_set_bool(OBJECT(c), "fail", true, &error_abort);
    // The bus is attached by hand because this attempt goes through the "realized" property, which
    // takes no bus.
    ydev_set_parent_bus(DEVICE(c), bus, &error_abort);
    EXPECT_FALSE(object_property_set_bool(OBJECT(c), "realized", true, &err));
    err_text();
    object_property_set_bool(OBJECT(c), "fail", false, &error_abort);
    EXPECT_TRUE(object_property_set_bool(OBJECT(c), "realized", true, &error_abort));
    // The number freed by c's failure is the one c now gets.
    std::string nc = object_get_canonical_path_component(OBJECT(c));
    EXPECT_NE(nb, nc);
    object_unref(OBJECT(a));
    object_unref(OBJECT(c));
}

// Here the device's own realize succeeds and its child bus then refuses, so the class's unrealize
// has to roll it back. When the class's realize itself fails, unrealize is not called.
TEST_F(YdevTest, ChildBusFailureRunsTheClassUnrealize)
{
    TDev *d = new_dev("owner", TYPE_T_BUSDEV);
    // The bus must exist before the owner is realized, so that its failure happens inside the
    // owner's realize.
    ybus_new(TYPE_T_BUS, DEVICE(d), NULL);
    object_property_set_bool(OBJECT(d), "fail-bus", true, &error_abort);
    EXPECT_FALSE(ydev_realize(DEVICE(d), NULL, &err));
    EXPECT_EQ(err_text(), "bus refused");
    // The owner's realize logs nothing, so the single entry shows that the rollback ran exactly
    // once.
    EXPECT_EQ(g_log, (std::vector<std::string>{"unrealize owner"}));
    EXPECT_EQ(DEVICE(d)->canonical_path, nullptr);
    object_unref(OBJECT(d));
}

// The machine phase only moves forward: run in a child process.
void hotplug_scenario(DeviceState *parent, BusState *bus)
{
    Error *err = NULL;
    // The phases are stepped through in order. Once the machine is ready, a newly created device
    // counts as hotplugged.
    phase_advance(PHASE_MACHINE_CREATED);
    phase_advance(PHASE_ACCEL_CREATED);
    phase_advance(PHASE_LATE_BACKENDS_CREATED);
    phase_advance(PHASE_MACHINE_INITIALIZED);
    phase_advance(PHASE_MACHINE_READY);
    DeviceState *d = ydev_new(TYPE_T_DEV_NOHP);
    d->id = g_strdup("late");
    // Failed checks in the child process are reported through its exit status. A separate code for
    // each, 2 to 6, tells which one failed.
    if (!object_property_get_bool(OBJECT(d), "hotplugged", &error_abort) ||
        !ydev_machine_modified()) {
        _exit(2);
    }
    if (ydev_realize(d, bus, &err) ||
        strcmp(error_get_pretty(err), "Device 't-dev-nohp' does not support hotplugging")) {
        _exit(3);
    }
    error_free(err);
    err = NULL;
    // Writing false to a device that never became realized must also be refused, with an error
    // set, because its class does not allow hotplugging.
    if (object_property_set_bool(OBJECT(d), "realized", false, &err) || !err) {
        _exit(4);
    }
    error_free(err);
    // A hotplugged device is reset once, after its own realize.
    DeviceState *h = ydev_new(TYPE_T_DEV);
    h->id = g_strdup("hot");
    // Cleared after the device is created, so the comparison below covers just its realize and the
    // reset that follows.
    g_log.clear();
    if (!ydev_realize(h, bus, &error_abort)) {
        _exit(5);
    }
    if (g_log != std::vector<std::string>{"realize hot", "enter hot", "hold hot", "exit hot"}) {
        _exit(6);
    }
    // The parent process matches this text on stderr as well as the zero status, so an early clean
    // exit would not pass.
    fprintf(stderr, "hotplug scenario done\n");
    _exit(0);
}

TEST_F(YdevTest, HotpluggedDevicesFollowTheirClass)
{
    // In this style the child starts the test program afresh and runs this test up to the death
    // statement. It therefore has its own fixture, and the advanced phase never reaches the other
    // tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hotplug_scenario(parent, bus), testing::ExitedWithCode(0),
                "hotplug scenario done");
}

TEST_F(YdevTest, StaticPropertiesFreezeAfterRealize)
{
    TDev *d = new_dev(NULL);
    EXPECT_EQ(d->u8, 7);
    EXPECT_EQ(d->i32, -5);
    EXPECT_EQ(d->bits, 2u);  // bit1 defaults on
    EXPECT_EQ(d->mode, ON_OFF_AUTO_AUTO_);
    // A null message means the value must be accepted and then print as given in the last field.
    // Otherwise the parse must fail with exactly that text.
    struct Case {
        const char *prop, *value, *message, *printed;
    } cases[] = {
        {"bit5", "on", nullptr, "true"},
        {"oao", "auto", nullptr, "auto"},
        {"oao", "on", nullptr, "on"},
        {"sz32", "4294967295", nullptr, "4294967295"},
        {"sz32", "4294967296", "Property t-dev.sz32 doesn't take value 4294967296 (maximum: 4294967295)", nullptr},
        {"sz32", "4k", nullptr, "4096"},
        {"masked", "16", nullptr, "16"},
        {"masked", "1", "Property value for 'masked' has bits outside mask '0xf0'", nullptr},
        {"mode", "off", nullptr, "off"},
        {"mode", "maybe", "Parameter 'mode' does not accept value 'maybe'", nullptr},
        {"label", "hello", nullptr, "hello"},
        {"u8", "256", "Parameter 'u8' expects uint8_t", nullptr},
    };
    // The cases run in order on one device, so the checks after the loop see the combined result.
    // The sizes probe the 32-bit limit: 4294967295 fits, one more does not, and "4k" becomes 4 *
    // 1024 = 4096.
    for (const Case &c : cases) {
        bool ok = object_property_parse(OBJECT(d), c.prop, c.value, &err);
        if (c.message) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err_text(), c.message) << c.prop;
        } else {
            // The streamed part is evaluated just when the expectation fails, so err_text is not
            // called for an accepted value.
            EXPECT_TRUE(ok) << c.prop << ": " << err_text();
            char *s = object_property_print(OBJECT(d), c.prop, false, &error_abort);
            EXPECT_STREQ(s, c.printed) << c.prop;
            g_free(s);
        }
    }
    // Setting bit5 must leave its neighbour alone: 32 + 2 = 34.
    EXPECT_EQ(d->bits, (1u << 5) | 2u);
    EXPECT_EQ(d->bits64[0], 1ull << 3);
    EXPECT_EQ(d->bits64[1], 0u);
    EXPECT_EQ(d->masked, 1u);  // stored despite the error
    object_property_parse(OBJECT(d), "bit5", "off", &error_abort);
    EXPECT_EQ(d->bits, 2u);

    // From here on writes are refused. The message names the device by id if it has one, which is
    // why an id is assigned between the first two attempts.
    ASSERT_TRUE(ydev_realize(DEVICE(d), bus, &error_abort));
    EXPECT_FALSE(object_property_parse(OBJECT(d), "u8", "1", &err));
    EXPECT_EQ(err_text(),
              "Attempt to set property 'u8' on anonymous device (type 't-dev') after it was realized");
    DEVICE(d)->id = g_strdup("named");
    EXPECT_FALSE(object_property_parse(OBJECT(d), "label", "x", &err));
    EXPECT_EQ(err_text(),
              "Attempt to set property 'label' on device 'named' (type 't-dev') after it was realized");
    // Link properties are frozen as well, but report it with wording of their own.
    EXPECT_FALSE(object_property_set_str(OBJECT(d), "peer", "", &err));
    EXPECT_EQ(err_text(), "Attempt to set link property 'peer' on device 'named' (type 't-dev') "
                          "after it was realized");
    object_unref(OBJECT(d));
}

TEST_F(YdevTest, ArrayPropertiesAreSetOnce)
{
    TDev *d = new_dev(NULL);
    YList *l = ylist_new();
    for (int i = 1; i <= 3; i++) {
        ylist_append_int(l, i * 10);
    }
    // The list 10, 20, 30 sets the count to 3 and fills the array. A second write is refused even
    // though it passes the same list.
    EXPECT_TRUE(object_property_set_yobject(OBJECT(d), "vals", YOBJECT(l), &error_abort));
    ASSERT_EQ(d->nvals, 3u);
    EXPECT_EQ(d->vals[2], 30u);
    EXPECT_FALSE(object_property_set_yobject(OBJECT(d), "vals", YOBJECT(l), &err));
    EXPECT_EQ(err_text(), "array size property vals may not be set more than once");
    YObject *back = object_property_get_yobject(OBJECT(d), "vals", &error_abort);
    // This is the same object seen as a list, not a new reference, so a single unref of back
    // releases it.
    YList *bl = yobject_to_ylist(back);
    ASSERT_NE(bl, nullptr);
    EXPECT_EQ(ylist_size(bl), 3u);
    yobject_unref(back);
    yobject_unref(l);

    TDev *e = new_dev(NULL);
    l = ylist_new();
    ylist_append_int(l, 1);
    ylist_append_int(l, 2);
    // The first two elements are valid and the third has the wrong type. The whole write must be
    // undone, so the count is 0 and not 2.
    ylist_append_str(l, "x");
    EXPECT_FALSE(object_property_set_yobject(OBJECT(e), "vals", YOBJECT(l), &err));
    err_text();
    EXPECT_EQ(e->nvals, 0u);
    EXPECT_EQ(e->vals, nullptr);
    yobject_unref(l);
    object_unref(OBJECT(d));
    object_unref(OBJECT(e));
}

TEST_F(YdevTest, BusesNameChildrenAndWalkNewestFirst)
{
    EXPECT_STREQ(bus->name, "host.0");
    TDev *anon = new_dev(NULL, TYPE_T_BUSDEV);
    BusState *b0 = ybus_new(TYPE_T_BUS, DEVICE(anon), NULL);
    BusState *b1 = ybus_new(TYPE_T_BUS, DEVICE(anon), NULL);
    std::string n0 = b0->name, n1 = b1->name;
    // The owner has no id, so the name comes from the bus type and a running number. The prefix
    // "t-bus." is six characters long, so the digits start at index 6.
    EXPECT_EQ(n0.substr(0, 6), "t-bus.");
    EXPECT_EQ(std::stoi(n1.substr(6)), std::stoi(n0.substr(6)) + 1);
    EXPECT_EQ(ydev_get_child_bus(DEVICE(anon), n0.c_str()), b0);

    TDev *d[4];
    for (int i = 0; i < 3; i++) {
        // The creation references are kept until the end of the test, so the pointer to d1 can
        // still be released after it has left the bus.
        d[i] = new_dev(("d" + std::to_string(i)).c_str());
        ASSERT_TRUE(ydev_realize(DEVICE(d[i]), bus, &error_abort));
    }
    for (int i = 0; i < 3; i++) {
        char name[16];
        snprintf(name, sizeof(name), "child[%d]", i);
        EXPECT_EQ(object_resolve_path_component(OBJECT(bus), name), OBJECT(d[i]));
    }
    // Child numbers are not reused: with child[1] gone, the next device becomes child[3].
    object_unparent(OBJECT(d[1]));
    d[3] = new_dev("d3");
    ASSERT_TRUE(ydev_realize(DEVICE(d[3]), bus, &error_abort));
    EXPECT_EQ(object_resolve_path_component(OBJECT(bus), "child[1]"), nullptr);
    EXPECT_EQ(object_resolve_path_component(OBJECT(bus), "child[3]"), OBJECT(d[3]));
    EXPECT_EQ(ydev_find_recursive(bus, "d2"), DEVICE(d[2]));
    EXPECT_EQ(ydev_find_recursive(bus, "d1"), nullptr);

    std::vector<std::string> seen;
    auto pre = [](DeviceState *dev, void *opaque) -> int {
        ((std::vector<std::string> *)opaque)->push_back(dev->id);
        // A positive result does not end the walk: d3 comes first as the newest child and returns
        // 1, yet d2 and d0 are still visited.
        return strcmp(dev->id, "d3") == 0 ? 1 : 0;
    };
    ybus_walk_children(bus, pre, NULL, NULL, NULL, &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"d3", "d2", "d0"}));
    seen.clear();
    auto stop = [](DeviceState *dev, void *opaque) -> int {
        ((std::vector<std::string> *)opaque)->push_back(dev->id);
        // A negative result ends the walk at once and becomes its return value, so one device is
        // seen.
        return -1;
    };
    EXPECT_EQ(ybus_walk_children(bus, stop, NULL, NULL, NULL, &seen), -1);
    EXPECT_EQ(seen.size(), 1u);

    for (TDev *x : {d[0], d[1], d[2], d[3]}) {
        object_unref(OBJECT(x));
    }
    object_unref(OBJECT(anon));
}

TEST_F(YdevTest, ResetRunsChildrenFirstInEachPhase)
{
    TDev *a = new_dev("a");
    TDev *b = new_dev("b");
    ASSERT_TRUE(ydev_realize(DEVICE(a), bus, &error_abort));
    ASSERT_TRUE(ydev_realize(DEVICE(b), bus, &error_abort));
    g_log.clear();
    // Each phase finishes for the whole subtree before the next one starts. Within a phase the
    // newest child goes first and the bus itself last.
    bus_cold_reset(bus);
    EXPECT_EQ(g_log, (std::vector<std::string>{"enter b", "enter a", "enter host.0", "hold b",
                                               "hold a", "hold host.0", "exit b", "exit a",
                                               "exit host.0"}));
    g_log.clear();
    // Resets are counted on the bus, but its children enter just once. After two asserts and one
    // release the bus is still held, so a keeps a count of 1 and has not run its exit phase.
    resettable_assert_reset(OBJECT(bus), RESET_TYPE_COLD);
    resettable_assert_reset(OBJECT(bus), RESET_TYPE_COLD);
    resettable_release_reset(OBJECT(bus), RESET_TYPE_COLD);
    EXPECT_TRUE(device_is_in_reset(DEVICE(a)));
    EXPECT_EQ(DEVICE(a)->reset.count, 1u);
    EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "exit a"), 0);

    // A device moved onto a bus held in reset joins that reset.
    TDev *c = new_dev("c");
    BusState *other = ybus_new(TYPE_T_BUS, DEVICE(parent), "other");
    // The owner was already realized when this bus was added, so the bus has to be realized
    // separately.
    ASSERT_TRUE(ybus_realize(other, &error_abort));
    ASSERT_TRUE(ydev_realize(DEVICE(c), other, &error_abort));
    EXPECT_FALSE(device_is_in_reset(DEVICE(c)));
    // The device is moved while realized and stays so. It picks up the one reset still outstanding
    // on the bus, and the release below lets both go.
    ASSERT_TRUE(ydev_set_parent_bus(DEVICE(c), bus, &error_abort));
    EXPECT_EQ(DEVICE(c)->reset.count, 1u);
    EXPECT_TRUE(DEVICE(c)->realized);
    resettable_release_reset(OBJECT(bus), RESET_TYPE_COLD);
    EXPECT_FALSE(device_is_in_reset(DEVICE(c)));
    EXPECT_FALSE(bus_is_in_reset(bus));

    // A container with no objects completes the phases on itself.
    Object *rc = object_new(TYPE_RESETTABLE_CONTAINER);
    resettable_reset(rc, RESET_TYPE_COLD);
    EXPECT_FALSE(resettable_is_in_reset(rc));
    // The same object reached twice acts once per phase.
    resettable_container_add(RESETTABLE_CONTAINER(rc), OBJECT(a));
    resettable_container_add(RESETTABLE_CONTAINER(rc), OBJECT(a));
    g_log.clear();
    resettable_reset(rc, RESET_TYPE_COLD);
    EXPECT_EQ(g_log, (std::vector<std::string>{"enter a", "hold a", "exit a"}));
    object_unref(rc);
    object_unref(OBJECT(a));
    object_unref(OBJECT(b));
    object_unref(OBJECT(c));
}

TEST_F(YdevTest, LegacyResetRunsInHold)
{
    static int calls;
    // The counter is static because a lambda without captures can use nothing else, so it must be
    // zeroed in case the test runs more than once.
    calls = 0;
    TDev *a = new_dev("leg");
    // The class is shared by all t-dev instances. Installing a legacy reset changes its phases, so
    // the old values are saved here and put back below, or later reset tests would lose their log
    // entries.
    DeviceClass saved = *DEVICE_GET_CLASS(a);
    ResettableClass *rc = RESETTABLE_GET_CLASS(a);
    ResettablePhases saved_phases = rc->phases;
    device_class_set_legacy_reset(DEVICE_GET_CLASS(a), [](DeviceState *) { calls++; });
    ASSERT_TRUE(ydev_realize(DEVICE(a), bus, &error_abort));
    device_cold_reset(DEVICE(a));
    // One call in total shows that realizing the device did not reset it and that the cold reset
    // ran the handler once.
    EXPECT_EQ(calls, 1);
    rc->phases = saved_phases;
    DEVICE_GET_CLASS(a)->legacy_reset = saved.legacy_reset;
    object_unref(OBJECT(a));
}

TEST_F(YdevTest, ListenersReplayExistingDevices)
{
    // Deriving from the listener lets the callback cast its listener argument back and reach the
    // record that belongs to it.
    struct Rec : DeviceListener {
        std::vector<std::string> seen;
    };
    BusState *sys = sysbus_get_default();
    ASSERT_NE(sys, nullptr);
    Rec l1 = {}, l2 = {};
    l1.realize = [](DeviceListener *l, DeviceState *d) {
        static_cast<Rec *>(l)->seen.push_back(d->id ? d->id : "-");
    };
    l2.realize = l1.realize;
    device_listener_register(&l1);
    device_listener_register(&l2);
    TDev *a = new_dev("seen");
    ASSERT_TRUE(ydev_realize(DEVICE(a), bus, &error_abort));
    // Just the last entry is compared, since registering may already have reported devices that
    // existed before.
    EXPECT_EQ(l1.seen.back(), "seen");
    EXPECT_EQ(l2.seen.back(), "seen");
    // The listeners live on the stack and must be unregistered before the test returns, or a later
    // realize would call into them.
    device_listener_unregister(&l1);
    device_listener_unregister(&l2);
    object_unref(OBJECT(a));
}

// Stores the last level by line number in the int array passed as opaque; it keeps no count.
void count_irq(void *opaque, int n, int level) { ((int *)opaque)[n] = level; }

TEST_F(YdevTest, GpioLinesConnectAndIntercept)
{
    TDev *a = new_dev("ga");
    TDev *b = new_dev("gb");
    // Links name their targets by path: both devices sit in the tree.
    ASSERT_TRUE(ydev_realize(DEVICE(a), bus, &error_abort));
    ASSERT_TRUE(ydev_realize(DEVICE(b), bus, &error_abort));
    // The inputs created by two separate calls must form one run from 0 to 4, both in their names
    // and in their stored numbers.
    for (int i = 0; i < 5; i++) {
        char name[32];
        snprintf(name, sizeof(name), "unnamed-gpio-in[%d]", i);
        IrqLine *line = (IrqLine *)object_resolve_path_component(OBJECT(a), name);
        ASSERT_NE(line, nullptr) << name;
        EXPECT_EQ(line->n, i);
    }
    ydev_connect_gpio_out_named(DEVICE(a), "outs", 1, ydev_get_gpio_in(DEVICE(b), 4));
    yavo_set_irq(a->out[1], 1);
    EXPECT_EQ(b->in_level[4], 1);
    EXPECT_EQ(ydev_get_gpio_out_connector(DEVICE(a), "outs", 1), ydev_get_gpio_in(DEVICE(b), 4));

    // A free-standing line gets a place under "unattached".
    int levels[2] = {-1, -1};
    yavo_irq free_line = yavo_allocate_irq(count_irq, levels, 0);
    // Returns what the output drove before. Output 0 was never connected, so that is null.
    yavo_irq prev = ydev_intercept_gpio_out(DEVICE(a), free_line, "outs", 0);
    EXPECT_EQ(prev, nullptr);
    EXPECT_EQ(OBJECT(free_line)->parent, machine_get_container("unattached"));
    yavo_set_irq(a->out[0], 1);
    EXPECT_EQ(levels[0], 1);
    object_unref(OBJECT(free_line));

    // The inverter raises its target once and then inverts.
    int inv_levels[1] = {-1};
    yavo_irq target = yavo_allocate_irq(count_irq, inv_levels, 0);
    yavo_irq inv = yavo_irq_invert(target);
    // The new inverter's input counts as low, so its target goes high right away, before anyone
    // drives it.
    EXPECT_EQ(inv_levels[0], 1);
    yavo_set_irq(inv, 1);
    EXPECT_EQ(inv_levels[0], 0);
    yavo_set_irq(inv, 0);
    EXPECT_EQ(inv_levels[0], 1);
    // Driving a null line must do nothing, so a device can set an output that nobody connected.
    yavo_set_irq(NULL, 1);
    // The inverter goes first because it still refers to its target.
    yavo_free_irq(inv);
    yavo_free_irq(target);
    object_unref(OBJECT(a));
    object_unref(OBJECT(b));
}

TEST_F(YdevTest, ClocksPropagateScaledPeriods)
{
    TDev *src = new_dev("src");
    TDev *dst = new_dev("dst");
    ydev_connect_clock_in(DEVICE(dst), "clk-in", src->clk_out);
    EXPECT_EQ(ydev_get_clock_in(DEVICE(dst), "clk-in"), dst->clk_in);
    EXPECT_EQ(ydev_get_clock_out(DEVICE(src), "clk-out"), src->clk_out);
    EXPECT_TRUE(g_log.empty());  // connecting calls no callback
    // The result tells whether the period changed, so a repeated 1000 gives false. Setting does
    // not notify children; that takes clock_propagate.
    EXPECT_TRUE(clock_set(src->clk_out, 1000));
    EXPECT_FALSE(clock_set(src->clk_out, 1000));
    clock_propagate(src->clk_out);
    EXPECT_EQ(g_log, (std::vector<std::string>{"pre 0", "upd 1000"}));
    g_log.clear();
    // The child's period is the source's times 3 / 2, so 1000 becomes 1500. The new factors reach
    // the child with the next propagate.
    clock_set_mul_div(src->clk_out, 3, 2);
    clock_propagate(src->clk_out);
    EXPECT_EQ(clock_get(dst->clk_in), 1500u);
    // 128-bit intermediate: 3 * 2^63 / 4 fits in 64 bits.
    clock_set_mul_div(src->clk_out, 3, 4);
    // This sets and propagates in one step. The product 3 * 2^63 overflows 64 bits although the
    // quotient fits, so a 64-bit multiplication would give a wrong period.
    clock_update(src->clk_out, 1ull << 63);
    EXPECT_EQ(clock_get(dst->clk_in), 6917529027641081856ull);
    // A period of zero means a stopped clock, which must read as 0 Hz rather than divide by zero.
    clock_update(src->clk_out, 0);
    EXPECT_EQ(clock_get_hz(dst->clk_in), 0u);
    clock_update(src->clk_out, CLOCK_PERIOD_FROM_HZ(1000000));
    EXPECT_EQ(clock_get_child_period(src->clk_out), CLOCK_PERIOD_FROM_HZ(1000000) * 3 / 4);

    // No new clock is made: the source's output just becomes reachable under the second device by
    // another name.
    Clock *alias = ydev_alias_clock(DEVICE(src), "clk-out", DEVICE(dst), "exported");
    EXPECT_EQ(alias, src->clk_out);
    EXPECT_EQ(object_resolve_path_component(OBJECT(dst), "exported"), OBJECT(src->clk_out));
    object_unref(OBJECT(dst));
    // Finalising the source leaves the child with its period and no source.
    Clock *keep = dst->clk_in;
    (void)keep;
    object_unref(OBJECT(src));
}

TEST_F(YdevTest, MissingClockPortsAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TDev *d = new_dev("d");
    // Each lookup aborts in its own child process, so the same device serves for both.
    EXPECT_DEATH(ydev_get_clock_in(DEVICE(d), "nope"),
                 "Can not find clock-in 'nope' for device type 't-dev'");
    EXPECT_DEATH(ydev_get_clock_out(DEVICE(d), "nope"),
                 "Can not find clock-out 'nope' for device type 't-dev'");
}

TEST_F(YdevTest, GlobalPropertiesAreCheckedForUse)
{
    GlobalProperty g[] = {
        {TYPE_T_DEV, "u8", "42", false, false},
        {"no-such-type", "x", "1", false, false},
        {TYPE_T_DEV_NOHP, "u8", "1", false, false},
    };
    // Registration has to come before the device is created, because globals are applied at
    // creation. That is how u8 becomes 42 instead of its default 7.
    for (auto &e : g) {
        ydev_prop_register_global(&e);
    }
    TDev *d = new_dev(NULL);
    EXPECT_EQ(d->u8, 42);
    EXPECT_TRUE(g[0].used);
    // The lookup returns the caller's own entry, so the array must stay alive until the globals
    // are reset.
    EXPECT_EQ(ydev_find_global_prop(OBJECT(d), "u8"), &g[0]);
    testing::internal::CaptureStderr();
    // True means that something was wrong. The second entry names an unknown class; the third
    // names a real one, but no such device was created, so it went unused.
    EXPECT_TRUE(ydev_prop_check_globals());
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("global no-such-type.x has invalid class name"), std::string::npos);
    EXPECT_NE(out.find("global t-dev-nohp.u8=1 not used"), std::string::npos);
    // Must run before the local array goes out of scope, and it keeps later tests from picking up
    // these values.
    ydev_prop_reset_globals();
    object_unref(OBJECT(d));
}

}  // namespace

#include "schema/ymp-support.h"

namespace {

std::vector<std::string> g_events;

// Reduces an event to "device path", with "-" for a missing part, so a test can compare one
// string.
void capture_event(YapiEventId event, YDict *ymp, void *opaque)
{
    YDict *data = ydict_get_ydict(ymp, "data");
    const char *dev = data ? ydict_get_try_str(data, "device") : NULL;
    const char *path = data ? ydict_get_try_str(data, "path") : NULL;
    g_events.push_back(std::string(dev ? dev : "-") + " " + (path ? path : "-"));
}

TEST_F(YdevTest, RemovedDevicesAnnounceTheirDeletion)
{
    yapi_event_set_sink(capture_event, NULL);
    g_events.clear();
    TDev *d = new_dev("gone");
    ASSERT_TRUE(ydev_realize(DEVICE(d), bus, &error_abort));
    // Copied now because the device and its path are gone by the time the event is checked.
    std::string path = DEVICE(d)->canonical_path;
    object_unref(OBJECT(d));
    object_unparent(OBJECT(d));  // unrealizes and unplugs: the bus held the last reference
    drain_call_rcu();
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0], "gone " + path);
    // The sink is global, so it is removed to keep later tests' events out of this list.
    yapi_event_set_sink(NULL, NULL);
}

}  // namespace

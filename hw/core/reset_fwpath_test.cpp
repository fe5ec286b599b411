// The system reset list, firmware paths, run-state priorities and the
// "none" machine.
#include <glib.h>
#include <gtest/gtest.h>

#include "hw/core/fw-path.h"
#include "hw/core/machine.h"
#include "hw/core/reset.h"
#include "hw/core/sysbus.h"
#include "util/bql.h"
#include "hw/core/test-machine-tree.h"
#include "util/module.h"

namespace {

int calls_a, calls_b;
void count_a(void *opaque) { calls_a++; }
void count_b(void *opaque) { calls_b++; }

TEST(ResetListTest, RegistrationsAndSnapshotLoad)
{
    module_call_init(MODULE_INIT_YOM);
    calls_a = calls_b = 0;
    yavo_register_reset(count_a, NULL);
    yavo_register_reset(count_a, NULL);
    yavo_register_reset_nosnapshotload(count_b, NULL);
    yavo_unregister_reset(count_a, NULL);
    yavo_devices_reset(RESET_TYPE_COLD);
    EXPECT_EQ(calls_a, 1);
    EXPECT_EQ(calls_b, 1);
    yavo_devices_reset(RESET_TYPE_SNAPSHOT_LOAD);
    EXPECT_EQ(calls_a, 2);
    EXPECT_EQ(calls_b, 1);
    yavo_unregister_reset(count_a, NULL);
    yavo_unregister_reset(count_b, NULL);
    yavo_unregister_reset(count_b, NULL);  // none left: nothing happens
    yavo_devices_reset(RESET_TYPE_COLD);
    EXPECT_EQ(calls_a, 2);
}

#define TYPE_T_FWDEV "t-fwdev"
#define TYPE_T_FWBUS "t-fwbus"
#define TYPE_T_FWCHILD "t-fwchild"

void fwdev_class_init(ObjectClass *oc, void *data) { DEVICE_CLASS(oc)->fw_name = "host"; }
char *fwbus_no_path(DeviceState *dev) { return NULL; }
void fwbus_class_init(ObjectClass *oc, void *data) { BUS_CLASS(oc)->get_fw_dev_path = fwbus_no_path; }
void fwchild_class_init(ObjectClass *oc, void *data) { DEVICE_CLASS(oc)->bus_type = TYPE_T_FWBUS; }

const TypeDescriptor fw_types[] = {
    {.name = TYPE_T_FWDEV, .parent = TYPE_SYS_BUS_DEVICE, .class_init = fwdev_class_init},
    {.name = TYPE_T_FWBUS, .parent = TYPE_BUS, .class_init = fwbus_class_init},
    {.name = TYPE_T_FWCHILD, .parent = TYPE_DEVICE, .instance_size = sizeof(DeviceState),
     .class_init = fwchild_class_init},
};
void register_fw_types(void) { type_register_static_array(fw_types, 3); }
type_init(register_fw_types)

VMChangeStateEntry *record_prio(VMChangeStateHandler *cb, VMChangeStateHandler *prepare,
                                VMChangeStateHandlerWithRet *cb_ret, void *opaque, int prio)
{
    *(int *)opaque = prio;
    return NULL;
}

TEST(FwPathTest, PathsAndDepths)
{
    module_call_init(MODULE_INIT_YOM);
    bql_lock();
    test_machine_tree();
    DeviceState *host = ydev_new(TYPE_T_FWDEV);
    ASSERT_TRUE(sysbus_realize(SYS_BUS_DEVICE(host), &error_abort));
    BusState *bus = ybus_new(TYPE_T_FWBUS, host, "fwbus");
    DeviceState *child = ydev_new(TYPE_T_FWCHILD);
    ASSERT_TRUE(ydev_realize(child, bus, &error_abort));

    char *p = ydev_get_fw_dev_path(host);
    EXPECT_STREQ(p, "/host");
    g_free(p);
    // The bus gives the child no component: the parent's path.
    p = ydev_get_fw_dev_path(child);
    EXPECT_STREQ(p, "/host");
    g_free(p);
    EXPECT_STREQ(ydev_fw_name(child), TYPE_T_FWCHILD);

    int prio = -1;
    runstate_hooks.add_handler_prio_full = record_prio;
    ydev_add_vm_change_state_handler(host, NULL, NULL, &prio);
    EXPECT_EQ(prio, 1);
    ydev_add_vm_change_state_handler(child, NULL, NULL, &prio);
    EXPECT_EQ(prio, 2);
    runstate_hooks.add_handler_prio_full = NULL;
    object_unref(OBJECT(child));
    object_unref(OBJECT(host));
    bql_unlock();
}

TEST(NoneMachineTest, KernelIsRefused)
{
    module_call_init(MODULE_INIT_YOM);
    ObjectClass *oc = object_class_by_name("none-machine");
    ASSERT_NE(oc, nullptr);
    MachineClass *mc = MACHINE_CLASS(oc);
    EXPECT_STREQ(mc->name, "none");
    EXPECT_EQ(mc->max_cpus, 1);
    EXPECT_EQ(mc->default_ram_size, 0u);
    Object *m = object_new("none-machine");
    object_property_parse(m, "kernel", "/boot/vmlinuz", &error_abort);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(mc->init(MACHINE(m)), testing::ExitedWithCode(1),
                "The -kernel parameter is not supported \\(use the generic 'loader' device "
                "instead\\)\\.");
    object_unref(m);
}

}  // namespace

// Accelerator framework: finding accelerators, binding one to a machine,
// installing its vCPU operations, and the interrupt-routing wrappers.
#include <errno.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "accel/accel.h"
#include "hw/core/machine.h"
#include "util/module.h"

namespace {

bool test_allowed;
int init_result;
int init_calls;
int ops_init_calls;

void start_thread(CPUState *) {}
void handle_interrupt(CPUState *, int) {}

int test_init_machine(Accelerator *, MachineState *)
{
    init_calls++;
    return init_result;
}

void test_get_stats(Accelerator *, GString *buf)
{
    g_string_append(buf, "test stats\n");
}

void test_class_init(ObjectClass *oc, void *)
{
    AcceleratorClass *ac = (AcceleratorClass *)oc;
    ac->name = "unittest";
    ac->init_machine = test_init_machine;
    ac->get_stats = test_get_stats;
    ac->allowed = &test_allowed;
}

void test_ops_init(AcceleratorClass *ac)
{
    ops_init_calls++;
    ac->ops->create_vcpu_thread = start_thread;
    ac->ops->handle_interrupt = handle_interrupt;
}

void test_ops_class_init(ObjectClass *oc, void *)
{
    ((AcceleratorVcpuOps *)oc)->ops_init = test_ops_init;
}

const TypeDescriptor test_types[] = {
    {.name = "unittest-accel",
     .parent = TYPE_ACCEL,
     .instance_size = sizeof(Accelerator),
     .class_size = sizeof(AcceleratorClass),
     .class_init = test_class_init},
    {.name = "unittest-accel-ops",
     .parent = TYPE_ACCEL_OPS,
     .abstract = true,
     .class_size = sizeof(AcceleratorVcpuOps),
     .class_init = test_ops_class_init},
};

class AccelFramework : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        accel_register_types();
        if (!object_class_by_name("unittest-accel")) {
            type_register_static_array(test_types, 2);
        }
        init_calls = 0;
    }
};

TEST_F(AccelFramework, FindsAcceleratorsByName)
{
    EXPECT_EQ(accel_find("no-such"), nullptr);
    AcceleratorClass *ac = accel_find("unittest");
    ASSERT_NE(ac, nullptr);
    EXPECT_STREQ(ac->name, "unittest");
}

TEST_F(AccelFramework, AFailedInitLeavesNoAcceleratorBound)
{
    MachineState ms{};
    Accelerator *a = (Accelerator *)object_new("unittest-accel");
    init_result = -1;
    EXPECT_EQ(accel_init_machine(a, &ms), -1);
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(ms.accelerator, nullptr);
    EXPECT_FALSE(test_allowed);
}

TEST_F(AccelFramework, InitBindsTheAcceleratorAndItsOperations)
{
    MachineState ms{};
    Accelerator *a = (Accelerator *)object_new("unittest-accel");
    init_result = 0;
    EXPECT_EQ(accel_init_machine(a, &ms), 0);
    EXPECT_EQ(ms.accelerator, OBJECT(a));
    EXPECT_TRUE(test_allowed);
    AcceleratorClass *ac = accel_find("unittest");
    int before = ops_init_calls;
    // No CPU hooks class exists for this accelerator: that is fine.
    accel_init_interfaces(ac);
    EXPECT_EQ(ops_init_calls, before + 1);
    ASSERT_NE(accel_vcpu_ops(), nullptr);
    EXPECT_EQ(accel_vcpu_ops(), ac->ops);
    EXPECT_EQ(accel_vcpu_ops()->create_vcpu_thread, start_thread);
    EXPECT_FALSE(accel_supports_guest_debug(a));
    a->debug_step_caps = SSTEP_CAP_ENABLE;
    EXPECT_TRUE(accel_supports_guest_debug(a));
    MachineState *saved = current_machine;
    current_machine = &ms;
    EXPECT_STREQ(current_accel_name(), "unittest");
    GString *text = accel_stats_text();
    EXPECT_STREQ(text->str, "test stats\n");
    g_string_free(text, true);
    current_machine = saved;
    ms.accelerator = nullptr;
    object_unref(a);
}

TEST_F(AccelFramework, InterruptRoutingIsUnavailable)
{
    EXPECT_EQ(accel_irqchip_add_msi_route(nullptr, 0, nullptr), -ENOSYS);
    EXPECT_EQ(accel_irqchip_update_msi_route(0, nullptr, nullptr), -ENOSYS);
    EXPECT_EQ(accel_irqchip_add_irqfd_notifier_gsi(nullptr, nullptr, 0), -ENOSYS);
    EXPECT_EQ(accel_irqchip_remove_irqfd_notifier_gsi(nullptr, 0), -ENOSYS);
    AccelRouteChange c = {3};
    accel_irqchip_commit_route_changes(&c);
    EXPECT_EQ(c.changes, 0);
    EXPECT_DEATH(accel_irqchip_begin_route_changes(),
                 "can't initiate route change, no accel irqchip available");
}

}  // namespace

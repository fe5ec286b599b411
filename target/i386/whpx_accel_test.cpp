// The hypervisor accelerator object: properties and machine initialisation.
#include "target/i386/whpx-accel.h"

#include <gtest/gtest.h>

#include <string>

#include "accel/accel.h"
#include "system/memory.h"
#include "target/i386/whpx-platform.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

// Checks the accelerator object through its property interface and its machine initialisation.
// Each test gets a new object, created after the type modules are registered and released
// afterwards. The property tests need no hypervisor, while the initialisation test skips without
// one and works on a partition that lives outside the fixture object.
class WhpxAccel : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        accel_ = object_new(TYPE_WHPX_ACCEL);
        ASSERT_NE(accel_, nullptr);
    }
    void TearDown() override { object_unref(accel_); }
    Object *accel_ = nullptr;
};

TEST_F(WhpxAccel, SplitIrqchipIsRefusedWithAHint)
{
    Error *err = nullptr;
    EXPECT_FALSE(object_property_parse(accel_, "kernel-irqchip", "split", &err));
    // The message is compared below, so a refusal must also fill in the error.
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "KVM: split irqchip currently not supported");
    error_free(err);
}

TEST_F(WhpxAccel, PropertiesTakeTheirEnumerations)
{
    struct Case { const char *prop, *value; bool ok; };
    const Case cases[] = {
        {"kernel-irqchip", "on", true},   {"kernel-irqchip", "off", true},
        {"kernel-irqchip", "auto", false}, {"hyperv", "auto", true},
        {"hyperv", "maybe", false},        {"ignore-unknown-msr", "off", true},
        {"intercept-msr-gp", "on", true},  {"ssd", "off", true},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(object_property_parse(accel_, c.prop, c.value, &err), c.ok)
            << c.prop << "=" << c.value;
        // Accepted values leave err null, so only refusals have something to free.
        if (err) error_free(err);
    }
}

TEST_F(WhpxAccel, MachineInitialisationCreatesThePartition)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    bql_lock();
    if (!get_system_memory()) machine_memory_init();
    auto *ac = (AcceleratorClass *)object_get_class(accel_);
    EXPECT_STREQ(ac->name, "WHPX");
    // The partition may already exist in this process, in which case initialisation is not
    // repeated.
    if (!whpx_partition()) {
        ASSERT_EQ(ac->init_machine((Accelerator *)accel_, nullptr), 0);
    }
    EXPECT_NE(whpx_partition(), nullptr);
    bql_unlock();
    // Leaf 0 always names a maximum leaf; leaf 1 EDX always has the FPU.
    EXPECT_GE(whpx_get_supported_cpuid(0, 0, 0), 1u);
    EXPECT_TRUE(whpx_get_supported_cpuid(1, 0, 2) & 1);
    // Register number 7 names none of the four CPUID outputs, and the answer is 0.
    EXPECT_EQ(whpx_get_supported_cpuid(1, 0, 7), 0u);
}

}  // namespace

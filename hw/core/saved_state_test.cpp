// Saved state of clocks and of the common CPU part, written and read by the
// migration layer's engine, and the registrations made by realize.
#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "hw/core/clock.h"
#include "hw/core/cpu-vmstate.h"
#include "hw/core/cpu.h"
#include "hw/core/test-machine-tree.h"
#include "hw/core/ydev.h"
#include "io/channel-buffer.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/module.h"

namespace {

std::string save_bytes(const SavedStateDescription *vmsd, void *opaque)
{
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd(f, vmsd, opaque, nullptr, &error_abort));
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

void load_bytes(const SavedStateDescription *vmsd, void *opaque, const std::string &bytes, int version)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    EXPECT_TRUE(vmstate_load_vmsd(f, vmsd, opaque, version, &error_abort));
    yavo_file_release(f);
    object_unref(bioc);
}

std::string be(uint64_t v, int n)
{
    std::string s;
    for (int i = n - 1; i >= 0; i--) {
        s.push_back((char)(v >> (8 * i)));
    }
    return s;
}

TEST(SavedStateTest, ClockPeriodAndScaling)
{
    module_call_init(MODULE_INIT_YOM);
    vmstate_check(&vmstate_clock);
    Clock *a = (Clock *)object_new(TYPE_CLOCK);
    Clock *b = (Clock *)object_new(TYPE_CLOCK);
    a->period = 0x123456789aULL;
    std::string plain = save_bytes(&vmstate_clock, a);
    EXPECT_EQ(plain, be(0x123456789aULL, 8));
    // A stream without the scaling subsection leaves a plain clock.
    b->multiplier = 7;
    b->divider = 9;
    load_bytes(&vmstate_clock, b, plain, 0);
    EXPECT_EQ(b->period, 0x123456789aULL);
    EXPECT_EQ(b->multiplier, 1u);
    EXPECT_EQ(b->divider, 1u);

    a->multiplier = 3;
    std::string scaled = save_bytes(&vmstate_clock, a);
    EXPECT_EQ(scaled.substr(0, 8), be(0x123456789aULL, 8));
    EXPECT_NE(scaled.find("clock/muldiv"), std::string::npos);
    EXPECT_EQ(scaled.substr(scaled.size() - 8), be(3, 4) + be(1, 4));
    load_bytes(&vmstate_clock, b, scaled, 0);
    EXPECT_EQ(b->multiplier, 3u);
    EXPECT_EQ(b->divider, 1u);
    object_unref(OBJECT(a));
    object_unref(OBJECT(b));
}

TEST(SavedStateTest, CpuCommonFieldsAndSubsections)
{
    module_call_init(MODULE_INIT_YOM);
    vmstate_check(&vmstate_cpu_common);
    CPUState *a = g_new0(CPUState, 1);
    CPUState *b = g_new0(CPUState, 1);
    a->halted = 1;
    a->interrupt_request = 0x3;
    a->exception_index = 14;  // sent only under the translator: none here
    std::string plain = save_bytes(&vmstate_cpu_common, a);
    EXPECT_EQ(plain, be(1, 4) + be(3, 4));
    b->exception_index = 5;
    b->crash_occurred = false;
    load_bytes(&vmstate_cpu_common, b, plain, 1);
    EXPECT_EQ(b->halted, 1u);
    EXPECT_EQ(b->interrupt_request, 3u);
    EXPECT_EQ(b->exception_index, -1);

    a->crash_occurred = true;
    std::string crashed = save_bytes(&vmstate_cpu_common, a);
    EXPECT_NE(crashed.find("cpu_common/crash_occurred"), std::string::npos);
    EXPECT_EQ(crashed.find("cpu_common/exception_index"), std::string::npos);
    load_bytes(&vmstate_cpu_common, b, crashed, 1);
    EXPECT_TRUE(b->crash_occurred);
    g_free(a);
    g_free(b);
}

// A CPU without a description of its own registers "cpu_common" under its
// index when it joins the machine (the common realize step every CPU model
// runs); leaving drops it.
TEST(SavedStateTest, RealizedCpuRegistersCommonState)
{
    module_call_init(MODULE_INIT_YOM);
    if (!get_system_memory()) {
        machine_memory_init();
    }
    CPUState *cpu = CPU(object_new("tmodel-x86_64-cpu"));
    ASSERT_EQ(ydev_get_vmsd(DEVICE(cpu)), nullptr);
    cpu->cpu_index = 41;
    ASSERT_TRUE(cpu_exec_realizefn(cpu, &error_abort));
    SaveStateEntry *se = find_se("cpu_common", 41);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->opaque, cpu);
    cpu_exec_unrealizefn(cpu);
    EXPECT_EQ(find_se("cpu_common", 41), nullptr);
    object_unref(OBJECT(cpu));
}

// A device whose class has a description is registered by realize and
// dropped by unrealize.
struct TSsDev {
    DeviceState parent_obj;
    uint32_t reg;
};

const SavedStateField ss_dev_fields[] = {
    {"reg", offsetof(TSsDev, reg), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};
const SavedStateDescription vmstate_ss_dev = {
    .name = "t-ss-dev", .version_id = 1, .minimum_version_id = 1, .fields = ss_dev_fields};

void ss_dev_class_init(ObjectClass *oc, void *) { DEVICE_CLASS(oc)->vmsd = &vmstate_ss_dev; }
const TypeDescriptor ss_dev_info = {
    .name = "t-ss-dev", .parent = TYPE_DEVICE, .instance_size = sizeof(TSsDev), .class_init = ss_dev_class_init};
void register_ss_dev(void) { type_register_static(&ss_dev_info); }
type_init(register_ss_dev)

TEST(SavedStateTest, RealizeRegistersTheDeviceDescription)
{
    module_call_init(MODULE_INIT_YOM);
    test_machine_tree();
    DeviceState *dev = DEVICE(object_new("t-ss-dev"));
    EXPECT_EQ(find_se("t-ss-dev", 0), nullptr);
    ASSERT_TRUE(ydev_realize(dev, nullptr, &error_abort));
    SaveStateEntry *se = find_se("t-ss-dev", 0);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->opaque, dev);
    object_unparent(OBJECT(dev));
    EXPECT_EQ(find_se("t-ss-dev", 0), nullptr);
}

}  // namespace

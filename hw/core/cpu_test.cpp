// The CPU base type: model names, -cpu features, reset and wrappers.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "hw/core/cpu.h"
#include "hw/core/ydev-properties.h"
#include "system/memory.h"
#include "util/module.h"

namespace {

bool t_has_work(CPUState *cpu) { return cpu->pending_interrupts != 0; }
const SysemuCPUOps t_sysemu_ops = {.has_work = t_has_work};
int parse_calls;
std::string last_features;

void t_parse_features(const char *type, char *str, Error **errp)
{
    parse_calls++;
    last_features = str ? str : "<none>";
}

ObjectClass *t_class_by_name(const char *model)
{
    char *type = g_strdup_printf("%s-x86_64-cpu", model);
    ObjectClass *oc = object_class_by_name(type);
    g_free(type);
    return oc;
}

void base_cpu_class_init(ObjectClass *oc, void *data)
{
    CPUClass *cc = CPU_CLASS(oc);
    cc->class_by_name = t_class_by_name;
    cc->sysemu_ops = &t_sysemu_ops;
    cc->parse_features = t_parse_features;
}

const TypeDescriptor cpu_test_types[] = {
    {.name = "x86_64-cpu", .parent = TYPE_CPU, .abstract = true, .class_init = base_cpu_class_init},
    {.name = "tmodel-x86_64-cpu", .parent = "x86_64-cpu"},
    {.name = "other-model", .parent = "x86_64-cpu"},
};
void register_cpu_test_types(void) { type_register_static_array(cpu_test_types, 3); }
type_init(register_cpu_test_types)

TEST(CpuTest, ModelNamesAndOption)
{
    module_call_init(MODULE_INIT_YOM);
    char *m = cpu_model_from_type("tmodel-x86_64-cpu");
    EXPECT_STREQ(m, "tmodel");
    g_free(m);
    m = cpu_model_from_type("other-model");
    EXPECT_STREQ(m, "other-model");
    g_free(m);
    EXPECT_EQ(cpu_model_from_type("nothing-x86_64-cpu"), nullptr);

    EXPECT_EQ(cpu_class_by_name("x86_64-cpu", "nothing"), nullptr);
    EXPECT_NE(cpu_class_by_name("x86_64-cpu", "tmodel"), nullptr);
    EXPECT_STREQ(parse_cpu_option("tmodel"), "tmodel-x86_64-cpu");
    EXPECT_EQ(last_features, "<none>");
    EXPECT_STREQ(parse_cpu_option("tmodel,+x,y=1"), "tmodel-x86_64-cpu");
    EXPECT_EQ(last_features, "+x,y=1");

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(parse_cpu_option("nomodel"), testing::ExitedWithCode(1),
                "unable to find CPU model 'nomodel'");
    EXPECT_EXIT(parse_cpu_option(""), testing::ExitedWithCode(1), "-cpu option cannot be empty");
}

TEST(CpuTest, CommonFeatureParsing)
{
    module_call_init(MODULE_INIT_YOM);
    cpu_reset_parsed_features_for_test();
    ydev_prop_reset_globals();
    char text[] = "start-powered-off=on,broken,c=3";
    Error *err = NULL;
    cpu_common_parse_features("tmodel-x86_64-cpu", text, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Expected key=value format, found broken.");
    error_free(err);
    Object *o = object_new("tmodel-x86_64-cpu");
    EXPECT_NE(ydev_find_global_prop(o, "start-powered-off"), nullptr);
    EXPECT_TRUE(CPU(o)->start_powered_off);
    EXPECT_EQ(ydev_find_global_prop(o, "c"), nullptr);
    object_unref(o);
    ydev_prop_reset_globals();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(cpu_common_parse_features("tmodel-x86_64-cpu", NULL, NULL),
                 "cpu_globals_initialized");
    cpu_reset_parsed_features_for_test();
}

TEST(CpuTest, ResetAndWrappers)
{
    module_call_init(MODULE_INIT_YOM);
    CPUState *cpu = CPU(object_new("tmodel-x86_64-cpu"));
    EXPECT_EQ(cpu->cpu_index, -1);
    cpu->pending_interrupts = 0x13;
    EXPECT_TRUE(cpu_has_work(cpu));
    cpu_reset_interrupt(cpu, 0x3);
    EXPECT_EQ(cpu->pending_interrupts, 0x10u);
    cpu_set_start_powered_off(cpu, true);
    cpu->crash_occurred = true;
    cpu_reset(cpu);
    EXPECT_EQ(cpu->pending_interrupts, 0u);
    EXPECT_EQ(cpu->halted, 1u);
    EXPECT_EQ(cpu->pending_exception, -1);
    EXPECT_FALSE(cpu->crash_occurred);
    EXPECT_TRUE(cpu->io_allowed);
    EXPECT_EQ(cpu_asidx_from_attrs(cpu, 0), 0);
    EXPECT_FALSE(cpu_paging_enabled(cpu));
    EXPECT_EQ(cpu_write_elf64_note(NULL, cpu, 0, NULL), -1);
    EXPECT_EQ(cpu_write_elf64_yavonote(NULL, cpu, NULL), 0);
    EXPECT_FALSE(cpu_internal_is_big_endian(cpu));
    CPUTranslateResult r;
    EXPECT_FALSE(cpu_translate_for_debug(cpu, 0x1000, &r));
    Error *err = NULL;
    EXPECT_FALSE(cpu_get_memory_mapping(cpu, NULL, &err));
    EXPECT_STREQ(error_get_pretty(err), "Obtaining memory mappings is unsupported on this CPU.");
    error_free(err);
    object_unref(OBJECT(cpu));

    EXPECT_TRUE(set_preferred_target_page_bits(12));
    finalize_target_page_bits();
    EXPECT_EQ(target_page_bits(), 12);
    EXPECT_EQ(target_page_mask(), ~0xfffull);
    EXPECT_STREQ(target_name(), "x86_64");
    EXPECT_FALSE(target_base_arm());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(set_preferred_target_page_bits(8), "bits >= 9");
}

}  // namespace

// A vCPU holds the system memory through its strong "memory" link: making
// and dropping vCPUs leaves the region's own reference count as it was.
TEST(CpuTest, VcpusComeAndGoOverSystemMemory)
{
    module_call_init(MODULE_INIT_YOM);
    if (!get_system_memory()) {
        machine_memory_init();
    }
    MemoryRegion *sysmem = get_system_memory();
    ASSERT_NE(sysmem, nullptr);
    const int32_t before = OBJECT(sysmem)->ref;
    for (int i = 0; i < 3; i++) {
        CPUState *cpu = CPU(object_new("tmodel-x86_64-cpu"));
        EXPECT_EQ(cpu->memory, sysmem);
        EXPECT_EQ(OBJECT(sysmem)->ref, before + 1);
        object_unref(OBJECT(cpu));
        EXPECT_EQ(OBJECT(sysmem)->ref, before);
    }
}

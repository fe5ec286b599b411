// The CPU model queries: the model list and model expansion.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "target/i386/x86-cpu.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-types-machine.h"
#include "yobject/yobject.h"

namespace {

struct CpuYmp : testing::Test {
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
    }
    void TearDown() override { bql_unlock(); }
};

TEST_F(CpuYmp, DefinitionsListEveryModelInReverseOrder)
{
    CpuDefinitionInfoList *list = ymp_query_cpu_definitions(&error_abort);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->value->name, "max");
    bool seen_alias = false, seen_base = false;
    size_t n = 0;
    for (CpuDefinitionInfoList *e = list; e; e = e->next, n++) {
        CpuDefinitionInfo *d = e->value;
        EXPECT_EQ(std::string(d->y_typename), std::string(d->name) + "-x86_64-cpu");
        EXPECT_TRUE(d->has_unavailable_features);
        if (!strcmp(d->name, "Haswell-noTSX")) {
            seen_alias = true;
            EXPECT_STREQ(d->alias_of, "Haswell-v2");
            EXPECT_TRUE(d->migration_safe);
            EXPECT_FALSE(d->y_static);
        }
        if (!strcmp(d->name, "Haswell-v2")) {
            EXPECT_EQ(d->alias_of, nullptr);
        }
        if (!strcmp(d->name, "base")) {
            seen_base = true;
            EXPECT_TRUE(d->y_static);
        }
        // Without an accelerator every feature is available.
        if (!strcmp(d->name, "yavo64")) {
            EXPECT_EQ(d->unavailable_features, nullptr);
        }
    }
    EXPECT_TRUE(seen_alias);
    EXPECT_TRUE(seen_base);
    GSList *classes = object_class_get_list(TYPE_X86_CPU, false);
    EXPECT_EQ(n, g_slist_length(classes));
    g_slist_free(classes);
    yapi_free_CpuDefinitionInfoList(list);
}

TEST_F(CpuYmp, StaticExpansionIsBaseWithTheModelValues)
{
    CpuModelInfo model = {(char *)"yavo64", nullptr};
    CpuModelExpansionInfo *info =
        ymp_query_cpu_model_expansion(CPU_MODEL_EXPANSION_TYPE_STATIC, &model, &error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->model->name, "base");
    YDict *props = yobject_to_ydict(info->model->props);
    ASSERT_NE(props, nullptr);
    EXPECT_STREQ(ydict_get_str(props, "vendor"), "AuthenticAMD");
    EXPECT_EQ(ydict_get_int(props, "family"), 15);
    EXPECT_EQ(ydict_get_int(props, "min-level"), 0xD);
    EXPECT_TRUE(ydict_get_bool(props, "lm"));
    EXPECT_FALSE(ydict_get_bool(props, "avx"));
    EXPECT_FALSE(ydict_haskey(props, "apic-id"));
    yapi_free_CpuModelExpansionInfo(info);
}

TEST_F(CpuYmp, FullExpansionKeepsTheNameAndAppliesProps)
{
    YDict *req = ydict_new();
    ydict_put_bool(req, "avx", true);
    ydict_put_int(req, "stepping", 9);
    CpuModelInfo model = {(char *)"Haswell", YOBJECT(req)};
    CpuModelExpansionInfo *info =
        ymp_query_cpu_model_expansion(CPU_MODEL_EXPANSION_TYPE_FULL, &model, &error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->model->name, "Haswell");
    YDict *props = yobject_to_ydict(info->model->props);
    EXPECT_TRUE(ydict_get_bool(props, "avx"));
    EXPECT_EQ(ydict_get_int(props, "stepping"), 9);
    EXPECT_TRUE(ydict_haskey(props, "apic-id"));
    EXPECT_FALSE(ydict_haskey(props, "hotplugged"));
    yapi_free_CpuModelExpansionInfo(info);
    yobject_unref(req);
}

TEST_F(CpuYmp, ExpansionErrors)
{
    struct {
        const char *model;
        const char *prop;
        int64_t value;
        int type;
        const char *error;
    } cases[] = {
        {"nothing", nullptr, 0, CPU_MODEL_EXPANSION_TYPE_STATIC, "CPU model 'nothing' not found"},
        {"yavo64", "family", 300, CPU_MODEL_EXPANSION_TYPE_FULL, "parameter 'family' can be at most 270"},
        {"yavo64", nullptr, 0, 7, "Unsupported expansion type"},
    };
    for (const auto &c : cases) {
        YDict *req = nullptr;
        if (c.prop) {
            req = ydict_new();
            ydict_put_int(req, c.prop, c.value);
        }
        CpuModelInfo model = {(char *)c.model, req ? YOBJECT(req) : nullptr};
        Error *err = NULL;
        EXPECT_EQ(ymp_query_cpu_model_expansion((CpuModelExpansionType)c.type, &model, &err), nullptr);
        ASSERT_NE(err, nullptr) << c.error;
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
        if (req) yobject_unref(req);
    }
}

}  // namespace

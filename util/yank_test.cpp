#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "util/yank.h"

namespace {

YankInstance chardev(const char *id)
{
    YankInstance i = {};
    i.type = YANK_INSTANCE_TYPE_CHARDEV;
    i.u.chardev.id = (char *)id;
    return i;
}

YankInstance block(const char *name)
{
    YankInstance i = {};
    i.type = YANK_INSTANCE_TYPE_BLOCK_NODE;
    i.u.block_node.node_name = (char *)name;
    return i;
}

YankInstance migration()
{
    YankInstance i = {};
    i.type = YANK_INSTANCE_TYPE_MIGRATION;
    return i;
}

std::vector<std::string> calls;

void record(void *opaque)
{
    calls.push_back((const char *)opaque);
}

TEST(Yank, RegisterDuplicatesAndQueryOrder)
{
    YankInstance a = block("a"), b = chardev("b"), m = migration();
    ASSERT_TRUE(yank_register_instance(&a, &error_abort));
    ASSERT_TRUE(yank_register_instance(&b, &error_abort));
    ASSERT_TRUE(yank_register_instance(&m, &error_abort));
    for (YankInstance *dup : { &b, &m }) {
        Error *err = nullptr;
        YankInstance copy = *dup;
        EXPECT_FALSE(yank_register_instance(&copy, &err));
        EXPECT_STREQ(error_get_pretty(err), "duplicate yank instance");
        error_free(err);
    }

    YankInstanceList *list = ymp_query_yank(&error_abort);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->value->type, YANK_INSTANCE_TYPE_BLOCK_NODE);
    EXPECT_STREQ(list->value->u.block_node.node_name, "a");
    EXPECT_NE(list->value->u.block_node.node_name, a.u.block_node.node_name);
    EXPECT_STREQ(list->next->value->u.chardev.id, "b");
    EXPECT_EQ(list->next->next->value->type, YANK_INSTANCE_TYPE_MIGRATION);
    EXPECT_EQ(list->next->next->next, nullptr);
    yapi_free_YankInstanceList(list);

    yank_unregister_instance(&a);
    yank_unregister_instance(&b);
    yank_unregister_instance(&m);
    EXPECT_EQ(ymp_query_yank(&error_abort), nullptr);
}

TEST(Yank, YankRunsFunctionsNewestFirstOrNothing)
{
    YankInstance c0 = chardev("c0"), c1 = chardev("c1");
    ASSERT_TRUE(yank_register_instance(&c0, &error_abort));
    yank_register_function(&c0, record, (void *)"first");
    yank_register_function(&c0, record, (void *)"second");

    YankInstanceList missing_node = { nullptr, &c1 };
    YankInstanceList both = { &missing_node, &c0 };
    Error *err = nullptr;
    calls.clear();
    ymp_yank(&both, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Instance not found");
    EXPECT_EQ(error_get_class(err), YAPI_ERROR_CLASS_DEVICE_NOT_FOUND);
    error_free(err);
    EXPECT_TRUE(calls.empty());

    YankInstanceList only = { nullptr, &c0 };
    ymp_yank(&only, &error_abort);
    EXPECT_EQ(calls, (std::vector<std::string>{ "second", "first" }));

    yank_unregister_function(&c0, record, (void *)"second");
    yank_unregister_function(&c0, record, (void *)"first");
    yank_unregister_instance(&c0);
}

TEST(YankDeathTest, UnregisterWithFunctionsLeftAsserts)
{
    EXPECT_DEATH({
        YankInstance c = chardev("busy");
        yank_register_instance(&c, &error_abort);
        yank_register_function(&c, record, nullptr);
        yank_unregister_instance(&c);
    }, "");
}

} // namespace

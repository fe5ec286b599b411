// -object, object-add / object-del, help texts and the object commands.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "util/main-loop.h"
#include "util/module.h"
#include "yapi/yapi-commands-ydev.h"
#include "yapi/yapi-commands-yom.h"
#include "yapi/yapi-types-yom.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yom/object-interfaces.h"
#include "yom/test-error-text.h"

namespace {

#define TYPE_T_LOOP "t-loop"

struct TLoopState {
    int updates;
};
TLoopState g_loop;

void t_loop_update(EventLoopBase *base, Error **errp) { g_loop.updates++; }

void t_loop_class_init(ObjectClass *oc, void *data)
{
    EVENT_LOOP_BASE_CLASS(oc)->update_params = t_loop_update;
}

const TypeDescriptor t_loop_info = {
    .name = TYPE_T_LOOP,
    .parent = TYPE_EVENT_LOOP_BASE,
    .instance_size = sizeof(EventLoopBase),
    .class_init = t_loop_class_init,
};

void register_loop_types(void) { type_register_static(&t_loop_info); }
type_init(register_loop_types)

class UserCreatableTest : public ::testing::Test {
protected:
    void SetUp() override { module_call_init(MODULE_INIT_YOM); }
    void TearDown() override { error_free(err); }
    std::string err_text() { return take_error_text(&err); }
    Error *err = NULL;
};

TEST_F(UserCreatableTest, FailedCreationLeavesNothing)
{
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"main-loop,id=9bad", "Parameter 'id' expects an identifier"},
        {"no-such-type,id=a", "Parameter 'yom-type' does not accept value 'no-such-type'"},
        {"main-loop,id=ml0,thread-pool-max=-1",
         "thread-pool-max value must be in range [0, 9223372036854775807]"},
        {"main-loop,id=ml0,thread-pool-max=abc", "Parameter 'thread-pool-max' expects integer"},
        {"main-loop,id=ml0,nosuch=1", "Parameter 'nosuch' is unexpected"},
        {"{'yom-type': 'main-loop', 'id': 'ml0', 'aio-max-batch': 'x'}",
         "Invalid parameter type for 'aio-max-batch', expected: integer"},
        {"{'yom-type': 'main-loop', 'id': 'ml0',", "JSON parse error"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(user_creatable_add_from_str(c.text, &err)) << c.text;
        std::string msg = err_text();
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.text << " -> " << msg;
        EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "ml0"), nullptr);
    }
    // The main context does not exist in this program: the completion
    // fails and the object is removed again.
    EXPECT_FALSE(user_creatable_add_from_str("main-loop,id=ml0", &err));
    EXPECT_EQ(err_text(), "yavo aio context not ready");
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "ml0"), nullptr);
    EXPECT_FALSE(user_creatable_del("ml0", &err));
    EXPECT_EQ(err_text(), "object 'ml0' not found");
}

TEST_F(UserCreatableTest, EventLoopParameters)
{
    Object *o = object_new_with_props(TYPE_T_LOOP, object_get_objects_root(), "loop1",
                                      &error_abort, "thread-pool-min", "2", NULL);
    ASSERT_NE(o, nullptr);
    EventLoopBase *b = EVENT_LOOP_BASE(o);
    EXPECT_EQ(b->thread_pool_min, 2);
    EXPECT_EQ(b->thread_pool_max, 64);
    EXPECT_FALSE(object_property_parse(o, "thread-pool-max", "-1", &err));
    EXPECT_EQ(err_text(), "thread-pool-max value must be in range [0, 9223372036854775807]");
    EXPECT_EQ(b->thread_pool_max, 64);
    int before = g_loop.updates;
    EXPECT_TRUE(object_property_parse(o, "thread-pool-max", "0", &error_abort));
    EXPECT_EQ(g_loop.updates, before + 1);

    // A duplicate id under /objects.
    EXPECT_EQ(object_new_with_props(TYPE_T_LOOP, object_get_objects_root(), "loop1", &err, NULL),
              nullptr);
    EXPECT_EQ(err_text(), "attempt to add duplicate property 'loop1' to object (type 'container')");

    // The protocol commands see it.
    YObject *v = ymp_yom_get("/objects/loop1", "thread-pool-min", &error_abort);
    EXPECT_EQ(yobject_type(v), YTYPE_YNUM);
    yobject_unref(v);
    YObject *val = YOBJECT(ynum_from_int(5));
    ymp_yom_set("loop1", "aio-max-batch", val, &error_abort);
    yobject_unref(val);
    EXPECT_EQ(b->aio_max_batch, 5);
    ObjectPropertyInfoList *props = ymp_yom_list("/objects/loop1", &error_abort);
    int n = 0;
    for (ObjectPropertyInfoList *p = props; p; p = p->next) {
        n++;
    }
    EXPECT_EQ(n, 4);  // type and the three parameters
    yapi_free_ObjectPropertyInfoList(props);

    EXPECT_TRUE(user_creatable_del("loop1", &error_abort));
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "loop1"), nullptr);
}

TEST_F(UserCreatableTest, ObjectCommandsResolvePaths)
{
    Object *a = object_property_add_new_container(object_get_objects_root(), "ua");
    Object *b = object_property_add_new_container(object_get_objects_root(), "ub");
    object_property_add_new_container(a, "same");
    object_property_add_new_container(b, "same");
    // A child of /objects that the user did not create cannot be deleted.
    EXPECT_FALSE(user_creatable_del("ua", &err));
    EXPECT_EQ(err_text(), "object 'ua' is not user-creatable");
    EXPECT_EQ(ymp_yom_list("same", &err), nullptr);
    EXPECT_EQ(err_text(), "Path 'same' is ambiguous");
    EXPECT_EQ(ymp_yom_get("same", "type", &err), nullptr);
    EXPECT_EQ(err_text(), "Device 'same' not found");
    EXPECT_EQ(ymp_yom_list("/nothing/here", &err), nullptr);
    EXPECT_EQ(err_text(), "Device '/nothing/here' not found");

    strList p2 = {NULL, (char *)"/objects/ub"};
    strList p1 = {&p2, (char *)"/objects/ua"};
    ObjectPropertiesValuesList *vals = ymp_yom_list_get(&p1, &error_abort);
    ASSERT_NE(vals, nullptr);
    ASSERT_NE(vals->next, nullptr);
    yapi_free_ObjectPropertiesValuesList(vals);
    strList bad = {&p2, (char *)"same"};
    EXPECT_EQ(ymp_yom_list_get(&bad, &err), nullptr);
    EXPECT_EQ(err_text(), "Path 'same' is ambiguous");

    EXPECT_EQ(ymp_yom_list_properties("no-such", &err), nullptr);
    EXPECT_EQ(err_text(), "Class 'no-such' not found");
    EXPECT_EQ(ymp_device_list_properties(TYPE_T_LOOP, &err), nullptr);
    EXPECT_EQ(err_text(), "Parameter 'typename' expects a non-abstract device type");
    ObjectPropertyInfoList *props = ymp_yom_list_properties(TYPE_EVENT_LOOP_BASE, &error_abort);
    EXPECT_NE(props, nullptr);
    yapi_free_ObjectPropertyInfoList(props);

    ObjectTypeInfoList *types = ymp_yom_list_types(TYPE_USER_CREATABLE, true, true, &error_abort);
    bool saw_base = false;
    for (ObjectTypeInfoList *t = types; t; t = t->next) {
        if (strcmp(t->value->name, TYPE_EVENT_LOOP_BASE) == 0) {
            saw_base = t->value->has_abstract && t->value->abstract;
        }
    }
    EXPECT_TRUE(saw_base);
    yapi_free_ObjectTypeInfoList(types);
    object_unparent(a);
    object_unparent(b);
}

TEST_F(UserCreatableTest, HelpTexts)
{
    char *s = object_property_help("size", "size", NULL, NULL);
    EXPECT_STREQ(s, "  size=<size>");
    g_free(s);
    s = object_property_help("x", "int", NULL, "An x");
    EXPECT_STREQ(s, "  x=<int>                - An x");
    g_free(s);
    YObject *def = YOBJECT(ybool_from_bool(true));
    s = object_property_help("a-rather-long-name", "string", def, "Text");
    EXPECT_STREQ(s, "  a-rather-long-name=<string> - Text (default: on)");
    g_free(s);
    yobject_unref(def);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(type_print_class_properties(TYPE_T_LOOP));
    EXPECT_FALSE(type_print_class_properties("no-such-type"));
    EXPECT_TRUE(type_print_class_properties(TYPE_OBJECT));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("t-loop options:\n  aio-max-batch=<int>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("There are no options for object.\n"), std::string::npos);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(user_creatable_process_cmdline("help"), testing::ExitedWithCode(0),
                "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(user_creatable_parse_str("help", &error_abort), nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("List of user creatable objects:\n", 0), 0u);
    EXPECT_NE(out.find("  main-loop\n"), std::string::npos);
    EXPECT_EQ(out.find("event-loop-base"), std::string::npos);  // abstract
    testing::internal::CaptureStdout();
    EXPECT_EQ(user_creatable_parse_str("t-loop,help", &error_abort), nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("t-loop options:", 0), 0u);
}

}  // namespace

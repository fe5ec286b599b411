// Property kinds read and written through visitors.
#include <glib.h>
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yom/object.h"
#include "yom/test-error-text.h"

namespace {

#define TYPE_P_OBJ "p-obj"
#define TYPE_P_OTHER "p-other"

typedef enum { COLOUR_RED, COLOUR_GREEN, COLOUR_BLUE, COLOUR__MAX } Colour;
const char *const colour_names[] = {"red", "green", "blue"};
const EnumLookupTable colour_lookup = {colour_names, nullptr, COLOUR__MAX};

struct PObj {
    Object parent_obj;
    char *name;
    bool flag;
    int colour;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    uint64_t ro64;
    Object *strong;
    Object *weak;
    Object *class_link;
    bool refuse_links;
};

char *get_name(Object *o, Error **errp) { return g_strdup(((PObj *)o)->name); }
void set_name(Object *o, const char *v, Error **errp)
{
    if (!*v) {
        error_setg(errp, "name must not be empty");
        return;
    }
    g_free(((PObj *)o)->name);
    ((PObj *)o)->name = g_strdup(v);
}
bool get_flag(Object *o, Error **errp) { return ((PObj *)o)->flag; }
void set_flag(Object *o, bool v, Error **errp) { ((PObj *)o)->flag = v; }
int get_colour(Object *o, Error **errp) { return ((PObj *)o)->colour; }
void set_colour(Object *o, int v, Error **errp) { ((PObj *)o)->colour = v; }
void get_time(Object *o, struct tm *tm, Error **errp)
{
    tm->tm_year = 126;
    tm->tm_mon = 11;
    tm->tm_mday = 17;
    tm->tm_hour = 1;
    tm->tm_min = 2;
    tm->tm_sec = 3;
}
void check_link(const Object *o, const char *name, Object *v, Error **errp)
{
    if (((const PObj *)o)->refuse_links) {
        error_setg(errp, "links are frozen");
    }
}

void pobj_class_init(ObjectClass *oc, void *data)
{
    ObjectProperty *p = object_class_property_add_str(oc, "name", get_name, set_name);
    object_property_set_default_str(p, "unnamed");
    object_class_property_set_description(oc, "name", "The name");
    object_class_property_add_bool(oc, "flag", get_flag, set_flag);
    p = object_class_property_add_enum(oc, "colour", "Colour", &colour_lookup, get_colour,
                                       set_colour);
    object_property_set_default_str(p, "green");
    object_class_property_add_tm(oc, "time", get_time);
    object_class_property_add_link(oc, "class-link", TYPE_P_OTHER, offsetof(PObj, class_link),
                                   object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
}

void pobj_init(Object *o)
{
    PObj *p = (PObj *)o;
    object_property_add_uint8_ptr(o, "u8", &p->u8, OBJ_PROP_FLAG_READWRITE);
    object_property_add_uint16_ptr(o, "u16", &p->u16, OBJ_PROP_FLAG_READWRITE);
    object_property_add_uint32_ptr(o, "u32", &p->u32, OBJ_PROP_FLAG_READWRITE);
    object_property_add_uint64_ptr(o, "u64", &p->u64, OBJ_PROP_FLAG_READWRITE);
    object_property_add_uint64_ptr(o, "ro64", &p->ro64, OBJ_PROP_FLAG_READ);
    object_property_add_link(o, "strong", TYPE_P_OTHER, &p->strong, check_link,
                             OBJ_PROP_LINK_STRONG);
    object_property_add_link(o, "weak", TYPE_P_OTHER, &p->weak, object_property_allow_set_link,
                             (ObjectPropertyLinkFlags)0);
}

void pobj_finalize(Object *o) { g_free(((PObj *)o)->name); }

const TypeDescriptor prop_types[] = {
    {.name = TYPE_P_OBJ,
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(PObj),
     .instance_init = pobj_init,
     .instance_finalize = pobj_finalize,
     .class_init = pobj_class_init},
    {.name = TYPE_P_OTHER, .parent = TYPE_OBJECT, .instance_size = sizeof(Object)},
};

void register_prop_types(void) { type_register_static_array(prop_types, 2); }
type_init(register_prop_types)

class YomPropTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        obj = object_new(TYPE_P_OBJ);
        o = (PObj *)obj;
    }
    void TearDown() override { object_unref(obj); }
    std::string err_text() { return take_error_text(&err); }
    Object *obj;
    PObj *o;
    Error *err = NULL;
};

TEST_F(YomPropTest, DefaultsReachNewInstances)
{
    EXPECT_STREQ(o->name, "unnamed");
    EXPECT_EQ(o->colour, COLOUR_GREEN);
    char *s = object_property_print(obj, "colour", false, &error_abort);
    EXPECT_STREQ(s, "green");
    g_free(s);
    s = object_property_get_str(obj, "type", &error_abort);
    EXPECT_STREQ(s, TYPE_P_OBJ);
    g_free(s);
}

TEST_F(YomPropTest, ScalarKindsParseAndReject)
{
    struct Case {
        const char *prop;
        const char *text;
        const char *message;  // null: accepted
        const char *printed;
    } cases[] = {
        {"u8", "255", nullptr, "255"},
        {"u8", "300", "Parameter 'u8' expects uint8_t", nullptr},
        {"u16", "65535", nullptr, "65535"},
        {"u16", "65536", "Parameter 'u16' expects uint16_t", nullptr},
        {"u32", "4294967295", nullptr, "4294967295"},
        // The string form prints all 64 bits as a signed number.
        {"u64", "18446744073709551615", nullptr, "-1"},
        {"u64", "abc", "Parameter 'u64' expects uint64", nullptr},
        {"flag", "on", nullptr, "true"},
        {"flag", "maybe", "Parameter 'flag' expects 'on' or 'off'", nullptr},
        {"colour", "blue", nullptr, "blue"},
        {"colour", "purple", "Parameter 'colour' does not accept value 'purple'", nullptr},
        {"name", "disk0", nullptr, "disk0"},
        {"name", "", "name must not be empty", nullptr},
        {"ro64", "1", "Property 'p-obj.ro64' is not writable", nullptr},
        {"nope", "1", "Property 'p-obj.nope' not found", nullptr},
        {"time", "1", "Property 'p-obj.time' is not writable", nullptr},
    };
    for (const Case &c : cases) {
        char *before = object_property_print(obj, c.prop, false, NULL);
        bool ok = object_property_parse(obj, c.prop, c.text, &err);
        if (c.message) {
            EXPECT_FALSE(ok) << c.prop << "=" << c.text;
            EXPECT_EQ(err_text(), c.message);
            char *after = object_property_print(obj, c.prop, false, NULL);
            EXPECT_STREQ(before, after) << "value changed by a failed set of " << c.prop;
            g_free(after);
        } else {
            EXPECT_TRUE(ok) << c.prop << "=" << c.text << ": " << err_text();
            char *s = object_property_print(obj, c.prop, false, &error_abort);
            EXPECT_STREQ(s, c.printed);
            g_free(s);
        }
        g_free(before);
    }
}

TEST_F(YomPropTest, TypedAccessorsCheckTheValueType)
{
    EXPECT_TRUE(object_property_set_int(obj, "u32", 77, &error_abort));
    EXPECT_EQ(object_property_get_uint(obj, "u32", &error_abort), 77u);
    EXPECT_EQ(object_property_get_int(obj, "name", &err), -1);
    EXPECT_EQ(err_text(), "Invalid parameter type for 'name', expected: int");
    EXPECT_FALSE(object_property_get_bool(obj, "name", &err));
    EXPECT_EQ(err_text(), "Invalid parameter type for 'name', expected: boolean");
    EXPECT_EQ(object_property_get_str(obj, "u32", &err), nullptr);
    EXPECT_EQ(err_text(), "Invalid parameter type for 'u32', expected: string");
    EXPECT_EQ(object_property_get_enum(obj, "colour", "Colour", &error_abort), COLOUR_GREEN);
    EXPECT_EQ(object_property_get_enum(obj, "name", "Colour", &err), -1);
    EXPECT_EQ(err_text(), "Property name on p-obj is not 'Colour' enum type");
    EXPECT_STREQ(object_property_get_type(obj, "colour", &error_abort), "Colour");

    YObject *t = object_property_get_yobject(obj, "time", &error_abort);
    YDict *td = yobject_to_ydict(t);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(ydict_size(td), 6u);
    EXPECT_EQ(ydict_get_int(td, "tm_year"), 126);
    EXPECT_EQ(ydict_get_int(td, "tm_mon"), 11);
    EXPECT_EQ(ydict_get_int(td, "tm_sec"), 3);
    yobject_unref(t);
}

TEST_F(YomPropTest, LinksMoveReferencesAndCheckTypes)
{
    Object *objects = object_get_objects_root();
    Object *t1 = object_new(TYPE_P_OTHER);
    Object *t2 = object_new(TYPE_P_OTHER);
    Object *wrong = object_new(TYPE_P_OBJ);
    object_property_add_child(objects, "lt1", t1);
    object_property_add_child(objects, "lt2", t2);
    object_property_add_child(objects, "lwrong", wrong);

    EXPECT_TRUE(object_property_set_str(obj, "strong", "/objects/lt1", &error_abort));
    EXPECT_EQ(o->strong, t1);
    EXPECT_EQ(t1->ref, 3);
    EXPECT_TRUE(object_property_set_link(obj, "strong", t2, &error_abort));
    EXPECT_EQ(t1->ref, 2);
    EXPECT_EQ(t2->ref, 3);
    EXPECT_EQ(object_property_get_link(obj, "strong", &error_abort), t2);
    EXPECT_EQ(object_resolve_path_component(obj, "strong"), t2);

    struct Case {
        const char *path;
        const char *message;
    } cases[] = {
        {"/objects/lwrong", "Invalid parameter type for 'strong', expected: p-other"},
        {"/objects/none", "Device '/objects/none' not found"},
        {"lt1/..", "Device 'lt1/..' not found"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(object_property_set_str(obj, "strong", c.path, &err));
        EXPECT_EQ(err_text(), c.message);
        EXPECT_EQ(o->strong, t2);
    }
    o->refuse_links = true;
    EXPECT_FALSE(object_property_set_str(obj, "strong", "/objects/lt1", &err));
    EXPECT_EQ(err_text(), "links are frozen");
    EXPECT_EQ(o->strong, t2);
    o->refuse_links = false;
    EXPECT_TRUE(object_property_set_str(obj, "strong", "", &error_abort));
    EXPECT_EQ(o->strong, nullptr);
    EXPECT_EQ(t2->ref, 2);

    // Weak links hold no reference; class links live in the instance.
    EXPECT_TRUE(object_property_set_str(obj, "weak", "lt1", &error_abort));
    EXPECT_EQ(t1->ref, 2);
    EXPECT_TRUE(object_property_set_link(obj, "class-link", t1, &error_abort));
    EXPECT_EQ(o->class_link, t1);
    EXPECT_EQ(t1->ref, 3);

    // A constant link reads but does not write.
    object_property_add_const_link(obj, "fixed", t2);
    EXPECT_STREQ(object_property_get_type(obj, "fixed", &error_abort), "link<p-other>");
    char *s = object_property_get_str(obj, "fixed", &error_abort);
    EXPECT_STREQ(s, "/objects/lt2");
    g_free(s);
    EXPECT_FALSE(object_property_set_str(obj, "fixed", "", &err));
    EXPECT_EQ(err_text(), "Property 'p-obj.fixed' is not writable");

    // Two objects of one type: a partial path is ambiguous.
    Object *t3 = object_new(TYPE_P_OTHER);
    Object *sub = object_property_add_new_container(objects, "lsub");
    object_property_add_child(sub, "lt1", t3);
    object_unref(t3);
    EXPECT_FALSE(object_property_set_str(obj, "strong", "lt1", &err));
    EXPECT_EQ(err_text(), "Path 'lt1' does not uniquely identify an object");

    object_unref(obj);
    obj = object_new(TYPE_P_OBJ);  // for TearDown
    EXPECT_EQ(t1->ref, 2);         // class link released with its object
    object_unparent(sub);
    object_unparent(t1);
    object_unparent(t2);
    object_unparent(wrong);
    object_unref(t1);
    object_unref(t2);
    object_unref(wrong);
}

TEST_F(YomPropTest, AliasesForwardToTheirTarget)
{
    Object *holder = object_new(TYPE_CONTAINER);
    object_property_add_alias(holder, "nick", obj, "name");
    EXPECT_STREQ(object_property_get_type(holder, "nick", &error_abort), "string");
    EXPECT_TRUE(object_property_parse(holder, "nick", "via-alias", &error_abort));
    EXPECT_STREQ(o->name, "via-alias");
    ObjectProperty *p = object_property_find(holder, "nick");
    EXPECT_STREQ(p->description, "The name");
    ASSERT_NE(p->defval, nullptr);

    Object *child = object_new(TYPE_P_OTHER);
    object_property_add_child(obj, "kid", child);
    object_unref(child);
    object_property_add_alias(holder, "kid-alias", obj, "kid");
    EXPECT_STREQ(object_property_get_type(holder, "kid-alias", &error_abort), "link<p-other>");
    EXPECT_EQ(object_resolve_path_component(holder, "kid-alias"), child);

    // A visitor error names the alias, not the target.
    EXPECT_FALSE(object_property_parse(holder, "nick", "", &err));
    EXPECT_EQ(err_text(), "name must not be empty");
    object_unref(holder);
}

TEST_F(YomPropTest, DuplicatesAndDeletion)
{
    EXPECT_EQ(object_property_try_add(obj, "name", "string", NULL, NULL, NULL, NULL, &err),
              nullptr);
    EXPECT_EQ(err_text(), "attempt to add duplicate property 'name' to object (type 'p-obj')");
    object_property_add_bool(obj, "extra", get_flag, NULL);
    EXPECT_NE(object_property_find(obj, "extra"), nullptr);
    object_property_del(obj, "extra");
    EXPECT_EQ(object_property_find(obj, "extra"), nullptr);
    EXPECT_EQ(object_property_find_err(obj, "extra", &err), nullptr);
    EXPECT_EQ(err_text(), "Property 'p-obj.extra' not found");

    int n = 0;
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    while (object_property_iter_next(&iter)) {
        n++;
    }
    // 7 own, 5 of the class, "type" of "object".
    EXPECT_EQ(n, 13);
}

TEST_F(YomPropTest, BulkSettingStopsAtTheFirstFailure)
{
    EXPECT_FALSE(object_set_props(obj, &err, "u8", "1", "u16", "bad", "u32", "3", NULL));
    EXPECT_EQ(err_text(), "Parameter 'u16' expects uint64");
    EXPECT_EQ(o->u8, 1);
    EXPECT_EQ(o->u32, 0u);

    YDict *d = ydict_new();
    ydict_put_int(d, "u32", 9);
    ydict_put_str(d, "name", "dict");
    Visitor *v = yobject_input_visitor_new(YOBJECT(d));
    EXPECT_TRUE(object_set_props_from_ydict(obj, d, v, &error_abort));
    visit_free(v);
    EXPECT_EQ(o->u32, 9u);
    EXPECT_STREQ(o->name, "dict");
    yobject_unref(d);

    d = ydict_new();
    ydict_put_str(d, "u32", "12");
    ydict_put_str(d, "flag", "on");
    EXPECT_TRUE(object_set_props_from_keyval(obj, d, false, &error_abort));
    EXPECT_EQ(o->u32, 12u);
    EXPECT_TRUE(o->flag);
    EXPECT_FALSE(object_set_props_from_keyval(obj, d, true, &err));
    EXPECT_EQ(err_text(), "Parameter 'u32' expects uint64");
    yobject_unref(d);
}

TEST_F(YomPropTest, GlobalPropertiesApplyInOrder)
{
    GlobalProperty g[] = {
        {TYPE_P_OTHER, "u8", "5", false, false},
        {TYPE_P_OBJ, "u8", "6", false, false},
        {TYPE_OBJECT, "u16", "7", false, false},
        {TYPE_P_OBJ, "missing", "1", false, true},
        {TYPE_P_OBJ, "u8", "999", false, false},
    };
    GPtrArray *arr = g_ptr_array_new();
    for (auto &e : g) {
        g_ptr_array_add(arr, &e);
    }
    EXPECT_FALSE(object_apply_global_props(obj, arr, &err));
    EXPECT_EQ(err_text(),
              "can't apply global p-obj.u8=999: Parameter 'u8' expects uint8_t");
    EXPECT_EQ(o->u8, 6);
    EXPECT_EQ(o->u16, 7);
    EXPECT_FALSE(g[0].used);
    EXPECT_TRUE(g[1].used);
    EXPECT_FALSE(g[3].used);
    // Without an error slot the bad entry is a warning and the rest apply.
    g_ptr_array_remove_index(arr, 1);
    g_ptr_array_add(arr, &g[1]);
    EXPECT_TRUE(object_apply_global_props(obj, arr, NULL));
    EXPECT_EQ(o->u8, 6);
    g_ptr_array_free(arr, true);
}

}  // namespace

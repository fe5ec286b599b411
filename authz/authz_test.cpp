// Authorization objects: simple, list (rule order, glob, defaults, rule
// editing) and list file; lookups by id.
#include <glib.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "authz/authz.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Returns the message, then frees the error and resets the pointer, so one variable can serve
// several expected failures in a row.
std::string take_error(Error *&err)
{
    std::string s = err ? error_get_pretty(err) : "(no error)";
    error_free(err);
    err = nullptr;
    return s;
}

class AuthzTest : public ::testing::Test {
protected:
    // The types must be registered before an object can be created by type name.
    void SetUp() override { module_call_init(MODULE_INIT_YOM); }
};

TEST_F(AuthzTest, SimpleMatchesExactly)
{
    Error *err = nullptr;
    YAuthZSimple *s = yauthz_simple_new("az-simple", "fred", &error_abort);
    ASSERT_TRUE(s);
    EXPECT_TRUE(yauthz_is_allowed_by_id("az-simple", "fred", &error_abort));
    EXPECT_FALSE(yauthz_is_allowed_by_id("az-simple", "fred2", &error_abort));
    EXPECT_FALSE(yauthz_is_allowed_by_id("az-simple", "Fred", &error_abort));
    // An unknown id gives false like a refusal, so the message is checked too.
    EXPECT_FALSE(yauthz_is_allowed_by_id("az-none", "fred", &err));
    EXPECT_EQ(take_error(err), "Cannot find YAuthZ object ID az-none");
    object_unparent(OBJECT(s));

    // Without an identity the completion step fails and no object comes back.
    EXPECT_FALSE(object_new_with_props(TYPE_YAUTHZ_SIMPLE, object_get_objects_root(), "az-empty", &err, nullptr));
    EXPECT_EQ(take_error(err), "The 'identity' property must be set");

    // This id does exist but belongs to an object of another type, which takes the second error
    // path of the lookup.
    Object *sec = object_new_with_props("container", object_get_objects_root(), "az-secret", &error_abort, nullptr);
    EXPECT_FALSE(yauthz_is_allowed_by_id("az-secret", "fred", &err));
    EXPECT_EQ(take_error(err), "Object 'az-secret' is not a YAuthZ subclass");
    object_unparent(sec);
}

TEST_F(AuthzTest, ListRulesInOrder)
{
    YAuthZList *allow_all = yauthz_list_new("az-allow", Y_AUTH_Z_LIST_POLICY_ALLOW, &error_abort);
    YAuthZList *deny_all = yauthz_list_new("az-deny", Y_AUTH_Z_LIST_POLICY_DENY, &error_abort);
    // With no rules yet, the list's policy alone gives the answer.
    EXPECT_TRUE(yauthz_is_allowed(&allow_all->parent_obj, "anyone", &error_abort));
    EXPECT_FALSE(yauthz_is_allowed(&deny_all->parent_obj, "anyone", &error_abort));

    // Exact deny before the glob allow: the named user is refused.
    yauthz_list_append_rule(deny_all, "bob", Y_AUTH_Z_LIST_POLICY_DENY, Y_AUTH_Z_LIST_FORMAT_EXACT);
    yauthz_list_append_rule(deny_all, "b*", Y_AUTH_Z_LIST_POLICY_ALLOW, Y_AUTH_Z_LIST_FORMAT_GLOB);
    // "b" passes because * may stand for nothing, "b?" because a question mark in the identity is
    // an ordinary character, and "alice" fails by the list's policy.
    struct {
        const char *who;
        bool allowed;
    } cases[] = {{"bob", false}, {"bill", true}, {"b", true}, {"alice", false}, {"b?", true}};
    for (const auto &c : cases) {
        EXPECT_EQ(yauthz_is_allowed(&deny_all->parent_obj, c.who, &error_abort), c.allowed) << c.who;
    }
    // The other order admits both.
    EXPECT_EQ(yauthz_list_delete_rule(deny_all, "bob"), 0);
    // Now "b*" stands at index 0 and the deny for "bob" at 1, so the allow is met first.
    yauthz_list_append_rule(deny_all, "bob", Y_AUTH_Z_LIST_POLICY_DENY, Y_AUTH_Z_LIST_FORMAT_EXACT);
    EXPECT_TRUE(yauthz_is_allowed(&deny_all->parent_obj, "bob", &error_abort));

    object_unparent(OBJECT(allow_all));
    object_unparent(OBJECT(deny_all));
}

TEST_F(AuthzTest, RuleWithoutFormatComparesExactly)
{
    // Created without a policy, so the refusal of "bob" below also covers the default.
    Object *o = object_new_with_props(TYPE_YAUTHZ_LIST, object_get_objects_root(), "az-json", &error_abort, nullptr);
    YAuthZList *l = (YAuthZList *)o;
    // Built by hand because yauthz_list_append_rule would set has_format; the zeroed rule leaves
    // it false.
    YAuthZListRuleList *e = g_new0(YAuthZListRuleList, 1);
    e->value = g_new0(YAuthZListRule, 1);
    e->value->match = g_strdup("b*");
    e->value->policy = Y_AUTH_Z_LIST_POLICY_ALLOW;
    // The list takes over the rule and frees it when it is finalized.
    l->rules = e;
    EXPECT_TRUE(yauthz_is_allowed(&l->parent_obj, "b*", &error_abort));
    EXPECT_FALSE(yauthz_is_allowed(&l->parent_obj, "bob", &error_abort));
    object_unparent(o);
}

TEST_F(AuthzTest, InsertAndDeleteIndexes)
{
    YAuthZList *l = yauthz_list_new("az-edit", Y_AUTH_Z_LIST_POLICY_DENY, &error_abort);
    // Index 5 in an empty list is cut to 0.
    EXPECT_EQ(yauthz_list_insert_rule(l, "first", Y_AUTH_Z_LIST_POLICY_ALLOW, Y_AUTH_Z_LIST_FORMAT_EXACT, 5), 0u);
    EXPECT_EQ(yauthz_list_append_rule(l, "x", Y_AUTH_Z_LIST_POLICY_ALLOW, Y_AUTH_Z_LIST_FORMAT_EXACT), 1u);
    EXPECT_EQ(yauthz_list_append_rule(l, "x", Y_AUTH_Z_LIST_POLICY_DENY, Y_AUTH_Z_LIST_FORMAT_EXACT), 2u);
    // Three rules are present, so index 10 is cut to 3.
    EXPECT_EQ(yauthz_list_insert_rule(l, "end", Y_AUTH_Z_LIST_POLICY_ALLOW, Y_AUTH_Z_LIST_FORMAT_EXACT, 10), 3u);
    EXPECT_EQ(yauthz_list_insert_rule(l, "zero", Y_AUTH_Z_LIST_POLICY_ALLOW, Y_AUTH_Z_LIST_FORMAT_EXACT, 0), 0u);
    // The list is now zero, first, x, x, end: the first "x", the allow, is at 2.
    EXPECT_EQ(yauthz_list_delete_rule(l, "x"), 2);
    // The second "x" (deny) remains and now decides.
    EXPECT_FALSE(yauthz_is_allowed(&l->parent_obj, "x", &error_abort));
    EXPECT_EQ(yauthz_list_delete_rule(l, "nothing"), -1);
    const char *order[] = {"zero", "first", "x", "end"};
    int i = 0;
    for (YAuthZListRuleList *e = l->rules; e; e = e->next, i++) {
        // Stops before order[] would be read past its four entries; the count after the loop
        // catches a list that is too short.
        ASSERT_LT(i, 4);
        EXPECT_STREQ(e->value->match, order[i]);
    }
    EXPECT_EQ(i, 4);
    object_unparent(OBJECT(l));
}

TEST_F(AuthzTest, ListFile)
{
    Error *err = nullptr;
    char *path = nullptr;
    int fd = g_file_open_tmp("authz-XXXXXX.json", &path, nullptr);
    ASSERT_GE(fd, 0);
    // Just the name is needed; the contents are written through the path.
    close(fd);
    const char *good = "{\"policy\": \"deny\", \"rules\": ["
                       "{\"match\": \"fred\", \"policy\": \"allow\", \"format\": \"exact\"},"
                       "{\"match\": \"bob*\", \"policy\": \"allow\", \"format\": \"glob\"}]}";
    ASSERT_TRUE(g_file_set_contents(path, good, -1, nullptr));
    YAuthZListFile *f = yauthz_list_file_new("az-file", path, false, &error_abort);
    ASSERT_TRUE(f);
    EXPECT_TRUE(yauthz_is_allowed_by_id("az-file", "fred", &error_abort));
    // "bobby" gets in by the glob rule, while "alice" matches neither rule and meets the file's
    // deny policy.
    EXPECT_TRUE(yauthz_is_allowed_by_id("az-file", "bobby", &error_abort));
    EXPECT_FALSE(yauthz_is_allowed_by_id("az-file", "alice", &error_abort));
    object_unparent(OBJECT(f));

    // The file is still good, so loading succeeds and the failure comes from creating the monitor.
    // The expected text holds where file monitoring is not available.
    EXPECT_FALSE(yauthz_list_file_new("az-file2", path, true, &err));
    EXPECT_EQ(take_error(err), "File monitoring not available on this platform");

    // Valid JSON, but an array instead of an object.
    ASSERT_TRUE(g_file_set_contents(path, "[1, 2]", -1, nullptr));
    EXPECT_FALSE(yauthz_list_file_new("az-file3", path, false, &err));
    EXPECT_EQ(take_error(err), std::string("File '") + path + "' must contain a JSON object");

    // A proper object with an unknown policy name: parsing works and building the list fails. Just
    // the presence of an error is checked, not its wording.
    ASSERT_TRUE(g_file_set_contents(path, "{\"policy\": \"maybe\"}", -1, nullptr));
    EXPECT_FALSE(yauthz_list_file_new("az-file4", path, false, &err));
    EXPECT_TRUE(err);
    take_error(err);

    // Cut off in the middle, so the parser itself fails.
    ASSERT_TRUE(g_file_set_contents(path, "{\"policy\": ", -1, nullptr));
    EXPECT_FALSE(yauthz_list_file_new("az-file5", path, false, &err));
    EXPECT_TRUE(err);
    take_error(err);

    unlink(path);
    EXPECT_FALSE(yauthz_list_file_new("az-file6", path, false, &err));
    // Compares the beginning of the message, as the reason after the colon comes from the system.
    EXPECT_EQ(take_error(err).rfind(std::string("Unable to read '") + path + "': ", 0), 0u);
    g_free(path);

    // Fails on the missing filename before a file is touched.
    EXPECT_FALSE(object_new_with_props(TYPE_YAUTHZ_LIST_FILE, object_get_objects_root(), "az-file7", &err, nullptr));
    EXPECT_EQ(take_error(err), "filename not provided");
}

}  // namespace

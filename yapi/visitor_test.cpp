/*
 * Drives the visitors through whole round trips: JSON text becomes a value tree, an input visitor
 * turns the tree into a Record, and an output visitor turns the Record back into a tree. Three
 * helpers carry that path for the Record tests, while other tests walk a tree by hand, opening the
 * root struct before they read named members and closing it before they free the visitor. Failures
 * are checked by their exact message, so rewording an error in a visitor breaks tests here. Calls
 * that have to succeed are normally given error_abort, and calls meant to fail get a local Error
 * that the test frees. The remaining tests cover cloning, member renaming, the utility functions
 * and the compatibility policy.
 */
#include <string.h>

#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "util/option.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/test-records.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yjson.h"

namespace {

// The text is copied into a std::string so that the GString and its buffer can be freed before
// returning. The caller keeps its reference to obj.
std::string to_json(const YObject *obj)
{
    GString *g = yobject_to_json(obj);
    std::string s = g->str;
    g_string_free(g, true);
    return s;
}

// Several values sit on a limit: 255 is the largest uint8_t and -128 the smallest int8_t. Tests
// also edit this text, so it has to end in a closing brace and contain 'green' in single quotes.
const char *full_record =
    "{'i': -5, 'u8': 255, 'i8': -128, 'b': true, 's': 'text', 'opt': 7,"
    " 'size': 4096, 'd': 0.5, 'color': 'green', 'ints': [1, 2, 3],"
    " 'inners': [{'name': 'x', 'n': 1}, {'name': 'y', 'n': 2}],"
    " 'inner': {'name': 'z', 'n': 3}}";

/* Reads a record from a value tree in strict mode; returns the error text or "". */
std::string read_record_obj(YObject *obj, Record **out, const CompatPolicy *policy = nullptr)
{
    // The visitor takes its own reference to the tree, so obj still belongs to the caller
    // afterwards.
    Visitor *v = yobject_input_visitor_new(obj);
    if (policy) {
        visit_set_policy(v, policy);
    }
    Error *err = nullptr;
    *out = nullptr;
    visit_type_Record(v, nullptr, out, &err);
    // The visitor can go before err is examined, because the member path has already been
    // formatted into the message.
    visit_free(v);
    if (err) {
        std::string msg = error_get_pretty(err);
        error_free(err);
        // A failed read must release the half-built record and reset the pointer; callers rely on
        // this and free nothing after an error.
        EXPECT_EQ(*out, nullptr);
        return msg;
    }
    return "";
}

std::string read_record(const char *json, Record **out, const CompatPolicy *policy = nullptr)
{
    // Malformed JSON is a mistake in the test itself and ends the process; only errors from the
    // visit are returned as text.
    YObject *obj = yobject_from_json(json, &error_abort);
    std::string ret = read_record_obj(obj, out, policy);
    // The record outlives the tree because the input visitor duplicates strings instead of
    // pointing into it.
    yobject_unref(obj);
    return ret;
}

// Builds a value tree from a record without taking the record over. The caller owns the returned
// tree and must unref it.
YObject *write_record(Record *rec, const CompatPolicy *policy = nullptr)
{
    YObject *out = nullptr;
    Visitor *v = yobject_output_visitor_new(&out);
    if (policy) {
        visit_set_policy(v, policy);
    }
    visit_type_Record(v, nullptr, &rec, &error_abort);
    // The output visitor hands over its result here, through the same address it was created with,
    // so this has to come before visit_free.
    visit_complete(v, &out);
    visit_free(v);
    return out;
}

TEST(ValueVisitors, RoundTripThroughValues)
{
    Record *rec;
    // This has to be an ASSERT, since a failed read leaves rec null and the following lines
    // dereference it.
    ASSERT_EQ(read_record(full_record, &rec), "");
    EXPECT_EQ(rec->i, -5);
    EXPECT_EQ(rec->u8, 255);
    EXPECT_EQ(rec->i8, -128);
    EXPECT_TRUE(rec->has_opt);
    EXPECT_EQ(rec->color, COLOR_GREEN);
    EXPECT_STREQ(rec->inners->next->value->name, "y");
    EXPECT_EQ(rec->ints->next->next->value, 3);
    EXPECT_EQ(rec->ints->next->next->next, nullptr);

    YObject *written = write_record(rec);
    YObject *original = yobject_from_json(full_record, &error_abort);
    // The trees are compared directly, and the JSON text is produced only to explain a mismatch.
    EXPECT_TRUE(yobject_is_equal(written, original)) << to_json(written);
    yobject_unref(original);
    yobject_unref(written);
    yapi_free_Record(rec);
}

TEST(ValueVisitors, StrictModeErrorsNameTheMember)
{
    // Each row changes or adds one member of an otherwise valid record, so the expected message
    // can come only from that member. Nested rows also pin down the path format, as in
    // 'inners[1].n' for the second element's n.
    struct Case {
        const char *change; /* replaces the member of the same name */
        const char *error;
    } cases[] = {
        { "'u8': 256", "Parameter 'u8' expects uint8_t" },
        { "'i8': -129", "Parameter 'i8' expects int8_t" },
        { "'i': 1.0", "Invalid parameter type for 'i', expected: integer" },
        { "'i': '1'", "Invalid parameter type for 'i', expected: integer" },
        { "'b': 'on'", "Invalid parameter type for 'b', expected: boolean" },
        { "'s': 1", "Invalid parameter type for 's', expected: string" },
        { "'d': 'x'", "Invalid parameter type for 'd', expected: number" },
        { "'opt': 1.5", "Parameter 'opt' expects uint64" },
        { "'color': 'blue'", "Parameter 'color' does not accept value 'blue'" },
        { "'ints': [1, 'two']", "Invalid parameter type for 'ints[1]', expected: integer" },
        { "'ints': {}", "Invalid parameter type for 'ints', expected: array" },
        { "'inner': {'name': 'z'}", "Parameter 'inner.n' is missing" },
        { "'inner': {'name': 'z', 'n': 3, 'b': 1}", "Parameter 'inner.b' is unexpected" },
        { "'inners': [{'name': 'x', 'n': 1}, {'name': 'y', 'n': 'q'}]",
          "Invalid parameter type for 'inners[1].n', expected: integer" },
        { "'inner': []", "Invalid parameter type for 'inner', expected: object" },
        { "'extra': 1", "Parameter 'extra' is unexpected" },
    };
    for (auto &c : cases) {
        // The record is parsed afresh for each row because the patch modifies the tree, and one
        // row's bad value would otherwise spoil the next.
        YObject *base = yobject_from_json(full_record, &error_abort);
        std::string change = std::string("{") + c.change + "}";
        // The conversion to YDict gives another view of the same object, so the reference from the
        // parser is the one dropped by ydict_unref below.
        YDict *patch = yobject_to_ydict(yobject_from_json(change.c_str(), &error_abort));
        for (auto e = ydict_first(patch); e; e = ydict_next(patch, e)) {
            // The put takes over the reference it is given. The extra yobject_ref lets patch and
            // base each release the value on their own.
            ydict_put_obj(yobject_to_ydict(base), ydict_entry_key(e),
                          yobject_ref(ydict_entry_value(e)));
        }
        Record *rec;
        EXPECT_EQ(read_record_obj(base, &rec), c.error) << c.change;
        ydict_unref(patch);
        yobject_unref(base);
    }
}

TEST(ValueVisitors, UnsignedTakesNegativeAsBitPattern)
{
    // The root is a bare number, so no struct is opened and the value is read with a null name.
    YObject *obj = yobject_from_json("-1", &error_abort);
    Visitor *v = yobject_input_visitor_new(obj);
    uint64_t u = 0;
    EXPECT_TRUE(visit_type_uint64(v, nullptr, &u, &error_abort));
    // -1 has all 64 bits set in two's complement, which read as unsigned is UINT64_MAX.
    EXPECT_EQ(u, UINT64_MAX);
    visit_free(v);
    yobject_unref(obj);
}

TEST(ValueVisitors, RangedIntegerKeepsOldValueOnError)
{
    YObject *obj = yobject_from_json("{'x': 256, 'y': 255}", &error_abort);
    Visitor *v = yobject_input_visitor_new(obj);
    Error *err = nullptr;
    // With a null object pointer the visitor checks and enters the dictionary but allocates
    // nothing; members then go into locals, and visit_end_struct must be given the same null.
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    uint8_t x = 9, y = 0;
    // 256 is one above the uint8_t range. The call must fail without storing a truncated 0, so x
    // keeps its 9.
    EXPECT_FALSE(visit_type_uint8(v, "x", &x, &err));
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'x' expects uint8_t");
    error_free(err);
    EXPECT_EQ(x, 9);
    // The failed member does not end the visit: the struct is still open and y can be read at the
    // limit of 255.
    EXPECT_TRUE(visit_type_uint8(v, "y", &y, &error_abort));
    EXPECT_EQ(y, 255);
    visit_end_struct(v, nullptr);
    visit_free(v);
    yobject_unref(obj);
}

TEST(ValueVisitors, PartialListCheckCountsElementsRead)
{
    YObject *obj = yobject_from_json("{'a': [1, 2, 3]}", &error_abort);
    Visitor *v = yobject_input_visitor_new(obj);
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    ASSERT_TRUE(visit_start_list(v, "a", nullptr, 0, &error_abort));
    int64_t n;
    // Elements have no names, and reading one moves the list cursor by itself, so two reads leave
    // the 3 pending.
    EXPECT_TRUE(visit_type_int(v, nullptr, &n, &error_abort));
    EXPECT_TRUE(visit_type_int(v, nullptr, &n, &error_abort));
    Error *err = nullptr;
    EXPECT_FALSE(visit_check_list(v, &err));
    // The count is of elements already read, and the path names the list itself, not an element in
    // it.
    EXPECT_STREQ(error_get_pretty(err), "Only 2 list elements expected in a");
    error_free(err);
    visit_end_list(v, nullptr);
    visit_end_struct(v, nullptr);
    visit_free(v);
    yobject_unref(obj);
}

TEST(ValueVisitors, EmptyListGivesNullHead)
{
    YObject *obj = yobject_from_json("[]", &error_abort);
    Visitor *v = yobject_input_visitor_new(obj);
    // The pointer starts as a non-null junk value to prove that an empty list overwrites it with
    // null.
    intList *list = (intList *)0x1;
    EXPECT_TRUE(visit_type_intList(v, nullptr, &list, &error_abort));
    EXPECT_EQ(list, nullptr);
    visit_free(v);
    yobject_unref(obj);
}

TEST(ValueVisitors, DeprecatedMembersAndValuesFollowPolicy)
{
    CompatPolicy reject = {};
    // The has_ flag must be set along with the value; without it the policy counts as accept.
    reject.has_deprecated_input = true;
    reject.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    // Drops the closing brace of the record and appends one more member followed by a new brace.
    std::string with_dep = std::string(full_record).substr(0, strlen(full_record) - 1) + ", 'dep': 4}";
    Record *rec;
    EXPECT_EQ(read_record(with_dep.c_str(), &rec, &reject),
              "Deprecated parameter dep disabled by policy");
    // Without a policy the deprecated member is accepted. Nothing needs freeing first, since the
    // rejected read left rec null.
    ASSERT_EQ(read_record(with_dep.c_str(), &rec), "");
    EXPECT_TRUE(rec->has_dep);
    EXPECT_EQ(rec->dep, 4);

    /* Output: hidden under the hide policy, written under accept. */
    CompatPolicy hide = {};
    hide.has_deprecated_output = true;
    hide.deprecated_output = COMPAT_POLICY_OUTPUT_HIDE;
    // Hiding affects just the written tree. The record keeps dep, which is why the second write
    // below can still show 4.
    YObject *out = write_record(rec, &hide);
    EXPECT_FALSE(ydict_haskey(yobject_to_ydict(out), "dep"));
    yobject_unref(out);
    out = write_record(rec);
    EXPECT_EQ(ydict_get_int(yobject_to_ydict(out), "dep"), 4);
    yobject_unref(out);
    yapi_free_Record(rec);

    std::string old_color = std::string(full_record);
    // The 7 is the length of 'green' including both quotes, so the quoted value is replaced as a
    // whole.
    old_color.replace(old_color.find("'green'"), 7, "'old'");
    EXPECT_EQ(read_record(old_color.c_str(), &rec, &reject),
              "Deprecated value old disabled by policy");
    ASSERT_EQ(read_record(old_color.c_str(), &rec), "");
    EXPECT_EQ(rec->color, COLOR_OLD);
    yapi_free_Record(rec);
}

TEST(ValueVisitors, KeyvalModeParsesStrings)
{
    // Integers follow C prefixes, so 0x10 is 16 and 010 is octal 8, but they take no suffix. Sizes
    // do: 1k is 1024 and 2M is 2 * 1024 * 1024 = 2097152. The numbers in error rows are not
    // checked.
    struct Case {
        const char *text;
        const char *error; /* empty: success */
        int64_t i;
        uint64_t size;
    } cases[] = {
        { "i=0x10,size=1k", "", 16, 1024 },
        { "i=010,size=2M", "", 8, 2097152 },
        { "i=1k,size=1", "Parameter 'i' expects integer", 0, 0 },
        { "i=1,size=x", "Parameter 'size' expects size", 0, 0 },
        { "i.x=1,size=1", "Parameters 'i.*' are unexpected", 0, 0 },
    };
    for (auto &c : cases) {
        YDict *d = keyval_parse(c.text, nullptr, nullptr, &error_abort);
        Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(d));
        Error *err = nullptr;
        int64_t i = 0;
        uint64_t size = 0;
        // The chain stops at the first failure, so err receives at most one error.
        bool ok = visit_start_struct(v, nullptr, nullptr, 0, &error_abort)
                  && visit_type_int(v, "i", &i, &err)
                  && visit_type_size(v, "size", &size, &err);
        if (*c.error) {
            ASSERT_NE(err, nullptr) << c.text;
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        } else {
            EXPECT_TRUE(ok) << c.text;
            EXPECT_EQ(i, c.i);
            EXPECT_EQ(size, c.size);
        }
        // The struct was opened successfully, so it is closed even when a member failed.
        visit_end_struct(v, nullptr);
        visit_free(v);
        ydict_unref(d);
    }
}

TEST(ValueVisitors, KeyvalListElementNames)
{
    YDict *d = keyval_parse("a.0=1,a.1=x", nullptr, nullptr, &error_abort);
    Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(d));
    intList *list = nullptr;
    Error *err = nullptr;
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    // The dotted keys form a list whose first element reads well and whose second fails. The path
    // uses keyval style, 'a.1' rather than 'a[1]', and the element already read must be freed.
    EXPECT_FALSE(visit_type_intList(v, "a", &list, &err));
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'a.1' expects integer");
    EXPECT_EQ(list, nullptr);
    error_free(err);
    visit_end_struct(v, nullptr);
    visit_free(v);
    ydict_unref(d);
}

TEST(ValueVisitors, NewStrPicksJsonOrKeyval)
{
    Error *err = nullptr;
    // A leading brace selects JSON, so the implied key plays no part here.
    Visitor *v = yobject_input_visitor_new_str("{\"n\": 3}", "n", &error_abort);
    int64_t n = 0;
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    EXPECT_TRUE(visit_type_int(v, "n", &n, &error_abort));
    EXPECT_EQ(n, 3);
    visit_end_struct(v, nullptr);
    visit_free(v);

    // Without a brace the text is read as keyval, and the bare 4 is stored under the implied key
    // n.
    v = yobject_input_visitor_new_str("4,m=x", "n", &error_abort);
    char *m = nullptr;
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    EXPECT_TRUE(visit_type_int(v, "n", &n, &error_abort));
    EXPECT_TRUE(visit_type_str(v, "m", &m, &error_abort));
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(m, "x");
    // The string is a copy owned by the caller, not a pointer into the visitor's tree.
    g_free(m);
    visit_end_struct(v, nullptr);
    visit_free(v);

    // Text that starts with a brace but does not parse is an error; there is no second attempt as
    // keyval.
    EXPECT_EQ(yobject_input_visitor_new_str("{\"n\": }", nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    error_free(err);
}

TEST(ValueVisitors, OutputScalarsAndNullString)
{
    uint64_t u = 5;
    YObject *out = nullptr;
    Visitor *v = yobject_output_visitor_new(&out);
    visit_type_uint64(v, nullptr, &u, &error_abort);
    visit_complete(v, &out);
    visit_free(v);
    // The number keeps its unsigned kind even though 5 would also fit a signed integer.
    EXPECT_EQ(yobject_to_ynum(out)->kind, YNUM_U64);
    yobject_unref(out);

    // Both structs live on the stack, so this record must not go to yapi_free_Record.
    Record rec = {};
    Inner inner = {};
    rec.inner = &inner;
    rec.s = nullptr;
    YObject *tree = write_record(&rec);
    // A null string is written as an empty one and a null list head as an empty list, while an
    // optional member whose has_ flag is false is left out.
    EXPECT_STREQ(ydict_get_str(yobject_to_ydict(tree), "s"), "");
    EXPECT_EQ(yobject_type(ydict_get(yobject_to_ydict(tree), "ints")), YTYPE_YLIST);
    EXPECT_FALSE(ydict_haskey(yobject_to_ydict(tree), "opt"));
    yobject_unref(tree);
}

TEST(CloneVisitor, DeepCopyIsIndependent)
{
    Record *rec;
    ASSERT_EQ(read_record(full_record, &rec), "");
    Record *copy = yapi_clone_Record(rec);
    ASSERT_NE(copy, rec);
    // Comparing addresses as well as contents shows that strings, list nodes and nested structs
    // were duplicated at each level.
    EXPECT_NE(copy->s, rec->s);
    EXPECT_STREQ(copy->s, "text");
    EXPECT_NE(copy->inners, rec->inners);
    EXPECT_NE(copy->inners->value, rec->inners->value);
    EXPECT_NE(copy->inners->next->value->name, rec->inners->next->value->name);
    EXPECT_NE(copy->inner, rec->inner);
    EXPECT_EQ(copy->ints->next->next->value, 3);
    // The copy is freed first and the source written afterwards, so any storage shared by the two
    // would show up here.
    yapi_free_Record(copy);
    /* The source survives freeing the copy. */
    YObject *a = write_record(rec);
    YObject *b = yobject_from_json(full_record, &error_abort);
    EXPECT_TRUE(yobject_is_equal(a, b));
    yobject_unref(a);
    yobject_unref(b);

    // The old string is released before the pointer is cleared, otherwise it would leak. Cloning
    // turns the null into an empty string.
    g_free(rec->s);
    rec->s = nullptr;
    copy = yapi_clone_Record(rec);
    EXPECT_STREQ(copy->s, "");
    yapi_free_Record(copy);
    yapi_free_Record(rec);
}

TEST(ForwardVisitor, RenamesTopLevelMember)
{
    YObject *out = nullptr;
    Visitor *target = yobject_output_visitor_new(&out);
    // The wrapper accepts the name a and passes it to target as b. Other names are reported as
    // missing.
    Visitor *v = visitor_forward_field(target, "a", "b");
    int64_t val = 42;
    // val only lends an address here; the matching visit_end_struct is given the same one.
    ASSERT_TRUE(visit_start_struct(target, nullptr, (void **)&val, sizeof(val), &error_abort));
    EXPECT_TRUE(visit_type_int(v, "a", &val, &error_abort));
    Error *err = nullptr;
    EXPECT_FALSE(visit_type_int(v, "c", &val, &err));
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'c' is missing");
    error_free(err);
    // Freeing the wrapper leaves target usable, so the struct can still be closed and completed.
    visit_free(v);
    visit_end_struct(target, (void **)&val);
    visit_complete(target, &out);
    visit_free(target);
    EXPECT_EQ(to_json(out), "{\"b\": 42}");
    yobject_unref(out);
}

TEST(YapiUtil, BoolParse)
{
    struct Case {
        const char *text;
        bool ok, value;
    } cases[] = {
        { "on", true, true }, { "yes", true, true }, { "true", true, true }, { "y", true, true },
        { "off", true, false }, { "no", true, false }, { "false", true, false }, { "n", true, false },
        { "Y", false, false }, { "N", false, false }, { "1", false, false }, { "On", false, false },
        { "", false, false },
    };
    for (auto &c : cases) {
        // Starting from the opposite of the expected value catches a parser that reports success
        // without storing a result.
        bool v = !c.value;
        Error *err = nullptr;
        EXPECT_EQ(yapi_bool_parse("p", c.text, &v, &err), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        } else {
            EXPECT_STREQ(error_get_pretty(err), "Parameter 'p' expects 'on' or 'off'");
            error_free(err);
        }
    }
}

TEST(YapiUtil, SchemaNames)
{
    // In the longest valid row the prefix takes 2 + 13 + 1 = 16 characters and the name 4, giving
    // 20. Incomplete mode stops at the first foreign character, so the same 'abc def' gives 3
    // instead of -1.
    struct Case {
        const char *name;
        bool complete;
        int len;
    } cases[] = {
        { "abc", true, 3 },
        { "a-b_c9", true, 6 },
        { "9abc", true, -1 },
        { "__com.example-x_name", true, 20 },
        { "_name", true, -1 },
        { "__x", true, -1 },
        { "abc def", true, -1 },
        { "abc def", false, 3 },
        { "a.b", false, 1 },
        { "", true, -1 },
    };
    for (auto &c : cases) {
        EXPECT_EQ(parse_yapi_name(c.name, c.complete), c.len) << c.name;
    }
}

TEST(YapiUtil, EnumLookupParseAndStrv)
{
    EXPECT_STREQ(yapi_enum_lookup(&Color_lookup, COLOR_GREEN), "green");
    EXPECT_EQ(yapi_enum_parse(&Color_lookup, "old", -1, &error_abort), COLOR_OLD);
    // A null text means that no value was given: the default comes back unchanged, with no error
    // and no range check.
    EXPECT_EQ(yapi_enum_parse(&Color_lookup, nullptr, 7, &error_abort), 7);
    Error *err = nullptr;
    // Unknown text also returns the default, which here equals a valid value, so only err reveals
    // the failure.
    EXPECT_EQ(yapi_enum_parse(&Color_lookup, "pink", 1, &err), 1);
    EXPECT_STREQ(error_get_pretty(err), "invalid parameter value: pink");
    error_free(err);

    // A null list still yields an array, holding just the terminator.
    char **strv = strv_from_str_list(nullptr);
    ASSERT_NE(strv, nullptr);
    EXPECT_EQ(strv[0], nullptr);
    g_strfreev(strv);
    // The nodes are built on the stack from the tail forwards, because a needs the address of b.
    strList b = { nullptr, (char *)"b" }, a = { &b, (char *)"a" };
    strv = strv_from_str_list(&a);
    EXPECT_STREQ(strv[0], "a");
    EXPECT_STREQ(strv[1], "b");
    EXPECT_EQ(strv[2], nullptr);
    g_strfreev(strv);

    GString *g = g_string_new("text");
    HumanReadableText *t = human_readable_text_from_str(g);
    EXPECT_STREQ(t->human_readable_text, "text");
    // The text buffer has moved to t by now, so this frees only the GString record and t is
    // released separately.
    g_string_free(g, true);
    yapi_free_HumanReadableText(t);
}

TEST(VisitorDeathTest, CrashPolicyEndsProcess)
{
    CompatPolicy crash = {};
    crash.has_unstable_input = true;
    crash.unstable_input = COMPAT_POLICY_INPUT_CRASH;
    // The death test runs the call in a child process, so the abort does not end the test program.
    EXPECT_DEATH(compat_policy_input_ok(1u << YAPI_UNSTABLE, &crash, ERROR_CLASS_GENERIC_ERROR,
                                        "parameter", "x", nullptr), "");
    // With no feature bit set the crash policy is never consulted.
    EXPECT_TRUE(compat_policy_input_ok(0, &crash, ERROR_CLASS_GENERIC_ERROR, "parameter", "x",
                                       &error_abort));
}

} // namespace

namespace {

TEST(FlatInputVisitor, TypedScalarsBecomeText)
{
    YDict *d = ydict_new();
    // The values are stored typed but read back as text and flags, and the dotted key l.0 has to
    // appear as the first element of a list l.
    ydict_put_int(d, "s", 5);
    ydict_put_bool(d, "b", true);
    ydict_put_str(d, "l.0", "7");
    Visitor *v = yobject_input_visitor_new_flat_confused(d, &error_abort);
    char *s = nullptr;
    bool b = false;
    intList *l = nullptr;
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    EXPECT_TRUE(visit_type_str(v, "s", &s, &error_abort));
    EXPECT_TRUE(visit_type_bool(v, "b", &b, &error_abort));
    EXPECT_TRUE(visit_type_intList(v, "l", &l, &error_abort));
    // This passes only if the three reads above consumed each key, including the list built from
    // the dotted one.
    EXPECT_TRUE(visit_check_struct(v, &error_abort));
    visit_end_struct(v, nullptr);
    EXPECT_STREQ(s, "5");
    EXPECT_TRUE(b);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->value, 7);
    /* The caller's dictionary keeps its typed values. */
    EXPECT_EQ(yobject_type(ydict_get(d, "s")), YTYPE_YNUM);
    g_free(s);
    yapi_free_intList(l);
    visit_free(v);
    ydict_unref(d);
}

} // namespace

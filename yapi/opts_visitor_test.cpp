/*
 * Checks the options visitor from text to record: a string is parsed into an option set, read into
 * a small struct and compared with expected values or an exact error message. The members are
 * visited in a fixed order, and the first one to fail supplies the message. The reading helper
 * returns an empty string on success, and the caller then owns the record and must free it.
 */
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "util/option.h"
#include "yapi/opts-visitor.h"
#include "yapi/test-records.h"

namespace {

YavoOptsList any_list = { "numa", nullptr, false, {}, { { nullptr } } };

typedef struct Node {
    bool has_cpus;
    intList *cpus;
    char *id;
    bool has_mem;
    uint64_t mem;
    bool on;
    uint16_t n;
} Node;

// Once the struct has started, success and failure both leave through the label, which keeps start
// and end paired. The check comes after the last member because it treats unread options as
// invalid.
bool visit_type_Node(Visitor *v, Node **obj, Error **errp)
{
    bool ok = false;
    if (!visit_start_struct(v, nullptr, (void **)obj, sizeof(Node), errp)) {
        return false;
    }
    Node *n = *obj;
    if (visit_optional(v, "cpus", &n->has_cpus)
        && !visit_type_intList(v, "cpus", &n->cpus, errp)) {
        goto out;
    }
    if (!visit_type_str(v, "id", &n->id, errp)) {
        goto out;
    }
    if (visit_optional(v, "mem", &n->has_mem) && !visit_type_size(v, "mem", &n->mem, errp)) {
        goto out;
    }
    if (!visit_type_bool(v, "on", &n->on, errp) || !visit_type_uint16(v, "n", &n->n, errp)) {
        goto out;
    }
    ok = visit_check_struct(v, errp);
out:
    visit_end_struct(v, (void **)obj);
    return ok;
}

void free_node(Node *n)
{
    if (n) {
        yapi_free_intList(n->cpus);
        g_free(n->id);
        g_free(n);
    }
}

std::string read_node(const char *text, Node **out)
{
    YavoOpts *opts = yavo_opts_parse(&any_list, text, false, &error_abort);
    Visitor *v = opts_visitor_new(opts);
    Error *err = nullptr;
    *out = nullptr;
    bool ok = visit_type_Node(v, out, &err);
    // The visitor borrows the set's options, so it is freed before the set.
    visit_free(v);
    yavo_opts_del(opts);
    if (!ok) {
        // Members not reached are still zero from the allocation, so a partial record can be freed
        // like a full one.
        free_node(*out);
        *out = nullptr;
        std::string msg = error_get_pretty(err);
        error_free(err);
        return msg;
    }
    return "";
}

std::vector<int64_t> values(const intList *l)
{
    std::vector<int64_t> v;
    for (; l; l = l->next) {
        v.push_back(l->value);
    }
    return v;
}

TEST(OptsVisitor, RepeatedIntervalsAndScalars)
{
    Node *n;
    ASSERT_EQ(read_node("id=node0,cpus=0-3,cpus=8,cpus=10-11,on,n=1,n=2,mem=1G", &n), "");
    EXPECT_EQ(values(n->cpus), (std::vector<int64_t>{ 0, 1, 2, 3, 8, 10, 11 }));
    EXPECT_STREQ(n->id, "node0");
    EXPECT_TRUE(n->on);
    EXPECT_EQ(n->n, 2); /* the last occurrence wins */
    EXPECT_EQ(n->mem, 1073741824u);
    free_node(n);

    // The widest interval accepted, with 65536 values.
    ASSERT_EQ(read_node("id=x,cpus=0-65535,on=off,n=0", &n), "");
    EXPECT_EQ(values(n->cpus).size(), 65536u);
    EXPECT_FALSE(n->on);
    free_node(n);
}

TEST(OptsVisitor, Errors)
{
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        { "id=x,cpus=0-65536,on,n=1", "Parameter 'cpus' expects an int64 value or range" },
        { "id=x,cpus=5-4,on,n=1", "Parameter 'cpus' expects an int64 value or range" },
        { "id=x,on,n=1-2", "Parameter 'n' expects a uint64 value" },
        { "id=x,on,n=70000", "Parameter 'n' expects uint16_t" },
        { "id=x,on=of,n=1", "Parameter 'on' expects 'on' or 'off'" },
        { "id=x,on,n=1,bogus=2", "Invalid parameter 'bogus'" },
        { "id=x,on", "Parameter 'n' is missing" },
        { "id=x,on,n=1,mem=lots", "Parameter 'mem' expects a size value" },
    };
    // 0-65536 is one value too wide, 5-4 runs backwards, 1-2 is an interval outside a list, and
    // 70000 exceeds the 16-bit maximum of 65535.
    for (auto &c : cases) {
        Node *n;
        EXPECT_EQ(read_node(c.text, &n), c.error) << c.text;
    }
}

} // namespace

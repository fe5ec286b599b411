/*
 * String output visitor.
 */
#include <assert.h>
#include <inttypes.h>
#include <stdlib.h>

#include <glib.h>

#include "util/cutils.h"
#include "util/range.h"
#include "yapi/string-output-visitor.h"
#include "yapi/visitor-impl.h"

enum ListMode {
    LM_NONE,             /* not traversing a list of repeated options */
    LM_STARTED,          /* next_list() ready to be called */
    LM_IN_PROGRESS,      /* next_list() has been called */
    LM_END = 5,          /* the last element is being visited */
};

typedef struct StringOutputVisitor {
    Visitor visitor;
    bool human;
    GString *string;
    char **result;
    ListMode list_mode;
    union {
        int64_t s;
        uint64_t u;
    } range_start, range_end;
    GList *ranges;
    void *list;
    int struct_nesting;
} StringOutputVisitor;

static StringOutputVisitor *to_sov(Visitor *v)
{
    return (StringOutputVisitor *)v;
}

static void string_output_set(StringOutputVisitor *sov, char *string)
{
    switch (sov->list_mode) {
    case LM_STARTED:
        sov->list_mode = LM_IN_PROGRESS;
        /* fall through */
    case LM_NONE:
        if (sov->string) {
            g_string_free(sov->string, true);
        }
        sov->string = g_string_new(string);
        g_free(string);
        break;
    case LM_IN_PROGRESS:
    case LM_END:
        g_string_append(sov->string, ", ");
        g_string_append(sov->string, string);
        g_free(string);
        break;
    default:
        abort();
    }
}

static void string_output_append(StringOutputVisitor *sov, int64_t a)
{
    Range *r = g_new0(Range, 1);
    range_set_bounds(r, (uint64_t)a, (uint64_t)a);
    sov->ranges = range_list_insert(sov->ranges, r);
}

static void string_output_append_range(StringOutputVisitor *sov, int64_t s, int64_t e)
{
    Range *r = g_new0(Range, 1);
    range_set_bounds(r, (uint64_t)s, (uint64_t)e);
    sov->ranges = range_list_insert(sov->ranges, r);
}

static void format_ranges(StringOutputVisitor *sov, bool hex)
{
    GString *out = sov->string;
    bool first = true;
    for (GList *l = sov->ranges; l; l = l->next) {
        Range *r = (Range *)l->data;
        if (!first) {
            g_string_append_c(out, ',');
        }
        first = false;
        if (range_lob(r) == range_upb(r)) {
            if (hex) {
                g_string_append_printf(out, "0x%" PRIx64, range_lob(r));
            } else {
                g_string_append_printf(out, "%" PRId64, (int64_t)range_lob(r));
            }
        } else if (hex) {
            g_string_append_printf(out, "0x%" PRIx64 "-0x%" PRIx64, range_lob(r), range_upb(r));
        } else {
            g_string_append_printf(out, "%" PRId64 "-%" PRId64,
                                   (int64_t)range_lob(r), (int64_t)range_upb(r));
        }
    }
}

static void print_ranges(StringOutputVisitor *sov)
{
    if (!sov->string) {
        sov->string = g_string_new(nullptr);
    }
    format_ranges(sov, false);
    if (sov->human) {
        g_string_append(sov->string, " (");
        format_ranges(sov, true);
        g_string_append(sov->string, ")");
    }
}

/*
 * Whether value continues the current run. Runs are kept in the unsigned
 * order the ranges use, so a run never wraps from -1 (all ones) to 0.
 */
static bool extends_run(const StringOutputVisitor *sov, int64_t value)
{
    return sov->range_end.u != UINT64_MAX && sov->range_end.u + 1 == (uint64_t)value;
}

static void close_run(StringOutputVisitor *sov)
{
    if (sov->range_start.u == sov->range_end.u) {
        string_output_append(sov, sov->range_end.s);
    } else {
        assert(sov->range_start.u < sov->range_end.u);
        string_output_append_range(sov, sov->range_start.s, sov->range_end.s);
    }
}

static bool sov_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->struct_nesting) {
        return true;
    }
    switch (sov->list_mode) {
    case LM_NONE:
        string_output_append(sov, *obj);
        break;
    case LM_STARTED:
        sov->range_start.s = *obj;
        sov->range_end.s = *obj;
        sov->list_mode = LM_IN_PROGRESS;
        break;
    case LM_IN_PROGRESS:
        if (extends_run(sov, *obj)) {
            sov->range_end.u++;
        } else {
            close_run(sov);
            sov->range_start.s = *obj;
            sov->range_end.s = *obj;
        }
        break;
    case LM_END:
        if (extends_run(sov, *obj)) {
            sov->range_end.u++;
            close_run(sov);
        } else {
            close_run(sov);
            string_output_append(sov, *obj);
        }
        break;
    default:
        abort();
    }

    if (sov->list_mode == LM_NONE || sov->list_mode == LM_END) {
        print_ranges(sov);
    }
    return true;
}

static bool sov_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    int64_t value = (int64_t)*obj;
    return sov_type_int64(v, name, &value, errp);
}

static bool sov_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    StringOutputVisitor *sov = to_sov(v);
    if (sov->struct_nesting) {
        return true;
    }
    if (!sov->human) {
        string_output_set(sov, g_strdup_printf("%" PRIu64, *obj));
        return true;
    }
    char *psize = size_to_str(*obj);
    string_output_set(sov, g_strdup_printf("%" PRIu64 " (%s)", *obj, psize));
    g_free(psize);
    return true;
}

static bool sov_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    StringOutputVisitor *sov = to_sov(v);
    if (sov->struct_nesting) {
        return true;
    }
    string_output_set(sov, g_strdup(*obj ? "true" : "false"));
    return true;
}

static bool sov_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    StringOutputVisitor *sov = to_sov(v);
    if (sov->struct_nesting) {
        return true;
    }
    char *out;
    if (sov->human) {
        out = *obj ? g_strdup_printf("\"%s\"", *obj) : g_strdup("<null>");
    } else {
        out = g_strdup(*obj ? *obj : "");
    }
    string_output_set(sov, out);
    return true;
}

static bool sov_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    StringOutputVisitor *sov = to_sov(v);
    if (sov->struct_nesting) {
        return true;
    }
    string_output_set(sov, g_strdup_printf("%.17g", *obj));
    return true;
}

static bool sov_type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    StringOutputVisitor *sov = to_sov(v);
    if (sov->struct_nesting) {
        return true;
    }
    string_output_set(sov, g_strdup(sov->human ? "<null>" : ""));
    return true;
}

static bool sov_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                             Error **errp)
{
    to_sov(v)->struct_nesting++;
    return true;
}

static void sov_end_struct(Visitor *v, void **obj)
{
    StringOutputVisitor *sov = to_sov(v);
    if (--sov->struct_nesting) {
        return;
    }
    /* Structures are walked but not printed. */
    string_output_set(sov, g_strdup("<omitted>"));
}

static bool sov_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                           Error **errp)
{
    StringOutputVisitor *sov = to_sov(v);
    if (sov->struct_nesting) {
        return true;
    }
    assert(sov->list_mode == LM_NONE);
    assert(list);
    sov->list = list;
    /* A one-element list is printed like a scalar. */
    if (*list && (*list)->next) {
        sov->list_mode = LM_STARTED;
    }
    return true;
}

static GenericList *sov_next_list(Visitor *v, GenericList *tail, size_t size)
{
    StringOutputVisitor *sov = to_sov(v);
    GenericList *ret = tail->next;
    if (sov->struct_nesting) {
        return ret;
    }
    if (ret && !ret->next) {
        sov->list_mode = LM_END;
    }
    return ret;
}

static void sov_end_list(Visitor *v, void **obj)
{
    StringOutputVisitor *sov = to_sov(v);
    if (sov->struct_nesting) {
        return;
    }
    assert(sov->list == obj);
    assert(sov->list_mode == LM_END || sov->list_mode == LM_NONE
           || sov->list_mode == LM_IN_PROGRESS);
    sov->list_mode = LM_NONE;
}

static void sov_complete(Visitor *v, void *opaque)
{
    StringOutputVisitor *sov = to_sov(v);
    assert(opaque == sov->result);
    GString *s = sov->string ? sov->string : g_string_new(nullptr);
    *sov->result = g_string_free(s, false);
    sov->string = nullptr;
}

static void sov_free(Visitor *v)
{
    StringOutputVisitor *sov = to_sov(v);
    if (sov->string) {
        g_string_free(sov->string, true);
    }
    g_list_free_full(sov->ranges, g_free);
    g_free(sov);
}

Visitor *string_output_visitor_new(bool human, char **result)
{
    StringOutputVisitor *sov = g_new0(StringOutputVisitor, 1);
    Visitor *v = &sov->visitor;
    sov->string = g_string_new(nullptr);
    sov->human = human;
    sov->result = result;
    *result = nullptr;
    v->type = VISITOR_OUTPUT;
    v->type_int64 = sov_type_int64;
    v->type_uint64 = sov_type_uint64;
    v->type_size = sov_type_size;
    v->type_bool = sov_type_bool;
    v->type_str = sov_type_str;
    v->type_number = sov_type_number;
    v->type_null = sov_type_null;
    v->start_struct = sov_start_struct;
    v->end_struct = sov_end_struct;
    v->start_list = sov_start_list;
    v->next_list = sov_next_list;
    v->end_list = sov_end_list;
    v->complete = sov_complete;
    v->free = sov_free;
    return v;
}

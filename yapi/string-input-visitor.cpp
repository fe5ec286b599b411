/*
 * String input visitor.
 */
#include <assert.h>
#include <stdint.h>
#include <stdlib.h>

#include <glib.h>

#include <limits>

#include "util/cutils.h"
#include "util/option.h"
#include "yapi/string-input-visitor.h"
#include "yapi/visitor-impl.h"

enum ListMode {
    LM_NONE,
    LM_UNPARSED,
    LM_INT64_RANGE,
    LM_UINT64_RANGE,
    LM_END,
};

/* Largest number of values one range may hold. */
#define RANGE_MAX_ELEMENTS 65536

typedef struct StringInputVisitor {
    Visitor visitor;
    ListMode lm;
    union {
        int64_t i64;
        uint64_t u64;
    } rangeNext, rangeEnd;
    const char *unparsed_string;
    void *list;
    const char *string;
} StringInputVisitor;

static StringInputVisitor *to_siv(Visitor *v)
{
    return (StringInputVisitor *)v;
}

static bool siv_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                           Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    assert(siv->lm == LM_NONE);
    siv->list = list;
    siv->unparsed_string = siv->string;
    if (!siv->string[0]) {
        if (list) {
            *list = nullptr;
        }
        siv->lm = LM_END;
    } else {
        if (list) {
            *list = (GenericList *)g_malloc0(size);
        }
        siv->lm = LM_UNPARSED;
    }
    return true;
}

static GenericList *siv_next_list(Visitor *v, GenericList *tail, size_t size)
{
    StringInputVisitor *siv = to_siv(v);
    switch (siv->lm) {
    case LM_END:
        return nullptr;
    case LM_INT64_RANGE:
    case LM_UINT64_RANGE:
    case LM_UNPARSED:
        tail->next = (GenericList *)g_malloc0(size);
        return tail->next;
    case LM_NONE:
    default:
        abort();
    }
}

static bool siv_check_list(Visitor *v, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    switch (siv->lm) {
    case LM_INT64_RANGE:
    case LM_UINT64_RANGE:
    case LM_UNPARSED:
        error_setg(errp, "Fewer list elements expected");
        return false;
    case LM_END:
        return true;
    default:
        abort();
    }
}

static void siv_end_list(Visitor *v, void **obj)
{
    StringInputVisitor *siv = to_siv(v);
    assert(siv->lm != LM_NONE);
    assert(siv->list == obj);
    siv->list = nullptr;
    siv->unparsed_string = nullptr;
    siv->lm = LM_NONE;
}

/*
 * Consumes the end of a list entry: the end of the text, or the comma
 * before the next entry. Anything else means the entry is malformed.
 */
static bool siv_end_entry(StringInputVisitor *siv, const char *endptr)
{
    switch (endptr[0]) {
    case '\0':
        siv->unparsed_string = endptr;
        return true;
    case ',':
        siv->unparsed_string = endptr + 1;
        return true;
    default:
        return false;
    }
}

/*
 * Parses the next list entry, a value or a range "a-b" of at most
 * RANGE_MAX_ELEMENTS values, into *first and *last.
 */
template <typename T, int (*parse)(const char *, const char **, int, T *)>
static int try_parse_list_entry(StringInputVisitor *siv, T *first, T *last)
{
    const char *endptr;
    T start, end;

    if (parse(siv->unparsed_string, &endptr, 0, &start)) {
        return -EINVAL;
    }
    end = start;
    if (endptr[0] == '-') {
        if (parse(endptr + 1, &endptr, 0, &end)) {
            return -EINVAL;
        }
        /* No overflow: end - start is computed only when start <= end. */
        if (start > end || (uint64_t)end - (uint64_t)start >= RANGE_MAX_ELEMENTS) {
            return -EINVAL;
        }
    }
    if (!siv_end_entry(siv, endptr)) {
        return -EINVAL;
    }
    *first = start;
    *last = end;
    return 0;
}

/*
 * One integer: the whole text outside a list; inside a list, the next
 * value of the current range, parsing the next entry when none is left.
 * next and last are the range's members of the visitor for this type.
 */
template <typename T, int (*parse)(const char *, const char **, int, T *)>
static bool siv_type_integer(Visitor *v, const char *name, T *obj, ListMode range_mode,
                             T *next, T *last, const char *type_name, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);

    switch (siv->lm) {
    case LM_NONE:
        if (parse(siv->string, nullptr, 0, obj)) {
            error_setg(errp, "Parameter '%s' expects %s", name ? name : "null", type_name);
            return false;
        }
        return true;
    case LM_UNPARSED:
        if (try_parse_list_entry<T, parse>(siv, next, last)) {
            error_setg(errp, "Parameter '%s' expects list of %s values or ranges",
                       name ? name : "null", type_name);
            return false;
        }
        siv->lm = range_mode;
        break;
    case LM_INT64_RANGE:
    case LM_UINT64_RANGE:
        assert(siv->lm == range_mode);
        break;
    case LM_END:
        error_setg(errp, "Fewer list elements expected");
        return false;
    default:
        abort();
    }

    T val = *next;
    *obj = val;
    if (val == *last || val == std::numeric_limits<T>::max()) {
        siv->lm = siv->unparsed_string[0] ? LM_UNPARSED : LM_END;
    } else {
        *next = val + 1;
    }
    return true;
}

static bool siv_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    return siv_type_integer<int64_t, yavo_strtoi64>(v, name, obj, LM_INT64_RANGE,
                                                    &siv->rangeNext.i64, &siv->rangeEnd.i64,
                                                    "int64", errp);
}

static bool siv_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    return siv_type_integer<uint64_t, yavo_strtou64>(v, name, obj, LM_UINT64_RANGE,
                                                     &siv->rangeNext.u64, &siv->rangeEnd.u64,
                                                     "uint64", errp);
}

static bool siv_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    assert(siv->lm == LM_NONE);
    uint64_t val;
    if (!parse_option_size(name ? name : "null", siv->string, &val, errp)) {
        return false;
    }
    *obj = val;
    return true;
}

static bool siv_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    assert(siv->lm == LM_NONE);
    return yapi_bool_parse(name ? name : "null", siv->string, obj, errp);
}

static bool siv_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    assert(siv->lm == LM_NONE);
    *obj = g_strdup(siv->string);
    return true;
}

static bool siv_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    assert(siv->lm == LM_NONE);
    double val;
    if (yavo_strtod_finite(siv->string, nullptr, &val)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: number",
                   name ? name : "null");
        return false;
    }
    *obj = val;
    return true;
}

static bool siv_type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    assert(siv->lm == LM_NONE);
    *obj = nullptr;
    if (siv->string[0]) {
        error_setg(errp, "Invalid parameter type for '%s', expected: null",
                   name ? name : "null");
        return false;
    }
    *obj = ynull();
    return true;
}

static void siv_free(Visitor *v)
{
    g_free(to_siv(v));
}

Visitor *string_input_visitor_new(const char *str)
{
    assert(str);
    StringInputVisitor *siv = g_new0(StringInputVisitor, 1);
    Visitor *v = &siv->visitor;
    v->type = VISITOR_INPUT;
    v->type_int64 = siv_type_int64;
    v->type_uint64 = siv_type_uint64;
    v->type_size = siv_type_size;
    v->type_bool = siv_type_bool;
    v->type_str = siv_type_str;
    v->type_number = siv_type_number;
    v->type_null = siv_type_null;
    v->start_list = siv_start_list;
    v->next_list = siv_next_list;
    v->check_list = siv_check_list;
    v->end_list = siv_end_list;
    v->free = siv_free;
    siv->string = str;
    siv->lm = LM_NONE;
    return v;
}

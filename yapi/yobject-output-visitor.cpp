/*
 * Value output visitor.
 */
#include <assert.h>

#include <glib.h>

#include "yapi/visitor-impl.h"
#include "yapi/yobject-output-visitor.h"

// One open dictionary or list. The frame only borrows value: the reference belongs to the tree,
// through the parent container or root. native is the pointer given to the start call, kept so the
// matching end call can be checked.
typedef struct YObjectOutputFrame {
    YObject *value;
    void *native;
    struct YObjectOutputFrame *next;
} YObjectOutputFrame;

typedef struct YObjectOutputVisitor {
    // Must stay the first member, because to_yov casts a Visitor pointer straight to this struct.
    Visitor visitor;
    YObjectOutputFrame *stack;
    YObject *root;
    YObject **result;
} YObjectOutputVisitor;

static YObjectOutputVisitor *to_yov(Visitor *v)
{
    return (YObjectOutputVisitor *)v;
}

// Takes over the caller's reference to value and attaches it to the innermost open container. With
// none open, value becomes the root, and there can be only one. A dictionary member needs a name;
// a list element must have none.
static void yov_add(YObjectOutputVisitor *yov, const char *name, YObject *value)
{
    YObjectOutputFrame *f = yov->stack;
    if (!f) {
        assert(!yov->root);
        yov->root = value;
        return;
    }
    if (YDict *dict = yobject_to_ydict(f->value)) {
        assert(name);
        ydict_put_obj(dict, name, value);
    } else {
        YList *list = yobject_to_ylist(f->value);
        assert(list && !name);
        ylist_append_obj(list, value);
    }
}

static void yov_push(YObjectOutputVisitor *yov, YObject *value, void *native)
{
    YObjectOutputFrame *f = g_new0(YObjectOutputFrame, 1);
    f->value = value;
    f->native = native;
    f->next = yov->stack;
    yov->stack = f;
}

// Closes the innermost container; the native check catches start and end calls that do not nest.
// The returned value is still borrowed, so callers do not release it.
static YObject *yov_pop(YObjectOutputVisitor *yov, void *native)
{
    YObjectOutputFrame *f = yov->stack;
    assert(f && f->native == native);
    YObject *value = f->value;
    yov->stack = f->next;
    g_free(f);
    return value;
}

static bool yov_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                             Error **errp)
{
    YObjectOutputVisitor *yov = to_yov(v);
    YDict *dict = ydict_new();
    // Attach before pushing: once the new frame is on top, yov_add would put the dictionary into
    // itself.
    yov_add(yov, name, YOBJECT(dict));
    yov_push(yov, YOBJECT(dict), obj);
    return true;
}

static void yov_end_struct(Visitor *v, void **obj)
{
    YObject *value = yov_pop(to_yov(v), obj);
    assert(yobject_type(value) == YTYPE_YDICT);
}

static bool yov_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                           Error **errp)
{
    YObjectOutputVisitor *yov = to_yov(v);
    YList *l = ylist_new();
    yov_add(yov, name, YOBJECT(l));
    yov_push(yov, YOBJECT(l), list);
    return true;
}

// Only steps along the native list; the elements reach the output through their own type or start
// calls, which append to the open list.
static GenericList *yov_next_list(Visitor *v, GenericList *tail, size_t size)
{
    return tail->next;
}

static void yov_end_list(Visitor *v, void **obj)
{
    YObject *value = yov_pop(to_yov(v), obj);
    assert(yobject_type(value) == YTYPE_YLIST);
}

static bool yov_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    yov_add(to_yov(v), name, YOBJECT(ynum_from_int(*obj)));
    return true;
}

static bool yov_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    yov_add(to_yov(v), name, YOBJECT(ynum_from_uint(*obj)));
    return true;
}

static bool yov_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    yov_add(to_yov(v), name, YOBJECT(ybool_from_bool(*obj)));
    return true;
}

static bool yov_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    // A null string is written as an empty one, so the output does not tell them apart.
    yov_add(to_yov(v), name, YOBJECT(ystring_from_str(*obj ? *obj : "")));
    return true;
}

static bool yov_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    yov_add(to_yov(v), name, YOBJECT(ynum_from_double(*obj)));
    return true;
}

static bool yov_type_any(Visitor *v, const char *name, YObject **obj, Error **errp)
{
    // yov_add consumes a reference, so take a new one and leave the caller's in place.
    yov_add(to_yov(v), name, yobject_ref(*obj));
    return true;
}

static bool yov_type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    yov_add(to_yov(v), name, YOBJECT(ynull()));
    return true;
}

// True when the member should be left out. A feature bit counts only if its own policy is present
// and set to HIDE, so hiding deprecated output does not hide a member marked only as unstable.
static bool yov_policy_skip(Visitor *v, const char *name, uint64_t features)
{
    const CompatPolicy *p = &v->compat_policy;
    return ((features & (1u << YAPI_DEPRECATED)) && p->has_deprecated_output
            && p->deprecated_output == COMPAT_POLICY_OUTPUT_HIDE)
        || ((features & (1u << YAPI_UNSTABLE)) && p->has_unstable_output
            && p->unstable_output == COMPAT_POLICY_OUTPUT_HIDE);
}

// Gives the caller its own reference to the root; the visitor keeps one until yov_free. Clearing
// result makes a second call with the same pointer fail the first assertion.
static void yov_complete(Visitor *v, void *opaque)
{
    YObjectOutputVisitor *yov = to_yov(v);
    assert(opaque == yov->result);
    assert(yov->root && !yov->stack);
    *yov->result = yobject_ref(yov->root);
    yov->result = nullptr;
}

static void yov_free(Visitor *v)
{
    YObjectOutputVisitor *yov = to_yov(v);
    // Frames remain when a visit is abandoned midway. Passing each frame's own native pointer
    // satisfies yov_pop's check, and only the frame is freed, since the root's reference covers
    // the nested values.
    while (yov->stack) {
        yov_pop(yov, yov->stack->native);
    }
    yobject_unref(yov->root);
    g_free(yov);
}

Visitor *yobject_output_visitor_new(YObject **result)
{
    YObjectOutputVisitor *yov = g_new0(YObjectOutputVisitor, 1);
    Visitor *v = &yov->visitor;
    v->type = VISITOR_OUTPUT;
    v->start_struct = yov_start_struct;
    v->end_struct = yov_end_struct;
    v->start_list = yov_start_list;
    v->next_list = yov_next_list;
    v->end_list = yov_end_list;
    v->type_int64 = yov_type_int64;
    v->type_uint64 = yov_type_uint64;
    v->type_bool = yov_type_bool;
    v->type_str = yov_type_str;
    v->type_number = yov_type_number;
    v->type_any = yov_type_any;
    v->type_null = yov_type_null;
    v->policy_skip = yov_policy_skip;
    v->complete = yov_complete;
    v->free = yov_free;
    *result = nullptr;
    yov->result = result;
    return v;
}

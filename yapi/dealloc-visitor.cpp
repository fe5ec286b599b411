/*
 * Deallocation, clone and forwarding visitors.
 */
#include <assert.h>
#include <string.h>

#include <glib.h>

#include "yapi/dealloc-visitor.h"
#include "yapi/visitor-impl.h"

/* Deallocation visitor: frees records, list elements and strings as it passes. */

static bool dv_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                            Error **errp)
{
    // Frees nothing on entry, because the members are still to be reached through *obj;
    // dv_end_struct releases the block once they have been visited.
    return true;
}

// Runs after the members, so strings and nested records hanging off *obj have been released by
// their own hooks before the block goes. Alternates end here too. A null obj leaves nothing to
// free at this level. The caller's pointer is not cleared and must not be followed afterwards.
static void dv_end_struct(Visitor *v, void **obj)
{
    if (obj) {
        g_free(*obj);
    }
}

static bool dv_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                          Error **errp)
{
    return true;
}

// Frees the node just visited and returns its successor, which is read first because tail is gone
// after g_free. For a list A, B the first call frees A and returns B, the second frees B and
// returns null. The element's value must be visited before this call.
static GenericList *dv_next_list(Visitor *v, GenericList *tail, size_t size)
{
    GenericList *next = tail->next;
    g_free(tail);
    return next;
}

// After a complete walk dv_next_list has freed the nodes, the head and the last one included, so
// freeing *obj here would release the head twice.
static void dv_end_list(Visitor *v, void **obj)
{
}

static bool dv_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    g_free(*obj);
    return true;
}

// Scalars are stored inside the record or list node and go with it; the same holds for the three
// hooks that follow.
static bool dv_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    return true;
}

static bool dv_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    return true;
}

static bool dv_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    return true;
}

static bool dv_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    return true;
}

// Drops one reference instead of freeing, as the value may have other holders.
static bool dv_type_any(Visitor *v, const char *name, YObject **obj, Error **errp)
{
    if (obj) {
        yobject_unref(*obj);
    }
    return true;
}

static bool dv_type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    if (obj) {
        ynull_unref(*obj);
    }
    return true;
}

static void dv_free(Visitor *v)
{
    g_free(v);
}

Visitor *yapi_dealloc_visitor_new(void)
{
    Visitor *v = g_new0(Visitor, 1);
    v->type = VISITOR_DEALLOC;
    v->start_struct = dv_start_struct;
    v->end_struct = dv_end_struct;
    v->end_alternate = dv_end_struct;
    v->start_list = dv_start_list;
    v->next_list = dv_next_list;
    v->end_list = dv_end_list;
    v->type_int64 = dv_type_int64;
    v->type_uint64 = dv_type_uint64;
    v->type_bool = dv_type_bool;
    v->type_str = dv_type_str;
    v->type_number = dv_type_number;
    v->type_any = dv_type_any;
    v->type_null = dv_type_null;
    v->free = dv_free;
    return v;
}

/* Clone visitor: replaces each pointer it meets by a copy of its target. */

typedef struct YapiCloneVisitor {
    // Must stay the first member, because to_cv casts a Visitor pointer straight to the enclosing
    // struct.
    Visitor visitor;
    // Number of copied levels now open, counting one extra for a members-only clone. The leaf
    // hooks assert that it is not 0, since they work in place and may do so only inside memory
    // that is already a copy.
    uint64_t depth;
} YapiCloneVisitor;

static YapiCloneVisitor *to_cv(Visitor *v)
{
    return (YapiCloneVisitor *)v;
}

// Copies the block shallowly and points *obj at the copy, so the members visited next are the
// copy's. These still share the source's strings and sub-records until their own hooks replace
// them, and the source stays intact. A null *obj stays null but still counts as a level.
static bool cv_start(Visitor *v, void **obj, size_t size)
{
    YapiCloneVisitor *cv = to_cv(v);
    // With no pointer to redirect, the members must lie in memory that an enclosing level has
    // copied. Depth is left alone, and cv_end skips its decrement for the same null obj.
    if (!obj) {
        assert(cv->depth);
        return true;
    }
    *obj = g_memdup2(*obj, size);
    cv->depth++;
    return true;
}

// Needs a null obj exactly when the matching cv_start got one, or depth no longer balances.
static void cv_end(Visitor *v, void **obj)
{
    YapiCloneVisitor *cv = to_cv(v);
    assert(cv->depth);
    if (obj) {
        cv->depth--;
    }
}

static bool cv_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                            Error **errp)
{
    return cv_start(v, obj, size);
}

static bool cv_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                          Error **errp)
{
    return cv_start(v, (void **)list, size);
}

static bool cv_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                               size_t size, Error **errp)
{
    return cv_start(v, (void **)obj, size);
}

// The copied head still links to the source's second node, and each call replaces one such link by
// a copy. For A, B, C the first call hangs a copy of B behind the copy of A; that copy still
// points at the source's C until the second call.
static GenericList *cv_next_list(Visitor *v, GenericList *tail, size_t size)
{
    assert(to_cv(v)->depth);
    if (!tail->next) {
        return nullptr;
    }
    tail->next = (GenericList *)g_memdup2(tail->next, size);
    return tail->next;
}

// The value came across with the g_memdup2 of the surrounding block, so only the nesting is
// checked.
static bool cv_type_scalar(Visitor *v)
{
    assert(to_cv(v)->depth);
    return true;
}

static bool cv_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    return cv_type_scalar(v);
}

static bool cv_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    return cv_type_scalar(v);
}

static bool cv_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    return cv_type_scalar(v);
}

static bool cv_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    return cv_type_scalar(v);
}

// The old pointer belongs to the source and is therefore overwritten without being freed. A null
// string becomes an allocated empty one, so the clone can differ from its source here.
static bool cv_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    assert(to_cv(v)->depth);
    *obj = g_strdup(*obj ? *obj : "");
    return true;
}

static bool cv_type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    assert(to_cv(v)->depth);
    *obj = ynull();
    return true;
}

static void cv_free(Visitor *v)
{
    g_free(to_cv(v));
}

static Visitor *clone_visitor_new(uint64_t depth)
{
    YapiCloneVisitor *cv = g_new0(YapiCloneVisitor, 1);
    Visitor *v = &cv->visitor;
    v->type = VISITOR_CLONE;
    v->start_struct = cv_start_struct;
    v->end_struct = cv_end;
    v->start_list = cv_start_list;
    v->next_list = cv_next_list;
    v->end_list = cv_end;
    v->start_alternate = cv_start_alternate;
    v->end_alternate = cv_end;
    v->type_int64 = cv_type_int64;
    v->type_uint64 = cv_type_uint64;
    v->type_bool = cv_type_bool;
    v->type_str = cv_type_str;
    v->type_number = cv_type_number;
    v->type_null = cv_type_null;
    v->free = cv_free;
    cv->depth = depth;
    return v;
}

Visitor *yapi_clone_visitor_new(void)
{
    return clone_visitor_new(0);
}

// Starts at depth 1 because the caller's shallow copy replaces the outermost cv_start; with 0 the
// first scalar member would trip the assertion.
Visitor *yapi_clone_members_visitor_new(void)
{
    return clone_visitor_new(1);
}

/* Forwarding visitor: one top-level member is renamed on its way to the target. */

typedef struct ForwardFieldVisitor {
    Visitor visitor;
    // Borrowed: ff_free does not release it, and it must stay valid while this visitor is in use.
    Visitor *target;
    char *from;
    char *to;
    // Structs and lists open at or below the renamed member. Names are compared and replaced only
    // while this is 0.
    int depth;
} ForwardFieldVisitor;

static ForwardFieldVisitor *to_ffv(Visitor *v)
{
    return (ForwardFieldVisitor *)v;
}

// Gate for the hooks that take a name. At depth 0 only "from" is accepted and is swapped for "to";
// another name is reported as missing. Deeper names belong to the member's contents and pass
// unchanged. With from "a" and to "b", a struct "a" reaches the target as "b", while a member "a"
// inside it stays "a".
static bool forward_field_translate_name(ForwardFieldVisitor *v, const char **name,
                                         Error **errp)
{
    if (v->depth) {
        return true;
    }
    if (g_str_equal(*name, v->from)) {
        *name = v->to;
        return true;
    }
    error_setg(errp, "Parameter '%s' is missing", *name);
    return false;
}

static bool ff_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                            Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);
    if (!forward_field_translate_name(ffv, &name, errp)) {
        return false;
    }
    if (!visit_start_struct(ffv->target, name, obj, size, errp)) {
        return false;
    }
    // Raised only once the target has accepted the struct, so a failed start needs no matching
    // end.
    ffv->depth++;
    return true;
}

static bool ff_check_struct(Visitor *v, Error **errp)
{
    return visit_check_struct(to_ffv(v)->target, errp);
}

static void ff_end_struct(Visitor *v, void **obj)
{
    ForwardFieldVisitor *ffv = to_ffv(v);
    assert(ffv->depth);
    ffv->depth--;
    visit_end_struct(ffv->target, obj);
}

static bool ff_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                          Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);
    if (!forward_field_translate_name(ffv, &name, errp)) {
        return false;
    }
    ffv->depth++;
    return visit_start_list(ffv->target, name, list, size, errp);
}

static GenericList *ff_next_list(Visitor *v, GenericList *tail, size_t size)
{
    ForwardFieldVisitor *ffv = to_ffv(v);
    assert(ffv->depth);
    return visit_next_list(ffv->target, tail, size);
}

static bool ff_check_list(Visitor *v, Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);
    assert(ffv->depth);
    return visit_check_list(ffv->target, errp);
}

static void ff_end_list(Visitor *v, void **obj)
{
    ForwardFieldVisitor *ffv = to_ffv(v);
    assert(ffv->depth);
    ffv->depth--;
    visit_end_list(ffv->target, obj);
}

static bool ff_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                               size_t size, Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);
    if (!forward_field_translate_name(ffv, &name, errp)) {
        return false;
    }
    // Depth is not raised, so a visit made for the alternate's content at top level is again
    // matched against "from" and renamed.
    return visit_start_alternate(ffv->target, name, obj, size, errp);
}

static void ff_end_alternate(Visitor *v, void **obj)
{
    visit_end_alternate(to_ffv(v)->target, obj);
}

// Builds one leaf hook per type. The name is a by-value parameter, so redirecting it does not
// touch the caller's variable. Sizes get a hook of their own, which lets the target read them
// differently from plain integers.
#define FORWARD_SCALAR(op, call, type)                                            \
    static bool ff_##op(Visitor *v, const char *name, type *obj, Error **errp)    \
    {                                                                             \
        ForwardFieldVisitor *ffv = to_ffv(v);                                     \
        if (!forward_field_translate_name(ffv, &name, errp)) {                    \
            return false;                                                         \
        }                                                                         \
        return call(ffv->target, name, obj, errp);                                \
    }

FORWARD_SCALAR(type_int64, visit_type_int64, int64_t)
FORWARD_SCALAR(type_uint64, visit_type_uint64, uint64_t)
FORWARD_SCALAR(type_size, visit_type_size, uint64_t)
FORWARD_SCALAR(type_bool, visit_type_bool, bool)
FORWARD_SCALAR(type_str, visit_type_str, char *)
FORWARD_SCALAR(type_number, visit_type_number, double)
FORWARD_SCALAR(type_any, visit_type_any, YObject *)
FORWARD_SCALAR(type_null, visit_type_null, YNull *)

static void ff_optional(Visitor *v, const char *name, bool *present)
{
    ForwardFieldVisitor *ffv = to_ffv(v);
    // A foreign name at top level is answered as absent, and the null errp drops the message
    // because asking is no failure.
    if (!forward_field_translate_name(ffv, &name, nullptr)) {
        *present = false;
        return;
    }
    visit_optional(ffv->target, name, present);
}

static bool ff_policy_reject(Visitor *v, const char *name, uint64_t features, Error **errp)
{
    ForwardFieldVisitor *ffv = to_ffv(v);
    if (!forward_field_translate_name(ffv, &name, errp)) {
        // True means rejected and goes with the error that the translation has just set.
        return true;
    }
    return visit_policy_reject(ffv->target, name, features, errp);
}

static bool ff_policy_skip(Visitor *v, const char *name, uint64_t features)
{
    ForwardFieldVisitor *ffv = to_ffv(v);
    if (!forward_field_translate_name(ffv, &name, nullptr)) {
        return true;
    }
    return visit_policy_skip(ffv->target, name, features);
}

// Does not pass the call on; whoever holds the target has to complete it directly.
static void ff_complete(Visitor *v, void *opaque)
{
}

static void ff_free(Visitor *v)
{
    ForwardFieldVisitor *ffv = to_ffv(v);
    g_free(ffv->from);
    g_free(ffv->to);
    g_free(ffv);
}

Visitor *visitor_forward_field(Visitor *target, const char *from, const char *to)
{
    // A clone or deallocation visitor is refused as target. The type is then copied, so the
    // wrapper presents itself as the same kind of visitor as its target.
    assert(target->type == VISITOR_INPUT || target->type == VISITOR_OUTPUT);
    ForwardFieldVisitor *ffv = g_new0(ForwardFieldVisitor, 1);
    Visitor *v = &ffv->visitor;
    v->type = target->type;
    v->start_struct = ff_start_struct;
    v->check_struct = ff_check_struct;
    v->end_struct = ff_end_struct;
    v->start_list = ff_start_list;
    v->next_list = ff_next_list;
    v->check_list = ff_check_list;
    v->end_list = ff_end_list;
    v->start_alternate = ff_start_alternate;
    v->end_alternate = ff_end_alternate;
    v->type_int64 = ff_type_int64;
    v->type_uint64 = ff_type_uint64;
    v->type_size = ff_type_size;
    v->type_bool = ff_type_bool;
    v->type_str = ff_type_str;
    v->type_number = ff_type_number;
    v->type_any = ff_type_any;
    v->type_null = ff_type_null;
    v->optional = ff_optional;
    v->policy_reject = ff_policy_reject;
    v->policy_skip = ff_policy_skip;
    v->complete = ff_complete;
    v->free = ff_free;
    ffv->target = target;
    ffv->from = g_strdup(from);
    ffv->to = g_strdup(to);
    return v;
}

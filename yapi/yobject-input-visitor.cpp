/*
 * Value input visitor.
 */
#include <assert.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "util/cutils.h"
#include "util/option.h"
#include "yapi/visitor-impl.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yjson.h"

// One frame stands for each container being read. It borrows its name, object and keys, so the
// tree must not change, and the name must stay valid, until the frame is popped.
typedef struct YObjectInputFrame {
    const char *name;
    YObject *obj;
    // The address passed to the start call, kept so that the end call can be matched with it.
    void *native;
    GHashTable *h;             /* unvisited keys, dictionaries only */
    const YListEntry *entry;   /* next element, lists only */
    unsigned index;            /* lists only */
    struct YObjectInputFrame *next;
} YObjectInputFrame;

typedef struct YObjectInputVisitor {
    // Must stay the first member, because to_yiv casts a Visitor pointer straight to this struct.
    Visitor visitor;
    YObject *root;
    bool keyval;
    // The innermost open container comes first. An empty stack means that the next read takes the
    // root.
    YObjectInputFrame *stack;
    // One buffer reused for each error path, so a returned name is valid only until the next one
    // is built.
    GString *errname;
} YObjectInputVisitor;

static YObjectInputVisitor *to_yiv(Visitor *v)
{
    return (YObjectInputVisitor *)v;
}

// Builds a member's path by walking from the innermost frame outwards and prepending. For n in the
// second element of inners the buffer grows from '.n' to '[1].n' to '.inners[1].n', and the
// leading dot is removed at the end.
static const char *full_name_nth(YObjectInputVisitor *yiv, const char *name, int n)
{
    if (!yiv->errname) {
        yiv->errname = g_string_new("");
    } else {
        g_string_truncate(yiv->errname, 0);
    }
    YObjectInputFrame *f = yiv->stack;
    // Skipping frames moves the starting point outwards: with n = 1 the path names the innermost
    // container itself instead of something inside it.
    for (; f && n > 0; f = f->next, n--) {
        name = f->name;
    }
    for (; f; f = f->next) {
        if (yobject_type(f->obj) == YTYPE_YDICT) {
            g_string_prepend(yiv->errname, name ? name : "<anonymous>");
            g_string_prepend_c(yiv->errname, '.');
        } else {
            char buf[32];
            // Keyval paths write an index as '.1', matching the input syntax, and JSON paths as
            // '[1]'.
            snprintf(buf, sizeof(buf), yiv->keyval ? ".%u" : "[%u]", f->index);
            g_string_prepend(yiv->errname, buf);
        }
        name = f->name;
    }
    // A name left over here is the one the root itself was visited under, and it goes in front of
    // the path.
    if (name) {
        g_string_prepend(yiv->errname, name);
    } else if (yiv->errname->len && yiv->errname->str[0] == '.') {
        g_string_erase(yiv->errname, 0, 1);
    } else if (!yiv->errname->len) {
        return "<anonymous>";
    }
    return yiv->errname->str;
}

static const char *full_name(YObjectInputVisitor *yiv, const char *name)
{
    return full_name_nth(yiv, name, 0);
}

// Finds the value for the next read, or null if there is none. Consuming marks a dictionary key as
// visited or advances a list; without it the value can be looked at and read again.
static YObject *try_get_object(YObjectInputVisitor *yiv, const char *name, bool consume)
{
    YObjectInputFrame *f = yiv->stack;
    if (!f) {
        // At the root the name is used only in messages, and nothing is marked as consumed.
        return yiv->root;
    }
    YObject *ret;
    if (YDict *dict = yobject_to_ydict(f->obj)) {
        assert(name);
        ret = ydict_get(dict, name);
        if (ret && consume) {
            // Only the set of unvisited keys shrinks; the dictionary itself is unchanged.
            g_hash_table_remove(f->h, name);
        }
    } else {
        assert(yobject_type(f->obj) == YTYPE_YLIST);
        assert(!name);
        ret = f->entry ? ylist_entry_obj(f->entry) : nullptr;
        if (consume) {
            if (f->entry) {
                f->entry = ylist_next(f->entry);
            }
            // The index moves even past the end, so a missing third element is reported as [2].
            // The first step wraps from the initial maximum to 0.
            f->index++;
        }
    }
    return ret;
}

static YObject *get_object(YObjectInputVisitor *yiv, const char *name, bool consume,
                           Error **errp)
{
    YObject *obj = try_get_object(yiv, name, consume);
    if (!obj) {
        // The path is built after the lookup, when a consumed list position already points at the
        // element that was asked for.
        error_setg(errp, "Parameter '%s' is missing", full_name(yiv, name));
    }
    return obj;
}

/* The text of a keyval scalar, or null with an error. */
static const char *get_keyval_str(YObjectInputVisitor *yiv, const char *name, Error **errp)
{
    // Keyval scalars are strings in the tree, and the returned text still belongs to it.
    YObject *obj = get_object(yiv, name, true, errp);
    if (!obj) {
        return nullptr;
    }
    YString *s = yobject_to_ystring(obj);
    if (!s) {
        // A container here means that the user wrote keys below a scalar, such as i.x=1 where i
        // was expected.
        if (yobject_to_ydict(obj) || yobject_to_ylist(obj)) {
            error_setg(errp, "Parameters '%s.*' are unexpected", full_name(yiv, name));
        } else {
            error_setg(errp, "Internal error: parameter %s invalid", full_name(yiv, name));
        }
        return nullptr;
    }
    return ystring_get_str(s);
}

// Callers have already checked that obj is a dictionary or a list, so the second branch may assume
// a list.
static YObjectInputFrame *push_frame(YObjectInputVisitor *yiv, const char *name,
                                     YObject *obj, void *native)
{
    YObjectInputFrame *f = g_new0(YObjectInputFrame, 1);
    f->name = name;
    f->obj = obj;
    f->native = native;
    // Wraps to 0 when the first element is consumed, and makes index + 1 equal the number of
    // elements read so far, including 0.
    f->index = (unsigned)-1;
    if (YDict *dict = yobject_to_ydict(obj)) {
        f->h = g_hash_table_new(g_str_hash, g_str_equal);
        for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
            // The table stores the dictionary's own key pointers and has no destroy function, so
            // the keys are not freed with it.
            g_hash_table_add(f->h, (gpointer)ydict_entry_key(e));
        }
    } else {
        f->entry = ylist_first(yobject_to_ylist(obj));
    }
    f->next = yiv->stack;
    yiv->stack = f;
    return f;
}

static void pop_frame(YObjectInputVisitor *yiv, void *native)
{
    YObjectInputFrame *f = yiv->stack;
    // Catches start and end calls that are not properly nested or that pass different object
    // pointers.
    assert(f && f->native == native);
    yiv->stack = f->next;
    if (f->h) {
        g_hash_table_destroy(f->h);
    }
    g_free(f);
}

static bool yiv_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                             Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    // The lookup happens while the parent is still the innermost frame, so errors carry the
    // parent's path.
    YObject *yobj = get_object(yiv, name, true, errp);

    // Cleared before any check can fail, so the caller never sees a stale pointer.
    if (obj) {
        *obj = nullptr;
    }
    if (!yobj) {
        return false;
    }
    if (yobject_type(yobj) != YTYPE_YDICT) {
        error_setg(errp, "Invalid parameter type for '%s', expected: object",
                   full_name(yiv, name));
        return false;
    }
    // Pushed only after the checks have passed, which is why a failed start must not be followed
    // by an end call.
    push_frame(yiv, name, yobj, obj);
    // The memory is zeroed so that members not reached yet are null if the struct has to be freed
    // halfway. A null obj skips the allocation.
    if (obj) {
        *obj = g_malloc0(size);
    }
    return true;
}

static bool yiv_check_struct(Visitor *v, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObjectInputFrame *f = yiv->stack;
    assert(f && f->h);
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, f->h);
    // Any key left in the table was never read. Just one is reported, and with several left the
    // hash order decides which.
    if (g_hash_table_iter_next(&iter, &key, nullptr)) {
        error_setg(errp, "Parameter '%s' is unexpected", full_name(yiv, (const char *)key));
        return false;
    }
    return true;
}

// Leftover keys are not looked at here, so a caller that wants strict checking calls check_struct
// before this.
static void yiv_end_struct(Visitor *v, void **obj)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    assert(yiv->stack && yobject_type(yiv->stack->obj) == YTYPE_YDICT);
    pop_frame(yiv, obj);
}

static bool yiv_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                           Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj = get_object(yiv, name, true, errp);

    if (list) {
        *list = nullptr;
    }
    if (!yobj) {
        return false;
    }
    if (yobject_type(yobj) != YTYPE_YLIST) {
        error_setg(errp, "Invalid parameter type for '%s', expected: array",
                   full_name(yiv, name));
        return false;
    }
    YObjectInputFrame *f = push_frame(yiv, name, yobj, list);
    // The head node exists only if there is a first element, so an empty array leaves the pointer
    // null.
    if (list && f->entry) {
        *list = (GenericList *)g_malloc0(size);
    }
    return true;
}

static GenericList *yiv_next_list(Visitor *v, GenericList *tail, size_t size)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObjectInputFrame *f = yiv->stack;
    assert(f && f->h == nullptr);
    // The cursor was advanced when the previous element was read, so this only asks whether
    // another remains. Each node must therefore be filled before the next one is requested.
    if (!f->entry) {
        return nullptr;
    }
    tail->next = (GenericList *)g_malloc0(size);
    return tail->next;
}

static bool yiv_check_list(Visitor *v, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObjectInputFrame *f = yiv->stack;
    assert(f && f->h == nullptr);
    if (f->entry) {
        // After two of three elements the index is 1, so the message says 2. Skipping one frame
        // makes the path name the list.
        error_setg(errp, "Only %u list elements expected in %s",
                   f->index + 1, full_name_nth(yiv, nullptr, 1));
        return false;
    }
    return true;
}

static void yiv_end_list(Visitor *v, void **obj)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    assert(yiv->stack && yobject_type(yiv->stack->obj) == YTYPE_YLIST);
    pop_frame(yiv, obj);
}

static bool yiv_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                                size_t size, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    // The value is only peeked at, because the caller picks a branch by its type and then reads
    // the same value again.
    YObject *yobj = get_object(yiv, name, false, errp);
    if (!yobj) {
        *obj = nullptr;
        return false;
    }
    *obj = (GenericAlternate *)g_malloc0(size);
    (*obj)->type = yobject_type(yobj);
    return true;
}

// Peeks without consuming, so a present member still counts as unvisited until it is actually
// read.
static void yiv_optional(Visitor *v, const char *name, bool *present)
{
    *present = try_get_object(to_yiv(v), name, false) != nullptr;
}

static bool yiv_policy_reject(Visitor *v, const char *name, uint64_t features, Error **errp)
{
    // The sense is inverted: true means the member is refused and errp has been set.
    return !compat_policy_input_ok(features, &v->compat_policy, ERROR_CLASS_GENERIC_ERROR,
                                   "parameter", name, errp);
}

/* Strict-mode scalars */

static bool yiv_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj = get_object(yiv, name, true, errp);
    if (!yobj) {
        return false;
    }
    YNum *num = yobject_to_ynum(yobj);
    // A number written with a fraction, such as 1.0, is not accepted as an integer even though its
    // value is whole.
    if (!num || !ynum_get_try_int(num, obj)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: integer",
                   full_name(yiv, name));
        return false;
    }
    return true;
}

static bool yiv_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj = get_object(yiv, name, true, errp);
    if (!yobj) {
        return false;
    }
    YNum *num = yobject_to_ynum(yobj);
    if (num) {
        // The unsigned reading comes first so that values above INT64_MAX are kept. Something like
        // 1.5 fails both attempts and reaches the error below.
        if (ynum_get_try_uint(num, obj)) {
            return true;
        }
        /* A negative number is taken as its two's-complement pattern. */
        int64_t i;
        if (ynum_get_try_int(num, &i)) {
            *obj = (uint64_t)i;
            return true;
        }
    }
    error_setg(errp, "Parameter '%s' expects %s", full_name(yiv, name), "uint64");
    return false;
}

static bool yiv_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj = get_object(yiv, name, true, errp);
    if (!yobj) {
        return false;
    }
    YBool *b = yobject_to_ybool(yobj);
    // Strict mode takes real booleans only; the text 'on' is an error here but valid in keyval
    // mode.
    if (!b) {
        error_setg(errp, "Invalid parameter type for '%s', expected: boolean",
                   full_name(yiv, name));
        return false;
    }
    *obj = ybool_get_bool(b);
    return true;
}

static bool yiv_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    // Cleared first, so the caller may free the result even after an error. On success it is a
    // copy to be released with g_free.
    YObjectInputVisitor *yiv = to_yiv(v);
    *obj = nullptr;
    YObject *yobj = get_object(yiv, name, true, errp);
    if (!yobj) {
        return false;
    }
    YString *s = yobject_to_ystring(yobj);
    if (!s) {
        error_setg(errp, "Invalid parameter type for '%s', expected: string",
                   full_name(yiv, name));
        return false;
    }
    *obj = g_strdup(ystring_get_str(s));
    return true;
}

static bool yiv_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj = get_object(yiv, name, true, errp);
    if (!yobj) {
        return false;
    }
    // Any number is accepted, integers included, and converted to double, so very large integers
    // can lose precision.
    YNum *num = yobject_to_ynum(yobj);
    if (!num) {
        error_setg(errp, "Invalid parameter type for '%s', expected: number",
                   full_name(yiv, name));
        return false;
    }
    *obj = ynum_get_double(num);
    return true;
}

static bool yiv_type_any(Visitor *v, const char *name, YObject **obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    // On success the caller receives a new reference to the object in the tree, not a copy, and
    // must drop it.
    YObject *yobj = get_object(yiv, name, true, errp);
    if (!yobj) {
        *obj = nullptr;
        return false;
    }
    *obj = yobject_ref(yobj);
    return true;
}

static bool yiv_type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    // Cleared before the checks so that each failure path returns a null pointer.
    YObject *yobj = get_object(yiv, name, true, errp);
    *obj = nullptr;
    if (!yobj) {
        return false;
    }
    if (yobject_type(yobj) != YTYPE_YNULL) {
        error_setg(errp, "Invalid parameter type for '%s', expected: null",
                   full_name(yiv, name));
        return false;
    }
    *obj = ynull();
    return true;
}

/* Keyval-mode scalars */

static bool yiv_type_int64_keyval(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    const char *str = get_keyval_str(yiv, name, errp);
    if (!str) {
        return false;
    }
    // Base 0 lets the text choose its base, and the null end pointer makes trailing characters an
    // error, so 1k is refused.
    if (yavo_strtoi64(str, nullptr, 0, obj) < 0) {
        error_setg(errp, "Parameter '%s' expects %s", full_name(yiv, name), "integer");
        return false;
    }
    return true;
}

static bool yiv_type_uint64_keyval(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    const char *str = get_keyval_str(yiv, name, errp);
    if (!str) {
        return false;
    }
    // Parses like the signed variant but into the unsigned range, and reports the same 'integer'
    // wording.
    if (yavo_strtou64(str, nullptr, 0, obj) < 0) {
        error_setg(errp, "Parameter '%s' expects %s", full_name(yiv, name), "integer");
        return false;
    }
    return true;
}

static bool yiv_type_size_keyval(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    const char *str = get_keyval_str(yiv, name, errp);
    if (!str) {
        return false;
    }
    // Unlike the plain integer parsers this one takes a unit suffix, so 1k gives 1024.
    if (yavo_strtosz(str, nullptr, obj) < 0) {
        error_setg(errp, "Parameter '%s' expects %s", full_name(yiv, name), "size");
        return false;
    }
    return true;
}

static bool yiv_type_bool_keyval(Visitor *v, const char *name, bool *obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    const char *str = get_keyval_str(yiv, name, errp);
    if (!str) {
        return false;
    }
    // The full path is passed as the name, so the error from the parser shows where the value
    // sits.
    return yapi_bool_parse(full_name(yiv, name), str, obj, errp);
}

static bool yiv_type_number_keyval(Visitor *v, const char *name, double *obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    const char *str = get_keyval_str(yiv, name, errp);
    if (!str) {
        return false;
    }
    // Uses the strict-mode wording, so both modes report a bad number alike.
    if (yavo_strtod_finite(str, nullptr, obj) < 0) {
        error_setg(errp, "Invalid parameter type for '%s', expected: number",
                   full_name(yiv, name));
        return false;
    }
    return true;
}

static bool yiv_type_str_keyval(Visitor *v, const char *name, char **obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    const char *str = get_keyval_str(yiv, name, errp);
    *obj = str ? g_strdup(str) : nullptr;
    // A missing or non-string value has already set errp in the helper; here it only becomes a
    // null result and false.
    return str != nullptr;
}

static void yiv_free(Visitor *v)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    // Frames remain when a visit was abandoned halfway. Each is popped with its own native pointer
    // to satisfy the nesting check, and objects already built stay with the caller.
    while (yiv->stack) {
        pop_frame(yiv, yiv->stack->native);
    }
    // The root goes after the frames, because they point at its containers and keys.
    yobject_unref(yiv->root);
    if (yiv->errname) {
        g_string_free(yiv->errname, true);
    }
    g_free(yiv);
}

// Sets up what both modes share and leaves the scalar callbacks to the two constructors. Zeroed
// memory gives an empty stack and a policy with no flags set, which accepts everything.
static YObjectInputVisitor *yiv_base(YObject *obj)
{
    assert(obj);
    YObjectInputVisitor *yiv = g_new0(YObjectInputVisitor, 1);
    Visitor *v = &yiv->visitor;
    v->type = VISITOR_INPUT;
    v->start_struct = yiv_start_struct;
    v->check_struct = yiv_check_struct;
    v->end_struct = yiv_end_struct;
    v->start_list = yiv_start_list;
    v->next_list = yiv_next_list;
    v->check_list = yiv_check_list;
    v->end_list = yiv_end_list;
    v->start_alternate = yiv_start_alternate;
    v->optional = yiv_optional;
    v->policy_reject = yiv_policy_reject;
    v->type_any = yiv_type_any;
    v->type_null = yiv_type_null;
    v->free = yiv_free;
    // The visitor holds its own reference, so the caller may drop the tree right after
    // construction.
    yiv->root = yobject_ref(obj);
    return yiv;
}

// For trees whose scalars carry real types, as parsed from JSON. The type_size callback stays null
// in this mode.
Visitor *yobject_input_visitor_new(YObject *obj)
{
    YObjectInputVisitor *yiv = yiv_base(obj);
    Visitor *v = &yiv->visitor;
    v->type_int64 = yiv_type_int64;
    v->type_uint64 = yiv_type_uint64;
    v->type_bool = yiv_type_bool;
    v->type_str = yiv_type_str;
    v->type_number = yiv_type_number;
    return v;
}

// For trees whose scalars are strings, which each callback parses on demand.
Visitor *yobject_input_visitor_new_keyval(YObject *obj)
{
    YObjectInputVisitor *yiv = yiv_base(obj);
    Visitor *v = &yiv->visitor;
    // This flag changes only how list indexes appear in error paths; the parsing is chosen by the
    // callbacks below.
    yiv->keyval = true;
    v->type_int64 = yiv_type_int64_keyval;
    v->type_uint64 = yiv_type_uint64_keyval;
    // Sizes have their own callback in this mode because their text may carry a suffix that plain
    // integers refuse.
    v->type_size = yiv_type_size_keyval;
    v->type_bool = yiv_type_bool_keyval;
    v->type_str = yiv_type_str_keyval;
    v->type_number = yiv_type_number_keyval;
    return v;
}

Visitor *yobject_input_visitor_new_str(const char *str, const char *implied_key, Error **errp)
{
    // Only the very first character decides, so JSON preceded by a space would be parsed as
    // keyval.
    bool is_json = str[0] == '{';
    Visitor *v;

    if (is_json) {
        YObject *obj = yobject_from_json(str, errp);
        if (!obj) {
            return nullptr;
        }
        /* A text starting with a brace is a JSON object when it parses at all. */
        YDict *dict = yobject_to_ydict(obj);
        assert(dict);
        v = yobject_input_visitor_new(obj);
        // Drops the parser's reference; the one taken by the visitor keeps the tree alive until
        // visit_free.
        yobject_unref(obj);
    } else {
        // implied_key names a leading value given without a key: '4,m=x' with n reads as n=4 and
        // m=x.
        YDict *args = keyval_parse(str, implied_key, nullptr, errp);
        if (!args) {
            return nullptr;
        }
        v = yobject_input_visitor_new_keyval(YOBJECT(args));
        ydict_unref(args);
    }
    return v;
}

/*
 * Options visitor.
 */
#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "util/cutils.h"
#include "yapi/opts-visitor.h"
#include "yapi/visitor-impl.h"

// For cpus=0-1,cpus=8 read as signed integers the mode goes from LM_NONE to LM_IN_PROGRESS,
// LM_SIGNED_INTERVAL while 0 and 1 are read, LM_IN_PROGRESS for 8, LM_TRAVERSED, and back to
// LM_NONE at the end of the list.
enum ListMode {
    LM_NONE,              /* not traversing a list of repeated options */
    LM_IN_PROGRESS,       /* next_list() ready to be called */
    LM_SIGNED_INTERVAL,   /* inside a signed interval lo-hi */
    LM_UNSIGNED_INTERVAL, /* inside an unsigned interval lo-hi */
    LM_TRAVERSED,         /* all repeated options have been read */
};

/* Largest number of values one interval may hold. */
#define OPTS_VISITOR_RANGE_MAX 65536

typedef struct OptsVisitor {
    Visitor visitor;
    // Open structs. Nested ones share the table built by the outermost, so all levels draw on one
    // flat set of names.
    unsigned depth;
    /* Option name to a queue of the set's options with that name. */
    GHashTable *unprocessed_opts;
    // Borrowed from unprocessed_opts, which frees it. The head is the occurrence being read; null
    // outside a list and once the list is used up.
    GQueue *repeated_opts;
    ListMode list_mode;
    // Current value and inclusive upper bound of an interval; list_mode tells whether the signed
    // or the unsigned arm is valid.
    union {
        int64_t s;
        uint64_t u;
    } range_next, range_limit;
    // Owned option "id" made from opts_root->id, which is kept apart from the option chain; null
    // when the set has no id.
    YavoOpt *fake_id_opt;
    // Borrowed. The table's keys and queues point into this set, so it must outlive the visit.
    const YavoOpts *opts_root;
} OptsVisitor;

static OptsVisitor *to_ov(Visitor *v)
{
    return (OptsVisitor *)v;
}

static void destroy_list(gpointer list)
{
    g_queue_free((GQueue *)list);
}

// Appending keeps the order of the set: n=1,n=2 gives one queue with 1 at the head and 2 at the
// tail. Lists read from the head, while lookup_scalar takes the tail for a plain scalar.
static void opts_visitor_insert(GHashTable *table, YavoOpt *opt)
{
    GQueue *list = (GQueue *)g_hash_table_lookup(table, opt->name);
    if (!list) {
        list = g_queue_new();
        /* The key is the option's own name text, which lives as long as the option. */
        g_hash_table_insert(table, opt->name, list);
    }
    g_queue_push_tail(list, opt);
}

static bool opts_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                              Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    // Zero filling leaves unread members null, so a record abandoned halfway can still be freed.
    // Nested structs need their memory too, hence this comes before the depth check.
    if (obj) {
        *obj = g_malloc0(size);
    }
    if (ov->depth++ > 0) {
        return true;
    }

    ov->unprocessed_opts = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, destroy_list);
    for (YavoOpt *opt = ov->opts_root->head; opt; opt = opt->next) {
        assert(strcmp(opt->name, "id") != 0);
        opts_visitor_insert(ov->unprocessed_opts, opt);
    }
    if (ov->opts_root->id) {
        ov->fake_id_opt = g_new0(YavoOpt, 1);
        ov->fake_id_opt->name = g_strdup("id");
        ov->fake_id_opt->str = g_strdup(ov->opts_root->id);
        opts_visitor_insert(ov->unprocessed_opts, ov->fake_id_opt);
    }
    return true;
}

// Has to run before opts_end_struct destroys the table. Readers remove the entries they consume,
// so what remains matched no member: with n read from n=1,bogus=2, the entry bogus is left and
// reported. Of several leftovers only one is named, whichever the hash order yields.
static bool opts_check_struct(Visitor *v, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    // An option left over in a nested struct may still be claimed by a later outer member, so only
    // the outermost level judges.
    if (ov->depth > 1) {
        return true;
    }
    GHashTableIter iter;
    GQueue *any;
    g_hash_table_iter_init(&iter, ov->unprocessed_opts);
    if (g_hash_table_iter_next(&iter, nullptr, (void **)&any)) {
        const YavoOpt *first = (const YavoOpt *)g_queue_peek_head(any);
        error_setg(errp, "Invalid parameter '%s'", first->name);
        return false;
    }
    return true;
}

static void opts_end_struct(Visitor *v, void **obj)
{
    OptsVisitor *ov = to_ov(v);
    if (--ov->depth > 0) {
        return;
    }
    // Frees the queues but not the options in them, which belong to the set or to fake_id_opt. The
    // table goes first because it may still refer to that option's name.
    g_hash_table_destroy(ov->unprocessed_opts);
    ov->unprocessed_opts = nullptr;
    if (ov->fake_id_opt) {
        g_free(ov->fake_id_opt->name);
        g_free(ov->fake_id_opt->str);
        g_free(ov->fake_id_opt);
    }
    ov->fake_id_opt = nullptr;
}

// Also fails for a name that was already consumed, since its entry is gone by then.
static GQueue *lookup_distinct(const OptsVisitor *ov, const char *name, Error **errp)
{
    GQueue *list = (GQueue *)g_hash_table_lookup(ov->unprocessed_opts, name);
    if (!list) {
        error_setg(errp, "Parameter '%s' is missing", name);
    }
    return list;
}

static bool opts_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                            Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    assert(list);
    // Mode and queue exist once per visitor, so a list inside a list is impossible.
    assert(ov->list_mode == LM_NONE);
    ov->repeated_opts = lookup_distinct(ov, name, errp);
    if (!ov->repeated_opts) {
        *list = nullptr;
        return false;
    }
    // An entry in the table has at least one occurrence, so the first node can be handed out right
    // away.
    ov->list_mode = LM_IN_PROGRESS;
    *list = (GenericList *)g_malloc0(size);
    return true;
}

// Called after an element has been read, to decide whether another follows. For 0-1 and then 8,
// the first call steps to 1, the second finds the interval used up, pops it and leaves 8 at the
// head, and the third pops 8 and returns null.
static GenericList *opts_next_list(Visitor *v, GenericList *tail, size_t size)
{
    OptsVisitor *ov = to_ov(v);

    switch (ov->list_mode) {
    case LM_TRAVERSED:
        return nullptr;
    case LM_SIGNED_INTERVAL:
    case LM_UNSIGNED_INTERVAL:
        if (ov->list_mode == LM_SIGNED_INTERVAL) {
            if (ov->range_next.s < ov->range_limit.s) {
                ++ov->range_next.s;
                break;
            }
        } else if (ov->range_next.u < ov->range_limit.u) {
            ++ov->range_next.u;
            break;
        }
        ov->list_mode = LM_IN_PROGRESS;
        /* fall through */
    case LM_IN_PROGRESS: {
        const YavoOpt *opt = (const YavoOpt *)g_queue_pop_head(ov->repeated_opts);
        if (g_queue_is_empty(ov->repeated_opts)) {
            // Marks the name as consumed and frees the queue through destroy_list, so
            // repeated_opts must be dropped as well. The popped option stays valid, as the queue
            // does not own it.
            g_hash_table_remove(ov->unprocessed_opts, opt->name);
            ov->repeated_opts = nullptr;
            ov->list_mode = LM_TRAVERSED;
            return nullptr;
        }
        break;
    }
    default:
        abort();
    }

    tail->next = (GenericList *)g_malloc0(size);
    return tail->next;
}

// Occurrences left unread keep their entry in the table, where opts_check_struct finds them.
static bool opts_check_list(Visitor *v, Error **errp)
{
    return true;
}

static void opts_end_list(Visitor *v, void **obj)
{
    OptsVisitor *ov = to_ov(v);
    // A walk given up after a bad element can be closed too, since each mode except LM_NONE is
    // accepted.
    assert(ov->list_mode == LM_IN_PROGRESS || ov->list_mode == LM_SIGNED_INTERVAL
           || ov->list_mode == LM_UNSIGNED_INTERVAL || ov->list_mode == LM_TRAVERSED);
    ov->repeated_opts = nullptr;
    ov->list_mode = LM_NONE;
}

// Outside a list the last occurrence wins; inside one it is the queue's head. Null means that the
// error has been set. Integer readers must deal with a running interval before calling this.
static const YavoOpt *lookup_scalar(const OptsVisitor *ov, const char *name, Error **errp)
{
    if (ov->list_mode == LM_NONE) {
        GQueue *list = lookup_distinct(ov, name, errp);
        return list ? (const YavoOpt *)g_queue_peek_tail(list) : nullptr;
    }
    if (ov->list_mode == LM_TRAVERSED) {
        error_setg(errp, "Fewer list elements than expected");
        return nullptr;
    }
    assert(ov->list_mode == LM_IN_PROGRESS);
    return (const YavoOpt *)g_queue_peek_head(ov->repeated_opts);
}

// Outside a list the whole entry goes, overridden occurrences included. Inside one, opts_next_list
// removes the option later.
static void processed(OptsVisitor *ov, const char *name)
{
    if (ov->list_mode == LM_NONE) {
        g_hash_table_remove(ov->unprocessed_opts, name);
        return;
    }
    assert(ov->list_mode == LM_IN_PROGRESS);
}

static bool opts_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    const YavoOpt *opt = lookup_scalar(ov, name, errp);
    if (!opt) {
        *obj = nullptr;
        return false;
    }
    *obj = g_strdup(opt->str ? opt->str : "");
    processed(ov, name);
    return true;
}

static bool opts_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    const YavoOpt *opt = lookup_scalar(ov, name, errp);
    if (!opt) {
        return false;
    }
    // An option without any text counts as true.
    if (opt->str) {
        if (!yapi_bool_parse(opt->name, opt->str, obj, errp)) {
            return false;
        }
    } else {
        *obj = true;
    }
    processed(ov, name);
    return true;
}

static bool opts_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    // opts_next_list has already advanced the value, so no text is parsed again.
    if (ov->list_mode == LM_SIGNED_INTERVAL) {
        *obj = ov->range_next.s;
        return true;
    }
    const YavoOpt *opt = lookup_scalar(ov, name, errp);
    if (!opt) {
        return false;
    }
    const char *str = opt->str ? opt->str : "";

    /* Unlike the strict parsers, a trailing interval is allowed here. */
    assert(str);
    errno = 0;
    char *endptr;
    // Base 0 also takes hexadecimal and octal text. Parsing stops at the dash of an interval, and
    // a sign may precede either bound: -5--3 yields -5, -4 and -3.
    long long val = strtoll(str, &endptr, 0);
    if (errno == 0 && endptr != str) {
        if (*endptr == '\0') {
            *obj = val;
            processed(ov, name);
            return true;
        }
        if (*endptr == '-' && ov->list_mode == LM_IN_PROGRESS) {
            const char *hi = endptr + 1;
            errno = 0;
            long long val2 = strtoll(hi, &endptr, 0);
            // Both bounds are inclusive: 0-65535 holds 65536 values and passes as 65535 < 65536,
            // while 0-65536 fails. Close to INT64_MAX the sum val + 65536 would overflow, so it is
            // skipped there; val2 cannot then be too far away.
            if (errno == 0 && endptr != hi && *endptr == '\0' && val <= val2
                && (val > INT64_MAX - OPTS_VISITOR_RANGE_MAX
                    || val2 < val + OPTS_VISITOR_RANGE_MAX)) {
                ov->range_next.s = val;
                ov->range_limit.s = val2;
                // The option is not marked as processed and stays at the head until opts_next_list
                // has used up the interval.
                ov->list_mode = LM_SIGNED_INTERVAL;
                /* As if entering on the top, so next_list advances from here. */
                *obj = ov->range_next.s;
                return true;
            }
        }
    }
    error_setg(errp, "Parameter '%s' expects %s", opt->name,
               ov->list_mode == LM_NONE ? "an int64 value" : "an int64 value or range");
    return false;
}

static bool opts_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    if (ov->list_mode == LM_UNSIGNED_INTERVAL) {
        *obj = ov->range_next.u;
        return true;
    }
    const YavoOpt *opt = lookup_scalar(ov, name, errp);
    if (!opt) {
        return false;
    }
    const char *str = opt->str;

    /* The unsigned parser refuses an absent text and a leading minus sign. */
    uint64_t val;
    const char *endptr;
    if (parse_uint(str, &endptr, 0, &val) == 0) {
        if (*endptr == '\0') {
            *obj = val;
            processed(ov, name);
            return true;
        }
        if (*endptr == '-' && ov->list_mode == LM_IN_PROGRESS) {
            uint64_t val2;
            // Checking val2 >= val first keeps the subtraction from wrapping, and as no sum is
            // formed the overflow case of the signed reader does not arise.
            if (parse_uint_full(endptr + 1, 0, &val2) == 0 && val2 >= val
                && val2 - val < OPTS_VISITOR_RANGE_MAX) {
                ov->range_next.u = val;
                ov->range_limit.u = val2;
                ov->list_mode = LM_UNSIGNED_INTERVAL;
                *obj = ov->range_next.u;
                return true;
            }
        }
    }
    error_setg(errp, "Parameter '%s' expects %s", opt->name,
               ov->list_mode == LM_NONE ? "a uint64 value" : "a uint64 value or range");
    return false;
}

static bool opts_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    const YavoOpt *opt = lookup_scalar(ov, name, errp);
    if (!opt) {
        return false;
    }
    if (yavo_strtosz(opt->str ? opt->str : "", nullptr, obj) < 0) {
        error_setg(errp, "Parameter '%s' expects %s", opt->name, "a size value");
        return false;
    }
    processed(ov, name);
    return true;
}

// Looks without consuming. A list member can be queried as well, provided this happens before
// opts_start_list changes the mode.
static void opts_optional(Visitor *v, const char *name, bool *present)
{
    OptsVisitor *ov = to_ov(v);
    /* Only scalars can be optional here. */
    assert(ov->list_mode == LM_NONE);
    *present = g_hash_table_lookup(ov->unprocessed_opts, name) != nullptr;
}

static void opts_free(Visitor *v)
{
    OptsVisitor *ov = to_ov(v);
    // Covers a visitor freed between start and end of the outermost struct; after opts_end_struct
    // both pointers are null.
    if (ov->unprocessed_opts) {
        g_hash_table_destroy(ov->unprocessed_opts);
    }
    if (ov->fake_id_opt) {
        g_free(ov->fake_id_opt->name);
        g_free(ov->fake_id_opt->str);
        g_free(ov->fake_id_opt);
    }
    g_free(ov);
}

Visitor *opts_visitor_new(const YavoOpts *opts)
{
    assert(opts);
    OptsVisitor *ov = g_new0(OptsVisitor, 1);
    Visitor *v = &ov->visitor;
    v->type = VISITOR_INPUT;
    v->start_struct = opts_start_struct;
    v->check_struct = opts_check_struct;
    v->end_struct = opts_end_struct;
    v->start_list = opts_start_list;
    v->next_list = opts_next_list;
    v->check_list = opts_check_list;
    v->end_list = opts_end_list;
    v->type_int64 = opts_type_int64;
    v->type_uint64 = opts_type_uint64;
    v->type_size = opts_type_size;
    v->type_bool = opts_type_bool;
    v->type_str = opts_type_str;
    v->optional = opts_optional;
    v->free = opts_free;
    ov->opts_root = opts;
    return v;
}

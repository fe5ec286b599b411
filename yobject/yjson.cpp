/*
 * Whole-text JSON reading and value-tree writing.
 */
#include <assert.h>
#include <inttypes.h>
#include <string.h>

#include <glib.h>

#include "util/error.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/yjson.h"

// Carries the outcome of one parse from the callback back to yobject_from_jsonv. At most one of
// the two fields is set once the callback returns.
typedef struct JsonCollector {
    YObject *result;
    Error *err;
} JsonCollector;

/* Keeps the first value or error; anything after a value replaces it with an error. */
static void collect_value(void *opaque, YObject *value, Error *err)
{
    JsonCollector *c = (JsonCollector *)opaque;

    // A second message of either kind voids the first value: for "1 2" the 1 is released here, and
    // the 2 is dropped below because an error is now set.
    if (c->result && !c->err) {
        yobject_unref(c->result);
        c->result = nullptr;
        error_setg(&c->err, "Expecting at most one JSON value");
    }
    // Once an error is held it stays, so later messages are released and the caller sees the
    // earliest problem.
    if (c->result || c->err) {
        yobject_unref(value);
        error_free(err);
        return;
    }
    c->result = value;
    c->err = err;
}

// A non-null ap turns on interpolation and is advanced by the parser. The caller owns the returned
// value; null means that an error went to errp.
YObject *yobject_from_jsonv(const char *string, va_list *ap, Error **errp)
{
    JsonCollector c = { nullptr, nullptr };
    JsonMessageParser parser;

    json_message_parser_init(&parser, collect_value, &c, ap);
    json_message_parser_feed(&parser, string, strlen(string));
    // Without the flush a text such as "12" would yield nothing, since no byte follows to end the
    // number, and an unclosed list would go unreported.
    json_message_parser_flush(&parser);
    json_message_parser_destroy(&parser);

    // Empty or blank text never reaches the callback, so its error has to be made here.
    if (!c.result && !c.err) {
        error_setg(&c.err, "Expecting a JSON value");
    }
    error_propagate(errp, c.err);
    return c.result;
}

YObject *yobject_from_json(const char *string, Error **errp)
{
    return yobject_from_jsonv(string, nullptr, errp);
}

YObject *yobject_from_vjsonf_nofail(const char *string, va_list ap)
{
    va_list ap_copy;
    // A va_list parameter may really be a pointer, if the type is an array, and its address would
    // then have the wrong type for the parser. The local copy has the right one, and it leaves the
    // caller's list unread.
    va_copy(ap_copy, ap);
    // With error_abort as the target, bad text ends the program, so this form suits only text
    // fixed in the program.
    YObject *obj = yobject_from_jsonv(string, &ap_copy, &error_abort);
    va_end(ap_copy);
    assert(obj);
    return obj;
}

YObject *yobject_from_jsonf_nofail(const char *string, ...)
{
    va_list ap;
    va_start(ap, string);
    YObject *obj = yobject_from_vjsonf_nofail(string, ap);
    va_end(ap);
    return obj;
}

// The text must hold an object at its top level; another kind of value fails the assertion.
YDict *ydict_from_vjsonf_nofail(const char *string, va_list ap)
{
    YDict *dict = yobject_to_ydict(yobject_from_vjsonf_nofail(string, ap));
    assert(dict);
    return dict;
}

YDict *ydict_from_jsonf_nofail(const char *string, ...)
{
    va_list ap;
    va_start(ap, string);
    YDict *dict = ydict_from_vjsonf_nofail(string, ap);
    va_end(ap);
    return dict;
}

// Walks the tree depth first, recursing once per nesting level. The name is the key under which
// the value sits, or null for the root and for list elements.
static void to_json(JsonWriter *writer, const char *name, const YObject *obj)
{
    switch (yobject_type(obj)) {
    case YTYPE_YNULL:
        json_writer_null(writer, name);
        break;
    case YTYPE_YNUM: {
        const YNum *num = yobject_to_ynum(obj);
        switch (num->kind) {
        case YNUM_I64:
            json_writer_int64(writer, name, num->u.i64);
            break;
        case YNUM_U64:
            json_writer_uint64(writer, name, num->u.u64);
            break;
        case YNUM_DOUBLE:
            json_writer_double(writer, name, num->u.dbl);
            break;
        }
        break;
    }
    case YTYPE_YSTRING:
        json_writer_str(writer, name, ystring_get_str(yobject_to_ystring(obj)));
        break;
    case YTYPE_YDICT: {
        const YDict *dict = yobject_to_ydict(obj);
        json_writer_start_object(writer, name);
        // Keys come out in bucket order, not in the order they were added.
        for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
            to_json(writer, ydict_entry_key(e), ydict_entry_value(e));
        }
        json_writer_end_object(writer);
        break;
    }
    case YTYPE_YLIST: {
        const YList *list = yobject_to_ylist(obj);
        json_writer_start_array(writer, name);
        for (const YListEntry *e = ylist_first(list); e; e = ylist_next(e)) {
            to_json(writer, nullptr, ylist_entry_obj(e));
        }
        json_writer_end_array(writer);
        break;
    }
    case YTYPE_YBOOL:
        json_writer_bool(writer, name, ybool_get_bool(yobject_to_ybool(obj)));
        break;
    default:
        assert(false);
    }
}

// The value is only borrowed, and the caller must free the returned string.
GString *yobject_to_json_pretty(const YObject *obj, bool pretty)
{
    JsonWriter *writer = json_writer_new(pretty);
    to_json(writer, nullptr, obj);
    return json_writer_get_and_free(writer);
}

GString *yobject_to_json(const YObject *obj)
{
    return yobject_to_json_pretty(obj, false);
}

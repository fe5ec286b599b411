/*
 * libFuzzer target for the JSON reader: the input is fed whole and in
 * pieces (the same messages must come out), and every value read is
 * printed and read back.
 */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>

#include "util/error.h"
#include "yobject/json-parser.h"
#include "yobject/yjson.h"

namespace {

struct Collected {
    std::vector<std::string> items;
    std::vector<YObject *> values;
};

bool has_nonfinite(const YObject *obj)
{
    if (const YNum *num = yobject_to_ynum(obj)) {
        return num->kind == YNUM_DOUBLE && !isfinite(num->u.dbl);
    }
    if (const YDict *d = yobject_to_ydict(obj)) {
        for (auto e = ydict_first(d); e; e = ydict_next(d, e)) {
            if (has_nonfinite(ydict_entry_value(e))) {
                return true;
            }
        }
    }
    if (const YList *l = yobject_to_ylist(obj)) {
        for (auto e = ylist_first(l); e; e = ylist_next(e)) {
            if (has_nonfinite(ylist_entry_obj(e))) {
                return true;
            }
        }
    }
    return false;
}

std::string print(const YObject *obj, bool pretty)
{
    GString *g = yobject_to_json_pretty(obj, pretty);
    std::string s(g->str, g->len);
    g_string_free(g, true);
    return s;
}

void emit(void *opaque, YObject *value, Error *err)
{
    auto *c = (Collected *)opaque;
    if (value) {
        c->items.push_back(print(value, false));
        c->values.push_back(value);
    } else {
        c->items.push_back(std::string("error: ") + error_get_pretty(err));
        error_free(err);
    }
}

void run(const char *data, size_t size, size_t piece, Collected *c)
{
    JsonMessageParser parser;
    json_message_parser_init(&parser, emit, c, nullptr);
    for (size_t i = 0; i < size; i += piece) {
        json_message_parser_feed(&parser, data + i, piece < size - i ? piece : size - i);
    }
    json_message_parser_flush(&parser);
    json_message_parser_destroy(&parser);
}

YObject *reparse(const std::string &text)
{
    Error *err = nullptr;
    YObject *obj = yobject_from_json(text.c_str(), &err);
    if (!obj) {
        fprintf(stderr, "printed text does not read back: %s\n%s\n", error_get_pretty(err),
                text.c_str());
        abort();
    }
    return obj;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    size_t piece = data[0] % 16 + 1;
    const char *text = (const char *)data + 1;
    size--;

    Collected whole, split;
    run(text, size, size ? size : 1, &whole);
    run(text, size, piece, &split);
    if (whole.items != split.items) {
        fprintf(stderr, "split input gave different messages\n");
        abort();
    }

    for (YObject *value : whole.values) {
        /*
         * A printed value that holds no infinity or NaN must read back, and
         * after one round (doubles with integral values come back as
         * integers) further rounds give equal values. The text itself may
         * differ: keys sharing a bucket iterate in reverse insertion order.
         */
        if (!has_nonfinite(value)) {
            for (bool pretty : { false, true }) {
                YObject *once = reparse(print(value, pretty));
                std::string first = print(once, false);
                YObject *twice = reparse(first);
                if (!yobject_is_equal(once, twice)) {
                    fprintf(stderr, "printing is not stable: %s\n", first.c_str());
                    abort();
                }
                yobject_unref(once);
                yobject_unref(twice);
            }
        }
        yobject_unref(value);
    }
    for (YObject *value : split.values) {
        yobject_unref(value);
    }
    return 0;
}

/*
 * libFuzzer target for key-value option parsing: the text is parsed as
 * dotted keys (with and without an implied key) and as an option group,
 * the trees are read back through the keyval input visitor, flattened,
 * crumpled and merged.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <glib.h>

#include "util/option.h"
#include "yapi/test-records.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/block-ydict.h"
#include "yobject/yjson.h"

static YavoOptsList fuzz_any_list = { "fuzz", nullptr, false, {}, { { nullptr } } };
static YavoOptsList fuzz_typed_list = {
    "typed", "file", false, {},
    {
        { "file", YAVO_OPT_STRING, nullptr, nullptr },
        { "on", YAVO_OPT_BOOL, nullptr, nullptr },
        { "n", YAVO_OPT_NUMBER, nullptr, "1" },
        { "size", YAVO_OPT_SIZE, nullptr, nullptr },
        { nullptr },
    },
};

static void check_tree(YDict *d)
{
    /*
     * A keyval tree holds only dictionaries, lists and strings, so it
     * survives JSON unchanged, except where the writer replaced invalid
     * text by U+FFFD.
     */
    GString *g = yobject_to_json(YOBJECT(d));
    YObject *back = yobject_from_json(g->str, &error_abort);
    if (!strstr(g->str, "\\uFFFD") && !yobject_is_equal(back, YOBJECT(d))) {
        fprintf(stderr, "keyval tree does not survive JSON: %s\n", g->str);
        abort();
    }
    yobject_unref(back);
    g_string_free(g, true);

    /* Read it as a record: errors are fine, crashes and leaks are not. */
    Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(d));
    Record *rec = nullptr;
    Error *err = nullptr;
    visit_type_Record(v, nullptr, &rec, &err);
    error_free(err);
    yapi_free_Record(rec);
    visit_free(v);

    /* Flattening then crumpling gives the tree back unless keys hold dots. */
    YDict *flat = ydict_clone_shallow(d);
    ydict_flatten(flat);
    err = nullptr;
    YObject *crumpled = ydict_crumple(flat, &err);
    error_free(err);
    yobject_unref(crumpled);
    ydict_unref(flat);

    YDict *copy = ydict_new();
    err = nullptr;
    if (!keyval_merge(copy, d, &err) || !keyval_merge(copy, d, &err)) {
        error_free(err);
    }
    ydict_unref(copy);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    if (text.find('\0') != std::string::npos) {
        return 0;
    }

    for (const char *implied : { (const char *)nullptr, "driver" }) {
        bool help = false;
        Error *err = nullptr;
        YDict *d = keyval_parse(text.c_str(), implied, &help, &err);
        if (d) {
            check_tree(d);
            ydict_unref(d);
        } else {
            error_free(err);
        }
    }

    for (YavoOptsList *list : { &fuzz_any_list, &fuzz_typed_list }) {
        Error *err = nullptr;
        YavoOpts *opts = yavo_opts_parse(list, text.c_str(), list == &fuzz_typed_list, &err);
        if (opts) {
            YDict *d = yavo_opts_to_ydict(opts, nullptr);
            ydict_unref(d);
            if (list == &fuzz_typed_list) {
                /* Typed reads are only for described options. */
                yavo_opt_get_number(opts, "n", 0);
                yavo_opt_get_size(opts, "size", 0);
                yavo_opt_get_bool(opts, "on", false);
            }
        } else {
            error_free(err);
        }
        yavo_opts_reset(list);
    }
    return 0;
}

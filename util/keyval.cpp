/*
 * Key-value option parsing: "a.b=1,a.c=2" becomes a nested dictionary of
 * strings; keys that are all numbers become lists.
 */
#include <assert.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include <glib.h>

#include "util/option.h"
#include "yapi/visitor.h"
#include "yobject/yobject.h"

/* Longest accepted key fragment. */
#define KEYVAL_FRAGMENT_MAX 127

/*
 * An index key is a run of decimal digits; its value saturates at the
 * largest 32-bit signed integer. Returns -1 for a key that is not an index.
 */
static int64_t key_to_index(const char *key)
{
    if (!g_ascii_isdigit(*key) || key[strspn(key, "0123456789")]) {
        return -1;
    }
    int64_t val = 0;
    for (const char *p = key; *p; p++) {
        val = val * 10 + (*p - '0');
        if (val > INT_MAX) {
            return INT_MAX;
        }
    }
    return val;
}

/* Length of the fragment at s: a name, or (not first) a run of digits. */
static size_t fragment_len(const char *s, const char *key_end, bool first)
{
    if (!first && g_ascii_isdigit(*s)) {
        size_t n = 0;
        while (s + n < key_end && g_ascii_isdigit(s[n])) {
            n++;
        }
        return n;
    }
    /* Schema names cannot hold '=' or ',', so the head end stops them. */
    char *frag = g_strndup(s, key_end - s);
    int ret = parse_yapi_name(frag, false);
    g_free(frag);
    return ret < 0 ? 0 : (size_t)ret;
}

/*
 * Parses one element at params into ydict. Returns the start of the next
 * element, or null with an error.
 */
static const char *keyval_parse_one(YDict *ydict, const char *params,
                                    const char *implied_key, bool *help, Error **errp)
{
    size_t len = strcspn(params, "=,");
    const char *key, *key_end, *val_start;
    size_t val_len = 0;
    bool implied = false;

    if (params[len] != '=' && ((len == 4 && !strncmp(params, "help", 4))
                               || (len == 1 && params[0] == '?'))) {
        *help = true;
        const char *s = params + len;
        return *s == ',' ? s + 1 : s;
    }

    if (implied_key && len && params[len] != '=') {
        key = implied_key;
        key_end = key + strlen(key);
        val_start = params;
        val_len = len;
        implied = true;
    } else {
        key = params;
        key_end = params + len;
        val_start = nullptr;
    }

    /* Walk the fragments, descending into (or creating) dictionaries. */
    YDict *cur = ydict;
    const char *s = key;
    const char *prev = nullptr;
    size_t prev_len = 0;
    for (;;) {
        size_t flen = fragment_len(s, key_end, s == key);
        if (!flen || (s + flen != key_end && s[flen] != '.')) {
            error_setg(errp, "Invalid parameter '%.*s'", (int)(key_end - key), key);
            return nullptr;
        }
        if (flen > KEYVAL_FRAGMENT_MAX) {
            error_setg(errp, "Parameter%s '%.*s' is too long",
                       s != key || s + flen != key_end ? " fragment" : "",
                       (int)flen, s);
            return nullptr;
        }
        if (prev) {
            char *name = g_strndup(prev, prev_len);
            YObject *next = ydict_get(cur, name);
            if (!next) {
                YDict *d = ydict_new();
                ydict_put_obj(cur, name, YOBJECT(d));
                cur = d;
            } else if (YDict *d = yobject_to_ydict(next)) {
                cur = d;
            } else {
                error_setg(errp, "Parameters '%.*s.*' used inconsistently",
                           (int)(prev + prev_len - key), key);
                g_free(name);
                return nullptr;
            }
            g_free(name);
        }
        prev = s;
        prev_len = flen;
        s += flen;
        if (s == key_end) {
            break;
        }
        s++; /* the dot */
    }

    GString *val = g_string_new(nullptr);
    if (implied) {
        g_string_append_len(val, val_start, val_len);
        s = val_start + val_len;
    } else {
        if (*s != '=') {
            error_setg(errp, "Expected '=' after parameter '%.*s'", (int)(s - key), key);
            g_string_free(val, true);
            return nullptr;
        }
        s++;
        for (;;) {
            if (!*s) {
                break;
            }
            if (*s == ',') {
                if (s[1] != ',') {
                    break;
                }
                s++;
            }
            g_string_append_c(val, *s++);
        }
    }

    char *name = g_strndup(prev, prev_len);
    YObject *old = ydict_get(cur, name);
    if (old && !yobject_to_ystring(old)) {
        error_setg(errp, "Parameters '%.*s.*' used inconsistently", (int)(key_end - key), key);
        g_free(name);
        g_string_free(val, true);
        return nullptr;
    }
    ydict_put_obj(cur, name, YOBJECT(ystring_from_gstring(val)));
    g_free(name);
    return *s == ',' ? s + 1 : s;
}

/*
 * Turns dictionaries whose keys are all indices into lists, deepest first.
 * Returns the (possibly new) value with a new reference, or null.
 */
static YObject *keyval_listify(YDict *cur, GString *key_path, Error **errp)
{
    bool has_index = false, has_member = false;
    size_t path_len = key_path->len;

    for (const YDictEntry *e = ydict_first(cur); e; e = ydict_next(cur, e)) {
        if (key_to_index(ydict_entry_key(e)) >= 0) {
            has_index = true;
        } else {
            has_member = true;
        }
        YDict *sub = yobject_to_ydict(ydict_entry_value(e));
        if (!sub) {
            continue;
        }
        g_string_append(key_path, ydict_entry_key(e));
        g_string_append_c(key_path, '.');
        YObject *val = keyval_listify(sub, key_path, errp);
        g_string_truncate(key_path, path_len);
        if (!val) {
            return nullptr;
        }
        /* Replacing a value keeps the entry in place, so iteration goes on. */
        ydict_put_obj(cur, ydict_entry_key(e), val);
    }

    if (has_index && has_member) {
        error_setg(errp, "Parameters '%s*' used inconsistently", key_path->str);
        return nullptr;
    }
    if (!has_index) {
        return yobject_ref(YOBJECT(cur));
    }

    /* Index order; of keys naming one index, the last one iterated wins. */
    std::map<int64_t, YObject *> elements;
    for (const YDictEntry *e = ydict_first(cur); e; e = ydict_next(cur, e)) {
        elements[key_to_index(ydict_entry_key(e))] = ydict_entry_value(e);
    }
    YList *list = ylist_new();
    int64_t expected = 0;
    for (auto &[index, value] : elements) {
        if (index != expected) {
            error_setg(errp, "Parameter '%s%d' missing", key_path->str, (int)expected);
            ylist_unref(list);
            return nullptr;
        }
        ylist_append_obj(list, yobject_ref(value));
        expected++;
    }
    return YOBJECT(list);
}

YDict *keyval_parse_into(YDict *ydict, const char *params, const char *implied_key,
                         bool *p_help, Error **errp)
{
    bool help = false;
    const char *s = params;

    while (*s) {
        s = keyval_parse_one(ydict, s, implied_key, &help, errp);
        if (!s) {
            return nullptr;
        }
        implied_key = nullptr;
    }

    if (p_help) {
        *p_help = help;
    } else if (help) {
        error_setg(errp, "Help is not available for this option");
        return nullptr;
    }

    GString *path = g_string_new(nullptr);
    YObject *listified = keyval_listify(ydict, path, errp);
    g_string_free(path, true);
    if (!listified) {
        return nullptr;
    }
    assert(listified == YOBJECT(ydict));
    yobject_unref(listified);
    return ydict;
}

YDict *keyval_parse(const char *params, const char *implied_key, bool *help, Error **errp)
{
    YDict *ydict = ydict_new();
    if (!keyval_parse_into(ydict, params, implied_key, help, errp)) {
        ydict_unref(ydict);
        return nullptr;
    }
    return ydict;
}

/*
 * A private copy of a keyval tree: dictionaries and lists are copied,
 * strings (never changed in place) are shared. Merging changes the
 * destination's containers in place, so they must never be shared with
 * the source: merging a tree into itself, or the same tree twice, would
 * otherwise append a list to itself without end and edit the source.
 */
static YObject *keyval_copy(YObject *obj)
{
    if (YDict *d = yobject_to_ydict(obj)) {
        YDict *copy = ydict_new();
        for (const YDictEntry *e = ydict_first(d); e; e = ydict_next(d, e)) {
            ydict_put_obj(copy, ydict_entry_key(e), keyval_copy(ydict_entry_value(e)));
        }
        return YOBJECT(copy);
    }
    if (YList *l = yobject_to_ylist(obj)) {
        YList *copy = ylist_new();
        for (const YListEntry *e = ylist_first(l); e; e = ylist_next(e)) {
            ylist_append_obj(copy, keyval_copy(ylist_entry_obj(e)));
        }
        return YOBJECT(copy);
    }
    return yobject_ref(obj);
}

static bool keyval_do_merge(YDict *dest, const YDict *merged, GString *str, Error **errp)
{
    size_t save_len = str->len;

    for (const YDictEntry *e = ydict_first(merged); e; e = ydict_next(merged, e)) {
        const char *key = ydict_entry_key(e);
        YObject *new_value = ydict_entry_value(e);
        YObject *old_value = ydict_get(dest, key);

        if (!old_value) {
            ydict_put_obj(dest, key, keyval_copy(new_value));
            continue;
        }
        if (yobject_type(old_value) != yobject_type(new_value)) {
            error_setg(errp, "Parameter '%s%s' used inconsistently", str->str, key);
            return false;
        }
        if (YDict *old_dict = yobject_to_ydict(old_value)) {
            g_string_append_printf(str, "%s.", key);
            bool ok = keyval_do_merge(old_dict, yobject_to_ydict(new_value), str, errp);
            g_string_truncate(str, save_len);
            if (!ok) {
                return false;
            }
        } else if (YList *old_list = yobject_to_ylist(old_value)) {
            /* Copy first: the two lists may be one and the same. */
            YList *add = yobject_to_ylist(keyval_copy(new_value));
            YObject *elem;
            while ((elem = ylist_pop(add))) {
                ylist_append_obj(old_list, elem);
            }
            ylist_unref(add);
        } else {
            assert(yobject_type(old_value) == YTYPE_YSTRING);
            ydict_put_obj(dest, key, yobject_ref(new_value));
        }
    }
    return true;
}

bool keyval_merge(YDict *dest, const YDict *merged, Error **errp)
{
    GString *str = g_string_new(nullptr);
    bool ok = keyval_do_merge(dest, merged, str, errp);
    g_string_free(str, true);
    return ok;
}

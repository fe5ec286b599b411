/*
 * Flat dictionary helpers.
 */
#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <glib.h>

#include "util/cutils.h"
#include "util/error.h"
#include "yobject/block-ydict.h"

static void ydict_flatten_ylist(YList *ylist, YDict *target, const char *prefix);

// Adds the leaves of ydict to target under dotted keys. A null prefix marks the top level, where
// ydict and target are the same dictionary: {'a': {'b': 1}} gains 'a.b' and then loses 'a'.
// Entries added during the walk are already flat, so visiting one changes nothing.
static void ydict_flatten_ydict(YDict *ydict, YDict *target, const char *prefix)
{
    const YDictEntry *entry = ydict_first(ydict);
    while (entry) {
        const YDictEntry *next = ydict_next(ydict, entry);
        YObject *value = ydict_entry_value(entry);
        const char *key = ydict_entry_key(entry);
        char *new_key = prefix ? g_strdup_printf("%s.%s", prefix, key) : nullptr;
        bool delete_it = false;

        YDict *dict_val = yobject_to_ydict(value);
        YList *list_val = yobject_to_ylist(value);
        // Empty dictionaries and lists are kept as leaf values; expanding them would yield no keys
        // and lose them.
        if (dict_val && ydict_size(dict_val)) {
            ydict_flatten_ydict(dict_val, target, new_key ? new_key : key);
            delete_it = true;
        } else if (list_val && !ylist_empty(list_val)) {
            ydict_flatten_ylist(list_val, target, new_key ? new_key : key);
            delete_it = true;
        } else if (prefix) {
            ydict_put_obj(target, new_key, yobject_ref(value));
        }
        g_free(new_key);
        /* Only the top level deletes: deeper dictionaries go with their parent. */
        if (delete_it && !prefix) {
            ydict_del(ydict, key);
        }
        entry = next;
    }
}

// The element's position becomes a key part: 'c': ['x', {}] gives 'c.0' and 'c.1'. The list itself
// is not changed here; it goes when the top level deletes the entry that holds it.
static void ydict_flatten_ylist(YList *ylist, YDict *target, const char *prefix)
{
    int i = 0;
    for (const YListEntry *e = ylist_first(ylist); e; e = ylist_next(e), i++) {
        YObject *value = ylist_entry_obj(e);
        char *new_key = g_strdup_printf("%s.%i", prefix, i);
        YDict *dict_val = yobject_to_ydict(value);
        YList *list_val = yobject_to_ylist(value);
        if (dict_val && ydict_size(dict_val)) {
            ydict_flatten_ydict(dict_val, target, new_key);
        } else if (list_val && !ylist_empty(list_val)) {
            ydict_flatten_ylist(list_val, target, new_key);
        } else {
            ydict_put_obj(target, new_key, yobject_ref(value));
        }
        g_free(new_key);
    }
}

void ydict_flatten(YDict *ydict)
{
    ydict_flatten_ydict(ydict, ydict, nullptr);
}

// Moves the entries whose keys begin with start into a new dictionary, with start cut off: 'p.x'
// under 'p.' becomes 'x'. With a null dst they are just deleted. The match is on plain characters,
// so 'p' without the dot would also take 'port'.
void ydict_extract_subydict(YDict *src, YDict **dst, const char *start)
{
    size_t len = strlen(start);
    if (dst) {
        *dst = ydict_new();
    }
    const YDictEntry *entry = ydict_first(src);
    while (entry) {
        const YDictEntry *next = ydict_next(src, entry);
        const char *key = ydict_entry_key(entry);
        if (strncmp(key, start, len) == 0) {
            if (dst) {
                ydict_put_obj(*dst, key + len, yobject_ref(ydict_entry_value(entry)));
            }
            ydict_del(src, key);
        }
        entry = next;
    }
}

int ydict_count_prefixed_entries(const YDict *src, const char *start)
{
    size_t len = strlen(start);
    // Wider than int, so it can pass INT_MAX and be reported as -ERANGE instead of overflowing.
    int64_t count = 0;
    for (const YDictEntry *e = ydict_first(src); e; e = ydict_next(src, e)) {
        if (strncmp(ydict_entry_key(e), start, len) == 0) {
            if (++count > INT_MAX) {
                return -ERANGE;
            }
        }
    }
    return (int)count;
}

// Moves elements 0, 1 and so on from src into a new list. An element is a plain key '0' or a group
// of keys under '0.', which becomes a dictionary. The first gap ends the split: '0', '1.a', '1.b',
// '3' gives two elements and leaves '3' in src.
void ydict_array_split(YDict *src, YList **dst)
{
    *dst = ylist_new();
    for (unsigned i = 0; i < UINT_MAX; i++) {
        char indexstr[32], prefix[32];
        snprintf(indexstr, sizeof(indexstr), "%u", i);
        snprintf(prefix, sizeof(prefix), "%u.", i);
        YObject *subyobj = ydict_get(src, indexstr);
        bool is_subydict = ydict_count_prefixed_entries(src, prefix) > 0;
        // Equal when the index is absent in both forms or present in both; either way the split
        // ends and such entries stay in src.
        if (!subyobj == !is_subydict) {
            break;
        }
        if (is_subydict) {
            YDict *sub;
            ydict_extract_subydict(src, &sub, prefix);
            assert(ydict_size(sub) > 0);
            ylist_append_obj(*dst, YOBJECT(sub));
        } else {
            ylist_append_obj(*dst, yobject_ref(subyobj));
            ydict_del(src, indexstr);
        }
    }
}

// Counts the list elements under subydict, and returns -EINVAL if other keys share that prefix.
// For 'd.0.x', 'd.1' and 'e' with 'd.', the elements cover 2 entries and 'e' 1; the total of 3
// equals the size, so the result is 2.
int ydict_array_entries(YDict *src, const char *subydict)
{
    size_t len = strlen(subydict);
    assert(!len || subydict[len - 1] == '.');
    unsigned entries = 0;
    int64_t total = 0;

    for (unsigned i = 0; i < INT_MAX; i++) {
        char *prefix = g_strdup_printf("%s%u.", subydict, i);
        int count = ydict_count_prefixed_entries(src, prefix);
        g_free(prefix);
        if (count < 0) {
            return count;
        }
        char *key = g_strdup_printf("%s%u", subydict, i);
        bool plain = ydict_haskey(src, key);
        g_free(key);
        if (count > 0 && plain) {
            return -EINVAL;
        }
        if (!count && !plain) {
            break;
        }
        // total counts dictionary entries, not elements: a group of three keys adds 3 here but 1
        // to entries.
        total += plain ? 1 : count;
        entries++;
    }
    for (const YDictEntry *e = ydict_first(src); e; e = ydict_next(src, e)) {
        if (strncmp(ydict_entry_key(e), subydict, len) != 0) {
            total++;
        }
    }
    if (total != (int64_t)ydict_size(src)) {
        return -EINVAL;
    }
    return (int)entries;
}

// Moves entries from src to dest. Without overwrite, keys that dest already has stay behind in
// src; with it, src ends up empty.
void ydict_join(YDict *dest, YDict *src, bool overwrite)
{
    const YDictEntry *entry = ydict_first(src);
    while (entry) {
        const YDictEntry *next = ydict_next(src, entry);
        const char *key = ydict_entry_key(entry);
        if (overwrite || !ydict_haskey(dest, key)) {
            ydict_put_obj(dest, key, yobject_ref(ydict_entry_value(entry)));
            ydict_del(src, key);
        }
        entry = next;
    }
}

// Applies the table in order up to the row with a null from. Finding both names is an error, and
// renames done before it stay in effect.
bool ydict_rename_keys(YDict *ydict, const YDictRenames *renames, Error **errp)
{
    for (; renames->from; renames++) {
        if (ydict_haskey(ydict, renames->from)) {
            if (ydict_haskey(ydict, renames->to)) {
                error_setg(errp, "'%s' and its alias '%s' can't be used at the same time",
                           renames->to, renames->from);
                return false;
            }
            // Hold the value before deleting its entry; the put then takes over this reference.
            YObject *value = yobject_ref(ydict_get(ydict, renames->from));
            ydict_del(ydict, renames->from);
            ydict_put_obj(ydict, renames->to, value);
        }
    }
    return true;
}

// The value is shared by reference and src keeps its entry; a key that src lacks is ignored.
void ydict_copy_default(YDict *dst, YDict *src, const char *key)
{
    if (!ydict_haskey(dst, key)) {
        YObject *value = ydict_get(src, key);
        if (value) {
            ydict_put_obj(dst, key, yobject_ref(value));
        }
    }
}

void ydict_set_default_str(YDict *dst, const char *key, const char *val)
{
    if (!ydict_haskey(dst, key)) {
        ydict_put_str(dst, key, val);
    }
}

/*
 * Splits a flat key at its first single dot; a doubled dot before it
 * stands for a literal dot. Returns the prefix (unescaped, new string) and
 * sets *suffix to the rest, or null when there is no single dot.
 */
static char *ydict_split_flat_key(const char *key, const char **suffix)
{
    GString *prefix = g_string_new(nullptr);
    const char *p = key;
    *suffix = nullptr;
    while (*p) {
        if (*p == '.') {
            // 'a..b.c' gives prefix 'a.b' and suffix 'c'. Only the prefix is unescaped; the suffix
            // keeps its doubled dots for the next split.
            if (p[1] == '.') {
                g_string_append_c(prefix, '.');
                p += 2;
                continue;
            }
            *suffix = p + 1;
            break;
        }
        g_string_append_c(prefix, *p++);
    }
    return g_string_free(prefix, false);
}

/* Whether the keys are list indices; -1 with an error when they are mixed. */
static int ydict_is_list(YDict *maybe_list, int64_t *max_index, Error **errp)
{
    // -1 means no key seen yet; the first key decides what the others must match.
    int is_list = -1;
    *max_index = -1;
    for (const YDictEntry *e = ydict_first(maybe_list); e; e = ydict_next(maybe_list, e)) {
        int64_t val;
        int is_index = yavo_strtoi64(ydict_entry_key(e), nullptr, 10, &val) == 0;
        if (is_list == -1) {
            is_list = is_index;
        }
        if (is_list != is_index) {
            error_setg(errp, "Cannot mix list and non-list keys");
            return -1;
        }
        if (is_index && val > *max_index) {
            *max_index = val;
        }
    }
    if (is_list == -1) {
        assert(!ydict_size(maybe_list));
        is_list = 0;
    }
    // Indices counted from 0 end at size - 1: '0' and '2' have largest index 2, and 2 + 1 differs
    // from 2 entries. '00' and '1' pass this test and are caught by the lookup in ydict_crumple.
    if (is_list && *max_index + 1 != (int64_t)ydict_size(maybe_list)) {
        error_setg(errp, "List indices are not contiguous, saw %zd elements but %zd largest index",
                   (ssize_t)ydict_size(maybe_list), (ssize_t)*max_index);
        return -1;
    }
    return is_list;
}

// Rebuilds nesting in three steps: group entries by their first key part, crumple each group
// recursively, then make a list if the keys are indices. {'a.b': 1, 'a.c': 2} is grouped as 'a'
// holding 'b' and 'c'. The caller owns the result, which is null with errp set on failure.
YObject *ydict_crumple(const YDict *src, Error **errp)
{
    YDict *two_level = ydict_new();
    YDict *multi_level = nullptr;
    YObject *dst = nullptr;
    int64_t max_index;

    for (const YDictEntry *e = ydict_first(src); e; e = ydict_next(src, e)) {
        YObject *value = ydict_entry_value(e);
        YDict *dv = yobject_to_ydict(value);
        YList *lv = yobject_to_ylist(value);
        if ((dv && ydict_size(dv)) || (lv && !ylist_empty(lv))) {
            error_setg(errp, "Value %s is not flat", ydict_entry_key(e));
            goto error;
        }
        const char *suffix;
        char *prefix = ydict_split_flat_key(ydict_entry_key(e), &suffix);
        YObject *child = ydict_get(two_level, prefix);
        YDict *child_dict = nullptr;
        if (child) {
            child_dict = yobject_to_ydict(child);
            // Catches both orders: 'a' before 'a.b' finds a child that is no dictionary, and 'a.b'
            // before 'a' arrives without a suffix.
            if (!child_dict || !suffix) {
                error_setg(errp, "Cannot mix scalar and non-scalar keys");
                g_free(prefix);
                goto error;
            }
        } else if (!suffix) {
            ydict_put_obj(two_level, prefix, yobject_ref(value));
            g_free(prefix);
            continue;
        } else {
            child_dict = ydict_new();
            ydict_put_obj(two_level, prefix, YOBJECT(child_dict));
        }
        ydict_put_obj(child_dict, suffix, yobject_ref(value));
        g_free(prefix);
    }

    multi_level = ydict_new();
    for (const YDictEntry *e = ydict_first(two_level); e; e = ydict_next(two_level, e)) {
        YDict *dv = yobject_to_ydict(ydict_entry_value(e));
        if (dv && ydict_size(dv)) {
            // The group's keys have lost their first part, so the recursion ends when no dots are
            // left to split on.
            YObject *child = ydict_crumple(dv, errp);
            if (!child) {
                goto error;
            }
            ydict_put_obj(multi_level, ydict_entry_key(e), child);
        } else {
            ydict_put_obj(multi_level, ydict_entry_key(e), yobject_ref(ydict_entry_value(e)));
        }
    }
    ydict_unref(two_level);
    // Cleared so that the error path does not release it again.
    two_level = nullptr;

    {
        // The enclosing block keeps is_list local, because C++ does not let the earlier goto error
        // jumps pass its initialisation.
        int is_list = ydict_is_list(multi_level, &max_index, errp);
        if (is_list < 0) {
            goto error;
        }
        if (is_list) {
            YList *list = ylist_new();
            dst = YOBJECT(list);
            // Looking up each index by its decimal text gives numeric order, whatever order the
            // dictionary iterates in. A key such as '00' counts as an index but is not found here,
            // which gives the missing index error.
            for (size_t i = 0; i < ydict_size(multi_level); i++) {
                char *key = g_strdup_printf("%zu", i);
                YObject *child = ydict_get(multi_level, key);
                g_free(key);
                if (!child) {
                    error_setg(errp, "Missing list index %zu", i);
                    goto error;
                }
                ylist_append_obj(list, yobject_ref(child));
            }
            ydict_unref(multi_level);
        } else {
            dst = YOBJECT(multi_level);
        }
    }
    return dst;

// dst is set here only when a list was being filled. That list holds its own references to the
// children, so it and multi_level are released separately.
error:
    ydict_unref(two_level);
    ydict_unref(multi_level);
    yobject_unref(dst);
    return nullptr;
}

/*
 * Option groups: parsing option text into option sets, typed reading with
 * defaults, conversion to and from dictionaries, printing, the registry of
 * groups and configuration files.
 */
#include <assert.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "util/cutils.h"
#include "util/option.h"
#include "yapi/visitor.h"
#include "yobject/block-ydict.h"
#include "yobject/yobject.h"

// Turns text such as "a=1,b=on" into sets of options, then reads, prints and converts them. A
// YavoOptsList carries a group's descriptors and the sets made from it, and a YavoOpts keeps its
// options in the order given, with the last duplicate winning on lookup. Text from parsing,
// dictionaries or yavo_opt_set is appended, checked against the descriptors and removed again if
// it fails. A group without descriptors accepts any name and keeps plain text. The process-wide
// registries here end with a null entry and serve group lookup and configuration files.
YavoOptsList *vm_config_groups[48];
YavoOptsList *drive_config_groups[5];

// An empty descriptor table means free-form: any name is allowed, and options stay untyped until
// yavo_opts_validate gives them descriptors.
static bool opts_accepts_any(const YavoOptsList *list)
{
    return list->desc[0].name == nullptr;
}

// The table ends at the first null name, so each descriptor array needs that terminator.
static const YavoOptDesc *find_desc_by_name(const YavoOptDesc *desc, const char *name)
{
    for (int i = 0; desc[i].name; i++) {
        if (strcmp(desc[i].name, name) == 0) {
            return &desc[i];
        }
    }
    return nullptr;
}

// Returns null both for an unknown name and for a known one without a default; callers cannot tell
// the two apart.
static const char *find_default_by_name(YavoOpts *opts, const char *name)
{
    const YavoOptDesc *desc = find_desc_by_name(opts->list->desc, name);
    return desc ? desc->def_value_str : nullptr;
}

static const char *opt_type_name(YavoOptType type)
{
    switch (type) {
    case YAVO_OPT_STRING:
        return "str";
    case YAVO_OPT_BOOL:
        return "bool (on/off)";
    case YAVO_OPT_NUMBER:
        return "num";
    case YAVO_OPT_SIZE:
        return "size";
    }
    // Reached only for a value outside the enum. Having no default branch lets the compiler warn
    // when a new type is not handled.
    abort();
}

/* Value parsers */

static bool parse_option_number(const char *name, const char *value, uint64_t *ret,
                                Error **errp)
{
    uint64_t number;
    int err = yavo_strtou64(value, nullptr, 0, &number);
    // Overflow gets its own message. The result is stored only after both checks, so on failure
    // the caller's variable keeps its value.
    if (err == -ERANGE) {
        error_setg(errp, "Value '%s' is too large for parameter '%s'", value, name);
        return false;
    }
    if (err) {
        error_setg(errp, "Parameter '%s' expects %s", name, "a number");
        return false;
    }
    *ret = number;
    return true;
}

// Follows the same contract as parse_option_number: true with the result stored, or false with an
// error set and the result untouched.
bool parse_option_size(const char *name, const char *value, uint64_t *ret,
                              Error **errp)
{
    uint64_t size;
    int err = yavo_strtosz(value, nullptr, &size);
    if (err == -ERANGE) {
        error_setg(errp, "Value '%s' is out of range for parameter '%s'", value, name);
        return false;
    }
    if (err) {
        error_setg(errp, "Parameter '%s' expects %s", name,
                   "a non-negative number below 2^64");
        // The hint is attached to an error that already exists, so this has to come after
        // error_setg.
        error_append_hint(errp, "Optional suffix k, M, G, T, P or E means kilo-, mega-, giga-, tera-, peta-\n"
                                "and exabytes, respectively.\n");
        return false;
    }
    *ret = size;
    return true;
}

// Fills the member of value that fits the descriptor's type. Untyped and string options need no
// conversion and succeed as they are.
static bool yavo_opt_parse(YavoOpt *opt, Error **errp)
{
    if (!opt->desc) {
        return true;
    }
    switch (opt->desc->type) {
    case YAVO_OPT_STRING:
        return true;
    case YAVO_OPT_BOOL:
        return yapi_bool_parse(opt->name, opt->str, &opt->value.boolean, errp);
    case YAVO_OPT_NUMBER:
        return parse_option_number(opt->name, opt->str, &opt->value.uint, errp);
    case YAVO_OPT_SIZE:
        return parse_option_size(opt->name, opt->str, &opt->value.uint, errp);
    }
    abort();
}

/* Options of a set */

static YavoOpt *opt_append(YavoOpts *opts, char *name, char *value)
{
    // Takes ownership of name and value, which yavo_opt_del later frees. Both must therefore be
    // heap strings that nobody else frees.
    YavoOpt *opt = g_new0(YavoOpt, 1);
    opt->name = name;
    opt->str = value;
    opt->opts = opts;
    opt->next = nullptr;
    // pprev is the address of the pointer that leads to this option: &opts->head for the first
    // one, the previous option's &next for the others.
    opt->pprev = opts->tail;
    *opts->tail = opt;
    opts->tail = &opt->next;
    return opt;
}

static void yavo_opt_del(YavoOpt *opt)
{
    YavoOpts *opts = opt->opts;
    *opt->pprev = opt->next;
    if (opt->next) {
        opt->next->pprev = opt->pprev;
    } else {
        // When the last option goes, the tail has to move back to the slot before it, or the next
        // append would write into freed memory.
        opts->tail = opt->pprev;
    }
    g_free(opt->name);
    g_free(opt->str);
    g_free(opt);
}

static void yavo_opt_del_all(YavoOpts *opts, const char *name)
{
    YavoOpt *opt = opts->head;
    while (opt) {
        // The next pointer is read first because deletion frees the option.
        YavoOpt *next = opt->next;
        if (strcmp(opt->name, name) == 0) {
            yavo_opt_del(opt);
        }
        opt = next;
    }
}

// The scan does not stop at the first match, so the last duplicate wins: "a=1,a=2" yields the
// option with 2.
YavoOpt *yavo_opt_find(YavoOpts *opts, const char *name)
{
    YavoOpt *found = nullptr;
    for (YavoOpt *opt = opts->head; opt; opt = opt->next) {
        if (strcmp(opt->name, name) == 0) {
            found = opt;
        }
    }
    return found;
}

// Looks at the set first and then at the descriptor's default. The string is borrowed from one of
// them, so callers must not free it, and it is gone once the option is deleted.
const char *yavo_opt_get(YavoOpts *opts, const char *name)
{
    if (!opts) {
        return nullptr;
    }
    YavoOpt *opt = yavo_opt_find(opts, name);
    return opt ? opt->str : find_default_by_name(opts, name);
}

// A null name makes the iterator visit all options instead of those with one name.
void yavo_opt_iter_init(YavoOptsIter *iter, YavoOpts *opts, const char *name)
{
    iter->opts = opts;
    iter->opt = opts->head;
    iter->name = name;
}

const char *yavo_opt_iter_next(YavoOptsIter *iter)
{
    YavoOpt *opt = iter->opt;
    while (opt && iter->name && strcmp(opt->name, iter->name) != 0) {
        opt = opt->next;
    }
    if (!opt) {
        iter->opt = nullptr;
        return nullptr;
    }
    // The cursor moves on before the text is returned, so the next call resumes after this option.
    // Unlike yavo_opt_get, this shows each duplicate in order and no default.
    iter->opt = opt->next;
    return opt->str;
}

char *yavo_opt_get_del(YavoOpts *opts, const char *name)
{
    if (!opts) {
        return nullptr;
    }
    YavoOpt *opt = yavo_opt_find(opts, name);
    if (!opt) {
        // The caller owns the result on both paths, so the default is copied. g_strdup passes null
        // through when there is none.
        return g_strdup(find_default_by_name(opts, name));
    }
    char *str = opt->str;
    // Detaches the text before the options are deleted; otherwise yavo_opt_del would free the
    // string about to be returned.
    opt->str = nullptr;
    yavo_opt_del_all(opts, name);
    return str;
}

// Only names are compared, so "help=off" counts as a request for help too.
bool yavo_opt_has_help_opt(YavoOpts *opts)
{
    for (YavoOpt *opt = opts->head; opt; opt = opt->next) {
        if (!strcmp(opt->name, "help") || !strcmp(opt->name, "?")) {
            return true;
        }
    }
    return false;
}

static bool yavo_opt_get_bool_helper(YavoOpts *opts, const char *name, bool defval, bool del)
{
    if (!opts) {
        return defval;
    }
    YavoOpt *opt = yavo_opt_find(opts, name);
    if (!opt) {
        const YavoOptDesc *desc = find_desc_by_name(opts->list->desc, name);
        // A default in the descriptor takes precedence over defval, which serves only when the
        // descriptor has none.
        if (desc && desc->def_value_str) {
            bool ret = defval;
            // A default that does not parse is an error in the program's own table, so it aborts
            // instead of being reported to the caller.
            yapi_bool_parse(name, desc->def_value_str, &ret, &error_abort);
            return ret;
        }
        return defval;
    }
    // Typed reading needs a matching descriptor. An option in a free-form set has none until
    // yavo_opts_validate has run.
    assert(opt->desc && opt->desc->type == YAVO_OPT_BOOL);
    // The value is copied out first because the deletion below frees the option.
    bool ret = opt->value.boolean;
    if (del) {
        yavo_opt_del_all(opts, name);
    }
    return ret;
}

// Numbers and sizes share value.uint, so one helper serves both; type picks the parser for the
// default and is checked against the descriptor.
static uint64_t yavo_opt_get_uint_helper(YavoOpts *opts, const char *name, uint64_t defval,
                                         YavoOptType type, bool del)
{
    if (!opts) {
        return defval;
    }
    YavoOpt *opt = yavo_opt_find(opts, name);
    if (!opt) {
        const YavoOptDesc *desc = find_desc_by_name(opts->list->desc, name);
        if (desc && desc->def_value_str) {
            uint64_t ret = defval;
            if (type == YAVO_OPT_NUMBER) {
                parse_option_number(name, desc->def_value_str, &ret, &error_abort);
            } else {
                parse_option_size(name, desc->def_value_str, &ret, &error_abort);
            }
            return ret;
        }
        return defval;
    }
    assert(opt->desc && opt->desc->type == type);
    // Read before deletion, as in the bool helper.
    uint64_t ret = opt->value.uint;
    if (del) {
        yavo_opt_del_all(opts, name);
    }
    return ret;
}

bool yavo_opt_get_bool(YavoOpts *opts, const char *name, bool defval)
{
    return yavo_opt_get_bool_helper(opts, name, defval, false);
}

uint64_t yavo_opt_get_number(YavoOpts *opts, const char *name, uint64_t defval)
{
    return yavo_opt_get_uint_helper(opts, name, defval, YAVO_OPT_NUMBER, false);
}

uint64_t yavo_opt_get_size(YavoOpts *opts, const char *name, uint64_t defval)
{
    return yavo_opt_get_uint_helper(opts, name, defval, YAVO_OPT_SIZE, false);
}

// The _del variants remove all duplicates of the name after reading, so a later read falls back to
// the default.
bool yavo_opt_get_bool_del(YavoOpts *opts, const char *name, bool defval)
{
    return yavo_opt_get_bool_helper(opts, name, defval, true);
}

uint64_t yavo_opt_get_number_del(YavoOpts *opts, const char *name, uint64_t defval)
{
    return yavo_opt_get_uint_helper(opts, name, defval, YAVO_OPT_NUMBER, true);
}

uint64_t yavo_opt_get_size_del(YavoOpts *opts, const char *name, uint64_t defval)
{
    return yavo_opt_get_uint_helper(opts, name, defval, YAVO_OPT_SIZE, true);
}

// The names array ends with a null pointer. Because yavo_opt_get is used, an option left unset but
// with a descriptor default counts as present.
bool yavo_opt_has_any(YavoOpts *opts, const char *const *names)
{
    for (; *names; names++) {
        if (yavo_opt_get(opts, *names)) {
            return true;
        }
    }
    return false;
}

int yavo_opt_foreach(YavoOpts *opts, yavo_opt_loopfunc func, void *opaque, Error **errp)
{
    for (YavoOpt *opt = opts->head; opt; opt = opt->next) {
        // The loop reads opt->next after this call, so the callback must not delete the option it
        // is given.
        int rc = func(opaque, opt->name, opt->str, errp);
        if (rc) {
            return rc;
        }
        // A callback that returns 0 must not have set an error; a failure has to be signalled by a
        // nonzero result.
        assert(!errp || !*errp);
    }
    return 0;
}

static bool opt_validate(YavoOpt *opt, Error **errp)
{
    const YavoOptsList *list = opt->opts->list;
    const YavoOptDesc *desc = find_desc_by_name(list->desc, opt->name);
    // An unknown name is an error only if the group has descriptors. In a free-form group desc
    // stays null and the parse below succeeds at once.
    if (!desc && !opts_accepts_any(list)) {
        error_setg(errp, "Invalid parameter '%s'", opt->name);
        return false;
    }
    opt->desc = desc;
    return yavo_opt_parse(opt, errp);
}

bool yavo_opt_set(YavoOpts *opts, const char *name, const char *value, Error **errp)
{
    YavoOpt *opt = opt_append(opts, g_strdup(name), g_strdup(value));
    if (!opt_validate(opt, errp)) {
        // The failed option is unlinked again, so an earlier option of the same name is once more
        // the one that lookups find.
        yavo_opt_del(opt);
        return false;
    }
    return true;
}

static YavoOpt *opt_set_described(YavoOpts *opts, const char *name, const char *text,
                                  Error **errp)
{
    // The name is checked before anything is appended, so a failure leaves nothing to undo. The
    // caller fills in the typed value itself, without parsing the text.
    const YavoOptDesc *desc = find_desc_by_name(opts->list->desc, name);
    if (!desc && !opts_accepts_any(opts->list)) {
        error_setg(errp, "Invalid parameter '%s'", name);
        return nullptr;
    }
    YavoOpt *opt = opt_append(opts, g_strdup(name), g_strdup(text));
    opt->desc = desc;
    return opt;
}

bool yavo_opt_set_bool(YavoOpts *opts, const char *name, bool val, Error **errp)
{
    YavoOpt *opt = opt_set_described(opts, name, val ? "on" : "off", errp);
    if (!opt) {
        return false;
    }
    // Text and typed value must agree: yavo_opt_get returns the text while yavo_opt_get_bool
    // returns this field.
    opt->value.boolean = val;
    return true;
}

bool yavo_opt_set_number(YavoOpts *opts, const char *name, int64_t val, Error **errp)
{
    char text[32];
    snprintf(text, sizeof(text), "%" PRId64, val);
    YavoOpt *opt = opt_set_described(opts, name, text, errp);
    if (!opt) {
        return false;
    }
    // A negative number is kept modulo 2^64, so -1 becomes the largest uint64_t. yavo_opts_print
    // casts back and shows -1 again.
    opt->value.uint = (uint64_t)val;
    return true;
}

// Allowed on free-form groups only. It removes just the last option of that name, so an earlier
// duplicate becomes visible; -1 means there was none.
int yavo_opt_unset(YavoOpts *opts, const char *name)
{
    assert(opts_accepts_any(opts->list) && "opts_accepts_any(opts->list)");
    YavoOpt *opt = yavo_opt_find(opts, name);
    if (!opt) {
        return -1;
    }
    yavo_opt_del(opt);
    return 0;
}

/* Sets */

YavoOpts *yavo_opts_find(YavoOptsList *list, const char *id)
{
    for (YavoOpts *opts = list->head.first; opts; opts = opts->next) {
        // A null id matches only a set without an id, never a named one.
        if (!opts->id && !id) {
            return opts;
        }
        if (opts->id && id && !strcmp(opts->id, id)) {
            return opts;
        }
    }
    return nullptr;
}

static void opts_list_init(YavoOptsList *list)
{
    // A null last pointer marks a zero-filled list that has not been used yet. An initialised list
    // is left alone, so calling this repeatedly does no harm.
    if (!list->head.last) {
        list->head.first = nullptr;
        list->head.last = &list->head.first;
    }
}

YavoOpts *yavo_opts_create(YavoOptsList *list, const char *id, int fail_if_exists,
                           Error **errp)
{
    opts_list_init(list);
    if (list->merge_lists) {
        if (id) {
            error_setg(errp, "Invalid parameter '%s'", "id");
            return nullptr;
        }
        // A merging group keeps one unnamed set. Later calls return that same set, so options from
        // several command-line uses collect in it.
        YavoOpts *opts = yavo_opts_find(list, nullptr);
        if (opts) {
            return opts;
        }
    } else if (id) {
        // Sets with an id are always unique in their group, so callers must ask for that
        // explicitly.
        assert(fail_if_exists);
        if (!id_wellformed(id)) {
            error_setg(errp, "Parameter '%s' expects %s", "id", "an identifier");
            error_append_hint(errp, "Identifiers consist of letters, digits, "
                                    "'-', '.', '_', starting with a letter.\n");
            return nullptr;
        }
        if (yavo_opts_find(list, id)) {
            error_setg(errp, "Duplicate ID '%s' for %s", id, list->name);
            return nullptr;
        }
    }
    // Unnamed sets are not checked for duplicates in a group that does not merge, so each call
    // here adds another.
    YavoOpts *opts = g_new0(YavoOpts, 1);
    opts->id = g_strdup(id);
    opts->list = list;
    // Remembers where the set was defined, so that yavo_opts_foreach can make later messages point
    // there.
    loc_save(&opts->loc);
    opts->head = nullptr;
    opts->tail = &opts->head;
    opts->next = nullptr;
    opts->pprev = list->head.last;
    *list->head.last = opts;
    list->head.last = &opts->next;
    return opts;
}

void yavo_opts_del(YavoOpts *opts)
{
    if (!opts) {
        return;
    }
    // Each deletion moves opts->head to the next option, so the loop ends with an empty set.
    while (opts->head) {
        yavo_opt_del(opts->head);
    }
    YavoOptsList *list = opts->list;
    *opts->pprev = opts->next;
    if (opts->next) {
        opts->next->pprev = opts->pprev;
    } else {
        // As for options, removing the last set moves the list's tail back to a slot that still
        // exists.
        list->head.last = opts->pprev;
    }
    g_free(opts->id);
    g_free(opts);
}

void yavo_opts_reset(YavoOptsList *list)
{
    opts_list_init(list);
    while (list->head.first) {
        yavo_opts_del(list->head.first);
    }
}

void yavo_opts_loc_restore(YavoOpts *opts)
{
    loc_restore(&opts->loc);
}

const char *yavo_opts_id(YavoOpts *opts)
{
    return opts->id;
}

// Takes ownership of the new id, which yavo_opts_del frees, so it has to be a heap string.
void yavo_opts_set_id(YavoOpts *opts, char *id)
{
    g_free(opts->id);
    opts->id = id;
}

int yavo_opts_foreach(YavoOptsList *list, yavo_opts_loopfunc func, void *opaque, Error **errp)
{
    Location loc;
    int rc = 0;

    opts_list_init(list);
    // Pushes a location entry that is overwritten for each set. The pop after the loop, reached on
    // early exit too, gives the caller its own location back.
    loc_push_none(&loc);
    YavoOpts *opts = list->head.first;
    while (opts) {
        // Saved before the callback runs, so the callback may delete the set it receives.
        YavoOpts *next = opts->next;
        loc_restore(&opts->loc);
        rc = func(opaque, opts, errp);
        if (rc) {
            break;
        }
        assert(!errp || !*errp);
        opts = next;
    }
    loc_pop(&loc);
    return rc;
}

bool yavo_opts_validate(YavoOpts *opts, const YavoOptDesc *desc, Error **errp)
{
    // Gives types to a set that was collected as plain text, using descriptors chosen later by the
    // caller.
    assert(opts_accepts_any(opts->list));
    for (YavoOpt *opt = opts->head; opt; opt = opt->next) {
        opt->desc = find_desc_by_name(desc, opt->name);
        if (!opt->desc) {
            error_setg(errp, "Invalid parameter '%s'", opt->name);
            return false;
        }
        // Stops at the first bad value; options before it already have their descriptors and typed
        // values.
        if (!yavo_opt_parse(opt, errp)) {
            return false;
        }
    }
    return true;
}

/* Parsing */

/* Copies a value up to the next single comma; ",," stands for one comma. */
const char *get_opt_value(const char *p, char **value)
{
    // For "a,,b,c" the value is "a,b" and the returned pointer stands at ",c". The separator is
    // left for the caller, who also owns the value.
    GString *s = g_string_new(nullptr);
    for (;;) {
        if (!*p) {
            break;
        }
        if (*p == ',') {
            if (p[1] != ',') {
                break;
            }
            // Skips the first comma of a pair so that the append below copies only the second.
            p++;
        }
        g_string_append_c(s, *p++);
    }
    *value = g_string_free(s, false);
    return p;
}

// Compares by length because s is a slice of the parameter text and is not terminated after n
// characters.
static bool is_help_option_n(const char *s, size_t n)
{
    return (n == 4 && !strncmp(s, "help", 4)) || (n == 1 && s[0] == '?');
}

static const char *get_opt_name_value(const char *params, const char *firstname,
                                      bool warn_on_flag, bool *help_wanted,
                                      char **name, char **value)
{
    size_t len = strcspn(params, "=,");
    const char *p;

    // No '=' comes before the next comma, so this is either the value of the implied first option
    // or a flag.
    if (params[len] != '=') {
        if (firstname) {
            *name = g_strdup(firstname);
            // Reads again from the start of the parameter, because len stops at the first comma
            // even if that is half of a ",," pair.
            p = get_opt_value(params, value);
        } else {
            /* A flag: "name" means on, "noname" off. */
            const char *prefix = "";
            p = params + len;
            // So "nodelay" becomes the name "delay" with the value "off".
            if (len >= 2 && !strncmp(params, "no", 2)) {
                *name = g_strndup(params + 2, len - 2);
                *value = g_strdup("off");
                prefix = "no";
            } else {
                *name = g_strndup(params, len);
                *value = g_strdup("on");
            }
            // Help is recognised only for a bare "help" or "?" without a "no" prefix, and no
            // deprecation warning is given for it.
            if (!*prefix && help_wanted && is_help_option_n(params, len)) {
                *help_wanted = true;
            } else if (warn_on_flag) {
                warn_report("short-form boolean option '%s%s' deprecated", prefix, *name);
                // The option's full name is "nodelay", so the advice is turned round: the flag
                // "nodelay" leads to nodelay=on, and "delay" to nodelay=off.
                if (!strcmp(*name, "delay")) {
                    error_printf("Please use nodelay=%s instead\n", prefix[0] ? "on" : "off");
                } else {
                    error_printf("Please use %s=%s instead\n", *name, *value);
                }
            }
        }
    } else {
        *name = g_strndup(params, len);
        p = get_opt_value(params + len + 1, value);
    }
    assert(!*p || *p == ',');
    // The separator is consumed here, so callers can loop until they meet the terminating NUL.
    if (*p == ',') {
        p++;
    }
    return p;
}

static bool opts_do_parse(YavoOpts *opts, const char *params, const char *firstname,
                          bool warn_on_flag, bool *help_wanted, Error **errp)
{
    // Empty text adds nothing and counts as success.
    for (const char *p = params; *p;) {
        char *option, *value;
        p = get_opt_name_value(p, firstname, warn_on_flag, help_wanted, &option, &value);
        // Returns false without setting an error; the caller tells help from failure by the flag.
        if (help_wanted && *help_wanted) {
            g_free(option);
            g_free(value);
            return false;
        }
        // The implied name applies to the first parameter only. With the implied name "file",
        // "x,y" gives file=x and then the flag y.
        firstname = nullptr;
        // The id belongs to the set and was dealt with when the set was created, so it is not
        // stored as an option.
        if (!strcmp(option, "id")) {
            g_free(option);
            g_free(value);
            continue;
        }
        // From here on the set owns both strings, and yavo_opt_del frees them if validation fails.
        YavoOpt *opt = opt_append(opts, option, value);
        if (!opt_validate(opt, errp)) {
            yavo_opt_del(opt);
            return false;
        }
    }
    return true;
}

static char *opts_parse_id(const char *params)
{
    for (const char *p = params; *p;) {
        char *name, *value;
        // This first pass runs without warnings, so a deprecated flag is reported once, by the
        // pass that stores the options.
        p = get_opt_name_value(p, nullptr, false, nullptr, &name, &value);
        if (!strcmp(name, "id")) {
            g_free(name);
            // The first "id" wins, and the caller must free the returned string.
            return value;
        }
        g_free(name);
        g_free(value);
    }
    return nullptr;
}

bool has_help_option(const char *param)
{
    for (const char *p = param; *p;) {
        char *name, *value;
        bool ret = false;
        // Passing &ret turns help detection on. "a=1,help" is a request for help, but "help=x" is
        // not, since it has a value.
        p = get_opt_name_value(p, nullptr, false, &ret, &name, &value);
        g_free(name);
        g_free(value);
        if (ret) {
            return true;
        }
    }
    return false;
}

bool yavo_opts_do_parse(YavoOpts *opts, const char *params, const char *firstname,
                        Error **errp)
{
    // Adds to an existing set with help detection off, so "help" is treated like another flag. If
    // a parameter fails, the ones before it stay in the set.
    return opts_do_parse(opts, params, firstname, false, nullptr, errp);
}

static YavoOpts *opts_parse(YavoOptsList *list, const char *params, bool permit_abbrev,
                            bool warn_on_flag, bool *help_wanted, Error **errp)
{
    assert((!permit_abbrev || list->implied_opt_name)
           && "!permit_abbrev || list->implied_opt_name");
    const char *firstname = permit_abbrev ? list->implied_opt_name : nullptr;
    // The id has to be found before the other options are parsed, because creating the set checks
    // its form and uniqueness.
    char *id = opts_parse_id(params);
    YavoOpts *opts = yavo_opts_create(list, id, !list->merge_lists, errp);
    g_free(id);
    if (!opts) {
        return nullptr;
    }
    if (!opts_do_parse(opts, params, firstname, warn_on_flag, help_wanted, errp)) {
        yavo_opts_del(opts);
        return nullptr;
    }
    return opts;
}

YavoOpts *yavo_opts_parse(YavoOptsList *list, const char *params, bool permit_abbrev,
                          Error **errp)
{
    return opts_parse(list, params, permit_abbrev, false, nullptr, errp);
}

YavoOpts *yavo_opts_parse_noisily(YavoOptsList *list, const char *params, bool permit_abbrev)
{
    Error *err = nullptr;
    bool help_wanted = false;
    // A free-form group has no descriptors to list, so it gets no help flag and "help" is stored
    // as an ordinary option.
    YavoOpts *opts = opts_parse(list, params, permit_abbrev, true,
                                opts_accepts_any(list) ? nullptr : &help_wanted, &err);
    if (!opts) {
        // A null result has exactly one cause, an error or a help request, and that decides what
        // is printed.
        assert(!!err + !!help_wanted == 1);
        if (help_wanted) {
            yavo_opts_print_help(list, true);
        } else {
            error_report_err(err);
        }
    }
    return opts;
}

/* Conversion */

static bool yavo_opts_from_ydict_entry(YavoOpts *opts, const YDictEntry *entry, Error **errp)
{
    const char *key = ydict_entry_key(entry);
    YObject *obj = ydict_entry_value(entry);
    char *tmp = nullptr;
    const char *value;

    // Skipped because yavo_opts_from_ydict uses the id when it creates the set.
    if (!strcmp(key, "id")) {
        return true;
    }
    switch (yobject_type(obj)) {
    case YTYPE_YSTRING:
        value = ystring_get_str(yobject_to_ystring(obj));
        break;
    case YTYPE_YNUM:
        // The number's text is a temporary heap string. yavo_opt_set makes its own copy, so the
        // string is freed after that call.
        tmp = ynum_to_string(yobject_to_ynum(obj));
        value = tmp;
        break;
    case YTYPE_YBOOL:
        value = ybool_get_bool(yobject_to_ybool(obj)) ? "on" : "off";
        break;
    default:
        // Other types, such as nested dictionaries and lists, have no text form here and are
        // passed over without an error.
        return true;
    }
    bool ok = yavo_opt_set(opts, key, value, errp);
    g_free(tmp);
    return ok;
}

YavoOpts *yavo_opts_from_ydict(YavoOptsList *list, const YDict *ydict, Error **errp)
{
    YavoOpts *opts = yavo_opts_create(list, ydict_get_try_str(ydict, "id"), 1, errp);
    if (!opts) {
        return nullptr;
    }
    for (const YDictEntry *e = ydict_first(ydict); e; e = ydict_next(ydict, e)) {
        if (!yavo_opts_from_ydict_entry(opts, e, errp)) {
            yavo_opts_del(opts);
            return nullptr;
        }
    }
    return opts;
}

bool yavo_opts_absorb_ydict(YavoOpts *opts, YDict *ydict, Error **errp)
{
    const YDictEntry *entry = ydict_first(ydict);
    while (entry) {
        // Fetched before ydict_del removes the current entry.
        const YDictEntry *next = ydict_next(ydict, entry);
        // Keys without a descriptor stay in the dictionary, so the caller can see what was not
        // understood and report it.
        if (opts_accepts_any(opts->list)
            || find_desc_by_name(opts->list->desc, ydict_entry_key(entry))) {
            if (!yavo_opts_from_ydict_entry(opts, entry, errp)) {
                return false;
            }
            ydict_del(ydict, ydict_entry_key(entry));
        }
        entry = next;
    }
    return true;
}

YDict *yavo_opts_to_ydict_filtered(YavoOpts *opts, YDict *ydict, YavoOptsList *list, bool del)
{
    if (!ydict) {
        ydict = ydict_new();
    }
    if (opts->id) {
        ydict_put_str(ydict, "id", opts->id);
    }
    YavoOpt *opt = opts->head;
    while (opt) {
        YavoOpt *next = opt->next;
        // A null list lets all options through, and so does a free-form one; otherwise only names
        // described in list are converted and, with del, removed from the set.
        if (!list || opts_accepts_any(list) || find_desc_by_name(list->desc, opt->name)) {
            ydict_put_str(ydict, opt->name, opt->str);
            if (del) {
                yavo_opt_del(opt);
            }
        }
        opt = next;
    }
    return ydict;
}

YDict *yavo_opts_to_ydict(YavoOpts *opts, YDict *ydict)
{
    return yavo_opts_to_ydict_filtered(opts, ydict, nullptr, false);
}

// A null list counts as empty, which lets yavo_opts_append start from nothing.
static size_t count_opts_list(const YavoOptsList *list)
{
    size_t n = 0;
    if (list) {
        while (list->desc[n].name) {
            n++;
        }
    }
    return n;
}

YavoOptsList *yavo_opts_append(YavoOptsList *dst, YavoOptsList *list)
{
    size_t num_dst = count_opts_list(dst);

    if (!dst) {
        // The memory is zero-filled, so the first descriptor name is null and the new list starts
        // with an empty table.
        dst = g_new0(YavoOptsList, 1);
    }
    /* An empty set list is (re)pointed at its own head. */
    if (!dst->head.first) {
        dst->head.last = &dst->head.first;
    }
    if (list) {
        for (size_t i = 0; list->desc[i].name; i++) {
            // A descriptor already in dst wins over one of the same name from list.
            if (!find_desc_by_name(dst->desc, list->desc[i].name)) {
                // There must be room for the new descriptor and for the null name after it.
                assert(num_dst + 1 < YAVO_OPTS_DESC_MAX);
                // Copies the descriptor but not the strings it points to, so those must live as
                // long as dst does.
                dst->desc[num_dst++] = list->desc[i];
                dst->desc[num_dst].name = nullptr;
            }
        }
    }
    return dst;
}

void yavo_opts_free(YavoOptsList *list)
{
    // Frees the list structure alone; the descriptor strings are shared with the lists they were
    // copied from.
    g_free(list);
}

/* Printing */

static void escaped_print(const char *value)
{
    for (const char *p = value; *p; p++) {
        printf("%c", *p);
        // Doubles each comma, the form that get_opt_value turns back into a single one: "a,b"
        // prints as "a,,b".
        if (*p == ',') {
            printf(",");
        }
    }
}

void yavo_opts_print(YavoOpts *opts, const char *separator)
{
    // The separator stays empty until something has been printed, so none appears in front of the
    // first item.
    const char *sep = "";
    const YavoOptsList *list = opts->list;

    if (opts->id) {
        printf("id=%s", opts->id);
        sep = separator;
    }
    // Without descriptors the options come out in the order given, duplicates included.
    if (opts_accepts_any(list)) {
        for (YavoOpt *opt = opts->head; opt; opt = opt->next) {
            printf("%s%s=", sep, opt->name);
            escaped_print(opt->str);
            sep = separator;
        }
        return;
    }
    for (const YavoOptDesc *desc = list->desc; desc->name; desc++) {
        // With descriptors the order is that of the table. Each name appears once, with its last
        // value or its default, and is left out if it has neither.
        YavoOpt *opt = yavo_opt_find(opts, desc->name);
        const char *value = opt ? opt->str : desc->def_value_str;
        if (!value) {
            continue;
        }
        if (desc->type == YAVO_OPT_STRING) {
            printf("%s%s=", sep, desc->name);
            escaped_print(value);
        } else if ((desc->type == YAVO_OPT_SIZE || desc->type == YAVO_OPT_NUMBER) && opt) {
            // A number or size that was set is printed from its parsed value. A default has no
            // YavoOpt to read from and is printed as its text below.
            printf("%s%s=%" PRId64, sep, desc->name, (int64_t)opt->value.uint);
        } else {
            printf("%s%s=%s", sep, desc->name, value);
        }
        sep = separator;
    }
}

void yavo_opts_print_help(YavoOptsList *list, bool print_caption)
{
    GPtrArray *lines = g_ptr_array_new_with_free_func(g_free);

    for (const YavoOptDesc *desc = list->desc; desc->name; desc++) {
        GString *str = g_string_new(nullptr);
        g_string_append_printf(str, "  %s=<%s>", desc->name, opt_type_name(desc->type));
        if (desc->help) {
            // Pads to column 24 so that help texts line up. "  size=<size>" has 13 characters and
            // gets 11 spaces; longer entries get none.
            if (str->len < 24) {
                g_string_append_printf(str, "%*s", 24 - (int)str->len, "");
            }
            g_string_append_printf(str, " - %s", desc->help);
        }
        g_ptr_array_add(lines, g_string_free(str, false));
    }
    // Sorts by text, so the output does not depend on the order of the table.
    g_ptr_array_sort(lines, (GCompareFunc)yavo_pstrcmp0);

    if (lines->len > 0 && print_caption) {
        if (list->name) {
            printf("%s options:\n", list->name);
        } else {
            printf("Options:\n");
        }
    } else if (lines->len == 0) {
        // The message for an empty table appears even when the caller asked for no caption.
        if (list->name) {
            printf("There are no options for %s.\n", list->name);
        } else {
            printf("No options available.\n");
        }
    }
    for (unsigned i = 0; i < lines->len; i++) {
        printf("%s\n", (const char *)g_ptr_array_index(lines, i));
    }
    g_ptr_array_free(lines, true);
}

/* Registry */

static void add_to_registry(YavoOptsList **groups, size_t slots, const char *what,
                            YavoOptsList *list)
{
    // The last slot must stay null, because find_list stops there. The array of 48 thus holds 47
    // groups, and the array of 5 holds 4.
    size_t entries = slots - 1;
    size_t i;
    for (i = 0; i < entries && groups[i]; i++) {
    }
    if (i == entries) {
        fprintf(stderr, "ran out of space in %s", what);
        abort();
    }
    // Sets up the tail pointer of a statically defined list before anyone adds sets to it.
    opts_list_init(list);
    groups[i] = list;
}

void yavo_add_opts(YavoOptsList *list)
{
    add_to_registry(vm_config_groups, G_N_ELEMENTS(vm_config_groups), "vm_config_groups", list);
}

void yavo_add_drive_opts(YavoOptsList *list)
{
    add_to_registry(drive_config_groups, G_N_ELEMENTS(drive_config_groups),
                    "drive_config_groups", list);
}

// Returns the first group whose name matches exactly. The array must end with a null entry, as the
// registries do.
static YavoOptsList *find_list(YavoOptsList **lists, const char *group, Error **errp)
{
    for (int i = 0; lists[i]; i++) {
        if (!strcmp(lists[i]->name, group)) {
            return lists[i];
        }
    }
    error_setg(errp, "There is no option group '%s'", group);
    return nullptr;
}

// Reports an unknown group itself and returns null; yavo_find_opts_err leaves the reporting to its
// caller.
YavoOptsList *yavo_find_opts(const char *group)
{
    Error *local_err = nullptr;
    YavoOptsList *ret = find_list(vm_config_groups, group, &local_err);
    if (local_err) {
        error_report_err(local_err);
    }
    return ret;
}

YavoOptsList *yavo_find_opts_err(const char *group, Error **errp)
{
    return find_list(vm_config_groups, group, errp);
}

YavoOpts *yavo_find_opts_singleton(const char *group)
{
    YavoOptsList *list = yavo_find_opts(group);
    // The group must have been registered earlier; asking for an unknown one stops the program.
    assert(list && "list");
    YavoOpts *opts = yavo_opts_find(list, nullptr);
    // The unnamed set is created on first use, and later calls return the same one.
    if (!opts) {
        opts = yavo_opts_create(list, nullptr, 0, &error_abort);
    }
    return opts;
}

/* Configuration files */

void yavo_config_do_parse(const char *group, YDict *ydict, void *opaque, Error **errp)
{
    // The opaque pointer must be a null-terminated array of groups, which yavo_config_parse passes
    // through from its caller.
    YavoOptsList **lists = (YavoOptsList **)opaque;
    YavoOptsList *list = find_list(lists, group, errp);
    if (!list) {
        return;
    }
    yavo_opts_from_ydict(list, ydict, errp);
}

int yavo_config_foreach(FILE *fp, YavoConfigCallback *cb, void *opaque,
                        const char *fname, Error **errp)
{
    // The callback returns nothing, so its failure shows only in *errp. The guard makes that
    // readable even if the caller passed null.
    ERRP_GUARD();
    char line[1024], group[64], id[64], arg[64], value[1024];
    // Names the section being filled. It is kept apart from group, which the next header
    // overwrites before the finished section is handed over.
    char section_group[64] = "";
    Location loc;
    YDict *ydict = nullptr;
    // Starting with -EINVAL lets each jump to the cleanup below report failure without setting
    // res.
    int res = -EINVAL, lno = 0, count = 0;

    loc_push_none(&loc);
    while (fgets(line, sizeof(line), fp) != nullptr) {
        ++lno;
        if (line[0] == '\n' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            YDict *prev = ydict;
            // The form with an id is tried first: [drive "d0"] gives group drive and id d0. The
            // second pattern would match that line too and take all of it as the group.
            if (sscanf(line, "[%63s \"%63[^\"]\"]", group, id) == 2) {
                ydict = ydict_new();
                ydict_put_str(ydict, "id", id);
                count++;
            } else if (sscanf(line, "[%63[^]]]", group) == 1) {
                ydict = ydict_new();
                count++;
            }
            // If neither pattern matched, ydict is unchanged and the line goes on to the key
            // parser.
            if (ydict != prev) {
                if (prev) {
                    // A section is complete only when the next header appears, so the callback
                    // gets the previous section here, under its old name.
                    cb(section_group, prev, opaque, errp);
                    ydict_unref(prev);
                    if (*errp) {
                        goto out;
                    }
                }
                g_strlcpy(section_group, group, sizeof(section_group));
                continue;
            }
        }
        // Records the file and line so that an error about this line can show them.
        loc_set_file(fname, lno);
        value[0] = '\0';
        /* %n is stored only when the whole pattern, closing quote included, matched. */
        int matched = 0;
        // A %[ conversion needs at least one character, so an empty pair of quotes fails here and
        // is tried again with the second pattern.
        if (sscanf(line, " %63s = \"%1023[^\"]\"%n", arg, value, &matched) < 2 || !matched) {
            matched = 0;
            value[0] = '\0';
            sscanf(line, " %63s = \"\"%n", arg, &matched);
        }
        if (matched) {
            // A key ahead of the first section header belongs to no group.
            if (!ydict) {
                error_setg(errp, "no group defined");
                goto out;
            }
            ydict_put_str(ydict, arg, value);
            continue;
        }
        error_setg(errp, "parse error");
        goto out;
    }
    if (ferror(fp)) {
        // A read error concerns no particular line, so the location is dropped before the error is
        // set. The jump goes past the other pop, which would otherwise pop twice.
        loc_pop(&loc);
        error_setg_errno(errp, errno, "Cannot read config file");
        goto out_no_loc;
    }
    res = count;
    if (ydict) {
        // The last section has no header after it, so it is handed over here. A failure turns the
        // count into -EINVAL.
        cb(section_group, ydict, opaque, errp);
        if (*errp) {
            res = -EINVAL;
        }
    }
out:
    loc_pop(&loc);
out_no_loc:
    // Releases the section still held, which after an error may be one that was only just begun.
    ydict_unref(ydict);
    return res;
}

int yavo_config_parse(FILE *fp, YavoOptsList **lists, const char *fname, Error **errp)
{
    return yavo_config_foreach(fp, yavo_config_do_parse, lists, fname, errp);
}

int yavo_read_config_file(const char *filename, YavoConfigCallback *cb, Error **errp)
{
    FILE *f = fopen(filename, "r");
    if (!f) {
        // Saved at once, since later calls may change errno before it is returned.
        int err = errno;
        error_setg_file_open(errp, err, filename);
        return -err;
    }
    // Returns the number of sections, or -EINVAL if reading, parsing or the callback failed.
    int ret = yavo_config_foreach(f, cb, vm_config_groups, filename, errp);
    fclose(f);
    return ret;
}

static bool config_parse_ydict_group(YDict *options, YavoOptsList *opts_list, Error **errp)
{
    YDict *subydict = nullptr;
    YList *list = nullptr;
    bool ok = false;
    // The group's keys are picked out by this prefix, so for the group "drive" it is "drive.".
    char *prefix = g_strdup_printf("%s.", opts_list->name);

    ydict_extract_subydict(options, &subydict, prefix);
    g_free(prefix);
    size_t orig_size = ydict_size(subydict);
    // A group with no keys in the dictionary is not an error, and no set is created for it.
    if (!orig_size) {
        ok = true;
        goto out;
    }

    {
        // The keys are first tried as the options of a single unnamed set. How many remain
        // afterwards decides how to go on.
        YavoOpts *subopts = yavo_opts_create(opts_list, nullptr, false, errp);
        if (!subopts) {
            goto out;
        }
        if (!yavo_opts_absorb_ydict(subopts, subydict, errp)) {
            goto out;
        }
        size_t enum_size = ydict_size(subydict);
        // Everything was taken, so the group is done. A free-form group that absorbs without error
        // ends here, as it accepts any key.
        if (enum_size == 0) {
            ok = true;
            goto out;
        }
        // Some keys were taken and some were not, so this was meant as a single set and the first
        // one left over is reported.
        if (enum_size < orig_size) {
            error_setg(errp, "Unknown option '%s' for [%s]",
                       ydict_entry_key(ydict_first(subydict)), opts_list->name);
            goto out;
        }
        /* Nothing was taken: the keys are numbered sections. */
        yavo_opts_del(subopts);
    }

    ydict_array_split(subydict, &list);
    // Keys that did not fit into the numbered list are still here, and one of them is named in the
    // error.
    if (ydict_size(subydict)) {
        error_setg(errp, "Unused option '%s' for [%s]",
                   ydict_entry_key(ydict_first(subydict)), opts_list->name);
        goto out;
    }
    {
        unsigned i = 0;
        for (const YListEntry *le = ylist_first(list); le; le = ylist_next(le), i++) {
            // Each list element has to be a dictionary of options; a plain value under a number is
            // refused.
            YDict *section = yobject_to_ydict(ylist_entry_obj(le));
            if (!section) {
                error_setg(errp, "[%s] section (index %u) does not consist of keys",
                           opts_list->name, i);
                goto out;
            }
            // The index becomes part of the id, so the first section of the group "drive" is
            // "drive.0".
            char *opt_name = g_strdup_printf("%s.%u", opts_list->name, i);
            YavoOpts *subopts = yavo_opts_create(opts_list, opt_name, 1, errp);
            g_free(opt_name);
            if (!subopts) {
                goto out;
            }
            if (!yavo_opts_absorb_ydict(subopts, section, errp)) {
                yavo_opts_del(subopts);
                goto out;
            }
            // Absorbing leaves unknown keys behind, so anything remaining is an option this group
            // does not have.
            if (ydict_size(section)) {
                error_setg(errp, "[%s] section doesn't support the option '%s'",
                           opts_list->name, ydict_entry_key(ydict_first(section)));
                yavo_opts_del(subopts);
                goto out;
            }
        }
    }
    ok = true;

out:
    ydict_unref(subydict);
    ylist_unref(list);
    return ok;
}

// Stops at the first group that fails. Sets made for the groups before it remain in their lists.
bool yavo_config_parse_ydict(YDict *options, YavoOptsList **lists, Error **errp)
{
    for (int i = 0; lists[i]; i++) {
        if (!config_parse_ydict_group(options, lists[i], errp)) {
            return false;
        }
    }
    return true;
}

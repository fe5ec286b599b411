/*
 * Small utilities of the generated API: enumeration lookup and parsing,
 * booleans, schema names, the input compatibility policy, and helpers for
 * strings, string lists and integer lists.
 */
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "yapi/dealloc-visitor.h"
#include "yapi/visitor-impl.h"

// Names are indexed by enum value, so their order must match the enum and the size in the table
// below must match their number.
static const char *const CompatPolicyInput_names[] = { "accept", "reject", "crash" };
const EnumLookupTable CompatPolicyInput_lookup = { CompatPolicyInput_names, nullptr, 3 };
static const char *const CompatPolicyOutput_names[] = { "accept", "hide" };
const EnumLookupTable CompatPolicyOutput_lookup = { CompatPolicyOutput_names, nullptr, 2 };

// The result points into the table and must not be freed. val has to lie between 0 and size - 1.
const char *yapi_enum_lookup(const EnumLookupTable *lookup, int val)
{
    assert(val >= 0 && val < lookup->size && "val >= 0 && val < lookup->size");
    return lookup->array[val];
}

// Compares case-sensitively and returns the index of the match. Null text gives def silently and
// unknown text gives def with an error, so the return value alone does not show a failure.
int yapi_enum_parse(const EnumLookupTable *lookup, const char *buf, int def, Error **errp)
{
    if (!buf) {
        return def;
    }
    for (int i = 0; i < lookup->size; i++) {
        if (!strcmp(buf, lookup->array[i])) {
            return i;
        }
    }
    error_setg(errp, "invalid parameter value: %s", buf);
    return def;
}

// Accepts just the listed lower-case spellings. On failure the caller's value is left untouched.
bool yapi_bool_parse(const char *name, const char *value, bool *obj, Error **errp)
{
    static const char *const yes[] = { "on", "yes", "true", "y" };
    static const char *const no[] = { "off", "no", "false", "n" };
    for (const char *s : yes) {
        if (!strcmp(value, s)) {
            *obj = true;
            return true;
        }
    }
    for (const char *s : no) {
        if (!strcmp(value, s)) {
            *obj = false;
            return true;
        }
    }
    error_setg(errp, "Parameter '%s' expects %s", name, "'on' or 'off'");
    return false;
}

// Returns the length of the name at the start of str, or -1 if there is none. When complete is
// false, whatever follows the name is ignored, which lets a caller take a name off the front of
// longer text.
int parse_yapi_name(const char *str, bool complete)
{
    const char *p = str;

    if (*p == '_') {
        /* Extension prefix: two underscores, a run of [A-Za-z0-9.-], one underscore. */
        if (p[1] != '_') {
            return -1;
        }
        p += 2;
        // Underscores are not part of this run, so the first one ends the prefix: '__x' fails
        // because none follows the x.
        while (g_ascii_isalnum(*p) || *p == '-' || *p == '.') {
            p++;
        }
        if (*p != '_') {
            return -1;
        }
        p++;
    }
    // The name proper must begin with a letter, even after a prefix. An empty string is rejected
    // here too, as its terminator is no letter.
    if (!g_ascii_isalpha(*p)) {
        return -1;
    }
    while (g_ascii_isalnum(*p) || *p == '-' || *p == '_') {
        p++;
    }
    if (complete && *p) {
        return -1;
    }
    return (int)(p - str);
}

static bool policy_check(bool has, CompatPolicyInput policy, const char *what,
                         YapiErrorClass error_class, const char *kind,
                         const char *name, Error **errp)
{
    // A policy whose has flag is unset counts as accept, whatever its value field holds.
    switch (has ? policy : COMPAT_POLICY_INPUT_ACCEPT) {
    case COMPAT_POLICY_INPUT_ACCEPT:
        return true;
    case COMPAT_POLICY_INPUT_REJECT:
        error_set(errp, error_class, "%s %s %s disabled by policy", what, kind, name);
        return false;
    case COMPAT_POLICY_INPUT_CRASH:
    // Values outside the enum are treated like crash, so this function never returns for them and
    // errp stays unset.
    default:
        abort();
    }
}

// features is a bit mask indexed by the feature constants. The deprecated check comes first and
// returns on rejection, so a member with both features sets errp at most once.
bool compat_policy_input_ok(uint64_t features, const CompatPolicy *policy,
                            YapiErrorClass error_class, const char *kind,
                            const char *name, Error **errp)
{
    if ((features & (1u << YAPI_DEPRECATED))
        && !policy_check(policy->has_deprecated_input, policy->deprecated_input,
                         "Deprecated", error_class, kind, name, errp)) {
        return false;
    }
    if ((features & (1u << YAPI_UNSTABLE))
        && !policy_check(policy->has_unstable_input, policy->unstable_input,
                         "Unstable", error_class, kind, name, errp)) {
        return false;
    }
    return true;
}

HumanReadableText *human_readable_text_from_str(GString *str)
{
    HumanReadableText *ret = g_new0(HumanReadableText, 1);
    /* Take over the buffer; the caller still frees the (now empty) record. */
    ret->human_readable_text = str->str;
    // With the pointer cleared, a later g_string_free releases only the record; otherwise the text
    // would be freed twice.
    str->str = nullptr;
    str->len = 0;
    str->allocated_len = 0;
    return ret;
}

void yapi_free_HumanReadableText(HumanReadableText *obj)
{
    if (obj) {
        g_free(obj->human_readable_text);
        g_free(obj);
    }
}

// The strings are duplicated, so the array does not depend on the list and is released with
// g_strfreev. The first pass counts the nodes, and one more slot holds the null terminator.
char **strv_from_str_list(const strList *list)
{
    size_t n = 0;
    for (const strList *l = list; l; l = l->next) {
        n++;
    }
    char **strv = g_new(char *, n + 1);
    n = 0;
    for (const strList *l = list; l; l = l->next) {
        strv[n++] = g_strdup(l->value);
    }
    strv[n] = nullptr;
    return strv;
}

// One loop serves reading, writing and freeing; the visitor decides whether nodes are allocated,
// followed or released.
bool visit_type_strList(Visitor *v, const char *name, strList **obj, Error **errp)
{
    bool ok = false;
    // A failed start opened nothing, so it returns without calling visit_end_list.
    if (!visit_start_list(v, name, (GenericList **)obj, sizeof(strList), errp)) {
        return false;
    }
    // On input the visitor allocates the head and each later node, so an empty list gives a null
    // head and skips the loop.
    for (strList *tail = *obj; tail;
         tail = (strList *)visit_next_list(v, (GenericList *)tail, sizeof(strList))) {
        if (!visit_type_str(v, nullptr, &tail->value, errp)) {
            goto out_obj;
        }
    }
    ok = visit_check_list(v, errp);
out_obj:
    // Reached on success and failure alike, because the opened list must be closed before the
    // visitor can go on with its parent.
    visit_end_list(v, (void **)obj);
    // Only an input visit built these nodes, so only then is the partial list freed. In other
    // modes the list belongs to the caller.
    if (!ok && visit_is_input(v)) {
        yapi_free_strList(*obj);
        *obj = nullptr;
    }
    return ok;
}

void yapi_free_strList(strList *obj)
{
    if (!obj) {
        return;
    }
    // Freeing is a normal visit with a dealloc visitor, which reaches the strings as well as the
    // nodes.
    Visitor *v = yapi_dealloc_visitor_new();
    visit_type_strList(v, nullptr, &obj, nullptr);
    visit_free(v);
}

// Follows the same protocol as the string list: close on both paths, then discard a partial list
// if this was an input visit.
bool visit_type_intList(Visitor *v, const char *name, intList **obj, Error **errp)
{
    bool ok = false;
    if (!visit_start_list(v, name, (GenericList **)obj, sizeof(intList), errp)) {
        return false;
    }
    for (intList *tail = *obj; tail;
         tail = (intList *)visit_next_list(v, (GenericList *)tail, sizeof(intList))) {
        if (!visit_type_int(v, nullptr, &tail->value, errp)) {
            goto out_obj;
        }
    }
    ok = visit_check_list(v, errp);
out_obj:
    visit_end_list(v, (void **)obj);
    if (!ok && visit_is_input(v)) {
        yapi_free_intList(*obj);
        *obj = nullptr;
    }
    return ok;
}

void yapi_free_intList(intList *obj)
{
    if (!obj) {
        return;
    }
    // obj is a local copy of the head pointer, so the caller's own pointer is not reset.
    Visitor *v = yapi_dealloc_visitor_new();
    visit_type_intList(v, nullptr, &obj, nullptr);
    visit_free(v);
}

/*
 * Decides whether an identity may use a service, by asking an authorization object through the
 * is_allowed hook of its class. One kind compares with a single name, one walks an ordered list of
 * rules with a fallback policy, and one loads such a list from a JSON file and passes the question
 * on to it. Objects are set up through properties and then checked by a complete hook, which for
 * the file kind also does the loading and may start a watch that reloads on change. Code can
 * create objects under an id, look them up by that id, and edit a list's rules in place.
 */
#include "authz/authz.h"

#include <glib.h>
#include <string.h>

#include "util/error.h"
#include "util/filemonitor.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yom/object-interfaces.h"

namespace {

YAuthZ *AUTHZ(const void *obj) { return OBJECT_CHECK(YAuthZ, obj, TYPE_YAUTHZ); }
YAuthZSimple *AUTHZ_SIMPLE(const void *obj) { return OBJECT_CHECK(YAuthZSimple, obj, TYPE_YAUTHZ_SIMPLE); }
YAuthZList *AUTHZ_LIST(const void *obj) { return OBJECT_CHECK(YAuthZList, obj, TYPE_YAUTHZ_LIST); }
YAuthZListFile *AUTHZ_LIST_FILE(const void *obj)
{
    return OBJECT_CHECK(YAuthZListFile, obj, TYPE_YAUTHZ_LIST_FILE);
}

// ---------------------------------------------------------------------------
// authz-simple

bool simple_is_allowed(YAuthZ *authz, const char *identity, Error **)
{
    YAuthZSimple *s = AUTHZ_SIMPLE(authz);
    // An object whose identity is unset refuses instead of comparing with null. The comparison
    // covers the whole string and minds case: "fred" admits neither "Fred" nor "fred2".
    return s->identity && g_str_equal(s->identity, identity);
}

// Hands out a copy, so the caller can free the result without touching the object.
char *simple_identity_get(Object *obj, Error **) { return g_strdup(AUTHZ_SIMPLE(obj)->identity); }

void simple_identity_set(Object *obj, const char *value, Error **)
{
    YAuthZSimple *s = AUTHZ_SIMPLE(obj);
    // The old string goes before the new one is copied, so value must not point at the stored
    // string.
    g_free(s->identity);
    s->identity = g_strdup(value);
}

// Turns a missing identity into a creation error, so the object isn't handed out in a state where
// it could admit nobody.
void simple_complete(UserCreatable *uc, Error **errp)
{
    if (!AUTHZ_SIMPLE(uc)->identity) {
        error_setg(errp, "The 'identity' property must be set");
    }
}

void simple_finalize(Object *obj) { g_free(AUTHZ_SIMPLE(obj)->identity); }

// Puts the decision into the class and the completeness check into its user-creatable interface;
// the property is declared once for the class.
void simple_class_init(ObjectClass *oc, void *)
{
    ((YAuthZClass *)oc)->is_allowed = simple_is_allowed;
    ((UserCreatableClass *)object_class_dynamic_cast(oc, TYPE_USER_CREATABLE))->complete = simple_complete;
    object_class_property_add_str(oc, "identity", simple_identity_get, simple_identity_set);
}

// ---------------------------------------------------------------------------
// authz-list

bool list_is_allowed(YAuthZ *authz, const char *identity, Error **)
{
    YAuthZList *l = AUTHZ_LIST(authz);
    // The first rule that matches decides and the rest are not looked at, so order matters. With
    // deny "bob" before allow "b*", "bob" is refused, "bill" passes by the second rule, and
    // "alice" falls through to the list's policy.
    for (YAuthZListRuleList *e = l->rules; e; e = e->next) {
        YAuthZListRule *rule = e->value;
        // The format is optional in the input; without it the match text is taken literally, so
        // "b*" then fits just the identity "b*".
        YAuthZListFormat format = rule->has_format ? rule->format : Y_AUTH_Z_LIST_FORMAT_EXACT;
        bool match;
        switch (format) {
        case Y_AUTH_Z_LIST_FORMAT_EXACT: match = g_str_equal(rule->match, identity); break;
        // The pattern has to cover the whole identity, and * also stands for no characters: "b*"
        // fits "b" and "bob" but not "abob".
        case Y_AUTH_Z_LIST_FORMAT_GLOB: match = g_pattern_match_simple(rule->match, identity); break;
        default:
            // An unknown format refuses at once rather than skipping the rule, since the skipped
            // rule might have been a deny.
            g_warn_if_reached();
            return false;
        }
        if (match) {
            return rule->policy == Y_AUTH_Z_LIST_POLICY_ALLOW;
        }
    }
    // Reached when no rule matched, which includes an empty list.
    return l->policy == Y_AUTH_Z_LIST_POLICY_ALLOW;
}

int list_policy_get(Object *obj, Error **) { return AUTHZ_LIST(obj)->policy; }
void list_policy_set(Object *obj, int value, Error **) { AUTHZ_LIST(obj)->policy = (YAuthZListPolicy)value; }

void list_rules_get(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    // The visitor wants the address of a pointer; a local one keeps the object's own field out of
    // its reach.
    YAuthZListRuleList *rules = AUTHZ_LIST(obj)->rules;
    visit_type_YAuthZListRuleList(v, name, &rules, errp);
}

void list_rules_set(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    YAuthZList *l = AUTHZ_LIST(obj);
    // Built in a local first: if the input is bad, the object keeps its former rules. Only a
    // complete new list replaces them.
    YAuthZListRuleList *rules = nullptr;
    if (!visit_type_YAuthZListRuleList(v, name, &rules, errp)) {
        return;
    }
    yapi_free_YAuthZListRuleList(l->rules);
    l->rules = rules;
}

// Nothing is mandatory: without properties the list has no rules and its policy refuses.
void list_complete(UserCreatable *, Error **) {}

void list_finalize(Object *obj) { yapi_free_YAuthZListRuleList(AUTHZ_LIST(obj)->rules); }

void list_class_init(ObjectClass *oc, void *)
{
    ((YAuthZClass *)oc)->is_allowed = list_is_allowed;
    ((UserCreatableClass *)object_class_dynamic_cast(oc, TYPE_USER_CREATABLE))->complete = list_complete;
    // The lookup table ties policy names to enum values; yauthz_list_new takes its property string
    // from the same table.
    object_class_property_add_enum(oc, "policy", "YAuthZListPolicy", &YAuthZListPolicy_lookup, list_policy_get,
                                   list_policy_set);
    object_class_property_add(oc, "rules", "YAuthZListRule", list_rules_get, list_rules_set, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// authz-list-file

YAuthZ *list_file_load(YAuthZListFile *f, Error **errp)
{
    // Reads the file, parses it as JSON and builds a list object from the resulting dictionary.
    // Returns null with errp set when a step fails; otherwise the caller owns a reference, as the
    // object has no parent to hold it.
    gchar *content = nullptr;
    gsize len = 0;
    GError *gerr = nullptr;
    if (!g_file_get_contents(f->filename, &content, &len, &gerr)) {
        error_setg(errp, "Unable to read '%s': %s", f->filename, gerr->message);
        g_error_free(gerr);
        return nullptr;
    }
    // No length is passed: the parser relies on the zero byte that g_file_get_contents puts after
    // the data.
    YObject *obj = yobject_from_json(content, errp);
    g_free(content);
    if (!obj) {
        return nullptr;
    }
    // Stays null for a wrong top-level type, so that case and a failed creation share the release
    // of obj below.
    YAuthZ *ret = nullptr;
    if (yobject_type(obj) != YTYPE_YDICT) {
        error_setg(errp, "File '%s' must contain a JSON object", f->filename);
    } else {
        Visitor *v = yobject_input_visitor_new(obj);
        Object *list =
            object_new_with_props_from_ydict_parentless(TYPE_YAUTHZ_LIST, yobject_to_ydict(obj), v, errp);
        // Released before obj, from which the visitor was made.
        visit_free(v);
        ret = list ? AUTHZ(list) : nullptr;
    }
    yobject_unref(obj);
    return ret;
}

// Runs on the watch set up in list_file_complete. Events other than modified and created are
// ignored, so deleting the file leaves the loaded rules in force.
void list_file_event(int64_t, YFileMonitorEvent event, const char *, void *opaque)
{
    YAuthZListFile *f = (YAuthZListFile *)opaque;
    if (event != YFILE_MONITOR_EVENT_MODIFIED && event != YFILE_MONITOR_EVENT_CREATED) {
        return;
    }
    // May already be null after an earlier reload that failed.
    if (f->list) {
        object_unref(OBJECT(f->list));
    }
    Error *err = nullptr;
    // A failed load stores null here, replacing the pointer just released. From then on
    // list_file_is_allowed refuses everybody, until a later event brings a readable file.
    f->list = list_file_load(f, &err);
    if (!f->list) {
        // An event has no caller to hand the error to, so it is reported directly.
        error_report_err(err);
    }
}

void list_file_complete(UserCreatable *uc, Error **errp)
{
    YAuthZListFile *f = AUTHZ_LIST_FILE(uc);
    if (!f->filename) {
        error_setg(errp, "filename not provided");
        return;
    }
    // Loaded before the refresh check, so a missing or malformed file fails the creation in both
    // modes.
    f->list = list_file_load(f, errp);
    if (!f->list) {
        return;
    }
    // Without refresh the file is read this once and later edits go unnoticed.
    if (!f->refresh) {
        return;
    }
    f->file_monitor = yavo_file_monitor_new(errp);
    if (!f->file_monitor) {
        return;
    }
    // The watch takes a directory and a name: "/etc/app/users.json" is split into "/etc/app" and
    // "users.json". A bare "users.json" gives the directory "." and is refused.
    g_autofree char *dir = g_path_get_dirname(f->filename);
    if (g_str_equal(dir, ".")) {
        error_setg(errp, "Filename must be an absolute path");
        return;
    }
    g_autofree char *base = g_path_get_basename(f->filename);
    if (g_str_equal(base, ".")) {
        error_setg(errp, "Path has no trailing filename component");
        return;
    }
    // The callback gets f itself, so the monitor must not outlive the object; list_file_finalize
    // frees it.
    f->file_watch = yavo_file_monitor_add_watch(f->file_monitor, dir, base, list_file_event, f, errp);
}

bool list_file_is_allowed(YAuthZ *authz, const char *identity, Error **errp)
{
    YAuthZListFile *f = AUTHZ_LIST_FILE(authz);
    // With no list loaded the answer is no, and errp stays unset.
    return f->list ? yauthz_is_allowed(f->list, identity, errp) : false;
}

char *list_file_filename_get(Object *obj, Error **) { return g_strdup(AUTHZ_LIST_FILE(obj)->filename); }

void list_file_filename_set(Object *obj, const char *value, Error **)
{
    YAuthZListFile *f = AUTHZ_LIST_FILE(obj);
    g_free(f->filename);
    f->filename = g_strdup(value);
}

bool list_file_refresh_get(Object *obj, Error **) { return AUTHZ_LIST_FILE(obj)->refresh; }
// Just stores the flag. It is read once on completion, so changing it later neither starts nor
// stops a watch.
void list_file_refresh_set(Object *obj, bool value, Error **) { AUTHZ_LIST_FILE(obj)->refresh = value; }

// -1 stands for no watch until completion adds one.
void list_file_init(Object *obj) { AUTHZ_LIST_FILE(obj)->file_watch = -1; }

// Also has to cope with an object whose completion stopped early, where the list or the monitor
// may be unset.
void list_file_finalize(Object *obj)
{
    YAuthZListFile *f = AUTHZ_LIST_FILE(obj);
    if (f->list) {
        object_unref(OBJECT(f->list));
    }
    g_free(f->filename);
    if (f->file_monitor) {
        yavo_file_monitor_free(f->file_monitor);
    }
}

void list_file_class_init(ObjectClass *oc, void *)
{
    ((YAuthZClass *)oc)->is_allowed = list_file_is_allowed;
    ((UserCreatableClass *)object_class_dynamic_cast(oc, TYPE_USER_CREATABLE))->complete = list_file_complete;
    object_class_property_add_str(oc, "filename", list_file_filename_get, list_file_filename_set);
    object_class_property_add_bool(oc, "refresh", list_file_refresh_get, list_file_refresh_set);
}

// The empty entry ends the array.
const InterfaceRef user_creatable[] = {{TYPE_USER_CREATABLE}, {}};

// The base type is abstract and sets no is_allowed; the three concrete types fill it in. They add
// no class members, so the class size is the same for the four.
const TypeDescriptor authz_types[] = {
    {
        .name = TYPE_YAUTHZ,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(YAuthZ),
        .abstract = true,
        .class_size = sizeof(YAuthZClass),
    },
    {
        .name = TYPE_YAUTHZ_SIMPLE,
        .parent = TYPE_YAUTHZ,
        .instance_size = sizeof(YAuthZSimple),
        .instance_finalize = simple_finalize,
        .class_size = sizeof(YAuthZClass),
        .class_init = simple_class_init,
        .interfaces = user_creatable,
    },
    {
        .name = TYPE_YAUTHZ_LIST,
        .parent = TYPE_YAUTHZ,
        .instance_size = sizeof(YAuthZList),
        .instance_finalize = list_finalize,
        .class_size = sizeof(YAuthZClass),
        .class_init = list_class_init,
        .interfaces = user_creatable,
    },
    {
        .name = TYPE_YAUTHZ_LIST_FILE,
        .parent = TYPE_YAUTHZ,
        .instance_size = sizeof(YAuthZListFile),
        .instance_init = list_file_init,
        .instance_finalize = list_file_finalize,
        .class_size = sizeof(YAuthZClass),
        .class_init = list_file_class_init,
        .interfaces = user_creatable,
    },
};

// Makes a rule with its own copy of the match text. has_format is set, as list_is_allowed would
// otherwise ignore the format and compare exactly.
YAuthZListRule *rule_new(const char *match, YAuthZListPolicy policy, YAuthZListFormat format)
{
    YAuthZListRule *r = g_new0(YAuthZListRule, 1);
    r->match = g_strdup(match);
    r->policy = policy;
    r->has_format = true;
    r->format = format;
    return r;
}

}  // namespace

DEFINE_TYPES(authz_types)

bool yauthz_is_allowed(YAuthZ *authz, const char *identity, Error **errp)
{
    // Goes by the object's real class, so a file object lands in list_file_is_allowed, which comes
    // back through here for its inner list.
    YAuthZClass *cls = OBJECT_GET_CLASS(YAuthZClass, authz, TYPE_YAUTHZ);
    return cls->is_allowed(authz, identity, errp);
}

// False can mean a refusal or a failed lookup; errp tells them apart, being set when the id is
// unknown or names another kind of object.
bool yauthz_is_allowed_by_id(const char *authzid, const char *identity, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_objects_root(), authzid);
    if (!obj) {
        error_setg(errp, "Cannot find YAuthZ object ID %s", authzid);
        return false;
    }
    // Checked ahead of the AUTHZ cast, so that a wrong type becomes an error for the caller.
    if (!object_dynamic_cast(obj, TYPE_YAUTHZ)) {
        error_setg(errp, "Object '%s' is not a YAuthZ subclass", authzid);
        return false;
    }
    return yauthz_is_allowed(AUTHZ(obj), identity, errp);
}

YAuthZSimple *yauthz_simple_new(const char *id, const char *identity, Error **errp)
{
    // Placed under the objects root, where yauthz_is_allowed_by_id searches. The name and value
    // pairs end with a null.
    Object *o = object_new_with_props(TYPE_YAUTHZ_SIMPLE, object_get_objects_root(), id, errp, "identity",
                                      identity, nullptr);
    return o ? AUTHZ_SIMPLE(o) : nullptr;
}

YAuthZList *yauthz_list_new(const char *id, YAuthZListPolicy policy, Error **errp)
{
    // Properties are passed as text, so the enum is turned into its name; policy must be a valid
    // index of that table.
    Object *o = object_new_with_props(TYPE_YAUTHZ_LIST, object_get_objects_root(), id, errp, "policy",
                                      YAuthZListPolicy_lookup.array[policy], nullptr);
    return o ? AUTHZ_LIST(o) : nullptr;
}

YAuthZListFile *yauthz_list_file_new(const char *id, const char *filename, bool refresh, Error **errp)
{
    Object *o = object_new_with_props(TYPE_YAUTHZ_LIST_FILE, object_get_objects_root(), id, errp, "filename",
                                      filename, "refresh", refresh ? "yes" : "no", nullptr);
    return o ? AUTHZ_LIST_FILE(o) : nullptr;
}

size_t yauthz_list_append_rule(YAuthZList *auth, const char *match, YAuthZListPolicy policy,
                               YAuthZListFormat format)
{
    // Walks the links rather than the entries, so an empty list needs no special case: tail then
    // points at auth->rules itself. i ends as the index of the new rule.
    YAuthZListRuleList **tail = &auth->rules;
    size_t i = 0;
    while (*tail) {
        tail = &(*tail)->next;
        i++;
    }
    YAuthZListRuleList *e = g_new0(YAuthZListRuleList, 1);
    e->value = rule_new(match, policy, format);
    *tail = e;
    return i;
}

size_t yauthz_list_insert_rule(YAuthZList *auth, const char *match, YAuthZListPolicy policy,
                               YAuthZListFormat format, size_t index)
{
    YAuthZListRuleList **pos = &auth->rules;
    size_t i = 0;
    // Stops at the index or at the end, whichever comes first: index 10 in a list of three appends
    // and returns 3, and index 0 puts the rule in front.
    while (*pos && i < index) {
        pos = &(*pos)->next;
        i++;
    }
    YAuthZListRuleList *e = g_new0(YAuthZListRuleList, 1);
    e->value = rule_new(match, policy, format);
    e->next = *pos;
    *pos = e;
    return i;
}

// Removes the first rule whose match text equals the argument and returns its former index, or -1
// if there is none. The text isn't applied as a pattern: "b*" removes a rule written "b*", not one
// for "bob".
ssize_t yauthz_list_delete_rule(YAuthZList *auth, const char *match)
{
    ssize_t i = 0;
    for (YAuthZListRuleList **pos = &auth->rules; *pos; pos = &(*pos)->next, i++) {
        if (g_str_equal((*pos)->value->match, match)) {
            YAuthZListRuleList *e = *pos;
            *pos = e->next;
            // Cut off from the rest first, because the free function releases a whole chain and
            // would take the following rules along.
            e->next = nullptr;
            yapi_free_YAuthZListRuleList(e);
            return i;
        }
    }
    return -1;
}

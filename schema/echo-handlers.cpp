// Handlers of the control, run-state, character-device and object-model
// commands that give back what they received: each rebuilds its arguments
// as a dictionary in g_call and answers with a small result. Used by the
// end-to-end marshalling tests and the marshaller fuzz target, which link
// them instead of the engine's handlers.
#include <string.h>

#include <string>

#include <glib.h>

#include "schema/echo-handlers.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/yapi-commands-char.h"
#include "yapi/yapi-commands-control.h"
#include "yapi/yapi-commands-run-state.h"
#include "yapi/yapi-commands-yom.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yjson.h"

// What the last handler received, rebuilt as a dictionary.
YDict *g_call;
// Nothing here sets it back to false, so a test that skips clearing it first would see the true
// left by an earlier call.
bool g_called;

namespace {

// Drops the previous call's record and starts an empty one, so g_call describes one call at a
// time. The returned pointer is borrowed: g_call keeps the reference. A handler that adds nothing
// after this leaves {} as its record.
YDict *call_begin()
{
    // Null until the first handler runs, as static storage starts out zeroed.
    if (g_call) {
        yobject_unref(g_call);
    }
    g_call = ydict_new();
    g_called = true;
    return g_call;
}

// Runs rec through the output visitor and files the resulting object under key, so nested structs,
// unions and lists need no hand-written copying. rec is a by-value parameter because the visit
// function wants a T **, and its address serves.
template <typename T>
void put_record(YDict *d, const char *key, bool (*visit)(Visitor *, const char *, T **, Error **), T *rec)
{
    // The same address must go to both the constructor and visit_complete; obj is read after the
    // latter.
    YObject *obj = nullptr;
    Visitor *v = yobject_output_visitor_new(&obj);
    // With error_abort a record that cannot be converted ends the process instead of leaving a
    // partial one.
    visit(v, key, &rec, &error_abort);
    visit_complete(v, &obj);
    visit_free(v);
    // The reference to obj passes to the dictionary, so there is no unref here.
    ydict_put_obj(d, key, obj);
}

// Indexes the name table without a range check, so value must be a valid member of the enum that
// lookup belongs to.
void put_enum(YDict *d, const char *key, const EnumLookupTable *lookup, int value)
{
    ydict_put_str(d, key, lookup->array[value]);
}

}  // namespace

// ---- run-state
StatusInfo *ymp_query_status(Error **errp)
{
    call_begin();
    StatusInfo *info = g_new0(StatusInfo, 1);
    info->running = false;
    info->status = RUN_STATE_PRELAUNCH;
    return info;
}

void ymp_watchdog_set_action(WatchdogAction action, Error **errp)
{
    put_enum(call_begin(), "action", &WatchdogAction_lookup, action);
}

// Each optional argument counts only if its has_ flag is set, because an enum value alone cannot
// say that it was absent. {'reboot': 'shutdown', 'watchdog': 'pause'} is therefore recorded with
// exactly those two keys.
void ymp_set_action(bool has_reboot, RebootAction reboot, bool has_shutdown, ShutdownAction shutdown,
                    bool has_panic, PanicAction panic, bool has_watchdog, WatchdogAction watchdog, Error **errp)
{
    YDict *d = call_begin();
    if (has_reboot) {
        put_enum(d, "reboot", &RebootAction_lookup, reboot);
    }
    if (has_shutdown) {
        put_enum(d, "shutdown", &ShutdownAction_lookup, shutdown);
    }
    if (has_panic) {
        put_enum(d, "panic", &PanicAction_lookup, panic);
    }
    if (has_watchdog) {
        put_enum(d, "watchdog", &WatchdogAction_lookup, watchdog);
    }
}

// ---- char
ChardevInfoList *ymp_query_chardev(Error **errp)
{
    call_begin();
    // g_new0 leaves next null, which ends the list after this one element.
    ChardevInfoList *list = g_new0(ChardevInfoList, 1);
    list->value = g_new0(ChardevInfo, 1);
    list->value->label = g_strdup("serial0");
    list->value->filename = g_strdup("pty:/dev/pts/3");
    list->value->frontend_open = true;
    return list;
}

ChardevBackendInfoList *ymp_query_chardev_backends(Error **errp)
{
    call_begin();
    // A null list is the empty list; the round-trip test expects it to come out as [].
    return nullptr;
}

// The data is stored as the text received, whatever the format says: 'aGk=' with base64 is
// recorded as 'aGk=', not decoded.
void ymp_ringbuf_write(const char *device, const char *data, bool has_format, DataFormat format, Error **errp)
{
    YDict *d = call_begin();
    ydict_put_str(d, "device", device);
    ydict_put_str(d, "data", data);
    if (has_format) {
        put_enum(d, "format", &DataFormat_lookup, format);
    }
}

char *ymp_ringbuf_read(const char *device, int64_t size, bool has_format, DataFormat format, Error **errp)
{
    call_begin();
    // Must come before g_strndup, whose length is unsigned: a negative size would turn into a huge
    // one.
    if (size < 1) {
        error_setg(errp, "size must be greater than zero");
        return nullptr;
    }
    // Size 3 gives "abc". Above 8 the whole text comes back, in a buffer that g_strndup pads with
    // zeros.
    return g_strndup("abcdefgh", size);
}

ChardevReturn *ymp_chardev_add(const char *id, ChardevBackend *backend, Error **errp)
{
    YDict *d = call_begin();
    ydict_put_str(d, "id", id);
    put_record(d, "backend", visit_type_ChardevBackend, backend);
    ChardevReturn *ret = g_new0(ChardevReturn, 1);
    // For other kinds pty stays null and the result is expected as {}.
    if (backend->type == CHARDEV_BACKEND_KIND_PTY) {
        ret->pty = g_strdup("/dev/pts/9");
    }
    return ret;
}

// Fails on purpose whatever it is given, to exercise the error path; the arguments are not
// recorded.
ChardevReturn *ymp_chardev_change(const char *id, ChardevBackend *backend, Error **errp)
{
    call_begin();
    error_setg(errp, "Chardev '%s' does not exist", id);
    return nullptr;
}

void ymp_chardev_remove(const char *id, Error **errp)
{
    ydict_put_str(call_begin(), "id", id);
}

void ymp_chardev_send_break(const char *id, Error **errp)
{
    ydict_put_str(call_begin(), "id", id);
}

// ---- control
void ymp_ymp_capabilities(bool has_enable, YMPCapabilityList *enable, Error **errp)
{
    YDict *d = call_begin();
    // The flag, not the pointer, tells an absent list from an empty one: {'enable': []} must be
    // recorded with its key although an empty list is a null pointer.
    if (has_enable) {
        put_record(d, "enable", visit_type_YMPCapabilityList, enable);
    }
}

VersionInfo *ymp_query_version(Error **errp)
{
    call_begin();
    VersionInfo *v = g_new0(VersionInfo, 1);
    v->yavo = g_new0(VersionTriple, 1);
    v->yavo->major = 11;
    v->yavo->minor = 1;
    v->yavo->micro = 1;
    v->package = g_strdup("");
    return v;
}

CommandInfoList *ymp_query_commands(Error **errp)
{
    call_begin();
    CommandInfoList *head = nullptr;
    // Each node is put in front of the last, so the answer lists query-status before quit.
    for (const char *name : { "quit", "query-status" }) {
        CommandInfoList *n = g_new0(CommandInfoList, 1);
        n->value = g_new0(CommandInfo, 1);
        n->value->name = g_strdup(name);
        n->next = head;
        head = n;
    }
    return head;
}

void ymp_quit(Error **errp)
{
    call_begin();
}

// ---- yom
ObjectPropertyInfoList *ymp_yom_list(const char *path, Error **errp)
{
    ydict_put_str(call_begin(), "path", path);
    // The path is already recorded here, so a refused call leaves a record too. This error carries
    // its own class, unlike the generic ones from error_setg.
    if (!strcmp(path, "/nowhere")) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
        return nullptr;
    }
    ObjectPropertyInfoList *n = g_new0(ObjectPropertyInfoList, 1);
    n->value = g_new0(ObjectPropertyInfo, 1);
    n->value->name = g_strdup("type");
    n->value->type = g_strdup("string");
    return n;
}

YObject *ymp_yom_get(const char *path, const char *property, Error **errp)
{
    YDict *d = call_begin();
    ydict_put_str(d, "path", path);
    ydict_put_str(d, "property", property);
    return YOBJECT(ynum_from_int(42));
}

ObjectPropertiesValuesList *ymp_yom_list_get(strList *paths, Error **errp)
{
    YDict *d = call_begin();
    put_record(d, "paths", visit_type_strList, paths);
    // tail points at the link to fill next, so the results keep the order of paths. With no paths
    // head stays null, the empty list.
    ObjectPropertiesValuesList *head = nullptr, **tail = &head;
    for (strList *p = paths; p; p = p->next) {
        ObjectPropertiesValuesList *n = g_new0(ObjectPropertiesValuesList, 1);
        n->value = g_new0(ObjectPropertiesValues, 1);
        ObjectPropertyValueList *pv = g_new0(ObjectPropertyValueList, 1);
        pv->value = g_new0(ObjectPropertyValue, 1);
        pv->value->name = g_strdup("path");
        pv->value->type = g_strdup("string");
        pv->value->value = YOBJECT(ystring_from_str(p->value));
        n->value->properties = pv;
        *tail = n;
        tail = &n->next;
    }
    return head;
}

void ymp_yom_set(const char *path, const char *property, YObject *value, Error **errp)
{
    YDict *d = call_begin();
    ydict_put_str(d, "path", path);
    ydict_put_str(d, "property", property);
    // The value belongs to the caller, while the dictionary takes over a reference and outlives
    // this call, hence the extra one.
    ydict_put_obj(d, "value", yobject_ref(value));
}

ObjectTypeInfoList *ymp_yom_list_types(const char *implements, bool has_abstract, bool abstract, Error **errp)
{
    YDict *d = call_begin();
    // A string shows absence by being null; the bool below needs its flag, since false is a valid
    // argument.
    if (implements) {
        ydict_put_str(d, "implements", implements);
    }
    if (has_abstract) {
        ydict_put_bool(d, "abstract", abstract);
    }
    return nullptr;
}

ObjectPropertyInfoList *ymp_yom_list_properties(const char *y_typename, Error **errp)
{
    ydict_put_str(call_begin(), "typename", y_typename);
    return nullptr;
}

// Does not use put_record, which would nest the object under a key: here the members are
// themselves the command's arguments and belong at the top level of g_call.
void ymp_object_add(ObjectOptions *arg, Error **errp)
{
    YDict *d = call_begin();
    YObject *obj = nullptr;
    Visitor *v = yobject_output_visitor_new(&obj);
    visit_type_ObjectOptions(v, nullptr, &arg, &error_abort);
    visit_complete(v, &obj);
    visit_free(v);
    // The whole argument object, as the record holds it.
    YDict *rec = yobject_to_ydict(obj);
    // rec is obj under another type and goes away with the unref below, so each value gets a
    // reference of its own before it is stored in d.
    for (const YDictEntry *e = ydict_first(rec); e; e = ydict_next(rec, e)) {
        ydict_put_obj(d, ydict_entry_key(e), yobject_ref(ydict_entry_value(e)));
    }
    yobject_unref(obj);
}

void ymp_object_del(const char *id, Error **errp)
{
    ydict_put_str(call_begin(), "id", id);
}


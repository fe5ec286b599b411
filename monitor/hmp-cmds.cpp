/*
 * Human-monitor commands for trace events, the object tree, character
 * devices and the memory tree.
 */
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <glib.h>

#include "chardev/char.h"
#include "hw/core/cpu.h"
#include "hw/core/ydev.h"
#include "monitor/monitor-internal.h"
#include "system/cpus.h"
#include "system/memory.h"
#include "trace/control.h"
#include "util/error.h"
#include "util/option.h"
#include "yapi/yapi-commands-char.h"
#include "yapi/yapi-commands-trace.h"
#include "yapi/yapi-commands-yom.h"
#include "yapi/yapi-types-char.h"
#include "yapi/yapi-types-yom.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yom/object-interfaces.h"

// Runs monitor commands by calling the machine-protocol commands or the underlying object,
// character-device and CPU functions, and prints their results as text. Most commands follow one
// path: fetch arguments, call with a local error, then either report and free that error or print
// and free the returned list. Trees and register dumps are built in temporary containers or
// buffers first and printed from there. The completion functions at the end query the same objects
// and offer matching names to the line editor, leaving the monitor's output alone.
static bool hmp_error(Monitor *mon, Error *err)
{
    if (!err) {
        return false;
    }
    monitor_printf(mon, "Error: %s\n", error_get_pretty(err));
    error_free(err);
    return true;
}

/* Error reports without the prefix. */
static void hmp_report(Monitor *mon, Error *err)
{
    monitor_printf(mon, "%s\n", error_get_pretty(err));
    error_free(err);
}

void hmp_trace_event(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_trace_event_set_state(ydict_get_str(args, "name"), ydict_get_bool(args, "option"), true, true, &err);
    if (err) {
        hmp_report(mon, err);
    }
}

void hmp_info_trace_events(Monitor *mon, const YDict *args)
{
    const char *name = ydict_get_try_str(args, "name");
    Error *err = nullptr;
    // Without a name the pattern matches all events, so the command lists everything.
    TraceEventInfoList *list = ymp_trace_event_get_state(name ? name : "*", &err);
    if (err) {
        hmp_report(mon, err);
        return;
    }
    for (TraceEventInfoList *l = list; l; l = l->next) {
        // Anything but the enabled state is shown as 0.
        monitor_printf(mon, "%s : state %u\n", l->value->name,
                       l->value->state == TRACE_EVENT_STATE_ENABLED ? 1 : 0);
    }
    yapi_free_TraceEventInfoList(list);
}

void hmp_yom_list(Monitor *mon, const YDict *args)
{
    const char *path = ydict_get_try_str(args, "path");
    // Without a path just the root is named, as a starting point; its properties are not listed.
    if (!path) {
        monitor_printf(mon, "/\n");
        return;
    }
    Error *err = nullptr;
    ObjectPropertyInfoList *list = ymp_yom_list(path, &err);
    if (hmp_error(mon, err)) {
        return;
    }
    for (ObjectPropertyInfoList *l = list; l; l = l->next) {
        monitor_printf(mon, "%s (%s)\n", l->value->name, l->value->type);
    }
    yapi_free_ObjectPropertyInfoList(list);
}

void hmp_yom_get(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    YObject *obj = ymp_yom_get(ydict_get_str(args, "path"), ydict_get_str(args, "property"), &err);
    if (hmp_error(mon, err)) {
        return;
    }
    // The string and the object are separate allocations, so both are released after printing.
    GString *str = yobject_to_json_pretty(obj, true);
    monitor_printf(mon, "%s\n", str->str);
    g_string_free(str, TRUE);
    yobject_unref(obj);
}

void hmp_yom_set(Monitor *mon, const YDict *args)
{
    const char *path = ydict_get_str(args, "path");
    const char *property = ydict_get_str(args, "property");
    const char *value = ydict_get_str(args, "value");
    Error *err = nullptr;
    // Two ways to set a property. By default the text goes to the property's own parser, which
    // knows the type it expects. With the json flag the text is parsed as JSON first, so the value
    // brings its own type and passes through the machine-protocol command.
    if (!ydict_get_try_bool(args, "json", false)) {
        Object *obj = object_resolve_path(path, nullptr);
        if (!obj) {
            error_set(&err, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
        } else {
            object_property_parse(obj, property, value, &err);
        }
    } else {
        YObject *obj = yobject_from_json(value, &err);
        // If the text is not valid JSON, the parser has already filled the error and the set is
        // skipped; the report at the end covers both failures.
        if (obj) {
            ymp_yom_set(path, property, obj, &err);
            yobject_unref(obj);
        }
    }
    hmp_error(mon, err);
}

static void print_yom_composition(Monitor *mon, Object *obj, int indent)
{
    // The top of the object tree has no parent and hence no component name. It is printed as a
    // bare slash followed by its type.
    const char *name = obj->parent ? object_get_canonical_path_component(obj) : "";
    // An empty string padded to the indent width produces the leading spaces: an object two levels
    // down starts after 4 of them.
    monitor_printf(mon, "%*s/%s (%s)\n", indent, "", name, object_get_typename(obj));
    std::vector<Object *> children;
    // The callback is a plain function pointer and cannot capture, so the vector travels through
    // the opaque argument. Returning 0 lets the walk continue with the next child.
    object_child_foreach(obj, [](Object *child, void *opaque) {
        static_cast<std::vector<Object *> *>(opaque)->push_back(child);
        return 0;
    }, &children);
    // Children are collected before printing so that they can be sorted by name; the output then
    // does not depend on the order in which they are stored.
    std::sort(children.begin(), children.end(), [](Object *a, Object *b) {
        return strcmp(object_get_canonical_path_component(a), object_get_canonical_path_component(b)) < 0;
    });
    for (Object *child : children) {
        print_yom_composition(mon, child, indent + 2);
    }
}

void hmp_info_yom_tree(Monitor *mon, const YDict *args)
{
    const char *path = ydict_get_try_str(args, "path");
    Object *obj;
    if (path) {
        bool ambiguous = false;
        obj = object_resolve_path(path, &ambiguous);
        if (!obj) {
            monitor_printf(mon, "Path '%s' could not be resolved.\n", path);
            return;
        }
        // With the ambiguous flag set, the warning replaces the tree, since the object found might
        // not be the one meant.
        if (ambiguous) {
            monitor_printf(mon, "Warning: Path '%s' is ambiguous.\n", path);
            return;
        }
    } else {
        // Without a path the tree starts at the machine. If there is none yet, the command prints
        // nothing.
        obj = ydev_get_machine();
        if (!obj) {
            return;
        }
    }
    print_yom_composition(mon, obj, 0);
}

void hmp_object_add(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    user_creatable_add_from_str(ydict_get_str(args, "object"), &err);
    hmp_error(mon, err);
}

void hmp_object_del(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    user_creatable_del(ydict_get_str(args, "id"), &err);
    hmp_error(mon, err);
}

void hmp_info_chardev(Monitor *mon, const YDict *)
{
    ChardevInfoList *list = ymp_query_chardev(nullptr);
    for (ChardevInfoList *l = list; l; l = l->next) {
        monitor_printf(mon, "%s: filename=%s\n", l->value->label, l->value->filename);
    }
    yapi_free_ChardevInfoList(list);
}

void hmp_ringbuf_write(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_ringbuf_write(ydict_get_str(args, "device"), ydict_get_str(args, "data"), false, DATA_FORMAT_UTF8, &err);
    hmp_error(mon, err);
}

void hmp_ringbuf_read(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    uint32_t size = (uint32_t)ydict_get_int(args, "size");
    char *data = ymp_ringbuf_read(ydict_get_str(args, "device"), size, false, DATA_FORMAT_UTF8, &err);
    // The data is touched only after the error check, because the loop below reads through the
    // pointer at once.
    if (hmp_error(mon, err)) {
        return;
    }
    for (const unsigned char *p = (const unsigned char *)data; *p; p++) {
        if ((*p >= 0x01 && *p <= 0x08) || (*p >= 0x0B && *p <= 0x1F) || *p == 0x7F) {
            monitor_printf(mon, "\\u%04X", *p);
        } else if (*p == '\\') {
            // Doubled so that a backslash in the data cannot be mistaken for the start of an
            // escape.
            monitor_printf(mon, "\\\\");
        } else {
            monitor_printf(mon, "%c", *p);
        }
    }
    monitor_printf(mon, "\n");
    g_free(data);
}

void hmp_chardev_add(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    YavoOpts *opts = yavo_opts_parse_noisily(&yavo_chardev_opts, ydict_get_str(args, "args"), true);
    if (!opts) {
        error_setg(&err, "Parsing chardev args failed");
    } else {
        yavo_chr_new_from_opts(opts, nullptr, &err);
        // The options are needed just while the device is created, and are deleted whether or not
        // that worked.
        yavo_opts_del(opts);
    }
    hmp_error(mon, err);
}

void hmp_chardev_change(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    YavoOpts *opts = yavo_opts_parse_noisily(&yavo_chardev_opts, ydict_get_str(args, "args"), true);
    if (!opts) {
        error_setg(&err, "Parsing chardev args failed");
    } else {
        // The device to change is named by the command's own id argument, so an id among the
        // options would be a second, possibly conflicting name. It is refused before a backend is
        // built.
        if (yavo_opts_id(opts)) {
            error_setg(&err, "Unexpected 'id' parameter");
        } else {
            ChardevBackend *backend = yavo_chr_parse_opts(opts, &err);
            if (backend) {
                ChardevReturn *ret = ymp_chardev_change(ydict_get_str(args, "id"), backend, &err);
                yapi_free_ChardevReturn(ret);
                // The backend description remains this function's property after the call, on
                // success and on failure.
                yapi_free_ChardevBackend(backend);
            }
        }
        yavo_opts_del(opts);
    }
    hmp_error(mon, err);
}

void hmp_chardev_remove(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_chardev_remove(ydict_get_str(args, "id"), &err);
    hmp_error(mon, err);
}

void hmp_chardev_send_break(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_chardev_send_break(ydict_get_str(args, "id"), &err);
    hmp_error(mon, err);
}

void hmp_info_mtree(Monitor *mon, const YDict *args)
{
    GString *out = g_string_new(nullptr);
    mtree_info_to(out, ydict_get_try_bool(args, "flatview", false), ydict_get_try_bool(args, "dispatch_tree", false),
                  ydict_get_try_bool(args, "owner", false), ydict_get_try_bool(args, "disabled", false));
    // The tree is passed as plain text and not as a format, so a percent sign in a region name has
    // no effect.
    monitor_puts(mon, out->str);
    g_string_free(out, TRUE);
}

// "info registers": the register dump of one vCPU, or of all with -a.
static void print_cpu_registers(Monitor *mon, CPUState *cpu)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    if (!f) {
        monitor_printf(mon, "out of memory\n");
        return;
    }
    cpu_dump_state(cpu, f, CPU_DUMP_FPU_FLAG);
    // The stream's buffer pointer and length are valid only after a flush or close, so the close
    // must come before the text is read. The buffer comes from the C library and is released with
    // free, not g_free.
    fclose(f);
    monitor_printf(mon, "\nCPU#%d\n%s", cpu->cpu_index, text ? text : "");
    free(text);
}

void hmp_info_registers(Monitor *mon, const YDict *args)
{
    CPUState *cpu;
    if (ydict_get_try_bool(args, "cpustate_all", false)) {
        CPU_FOREACH(cpu)
        {
            // Synchronized before dumping, since the dump reads the CPU structure and that copy
            // may be behind the running vCPU.
            cpu_synchronize_state(cpu);
            print_cpu_registers(mon, cpu);
        }
        return;
    }
    // Without the argument the index is -1, and a negative index selects the monitor's current
    // CPU.
    int64_t index = ydict_get_try_int(args, "vcpu", -1);
    if (index >= 0) {
        // The range is tested before narrowing to int; otherwise 4294967296 would turn into 0 and
        // show the wrong CPU.
        cpu = index <= INT32_MAX ? yavo_get_cpu((int)index) : nullptr;
        if (!cpu) {
            monitor_printf(mon, "CPU#%lld not available\n", (long long)index);
            return;
        }
    } else {
        cpu = mon_get_cpu(mon);
        if (!cpu) {
            monitor_printf(mon, "No CPU available\n");
            return;
        }
    }
    cpu_synchronize_state(cpu);
    print_cpu_registers(mon, cpu);
}

// ---------------------------------------------------------------------------
// Completion of the arguments of these commands: each acts on the first
// argument (two words with the command) unless stated otherwise.

#include "util/readline.h"

#define TYPE_CHARDEV_RINGBUF "chardev-ringbuf"

static void add_completion_of_trace_events(ReadLineState *rs, const char *str)
{
    // The typed text becomes a prefix pattern: "vir" gives "vir*", and empty text gives "*", which
    // offers all events.
    char *pattern = g_strdup_printf("%s*", str);
    TraceEventIter iter;
    trace_event_iter_init_pattern(&iter, pattern);
    TraceEvent *ev;
    while ((ev = trace_event_iter_next(&iter))) {
        // The iterator has done the matching, so names are added without a further prefix test.
        readline_add_completion(rs, trace_event_get_name(ev));
    }
    g_free(pattern);
}

void trace_event_completion(ReadLineState *rs, int nb_args, const char *str)
{
    size_t len = strlen(str);
    // Tells the line editor how many characters of the word are typed already, so that it inserts
    // just the rest.
    readline_set_completion_index(rs, (int)len);
    if (nb_args == 2) {
        add_completion_of_trace_events(rs, str);
    } else if (nb_args == 3) {
        // The second argument is the new state, for which two words exist.
        readline_add_completion_of(rs, str, "on");
        readline_add_completion_of(rs, str, "off");
    }
}

void info_trace_events_completion(ReadLineState *rs, int nb_args, const char *str)
{
    readline_set_completion_index(rs, (int)strlen(str));
    if (nb_args == 2) {
        add_completion_of_trace_events(rs, str);
    }
}

void object_add_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, (int)strlen(str));
    GSList *list = object_class_get_list(TYPE_USER_CREATABLE, false);
    for (GSList *l = list; l; l = l->next) {
        const char *name = object_class_get_name((ObjectClass *)l->data);
        // The class list contains the base type itself, which is no type a user could create.
        if (strcmp(name, TYPE_USER_CREATABLE)) {
            readline_add_completion_of(rs, str, name);
        }
    }
    g_slist_free(list);
}

void object_del_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, (int)strlen(str));
    // Errors are dropped: a failed lookup should offer nothing and not print into the line being
    // edited.
    ObjectPropertyInfoList *props = ymp_yom_list("/objects", nullptr);
    for (ObjectPropertyInfoList *l = props; l; l = l->next) {
        // The container can have ordinary properties as well. Those typed as child<...> are the
        // objects that can be deleted.
        if (g_str_has_prefix(l->value->type, "child<")) {
            readline_add_completion_of(rs, str, l->value->name);
        }
    }
    yapi_free_ObjectPropertyInfoList(props);
}

void chardev_add_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, (int)strlen(str));
    ChardevBackendInfoList *list = ymp_query_chardev_backends(nullptr);
    for (ChardevBackendInfoList *l = list; l; l = l->next) {
        readline_add_completion_of(rs, str, l->value->name);
    }
    yapi_free_ChardevBackendInfoList(list);
}

void chardev_remove_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, (int)strlen(str));
    ChardevInfoList *list = ymp_query_chardev(nullptr);
    for (ChardevInfoList *l = list; l; l = l->next) {
        readline_add_completion_of(rs, str, l->value->label);
    }
    yapi_free_ChardevInfoList(list);
}

void ringbuf_write_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, (int)strlen(str));
    ChardevInfoList *list = ymp_query_chardev(nullptr);
    for (ChardevInfoList *l = list; l; l = l->next) {
        // The queried list gives labels but not the device type, so the device is looked up again
        // by label to test it.
        Chardev *chr = yavo_chr_find(l->value->label);
        if (chr && CHARDEV_IS_TYPE(chr, TYPE_CHARDEV_RINGBUF)) {
            readline_add_completion_of(rs, str, l->value->label);
        }
    }
    yapi_free_ChardevInfoList(list);
}

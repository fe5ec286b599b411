/*
 * Control commands of the machine protocol: capability negotiation, the
 * version, the command list, the schema, and the bridge to the human
 * monitor.
 */
#include <assert.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include "monitor/monitor-internal.h"
#include "ui/display-state.h"
#include "util/error.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-control.h"
#include "yapi/yapi-commands-introspect.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-commands-misc.h"
#include "chardev/char.h"
#include "hw/core/nmi.h"
#include "yapi/yapi-introspect.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yobject.h"
#include "yapi/yapi-types-control.h"

void ymp_ymp_capabilities(bool has_enable, YMPCapabilityList *enable, Error **errp)
{
    Monitor *cur = monitor_cur();
    assert(monitor_is_ymp(cur));
    MonitorYMP *mon = MONITOR_YMP(cur);

    if (mon->commands == &ymp_commands) {
        error_set(errp, YAPI_ERROR_CLASS_COMMAND_NOT_FOUND,
                  "Capabilities negotiation is already complete, command ignored");
        return;
    }
    GString *missing = nullptr;
    for (YMPCapabilityList *l = has_enable ? enable : nullptr; l; l = l->next) {
        if (!mon->offered_caps[l->value]) {
            if (!missing) {
                missing = g_string_new(nullptr);
            } else {
                g_string_append(missing, ", ");
            }
            g_string_append(missing, YMPCapability_lookup.array[l->value]);
        }
    }
    if (missing) {
        error_setg(errp, "Capability %s not available", missing->str);
        g_string_free(missing, TRUE);
        return;
    }
    pthread_mutex_lock(&mon->common.lock);
    memset(mon->enabled_caps, 0, sizeof(mon->enabled_caps));
    for (YMPCapabilityList *l = has_enable ? enable : nullptr; l; l = l->next) {
        mon->enabled_caps[l->value] = true;
    }
    mon->commands = &ymp_commands;
    pthread_mutex_unlock(&mon->common.lock);
}

VersionInfo *ymp_query_version(Error **)
{
    VersionInfo *info = g_new0(VersionInfo, 1);
    info->yavo = g_new0(VersionTriple, 1);
    info->yavo->major = 11;
    info->yavo->minor = 1;
    info->yavo->micro = 1;
    info->package = g_strdup("");
    return info;
}

CommandInfoList *ymp_query_commands(Error **)
{
    Monitor *cur = monitor_cur();
    const YmpCommandList *cmds = monitor_is_ymp(cur) ? MONITOR_YMP(cur)->commands : &ymp_commands;
    CommandInfoList *list = nullptr;
    for (const YmpCommandEntry *e = cmds ? cmds->head : nullptr; e; e = e->next) {
        if (!e->enabled) {
            continue;
        }
        CommandInfo *info = g_new0(CommandInfo, 1);
        info->name = g_strdup(e->name);
        CommandInfoList *node = g_new0(CommandInfoList, 1);
        node->value = info;
        node->next = list;
        list = node;
    }
    return list;
}

static bool has_deprecated_feature(YDict *entity)
{
    YList *features = ydict_get_ylist(entity, "features");
    for (const YListEntry *e = features ? ylist_first(features) : nullptr; e; e = ylist_next(e)) {
        YString *s = yobject_to_ystring(ylist_entry_obj(e));
        if (s && !strcmp(ystring_get_str(s), "deprecated")) {
            return true;
        }
    }
    return false;
}

/* The schema without what the deprecated-output policy hides. */
static YList *schema_hide_deprecated(YList *schema)
{
    YList *out = ylist_new();
    for (const YListEntry *e = ylist_first(schema); e; e = ylist_next(e)) {
        YDict *entity = yobject_to_ydict(ylist_entry_obj(e));
        if (has_deprecated_feature(entity)) {
            continue;
        }
        YList *members = ydict_get_ylist(entity, "members");
        if (members && !g_strcmp0(ydict_get_try_str(entity, "meta-type"), "object")) {
            YDict *copy = ydict_clone_shallow(entity);
            YList *kept = ylist_new();
            for (const YListEntry *m = ylist_first(members); m; m = ylist_next(m)) {
                YDict *member = yobject_to_ydict(ylist_entry_obj(m));
                if (!has_deprecated_feature(member)) {
                    ylist_append_obj(kept, yobject_ref(ylist_entry_obj(m)));
                }
            }
            ydict_put(copy, "members", kept);
            ylist_append(out, copy);
        } else {
            ylist_append_obj(out, yobject_ref(ylist_entry_obj(e)));
        }
    }
    return out;
}

SchemaInfoList *ymp_query_ymp_schema(Error **)
{
    YObject *obj = yobject_from_ylit(&ymp_schema_ylit);
    if (compat_policy.has_deprecated_output && compat_policy.deprecated_output == COMPAT_POLICY_OUTPUT_HIDE) {
        YList *hidden = schema_hide_deprecated(yobject_to_ylist(obj));
        yobject_unref(obj);
        obj = YOBJECT(hidden);
    }
    SchemaInfoList *list = nullptr;
    Visitor *v = yobject_input_visitor_new(obj);
    visit_type_SchemaInfoList(v, nullptr, &list, &error_abort);
    visit_free(v);
    yobject_unref(obj);
    return list;
}

char *ymp_human_monitor_command(const char *command_line, bool has_cpu_index, int64_t cpu_index, Error **errp)
{
    Monitor *hmp = monitor_hmp_new_detached();
    if (has_cpu_index && monitor_set_cpu(hmp, cpu_index) < 0) {
        error_setg(errp, "Parameter '%s' expects %s", "cpu-index", "a CPU number");
        object_unref(OBJECT(hmp));
        return nullptr;
    }
    handle_hmp_command(hmp, command_line);
    pthread_mutex_lock(&hmp->lock);
    char *output = g_strdup(hmp->output->str);
    pthread_mutex_unlock(&hmp->lock);
    object_unref(OBJECT(hmp));
    return output;
}

// The interrupt statistics texts of the machine.
HumanReadableText *ymp_x_query_irq(Error **errp)
{
    return machine_query_irq_text(errp);
}

HumanReadableText *ymp_x_query_interrupt_controllers(Error **errp)
{
    return machine_query_interrupt_controllers_text(errp);
}

// add_client: hands a socket the client passed by name to a socket
// character device (any protocol but "spice", which has no server here).
void ymp_add_client(const char *protocol, const char *fdname, bool has_skipauth, bool skipauth, bool has_tls,
                    bool tls, Error **errp)
{
    int fd = monitor_get_fd(monitor_cur(), fdname, errp);
    if (fd < 0) {
        return;
    }
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0) {
        error_setg(errp, "parameter @fdname must name a socket");
        close(fd);
        return;
    }
    if (!strcmp(protocol, "spice")) {
        if (!ymp_add_client_spice(fd, has_skipauth, skipauth, has_tls, tls, errp)) {
            close(fd);
        }
        return;
    }
    if (!ymp_add_client_char(fd, protocol, errp)) {
        close(fd);
    }
}

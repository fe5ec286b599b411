/*
 * The machine protocol's dispatcher: request checks, command lookup,
 * enablement, compatibility policy, out-of-band and machine-phase checks,
 * running the handler with the right current monitor, and the response.
 */
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev.h"
#include "monitor/monitor-internal.h"
#include "util/error.h"
#include "yobject/yobject.h"

static const char *const error_class_names[YAPI_ERROR_CLASS__MAX] = {
    "GenericError", "CommandNotFound", "DeviceNotActive", "DeviceNotFound", "KVMMissingCap",
};

YDict *ymp_error_response(Error *err)
{
    YDict *error = ydict_new();
    ydict_put_str(error, "class", error_class_names[error_get_class(err)]);
    ydict_put_str(error, "desc", error_get_pretty(err));
    YDict *rsp = ydict_new();
    ydict_put(rsp, "error", error);
    error_free(err);
    return rsp;
}

bool ymp_is_oob(const YDict *dict)
{
    return ydict_haskey(dict, "exec-oob") && !ydict_haskey(dict, "execute");
}

/* Checks the members of a request; returns it as a dictionary, or none with
 * the error set. */
static YDict *ymp_dispatch_check_obj(YDict *dict, bool allow_oob, Error **errp)
{
    const char *exec_key = nullptr;
    for (const YDictEntry *ent = ydict_first(dict); ent; ent = ydict_next(dict, ent)) {
        const char *name = ydict_entry_key(ent);
        YObject *arg = ydict_entry_value(ent);
        if (!strcmp(name, "execute") || (allow_oob && !strcmp(name, "exec-oob"))) {
            if (yobject_type(arg) != YTYPE_YSTRING) {
                error_setg(errp, "YMP input member '%s' must be a string", name);
                return nullptr;
            }
            if (exec_key) {
                error_setg(errp, "YMP input member '%s' clashes with '%s'", name, exec_key);
                return nullptr;
            }
            exec_key = name;
        } else if (!strcmp(name, "arguments")) {
            if (yobject_type(arg) != YTYPE_YDICT) {
                error_setg(errp, "YMP input member 'arguments' must be an object");
                return nullptr;
            }
        } else if (!strcmp(name, "id")) {
            continue;
        } else {
            error_setg(errp, "YMP input member '%s' is unexpected", name);
            return nullptr;
        }
    }
    if (!exec_key) {
        error_setg(errp, "YMP input lacks member 'execute'");
        return nullptr;
    }
    return dict;
}

static bool compat_policy_refuses(const YmpCommandEntry *cmd, Error **errp)
{
    if ((cmd->special_features & 1) && compat_policy.has_deprecated_input) {
        if (compat_policy.deprecated_input == COMPAT_POLICY_INPUT_CRASH) {
            abort();
        }
        if (compat_policy.deprecated_input == COMPAT_POLICY_INPUT_REJECT) {
            error_set(errp, YAPI_ERROR_CLASS_COMMAND_NOT_FOUND, "%s %s %s disabled by policy", "Deprecated",
                      "command", cmd->name);
            return true;
        }
    }
    if ((cmd->special_features & 2) && compat_policy.has_unstable_input) {
        if (compat_policy.unstable_input == COMPAT_POLICY_INPUT_CRASH) {
            abort();
        }
        if (compat_policy.unstable_input == COMPAT_POLICY_INPUT_REJECT) {
            error_set(errp, YAPI_ERROR_CLASS_COMMAND_NOT_FOUND, "%s %s %s disabled by policy", "Unstable",
                      "command", cmd->name);
            return true;
        }
    }
    return false;
}

YDict *ymp_dispatch(const YmpCommandList *cmds, YObject *request, bool allow_oob, Monitor *cur_mon)
{
    Error *err = nullptr;
    YObject *id = nullptr;
    YObject *ret = nullptr;
    YDict *rsp = nullptr;
    YDict *dict = request ? yobject_to_ydict(request) : nullptr;
    const char *command;
    bool oob;
    const YmpCommandEntry *cmd;
    YDict *args;

    if (!dict) {
        error_setg(&err, "YMP input must be a JSON object");
        goto out;
    }
    id = ydict_get(dict, "id");
    if (!ymp_dispatch_check_obj(dict, allow_oob, &err)) {
        goto out;
    }
    command = ydict_get_try_str(dict, "execute");
    oob = false;
    if (!command) {
        assert(allow_oob);
        command = ydict_get_str(dict, "exec-oob");
        oob = true;
    }
    cmd = ymp_find_command(cmds, command);
    if (!cmd) {
        error_set(&err, YAPI_ERROR_CLASS_COMMAND_NOT_FOUND, "The command %s has not been found", command);
        goto out;
    }
    if (compat_policy_refuses(cmd, &err)) {
        goto out;
    }
    if (!cmd->enabled) {
        error_set(&err, YAPI_ERROR_CLASS_COMMAND_NOT_FOUND, "Command %s has been disabled%s%s", command,
                  cmd->disable_reason ? ": " : "", cmd->disable_reason ? cmd->disable_reason : "");
        goto out;
    }
    if (oob && !(cmd->options & YCO_ALLOW_OOB)) {
        error_setg(&err, "The command %s does not support OOB", command);
        goto out;
    }
    if (!phase_check(PHASE_MACHINE_READY) && !(cmd->options & YCO_ALLOW_PRECONFIG)) {
        error_setg(&err, "The command '%s' is permitted only after machine initialization has completed",
                   cmd->name);
        goto out;
    }

    args = ydict_get_ydict(dict, "arguments");
    if (args) {
        yobject_ref(args);
    } else {
        args = ydict_new();
    }

    {
        /* Handlers run in the main loop outside coroutine context; no
         * command of this engine is coroutine-aware. */
        Monitor *prev = monitor_set_cur(cur_mon);
        assert(!prev);
        cmd->fn(args, &ret, &err);
        monitor_set_cur(prev);
    }
    yobject_unref(args);
    if (err) {
        assert(!ret);
        goto out;
    }
    if (cmd->options & YCO_NO_SUCCESS_RESP) {
        assert(!ret);
        return nullptr;
    }
    if (!ret) {
        ret = YOBJECT(ydict_new());
    }
    rsp = ydict_new();
    ydict_put_obj(rsp, "return", ret);

out:
    if (err) {
        rsp = ymp_error_response(err);
    }
    if (id) {
        ydict_put_obj(rsp, "id", yobject_ref(id));
    }
    return rsp;
}

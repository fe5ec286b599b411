// Human-monitor forms of the migration commands: thin handlers over the
// machine-protocol ones. Kept apart from the formatters so that programs
// without a monitor can use those.
#include "migration/hmp-migration.h"

#include <glib.h>

#include "migration/snapshot.h"
#include "monitor/monitor.h"
#include "system/runstate.h"
#include "util/error.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"
#include "yobject/yobject.h"

// ---------------------------------------------------------------------------
// Handlers

void hmp_migrate(Monitor *mon, const YDict *args)
{
    // Both flags may be missing from the dictionary and then count as false, so a plain migrate is
    // neither detached nor resuming.
    bool detach = ydict_get_try_bool(args, "detach", false);
    bool resume = ydict_get_try_bool(args, "resume", false);
    const char *uri = ydict_get_str(args, "uri");
    Error *err = NULL;
    ymp_migrate(uri, false, NULL, true, resume, &err);
    // Leaving here keeps the notice about continuing detached from being printed for a migration
    // that did not start.
    if (hmp_handle_error(mon, err)) {
        return;
    }
    if (!detach) {
        // This monitor cannot stay suspended while the migration runs.
        monitor_printf(mon, "terminal does not allow synchronous migration, continuing detached\n");
    }
}

void hmp_migrate_cancel(Monitor *, const YDict *)
{
    // The null error pointer discards any failure, so this command reports nothing to the monitor.
    ymp_migrate_cancel(NULL);
}

void hmp_migrate_continue(Monitor *mon, const YDict *args)
{
    Error *err = NULL;
    // The fallback of -1 lies outside the enum. An unknown name therefore skips the call below and
    // leaves err set, and since the second step runs only after a good parse, one err serves both.
    int state = yapi_enum_parse(&MigrationStatus_lookup, ydict_get_str(args, "state"), -1, &err);
    if (state >= 0) {
        ymp_migrate_continue((MigrationStatus)state, &err);
    }
    hmp_handle_error(mon, err);
}

void hmp_migrate_incoming(Monitor *mon, const YDict *args)
{
    Error *err = NULL;
    // The last two flags pass exit_on_error explicitly as false. Left out, it would count as true
    // and a failed load would end the process; this way the process stays up and the user can look
    // at the error.
    ymp_migrate_incoming(ydict_get_str(args, "uri"), false, NULL, true, false, &err);
    hmp_handle_error(mon, err);
}

void hmp_migrate_recover(Monitor *mon, const YDict *args)
{
    Error *err = NULL;
    ymp_migrate_recover(ydict_get_str(args, "uri"), &err);
    hmp_handle_error(mon, err);
}

void hmp_migrate_pause(Monitor *mon, const YDict *)
{
    Error *err = NULL;
    ymp_migrate_pause(&err);
    hmp_handle_error(mon, err);
}

void hmp_migrate_start_postcopy(Monitor *mon, const YDict *)
{
    Error *err = NULL;
    ymp_migrate_start_postcopy(&err);
    hmp_handle_error(mon, err);
}

void hmp_migrate_set_capability(Monitor *mon, const YDict *args)
{
    Error *err = NULL;
    int cap = yapi_enum_parse(&MigrationCapability_lookup, ydict_get_str(args, "capability"), -1, &err);
    if (cap >= 0) {
        // The status and its one-node list live on the stack for the length of this call, so
        // neither may be given to a yapi_free function.
        MigrationCapabilityStatus status = {(MigrationCapability)cap, ydict_get_bool(args, "state")};
        MigrationCapabilityStatusList list = {NULL, &status};
        ymp_migrate_set_capabilities(&list, &err);
    }
    hmp_handle_error(mon, err);
}

void hmp_migrate_set_parameter(Monitor *mon, const YDict *args)
{
    Error *err = NULL;
    // A null record means the text was refused and err is already set, so nothing is sent and the
    // shared error handling at the end reports it.
    MigrationParameters *p =
        hmp_migrate_parameter_record(ydict_get_str(args, "parameter"), ydict_get_str(args, "value"), &err);
    if (p) {
        ymp_migrate_set_parameters(p, &err);
        // The record still belongs to this handler after the call, whether or not the parameters
        // were accepted.
        yapi_free_MigrationParameters(p);
    }
    hmp_handle_error(mon, err);
}

// Takes over the string: g_string_free with true releases the text along with the GString, so
// callers must not touch s afterwards.
static void print_string(Monitor *mon, GString *s)
{
    monitor_puts(mon, s->str);
    g_string_free(s, true);
}

void hmp_info_migrate(Monitor *mon, const YDict *args)
{
    MigrationInfo *info = ymp_query_migrate(NULL);
    GString *s = g_string_new("");
    hmp_format_migrate_info(s, info, ydict_get_try_bool(args, "all", false));
    // The text must be complete before this point, because the formatter reads the record;
    // printing needs only the string.
    yapi_free_MigrationInfo(info);
    print_string(mon, s);
}

void hmp_info_migrate_capabilities(Monitor *mon, const YDict *)
{
    MigrationCapabilityStatusList *caps = ymp_query_migrate_capabilities(NULL);
    GString *s = g_string_new("");
    hmp_format_migrate_capabilities(s, caps);
    yapi_free_MigrationCapabilityStatusList(caps);
    print_string(mon, s);
}

void hmp_info_migrate_parameters(Monitor *mon, const YDict *)
{
    MigrationParameters *p = ymp_query_migrate_parameters(NULL);
    GString *s = g_string_new("");
    hmp_format_migrate_parameters(s, p);
    yapi_free_MigrationParameters(p);
    print_string(mon, s);
}

void hmp_savevm(Monitor *mon, const YDict *args)
{
    Error *err = NULL;
    // The name is optional here, unlike in loadvm and delvm, so a null name is passed on when the
    // user gave none.
    save_snapshot(ydict_get_try_str(args, "name"), true, NULL, false, NULL, &err);
    hmp_handle_error(mon, err);
}

void hmp_loadvm(Monitor *mon, const YDict *args)
{
    // This has to be read before vm_stop, which replaces the run state that the resume below
    // needs.
    RunState saved_state = runstate_get();
    Error *err = NULL;
    // The guest is stopped first so that it does not run while its state is being replaced.
    vm_stop(RUN_STATE_RESTORE_VM);
    // Only a successful load resumes from saved_state; after a failure this handler just reports
    // the error.
    if (load_snapshot(ydict_get_str(args, "name"), NULL, false, NULL, &err)) {
        load_snapshot_resume(saved_state);
    }
    hmp_handle_error(mon, err);
}

void hmp_delvm(Monitor *mon, const YDict *args)
{
    Error *err = NULL;
    // Deleting does not touch the guest's current state, so this handler neither stops nor resumes
    // it as loadvm does.
    delete_snapshot(ydict_get_str(args, "name"), false, NULL, &err);
    hmp_handle_error(mon, err);
}

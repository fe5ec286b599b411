// Machine-protocol queries answered from the run-state core and the RAM
// blocks, the commands of features without a back end here, and the
// human monitor's balloon command.
#include <glib.h>

#include "monitor/monitor.h"
#include "system/ramblock.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-block.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-commands-migration.h"
#include "yobject/yobject.h"

CurrentMachineParams *ymp_query_current_machine(Error **)
{
    CurrentMachineParams *params = g_new0(CurrentMachineParams, 1);
    params->wakeup_suspend_support = yavo_wakeup_suspend_enabled();
    return params;
}

HumanReadableText *ymp_x_query_ramblock(Error **)
{
    return human_readable_text_from_str(ram_block_format());
}

// The engine has no persistent-reservation managers.
PRManagerInfoList *ymp_query_pr_managers(Error **) { return nullptr; }

// Dirty logging for a Xen toolstack: there is none to serve, so it is
// accepted and does nothing.
void ymp_xen_set_global_dirty_log(bool, Error **) {}

namespace {

void hmp_balloon(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_balloon(ydict_get_int(args, "value"), &err);
    hmp_handle_error(mon, err);
}

void machine_queries_hmp_register(void) { monitor_register_hmp("balloon", false, hmp_balloon); }

}  // namespace

type_init(machine_queries_hmp_register)

// The human monitor's record/replay commands.
#include <glib.h>

#include "monitor/monitor.h"
#include "replay/replay.h"
#include "util/error.h"
#include "yobject/yobject.h"

namespace {

void report(Monitor *mon, Error *err)
{
    if (err) {
        monitor_printf(mon, "Error: %s\n", error_get_pretty(err));
        error_free(err);
    }
}

}  // namespace

void hmp_info_replay(Monitor *mon, const YDict *)
{
    char *text = replay_info_text();
    monitor_printf(mon, "%s", text);
    g_free(text);
}

void hmp_replay_break(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    replay_set_break(ydict_get_int(args, "icount"), &err);
    report(mon, err);
}

void hmp_replay_delete_break(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    replay_remove_break(&err);
    report(mon, err);
}

void hmp_replay_seek(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    replay_seek_to(ydict_get_int(args, "icount"), &err);
    report(mon, err);
}

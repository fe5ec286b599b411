// The machine-protocol commands of record/replay: "query-replay",
// "replay-break", "replay-delete-break" and "replay-seek".
//
// The protocol's ReplayMode comes from the generated header here, so this
// file declares the few engine entry points it needs itself rather than
// include replay.h.
#include <glib.h>

#include "util/error.h"
#include "yapi/yapi-commands-replay.h"

extern int replay_mode;
const char *replay_get_filename(void);
uint64_t replay_get_current_icount(void);
bool replay_set_break(int64_t icount, Error **errp);
bool replay_remove_break(Error **errp);
bool replay_seek_to(int64_t icount, Error **errp);

ReplayInfo *ymp_query_replay(Error **errp)
{
    auto *info = static_cast<ReplayInfo *>(g_malloc0(sizeof(ReplayInfo)));
    info->mode = (ReplayMode)replay_mode;
    info->filename = g_strdup(replay_get_filename());
    info->icount = (int64_t)replay_get_current_icount();
    return info;
}

void ymp_replay_break(int64_t icount, Error **errp)
{
    replay_set_break(icount, errp);
}

void ymp_replay_delete_break(Error **errp)
{
    replay_remove_break(errp);
}

void ymp_replay_seek(int64_t icount, Error **errp)
{
    replay_seek_to(icount, errp);
}

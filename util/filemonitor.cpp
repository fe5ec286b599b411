// File monitoring is not provided: every request fails plainly.
#include "util/filemonitor.h"

// Stands in for file monitoring by refusing each request: creating a monitor or adding a watch
// sets an error and returns NULL or -1, while freeing and removing do nothing.
YFileMonitor *yavo_file_monitor_new(Error **errp)
{
    error_setg(errp, "File monitoring not available on this platform");
    return NULL;
}

void yavo_file_monitor_free(YFileMonitor *mon)
{
    (void)mon;
}

int64_t yavo_file_monitor_add_watch(YFileMonitor *mon, const char *dirpath,
                                    const char *filename, YFileMonitorHandler cb, void *opaque,
                                    Error **errp)
{
    (void)mon;
    (void)dirpath;
    (void)filename;
    (void)cb;
    (void)opaque;
    // Nothing is registered, so `cb` is not called.
    error_setg(errp, "File monitoring not available on this platform");
    return -1;
}

void yavo_file_monitor_remove_watch(YFileMonitor *mon, const char *dirpath, int64_t id)
{
    (void)mon;
    (void)dirpath;
    (void)id;
}

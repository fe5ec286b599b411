// File monitoring is not available on this platform.
#pragma once

#include <stdint.h>

#include "util/error.h"

// Declares the file-watching interface: a monitor handle, the event kinds and the callback that
// would receive them. The handle type is incomplete, so users can hold only pointers to it.
typedef struct YFileMonitor YFileMonitor;

typedef enum {
    YFILE_MONITOR_EVENT_CREATED,
    YFILE_MONITOR_EVENT_MODIFIED,
    YFILE_MONITOR_EVENT_DELETED,
    YFILE_MONITOR_EVENT_ATTRIBUTES,
    YFILE_MONITOR_EVENT_IGNORED,
} YFileMonitorEvent;

// `opaque` is the caller's own pointer, given when the watch is added.
typedef void (*YFileMonitorHandler)(int64_t id, YFileMonitorEvent event, const char *filename,
                                    void *opaque);

YFileMonitor *yavo_file_monitor_new(Error **errp);
void yavo_file_monitor_free(YFileMonitor *mon);
int64_t yavo_file_monitor_add_watch(YFileMonitor *mon, const char *dirpath,
                                    const char *filename, YFileMonitorHandler cb, void *opaque,
                                    Error **errp);
void yavo_file_monitor_remove_watch(YFileMonitor *mon, const char *dirpath, int64_t id);

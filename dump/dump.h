// Guest memory dumps: what the rest of the engine asks of them.
#pragma once

#include <stdbool.h>

typedef struct Error Error;
typedef struct Monitor Monitor;
typedef struct YDict YDict;

// True while a dump is being written (stop and cont refuse then).
bool yavo_system_dump_in_progress(void);
// Whether a Windows crash dump can be written right now.
bool win_dump_available(Error **errp);

// Human-monitor commands "dump-guest-memory" and "info dump".
void hmp_dump_guest_memory(Monitor *mon, const YDict *args);
void hmp_info_dump(Monitor *mon, const YDict *args);

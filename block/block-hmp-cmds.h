// Human-monitor block commands (block/block-hmp-cmds.cpp), as the
// monitor's command table calls them.
#pragma once

// Gives the block commands one common shape: a handler takes the monitor and the command's
// arguments as a const dictionary and returns nothing, so a failure can't reach the caller through
// a return value. hmp_snapshot_dump stands apart as a helper: it takes a snapshot record in place
// of arguments. The three types are just declared, since the prototypes use them through pointers;
// code that looks inside them needs their definitions.
typedef struct Monitor Monitor;
typedef struct YDict YDict;
typedef struct SnapshotInfo SnapshotInfo;

void hmp_yavo_io(Monitor *mon, const YDict *args);
void hmp_block_set_io_throttle(Monitor *mon, const YDict *args);
void hmp_info_block(Monitor *mon, const YDict *args);
void hmp_info_blockstats(Monitor *mon, const YDict *args);
void hmp_drive_add(Monitor *mon, const YDict *args);
void hmp_drive_del(Monitor *mon, const YDict *args);
void hmp_commit(Monitor *mon, const YDict *args);
void hmp_block_resize(Monitor *mon, const YDict *args);
void hmp_eject(Monitor *mon, const YDict *args);
void hmp_block_stream(Monitor *mon, const YDict *args);
void hmp_drive_mirror(Monitor *mon, const YDict *args);
void hmp_drive_backup(Monitor *mon, const YDict *args);
void hmp_block_job_set_speed(Monitor *mon, const YDict *args);
void hmp_block_job_cancel(Monitor *mon, const YDict *args);
void hmp_block_job_complete(Monitor *mon, const YDict *args);
void hmp_block_job_pause(Monitor *mon, const YDict *args);
void hmp_block_job_resume(Monitor *mon, const YDict *args);
void hmp_info_block_jobs(Monitor *mon, const YDict *args);
void hmp_nbd_server_start(Monitor *mon, const YDict *args);
void hmp_nbd_server_add(Monitor *mon, const YDict *args);
void hmp_nbd_server_remove(Monitor *mon, const YDict *args);
void hmp_nbd_server_stop(Monitor *mon, const YDict *args);
// One row of a snapshot table (the header for null), without line end.
void hmp_snapshot_dump(Monitor *mon, const SnapshotInfo *sn);

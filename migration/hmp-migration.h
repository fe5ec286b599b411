// Human-monitor migration commands. The handlers take the monitor's parsed
// argument dictionary; the formatters build the texts they print.
#pragma once

#include <glib.h>

// Declares the text monitor's migration and snapshot commands in two layers: handlers that act on
// parsed arguments, and helpers that convert between records and text. An info handler queries a
// record, lets a formatter fill a GString, then frees the record and prints the string. Setting a
// parameter runs the other way, from text to a record that is sent and then freed. The forward
// declarations suffice for passing pointers.
typedef struct Error Error;
typedef struct Monitor Monitor;
typedef struct YDict YDict;
typedef struct MigrationInfo MigrationInfo;
typedef struct MigrationCapabilityStatusList MigrationCapabilityStatusList;
typedef struct MigrationParameters MigrationParameters;

void hmp_migrate(Monitor *mon, const YDict *args);
void hmp_migrate_cancel(Monitor *mon, const YDict *args);
void hmp_migrate_continue(Monitor *mon, const YDict *args);
void hmp_migrate_incoming(Monitor *mon, const YDict *args);
void hmp_migrate_recover(Monitor *mon, const YDict *args);
void hmp_migrate_pause(Monitor *mon, const YDict *args);
void hmp_migrate_start_postcopy(Monitor *mon, const YDict *args);
void hmp_migrate_set_capability(Monitor *mon, const YDict *args);
void hmp_migrate_set_parameter(Monitor *mon, const YDict *args);
void hmp_info_migrate(Monitor *mon, const YDict *args);
void hmp_info_migrate_capabilities(Monitor *mon, const YDict *args);
void hmp_info_migrate_parameters(Monitor *mon, const YDict *args);
void hmp_savevm(Monitor *mon, const YDict *args);
void hmp_loadvm(Monitor *mon, const YDict *args);
void hmp_delvm(Monitor *mon, const YDict *args);

// The formatters only read their record and write to out; the caller creates and frees both.
void hmp_format_migrate_info(GString *out, const MigrationInfo *info, bool all);
void hmp_format_migrate_capabilities(GString *out, const MigrationCapabilityStatusList *caps);
void hmp_format_migrate_parameters(GString *out, const MigrationParameters *params);
// The record migrate_set_parameter sends for one parameter given as text.
MigrationParameters *hmp_migrate_parameter_record(const char *param, const char *value, Error **errp);

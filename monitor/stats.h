/*
 * The statistics registry: providers publish results and the schemas that
 * describe them; "query-stats", "query-stats-schemas" and "info stats"
 * collect them.
 */
#pragma once

#include <stdbool.h>

#include "yapi/yapi-types-stats.h"

typedef struct Error Error;
typedef struct strList strList;

typedef void StatRetrieveFunc(StatsResultList **result, StatsTarget target, strList *names, strList *targets,
                              Error **errp);
typedef void SchemaRetrieveFunc(StatsSchemaList **result, Error **errp);

void add_stats_callbacks(StatsProvider provider, StatRetrieveFunc *stats_fn, SchemaRetrieveFunc *schemas_fn);
void add_stats_entry(StatsResultList **stats_results, StatsProvider provider, const char *yom_path,
                     StatsList *stats_list);
void add_stats_schema(StatsSchemaList **schema_results, StatsProvider provider, StatsTarget target,
                      StatsSchemaValueList *stats_list);
bool apply_str_list_filter(const char *string, strList *list);

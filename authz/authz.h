// Authorization objects: may this identity use the service?
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "yapi/yapi-types-authz.h"
#include "yom/object.h"

// These names are also what object creation and the cast checks go by.
#define TYPE_YAUTHZ "authz"
#define TYPE_YAUTHZ_SIMPLE "authz-simple"
#define TYPE_YAUTHZ_LIST "authz-list"
#define TYPE_YAUTHZ_LIST_FILE "authz-list-file"

// Common base; it comes first in the derived structs, so a pointer to one can be used as a YAuthZ.
typedef struct YAuthZ {
    Object parent_obj;
} YAuthZ;

typedef struct YAuthZClass {
    ObjectClass parent_class;
    // The decision itself. False without an error is a plain refusal.
    bool (*is_allowed)(YAuthZ *authz, const char *identity, Error **errp);
} YAuthZClass;

typedef struct YAuthZSimple {
    YAuthZ parent_obj;
    char *identity;
} YAuthZSimple;

typedef struct YAuthZList {
    YAuthZ parent_obj;
    YAuthZListPolicy policy;
    // Owned chain in order of evaluation; policy applies when nothing in it matches.
    YAuthZListRuleList *rules;
} YAuthZList;

typedef struct YFileMonitor YFileMonitor;

typedef struct YAuthZListFile {
    YAuthZ parent_obj;
    // Owned reference to the list made from the file; null after a failed reload, which refuses
    // everybody.
    YAuthZ *list;
    char *filename;
    bool refresh;
    YFileMonitor *file_monitor;
    // Result of adding the watch, -1 before that.
    int64_t file_watch;
} YAuthZListFile;

bool yauthz_is_allowed(YAuthZ *authz, const char *identity, Error **errp);
bool yauthz_is_allowed_by_id(const char *authzid, const char *identity, Error **errp);

YAuthZSimple *yauthz_simple_new(const char *id, const char *identity, Error **errp);
YAuthZList *yauthz_list_new(const char *id, YAuthZListPolicy policy, Error **errp);
YAuthZListFile *yauthz_list_file_new(const char *id, const char *filename, bool refresh, Error **errp);

size_t yauthz_list_append_rule(YAuthZList *auth, const char *match, YAuthZListPolicy policy,
                               YAuthZListFormat format);
// Returns the index really used, which is smaller than the one asked for when that lies past the
// end.
size_t yauthz_list_insert_rule(YAuthZList *auth, const char *match, YAuthZListPolicy policy,
                               YAuthZListFormat format, size_t index);
ssize_t yauthz_list_delete_rule(YAuthZList *auth, const char *match);

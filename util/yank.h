/*
 * Yank instances: components that may hang on an unresponsive peer
 * register recovery functions (typically shutting a socket down); the
 * protocol command `yank` runs them on request and `query-yank` lists
 * what can be yanked.
 *
 * The instance records have the shapes of the generated schema types;
 * they are written out here until the generated API provides them.
 */
#pragma once

#include <stdbool.h>

#include "util/error.h"

typedef enum YankInstanceType {
    YANK_INSTANCE_TYPE_BLOCK_NODE = 0,
    YANK_INSTANCE_TYPE_CHARDEV = 1,
    YANK_INSTANCE_TYPE_MIGRATION = 2,
    YANK_INSTANCE_TYPE__MAX,
} YankInstanceType;

typedef struct YankInstance {
    YankInstanceType type;
    union {
        struct { char *node_name; } block_node;
        struct { char *id; } chardev;
    } u;
} YankInstance;

typedef struct YankInstanceList {
    struct YankInstanceList *next;
    YankInstance *value;
} YankInstanceList;

typedef void (YankFn)(void *opaque);

bool yank_register_instance(const YankInstance *instance, Error **errp);
void yank_unregister_instance(const YankInstance *instance);
void yank_register_function(const YankInstance *instance, YankFn *func, void *opaque);
void yank_unregister_function(const YankInstance *instance, YankFn *func, void *opaque);

void ymp_yank(YankInstanceList *instances, Error **errp);
YankInstanceList *ymp_query_yank(Error **errp);

YankInstance *yapi_clone_YankInstance(const YankInstance *src);
void yapi_free_YankInstance(YankInstance *obj);
void yapi_free_YankInstanceList(YankInstanceList *obj);

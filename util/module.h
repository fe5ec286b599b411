// Module-init registry: start-up work announced from static constructors and
// run later, kind by kind, in a fixed order.
#pragma once

#include <stdbool.h>

#include "util/error.h"

typedef enum {
    MODULE_INIT_MIGRATION = 0,
    MODULE_INIT_BLOCK = 1,
    MODULE_INIT_OPTS = 2,
    MODULE_INIT_YOM_EARLY = 3,
    MODULE_INIT_YOM = 4,
    MODULE_INIT_TRACE = 5,
    MODULE_INIT_MAX = 9,
} module_init_type;

void register_module_init(void (*fn)(void), module_init_type type);
void register_dso_module_init(void (*fn)(void), module_init_type type);
void module_call_init(module_init_type type);

// Registers FUNCTION under KIND before main() runs.
#define module_init(function, kind)                                            \
    static void __attribute__((constructor)) do_yavo_init_##function(void)     \
    {                                                                          \
        register_module_init(function, kind);                                  \
    }

#define opts_init(function) module_init(function, MODULE_INIT_OPTS)
#define type_init(function) module_init(function, MODULE_INIT_YOM)
#define type_init_early(function) module_init(function, MODULE_INIT_YOM_EARLY)

// For a file whose types name a parent registered in another file: names
// FUNCTION, defined in the parent's file, so that every program linking
// these types links their parent too (a static archive only brings in the
// objects a program refers to).
#define type_parent_link(function) \
    [[gnu::used]] static const void *const type_parent_link_##function = (const void *)&function
#define trace_init(function) module_init(function, MODULE_INIT_TRACE)
#define block_init(function) module_init(function, MODULE_INIT_BLOCK)
#define migration_init(function) module_init(function, MODULE_INIT_MIGRATION)

// Loadable modules are not supported: everything is built in.
void module_init_info(const void *info);
void module_allow_arch(const char *arch);
void yavo_load_module_for_opts(const char *group);
void module_load_yom_all(void);
int module_load(const char *prefix, const char *name, Error **errp);
int module_load_yom(const char *type, Error **errp);

// ---------------------------------------------------------------------------
// Data directories searched for firmware images, device trees and keymaps.

enum {
    YAVO_FILE_TYPE_BIOS = 0,
    YAVO_FILE_TYPE_DTB = 1,
    YAVO_FILE_TYPE_KEYMAP = 2,
};

void yavo_add_data_dir(char *path);
void yavo_add_default_firmwarepath(void);
char *yavo_find_file(int type, const char *name);
void yavo_list_data_dirs(void);

// Module-init registry and data-directory search path.
#include "util/module.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "trace/util-events.h"
#include "util/cutils.h"

typedef struct ModuleEntry {
    void (*init)(void);
    module_init_type type;
    struct ModuleEntry *next;
} ModuleEntry;

typedef struct ModuleList {
    ModuleEntry *head;
    ModuleEntry **tail;
} ModuleList;

static ModuleList init_type_list[MODULE_INIT_MAX];
static bool modules_init_done[MODULE_INIT_MAX];
static ModuleList dso_init_list;
static bool init_lists_done;

// Lists are set up on first use: registration runs from constructors whose
// order against other constructors is unknown.
static void init_lists(void)
{
    if (init_lists_done) {
        return;
    }
    for (int i = 0; i < MODULE_INIT_MAX; i++) {
        init_type_list[i].head = NULL;
        init_type_list[i].tail = &init_type_list[i].head;
    }
    dso_init_list.head = NULL;
    dso_init_list.tail = &dso_init_list.head;
    init_lists_done = true;
}

static void list_append(ModuleList *l, void (*fn)(void), module_init_type type)
{
    ModuleEntry *e = g_new0(ModuleEntry, 1);
    e->init = fn;
    e->type = type;
    *l->tail = e;
    l->tail = &e->next;
}

void register_module_init(void (*fn)(void), module_init_type type)
{
    assert(type >= 0 && type < MODULE_INIT_MAX);
    init_lists();
    list_append(&init_type_list[type], fn, type);
}

void register_dso_module_init(void (*fn)(void), module_init_type type)
{
    init_lists();
    list_append(&dso_init_list, fn, type);
}

void module_call_init(module_init_type type)
{
    assert(type >= 0 && type < MODULE_INIT_MAX);
    init_lists();
    if (modules_init_done[type]) {
        return;
    }
    for (ModuleEntry *e = init_type_list[type].head; e; e = e->next) {
        e->init();
    }
    modules_init_done[type] = true;
}

void module_init_info(const void *info)
{
    (void)info;
}

void module_allow_arch(const char *arch)
{
    (void)arch;
}

void yavo_load_module_for_opts(const char *group)
{
    (void)group;
}

void module_load_yom_all(void)
{
}

// 2: the module is built in, nothing to load.
int module_load(const char *prefix, const char *name, Error **errp)
{
    (void)prefix;
    (void)name;
    (void)errp;
    return 2;
}

int module_load_yom(const char *type, Error **errp)
{
    (void)type;
    (void)errp;
    return 2;
}

// ---------------------------------------------------------------------------
// Data directories

enum { MAX_DATA_DIRS = 16 };

static char *data_dir[MAX_DATA_DIRS];
static int data_dir_idx;

void yavo_add_data_dir(char *path)
{
    if (path == NULL) {
        return;
    }
    if (data_dir_idx == MAX_DATA_DIRS) {
        g_free(path);
        return;
    }
    for (int i = 0; i < data_dir_idx; i++) {
        if (strcmp(data_dir[i], path) == 0) {
            g_free(path);
            return;
        }
    }
    data_dir[data_dir_idx++] = path;
}

void yavo_add_default_firmwarepath(void)
{
    yavo_add_data_dir(get_relocated_path("/usr/share/yavo-firmware"));
    yavo_add_data_dir(get_relocated_path("/usr/share/yavo"));
}

char *yavo_find_file(int type, const char *name)
{
    const char *subdir;
    switch (type) {
    case YAVO_FILE_TYPE_BIOS:
        subdir = "";
        break;
    case YAVO_FILE_TYPE_DTB:
        subdir = "dtb/";
        break;
    case YAVO_FILE_TYPE_KEYMAP:
        subdir = "keymaps/";
        break;
    default:
        abort();
    }

    if (access(name, R_OK) == 0) {
        trace_load_file(name, name);
        return g_strdup(name);
    }
    for (int i = 0; i < data_dir_idx; i++) {
        char *buf = g_strdup_printf("%s/%s%s", data_dir[i], subdir, name);
        if (access(buf, R_OK) == 0) {
            trace_load_file(name, buf);
            return buf;
        }
        g_free(buf);
    }
    return NULL;
}

void yavo_list_data_dirs(void)
{
    for (int i = 0; i < data_dir_idx; i++) {
        printf("%s\n", data_dir[i]);
    }
}

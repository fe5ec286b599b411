/*
 * Yank instances.
 */
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "util/thread.h"
#include "util/yank.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"

/* Schema records: visit, clone and free functions as the generator writes them. */

static const char *const YankInstanceType_names[] = { "block-node", "chardev", "migration" };
static const EnumLookupTable YankInstanceType_lookup = {
    YankInstanceType_names, nullptr, YANK_INSTANCE_TYPE__MAX,
};

static bool visit_type_YankInstance(Visitor *v, const char *name, YankInstance **obj,
                                    Error **errp)
{
    bool ok = false;
    if (!visit_start_struct(v, name, (void **)obj, sizeof(YankInstance), errp)) {
        return false;
    }
    if (!*obj) {
        assert(visit_is_dealloc(v));
        ok = true;
        goto out_obj;
    }
    {
        int type = (*obj)->type;
        if (!visit_type_enum(v, "type", &type, &YankInstanceType_lookup, errp)) {
            goto out_obj;
        }
        (*obj)->type = (YankInstanceType)type;
    }
    switch ((*obj)->type) {
    case YANK_INSTANCE_TYPE_BLOCK_NODE:
        if (!visit_type_str(v, "node-name", &(*obj)->u.block_node.node_name, errp)) {
            goto out_obj;
        }
        break;
    case YANK_INSTANCE_TYPE_CHARDEV:
        if (!visit_type_str(v, "id", &(*obj)->u.chardev.id, errp)) {
            goto out_obj;
        }
        break;
    case YANK_INSTANCE_TYPE_MIGRATION:
        break;
    default:
        abort();
    }
    ok = visit_check_struct(v, errp);
out_obj:
    visit_end_struct(v, (void **)obj);
    if (!ok && visit_is_input(v)) {
        yapi_free_YankInstance(*obj);
        *obj = nullptr;
    }
    return ok;
}

YankInstance *yapi_clone_YankInstance(const YankInstance *src)
{
    if (!src) {
        return nullptr;
    }
    YankInstance *dst = (YankInstance *)src;
    Visitor *v = yapi_clone_visitor_new();
    visit_type_YankInstance(v, nullptr, &dst, &error_abort);
    visit_free(v);
    return dst;
}

void yapi_free_YankInstance(YankInstance *obj)
{
    if (!obj) {
        return;
    }
    Visitor *v = yapi_dealloc_visitor_new();
    visit_type_YankInstance(v, nullptr, &obj, nullptr);
    visit_free(v);
}

void yapi_free_YankInstanceList(YankInstanceList *obj)
{
    while (obj) {
        YankInstanceList *next = obj->next;
        yapi_free_YankInstance(obj->value);
        g_free(obj);
        obj = next;
    }
}

/* Registry */

typedef struct YankFuncEntry {
    YankFn *func;
    void *opaque;
    struct YankFuncEntry *next;
} YankFuncEntry;

typedef struct YankInstanceEntry {
    YankInstance *instance;
    YankFuncEntry *funcs;  /* newest first */
    struct YankInstanceEntry *next;
} YankInstanceEntry;

/* All registered instances, newest first; guarded by yank_lock. */
static YankInstanceEntry *yank_instance_list;
static YavoMutex yank_lock;

static void __attribute__((constructor)) yank_init(void)
{
    yavo_mutex_init(&yank_lock);
}

static bool yank_instance_equal(const YankInstance *a, const YankInstance *b)
{
    if (a->type != b->type) {
        return false;
    }
    switch (a->type) {
    case YANK_INSTANCE_TYPE_BLOCK_NODE:
        return !strcmp(a->u.block_node.node_name, b->u.block_node.node_name);
    case YANK_INSTANCE_TYPE_CHARDEV:
        return !strcmp(a->u.chardev.id, b->u.chardev.id);
    case YANK_INSTANCE_TYPE_MIGRATION:
        return true;
    default:
        abort();
    }
}

static YankInstanceEntry **yank_find_entry(const YankInstance *instance)
{
    for (YankInstanceEntry **p = &yank_instance_list; *p; p = &(*p)->next) {
        if (yank_instance_equal((*p)->instance, instance)) {
            return p;
        }
    }
    return nullptr;
}

bool yank_register_instance(const YankInstance *instance, Error **errp)
{
    YavoMutexGuard guard(&yank_lock);
    if (yank_find_entry(instance)) {
        error_setg(errp, "duplicate yank instance");
        return false;
    }
    YankInstanceEntry *entry = g_new0(YankInstanceEntry, 1);
    entry->instance = yapi_clone_YankInstance(instance);
    entry->next = yank_instance_list;
    yank_instance_list = entry;
    return true;
}

void yank_unregister_instance(const YankInstance *instance)
{
    YavoMutexGuard guard(&yank_lock);
    YankInstanceEntry **p = yank_find_entry(instance);
    assert(p && "entry");
    YankInstanceEntry *entry = *p;
    assert(!entry->funcs);
    *p = entry->next;
    yapi_free_YankInstance(entry->instance);
    g_free(entry);
}

void yank_register_function(const YankInstance *instance, YankFn *func, void *opaque)
{
    YavoMutexGuard guard(&yank_lock);
    YankInstanceEntry **p = yank_find_entry(instance);
    assert(p && "entry");
    YankFuncEntry *f = g_new0(YankFuncEntry, 1);
    f->func = func;
    f->opaque = opaque;
    f->next = (*p)->funcs;
    (*p)->funcs = f;
}

void yank_unregister_function(const YankInstance *instance, YankFn *func, void *opaque)
{
    YavoMutexGuard guard(&yank_lock);
    YankInstanceEntry **p = yank_find_entry(instance);
    assert(p && "entry");
    for (YankFuncEntry **f = &(*p)->funcs; *f; f = &(*f)->next) {
        if ((*f)->func == func && (*f)->opaque == opaque) {
            YankFuncEntry *dead = *f;
            *f = dead->next;
            g_free(dead);
            return;
        }
    }
    abort();
}

void ymp_yank(YankInstanceList *instances, Error **errp)
{
    YavoMutexGuard guard(&yank_lock);
    for (YankInstanceList *l = instances; l; l = l->next) {
        if (!yank_find_entry(l->value)) {
            error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Instance not found");
            return;
        }
    }
    for (YankInstanceList *l = instances; l; l = l->next) {
        YankInstanceEntry *entry = *yank_find_entry(l->value);
        for (YankFuncEntry *f = entry->funcs; f; f = f->next) {
            f->func(f->opaque);
        }
    }
}

YankInstanceList *ymp_query_yank(Error **errp)
{
    YavoMutexGuard guard(&yank_lock);
    YankInstanceList *ret = nullptr;
    /* The registry is newest first; prepending gives oldest first. */
    for (YankInstanceEntry *e = yank_instance_list; e; e = e->next) {
        YankInstanceList *node = g_new0(YankInstanceList, 1);
        node->value = yapi_clone_YankInstance(e->instance);
        node->next = ret;
        ret = node;
    }
    return ret;
}

// User-created objects: -object and object-add / object-del, help texts,
// the object protocol commands and the event-loop base type.
#include <assert.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "util/module.h"
#include "util/option.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-ydev.h"
#include "yapi/yapi-commands-yom.h"
#include "yapi/yapi-types-yom.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yom/object-interfaces.h"

// ---------------------------------------------------------------------------
// Creating and deleting

Object *user_creatable_add_type(const char *type, const char *id, const YDict *ydict,
                                Visitor *v, Error **errp)
{
    return object_new_with_props_from_ydict(type, object_get_objects_root(), id, ydict, v, errp);
}

bool user_creatable_add_yapi(ObjectOptions *options, Error **errp)
{
    YObject *obj = NULL;
    Visitor *v = yobject_output_visitor_new(&obj);
    visit_type_ObjectOptions(v, NULL, &options, &error_abort);
    visit_complete(v, &obj);
    visit_free(v);

    YDict *props = yobject_to_ydict(obj);
    ydict_del(props, "yom-type");
    ydict_del(props, "id");

    v = yobject_input_visitor_new(obj);
    Object *created = user_creatable_add_type(ObjectType_lookup.array[options->yom_type],
                                              options->id, props, v, errp);
    visit_free(v);
    yobject_unref(obj);
    return created != NULL;
}

ObjectOptions *user_creatable_parse_str(const char *str, Error **errp)
{
    ERRP_GUARD();
    ObjectOptions *options = NULL;
    Visitor *v;

    if (str[0] == '{') {
        YObject *args = yobject_from_json(str, errp);
        if (!args) {
            return NULL;
        }
        v = yobject_input_visitor_new(args);
        yobject_unref(args);
    } else {
        bool help = false;
        YDict *args = keyval_parse(str, "yom-type", &help, errp);
        if (*errp) {
            return NULL;
        }
        if (help) {
            const char *type = ydict_get_try_str(args, "yom-type");
            if (!type || !type_print_class_properties(type)) {
                user_creatable_print_types();
            }
            yobject_unref(args);
            return NULL;
        }
        v = yobject_input_visitor_new_keyval(YOBJECT(args));
        yobject_unref(args);
    }
    visit_type_ObjectOptions(v, NULL, &options, errp);
    visit_free(v);
    return options;
}

bool user_creatable_add_from_str(const char *str, Error **errp)
{
    ERRP_GUARD();
    ObjectOptions *options = user_creatable_parse_str(str, errp);
    if (!options) {
        return false;
    }
    bool ok = user_creatable_add_yapi(options, errp);
    yapi_free_ObjectOptions(options);
    return ok;
}

void user_creatable_process_cmdline(const char *cmdline)
{
    if (!user_creatable_add_from_str(cmdline, &error_fatal)) {
        // Help was printed.
        exit(0);
    }
}

bool user_creatable_del(const char *id, Error **errp)
{
    ERRP_GUARD();
    Object *container = object_get_objects_root();
    Object *obj = object_resolve_path_component(container, id);
    if (!obj) {
        error_setg(errp, "object '%s' not found", id);
        return false;
    }
    if (!user_creatable_prepare_delete(USER_CREATABLE(obj), errp)) {
        return false;
    }
    YavoOptsList *list = yavo_find_opts_err("object", NULL);
    if (list) {
        YavoOpts *opts = yavo_opts_find(list, id);
        if (opts) {
            yavo_opts_del(opts);
        }
    }
    object_unparent(obj);
    return true;
}

void user_creatable_cleanup(void)
{
    object_unparent(object_get_objects_root());
}

// ---------------------------------------------------------------------------
// Help

char *object_property_help(const char *name, const char *type, YObject *defval,
                           const char *description)
{
    GString *str = g_string_new(NULL);
    g_string_append_printf(str, "  %s=<%s>", name, type);
    if (description || defval) {
        if (str->len < 24) {
            g_string_append_printf(str, "%*s", 24 - (int)str->len, "");
        }
        g_string_append(str, " - ");
    }
    if (description) {
        g_string_append(str, description);
    }
    if (defval) {
        char *def;
        if (yobject_type(defval) == YTYPE_YSTRING) {
            def = g_strdup(ystring_get_str(yobject_to_ystring(defval)));
        } else if (yobject_type(defval) == YTYPE_YBOOL) {
            def = g_strdup(ybool_get_bool(yobject_to_ybool(defval)) ? "on" : "off");
        } else {
            GString *json = yobject_to_json(defval);
            def = g_string_free(json, false);
        }
        g_string_append_printf(str, " (default: %s)", def);
        g_free(def);
    }
    return g_string_free(str, false);
}

void user_creatable_print_types(void)
{
    yavo_printf("List of user creatable objects:\n");
    GSList *list = object_class_get_list_sorted(TYPE_USER_CREATABLE, false);
    for (GSList *l = list; l; l = l->next) {
        ObjectClass *oc = (ObjectClass *)l->data;
        yavo_printf("  %s\n", object_class_get_name(oc));
    }
    g_slist_free(list);
}

static gint strcmp_bytes(gconstpointer a, gconstpointer b)
{
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

bool type_print_class_properties(const char *type)
{
    ObjectClass *klass = object_class_by_name(type);
    if (!klass) {
        return false;
    }
    GPtrArray *array = g_ptr_array_new();
    ObjectPropertyIterator iter;
    object_class_property_iter_init(&iter, klass);
    ObjectProperty *prop;
    while ((prop = object_property_iter_next(&iter))) {
        if (!prop->set) {
            continue;
        }
        g_ptr_array_add(array,
                        object_property_help(prop->name, prop->type, prop->defval,
                                             prop->description));
    }
    g_ptr_array_sort(array, strcmp_bytes);
    if (array->len > 0) {
        yavo_printf("%s options:\n", type);
    } else {
        yavo_printf("There are no options for %s.\n", type);
    }
    for (guint i = 0; i < array->len; i++) {
        yavo_printf("%s\n", (char *)array->pdata[i]);
        g_free(array->pdata[i]);
    }
    g_ptr_array_free(array, true);
    return true;
}

bool user_creatable_print_help(const char *type, YavoOpts *opts)
{
    if (type && (strcmp(type, "help") == 0 || strcmp(type, "?") == 0)) {
        user_creatable_print_types();
        return true;
    }
    if (type && yavo_opt_has_help_opt(opts)) {
        return type_print_class_properties(type);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Protocol commands

static Object *resolve_for_listing(const char *path, Error **errp)
{
    bool ambiguous = false;
    Object *obj = object_resolve_path(path, &ambiguous);
    if (obj == NULL) {
        if (ambiguous) {
            error_setg(errp, "Path '%s' is ambiguous", path);
        } else {
            error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
        }
    }
    return obj;
}

ObjectPropertyInfoList *ymp_yom_list(const char *path, Error **errp)
{
    Object *obj = resolve_for_listing(path, errp);
    if (!obj) {
        return NULL;
    }
    ObjectPropertyInfoList *props = NULL;
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    ObjectProperty *prop;
    while ((prop = object_property_iter_next(&iter))) {
        ObjectPropertyInfo *value = g_new0(ObjectPropertyInfo, 1);
        value->name = g_strdup(prop->name);
        value->type = g_strdup(prop->type);
        ObjectPropertyInfoList *node = g_new0(ObjectPropertyInfoList, 1);
        node->value = value;
        node->next = props;
        props = node;
    }
    return props;
}

static ObjectPropertyValueList *object_property_values(Object *obj)
{
    ObjectPropertyValueList *list = NULL;
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    ObjectProperty *prop;
    while ((prop = object_property_iter_next(&iter))) {
        ObjectPropertyValue *value = g_new0(ObjectPropertyValue, 1);
        value->name = g_strdup(prop->name);
        value->type = g_strdup(prop->type);
        value->value = object_property_get_yobject(obj, prop->name, NULL);
        ObjectPropertyValueList *node = g_new0(ObjectPropertyValueList, 1);
        node->value = value;
        node->next = list;
        list = node;
    }
    return list;
}

ObjectPropertiesValuesList *ymp_yom_list_get(strList *paths, Error **errp)
{
    ObjectPropertiesValuesList *head = NULL, **tail = &head;
    for (strList *p = paths; p; p = p->next) {
        Object *obj = resolve_for_listing(p->value, errp);
        if (!obj) {
            yapi_free_ObjectPropertiesValuesList(head);
            return NULL;
        }
        ObjectPropertiesValues *item = g_new0(ObjectPropertiesValues, 1);
        item->properties = object_property_values(obj);
        ObjectPropertiesValuesList *node = g_new0(ObjectPropertiesValuesList, 1);
        node->value = item;
        *tail = node;
        tail = &node->next;
    }
    return head;
}

static Object *resolve_any(const char *path, Error **errp)
{
    Object *obj = object_resolve_path(path, NULL);
    if (!obj) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
    }
    return obj;
}

void ymp_yom_set(const char *path, const char *property, YObject *value, Error **errp)
{
    Object *obj = resolve_any(path, errp);
    if (obj) {
        object_property_set_yobject(obj, property, value, errp);
    }
}

YObject *ymp_yom_get(const char *path, const char *property, Error **errp)
{
    Object *obj = resolve_any(path, errp);
    if (!obj) {
        return NULL;
    }
    return object_property_get_yobject(obj, property, errp);
}

static void ymp_yom_add_type(ObjectClass *klass, void *data)
{
    ObjectTypeInfoList **pret = (ObjectTypeInfoList **)data;
    ObjectTypeInfo *info = g_new0(ObjectTypeInfo, 1);
    info->name = g_strdup(object_class_get_name(klass));
    info->has_abstract = info->abstract = object_class_is_abstract(klass);
    ObjectClass *parent = object_class_get_parent(klass);
    if (parent) {
        info->parent = g_strdup(object_class_get_name(parent));
    }
    ObjectTypeInfoList *node = g_new0(ObjectTypeInfoList, 1);
    node->value = info;
    node->next = *pret;
    *pret = node;
}

ObjectTypeInfoList *ymp_yom_list_types(const char *implements, bool has_abstract, bool abstract,
                                       Error **errp)
{
    ObjectTypeInfoList *ret = NULL;
    module_load_yom_all();
    object_class_foreach(ymp_yom_add_type, implements, has_abstract && abstract, &ret);
    return ret;
}

static ObjectPropertyInfoList *property_info_prepend(ObjectPropertyInfoList *list,
                                                     ObjectProperty *prop)
{
    ObjectPropertyInfo *info = g_new0(ObjectPropertyInfo, 1);
    info->name = g_strdup(prop->name);
    info->type = g_strdup(prop->type);
    info->description = g_strdup(prop->description);
    info->default_value = prop->defval ? yobject_ref(prop->defval) : NULL;
    ObjectPropertyInfoList *node = g_new0(ObjectPropertyInfoList, 1);
    node->value = info;
    node->next = list;
    return node;
}

ObjectPropertyInfoList *ymp_device_list_properties(const char *y_typename, Error **errp)
{
    ObjectClass *klass = module_object_class_by_name(y_typename);
    if (klass == NULL) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", y_typename);
        return NULL;
    }
    if (!object_class_dynamic_cast(klass, "device") || object_class_is_abstract(klass)) {
        error_setg(errp, "Parameter '%s' expects %s", "typename", "a non-abstract device type");
        return NULL;
    }
    Object *obj = object_new(y_typename);
    ObjectPropertyInfoList *prop_list = NULL;
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    ObjectProperty *prop;
    static const char *const skipped[] = {"type", "realized", "hotpluggable", "hotplugged",
                                          "parent_bus"};
    while ((prop = object_property_iter_next(&iter))) {
        bool skip = false;
        for (const char *s : skipped) {
            skip = skip || strcmp(prop->name, s) == 0;
        }
        if (!skip) {
            prop_list = property_info_prepend(prop_list, prop);
        }
    }
    object_unref(obj);
    return prop_list;
}

ObjectPropertyInfoList *ymp_yom_list_properties(const char *y_typename, Error **errp)
{
    ObjectClass *klass = module_object_class_by_name(y_typename);
    if (klass == NULL) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Class '%s' not found", y_typename);
        return NULL;
    }
    if (!object_class_dynamic_cast(klass, TYPE_OBJECT)) {
        error_setg(errp, "Parameter '%s' expects %s", "typename", "a YOM type");
        return NULL;
    }
    ObjectPropertyInfoList *prop_list = NULL;
    ObjectPropertyIterator iter;
    ObjectProperty *prop;
    Object *obj = NULL;
    if (object_class_is_abstract(klass)) {
        object_class_property_iter_init(&iter, klass);
    } else {
        obj = object_new(y_typename);
        object_property_iter_init(&iter, obj);
    }
    while ((prop = object_property_iter_next(&iter))) {
        prop_list = property_info_prepend(prop_list, prop);
    }
    object_unref(obj);
    return prop_list;
}

void ymp_object_add(ObjectOptions *options, Error **errp)
{
    user_creatable_add_yapi(options, errp);
}

void ymp_object_del(const char *id, Error **errp)
{
    user_creatable_del(id, errp);
}

// ---------------------------------------------------------------------------
// Event-loop base

static void event_loop_base_get_param(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    EventLoopBase *event_loop_base = EVENT_LOOP_BASE(obj);
    int64_t *field = (int64_t *)((char *)event_loop_base + (size_t)opaque);
    visit_type_int64(v, name, field, errp);
}

static void event_loop_base_set_param(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_GET_CLASS(obj);
    EventLoopBase *base = EVENT_LOOP_BASE(obj);
    int64_t *field = (int64_t *)((char *)base + (size_t)opaque);
    int64_t value;
    if (!visit_type_int64(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        error_setg(errp, "%s value must be in range [0, %lld]", name, (long long)INT64_MAX);
        return;
    }
    *field = value;
    if (bc->update_params) {
        bc->update_params(base, errp);
    }
}

static void event_loop_base_complete(UserCreatable *uc, Error **errp)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_GET_CLASS(uc);
    if (bc->init) {
        bc->init(EVENT_LOOP_BASE(uc), errp);
    }
}

static bool event_loop_base_prepare_delete(UserCreatable *uc, Error **errp)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_GET_CLASS(uc);
    if (bc->prepare_delete) {
        return bc->prepare_delete(EVENT_LOOP_BASE(uc), errp);
    }
    return true;
}

static void event_loop_base_instance_init(Object *obj)
{
    EVENT_LOOP_BASE(obj)->thread_pool_max = 64;
}

static void event_loop_base_class_init(ObjectClass *klass, void *class_data)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = event_loop_base_complete;
    ucc->prepare_delete = event_loop_base_prepare_delete;
    static const struct {
        const char *name;
        size_t offset;
    } params[] = {
        {"aio-max-batch", offsetof(EventLoopBase, aio_max_batch)},
        {"thread-pool-min", offsetof(EventLoopBase, thread_pool_min)},
        {"thread-pool-max", offsetof(EventLoopBase, thread_pool_max)},
    };
    for (const auto &p : params) {
        object_class_property_add(klass, p.name, "int", event_loop_base_get_param,
                                  event_loop_base_set_param, NULL, (void *)p.offset);
    }
}

static const InterfaceRef event_loop_base_ifaces[] = {{TYPE_USER_CREATABLE}, {}};

static const TypeDescriptor event_loop_base_info = {
    .name = TYPE_EVENT_LOOP_BASE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(EventLoopBase),
    .instance_init = event_loop_base_instance_init,
    .abstract = true,
    .class_size = sizeof(EventLoopBaseClass),
    .class_init = event_loop_base_class_init,
    .interfaces = event_loop_base_ifaces,
};

static void event_loop_base_register_types(void)
{
    type_register_static(&event_loop_base_info);
}

type_init(event_loop_base_register_types)

// ---------------------------------------------------------------------------
// The main loop's tuning object

#include "util/aio.h"
#include "util/main-loop.h"

#define TYPE_MAIN_LOOP "main-loop"

static Object *mloop;

static void main_loop_update_params(EventLoopBase *base, Error **errp)
{
    AioContext *ctx = yavo_get_aio_context();
    if (!ctx) {
        error_setg(errp, "yavo aio context not ready");
        return;
    }
    aio_context_set_aio_params(ctx, base->aio_max_batch);
    aio_context_set_thread_pool_params(ctx, base->thread_pool_min, base->thread_pool_max, errp);
}

static void main_loop_init(EventLoopBase *base, Error **errp)
{
    if (mloop) {
        error_setg(errp, "only one main-loop instance allowed");
        return;
    }
    main_loop_update_params(base, errp);
    mloop = OBJECT(base);
}

static bool main_loop_prepare_delete(EventLoopBase *base, Error **errp)
{
    error_setg(errp, "Deleting main loop '%s' is not supported",
               object_get_canonical_path_component(OBJECT(base)));
    return false;
}

static void main_loop_class_init(ObjectClass *oc, void *class_data)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_CLASS(oc);
    bc->init = main_loop_init;
    bc->update_params = main_loop_update_params;
    bc->prepare_delete = main_loop_prepare_delete;
}

static const TypeDescriptor main_loop_info = {
    .name = TYPE_MAIN_LOOP,
    .parent = TYPE_EVENT_LOOP_BASE,
    .instance_size = sizeof(EventLoopBase),
    .class_init = main_loop_class_init,
};

static void main_loop_register_types(void)
{
    type_register_static(&main_loop_info);
}

type_init(main_loop_register_types)

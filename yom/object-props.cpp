// Property kinds, reading and writing properties through visitors, default
// values and bulk setting.
#include <assert.h>
#include <glib.h>
#include <string.h>
#include <time.h>

#include "util/cutils.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/string-input-visitor.h"
#include "yapi/string-output-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yom/object.h"
#include "yom/trace-events.h"

// ---------------------------------------------------------------------------
// Reading and writing

bool object_property_get(Object *obj, const char *name, Visitor *v, Error **errp)
{
    ERRP_GUARD();
    ObjectProperty *prop = object_property_find_err(obj, name, errp);
    if (prop == NULL) {
        return false;
    }
    if (!prop->get) {
        error_setg(errp, "Property '%s.%s' is not readable", object_get_typename(obj), name);
        return false;
    }
    prop->get(obj, v, name, prop->opaque, errp);
    return !*errp;
}

bool object_property_set(Object *obj, const char *name, Visitor *v, Error **errp)
{
    ERRP_GUARD();
    ObjectProperty *prop = object_property_find_err(obj, name, errp);
    if (prop == NULL) {
        return false;
    }
    if (!prop->set) {
        error_setg(errp, "Property '%s.%s' is not writable", object_get_typename(obj), name);
        return false;
    }
    prop->set(obj, v, name, prop->opaque, errp);
    return !*errp;
}

bool object_property_set_yobject(Object *obj, const char *name, YObject *value, Error **errp)
{
    Visitor *v = yobject_input_visitor_new(value);
    bool ok = object_property_set(obj, name, v, errp);
    visit_free(v);
    return ok;
}

YObject *object_property_get_yobject(Object *obj, const char *name, Error **errp)
{
    YObject *ret = NULL;
    Visitor *v = yobject_output_visitor_new(&ret);
    if (object_property_get(obj, name, v, errp)) {
        visit_complete(v, &ret);
    }
    visit_free(v);
    return ret;
}

bool object_property_set_str(Object *obj, const char *name, const char *value, Error **errp)
{
    YString *ystr = ystring_from_str(value);
    bool ok = object_property_set_yobject(obj, name, YOBJECT(ystr), errp);
    yobject_unref(ystr);
    return ok;
}

bool object_property_set_bool(Object *obj, const char *name, bool value, Error **errp)
{
    YBool *b = ybool_from_bool(value);
    bool ok = object_property_set_yobject(obj, name, YOBJECT(b), errp);
    yobject_unref(b);
    return ok;
}

bool object_property_set_int(Object *obj, const char *name, int64_t value, Error **errp)
{
    YNum *num = ynum_from_int(value);
    bool ok = object_property_set_yobject(obj, name, YOBJECT(num), errp);
    yobject_unref(num);
    return ok;
}

bool object_property_set_uint(Object *obj, const char *name, uint64_t value, Error **errp)
{
    YNum *num = ynum_from_uint(value);
    bool ok = object_property_set_yobject(obj, name, YOBJECT(num), errp);
    yobject_unref(num);
    return ok;
}

bool object_property_set_link(Object *obj, const char *name, Object *value, Error **errp)
{
    char *path = NULL;
    if (value) {
        path = object_get_canonical_path(value);
    }
    bool ok = object_property_set_str(obj, name, path ? path : "", errp);
    g_free(path);
    return ok;
}

char *object_property_get_str(Object *obj, const char *name, Error **errp)
{
    YObject *ret = object_property_get_yobject(obj, name, errp);
    if (!ret) {
        return NULL;
    }
    char *retval = NULL;
    YString *ystring = yobject_to_ystring(ret);
    if (!ystring) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s", name, "string");
    } else {
        retval = g_strdup(ystring_get_str(ystring));
    }
    yobject_unref(ret);
    return retval;
}

bool object_property_get_bool(Object *obj, const char *name, Error **errp)
{
    YObject *ret = object_property_get_yobject(obj, name, errp);
    if (!ret) {
        return false;
    }
    bool retval = false;
    YBool *b = yobject_to_ybool(ret);
    if (!b) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s", name, "boolean");
    } else {
        retval = ybool_get_bool(b);
    }
    yobject_unref(ret);
    return retval;
}

int64_t object_property_get_int(Object *obj, const char *name, Error **errp)
{
    YObject *ret = object_property_get_yobject(obj, name, errp);
    if (!ret) {
        return -1;
    }
    int64_t retval = -1;
    YNum *num = yobject_to_ynum(ret);
    if (!num || !ynum_get_try_int(num, &retval)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s", name, "int");
        retval = -1;
    }
    yobject_unref(ret);
    return retval;
}

uint64_t object_property_get_uint(Object *obj, const char *name, Error **errp)
{
    YObject *ret = object_property_get_yobject(obj, name, errp);
    if (!ret) {
        return 0;
    }
    uint64_t retval = 0;
    YNum *num = yobject_to_ynum(ret);
    if (!num || !ynum_get_try_uint(num, &retval)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s", name, "uint");
        retval = 0;
    }
    yobject_unref(ret);
    return retval;
}

typedef struct EnumAccessors {
    const EnumLookupTable *lookup;
    ObjectEnumGet *get;
    ObjectEnumSet *set;
} EnumAccessors;

int object_property_get_enum(Object *obj, const char *name, const char *typename_, Error **errp)
{
    ObjectProperty *prop = object_property_find_err(obj, name, errp);
    if (prop == NULL) {
        return -1;
    }
    if (strcmp(prop->type, typename_) != 0) {
        error_setg(errp, "Property %s on %s is not '%s' enum type", name,
                   object_get_typename(obj), typename_);
        return -1;
    }
    EnumAccessors *enumprop = (EnumAccessors *)prop->opaque;
    char *str = object_property_get_str(obj, name, errp);
    if (!str) {
        return -1;
    }
    int ret = yapi_enum_parse(enumprop->lookup, str, -1, errp);
    g_free(str);
    return ret;
}

Object *object_property_get_link(Object *obj, const char *name, Error **errp)
{
    char *str = object_property_get_str(obj, name, errp);
    Object *target = NULL;
    if (str && *str) {
        target = object_resolve_path(str, NULL);
        if (!target) {
            error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", str);
        }
    }
    g_free(str);
    return target;
}

bool object_property_parse(Object *obj, const char *name, const char *string, Error **errp)
{
    trace_object_property_parse(obj, object_get_typename(obj), name, string);
    Visitor *v = string_input_visitor_new(string);
    bool ok = object_property_set(obj, name, v, errp);
    visit_free(v);
    return ok;
}

char *object_property_print(Object *obj, const char *name, bool human, Error **errp)
{
    char *string = NULL;
    Visitor *v = string_output_visitor_new(human, &string);
    if (object_property_get(obj, name, v, errp)) {
        visit_complete(v, &string);
    }
    visit_free(v);
    return string;
}

// ---------------------------------------------------------------------------
// Bulk setting

bool object_set_propv(Object *obj, Error **errp, va_list vargs)
{
    va_list ap;
    va_copy(ap, vargs);
    bool ok = true;
    const char *propname = va_arg(ap, const char *);
    while (propname != NULL) {
        const char *value = va_arg(ap, const char *);
        assert(value != NULL);
        if (!object_property_parse(obj, propname, value, errp)) {
            ok = false;
            break;
        }
        propname = va_arg(ap, const char *);
    }
    va_end(ap);
    return ok;
}

bool object_set_props(Object *obj, Error **errp, ...)
{
    va_list vargs;
    va_start(vargs, errp);
    bool ok = object_set_propv(obj, errp, vargs);
    va_end(vargs);
    return ok;
}

bool object_set_props_from_ydict(Object *obj, const YDict *props, Visitor *v, Error **errp)
{
    ERRP_GUARD();
    if (!visit_start_struct(v, NULL, NULL, 0, errp)) {
        return false;
    }
    const YDictEntry *e;
    for (e = ydict_first(props); e; e = ydict_next(props, e)) {
        if (!object_property_set(obj, ydict_entry_key(e), v, errp)) {
            break;
        }
    }
    if (!e) {
        visit_check_struct(v, errp);
    }
    visit_end_struct(v, NULL);
    return !*errp;
}

bool object_set_props_from_keyval(Object *obj, const YDict *props, bool from_json, Error **errp)
{
    Visitor *v = from_json ? yobject_input_visitor_new(YOBJECT(props))
                           : yobject_input_visitor_new_keyval(YOBJECT(props));
    bool ok = object_set_props_from_ydict(obj, props, v, errp);
    visit_free(v);
    return ok;
}

bool object_apply_global_props(Object *obj, const GPtrArray *props, Error **errp)
{
    if (!props) {
        return true;
    }
    for (guint i = 0; i < props->len; i++) {
        GlobalProperty *p = (GlobalProperty *)g_ptr_array_index(props, i);
        Error *err = NULL;

        if (object_dynamic_cast(obj, p->driver) == NULL) {
            continue;
        }
        if (p->optional && !object_property_find(obj, p->property)) {
            continue;
        }
        p->used = true;
        if (!object_property_parse(obj, p->property, p->value, &err)) {
            error_prepend(&err, "can't apply global %s.%s=%s: ", p->driver, p->property,
                          p->value);
            if (errp) {
                error_propagate(errp, err);
                return false;
            }
            warn_report_err(err);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Default values

static void object_property_init_defval(Object *obj, ObjectProperty *prop)
{
    Visitor *v = yobject_input_visitor_new(prop->defval);
    assert(prop->set != NULL);
    prop->set(obj, v, prop->name, prop->opaque, &error_abort);
    visit_free(v);
}

static void object_property_set_default(ObjectProperty *prop, YObject *defval)
{
    assert(!prop->defval);
    assert(!prop->init);
    prop->defval = defval;
    prop->init = object_property_init_defval;
}

void object_property_set_default_bool(ObjectProperty *prop, bool value)
{
    object_property_set_default(prop, YOBJECT(ybool_from_bool(value)));
}

void object_property_set_default_str(ObjectProperty *prop, const char *value)
{
    object_property_set_default(prop, YOBJECT(ystring_from_str(value)));
}

void object_property_set_default_int(ObjectProperty *prop, int64_t value)
{
    object_property_set_default(prop, YOBJECT(ynum_from_int(value)));
}

void object_property_set_default_uint(ObjectProperty *prop, uint64_t value)
{
    object_property_set_default(prop, YOBJECT(ynum_from_uint(value)));
}

void object_property_set_default_list(ObjectProperty *prop)
{
    object_property_set_default(prop, YOBJECT(ylist_new()));
}

// ---------------------------------------------------------------------------
// Links

typedef struct LinkSlot {
    union {
        Object **targetp;
        Object *target;   // direct links
        ptrdiff_t offset; // class links
    };
    ObjectLinkCheck *check;
    ObjectPropertyLinkFlags flags;
} LinkSlot;

void object_property_allow_set_link(const Object *obj, const char *name, Object *val,
                                    Error **errp)
{
}

static Object **object_link_get_targetp(Object *obj, LinkSlot *lprop)
{
    if (lprop->flags & OBJ_PROP_LINK_DIRECT) {
        return &lprop->target;
    } else if (lprop->flags & OBJ_PROP_LINK_CLASS) {
        return (Object **)((char *)obj + lprop->offset);
    }
    return lprop->targetp;
}

static void object_get_link_property(Object *obj, Visitor *v, const char *name, void *opaque,
                                     Error **errp)
{
    LinkSlot *lprop = (LinkSlot *)opaque;
    Object **targetp = object_link_get_targetp(obj, lprop);
    char *path = NULL;
    if (*targetp) {
        path = object_get_canonical_path(*targetp);
    }
    if (!path) {
        path = g_strdup("");
    }
    visit_type_str(v, name, &path, errp);
    g_free(path);
}

// Resolves a link target path for a link of type "link<T>".
static Object *object_resolve_link(Object *obj, const char *name, const char *path,
                                   Error **errp)
{
    bool ambiguous = false;
    const char *type = object_property_get_type(obj, name, NULL);
    assert(g_str_has_prefix(type, "link<") && g_str_has_suffix(type, ">"));
    char *target_type = g_strndup(type + 5, strlen(type) - 6);
    Object *target = object_resolve_path_type(path, target_type, &ambiguous);

    if (ambiguous) {
        error_setg(errp, "Path '%s' does not uniquely identify an object", path);
    } else if (!target) {
        target = object_resolve_path(path, &ambiguous);
        if (target || ambiguous) {
            error_setg(errp, "Invalid parameter type for '%s', expected: %s", name, target_type);
        } else {
            error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
        }
        target = NULL;
    }
    g_free(target_type);
    return target;
}

static void object_set_link_property(Object *obj, Visitor *v, const char *name, void *opaque,
                                     Error **errp)
{
    ERRP_GUARD();
    LinkSlot *prop = (LinkSlot *)opaque;
    Object **targetp = object_link_get_targetp(obj, prop);
    Object *old_target = *targetp;
    Object *new_target = NULL;
    char *path = NULL;

    if (!visit_type_str(v, name, &path, errp)) {
        return;
    }
    if (*path) {
        new_target = object_resolve_link(obj, name, path, errp);
        if (!new_target) {
            g_free(path);
            return;
        }
    }
    g_free(path);

    prop->check(obj, name, new_target, errp);
    if (*errp) {
        return;
    }
    *targetp = new_target;
    if (prop->flags & OBJ_PROP_LINK_STRONG) {
        object_ref(new_target);
        object_unref(old_target);
    }
}

static Object *object_resolve_link_property(Object *parent, void *opaque, const char *part)
{
    LinkSlot *lprop = (LinkSlot *)opaque;
    return *object_link_get_targetp(parent, lprop);
}

static void object_release_link_property(Object *obj, const char *name, void *opaque)
{
    LinkSlot *prop = (LinkSlot *)opaque;
    Object **targetp = object_link_get_targetp(obj, prop);
    if ((prop->flags & OBJ_PROP_LINK_STRONG) && *targetp) {
        object_unref(*targetp);
    }
    if (!(prop->flags & OBJ_PROP_LINK_CLASS)) {
        g_free(prop);
    }
}

static ObjectProperty *object_add_link_prop(Object *obj, const char *name, const char *type,
                                            void *ptr, ObjectLinkCheck *check,
                                            ObjectPropertyLinkFlags flags)
{
    LinkSlot *prop = g_new0(LinkSlot, 1);
    if (flags & OBJ_PROP_LINK_DIRECT) {
        prop->target = (Object *)ptr;
    } else {
        prop->targetp = (Object **)ptr;
    }
    prop->check = check;
    prop->flags = flags;

    char *full_type = g_strdup_printf("link<%s>", type);
    ObjectProperty *op = object_property_add(obj, name, full_type, object_get_link_property,
                                             check ? object_set_link_property : NULL,
                                             object_release_link_property, prop);
    g_free(full_type);
    op->resolve = object_resolve_link_property;
    return op;
}

ObjectProperty *object_property_add_link(Object *obj, const char *name, const char *type,
                                         Object **targetp, ObjectLinkCheck *check,
                                         ObjectPropertyLinkFlags flags)
{
    return object_add_link_prop(obj, name, type, targetp, check, flags);
}

ObjectProperty *object_class_property_add_link(ObjectClass *oc, const char *name,
                                               const char *type, ptrdiff_t offset,
                                               ObjectLinkCheck *check,
                                               ObjectPropertyLinkFlags flags)
{
    LinkSlot *prop = g_new0(LinkSlot, 1);
    prop->offset = offset;
    prop->check = check;
    prop->flags = (ObjectPropertyLinkFlags)(flags | OBJ_PROP_LINK_CLASS);

    char *full_type = g_strdup_printf("link<%s>", type);
    ObjectProperty *op = object_class_property_add(
        oc, name, full_type, object_get_link_property, check ? object_set_link_property : NULL,
        object_release_link_property, prop);
    g_free(full_type);
    op->resolve = object_resolve_link_property;
    return op;
}

ObjectProperty *object_property_add_const_link(Object *obj, const char *name, Object *target)
{
    return object_add_link_prop(obj, name, object_get_typename(target), target, NULL,
                                OBJ_PROP_LINK_DIRECT);
}

// ---------------------------------------------------------------------------
// Strings, booleans, enumerations, times

typedef struct StringAccessors {
    ObjectStrGet *get;
    ObjectStrSet *set;
} StringAccessors;

static void property_get_str(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    StringAccessors *prop = (StringAccessors *)opaque;
    Error *err = NULL;
    char *value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_str(v, name, &value, errp);
    g_free(value);
}

static void property_set_str(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    StringAccessors *prop = (StringAccessors *)opaque;
    char *value;
    if (!visit_type_str(v, name, &value, errp)) {
        return;
    }
    prop->set(obj, value, errp);
    g_free(value);
}

static void property_release_data(Object *obj, const char *name, void *opaque)
{
    g_free(opaque);
}

// Adds a property whose opaque is an accessor record allocated for it: to
// obj when given (the property frees the record on release), else to klass
// (the class keeps the record for its lifetime).
static ObjectProperty *property_add_with_data(Object *obj, ObjectClass *klass, const char *name,
                                              const char *type, ObjectPropertyAccessor *get,
                                              ObjectPropertyAccessor *set, void *data)
{
    if (obj) {
        return object_property_add(obj, name, type, get, set, property_release_data, data);
    }
    return object_class_property_add(klass, name, type, get, set, NULL, data);
}

static ObjectProperty *property_add_str(Object *obj, ObjectClass *klass, const char *name,
                                        ObjectStrGet *get, ObjectStrSet *set)
{
    StringAccessors *prop = g_new0(StringAccessors, 1);
    prop->get = get;
    prop->set = set;
    return property_add_with_data(obj, klass, name, "string", get ? property_get_str : NULL,
                                  set ? property_set_str : NULL, prop);
}

ObjectProperty *object_property_add_str(Object *obj, const char *name, ObjectStrGet *get,
                                        ObjectStrSet *set)
{
    return property_add_str(obj, NULL, name, get, set);
}

ObjectProperty *object_class_property_add_str(ObjectClass *klass, const char *name,
                                              ObjectStrGet *get, ObjectStrSet *set)
{
    return property_add_str(NULL, klass, name, get, set);
}

typedef struct BoolAccessors {
    ObjectBoolGet *get;
    ObjectBoolSet *set;
} BoolAccessors;

static void property_get_bool(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    BoolAccessors *prop = (BoolAccessors *)opaque;
    Error *err = NULL;
    bool value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_bool(v, name, &value, errp);
}

static void property_set_bool(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    BoolAccessors *prop = (BoolAccessors *)opaque;
    bool value;
    if (!visit_type_bool(v, name, &value, errp)) {
        return;
    }
    prop->set(obj, value, errp);
}

static ObjectProperty *property_add_bool(Object *obj, ObjectClass *klass, const char *name,
                                         ObjectBoolGet *get, ObjectBoolSet *set)
{
    BoolAccessors *prop = g_new0(BoolAccessors, 1);
    prop->get = get;
    prop->set = set;
    return property_add_with_data(obj, klass, name, "bool", get ? property_get_bool : NULL,
                                  set ? property_set_bool : NULL, prop);
}

ObjectProperty *object_property_add_bool(Object *obj, const char *name, ObjectBoolGet *get,
                                         ObjectBoolSet *set)
{
    return property_add_bool(obj, NULL, name, get, set);
}

ObjectProperty *object_class_property_add_bool(ObjectClass *klass, const char *name,
                                               ObjectBoolGet *get, ObjectBoolSet *set)
{
    return property_add_bool(NULL, klass, name, get, set);
}

static void property_get_enum(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    EnumAccessors *prop = (EnumAccessors *)opaque;
    Error *err = NULL;
    int value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_enum(v, name, &value, prop->lookup, errp);
}

static void property_set_enum(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    EnumAccessors *prop = (EnumAccessors *)opaque;
    int value;
    if (!visit_type_enum(v, name, &value, prop->lookup, errp)) {
        return;
    }
    prop->set(obj, value, errp);
}

static ObjectProperty *property_add_enum(Object *obj, ObjectClass *klass, const char *name,
                                         const char *typename_, const EnumLookupTable *lookup,
                                         ObjectEnumGet *get, ObjectEnumSet *set)
{
    EnumAccessors *prop = g_new0(EnumAccessors, 1);
    prop->lookup = lookup;
    prop->get = get;
    prop->set = set;
    return property_add_with_data(obj, klass, name, typename_, get ? property_get_enum : NULL,
                                  set ? property_set_enum : NULL, prop);
}

ObjectProperty *object_property_add_enum(Object *obj, const char *name, const char *typename_,
                                         const EnumLookupTable *lookup, ObjectEnumGet *get,
                                         ObjectEnumSet *set)
{
    return property_add_enum(obj, NULL, name, typename_, lookup, get, set);
}

ObjectProperty *object_class_property_add_enum(ObjectClass *klass, const char *name,
                                               const char *typename_,
                                               const EnumLookupTable *lookup,
                                               ObjectEnumGet *get, ObjectEnumSet *set)
{
    return property_add_enum(NULL, klass, name, typename_, lookup, get, set);
}

typedef struct TmAccessor {
    ObjectTmGet *get;
} TmAccessor;

static void property_get_tm(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp)
{
    ERRP_GUARD();
    TmAccessor *prop = (TmAccessor *)opaque;
    struct tm value = {};
    prop->get(obj, &value, errp);
    if (*errp) {
        return;
    }
    if (!visit_start_struct(v, name, NULL, 0, errp)) {
        return;
    }
    int32_t fields[] = {value.tm_year, value.tm_mon, value.tm_mday,
                        value.tm_hour, value.tm_min, value.tm_sec};
    static const char *const names[] = {"tm_year", "tm_mon", "tm_mday",
                                        "tm_hour", "tm_min", "tm_sec"};
    bool ok = true;
    for (size_t i = 0; i < G_N_ELEMENTS(fields) && ok; i++) {
        ok = visit_type_int32(v, names[i], &fields[i], errp);
    }
    if (ok) {
        visit_check_struct(v, errp);
    }
    visit_end_struct(v, NULL);
}

static ObjectProperty *property_add_tm(Object *obj, ObjectClass *klass, const char *name,
                                       ObjectTmGet *get)
{
    TmAccessor *prop = g_new0(TmAccessor, 1);
    prop->get = get;
    return property_add_with_data(obj, klass, name, "struct tm",
                                  get ? property_get_tm : NULL, NULL, prop);
}

ObjectProperty *object_property_add_tm(Object *obj, const char *name, ObjectTmGet *get)
{
    return property_add_tm(obj, NULL, name, get);
}

ObjectProperty *object_class_property_add_tm(ObjectClass *klass, const char *name,
                                             ObjectTmGet *get)
{
    return property_add_tm(NULL, klass, name, get);
}

// ---------------------------------------------------------------------------
// Unsigned integers held in a field

#define DEFINE_UINT_PTR(bits)                                                  \
    static void property_get_uint##bits##_ptr(Object *obj, Visitor *v, const char *name, \
                                              void *opaque, Error **errp)      \
    {                                                                          \
        uint##bits##_t value = *(uint##bits##_t *)opaque;                      \
        visit_type_uint##bits(v, name, &value, errp);                          \
    }                                                                          \
    static void property_set_uint##bits##_ptr(Object *obj, Visitor *v, const char *name, \
                                              void *opaque, Error **errp)      \
    {                                                                          \
        uint##bits##_t *field = (uint##bits##_t *)opaque;                      \
        uint##bits##_t value;                                                  \
        if (!visit_type_uint##bits(v, name, &value, errp)) {                   \
            return;                                                            \
        }                                                                      \
        *field = value;                                                        \
    }                                                                          \
    ObjectProperty *object_property_add_uint##bits##_ptr(                      \
        Object *obj, const char *name, const uint##bits##_t *v, ObjectPropertyFlags flags) \
    {                                                                          \
        return object_property_add(                                            \
            obj, name, "uint" #bits,                                           \
            (flags & OBJ_PROP_FLAG_READ) ? property_get_uint##bits##_ptr : NULL, \
            (flags & OBJ_PROP_FLAG_WRITE) ? property_set_uint##bits##_ptr : NULL, NULL, \
            (void *)v);                                                        \
    }                                                                          \
    ObjectProperty *object_class_property_add_uint##bits##_ptr(                \
        ObjectClass *klass, const char *name, const uint##bits##_t *v, ObjectPropertyFlags flags) \
    {                                                                          \
        return object_class_property_add(                                      \
            klass, name, "uint" #bits,                                         \
            (flags & OBJ_PROP_FLAG_READ) ? property_get_uint##bits##_ptr : NULL, \
            (flags & OBJ_PROP_FLAG_WRITE) ? property_set_uint##bits##_ptr : NULL, NULL, \
            (void *)v);                                                        \
    }

DEFINE_UINT_PTR(8)
DEFINE_UINT_PTR(16)
DEFINE_UINT_PTR(32)
DEFINE_UINT_PTR(64)

// ---------------------------------------------------------------------------
// Aliases

typedef struct AliasTarget {
    Object *target_obj;
    char *target_name;
} AliasTarget;

static void property_get_alias(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    AliasTarget *prop = (AliasTarget *)opaque;
    Visitor *alias_v = visitor_forward_field(v, prop->target_name, name);
    object_property_get(prop->target_obj, prop->target_name, alias_v, errp);
    visit_free(alias_v);
}

static void property_set_alias(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    AliasTarget *prop = (AliasTarget *)opaque;
    Visitor *alias_v = visitor_forward_field(v, prop->target_name, name);
    object_property_set(prop->target_obj, prop->target_name, alias_v, errp);
    visit_free(alias_v);
}

static Object *property_resolve_alias(Object *obj, void *opaque, const char *part)
{
    AliasTarget *prop = (AliasTarget *)opaque;
    return object_resolve_path_component(prop->target_obj, prop->target_name);
}

static void property_release_alias(Object *obj, const char *name, void *opaque)
{
    AliasTarget *prop = (AliasTarget *)opaque;
    g_free(prop->target_name);
    g_free(prop);
}

ObjectProperty *object_property_add_alias(Object *obj, const char *name, Object *target_obj,
                                          const char *target_name)
{
    ObjectProperty *target_prop = object_property_find_err(target_obj, target_name, &error_abort);
    char *prop_type;
    if (g_str_has_prefix(target_prop->type, "child<")) {
        prop_type = g_strdup_printf("link%s", target_prop->type + strlen("child"));
    } else {
        prop_type = g_strdup(target_prop->type);
    }

    AliasTarget *prop = g_new0(AliasTarget, 1);
    prop->target_obj = target_obj;
    prop->target_name = g_strdup(target_name);

    ObjectProperty *op = object_property_add(obj, name, prop_type, property_get_alias,
                                             property_set_alias, property_release_alias, prop);
    op->resolve = property_resolve_alias;
    if (target_prop->defval) {
        op->defval = yobject_ref(target_prop->defval);
    }
    object_property_set_description(obj, op->name, target_prop->description);
    g_free(prop_type);
    return op;
}

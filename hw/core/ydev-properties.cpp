// Static device property kinds and global properties.
#include "hw/core/ydev-properties.h"

#include <assert.h>
#include <glib.h>
#include <limits.h>
#include <string.h>

#include "yapi/visitor.h"
#include "yobject/yobject.h"

static const char *const on_off_auto_names[] = {"auto", "on", "off"};
const EnumLookupTable ydev_on_off_auto_lookup = {on_off_auto_names, NULL, 3};

void *object_field_prop_ptr(Object *obj, const DeviceProperty *prop)
{
    return (char *)obj + prop->offset;
}

void ydev_prop_allow_set_link_before_realize(const Object *obj, const char *name, Object *val,
                                             Error **errp)
{
    DeviceState *dev = DEVICE(obj);
    if (dev->realized) {
        error_setg(errp,
                   "Attempt to set link property '%s' on device '%s' "
                   "(type '%s') after it was realized",
                   name, dev->id, object_get_typename(OBJECT(obj)));
    }
}

static void field_prop_get(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    prop->info->get(obj, v, name, opaque, errp);
}

static bool prop_is_settable(const DeviceProperty *prop, Object *obj, const char *name,
                             Error **errp)
{
    DeviceState *dev = (DeviceState *)object_dynamic_cast(obj, TYPE_DEVICE);
    if (dev && dev->realized && !prop->info->realized_set_allowed) {
        if (dev->id) {
            error_setg(errp,
                       "Attempt to set property '%s' on device '%s' "
                       "(type '%s') after it was realized",
                       name, dev->id, object_get_typename(obj));
        } else {
            error_setg(errp,
                       "Attempt to set property '%s' on anonymous device "
                       "(type '%s') after it was realized",
                       name, object_get_typename(obj));
        }
        return false;
    }
    return true;
}

static void field_prop_set(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    if (!prop_is_settable(prop, obj, name, errp)) {
        return;
    }
    prop->info->set(obj, v, name, opaque, errp);
}

// ---------------------------------------------------------------------------
// Enumerations and defaults

void ydev_propinfo_get_enum(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    int *ptr = (int *)object_field_prop_ptr(obj, prop);
    visit_type_enum(v, name, ptr, prop->info->enum_table, errp);
}

void ydev_propinfo_set_enum(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    int *ptr = (int *)object_field_prop_ptr(obj, prop);
    visit_type_enum(v, name, ptr, prop->info->enum_table, errp);
}

void ydev_propinfo_set_default_value_enum(ObjectProperty *op, const DeviceProperty *prop)
{
    object_property_set_default_str(op, yapi_enum_lookup(prop->info->enum_table, (int)prop->defval.i));
}

void ydev_propinfo_set_default_value_int(ObjectProperty *op, const DeviceProperty *prop)
{
    object_property_set_default_int(op, prop->defval.i);
}

void ydev_propinfo_set_default_value_uint(ObjectProperty *op, const DeviceProperty *prop)
{
    object_property_set_default_uint(op, prop->defval.u);
}

static void set_default_value_bool(ObjectProperty *op, const DeviceProperty *prop)
{
    object_property_set_default_bool(op, prop->defval.u);
}

// ---------------------------------------------------------------------------
// Bits

// A flag bit held in a 32- or 64-bit field.
template <typename Word>
static Word bit_mask(const DeviceProperty *prop)
{
    return (Word)1 << (prop->bitnr % (sizeof(Word) * 8));
}

template <typename Word, const DevicePropertyInfo *info>
static void prop_get_bit_in(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    assert(prop->info == info);
    Word *p = (Word *)object_field_prop_ptr(obj, prop);
    bool value = (*p & bit_mask<Word>(prop)) != 0;
    visit_type_bool(v, name, &value, errp);
}

template <typename Word, const DevicePropertyInfo *info>
static void prop_set_bit_in(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    assert(prop->info == info);
    bool value;
    if (!visit_type_bool(v, name, &value, errp)) {
        return;
    }
    Word *p = (Word *)object_field_prop_ptr(obj, prop);
    if (value) {
        *p |= bit_mask<Word>(prop);
    } else {
        *p &= ~bit_mask<Word>(prop);
    }
}

const DevicePropertyInfo ydev_prop_bit = {
    .type = "bool",
    .description = "on/off",
    .set_default_value = set_default_value_bool,
    .get = prop_get_bit_in<uint32_t, &ydev_prop_bit>,
    .set = prop_set_bit_in<uint32_t, &ydev_prop_bit>,
};

const DevicePropertyInfo ydev_prop_bit64 = {
    .type = "bool",
    .description = "on/off",
    .set_default_value = set_default_value_bool,
    .get = prop_get_bit_in<uint64_t, &ydev_prop_bit64>,
    .set = prop_set_bit_in<uint64_t, &ydev_prop_bit64>,
};

static void prop_get_on_off_auto_bit64(Object *obj, Visitor *v, const char *name, void *opaque,
                                       Error **errp)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    assert(prop->info == &ydev_prop_on_off_auto_bit64);
    uint64_t *on = (uint64_t *)object_field_prop_ptr(obj, prop);
    uint64_t *autob = on + 1;
    int value;
    if (*autob & bit_mask<uint64_t>(prop)) {
        value = ON_OFF_AUTO_AUTO_;
    } else if (*on & bit_mask<uint64_t>(prop)) {
        value = ON_OFF_AUTO_ON_;
    } else {
        value = ON_OFF_AUTO_OFF_;
    }
    visit_type_enum(v, name, &value, &ydev_on_off_auto_lookup, errp);
}

static void prop_set_on_off_auto_bit64(Object *obj, Visitor *v, const char *name, void *opaque,
                                       Error **errp)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    assert(prop->info == &ydev_prop_on_off_auto_bit64);
    int value;
    if (!visit_type_enum(v, name, &value, &ydev_on_off_auto_lookup, errp)) {
        return;
    }
    uint64_t *on = (uint64_t *)object_field_prop_ptr(obj, prop);
    uint64_t *autob = on + 1;
    uint64_t m = bit_mask<uint64_t>(prop);
    switch (value) {
    case ON_OFF_AUTO_AUTO_:
        *on &= ~m;
        *autob |= m;
        break;
    case ON_OFF_AUTO_ON_:
        *on |= m;
        *autob &= ~m;
        break;
    default:
        *on &= ~m;
        *autob &= ~m;
        break;
    }
}

const DevicePropertyInfo ydev_prop_on_off_auto_bit64 = {
    .type = "OnOffAuto",
    .description = "on/off/auto",
    .enum_table = &ydev_on_off_auto_lookup,
    .set_default_value = ydev_propinfo_set_default_value_enum,
    .get = prop_get_on_off_auto_bit64,
    .set = prop_set_on_off_auto_bit64,
};

// ---------------------------------------------------------------------------
// Scalars

static void get_bool(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    bool *ptr = (bool *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    visit_type_bool(v, name, ptr, errp);
}

static void set_bool(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    bool *ptr = (bool *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    bool value;
    if (visit_type_bool(v, name, &value, errp)) {
        *ptr = value;
    }
}

const DevicePropertyInfo ydev_prop_bool = {
    .type = "bool",
    .description = "on/off",
    .set_default_value = set_default_value_bool,
    .get = get_bool,
    .set = set_bool,
};

#define DEFINE_SCALAR_KIND(kind, ctype, visitname, typetext, defset)           \
    static void get_##kind(Object *obj, Visitor *v, const char *name, void *opaque, \
                           Error **errp)                                       \
    {                                                                          \
        ctype *ptr = (ctype *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque); \
        ctype value = *ptr;                                                    \
        visit_type_##visitname(v, name, &value, errp);                         \
    }                                                                          \
    static void set_##kind(Object *obj, Visitor *v, const char *name, void *opaque, \
                           Error **errp)                                       \
    {                                                                          \
        ctype *ptr = (ctype *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque); \
        ctype value;                                                           \
        if (visit_type_##visitname(v, name, &value, errp)) {                   \
            *ptr = value;                                                      \
        }                                                                      \
    }                                                                          \
    const DevicePropertyInfo ydev_prop_##kind = {                              \
        .type = typetext,                                                      \
        .set_default_value = defset,                                           \
        .get = get_##kind,                                                     \
        .set = set_##kind,                                                     \
    };

DEFINE_SCALAR_KIND(uint8, uint8_t, uint8, "uint8", ydev_propinfo_set_default_value_uint)
DEFINE_SCALAR_KIND(uint16, uint16_t, uint16, "uint16", ydev_propinfo_set_default_value_uint)
DEFINE_SCALAR_KIND(uint32, uint32_t, uint32, "uint32", ydev_propinfo_set_default_value_uint)
DEFINE_SCALAR_KIND(int32, int32_t, int32, "int32", ydev_propinfo_set_default_value_int)
DEFINE_SCALAR_KIND(uint64, uint64_t, uint64, "uint64", ydev_propinfo_set_default_value_uint)
DEFINE_SCALAR_KIND(int64, int64_t, int64, "int64", ydev_propinfo_set_default_value_int)
DEFINE_SCALAR_KIND(usize, uint64_t, uint64, "usize", ydev_propinfo_set_default_value_uint)
DEFINE_SCALAR_KIND(size, uint64_t, size, "size", ydev_propinfo_set_default_value_uint)

void ydev_propinfo_get_int32(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    get_int32(obj, v, name, opaque, errp);
}

static void set_uint64_checkmask(Object *obj, Visitor *v, const char *name, void *opaque,
                                 Error **errp)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    uint64_t *ptr = (uint64_t *)object_field_prop_ptr(obj, prop);
    if (!visit_type_uint64(v, name, ptr, errp)) {
        return;
    }
    if (*ptr & ~prop->bitmask) {
        error_setg(errp, "Property value for '%s' has bits outside mask '0x%llx'", name,
                   (unsigned long long)prop->bitmask);
    }
}

const DevicePropertyInfo ydev_prop_uint64_checkmask = {
    .type = "uint64",
    .get = get_uint64,
    .set = set_uint64_checkmask,
};

void ydev_propinfo_get_size32(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    uint32_t *ptr = (uint32_t *)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    uint64_t value = *ptr;
    visit_type_size(v, name, &value, errp);
}

static void set_size32(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    uint32_t *ptr = (uint32_t *)object_field_prop_ptr(obj, prop);
    uint64_t value;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    if (value > UINT32_MAX) {
        error_setg(errp, "Property %s.%s doesn't take value %llu (maximum: %u)",
                   object_get_typename(obj), name, (unsigned long long)value, UINT32_MAX);
        return;
    }
    *ptr = (uint32_t)value;
}

const DevicePropertyInfo ydev_prop_size32 = {
    .type = "size",
    .set_default_value = ydev_propinfo_set_default_value_uint,
    .get = ydev_propinfo_get_size32,
    .set = set_size32,
};

static void release_string(Object *obj, const char *name, void *opaque)
{
    char **ptr = (char **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    g_free(*ptr);
    *ptr = NULL;
}

static void get_string(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char **ptr = (char **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    if (!*ptr) {
        char *str = (char *)"";
        visit_type_str(v, name, &str, errp);
    } else {
        visit_type_str(v, name, ptr, errp);
    }
}

static void set_string(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char **ptr = (char **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *str;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    g_free(*ptr);
    *ptr = str;
}

const DevicePropertyInfo ydev_prop_string = {
    .type = "str",
    .get = get_string,
    .set = set_string,
    .release = release_string,
};

const DevicePropertyInfo ydev_prop_on_off_auto = {
    .type = "OnOffAuto",
    .description = "on/off/auto",
    .enum_table = &ydev_on_off_auto_lookup,
    .set_default_value = ydev_propinfo_set_default_value_enum,
    .get = ydev_propinfo_get_enum,
    .set = ydev_propinfo_set_enum,
};

// ---------------------------------------------------------------------------
// Links

static void get_link(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    Object **ptr = (Object **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *path = *ptr ? object_get_canonical_path(*ptr) : NULL;
    if (!path) {
        path = g_strdup("");
    }
    visit_type_str(v, name, &path, errp);
    g_free(path);
}

static void set_link(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    ERRP_GUARD();
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    Object **ptr = (Object **)object_field_prop_ptr(obj, prop);
    char *path;
    if (!visit_type_str(v, name, &path, errp)) {
        return;
    }
    Object *target = NULL;
    if (*path) {
        bool ambiguous = false;
        target = object_resolve_path_type(path, prop->link_type, &ambiguous);
        if (ambiguous) {
            error_setg(errp, "Path '%s' does not uniquely identify an object", path);
        } else if (!target) {
            Object *any = object_resolve_path(path, &ambiguous);
            if (any || ambiguous) {
                error_setg(errp, "Invalid parameter type for '%s', expected: %s", name,
                           prop->link_type);
            } else {
                error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found",
                          path);
            }
        }
    }
    g_free(path);
    if (*errp) {
        return;
    }
    ydev_prop_allow_set_link_before_realize(obj, name, target, errp);
    if (*errp) {
        return;
    }
    Object *old = *ptr;
    *ptr = object_ref(target);
    object_unref(old);
}

static void release_link(Object *obj, const char *name, void *opaque)
{
    Object **ptr = (Object **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    object_unref(*ptr);
    *ptr = NULL;
}

static ObjectProperty *create_link_property(ObjectClass *oc, const char *name,
                                            const DeviceProperty *prop)
{
    return object_class_property_add_link(oc, name, prop->link_type, prop->offset,
                                          ydev_prop_allow_set_link_before_realize,
                                          OBJ_PROP_LINK_STRONG);
}

const DevicePropertyInfo ydev_prop_link = {
    .type = "link",
    .create = create_link_property,
    .get = get_link,
    .set = set_link,
    .release = release_link,
};

void ylist_append_link(YList *list, Object *obj)
{
    char *path = object_get_canonical_path(obj);
    ylist_append_str(list, path);
    g_free(path);
}

// ---------------------------------------------------------------------------
// Arrays

static DeviceProperty array_elem_prop(Object *obj, const DeviceProperty *parent_prop,
                                      const char *name, char *elem)
{
    DeviceProperty p = {};
    p.name = name;
    p.info = parent_prop->arrayinfo;
    p.offset = elem - (char *)obj;
    p.link_type = parent_prop->link_type;
    return p;
}

static void set_prop_array(Object *obj, Visitor *v, const char *name, void *opaque,
                           Error **errp)
{
    ERRP_GUARD();
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    uint32_t *alenptr = (uint32_t *)object_field_prop_ptr(obj, prop);
    void **arrayptr = (void **)((char *)obj + prop->arrayoffset);
    GenericList *list = NULL;
    const size_t list_elem_size = sizeof(*list) + prop->arrayfieldsize;

    if (*alenptr) {
        error_setg(errp, "array size property %s may not be set more than once", name);
        return;
    }
    if (!visit_start_list(v, name, &list, list_elem_size, errp)) {
        return;
    }

    // Read every element into its list node, then copy them in one block.
    GenericList *elem = list;
    while (elem) {
        DeviceProperty elem_prop = array_elem_prop(obj, prop, name, (char *)elem->padding);
        prop->arrayinfo->set(obj, v, NULL, &elem_prop, errp);
        if (*errp) {
            break;
        }
        if (*alenptr == INT_MAX) {
            error_setg(errp, "array is too big");
            break;
        }
        (*alenptr)++;
        elem = visit_next_list(v, elem, list_elem_size);
    }

    bool ok = !*errp && visit_check_list(v, errp);
    visit_end_list(v, (void **)&list);
    if (!ok) {
        for (elem = list; elem && *alenptr; elem = elem->next) {
            DeviceProperty elem_prop = array_elem_prop(obj, prop, name, (char *)elem->padding);
            if (prop->arrayinfo->release) {
                prop->arrayinfo->release(obj, NULL, &elem_prop);
            }
            (*alenptr)--;
        }
        *alenptr = 0;
        while (list) {
            GenericList *next = list->next;
            g_free(list);
            list = next;
        }
        return;
    }

    // An empty list leaves no storage.
    *arrayptr = *alenptr ? g_malloc_n(*alenptr, prop->arrayfieldsize) : NULL;
    char *p = (char *)*arrayptr;
    while (list) {
        GenericList *next = list->next;
        memcpy(p, list->padding, prop->arrayfieldsize);
        p += prop->arrayfieldsize;
        g_free(list);
        list = next;
    }
}

static void get_prop_array(Object *obj, Visitor *v, const char *name, void *opaque,
                           Error **errp)
{
    ERRP_GUARD();
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    uint32_t *alenptr = (uint32_t *)object_field_prop_ptr(obj, prop);
    void **arrayptr = (void **)((char *)obj + prop->arrayoffset);
    char *elemptr = (char *)*arrayptr;
    GenericList *list = NULL;
    const size_t list_elem_size = sizeof(*list) + prop->arrayfieldsize;

    // Build a list whose nodes carry copies of the elements.
    GenericList **tail = &list;
    for (uint32_t i = 0; i < *alenptr; i++) {
        GenericList *node = (GenericList *)g_malloc0(list_elem_size);
        memcpy(node->padding, elemptr + i * prop->arrayfieldsize, prop->arrayfieldsize);
        *tail = node;
        tail = &node->next;
    }

    GenericList *head = list;
    if (visit_start_list(v, name, &list, list_elem_size, errp)) {
        GenericList *elem = list;
        while (elem) {
            DeviceProperty elem_prop = array_elem_prop(obj, prop, name, (char *)elem->padding);
            prop->arrayinfo->get(obj, v, NULL, &elem_prop, errp);
            if (*errp) {
                break;
            }
            elem = visit_next_list(v, elem, list_elem_size);
        }
        if (!*errp) {
            visit_check_list(v, errp);
        }
        visit_end_list(v, (void **)&list);
    }
    while (head) {
        GenericList *next = head->next;
        g_free(head);
        head = next;
    }
}

static void release_prop_array(Object *obj, const char *name, void *opaque)
{
    const DeviceProperty *prop = (const DeviceProperty *)opaque;
    uint32_t *alenptr = (uint32_t *)object_field_prop_ptr(obj, prop);
    void **arrayptr = (void **)((char *)obj + prop->arrayoffset);
    char *elem = (char *)*arrayptr;
    if (prop->arrayinfo->release && *alenptr) {
        for (uint32_t i = 0; i < *alenptr; i++) {
            DeviceProperty elem_prop = array_elem_prop(obj, prop, name, elem);
            prop->arrayinfo->release(obj, NULL, &elem_prop);
            elem += prop->arrayfieldsize;
        }
    }
    g_free(*arrayptr);
    *arrayptr = NULL;
    *alenptr = 0;
}

static void default_prop_array(ObjectProperty *op, const DeviceProperty *prop)
{
    object_property_set_default_list(op);
}

const DevicePropertyInfo ydev_prop_array = {
    .type = "list",
    .set_default_value = default_prop_array,
    .get = get_prop_array,
    .set = set_prop_array,
    .release = release_prop_array,
};

// ---------------------------------------------------------------------------
// Attaching tables

static ObjectProperty *add_static_class_prop(ObjectClass *oc, const DeviceProperty *prop)
{
    ObjectProperty *op;
    if (prop->info->create) {
        op = prop->info->create(oc, prop->name, prop);
    } else {
        op = object_class_property_add(oc, prop->name, prop->info->type,
                                       prop->info->get ? field_prop_get : NULL,
                                       prop->info->set ? field_prop_set : NULL,
                                       prop->info->release, (void *)prop);
    }
    if (prop->set_default) {
        prop->info->set_default_value(op, prop);
    }
    object_class_property_set_description(oc, prop->name, prop->info->description);
    return op;
}

void device_class_set_props_n(DeviceClass *dc, const DeviceProperty *props, size_t n)
{
    assert(n <= 65535);
    assert(n != 0);
    dc->props_ = props;
    dc->props_count_ = (uint16_t)n;
    for (size_t i = 0; i < n; i++) {
        assert(props[i].name);
        add_static_class_prop(OBJECT_CLASS(dc), &props[i]);
    }
}

void ydev_property_add_static(DeviceState *dev, const DeviceProperty *prop)
{
    Object *obj = OBJECT(dev);
    assert(!prop->info->create);
    ObjectProperty *op = object_property_add(obj, prop->name, prop->info->type,
                                             prop->info->get ? field_prop_get : NULL,
                                             prop->info->set ? field_prop_set : NULL,
                                             prop->info->release, (void *)prop);
    object_property_set_description(obj, prop->name, prop->info->description);
    if (prop->set_default) {
        prop->info->set_default_value(op, prop);
        if (op->init) {
            op->init(obj, op);
        }
    }
}

void ydev_alias_all_properties(DeviceState *target, Object *source)
{
    ObjectPropertyIterator iter;
    object_class_property_iter_init(&iter, object_get_class(OBJECT(target)));
    ObjectProperty *prop;
    while ((prop = object_property_iter_next(&iter))) {
        if (object_property_find(source, prop->name)) {
            continue;
        }
        object_property_add_alias(source, prop->name, OBJECT(target), prop->name);
    }
}

void error_set_from_ydev_prop_error(Error **errp, int ret, Object *obj, const char *name,
                                    const char *value)
{
    switch (ret) {
    case -17:  // in use
        error_setg(errp, "Property '%s.%s' can't take value '%s', it's in use",
                   object_get_typename(obj), name, value);
        break;
    default:
    case -22:
        error_setg(errp, "Property '%s.%s' doesn't take value '%s'", object_get_typename(obj),
                   name, value);
        break;
    case -2:
        error_setg(errp, "Property '%s.%s' can't find value '%s'", object_get_typename(obj),
                   name, value);
        break;
    case 0:
        break;
    }
}

// ---------------------------------------------------------------------------
// Convenience setters

void ydev_prop_set_bit(DeviceState *dev, const char *name, bool value)
{
    object_property_set_bool(OBJECT(dev), name, value, &error_abort);
}

void ydev_prop_set_uint8(DeviceState *dev, const char *name, uint8_t value)
{
    object_property_set_int(OBJECT(dev), name, value, &error_abort);
}

void ydev_prop_set_uint16(DeviceState *dev, const char *name, uint16_t value)
{
    object_property_set_int(OBJECT(dev), name, value, &error_abort);
}

void ydev_prop_set_uint32(DeviceState *dev, const char *name, uint32_t value)
{
    object_property_set_int(OBJECT(dev), name, value, &error_abort);
}

void ydev_prop_set_int32(DeviceState *dev, const char *name, int32_t value)
{
    object_property_set_int(OBJECT(dev), name, value, &error_abort);
}

void ydev_prop_set_uint64(DeviceState *dev, const char *name, uint64_t value)
{
    object_property_set_int(OBJECT(dev), name, (int64_t)value, &error_abort);
}

void ydev_prop_set_string(DeviceState *dev, const char *name, const char *value)
{
    object_property_set_str(OBJECT(dev), name, value, &error_abort);
}

static const DeviceProperty *ydev_prop_find_static(ObjectClass *oc, const char *name)
{
    while (oc && strcmp(object_class_get_name(oc), TYPE_DEVICE) != 0) {
        DeviceClass *dc = (DeviceClass *)oc;
        for (uint16_t i = 0; i < dc->props_count_; i++) {
            if (strcmp(dc->props_[i].name, name) == 0) {
                return &dc->props_[i];
            }
        }
        oc = object_class_get_parent(oc);
    }
    return NULL;
}

void ydev_prop_set_enum(DeviceState *dev, const char *name, int value)
{
    const DeviceProperty *prop = ydev_prop_find_static(object_get_class(OBJECT(dev)), name);
    assert(prop && prop->info->enum_table);
    object_property_set_str(OBJECT(dev), name,
                            yapi_enum_lookup(prop->info->enum_table, value), &error_abort);
}

void ydev_prop_set_array(DeviceState *dev, const char *name, YList *values)
{
    object_property_set_yobject(OBJECT(dev), name, YOBJECT(values), &error_abort);
    yobject_unref(values);
}

// ---------------------------------------------------------------------------
// Global properties

static GPtrArray *global_props(void)
{
    static GPtrArray *gp;
    if (!gp) {
        gp = g_ptr_array_new();
    }
    return gp;
}

void ydev_prop_register_global(GlobalProperty *prop)
{
    g_ptr_array_add(global_props(), prop);
}

void ydev_prop_reset_globals(void)
{
    g_ptr_array_set_size(global_props(), 0);
}

const GlobalProperty *ydev_find_global_prop(Object *obj, const char *name)
{
    GPtrArray *props = global_props();
    for (guint i = 0; i < props->len; i++) {
        const GlobalProperty *p = (const GlobalProperty *)g_ptr_array_index(props, i);
        if (object_dynamic_cast(obj, p->driver) && strcmp(p->property, name) == 0) {
            return p;
        }
    }
    return NULL;
}

bool ydev_prop_check_globals(void)
{
    GPtrArray *props = global_props();
    bool ret = false;
    for (guint i = 0; i < props->len; i++) {
        GlobalProperty *prop = (GlobalProperty *)g_ptr_array_index(props, i);
        if (prop->used) {
            continue;
        }
        ObjectClass *oc = object_class_by_name(prop->driver);
        oc = object_class_dynamic_cast(oc, TYPE_DEVICE);
        if (!oc) {
            warn_report("global %s.%s has invalid class name", prop->driver, prop->property);
            ret = true;
            continue;
        }
        DeviceClass *dc = DEVICE_CLASS(oc);
        if (!dc->hotpluggable && !prop->used) {
            warn_report("global %s.%s=%s not used", prop->driver, prop->property, prop->value);
            ret = true;
            continue;
        }
    }
    return ret;
}

void ydev_prop_set_globals(DeviceState *dev)
{
    object_apply_global_props(OBJECT(dev), global_props(),
                              dev->hotplugged ? NULL : &error_fatal);
}

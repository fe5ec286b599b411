// The engine object model: types and classes, objects with a reference
// count and a parent, the object tree with its paths, and named properties
// read and written through visitors.
//
// Every device, bus, backend, machine and CPU type is a type of this model.
// A type is described once by a static TypeDescriptor and registered at
// start-up (type_init() in util/module.h); its class is built the first time
// anything needs it. Instances start with an Object, classes with an
// ObjectClass. Everything here runs under the big lock except reference
// counting, which is atomic.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "util/module.h"

typedef struct Visitor Visitor;
typedef struct YObject YObject;
typedef struct YDict YDict;
typedef struct EnumLookupTable EnumLookupTable;
typedef struct _GHashTable GHashTable;
typedef struct _GSList GSList;
struct tm;

typedef struct TypeEntry TypeEntry;
typedef TypeEntry *Type;
typedef struct ObjectClass ObjectClass;
typedef struct InterfaceClass InterfaceClass;
typedef struct Object Object;
typedef struct ObjectProperty ObjectProperty;

#define TYPE_OBJECT "object"
#define TYPE_INTERFACE "interface"
#define TYPE_CONTAINER "container"
#define TYPE_USER_CREATABLE "user-creatable"

// Largest number of interfaces one descriptor may list.
#define YOM_MAX_INTERFACES 32
// Entries of each class's cast caches.
#define OBJECT_CLASS_CAST_CACHE 4

// ---------------------------------------------------------------------------
// Properties

typedef void ObjectPropertyAccessor(Object *obj, Visitor *v, const char *name, void *opaque,
                                    Error **errp);
typedef Object *ObjectPropertyResolve(Object *obj, void *opaque, const char *part);
typedef void ObjectPropertyRelease(Object *obj, const char *name, void *opaque);
typedef void ObjectPropertyInit(Object *obj, ObjectProperty *prop);

struct ObjectProperty {
    char *name;
    char *type;
    char *description;
    ObjectPropertyAccessor *get;
    ObjectPropertyAccessor *set;
    ObjectPropertyResolve *resolve;
    ObjectPropertyRelease *release;
    ObjectPropertyInit *init;
    void *opaque;
    YObject *defval;
};

// ---------------------------------------------------------------------------
// Types and classes

typedef void ObjectUnparent(Object *obj);
typedef void ObjectFree(void *obj);

struct ObjectClass {
    Type type;
    GSList *interfaces;
    const char *object_cast_cache[OBJECT_CLASS_CAST_CACHE];
    const char *class_cast_cache[OBJECT_CLASS_CAST_CACHE];
    ObjectUnparent *unparent;
    GHashTable *properties;
};

struct InterfaceClass {
    ObjectClass parent_class;
    Type interface_type;
};

typedef struct InterfaceRef {
    const char *type;
} InterfaceRef;

typedef struct TypeDescriptor {
    const char *name;
    const char *parent;
    size_t instance_size;
    size_t instance_align;
    void (*instance_init)(Object *obj);
    void (*instance_post_init)(Object *obj);
    void (*instance_finalize)(Object *obj);
    bool abstract;
    size_t class_size;
    void (*class_init)(ObjectClass *klass, void *data);
    void (*class_base_init)(ObjectClass *klass, void *data);
    void *class_data;
    const InterfaceRef *interfaces;
} TypeDescriptor;

struct Object {
    ObjectClass *klass;
    ObjectFree *free;
    GHashTable *properties;
    int32_t ref;
    Object *parent;
};

Type type_register_static(const TypeDescriptor *info);
void type_register_static_array(const TypeDescriptor *infos, int nr_infos);

// Registers an array of descriptors at start-up.
#define DEFINE_TYPES(type_array)                                               \
    static void do_yom_register_types_##type_array(void)                       \
    {                                                                          \
        type_register_static_array(type_array, sizeof(type_array) / sizeof(type_array[0])); \
    }                                                                          \
    type_init(do_yom_register_types_##type_array)

ObjectClass *object_class_by_name(const char *name);
ObjectClass *module_object_class_by_name(const char *name);
ObjectClass *object_class_get_parent(ObjectClass *klass);
const char *object_class_get_name(ObjectClass *klass);
bool object_class_is_abstract(ObjectClass *klass);
ObjectClass *object_get_class(Object *obj);
const char *object_get_typename(const Object *obj);
void object_class_foreach(void (*fn)(ObjectClass *klass, void *opaque), const char *implements_type,
                          bool include_abstract, void *opaque);
GSList *object_class_get_list(const char *implements_type, bool include_abstract);
GSList *object_class_get_list_sorted(const char *implements_type, bool include_abstract);

ObjectClass *object_class_dynamic_cast(ObjectClass *klass, const char *type_name);
Object *object_dynamic_cast(Object *obj, const char *type_name);
ObjectClass *object_class_dynamic_cast_assert(ObjectClass *klass, const char *type_name,
                                              const char *file, int line, const char *func);
Object *object_dynamic_cast_assert(Object *obj, const char *type_name, const char *file, int line,
                                   const char *func);

// Checked casts for typed accessors. Pass the type name macro (one constant
// text): the class caches hit on the pointer, not on the text.
#define OBJECT(obj) ((Object *)(obj))
#define OBJECT_CLASS(klass) ((ObjectClass *)(klass))
#define OBJECT_CHECK(type, obj, name)                                          \
    ((type *)object_dynamic_cast_assert(OBJECT(obj), (name), __FILE__, __LINE__, __func__))
#define OBJECT_CLASS_CHECK(class_type, klass, name)                            \
    ((class_type *)object_class_dynamic_cast_assert(OBJECT_CLASS(klass), (name), __FILE__, \
                                                    __LINE__, __func__))
#define OBJECT_GET_CLASS(class_type, obj, name) OBJECT_CLASS_CHECK(class_type, object_get_class(OBJECT(obj)), name)
#define INTERFACE_CHECK(iface, obj, name) ((iface *)object_dynamic_cast_assert(OBJECT(obj), (name), __FILE__, __LINE__, __func__))

// Declares the checked-cast helpers NAME(obj), NAME_CLASS(klass) and
// NAME_GET_CLASS(obj) of an instance type and its class type.
#define YOM_DECLARE_CHECKERS(InstanceType, ClassType, PREFIX, TYPENAME)        \
    static inline InstanceType *PREFIX(const void *obj)                        \
    {                                                                          \
        return OBJECT_CHECK(InstanceType, obj, TYPENAME);                      \
    }                                                                          \
    static inline ClassType *PREFIX##_CLASS(const void *klass)                 \
    {                                                                          \
        return OBJECT_CLASS_CHECK(ClassType, klass, TYPENAME);                 \
    }                                                                          \
    static inline ClassType *PREFIX##_GET_CLASS(const void *obj)               \
    {                                                                          \
        return OBJECT_GET_CLASS(ClassType, obj, TYPENAME);                     \
    }

// ---------------------------------------------------------------------------
// Objects

Object *object_new(const char *type_name);
Object *object_new_with_class(ObjectClass *klass);
void object_initialize(void *data, size_t size, const char *type_name);
Object *object_ref(void *obj);
void object_unref(void *obj);
void object_unparent(Object *obj);

ObjectProperty *object_property_add_child(Object *obj, const char *name, Object *child);
ObjectProperty *object_property_try_add_child(Object *obj, const char *name, Object *child,
                                              Error **errp);
void object_property_del_child(Object *obj, Object *child);
int object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque), void *opaque);
int object_child_foreach_recursive(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque);

const char *object_get_canonical_path_component(const Object *obj);
char *object_get_canonical_path(const Object *obj);  // g_free the result
Object *object_resolve_path(const char *path, bool *ambiguous);
Object *object_resolve_path_type(const char *path, const char *type_name, bool *ambiguous);
Object *object_resolve_path_at(Object *parent, const char *path);
Object *object_resolve_path_component(Object *parent, const char *part);
Object *object_resolve_type_unambiguous(const char *type_name, Error **errp);

Object *object_get_root(void);
Object *object_get_internal_root(void);
Object *object_get_objects_root(void);
Object *object_get_container(const char *name);
Object *object_property_add_new_container(Object *obj, const char *name);

Object *object_new_with_props(const char *type_name, Object *parent, const char *id, Error **errp,
                              ...) __attribute__((sentinel));
Object *object_new_with_propv(const char *type_name, Object *parent, const char *id,
                              Error **errp, va_list vargs);
Object *object_new_with_props_from_ydict(const char *type_name, Object *parent, const char *id,
                                         const YDict *props, Visitor *v, Error **errp);
Object *object_new_with_props_parentless(const char *type_name, Error **errp, ...)
    __attribute__((sentinel));
Object *object_new_with_propv_parentless(const char *type_name, Error **errp, va_list vargs);
Object *object_new_with_props_from_ydict_parentless(const char *type_name, const YDict *props,
                                                    Visitor *v, Error **errp);
bool object_initialize_child_with_props(Object *parentobj, const char *propname, void *childobj,
                                        size_t size, const char *type, Error **errp, ...)
    __attribute__((sentinel));
bool object_initialize_child_with_propsv(Object *parentobj, const char *propname, void *childobj,
                                         size_t size, const char *type, Error **errp,
                                         va_list vargs);
void object_initialize_child_internal(Object *parent, const char *propname, void *child,
                                      size_t size, const char *type);
#define object_initialize_child(parent, propname, child, type)                 \
    object_initialize_child_internal((parent), (propname), (child), sizeof(*(child)), (type))

// ---------------------------------------------------------------------------
// Property tables

ObjectProperty *object_property_add(Object *obj, const char *name, const char *type,
                                    ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                    ObjectPropertyRelease *release, void *opaque);
ObjectProperty *object_property_try_add(Object *obj, const char *name, const char *type,
                                        ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                        ObjectPropertyRelease *release, void *opaque,
                                        Error **errp);
ObjectProperty *object_class_property_add(ObjectClass *klass, const char *name, const char *type,
                                          ObjectPropertyAccessor *get,
                                          ObjectPropertyAccessor *set,
                                          ObjectPropertyRelease *release, void *opaque);
void object_property_del(Object *obj, const char *name);
void object_property_set_description(Object *obj, const char *name, const char *description);
void object_class_property_set_description(ObjectClass *klass, const char *name,
                                           const char *description);

void object_property_set_default_bool(ObjectProperty *prop, bool value);
void object_property_set_default_str(ObjectProperty *prop, const char *value);
void object_property_set_default_int(ObjectProperty *prop, int64_t value);
void object_property_set_default_uint(ObjectProperty *prop, uint64_t value);
void object_property_set_default_list(ObjectProperty *prop);

ObjectProperty *object_property_find(Object *obj, const char *name);
ObjectProperty *object_property_find_err(Object *obj, const char *name, Error **errp);
ObjectProperty *object_class_property_find(ObjectClass *klass, const char *name);
ObjectProperty *object_class_property_find_err(ObjectClass *klass, const char *name,
                                               Error **errp);

typedef struct ObjectPropertyIterator {
    ObjectClass *nextclass;
    // Position in the current table (a GLib hash-table iterator).
    alignas(void *) unsigned char iter[6 * sizeof(void *)];
} ObjectPropertyIterator;

void object_property_iter_init(ObjectPropertyIterator *iter, Object *obj);
void object_class_property_iter_init(ObjectPropertyIterator *iter, ObjectClass *klass);
ObjectProperty *object_property_iter_next(ObjectPropertyIterator *iter);

const char *object_property_get_type(Object *obj, const char *name, Error **errp);

// ---------------------------------------------------------------------------
// Reading and writing

bool object_property_get(Object *obj, const char *name, Visitor *v, Error **errp);
bool object_property_set(Object *obj, const char *name, Visitor *v, Error **errp);
bool object_property_set_yobject(Object *obj, const char *name, YObject *value, Error **errp);
YObject *object_property_get_yobject(Object *obj, const char *name, Error **errp);

bool object_property_set_str(Object *obj, const char *name, const char *value, Error **errp);
bool object_property_set_bool(Object *obj, const char *name, bool value, Error **errp);
bool object_property_set_int(Object *obj, const char *name, int64_t value, Error **errp);
bool object_property_set_uint(Object *obj, const char *name, uint64_t value, Error **errp);
bool object_property_set_link(Object *obj, const char *name, Object *value, Error **errp);
char *object_property_get_str(Object *obj, const char *name, Error **errp);
bool object_property_get_bool(Object *obj, const char *name, Error **errp);
int64_t object_property_get_int(Object *obj, const char *name, Error **errp);
uint64_t object_property_get_uint(Object *obj, const char *name, Error **errp);
Object *object_property_get_link(Object *obj, const char *name, Error **errp);
int object_property_get_enum(Object *obj, const char *name, const char *typename_,
                             Error **errp);

bool object_property_parse(Object *obj, const char *name, const char *string, Error **errp);
char *object_property_print(Object *obj, const char *name, bool human, Error **errp);

bool object_set_props(Object *obj, Error **errp, ...) __attribute__((sentinel));
bool object_set_propv(Object *obj, Error **errp, va_list vargs);
bool object_set_props_from_ydict(Object *obj, const YDict *props, Visitor *v, Error **errp);
bool object_set_props_from_keyval(Object *obj, const YDict *props, bool from_json, Error **errp);

typedef struct GlobalProperty {
    const char *driver;
    const char *property;
    const char *value;
    bool used;
    bool optional;
} GlobalProperty;

// Applies the entries of PROPS (a GPtrArray of GlobalProperty) that match
// OBJ's class, in array order. Without ERRP a failing entry is a warning.
typedef struct _GPtrArray GPtrArray;
bool object_apply_global_props(Object *obj, const GPtrArray *props, Error **errp);

// ---------------------------------------------------------------------------
// Property kinds

typedef enum ObjectPropertyFlags {
    OBJ_PROP_FLAG_READ = 1 << 0,
    OBJ_PROP_FLAG_WRITE = 1 << 1,
    OBJ_PROP_FLAG_READWRITE = OBJ_PROP_FLAG_READ | OBJ_PROP_FLAG_WRITE,
} ObjectPropertyFlags;

typedef enum ObjectPropertyLinkFlags {
    OBJ_PROP_LINK_STRONG = 1 << 0,
    OBJ_PROP_LINK_DIRECT = 1 << 1,
    OBJ_PROP_LINK_CLASS = 1 << 2,
} ObjectPropertyLinkFlags;

typedef void ObjectLinkCheck(const Object *obj, const char *name, Object *val, Error **errp);
void object_property_allow_set_link(const Object *obj, const char *name, Object *val,
                                    Error **errp);

typedef char *ObjectStrGet(Object *obj, Error **errp);
typedef void ObjectStrSet(Object *obj, const char *value, Error **errp);
typedef bool ObjectBoolGet(Object *obj, Error **errp);
typedef void ObjectBoolSet(Object *obj, bool value, Error **errp);
typedef int ObjectEnumGet(Object *obj, Error **errp);
typedef void ObjectEnumSet(Object *obj, int value, Error **errp);
typedef void ObjectTmGet(Object *obj, struct tm *tm, Error **errp);

ObjectProperty *object_property_add_str(Object *obj, const char *name, ObjectStrGet *get,
                                        ObjectStrSet *set);
ObjectProperty *object_class_property_add_str(ObjectClass *klass, const char *name,
                                              ObjectStrGet *get, ObjectStrSet *set);
ObjectProperty *object_property_add_bool(Object *obj, const char *name, ObjectBoolGet *get,
                                         ObjectBoolSet *set);
ObjectProperty *object_class_property_add_bool(ObjectClass *klass, const char *name,
                                               ObjectBoolGet *get, ObjectBoolSet *set);
ObjectProperty *object_property_add_enum(Object *obj, const char *name, const char *typename_,
                                         const EnumLookupTable *lookup, ObjectEnumGet *get,
                                         ObjectEnumSet *set);
ObjectProperty *object_class_property_add_enum(ObjectClass *klass, const char *name,
                                               const char *typename_,
                                               const EnumLookupTable *lookup,
                                               ObjectEnumGet *get, ObjectEnumSet *set);
ObjectProperty *object_property_add_tm(Object *obj, const char *name, ObjectTmGet *get);
ObjectProperty *object_class_property_add_tm(ObjectClass *klass, const char *name,
                                             ObjectTmGet *get);
ObjectProperty *object_property_add_uint8_ptr(Object *obj, const char *name, const uint8_t *v,
                                              ObjectPropertyFlags flags);
ObjectProperty *object_class_property_add_uint8_ptr(ObjectClass *klass, const char *name,
                                                    const uint8_t *v, ObjectPropertyFlags flags);
ObjectProperty *object_property_add_uint16_ptr(Object *obj, const char *name, const uint16_t *v,
                                               ObjectPropertyFlags flags);
ObjectProperty *object_class_property_add_uint16_ptr(ObjectClass *klass, const char *name,
                                                     const uint16_t *v,
                                                     ObjectPropertyFlags flags);
ObjectProperty *object_property_add_uint32_ptr(Object *obj, const char *name, const uint32_t *v,
                                               ObjectPropertyFlags flags);
ObjectProperty *object_class_property_add_uint32_ptr(ObjectClass *klass, const char *name,
                                                     const uint32_t *v,
                                                     ObjectPropertyFlags flags);
ObjectProperty *object_property_add_uint64_ptr(Object *obj, const char *name, const uint64_t *v,
                                               ObjectPropertyFlags flags);
ObjectProperty *object_class_property_add_uint64_ptr(ObjectClass *klass, const char *name,
                                                     const uint64_t *v,
                                                     ObjectPropertyFlags flags);
ObjectProperty *object_property_add_link(Object *obj, const char *name, const char *type,
                                         Object **targetp, ObjectLinkCheck *check,
                                         ObjectPropertyLinkFlags flags);
ObjectProperty *object_class_property_add_link(ObjectClass *klass, const char *name,
                                               const char *type, ptrdiff_t offset,
                                               ObjectLinkCheck *check,
                                               ObjectPropertyLinkFlags flags);
ObjectProperty *object_property_add_const_link(Object *obj, const char *name, Object *target);
ObjectProperty *object_property_add_alias(Object *obj, const char *name, Object *target_obj,
                                          const char *target_name);

// Walks the types that are registered but whose class was never built and
// builds them; used by tests and by the type listing commands.
void yom_type_table_init(void);

// Types, classes, objects and the object tree.
#include "yom/object.h"

#include <assert.h>
#include <glib.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/cutils.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yom/object-interfaces.h"
#include "yom/trace-events.h"

// Keeps a table of named types, builds the class of a type when it is first needed, and creates
// reference-counted objects from such classes. Registration turns a descriptor into a TypeEntry;
// type_initialize later resolves sizes, initializes the parent first, copies the parent's class,
// attaches interfaces and runs the class hooks. Objects point at their class, and casts follow
// parent links behind small caches of type names. Properties sit in hash tables on classes and on
// objects, and the object tree is made of properties whose type begins with "child<", which hold a
// reference on the child. Registering a type while the table is being enumerated trips an
// assertion.
static_assert(sizeof(GHashTableIter) <= sizeof(((ObjectPropertyIterator *)0)->iter),
              "property iterator storage too small");

// Runtime record of one type, filled from a TypeDescriptor by type_new. A zero size or alignment
// means "inherit" until type_initialize writes the resolved value back. class_data is kept as a
// bare pointer, so what it points to must still be valid when the class hooks run, which can be
// long after registration.
struct TypeEntry {
    const char *name;
    size_t class_size;
    size_t instance_size;
    size_t instance_align;
    void (*class_init)(ObjectClass *klass, void *data);
    void (*class_base_init)(ObjectClass *klass, void *data);
    void *class_data;
    void (*instance_init)(Object *obj);
    void (*instance_post_init)(Object *obj);
    void (*instance_finalize)(Object *obj);
    bool abstract;
    const char *parent;
    // Cached by type_get_parent on first use. Until then just the parent's name is held, so a
    // child may be registered before its parent.
    TypeEntry *parent_type;
    // NULL until type_initialize reaches the type; that function also uses it as its "already
    // done" test.
    ObjectClass *klass;
    int num_interfaces;
    InterfaceRef interfaces[YOM_MAX_INTERFACES];
};

// Maps a type name to its TypeEntry. The key is the entry's own name string, and the table has no
// destroy functions, so entries stay for the life of the process.
static GHashTable *type_table;
static TypeEntry *type_interface;
// True while g_hash_table_foreach walks type_table. GLib forbids changing a table during such a
// walk, so type_register_internal asserts that this is false before it inserts.
static bool enumerating_types;

static GHashTable *type_table_get(void);

// ---------------------------------------------------------------------------
// Registration

static TypeEntry *type_table_lookup(const char *name)
{
    return (TypeEntry *)g_hash_table_lookup(type_table_get(), name);
}

// Builds an entry without putting it in the table; the caller decides that. Strings are
// duplicated, so the descriptor's names may be temporary, and g_strdup turns a NULL parent into
// NULL, which marks a root type. Hooks and class_data are copied as pointers.
static TypeEntry *type_new(const TypeDescriptor *info)
{
    // Duplicates are caught here, before the insert, because g_hash_table_insert would silently
    // replace the earlier entry while other entries may already point to it through parent_type.
    if (type_table && type_table_lookup(info->name)) {
        fprintf(stderr, "Registering `%s' which already exists\n", info->name);
        abort();
    }
    TypeEntry *ti = g_new0(TypeEntry, 1);
    ti->name = g_strdup(info->name);
    ti->parent = g_strdup(info->parent);
    ti->class_size = info->class_size;
    ti->instance_size = info->instance_size;
    ti->instance_align = info->instance_align;
    ti->class_init = info->class_init;
    ti->class_base_init = info->class_base_init;
    ti->class_data = info->class_data;
    ti->instance_init = info->instance_init;
    ti->instance_post_init = info->instance_post_init;
    ti->instance_finalize = info->instance_finalize;
    ti->abstract = info->abstract;
    // The list ends at the first element whose type is NULL. The bound is tested after that check,
    // so exactly YOM_MAX_INTERFACES names are accepted and one more aborts.
    for (int i = 0; info->interfaces && info->interfaces[i].type; i++) {
        if (i >= YOM_MAX_INTERFACES) {
            fprintf(stderr, "Type '%s' lists more than %d interfaces\n", info->name,
                    YOM_MAX_INTERFACES);
            abort();
        }
        ti->interfaces[i].type = g_strdup(info->interfaces[i].type);
        ti->num_interfaces = i + 1;
    }
    return ti;
}

static bool type_name_is_valid(const char *name)
{
    const size_t slen = strlen(name);
    // A name of one character or none stops at this assertion, while a bad character merely makes
    // the function return false.
    assert(slen > 1);
    // Letters or a digit other than zero first; letters, digits, '-', '_'
    // and '.' after.
    if (!g_ascii_isalpha(name[0]) && !(name[0] >= '1' && name[0] <= '9')) {
        return false;
    }
    // The bound also keeps the terminator away from strchr, which would find it in "-_." and
    // accept it. As ':' is rejected, a registered type can't take a name such as "disk::iface",
    // the form type_initialize_interface builds.
    for (size_t i = 0; i < slen; i++) {
        if (!g_ascii_isalnum(name[i]) && !strchr("-_.", name[i])) {
            return false;
        }
    }
    return true;
}

// Common path for all table entries. It does not require a parent, which is what lets
// register_types add the root types; type_register_static adds that requirement for everyone else.
static TypeEntry *type_register_internal(const TypeDescriptor *info)
{
    if (!type_name_is_valid(info->name)) {
        fprintf(stderr, "Registering '%s' with illegal type name\n", info->name);
        abort();
    }
    TypeEntry *ti = type_new(info);
    assert(!enumerating_types);
    g_hash_table_insert(type_table_get(), (void *)ti->name, ti);
    return ti;
}

Type type_register_static(const TypeDescriptor *info)
{
    assert(info->parent);
    return type_register_internal(info);
}

void type_register_static_array(const TypeDescriptor *infos, int nr_infos)
{
    for (int i = 0; i < nr_infos; i++) {
        type_register_static(&infos[i]);
    }
}

static TypeEntry *type_get_by_name(const char *name)
{
    if (!name) {
        return NULL;
    }
    return type_table_lookup(name);
}

// Resolves the parent by name once and remembers it. NULL means a root type; a parent that is
// named but not registered aborts. The lookup is put off to this point so that registration order
// does not matter.
static TypeEntry *type_get_parent(TypeEntry *type)
{
    if (!type->parent_type && type->parent) {
        type->parent_type = type_get_by_name(type->parent);
        if (!type->parent_type) {
            fprintf(stderr, "Type '%s' is missing its parent '%s'\n", type->name, type->parent);
            abort();
        }
    }
    return type->parent_type;
}

// Walks from type up to its root and compares entries by address. A type counts as its own
// ancestor, so callers get true for an exact match too.
static bool type_is_ancestor(TypeEntry *type, TypeEntry *target)
{
    assert(target);
    while (type) {
        if (type == target) {
            return true;
        }
        type = type_get_parent(type);
    }
    return false;
}

// Takes the nearest non-zero size going up from the type itself. A type that leaves class_size at
// 0 under a parent with 200 gets 200; with no size on the whole chain the plain ObjectClass is
// used.
static size_t type_class_get_size(TypeEntry *ti)
{
    for (TypeEntry *t = ti; t; t = type_get_parent(t)) {
        if (t->class_size) {
            return t->class_size;
        }
    }
    return sizeof(ObjectClass);
}

// Same search as for the class size, but the fallback is 0. type_initialize reads that 0 as
// "cannot be instantiated" and marks the type abstract.
static size_t type_object_get_size(TypeEntry *ti)
{
    for (TypeEntry *t = ti; t; t = type_get_parent(t)) {
        if (t->instance_size) {
            return t->instance_size;
        }
    }
    return 0;
}

static size_t type_object_get_align(TypeEntry *ti)
{
    for (TypeEntry *t = ti; t; t = type_get_parent(t)) {
        if (t->instance_align) {
            return t->instance_align;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Classes

static void object_property_free(void *data);
static void type_initialize(TypeEntry *ti);

// Gives ti its own class for one interface, so that its methods can be overridden without touching
// other implementers. It makes a hidden type named like "disk::iface" under parent_type, which is
// either the interface itself or the implementation ti's parent already has. In the second case
// the class copy in type_initialize carries the parent's overrides along.
static void type_initialize_interface(TypeEntry *ti, TypeEntry *interface_type,
                                      TypeEntry *parent_type)
{
    TypeDescriptor info = {};
    char *name = g_strdup_printf("%s::%s", ti->name, interface_type->name);
    info.name = name;
    info.parent = parent_type->name;
    info.abstract = true;

    // The implementation type is never entered into the table.
    TypeEntry *iface_impl = type_new(&info);
    g_free(name);
    // Set by hand because parent_type may itself be such a hidden type, which a lookup by name in
    // type_get_parent would not find.
    iface_impl->parent_type = parent_type;
    type_initialize(iface_impl);

    InterfaceClass *new_iface = (InterfaceClass *)iface_impl->klass;
    new_iface->interface_type = interface_type;
    ti->klass->interfaces = g_slist_append(ti->klass->interfaces, iface_impl->klass);
}

// Builds the class of ti on first use, parents first. The steps depend on each other: sizes before
// allocation, the parent's class before the copy, interfaces after the copy, and the property
// table and type pointer before the hooks run.
static void type_initialize(TypeEntry *ti)
{
    if (ti->klass) {
        return;
    }

    ti->class_size = type_class_get_size(ti);
    ti->instance_size = type_object_get_size(ti);
    ti->instance_align = type_object_get_align(ti);
    // This can change the abstract flag given at registration, so code that tests the flag must
    // initialize the type first, as object_class_foreach_tramp and object_new_with_props_helper
    // do.
    if (ti->instance_size == 0) {
        ti->abstract = true;
    }
    // Interface types have no object of their own, so instance data and instance hooks make no
    // sense on them, nor may they list further interfaces; an interface extends another through
    // its parent.
    if (type_is_ancestor(ti, type_interface)) {
        assert(ti->instance_size == 0);
        assert(ti->abstract);
        assert(!ti->instance_init);
        assert(!ti->instance_post_init);
        assert(!ti->instance_finalize);
        assert(!ti->num_interfaces);
    }
    ti->klass = (ObjectClass *)g_malloc0(ti->class_size);

    TypeEntry *parent = type_get_parent(ti);
    if (parent) {
        type_initialize(parent);
        // The child's structure must begin with the parent's. A smaller child would make the
        // memcpy below write past the new class, and the parent's instance code would reach past
        // the object.
        assert(parent->class_size <= ti->class_size);
        assert(parent->instance_size <= ti->instance_size);
        // Inheritance of class methods: the parent's filled-in fields become the child's defaults,
        // and bytes beyond parent->class_size stay zero. The copied class cast cache remains
        // right, since an ancestor of the parent is also an ancestor of the child.
        memcpy(ti->klass, parent->klass, parent->class_size);
        // The copy brought along the parent's list head. Appending to it would add this type's
        // interfaces to the parent as well, so the list is started afresh and rebuilt below.
        ti->klass->interfaces = NULL;

        // Inherited interfaces come first and derive from the parent's implementation, so a child
        // that says nothing about an interface still behaves like its parent.
        for (GSList *e = parent->klass->interfaces; e; e = e->next) {
            InterfaceClass *iface = (InterfaceClass *)e->data;
            ObjectClass *klass = OBJECT_CLASS(iface);
            type_initialize_interface(ti, iface->interface_type, klass->type);
        }

        for (int i = 0; i < ti->num_interfaces; i++) {
            TypeEntry *t = type_get_by_name(ti->interfaces[i].type);
            if (!t) {
                error_report("missing interface '%s' for object '%s'", ti->interfaces[i].type,
                             ti->name);
                abort();
            }
            // An interface is skipped if one already attached is that type or derives from it.
            // With B derived from A, listing B then A attaches just B. Listing A then B attaches
            // both, and a later cast to A finds two matches and yields NULL, so put the more
            // derived interface first.
            bool implemented = false;
            for (GSList *e = ti->klass->interfaces; e; e = e->next) {
                TypeEntry *target_type = OBJECT_CLASS(e->data)->type;
                if (type_is_ancestor(target_type, t)) {
                    implemented = true;
                    break;
                }
            }
            if (!implemented) {
                type_initialize_interface(ti, t, t);
            }
        }
    }

    // Replaces the table pointer copied from the parent. Keys are the property's own name, hence
    // no key destroy function; removing an entry frees the record through object_property_free.
    ti->klass->properties =
        g_hash_table_new_full(g_str_hash, g_str_equal, NULL, object_property_free);
    // Until here the field still held the parent's type from the copy. The hooks below need the
    // right one: object_class_property_add, for instance, finds the parent class through
    // klass->type.
    ti->klass->type = ti;

    // Starts at the parent, so a type's own class_base_init runs for its descendants and not for
    // its own class. The nearest ancestor goes first and the root last, each receiving this type's
    // class_data, before class_init has its say.
    for (TypeEntry *p = parent; p; p = type_get_parent(p)) {
        if (p->class_base_init) {
            p->class_base_init(ti->klass, ti->class_data);
        }
    }
    if (ti->class_init) {
        ti->class_init(ti->klass, ti->class_data);
    }
}

// Returns an initialized class, or NULL for an unknown name. The class belongs to the type entry,
// so callers must not free it.
ObjectClass *object_class_by_name(const char *name)
{
    TypeEntry *type = type_get_by_name(name);
    if (!type) {
        return NULL;
    }
    type_initialize(type);
    return type->klass;
}

ObjectClass *module_object_class_by_name(const char *name)
{
    return object_class_by_name(name);
}

ObjectClass *object_class_get_parent(ObjectClass *klass)
{
    TypeEntry *type = type_get_parent(klass->type);
    if (!type) {
        return NULL;
    }
    type_initialize(type);
    return type->klass;
}

const char *object_class_get_name(ObjectClass *klass)
{
    return klass->type->name;
}

bool object_class_is_abstract(ObjectClass *klass)
{
    return klass->type->abstract;
}

ObjectClass *object_get_class(Object *obj)
{
    return obj->klass;
}

const char *object_get_typename(const Object *obj)
{
    return obj->klass->type->name;
}

typedef struct ClassForeachData {
    void (*fn)(ObjectClass *klass, void *opaque);
    const char *implements_type;
    bool include_abstract;
    void *opaque;
} ClassForeachData;

// Initializes before filtering, because initialization can set the abstract flag and the cast
// needs a class. A successful interface cast serves merely as a test: fn receives the type's own
// class, not the interface class.
static void object_class_foreach_tramp(void *key, void *value, void *opaque)
{
    ClassForeachData *data = (ClassForeachData *)opaque;
    TypeEntry *type = (TypeEntry *)value;
    type_initialize(type);
    ObjectClass *k = type->klass;
    if (!data->include_abstract && type->abstract) {
        return;
    }
    if (data->implements_type && !object_class_dynamic_cast(k, data->implements_type)) {
        return;
    }
    data->fn(k, data->opaque);
}

void object_class_foreach(void (*fn)(ObjectClass *klass, void *opaque), const char *implements_type,
                          bool include_abstract, void *opaque)
{
    ClassForeachData data = {fn, implements_type, include_abstract, opaque};
    // Class hooks and fn run under this flag, so neither may register a type. Hidden interface
    // types can still be created, since they do not enter the table.
    enumerating_types = true;
    g_hash_table_foreach(type_table_get(), object_class_foreach_tramp, &data);
    enumerating_types = false;
}

// Prepending avoids walking the list for each class; the order is that of the hash table,
// reversed, and so carries no meaning.
static void object_class_get_list_tramp(ObjectClass *klass, void *opaque)
{
    GSList **list = (GSList **)opaque;
    *list = g_slist_prepend(*list, klass);
}

// The caller owns the list cells and releases them with g_slist_free; the classes in them still
// belong to their types.
GSList *object_class_get_list(const char *implements_type, bool include_abstract)
{
    GSList *list = NULL;
    object_class_foreach(object_class_get_list_tramp, implements_type, include_abstract, &list);
    return list;
}

static int object_class_cmp(const void *a, const void *b)
{
    return g_ascii_strcasecmp(object_class_get_name((ObjectClass *)a),
                              object_class_get_name((ObjectClass *)b));
}

GSList *object_class_get_list_sorted(const char *implements_type, bool include_abstract)
{
    return g_slist_sort(object_class_get_list(implements_type, include_abstract),
                        object_class_cmp);
}

static void yom_types_init_one(void *key, void *value, void *opaque)
{
    type_initialize((TypeEntry *)value);
}

// Initializes the whole table in one pass, so that later lookups find finished classes. Types
// already initialized return at once.
void yom_type_table_init(void)
{
    enumerating_types = true;
    g_hash_table_foreach(type_table_get(), yom_types_init_one, NULL);
    enumerating_types = false;
}

// ---------------------------------------------------------------------------
// Casts

// The last type names a class was found to be an instance of (a class's
// ancestry never changes, so an entry never goes stale). Readers on other
// threads may see the entries shift: each word they read is some name
// that was stored, never a torn one.
static inline bool cast_cache_has(const char *const *cache, const char *type_name)
{
    // Compares addresses, not text. Two equal strings at different addresses count as a miss,
    // which costs a full lookup but does not change the answer.
    for (int i = 0; i < OBJECT_CLASS_CAST_CACHE; i++) {
        if (__atomic_load_n(&cache[i], __ATOMIC_RELAXED) == type_name) {
            return true;
        }
    }
    return false;
}

static inline void cast_cache_store(const char **cache, const char *type_name)
{
    // Shifts the entries down by one and writes the newest at the end, so the oldest drops out.
    // With four slots holding a, b, c, d, storing e leaves b, c, d, e.
    for (int i = 0; i + 1 < OBJECT_CLASS_CAST_CACHE; i++) {
        __atomic_store_n(&cache[i], __atomic_load_n(&cache[i + 1], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    }
    __atomic_store_n(&cache[OBJECT_CLASS_CAST_CACHE - 1], type_name, __ATOMIC_RELAXED);
}

// Returns klass itself for an ancestor type, but the separate interface class when type_name is an
// interface the class implements. NULL comes back for a NULL class, an unknown name, no match or
// an ambiguous interface.
ObjectClass *object_class_dynamic_cast(ObjectClass *klass, const char *type_name)
{
    if (!klass) {
        return NULL;
    }
    TypeEntry *type = klass->type;
    // An address comparison that succeeds when the caller passes a name obtained from the type
    // itself, such as the result of object_get_typename. Equal text elsewhere takes the longer
    // route below.
    if (type->name == type_name) {
        return klass;
    }
    // Device code asks the same question on every access (a memory window
    // routing each load through its host bridge, port and device): a hit
    // answers it without the lookup by name and the walk over the parents.
    if (cast_cache_has(klass->class_cast_cache, type_name)) {
        return klass;
    }
    TypeEntry *target_type = type_get_by_name(type_name);
    if (!target_type) {
        return NULL;
    }

    // An interface is not on the parent chain of its implementer, so the implementations attached
    // by type_initialize are searched instead. They descend from the interface, which makes an
    // ancestor test on each of them enough.
    if (klass->interfaces && type_is_ancestor(target_type, type_interface)) {
        int found = 0;
        ObjectClass *ret = NULL;
        for (GSList *i = klass->interfaces; i; i = i->next) {
            ObjectClass *target_class = (ObjectClass *)i->data;
            if (type_is_ancestor(target_class->type, target_type)) {
                ret = target_class;
                found++;
            }
        }
        // Two implementations may match when both derive from the requested interface. Neither is
        // the better choice, so the cast fails rather than pick one.
        return found == 1 ? ret : NULL;
    }
    if (type_is_ancestor(type, target_type)) {
        // A cache hit returns klass, so just results where the answer is klass may be stored. An
        // interface match returns a different class and has left the function above.
        cast_cache_store(klass->class_cast_cache, type_name);
        return klass;
    }
    return NULL;
}

Object *object_dynamic_cast(Object *obj, const char *type_name)
{
    if (obj && object_class_dynamic_cast(object_get_class(obj), type_name)) {
        return obj;
    }
    return NULL;
}


// Checked cast that aborts on a mismatch but lets NULL through. It has its own cache in the class,
// shared by the instances of that class.
Object *object_dynamic_cast_assert(Object *obj, const char *type_name, const char *file, int line,
                                   const char *func)
{
    trace_object_dynamic_cast_assert(obj, obj ? object_get_typename(obj) : "(null)", type_name,
                                     file, line, func);
    if (!obj) {
        return NULL;
    }
    // Kept apart from class_cast_cache because a hit here returns the object, whichever way the
    // match was found. Interface names may therefore be stored here; in the class cache they would
    // make a class cast return the wrong class.
    const char **cache = obj->klass->object_cast_cache;
    if (cast_cache_has(cache, type_name)) {
        return obj;
    }
    if (!object_dynamic_cast(obj, type_name)) {
        fprintf(stderr, "%s:%d:%s: Object %p is not an instance of type %s\n", file, line, func,
                (void *)obj, type_name);
        abort();
    }
    cast_cache_store(cache, type_name);
    return obj;
}

ObjectClass *object_class_dynamic_cast_assert(ObjectClass *klass, const char *type_name,
                                              const char *file, int line, const char *func)
{
    trace_object_class_dynamic_cast_assert(klass ? klass->type->name : "(null)", type_name, file,
                                           line, func);
    if (!klass) {
        return object_class_dynamic_cast(klass, type_name);
    }
    const char **cache = klass->class_cast_cache;
    if (cast_cache_has(cache, type_name)) {
        return klass;
    }
    ObjectClass *ret = object_class_dynamic_cast(klass, type_name);
    if (!ret) {
        fprintf(stderr, "%s:%d:%s: Object %p is not an instance of type %s\n", file, line, func,
                (void *)klass, type_name);
        abort();
    }
    // Differs when ret is an interface class. Caching that name would make the next call return
    // klass instead.
    if (ret == klass) {
        cast_cache_store(cache, type_name);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Objects

static void object_init_with_type(Object *obj, TypeEntry *ti)
{
    // Root first, so a type's instance_init finds the fields of its ancestors already set up.
    // object_deinit goes the other way.
    if (type_get_parent(ti)) {
        object_init_with_type(obj, type_get_parent(ti));
    }
    if (ti->instance_init) {
        ti->instance_init(obj);
    }
}

// Same root-first order as instance_init, but started after the whole instance_init chain has
// finished, so even a root type's hook sees what the most derived type set.
static void object_post_init_with_type(Object *obj, TypeEntry *ti)
{
    if (type_get_parent(ti)) {
        object_post_init_with_type(obj, type_get_parent(ti));
    }
    if (ti->instance_post_init) {
        ti->instance_post_init(obj);
    }
}

static void object_class_property_init_all(Object *obj)
{
    ObjectPropertyIterator iter;
    // Covers the object's class and its ancestors, the most derived class first, and leaves out
    // per-object properties.
    object_class_property_iter_init(&iter, object_get_class(obj));
    ObjectProperty *prop;
    while ((prop = object_property_iter_next(&iter))) {
        if (prop->init) {
            prop->init(obj, prop);
        }
    }
}

// Turns raw memory of at least instance_size bytes into an object with one reference, owned by the
// caller. Previous contents are wiped. obj->free stays NULL, so the last unref finalizes the
// object but leaves the memory to whoever supplied it.
static void object_initialize_with_type(Object *obj, size_t size, TypeEntry *type)
{
    type_initialize(type);
    assert(type->instance_size >= sizeof(Object));
    assert(type->abstract == false);
    assert(size >= type->instance_size);

    memset(obj, 0, type->instance_size);
    obj->klass = type->klass;
    object_ref(obj);
    // Runs before instance_init, so the defaults applied here can be overridden there.
    // obj->properties is still NULL at this point, so an init callback must not add properties to
    // the object.
    object_class_property_init_all(obj);
    obj->properties = g_hash_table_new_full(g_str_hash, g_str_equal, NULL, object_property_free);
    object_init_with_type(obj, type);
    object_post_init_with_type(obj, type);
}

void object_initialize(void *data, size_t size, const char *type_name)
{
    TypeEntry *type = type_get_by_name(type_name);
    if (!type) {
        error_setg(&error_fatal, "unknown type '%s'", type_name);
    }
    object_initialize_with_type((Object *)data, size, type);
}

static void object_aligned_free(void *p)
{
    free(p);
}

static Object *object_new_with_type(TypeEntry *type)
{
    assert(type);
    type_initialize(type);

    Object *obj;
    ObjectFree *obj_free;
    // An alignment of 0 means none was requested and takes the ordinary path, as do values up to
    // 16.
    if (type->instance_align > 16) {
        // aligned_alloc wants a size that is a multiple of the alignment. Size 100 with alignment
        // 64 gives (100 + 63) & ~63 = 128. The mask works for powers of two.
        size_t sz = (type->instance_size + type->instance_align - 1) & ~(type->instance_align - 1);
        obj = (Object *)aligned_alloc(type->instance_align, sz);
        if (!obj) {
            g_error("out of memory allocating %zu bytes", sz);
        }
        obj_free = object_aligned_free;
    } else {
        obj = (Object *)g_malloc(type->instance_size);
        obj_free = g_free;
    }
    object_initialize_with_type(obj, type->instance_size, type);
    // Must follow the initialization, whose memset would clear it. The function has to match the
    // allocator chosen above, as object_finalize calls it on the object's own address.
    obj->free = obj_free;
    trace_object_new(obj, type->name);
    return obj;
}

Object *object_new_with_class(ObjectClass *klass)
{
    return object_new_with_type(klass->type);
}

Object *object_new(const char *type_name)
{
    TypeEntry *ti = type_get_by_name(type_name);
    if (!ti) {
        error_setg(&error_fatal, "unknown type '%s'", type_name);
    }
    return object_new_with_type(ti);
}

static void object_property_del_all(Object *obj)
{
    // Remembers by address which properties were handled. They remain in the table while the loop
    // runs, so without this set each restart would release the first one again.
    GHashTable *done = g_hash_table_new(NULL, NULL);
    bool released;
    do {
        released = false;
        ObjectPropertyIterator iter;
        object_property_iter_init(&iter, obj);
        ObjectProperty *prop;
        while ((prop = object_property_iter_next(&iter)) != NULL) {
            if (g_hash_table_add(done, prop)) {
                trace_object_property_del(obj, object_get_typename(obj), prop->name, prop->opaque);
                if (prop->release) {
                    prop->release(obj, prop->name, prop->opaque);
                    released = true;
                    // A release callback may add or remove properties, which invalidates the
                    // iterator, so the scan starts over. The loop ends after a full pass that
                    // released nothing.
                    break;
                }
            }
        }
    } while (released);
    g_hash_table_unref(done);
    g_hash_table_unref(obj->properties);
    obj->properties = NULL;
}

// Runs the most derived finalizer first and the root's last, so a type can still use its
// ancestors' state while it cleans up.
static void object_deinit(Object *obj, TypeEntry *type)
{
    if (type->instance_finalize) {
        type->instance_finalize(obj);
    }
    if (type_get_parent(type)) {
        object_deinit(obj, type_get_parent(type));
    }
}

static void object_finalize(Object *obj)
{
    trace_object_finalize(obj, object_get_typename(obj));
    // Properties go first, while the object's own state is intact for their release callbacks.
    // Children are dropped in this step, so by the time instance_finalize runs the tree's
    // references on them are gone.
    object_property_del_all(obj);
    object_deinit(obj, obj->klass->type);
    // Catches a reference taken during finalization and an object still attached to a parent; in
    // both cases something would keep pointing at memory about to be released.
    assert(obj->ref == 0);
    assert(obj->parent == NULL);
    if (obj->free) {
        obj->free(obj);
    }
}

Object *object_ref(void *objptr)
{
    Object *obj = OBJECT(objptr);
    if (!obj) {
        return NULL;
    }
    // Yields the count before the increment, so the assertion fails when the old value had already
    // reached INT_MAX.
    int32_t ref = __atomic_fetch_add(&obj->ref, 1, __ATOMIC_SEQ_CST);
    assert(ref < INT_MAX);
    (void)ref;
    return obj;
}

void object_unref(void *objptr)
{
    Object *obj = OBJECT(objptr);
    if (!obj) {
        return;
    }
    assert(obj->ref > 0);
    if (__atomic_sub_fetch(&obj->ref, 1, __ATOMIC_SEQ_CST) == 0) {
        object_finalize(obj);
    }
}

// ---------------------------------------------------------------------------
// Children and the tree

static bool object_property_is_child(const ObjectProperty *prop)
{
    // The type string is what marks a child link: object_property_try_add_child writes
    // "child<disk>" for a child of type disk. Tree walks depend on this prefix and treat opaque as
    // an Object.
    return strncmp(prop->type, "child<", 6) == 0;
}

static void object_get_child_property(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    Object *child = (Object *)opaque;
    char *path = object_get_canonical_path(child);
    visit_type_str(v, name, &path, errp);
    g_free(path);
}

static Object *object_resolve_child_property(Object *parent, void *opaque, const char *part)
{
    return (Object *)opaque;
}

// Release callback of a child property, and the place where a child leaves the tree. The unparent
// hook runs first, with child->parent still set. The parent is cleared before the unref, because
// that may be the last reference and object_finalize asserts a NULL parent.
static void object_finalize_child_property(Object *obj, const char *name, void *opaque)
{
    Object *child = (Object *)opaque;
    ObjectClass *klass = object_get_class(child);
    if (klass->unparent) {
        klass->unparent(child);
    }
    child->parent = NULL;
    object_unref(child);
}

// Attaches child under name and takes a new reference, so the caller keeps its own and drops it
// when no longer needed. The child must have no parent yet. On a duplicate name the function
// returns NULL with child unchanged.
ObjectProperty *object_property_try_add_child(Object *obj, const char *name, Object *child,
                                              Error **errp)
{
    trace_object_property_add_child(obj, object_get_typename(obj), name, child,
                                    object_get_typename(child));
    assert(!child->parent);
    char *type = g_strdup_printf("child<%s>", object_get_typename(child));
    ObjectProperty *op =
        object_property_try_add(obj, name, type, object_get_child_property, NULL,
                                object_finalize_child_property, child, errp);
    g_free(type);
    if (!op) {
        return NULL;
    }
    op->resolve = object_resolve_child_property;
    object_ref(child);
    child->parent = obj;
    return op;
}

ObjectProperty *object_property_add_child(Object *obj, const char *name, Object *child)
{
    return object_property_try_add_child(obj, name, child, &error_abort);
}

// Works in two passes: the first releases the child, the second removes the record. If no property
// holds the child, nothing happens.
void object_property_del_child(Object *obj, Object *child)
{
    trace_object_property_del_child(obj, object_get_typename(obj), child,
                                    object_get_typename(child));
    GHashTableIter iter;
    void *key, *value;
    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        if (object_property_is_child(prop) && prop->opaque == child) {
            trace_object_property_del(obj, object_get_typename(obj), prop->name, prop->opaque);
            if (prop->release) {
                prop->release(obj, prop->name, prop->opaque);
                // The record is still in the table until the second pass. Clearing the callback
                // keeps another walk, such as object_property_del_all, from releasing the same
                // child twice.
                prop->release = NULL;
            }
            break;
        }
    }
    // The release may have changed the table: look the entry up again.
    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        // The release may have destroyed the child, so from here on the pointer is compared but
        // not followed.
        if (object_property_is_child(prop) && prop->opaque == child) {
            g_hash_table_iter_remove(&iter);
            break;
        }
    }
}

// Does nothing for an object without a parent. The parent's reference may be the last, so callers
// that go on using obj need one of their own.
void object_unparent(Object *obj)
{
    if (obj->parent) {
        object_property_del_child(obj->parent, obj);
    }
}

// Visits a child before its descendants and stops at the first non-zero result, which is passed
// back to the caller. fn must not add or remove properties on an object being walked, since that
// would invalidate the iterator.
static int do_object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque, bool recurse)
{
    GHashTableIter iter;
    void *key, *value;
    int ret = 0;
    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        if (object_property_is_child(prop)) {
            Object *child = (Object *)prop->opaque;
            ret = fn(child, opaque);
            if (ret != 0) {
                break;
            }
            if (recurse) {
                ret = do_object_child_foreach(child, fn, opaque, true);
                if (ret != 0) {
                    break;
                }
            }
        }
    }
    return ret;
}

int object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque), void *opaque)
{
    return do_object_child_foreach(obj, fn, opaque, false);
}

int object_child_foreach_recursive(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque)
{
    return do_object_child_foreach(obj, fn, opaque, true);
}

// A child does not store its name, so the parent's table is searched for it. The result belongs to
// the property and lives as long as the link; a parentless object gives NULL.
const char *object_get_canonical_path_component(const Object *obj)
{
    if (obj->parent == NULL) {
        return NULL;
    }
    GHashTableIter iter;
    void *key, *value;
    g_hash_table_iter_init(&iter, obj->parent->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        if (object_property_is_child(prop) && prop->opaque == obj) {
            return prop->name;
        }
    }
    // A parent always holds its child through a child property.
    g_assert_not_reached();
}

// Climbs from the object to the root, prepending as it goes: for disk0 under objects the path
// becomes "/disk0", then "/objects/disk0". The caller frees the result. An object whose chain does
// not end at the root, including one under the internal root, gives NULL.
char *object_get_canonical_path(const Object *obj)
{
    Object *root = object_get_root();
    if (obj == root) {
        return g_strdup("/");
    }
    GString *path = g_string_new(NULL);
    do {
        const char *component = object_get_canonical_path_component(obj);
        if (!component) {
            // Not attached to the root.
            g_string_free(path, true);
            return NULL;
        }
        g_string_prepend(path, component);
        g_string_prepend(path, "/");
        obj = obj->parent;
    } while (obj != root);
    return g_string_free(path, false);
}

Object *object_resolve_path_component(Object *parent, const char *part)
{
    ObjectProperty *prop = object_property_find(parent, part);
    if (prop == NULL) {
        return NULL;
    }
    // Child links set this callback. A property without one names no object, so a path cannot pass
    // through it.
    if (prop->resolve) {
        return prop->resolve(parent, prop->opaque, part);
    }
    return NULL;
}

static Object *object_resolve_abs_path(Object *parent, char **parts, const char *type_name)
{
    for (; *parts; parts++) {
        // Empty parts come from doubled or trailing slashes, so "/objects//disk0/" resolves like
        // "/objects/disk0". With no parts left the starting object itself is the result, if its
        // type matches.
        if (**parts == '\0') {
            continue;
        }
        parent = object_resolve_path_component(parent, *parts);
        if (!parent) {
            return NULL;
        }
    }
    return object_dynamic_cast(parent, type_name);
}

// Tries the path from parent and then from each object below it, and accepts a single match. With
// a "disk0" under two different containers the path "disk0" is ambiguous: the flag is set and NULL
// returned. The caller must pass the flag in as false.
static Object *object_resolve_partial_path(Object *parent, char **parts, const char *type_name,
                                           bool *ambiguous)
{
    Object *obj = object_resolve_abs_path(parent, parts, type_name);
    GHashTableIter iter;
    void *key, *value;
    g_hash_table_iter_init(&iter, parent->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        if (!object_property_is_child(prop)) {
            continue;
        }
        Object *found =
            object_resolve_partial_path((Object *)prop->opaque, parts, type_name, ambiguous);
        if (found) {
            if (obj) {
                *ambiguous = true;
                return NULL;
            }
            obj = found;
        }
        // A deeper level has found two matches. Stopping here keeps a later single match from
        // hiding that.
        if (*ambiguous) {
            return NULL;
        }
    }
    return obj;
}

static Object *object_resolve_path_type_from(Object *root, const char *path,
                                             const char *type_name, bool *ambiguousp)
{
    char **parts = g_strsplit(path, "/", 0);
    assert(parts);
    Object *obj;
    bool ambiguous = false;
    // g_strsplit gives no parts for "" and an empty first part for a path that starts with '/'. So
    // "/objects/disk0" is followed from the root, while "disk0" is searched for in the whole tree,
    // and "" matches on type alone.
    if (parts[0] == NULL || strcmp(parts[0], "") != 0) {
        obj = object_resolve_partial_path(root, parts, type_name, &ambiguous);
    } else {
        obj = object_resolve_abs_path(root, parts + 1, type_name);
    }
    if (ambiguousp) {
        *ambiguousp = ambiguous;
    }
    g_strfreev(parts);
    return obj;
}

Object *object_resolve_path_type(const char *path, const char *type_name, bool *ambiguous)
{
    return object_resolve_path_type_from(object_get_root(), path, type_name, ambiguous);
}

Object *object_resolve_path(const char *path, bool *ambiguous)
{
    return object_resolve_path_type(path, TYPE_OBJECT, ambiguous);
}

// Unlike object_resolve_path, a relative path is followed from parent and not searched for
// throughout the tree, so no ambiguity can arise.
Object *object_resolve_path_at(Object *parent, const char *path)
{
    char **parts = g_strsplit(path, "/", 0);
    Object *obj;
    if (*path == '/') {
        obj = object_resolve_abs_path(object_get_root(), parts + 1, TYPE_OBJECT);
    } else {
        obj = object_resolve_abs_path(parent, parts, TYPE_OBJECT);
    }
    g_strfreev(parts);
    return obj;
}

Object *object_resolve_type_unambiguous(const char *type_name, Error **errp)
{
    bool ambig = false;
    // The empty path matches at every object in the tree, which leaves the type as the sole
    // condition.
    Object *o = object_resolve_path_type("", type_name, &ambig);
    if (ambig) {
        error_setg(errp, "More than one object of type %s", type_name);
        return NULL;
    }
    if (!o) {
        error_setg(errp, "No object found of type %s", type_name);
        return NULL;
    }
    return o;
}

static const char *const root_containers[] = {"audiodevs", "chardevs", "objects", "backend"};

// Created on first call and kept by the static reference. The pointer is set before the containers
// are added, so a nested call would get the same root back.
Object *object_get_root(void)
{
    static Object *root;
    if (!root) {
        root = object_new(TYPE_CONTAINER);
        for (size_t i = 0; i < G_N_ELEMENTS(root_containers); i++) {
            object_property_add_new_container(root, root_containers[i]);
        }
    }
    return root;
}

// A second tree apart from the main one. Objects in it have a parent but no canonical path, and
// path lookups that start at the main root do not reach them.
Object *object_get_internal_root(void)
{
    static Object *internal_root;
    if (!internal_root) {
        internal_root = object_new(TYPE_CONTAINER);
    }
    return internal_root;
}

Object *object_get_container(const char *name)
{
    Object *container = object_resolve_path_component(object_get_root(), name);
    // A missing name gives NULL above, which the cast passes on, so this stops both an absent
    // container and a property of another kind.
    assert(object_dynamic_cast(container, TYPE_CONTAINER));
    return container;
}

Object *object_get_objects_root(void)
{
    return object_get_container("objects");
}

Object *object_property_add_new_container(Object *obj, const char *name)
{
    Object *child = object_new(TYPE_CONTAINER);
    object_property_add_child(obj, name, child);
    // The parent took its own reference, so the creation reference is dropped. The returned
    // pointer is borrowed and valid while the child stays attached.
    object_unref(child);
    return child;
}

// ---------------------------------------------------------------------------
// Creation with properties

static Object *object_new_with_props_helper(const char *type_name, Object *parent, const char *id,
                                            Error **errp,
                                            bool (*set)(Object *obj, void *opaque, Error **errp),
                                            void *opaque)
{
    ERRP_GUARD();
    // Parent and id come together or not at all; the code below tests either one to learn whether
    // the object is to be attached.
    assert((parent == NULL) == (id == NULL));
    if (id && !id_wellformed(id)) {
        error_setg(errp, "Parameter '%s' expects %s", "id", "an identifier");
        error_append_hint(errp, "Identifiers consist of letters, digits, "
                                "'-', '.', '_', starting with a letter.\n");
        return NULL;
    }
    ObjectClass *klass = object_class_by_name(type_name);
    if (!klass) {
        error_setg(errp, "invalid object type: %s", type_name);
        return NULL;
    }
    if (object_class_is_abstract(klass)) {
        error_setg(errp, "object type '%s' is abstract", type_name);
        return NULL;
    }
    // Properties are set before the object joins the tree, and completion comes last. A failed
    // setter thus leaves the tree untouched, and a completion hook can already see the object's
    // place in it.
    Object *obj = object_new_with_class(klass);
    if (!set(obj, opaque, errp)) {
        goto error;
    }
    if (id && !object_property_try_add_child(parent, id, obj, errp)) {
        goto error;
    }
    if (object_dynamic_cast(obj, TYPE_USER_CREATABLE)) {
        if (!user_creatable_complete(USER_CREATABLE(obj), errp)) {
            if (id) {
                // Takes back the parent's reference; the unref at the error label then drops the
                // creation reference, which brings the count to zero if nobody else holds one.
                object_unparent(obj);
            }
            goto error;
        }
    }
    // With a parent the tree now owns the object and the caller gets a borrowed pointer. Without
    // one the creation reference passes to the caller, who must unref it.
    if (parent) {
        object_unref(obj);
    }
    return obj;

error:
    object_unref(obj);
    return NULL;
}

static bool set_propv_tramp(Object *obj, void *opaque, Error **errp)
{
    va_list *ap = (va_list *)opaque;
    return object_set_propv(obj, errp, *ap);
}

typedef struct YDictSetData {
    const YDict *props;
    Visitor *v;
} YDictSetData;

static bool set_ydict_tramp(Object *obj, void *opaque, Error **errp)
{
    YDictSetData *d = (YDictSetData *)opaque;
    return object_set_props_from_ydict(obj, d->props, d->v, errp);
}

Object *object_new_with_propv(const char *type_name, Object *parent, const char *id,
                              Error **errp, va_list vargs)
{
    va_list ap;
    // On some platforms va_list is an array type, and a parameter of that type decays to a
    // pointer, so &vargs would have the wrong type. The local copy gives set_propv_tramp a true
    // va_list pointer.
    va_copy(ap, vargs);
    Object *obj = object_new_with_props_helper(type_name, parent, id, errp, set_propv_tramp, &ap);
    va_end(ap);
    return obj;
}

Object *object_new_with_props(const char *type_name, Object *parent, const char *id, Error **errp,
                              ...)
{
    va_list vargs;
    va_start(vargs, errp);
    Object *obj = object_new_with_propv(type_name, parent, id, errp, vargs);
    va_end(vargs);
    return obj;
}

Object *object_new_with_props_from_ydict(const char *type_name, Object *parent, const char *id,
                                         const YDict *props, Visitor *v, Error **errp)
{
    YDictSetData d = {props, v};
    return object_new_with_props_helper(type_name, parent, id, errp, set_ydict_tramp, &d);
}

Object *object_new_with_propv_parentless(const char *type_name, Error **errp, va_list vargs)
{
    return object_new_with_propv(type_name, NULL, NULL, errp, vargs);
}

Object *object_new_with_props_parentless(const char *type_name, Error **errp, ...)
{
    va_list vargs;
    va_start(vargs, errp);
    Object *obj = object_new_with_propv(type_name, NULL, NULL, errp, vargs);
    va_end(vargs);
    return obj;
}

Object *object_new_with_props_from_ydict_parentless(const char *type_name, const YDict *props,
                                                    Visitor *v, Error **errp)
{
    return object_new_with_props_from_ydict(type_name, NULL, NULL, props, v, errp);
}

// Sets up an object inside memory the caller supplies, typically a field of the parent.
// object_initialize leaves obj->free NULL, so dropping the last reference finalizes the child
// without freeing that memory.
bool object_initialize_child_with_propsv(Object *parentobj, const char *propname, void *childobj,
                                         size_t size, const char *type, Error **errp,
                                         va_list vargs)
{
    ERRP_GUARD();
    bool ok = false;
    object_initialize(childobj, size, type);
    Object *obj = OBJECT(childobj);

    if (object_set_propv(obj, errp, vargs)) {
        object_property_add_child(parentobj, propname, obj);
        if (object_dynamic_cast(obj, TYPE_USER_CREATABLE) &&
            !user_creatable_complete(USER_CREATABLE(obj), errp)) {
            object_unparent(obj);
        } else {
            ok = true;
        }
    }
    // On success the parent's reference is the only one; on failure none is.
    object_unref(obj);
    return ok;
}

bool object_initialize_child_with_props(Object *parentobj, const char *propname, void *childobj,
                                        size_t size, const char *type, Error **errp, ...)
{
    va_list vargs;
    va_start(vargs, errp);
    bool ok = object_initialize_child_with_propsv(parentobj, propname, childobj, size, type, errp,
                                                  vargs);
    va_end(vargs);
    return ok;
}

void object_initialize_child_internal(Object *parent, const char *propname, void *child,
                                      size_t size, const char *type)
{
    object_initialize_child_with_props(parent, propname, child, size, type, &error_abort,
                                       (const char *)NULL);
}

// ---------------------------------------------------------------------------
// Property tables

static void object_property_free(void *data)
{
    ObjectProperty *prop = (ObjectProperty *)data;
    // The release callback is not called here. object_property_del, object_property_del_child and
    // object_property_del_all run it before the record is freed.
    if (prop->defval) {
        yobject_unref(prop->defval);
        prop->defval = NULL;
    }
    g_free(prop->name);
    g_free(prop->type);
    g_free(prop->description);
    g_free(prop);
}

// Builds a property record; the caller inserts it into its table.
static ObjectProperty *object_property_new(const char *name, const char *type,
                                           ObjectPropertyAccessor *get,
                                           ObjectPropertyAccessor *set,
                                           ObjectPropertyRelease *release, void *opaque)
{
    ObjectProperty *prop = g_new0(ObjectProperty, 1);
    prop->name = g_strdup(name);
    prop->type = g_strdup(type);
    prop->get = get;
    prop->set = set;
    prop->release = release;
    prop->opaque = opaque;
    return prop;
}

ObjectProperty *object_property_try_add(Object *obj, const char *name, const char *type,
                                        ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                        ObjectPropertyRelease *release, void *opaque,
                                        Error **errp)
{
    size_t name_len = strlen(name);
    // Comparing four bytes includes the terminator, so the name must end in "[*]". The first free
    // index is then used: with "irq[0]" and "irq[1]" present, "irq[*]" becomes "irq[2]". Callers
    // can read the chosen name from the returned property.
    if (name_len >= 3 && memcmp(name + name_len - 3, "[*]", 4) == 0) {
        char *name_no_array = g_strdup(name);
        name_no_array[name_len - 3] = '\0';
        ObjectProperty *ret = NULL;
        for (int i = 0; i < INT16_MAX; ++i) {
            char *full_name = g_strdup_printf("%s[%d]", name_no_array, i);
            // The expanded name ends in a number, so the recursion goes one level deep. A taken
            // index is expected here, hence no error object; running out of indexes fails the
            // assertion below.
            ret = object_property_try_add(obj, full_name, type, get, set, release, opaque, NULL);
            g_free(full_name);
            if (ret) {
                break;
            }
        }
        g_free(name_no_array);
        assert(ret);
        return ret;
    }

    // The search includes class properties, so an object cannot add a property that would be
    // hidden behind one of its class.
    if (object_property_find(obj, name) != NULL) {
        error_setg(errp, "attempt to add duplicate property '%s' to object (type '%s')", name,
                   object_get_typename(obj));
        return NULL;
    }

    ObjectProperty *prop = object_property_new(name, type, get, set, release, opaque);
    // The key is the record's own copy of the name, so key and record are freed together.
    g_hash_table_insert(obj->properties, prop->name, prop);
    trace_object_property_add(obj, object_get_typename(obj), name, opaque);
    return prop;
}

ObjectProperty *object_property_add(Object *obj, const char *name, const char *type,
                                    ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                    ObjectPropertyRelease *release, void *opaque)
{
    return object_property_try_add(obj, name, type, get, set, release, opaque, &error_abort);
}

ObjectProperty *object_class_property_add(ObjectClass *klass, const char *name, const char *type,
                                          ObjectPropertyAccessor *get,
                                          ObjectPropertyAccessor *set,
                                          ObjectPropertyRelease *release, void *opaque)
{
    // Covers ancestors as well, so a class cannot redefine an inherited property.
    assert(!object_class_property_find(klass, name));
    ObjectProperty *prop = object_property_new(name, type, get, set, release, opaque);
    g_hash_table_insert(klass->properties, prop->name, prop);
    trace_object_class_property_add(object_class_get_name(klass), name, opaque);
    return prop;
}

// Asks the parent first and so searches from the root class down to klass.
ObjectProperty *object_class_property_find(ObjectClass *klass, const char *name)
{
    ObjectClass *parent_klass = object_class_get_parent(klass);
    if (parent_klass) {
        ObjectProperty *prop = object_class_property_find(parent_klass, name);
        if (prop) {
            return prop;
        }
    }
    return (ObjectProperty *)g_hash_table_lookup(klass->properties, name);
}

ObjectProperty *object_class_property_find_err(ObjectClass *klass, const char *name,
                                               Error **errp)
{
    ObjectProperty *prop = object_class_property_find(klass, name);
    if (!prop) {
        error_setg(errp, "Property '.%s' not found", name);
    }
    return prop;
}

// Class properties are consulted before the object's own table. That also makes this usable for
// class properties while the object's table does not exist yet.
ObjectProperty *object_property_find(Object *obj, const char *name)
{
    ObjectProperty *prop = object_class_property_find(object_get_class(obj), name);
    if (prop) {
        return prop;
    }
    return (ObjectProperty *)g_hash_table_lookup(obj->properties, name);
}

ObjectProperty *object_property_find_err(Object *obj, const char *name, Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name);
    if (!prop) {
        error_setg(errp, "Property '%s.%s' not found", object_get_typename(obj), name);
    }
    return prop;
}

// Handles properties added to the object itself; naming a class property or an unknown one fails
// the assertion.
void object_property_del(Object *obj, const char *name)
{
    ObjectProperty *prop = (ObjectProperty *)g_hash_table_lookup(obj->properties, name);
    assert(prop);
    if (prop->release) {
        prop->release(obj, name, prop->opaque);
    }
    g_hash_table_remove(obj->properties, name);
}

void object_property_set_description(Object *obj, const char *name, const char *description)
{
    ObjectProperty *op = object_property_find_err(obj, name, &error_abort);
    g_free(op->description);
    op->description = g_strdup(description);
}

void object_class_property_set_description(ObjectClass *klass, const char *name,
                                           const char *description)
{
    // Looks in this class's own table, so the description must be set on the class that added the
    // property, not on a subclass.
    ObjectProperty *op = (ObjectProperty *)g_hash_table_lookup(klass->properties, name);
    assert(op);
    g_free(op->description);
    op->description = g_strdup(description);
}

static GHashTableIter *iter_table(ObjectPropertyIterator *iter)
{
    // The public iterator holds plain storage so that its header need not expose the GLib type.
    // The static assertion at the top guarantees that a GHashTableIter fits.
    return (GHashTableIter *)(void *)iter->iter;
}

void object_property_iter_init(ObjectPropertyIterator *iter, Object *obj)
{
    g_hash_table_iter_init(iter_table(iter), obj->properties);
    // Begins with the object's own class, since the object's table is already loaded. The class
    // variant below has loaded the class itself and therefore begins with the parent.
    iter->nextclass = object_get_class(obj);
}

void object_class_property_iter_init(ObjectPropertyIterator *iter, ObjectClass *klass)
{
    g_hash_table_iter_init(iter_table(iter), klass->properties);
    iter->nextclass = object_class_get_parent(klass);
}

ObjectProperty *object_property_iter_next(ObjectPropertyIterator *iter)
{
    void *key, *val;
    // A loop and not a single test, because a class may have no properties: empty tables are
    // passed over until one yields an entry or the root class is exhausted. Properties must not be
    // added or removed between calls.
    while (!g_hash_table_iter_next(iter_table(iter), &key, &val)) {
        if (!iter->nextclass) {
            return NULL;
        }
        g_hash_table_iter_init(iter_table(iter), iter->nextclass->properties);
        iter->nextclass = object_class_get_parent(iter->nextclass);
    }
    return (ObjectProperty *)val;
}

const char *object_property_get_type(Object *obj, const char *name, Error **errp)
{
    ObjectProperty *prop = object_property_find_err(obj, name, errp);
    return prop ? prop->type : NULL;
}

// ---------------------------------------------------------------------------
// The "object" and "container" types

static char *object_get_type(Object *obj, Error **errp)
{
    return g_strdup(object_get_typename(obj));
}

static void object_class_init(ObjectClass *klass, void *data)
{
    object_class_property_add_str(klass, "type", object_get_type, NULL);
}

static GHashTable *type_table_get(void)
{
    // Created on demand because types can be registered from constructor functions in other source
    // files, and such a function may run before yom_register_root_types.
    if (!type_table) {
        type_table = g_hash_table_new(g_str_hash, g_str_equal);
    }
    return type_table;
}

static void register_types(void)
{
    // type_interface doubles as the "already registered" mark; without this test a second call
    // would abort on the duplicate names.
    if (type_interface) {
        return;
    }
    static const TypeDescriptor interface_info = {
        .name = TYPE_INTERFACE,
        .abstract = true,
        .class_size = sizeof(InterfaceClass),
    };
    static const TypeDescriptor object_info = {
        .name = TYPE_OBJECT,
        .instance_size = sizeof(Object),
        .abstract = true,
        .class_init = object_class_init,
    };
    static const TypeDescriptor container_info = {
        .name = TYPE_CONTAINER,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(Object),
    };
    // Kept in a static because type_initialize and the interface casts compare against this entry
    // directly. Neither this type nor the object type has a parent, so they use the internal
    // function.
    type_interface = type_register_internal(&interface_info);
    type_register_internal(&object_info);
    type_register_internal(&container_info);
}

// Runs when the program is loaded, before main, so the root types are in the table by the time
// ordinary code creates objects.
static void __attribute__((constructor)) yom_register_root_types(void)
{
    register_types();
}

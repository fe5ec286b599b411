// Objects the user creates: the "user-creatable" interface, -object and
// object-add / object-del, help texts and the compatibility properties
// applied to new objects.
#pragma once

#include "yom/object.h"

typedef struct UserCreatable UserCreatable;

typedef struct UserCreatableClass {
    InterfaceClass parent_class;
    // Runs after the properties are set.
    void (*complete)(UserCreatable *uc, Error **errp);
    // Whether the object may be deleted now; ERRP says why not.
    bool (*prepare_delete)(UserCreatable *uc, Error **errp);
} UserCreatableClass;

#define USER_CREATABLE(obj) ((UserCreatable *)INTERFACE_CHECK(UserCreatable, (obj), TYPE_USER_CREATABLE))
#define USER_CREATABLE_GET_CLASS(obj)                                          \
    OBJECT_GET_CLASS(UserCreatableClass, (obj), TYPE_USER_CREATABLE)
#define USER_CREATABLE_CLASS(klass)                                            \
    OBJECT_CLASS_CHECK(UserCreatableClass, (klass), TYPE_USER_CREATABLE)

bool user_creatable_complete(UserCreatable *uc, Error **errp);
bool user_creatable_prepare_delete(UserCreatable *uc, Error **errp);

// Compatibility and shorthand global properties applied to new objects:
// the accelerator's, then the machine's (both set once at start-up), then
// those registered by command-line shorthand options.
typedef struct _GPtrArray GPtrArray;
void object_register_sugar_prop(const char *driver, const char *prop, const char *value,
                                bool optional);
void object_set_machine_compat_props(GPtrArray *compat_props);
void object_set_accelerator_compat_props(GPtrArray *compat_props);
void object_apply_compat_props(Object *obj);
// Forgets every compatibility array (tests only).
void object_compat_props_reset(void);

// ---------------------------------------------------------------------------
// -object, object-add, object-del and help (these need the generated API)

typedef struct ObjectOptions ObjectOptions;
typedef struct YavoOpts YavoOpts;

Object *user_creatable_add_type(const char *type, const char *id, const YDict *ydict,
                                Visitor *v, Error **errp);
bool user_creatable_add_yapi(ObjectOptions *options, Error **errp);
// Parses option text or JSON; prints help and returns NULL without error
// when help was asked for.
ObjectOptions *user_creatable_parse_str(const char *str, Error **errp);
bool user_creatable_add_from_str(const char *str, Error **errp);
void user_creatable_process_cmdline(const char *cmdline);
bool user_creatable_print_help(const char *type, YavoOpts *opts);
void user_creatable_print_types(void);
bool type_print_class_properties(const char *type);
char *object_property_help(const char *name, const char *type, YObject *defval,
                           const char *description);
bool user_creatable_del(const char *id, Error **errp);
void user_creatable_cleanup(void);

// ---------------------------------------------------------------------------
// The base of the engine's event-loop objects

#define TYPE_EVENT_LOOP_BASE "event-loop-base"

typedef struct EventLoopBase {
    Object parent;
    int64_t aio_max_batch;
    int64_t thread_pool_min;
    int64_t thread_pool_max;
} EventLoopBase;

typedef struct EventLoopBaseClass {
    ObjectClass parent_class;
    void (*init)(EventLoopBase *base, Error **errp);
    void (*update_params)(EventLoopBase *base, Error **errp);
    bool (*prepare_delete)(EventLoopBase *base, Error **errp);
} EventLoopBaseClass;

YOM_DECLARE_CHECKERS(EventLoopBase, EventLoopBaseClass, EVENT_LOOP_BASE, TYPE_EVENT_LOOP_BASE)

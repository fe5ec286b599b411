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

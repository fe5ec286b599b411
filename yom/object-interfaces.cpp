// The "user-creatable" interface and the objects the user creates.
#include "yom/object-interfaces.h"

#include <assert.h>
#include <glib.h>

#include "util/module.h"
#include "yom/trace-events.h"

bool user_creatable_complete(UserCreatable *uc, Error **errp)
{
    ERRP_GUARD();
    Object *obj = OBJECT(uc);
    trace_user_creatable_complete(obj, object_get_typename(obj));
    UserCreatableClass *ucc = USER_CREATABLE_GET_CLASS(uc);
    if (ucc->complete) {
        ucc->complete(uc, errp);
    }
    return !*errp;
}

bool user_creatable_prepare_delete(UserCreatable *uc, Error **errp)
{
    ERRP_GUARD();
    Object *obj = OBJECT(uc);
    trace_user_creatable_prepare_delete(obj, object_get_typename(obj));
    UserCreatableClass *ucc = USER_CREATABLE_GET_CLASS(uc);
    bool ok = ucc->prepare_delete ? ucc->prepare_delete(uc, errp) : true;
    trace_user_creatable_prepare_delete_result(obj, object_get_typename(obj),
                                               *errp ? error_get_pretty(*errp) : NULL);
    return ok;
}

// ---------------------------------------------------------------------------
// Compatibility properties

static GPtrArray *object_compat_props[3];

void object_register_sugar_prop(const char *driver, const char *prop, const char *value,
                                bool optional)
{
    if (!object_compat_props[2]) {
        object_compat_props[2] = g_ptr_array_new();
    }
    GlobalProperty *g = g_new0(GlobalProperty, 1);
    g->driver = g_strdup(driver);
    g->property = g_strdup(prop);
    g->value = g_strdup(value);
    g->optional = optional;
    g_ptr_array_add(object_compat_props[2], g);
}

void object_set_machine_compat_props(GPtrArray *compat_props)
{
    assert(!object_compat_props[1]);
    object_compat_props[1] = compat_props;
}

void object_set_accelerator_compat_props(GPtrArray *compat_props)
{
    assert(!object_compat_props[0]);
    object_compat_props[0] = compat_props;
}

void object_apply_compat_props(Object *obj)
{
    for (int i = 0; i < 3; i++) {
        object_apply_global_props(obj, object_compat_props[i],
                                  i == 2 ? &error_fatal : &error_abort);
    }
}

void object_compat_props_reset(void)
{
    object_compat_props[0] = NULL;
    object_compat_props[1] = NULL;
}

static const TypeDescriptor uc_interface_info = {
    .name = TYPE_USER_CREATABLE,
    .parent = TYPE_INTERFACE,
    .class_size = sizeof(UserCreatableClass),
};

static void register_user_creatable_types(void)
{
    type_register_static(&uc_interface_info);
}

type_init(register_user_creatable_types)

// The "user-creatable" interface and the objects the user creates.
#include "yom/object-interfaces.h"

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

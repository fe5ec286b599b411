// The system reset list.
#include "hw/core/reset.h"

#include <glib.h>

#include "util/module.h"

typedef struct LegacyReset {
    Object parent_obj;
    ResetState reset_state;
    YAVOResetHandler *func;
    void *opaque;
    bool skip_on_snapshot_load;
} LegacyReset;

#define LEGACY_RESET(obj) OBJECT_CHECK(LegacyReset, (obj), TYPE_LEGACY_RESET)

static ResettableContainer *root_reset_container(void)
{
    static Object *root;
    if (!root) {
        root = object_new(TYPE_RESETTABLE_CONTAINER);
    }
    return RESETTABLE_CONTAINER(root);
}

static ResetState *legacy_reset_get_state(Object *obj)
{
    return &LEGACY_RESET(obj)->reset_state;
}

static void legacy_reset_hold(Object *obj, ResetType type)
{
    LegacyReset *lr = LEGACY_RESET(obj);
    if (type == RESET_TYPE_SNAPSHOT_LOAD && lr->skip_on_snapshot_load) {
        return;
    }
    lr->func(lr->opaque);
}

static void legacy_reset_class_init(ObjectClass *klass, void *data)
{
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    rc->get_state = legacy_reset_get_state;
    rc->phases.hold = legacy_reset_hold;
}

static void register_reset(YAVOResetHandler *func, void *opaque, bool skip_snap)
{
    LegacyReset *lr = LEGACY_RESET(object_new(TYPE_LEGACY_RESET));
    lr->func = func;
    lr->opaque = opaque;
    lr->skip_on_snapshot_load = skip_snap;
    yavo_register_resettable(OBJECT(lr));
}

void yavo_register_reset(YAVOResetHandler *func, void *opaque)
{
    register_reset(func, opaque, false);
}

void yavo_register_reset_nosnapshotload(YAVOResetHandler *func, void *opaque)
{
    register_reset(func, opaque, true);
}

typedef struct FindLegacy {
    YAVOResetHandler *func;
    void *opaque;
    LegacyReset *found;
} FindLegacy;

static void find_legacy_reset(Object *obj, void *opaque, ResetType type)
{
    FindLegacy *f = (FindLegacy *)opaque;
    LegacyReset *lr = (LegacyReset *)object_dynamic_cast(obj, TYPE_LEGACY_RESET);
    if (lr && lr->func == f->func && lr->opaque == f->opaque) {
        f->found = lr;  // the last match wins
    }
}

void yavo_unregister_reset(YAVOResetHandler *func, void *opaque)
{
    FindLegacy f = {func, opaque, NULL};
    Object *root = OBJECT(root_reset_container());
    ResettableClass *rc = RESETTABLE_GET_CLASS(root);
    rc->child_foreach(root, find_legacy_reset, &f, RESET_TYPE_COLD);
    if (f.found) {
        yavo_unregister_resettable(OBJECT(f.found));
        object_unref(OBJECT(f.found));
    }
}

void yavo_register_resettable(Object *obj)
{
    resettable_container_add(root_reset_container(), obj);
}

void yavo_unregister_resettable(Object *obj)
{
    resettable_container_remove(root_reset_container(), obj);
}

void yavo_devices_reset(ResetType type)
{
    resettable_reset(OBJECT(root_reset_container()), type);
}

static const InterfaceRef legacy_reset_ifaces[] = {{TYPE_RESETTABLE_INTERFACE}, {}};

static const TypeDescriptor legacy_reset_info = {
    .name = TYPE_LEGACY_RESET,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(LegacyReset),
    .class_init = legacy_reset_class_init,
    .interfaces = legacy_reset_ifaces,
};

static void reset_register_types(void)
{
    type_register_static(&legacy_reset_info);
}

type_init(reset_register_types)

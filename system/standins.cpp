// Stand-ins, registered only while the real types are absent (see
// standins.h). Replace them with the machine layer's "none" machine and the
// accelerator framework when those land.
#include "system/standins.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "hw/core/machine.h"
#include "system/memory.h"
#include "system/ytest.h"
#include "util/error.h"
#include "util/option.h"
#include "yom/object.h"

namespace {

// ---- the empty machine ----

void machine_none_init(MachineState *ms)
{
    // Guest RAM, when asked for, sits at address 0.
    if (ms->ram_size && ms->ram) {
        memory_region_add_subregion(get_system_memory(), 0, ms->ram);
    }
}

void machine_none_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->name = g_strdup("none");
    mc->desc = "empty machine";
    mc->init = machine_none_init;
    mc->max_cpus = 1;
    mc->default_ram_size = 0;
    mc->default_ram_id = "ram";
    mc->no_defaults = MACHINE_NO_DEFAULT_SERIAL | MACHINE_NO_DEFAULT_PARALLEL |
                      MACHINE_NO_DEFAULT_FLOPPY | MACHINE_NO_DEFAULT_CDROM;
}

const TypeDescriptor machine_none_type = {
    .name = "none" TYPE_MACHINE_SUFFIX,
    .parent = TYPE_MACHINE,
    .class_init = machine_none_class_init,
};

// ---- accelerators ----

struct AccelState {
    Object parent_obj;
};

struct AccelClass {
    ObjectClass parent_class;
    const char *name;
    int (*init_machine)(MachineState *ms, Error **errp);
};

// Translated execution: the board may have no vCPU until the translator lands.
int tcg_standin_init_machine(MachineState *ms, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    if (machine_class_default_cpu_type(mc)) {
        error_setg(errp, "translated execution of guest code is not available in this build");
        return -ENOSYS;
    }
    return 0;
}

// The test accelerator runs no guest code; its clock moves by the protocol.
int ytest_init_machine(MachineState *ms, Error **errp)
{
    ytest_accel_init_clock();
    return 0;
}

void accel_class_init(ObjectClass *oc, void *data)
{
    auto *ac = reinterpret_cast<AccelClass *>(oc);
    ac->name = static_cast<const char *>(data);
    if (!strcmp(ac->name, "tcg")) {
        ac->init_machine = tcg_standin_init_machine;
    } else if (!strcmp(ac->name, "ytest")) {
        ac->init_machine = ytest_init_machine;
    }
}

const TypeDescriptor accel_type = {
    .name = TYPE_ACCEL,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(AccelState),
    .abstract = true,
    .class_size = sizeof(AccelClass),
};

const TypeDescriptor tcg_accel_type = {
    .name = ACCEL_CLASS_NAME("tcg"),
    .parent = TYPE_ACCEL,
    .instance_size = sizeof(AccelState),
    .class_size = sizeof(AccelClass),
    .class_init = accel_class_init,
    .class_data = (void *)"tcg",
};

const TypeDescriptor ytest_accel_type = {
    .name = ACCEL_CLASS_NAME("ytest"),
    .parent = TYPE_ACCEL,
    .instance_size = sizeof(AccelState),
    .class_size = sizeof(AccelClass),
    .class_init = accel_class_init,
    .class_data = (void *)"ytest",
};

bool standin_accels;

int set_accel_prop(void *opaque, const char *name, const char *value, Error **errp)
{
    if (!strcmp(name, "accel")) {
        return 0;
    }
    return object_property_parse(static_cast<Object *>(opaque), name, value, errp) ? 0 : -1;
}

}  // namespace

void standins_register(void)
{
    if (!object_class_by_name(machine_none_type.name)) {
        type_register_static(&machine_none_type);
    }
    if (!object_class_by_name(TYPE_ACCEL)) {
        type_register_static(&accel_type);
        type_register_static(&tcg_accel_type);
        type_register_static(&ytest_accel_type);
        standin_accels = true;
    }
}

bool accel_find(const char *name)
{
    char *type = g_strdup_printf("%s" ACCEL_CLASS_SUFFIX, name);
    bool found = object_class_by_name(type) != nullptr;
    g_free(type);
    return found;
}

int accel_configure(MachineState *ms, const char *name, YavoOpts *opts, Error **errp)
{
    char *type = g_strdup_printf("%s" ACCEL_CLASS_SUFFIX, name);
    Object *accel = object_new(type);
    g_free(type);
    if (yavo_opt_foreach(opts, set_accel_prop, accel, errp)) {
        object_unref(accel);
        exit(1);
    }
    auto *ac = reinterpret_cast<AccelClass *>(object_get_class(accel));
    int ret = ac->init_machine ? ac->init_machine(ms, errp) : 0;
    if (ret < 0) {
        object_unref(accel);
        return ret;
    }
    ms->accelerator = accel;
    return 0;
}

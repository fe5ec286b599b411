// Stand-ins, registered only while the real types are absent (see
// standins.h).
#include "system/standins.h"

#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "accel/accel.h"
#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "system/memory.h"
#include "system/cpus.h"
#include "system/ytest.h"
#include "util/error.h"
#include "util/option.h"
#include "yom/object.h"

// The accelerator framework is linked by the engine; test programs of other
// libraries that take this file without it never reach these calls.
void accel_register_types(void) __attribute__((weak));
AcceleratorClass *accel_find(const char *name) __attribute__((weak));
int accel_init_machine(Accelerator *accel, MachineState *ms) __attribute__((weak));
void accel_setup_post(MachineState *ms) __attribute__((weak));
void accel_pre_resume(MachineState *ms, bool step_pending) __attribute__((weak));


namespace {

// ---- the empty machine ----

void machine_none_init(MachineState *ms)
{
    // A CPU only when one is asked for with -cpu.
    if (ms->cpu_type) {
        CPUState *cpu = cpu_create(ms->cpu_type);
        if (!cpu) {
            exit(1);
        }
    }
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
    accel_register_types();
    ytest_accel_register_types();
}

bool accel_exists(const char *name)
{
    return accel_find(name) != nullptr;
}

int accel_configure(MachineState *ms, const char *name, YavoOpts *opts, Error **errp)
{
    char *type = g_strdup_printf("%s" ACCEL_CLASS_SUFFIX, name);
    Object *accel = object_new(type);
    g_free(type);
    Error *err = nullptr;
    if (yavo_opt_foreach(opts, set_accel_prop, accel, &err)) {
        // A bad accelerator property ends start-up, with its message.
        error_report_err(err);
        object_unref(accel);
        exit(1);
    }
    // On failure the framework drops the accelerator.
    int ret = accel_init_machine(reinterpret_cast<Accelerator *>(accel), ms);
    if (ret < 0) {
        return ret;
    }
    return ret;
}

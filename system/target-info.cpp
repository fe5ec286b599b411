// Target description of this engine (x86_64) as the class data of
// "target-info-x86_64".
#include "system/target-info.h"

#include <assert.h>
#include <glib.h>
#include <stdlib.h>

#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

// Publishes one constant description of the x86_64 target as class data and hands it out through
// target_info(). The concrete type passes the record's address to the base type's class_base_init,
// which stores it in the class. target_info_yom_set_target must run after type registration; it
// requires exactly one concrete class and caches its record.
const TargetInfo target_info_x86_64 = {
    .target_name = "x86_64",
    .target_arch = SYS_EMU_TARGET_X86_64,
    .long_bits = 64,
    .cpu_type = "x86_64-cpu",
    .machine_typename = "machine",
    .endianness = ENDIAN_MODE_LITTLE,
    .page_bits_init = 12,
    .page_bits_vary = false,
};

struct TargetInfoClass {
    ObjectClass parent_class;
    const TargetInfo *info;
};

const TargetInfo *target_info_ptr;

// For the "-x86_64" type, data is the class_data from the table below, so the class borrows the
// constant record.
void target_info_base_init(ObjectClass *oc, void *data)
{
    reinterpret_cast<TargetInfoClass *>(oc)->info = static_cast<const TargetInfo *>(data);
}

const TypeDescriptor target_info_types[] = {
    {
        .name = TYPE_TARGET_INFO,
        .parent = TYPE_OBJECT,
        .abstract = true,
        .class_size = sizeof(TargetInfoClass),
        .class_base_init = target_info_base_init,
    },
    {
        .name = TYPE_TARGET_INFO "-x86_64",
        .parent = TYPE_TARGET_INFO,
        .class_data = (void *)&target_info_x86_64,
    },
};

void target_info_register_types(void)
{
    type_register_static_array(target_info_types, G_N_ELEMENTS(target_info_types));
}

}  // namespace

type_init(target_info_register_types)

void target_info_yom_set_target(void)
{
    // The false argument leaves out the abstract base, so a single registered description gives a
    // one-element list.
    GSList *list = object_class_get_list(TYPE_TARGET_INFO, false);
    if (!list) {
        error_report("no target-info is available");
        exit(1);
    }
    if (list->next) {
        g_slist_free(list);
        error_report("more than one target-info is available");
        exit(1);
    }
    target_info_ptr = reinterpret_cast<TargetInfoClass *>(list->data)->info;
    g_slist_free(list);
}

const TargetInfo *target_info(void)
{
    // Before selection the built-in record is returned, so callers get a non-null pointer at every
    // stage.
    return target_info_ptr ? target_info_ptr : &target_info_x86_64;
}

int migration_legacy_page_bits(void)
{
    const TargetInfo *ti = target_info();
    assert(ti->page_bits_init >= 9);
    return ti->page_bits_init;
}

bool should_mlock(int mode)
{
    return mode == 1 || mode == 2;
}

bool is_mlock_on_fault(int mode)
{
    return mode == 2;
}

void set_exit_with_parent(void)
{
    // Nothing calls this on this host.
    abort();
}

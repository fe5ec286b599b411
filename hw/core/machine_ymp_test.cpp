// Machine query commands and NMI delivery.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "hw/core/machine.h"
#include "hw/core/nmi.h"
#include "util/module.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-types-machine.h"

namespace {

// Calls the machine query commands directly in the test process and checks the structures or texts
// they return. Small test types supply what the commands look for: a machine class with known
// defaults, an object that takes NMIs and an interrupt controller with fixed counts. Commands that
// search the object tree see such an object only while it is a child of the objects root, so the
// tests attach it first and detach it afterwards. The current machine and the UUID are globals,
// which the tests put back.
#define TYPE_T_QM "t-qm-machine"
#define TYPE_T_NMI "t-nmi"

void qm_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->max_cpus = 0;  // read as one
    mc->default_ram_id = "ram-q";
    // Allocated on the heap because compat_props keeps the pointer after this function returns.
    GlobalProperty *gp = g_new0(GlobalProperty, 1);
    gp->driver = "drv";
    gp->property = "p";
    gp->value = "v";
    g_ptr_array_add(mc->compat_props, gp);
}

int nmi_hits;
void t_nmi_handler(NMI *n, int cpu_index, Error **errp) { nmi_hits++; }
void t_nmi_class_init(ObjectClass *oc, void *data)
{
    NMIClass *nc = OBJECT_CLASS_CHECK(NMIClass, oc, TYPE_NMI);
    nc->nmi_monitor_handler = t_nmi_handler;
}
// The empty entry ends the list.
const InterfaceRef nmi_ifaces[] = {{TYPE_NMI}, {}};

const TypeDescriptor qm_types[] = {
    {.name = TYPE_T_QM, .parent = TYPE_MACHINE, .class_init = qm_class_init},
    {.name = TYPE_T_NMI,
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(Object),
     .class_init = t_nmi_class_init,
     .interfaces = nmi_ifaces},
};
// The count must be kept equal to the length of qm_types, or a type added there stays
// unregistered.
void register_qm(void) { type_register_static_array(qm_types, 2); }
type_init(register_qm)

TEST(MachineQueryTest, MachinesAndNmi)
{
    module_call_init(MODULE_INIT_YOM);
    MachineInfoList *list = ymp_query_machines(true, true, &error_abort);
    bool found = false;
    for (MachineInfoList *l = list; l; l = l->next) {
        if (strcmp(l->value->name, "t-qm") == 0) {
            found = true;
            // The class says 0, which the query reports as 1.
            EXPECT_EQ(l->value->cpu_max, 1);
            EXPECT_STREQ(l->value->default_ram_id, "ram-q");
            ASSERT_NE(l->value->compat_props, nullptr);
            EXPECT_STREQ(l->value->compat_props->value->yom_type, "drv");
        }
    }
    EXPECT_TRUE(found);
    yapi_free_MachineInfoList(list);

    Error *err = NULL;
    EXPECT_EQ(ymp_query_vm_generation_id(&err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "VM Generation ID device not found");
    error_free(err);
    // The same pointer is passed to the next failing call, so it must not still point to the freed
    // error.
    err = NULL;

    // Has to run before the objects below are attached, as it expects a tree in which nothing
    // takes NMIs.
    nmi_monitor_handle(0, &err);
    EXPECT_STREQ(error_get_pretty(err), "machine does not provide NMIs");
    error_free(err);
    err = NULL;
    Object *a = object_new(TYPE_T_NMI);
    Object *b = object_new(TYPE_T_NMI);
    object_property_add_child(object_get_objects_root(), "nmi-a", a);
    object_property_add_child(object_get_objects_root(), "nmi-b", b);
    nmi_monitor_handle(0, &error_abort);
    // One delivery reaches both objects, so the walk goes on after a handler that succeeds.
    EXPECT_EQ(nmi_hits, 2);
    // Unparenting takes the object out of the tree; the unref below then gives up the reference
    // from object_new.
    object_unparent(a);
    object_unparent(b);
    object_unref(a);
    object_unref(b);

    YavoTargetInfo *t = ymp_query_target(&error_abort);
    EXPECT_EQ(t->arch, SYS_EMU_TARGET_X86_64);
    yapi_free_YavoTargetInfo(t);
}

TEST(MachineQueryTest, NumaTextAndLateSet)
{
    module_call_init(MODULE_INIT_YOM);
    Object *m = object_new(TYPE_T_QM);
    current_machine = MACHINE(m);
    HumanReadableText *h = ymp_x_query_numa(&error_abort);
    EXPECT_STREQ(h->human_readable_text, "0 nodes\n");
    yapi_free_HumanReadableText(h);
    NumaOptions opts = {};
    opts.type = NUMA_OPTIONS_TYPE_NODE;
    Error *err = NULL;
    // This machine type has no NUMA state, so set_numa_options refuses before it looks at the node
    // options.
    ymp_set_numa_node(&opts, &err);
    EXPECT_STREQ(error_get_pretty(err), "NUMA is not supported by this machine-type");
    error_free(err);
    // Cleared before the unref, so the global never points to a freed machine.
    current_machine = NULL;
    object_unref(m);
}

}  // namespace

namespace {

#define TYPE_T_INTC "t-intc"

uint64_t t_counts[3] = {5, 0, 7};
// Hands out the static array itself; the provider keeps ownership, so the caller must not free it.
bool t_stats(InterruptStatsProvider *obj, uint64_t **irq_counts, unsigned int *nb_irqs)
{
    *irq_counts = t_counts;
    *nb_irqs = 3;
    return true;
}
void t_intc_class_init(ObjectClass *oc, void *data)
{
    InterruptStatsProviderClass *k =
        OBJECT_CLASS_CHECK(InterruptStatsProviderClass, oc, TYPE_INTERRUPT_STATS_PROVIDER);
    // print_info stays null, which leads to the 'information not available' text in the test
    // below.
    k->get_statistics = t_stats;
}
const InterfaceRef intc_ifaces[] = {{TYPE_INTERRUPT_STATS_PROVIDER}, {}};
const TypeDescriptor intc_info = {.name = TYPE_T_INTC,
                                  .parent = TYPE_OBJECT,
                                  .instance_size = sizeof(Object),
                                  .class_init = t_intc_class_init,
                                  .interfaces = intc_ifaces};
void register_intc(void) { type_register_static(&intc_info); }
type_init(register_intc)

TEST(MachineQueryTest, InterruptStatistics)
{
    module_call_init(MODULE_INIT_YOM);
    Object *o = object_new(TYPE_T_INTC);
    object_property_add_child(object_get_objects_root(), "intc0", o);
    HumanReadableText *h = machine_query_irq_text(&error_abort);
    // Index 1 has a count of 0 and is left out, while index 2 keeps its own number.
    EXPECT_STREQ(h->human_readable_text, "IRQ statistics for t-intc:\n 0: 5\n 2: 7\n");
    yapi_free_HumanReadableText(h);
    h = machine_query_interrupt_controllers_text(&error_abort);
    EXPECT_STREQ(h->human_readable_text,
                 "Interrupt controller information not available for t-intc.\n");
    yapi_free_HumanReadableText(h);
    object_unparent(o);
    object_unref(o);
}

}  // namespace

#include "util/uuid.h"

namespace {

TEST(MachineQueryTest, UuidAsStartUpStoredIt)
{
    YavoUUID saved = yavo_uuid;
    ASSERT_EQ(yavo_uuid_parse("6A9E7E3C-1D1F-4C4B-9B7E-0D3C2A1B0F9E", &yavo_uuid), 0);
    UuidInfo *info = ymp_query_uuid(&error_abort);
    // Parsed from upper case but printed in lower case, so the text is built from the stored
    // bytes.
    EXPECT_STREQ(info->UUID, "6a9e7e3c-1d1f-4c4b-9b7e-0d3c2a1b0f9e");
    yapi_free_UuidInfo(info);
    yavo_uuid = saved;
}

}  // namespace

// The CPU model queries of the machine protocol: the model list with the
// features each model would lose here, and model expansion.
#include <glib.h>
#include <string.h>

#include <vector>

#include "accel/accel.h"
#include "target/i386/cpu-expand.h"
#include "target/i386/cpu-features.h"
#include "target/i386/cpu-models.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-types-machine.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yobject.h"
#include "yom/object.h"

namespace {

// Sort order for the model list: the class's `ordering` value decides first, and classes that
// share one are ordered by model name. Both names are fresh strings made for this one comparison,
// so they are freed once strcmp has given its result.
gint compare_models(gconstpointer a, gconstpointer b)
{
    X86VcpuClass *ca = (X86VcpuClass *)a, *cb = (X86VcpuClass *)b;
    if (ca->ordering != cb->ordering) return ca->ordering - cb->ordering;
    char *na = x86_cpu_class_get_model_name(ca), *nb = x86_cpu_class_get_model_name(cb);
    int r = strcmp(na, nb);
    g_free(na);
    g_free(nb);
    return r;
}

// Prepends a copy of `value`, so the caller keeps its own string. The newest entry ends up at the
// head, which means a caller that wants a given order has to add its strings last to first.
void add_str(strList **list, const char *value)
{
    strList *node = g_new0(strList, 1);
    node->value = g_strdup(value);
    node->next = *list;
    *list = node;
}

// With no accelerator current the name stays null and the answer is false. The comparison ignores
// case.
bool accel_is_translator()
{
    const char *accel = current_accel() ? current_accel_name() : nullptr;
    return accel && (!g_ascii_strcasecmp(accel, "tcg") || !g_ascii_strcasecmp(accel, "ytest"));
}

// The names of the features a model would lose under the running
// accelerator, in feature-word order.
strList *unavailable_features(X86VcpuClass *xcc)
{
    strList *list = NULL;
    // A model that needs the host's CPUID cannot run under the translator, so the answer is the
    // single entry "kvm" and no vCPU object is built.
    if (xcc->host_cpuid_required && accel_is_translator()) {
        add_str(&list, "kvm");
        return list;
    }
    // Expansion and filtering work on an instance, not on a class, so a temporary vCPU is made
    // here. Both exits below must drop the reference.
    Object *obj = object_new(object_class_get_name((ObjectClass *)xcc));
    X86Vcpu *cpu = X86_CPU(obj);
    Error *err = NULL;
    // A failed expansion is reported as the single entry "type" and its error is freed, so one
    // model that cannot be expanded does not fail the whole query.
    if (!x86_cpu_expand_features(cpu, &err)) {
        error_free(err);
        object_unref(obj);
        add_str(&list, "type");
        return list;
    }
    // This fills `filtered_features`, which the loop below reads, and it has to follow expansion
    // because only then are the model's feature words complete.
    x86_cpu_filter_features(cpu, false);
    std::vector<const char *> names;
    for (int w = 0; w < FEATURE_WORDS; w++) {
        const FeatureWordInfo *fi = feature_word_info(w);
        for (int bit = 0; bit < 64; bit++)
            if ((cpu->filtered_features[w] >> bit & 1) && fi->feat_names[bit])
                names.push_back(fi->feat_names[bit]);
    }
    // Walked backwards because add_str prepends: for names {a, b} it adds b, then a, and the list
    // reads a, b. The vector only borrows the names; add_str makes the copies that the reply owns.
    for (auto it = names.rbegin(); it != names.rend(); ++it) add_str(&list, *it);
    object_unref(obj);
    return list;
}

// The property set that describes a model statically: identity, levels,
// "lmce" and every flag.
const std::vector<const char *> &static_property_names()
{
    // Built once, on the first call, and kept for the life of the program, so callers may hold the
    // returned reference. The entries are borrowed pointers to literals and to names in the
    // feature tables.
    static std::vector<const char *> names = [] {
        std::vector<const char *> n = {"min-level", "min-xlevel", "family", "model", "stepping",
                                       "model-id", "vendor", "lmce"};
        for (int w = 0; w < FEATURE_WORDS; w++) {
            const FeatureWordInfo *fi = feature_word_info(w);
            for (int bit = 0; bit < 64; bit++) {
                const char *name = fi->feat_names[bit];
                if (!name) continue;
                // One name can cover several bits: "kvmclock" stands at bits 0 and 3 of word 16.
                // The scan keeps it to a single entry, so expansion does not read that property
                // twice on account of this list.
                bool seen = false;
                for (const char *e : n) seen = seen || !strcmp(e, name);
                if (!seen) n.push_back(name);
            }
        }
        return n;
    }();
    return names;
}

}  // namespace

// Describes each class in the sorted list. Entries are prepended, so the reply runs in the reverse
// of the compare_models order. `errp` is not touched, since trouble with a single model shows up
// in its unavailable features.
CpuDefinitionInfoList *ymp_query_cpu_definitions(Error **errp)
{
    GSList *classes = object_class_get_list(TYPE_X86_CPU, false);
    classes = g_slist_sort(classes, compare_models);
    CpuDefinitionInfoList *list = NULL;
    for (GSList *el = classes; el; el = el->next) {
        X86VcpuClass *xcc = (X86VcpuClass *)el->data;
        CpuDefinitionInfo *info = g_new0(CpuDefinitionInfo, 1);
        info->name = x86_cpu_class_get_model_name(xcc);
        info->y_typename = g_strdup(object_class_get_name((ObjectClass *)xcc));
        info->has_migration_safe = true;
        info->migration_safe = xcc->migration_safe;
        info->y_static = xcc->static_model;
        // A class without a model counts as not deprecated; otherwise the presence of a note
        // decides.
        info->deprecated = xcc->model && xcc->model->cpudef->deprecation_note;
        if (x86_cpu_get_default_version() != 0) info->alias_of = x86_cpu_class_resolved_name(xcc);
        info->has_unavailable_features = true;
        info->unavailable_features = unavailable_features(xcc);
        CpuDefinitionInfoList *node = g_new0(CpuDefinitionInfoList, 1);
        node->value = info;
        node->next = list;
        list = node;
    }
    // Frees the list cells only; the classes they point to stay registered.
    g_slist_free(classes);
    return list;
}

// Builds a temporary vCPU of the named model, applies the caller's properties, expands the
// features and reads the properties back into a dictionary. On failure it returns NULL with `errp`
// set and the vCPU released.
CpuModelExpansionInfo *ymp_query_cpu_model_expansion(CpuModelExpansionType type,
                                                     CpuModelInfo *model, Error **errp)
{
    ObjectClass *oc = x86_cpu_class_by_name(model->name);
    if (!oc) {
        error_setg(errp, "CPU model '%s' not found", model->name);
        return NULL;
    }
    Object *obj = object_new(object_class_get_name(oc));
    X86Vcpu *cpu = X86_CPU(obj);
    bool ok = true;
    if (model->props) {
        YDict *props = yobject_type(model->props) == YTYPE_YDICT ? yobject_to_ydict(model->props) : NULL;
        if (props) {
            Visitor *v = yobject_input_visitor_new(model->props);
            ok = visit_start_struct(v, "model.props", NULL, 0, errp);
            // Each property setter takes its own value from the open struct by key. The loop stops
            // at the first failure, so `errp` receives at most one error.
            for (const YDictEntry *e = ydict_first(props); ok && e; e = ydict_next(props, e))
                ok = object_property_set(obj, ydict_entry_key(e), v, errp);
            // Complains about members that no setter consumed. It is skipped after a failure
            // because `errp` then already holds an error.
            if (ok) ok = visit_check_struct(v, errp);
            visit_end_struct(v, NULL);
            visit_free(v);
        }
    }
    if (ok) ok = x86_cpu_expand_features(cpu, errp);
    if (ok && type != CPU_MODEL_EXPANSION_TYPE_STATIC && type != CPU_MODEL_EXPANSION_TYPE_FULL) {
        error_setg(errp, "Unsupported expansion type");
        ok = false;
    }
    if (!ok) {
        object_unref(obj);
        return NULL;
    }

    YObject *result = NULL;
    Visitor *v = yobject_output_visitor_new(&result);
    visit_start_struct(v, NULL, NULL, 0, &error_abort);
    std::vector<const char *> names;
    // A full expansion puts the object's readable and writable properties in front of the static
    // set; a static expansion has the static set alone.
    if (type == CPU_MODEL_EXPANSION_TYPE_FULL) {
        ObjectPropertyIterator iter;
        object_property_iter_init(&iter, obj);
        for (ObjectProperty *p; (p = object_property_iter_next(&iter));)
            if (p->get && p->set && strcmp(p->name, "hotplugged")) names.push_back(p->name);
    }
    for (const char *n : static_property_names()) names.push_back(n);
    for (const char *n : names) {
        Error *err = NULL;
        // Properties that cannot be read now are left out.
        object_property_get(obj, n, v, &err);
        if (err) error_free(err);
    }
    visit_check_struct(v, &error_abort);
    visit_end_struct(v, NULL);
    visit_complete(v, &result);
    visit_free(v);
    // Released only now, because the reads above need the object and `names` may hold `p->name`
    // pointers found by iterating over it.
    object_unref(obj);

    CpuModelExpansionInfo *info = g_new0(CpuModelExpansionInfo, 1);
    info->model = g_new0(CpuModelInfo, 1);
    // A static expansion is expressed as "base" plus explicit properties, while a full one keeps
    // the name the caller gave.
    info->model->name = g_strdup(type == CPU_MODEL_EXPANSION_TYPE_STATIC ? "base" : model->name);
    info->model->props = result;
    return info;
}

// Object model costs: object creation plus finalization, one property get
// and set through a visitor, and the checked cast used by typed accessors.
#include <benchmark/benchmark.h>

#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yobject.h"
#include "yom/object.h"

namespace {

#define TYPE_B_BASE "bench-base"
#define TYPE_B_LEAF "bench-leaf"
#define TYPE_B_IFACE "bench-iface"

// The Object must stay the first member, since leaf_init casts an Object pointer straight to
// BLeaf.
struct BLeaf {
    Object parent_obj;
    uint32_t value;
};

// Ties the "value" property to the instance's own field by address, so BM_PropertySetGetVisitor
// reads and writes that memory and no accessor is needed here.
void leaf_init(Object *obj)
{
    object_property_add_uint32_ptr(obj, "value", &((BLeaf *)obj)->value,
                                   OBJ_PROP_FLAG_READWRITE);
}

const InterfaceRef leaf_ifaces[] = {{TYPE_B_IFACE}, {}};
const TypeDescriptor bench_types[] = {
    {.name = TYPE_B_IFACE, .parent = TYPE_INTERFACE},
    {.name = TYPE_B_BASE, .parent = TYPE_OBJECT, .instance_size = sizeof(Object)},
    {.name = TYPE_B_LEAF,
     .parent = TYPE_B_BASE,
     .instance_size = sizeof(BLeaf),
     .instance_init = leaf_init,
     .interfaces = leaf_ifaces},
};

// Each benchmark calls this first, and the benchmark library may enter one function several times,
// so the flag keeps the types from being registered twice. The count passed must match
// bench_types.
void setup()
{
    static bool done;
    if (!done) {
        type_register_static_array(bench_types, 3);
        module_call_init(MODULE_INIT_YOM);
        done = true;
    }
}

void BM_ObjectNewUnref(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        Object *o = object_new(TYPE_B_LEAF);
        benchmark::DoNotOptimize(o);
        object_unref(o);
    }
}
BENCHMARK(BM_ObjectNewUnref);

// One iteration is a full round trip: an input visitor hands the 42 in num to the property, then
// an output visitor builds a new value in ret. Making and freeing both visitors is part of the
// time measured.
void BM_PropertySetGetVisitor(benchmark::State &state)
{
    setup();
    Object *o = object_new(TYPE_B_LEAF);
    YNum *num = ynum_from_uint(42);
    for (auto _ : state) {
        Visitor *in = yobject_input_visitor_new(YOBJECT(num));
        object_property_set(o, "value", in, &error_abort);
        visit_free(in);
        YObject *ret = NULL;
        Visitor *out = yobject_output_visitor_new(&ret);
        object_property_get(o, "value", out, &error_abort);
        // ret is used only after the visit is completed. Each iteration drops its own ret, while
        // num lives until the loop ends.
        visit_complete(out, &ret);
        visit_free(out);
        benchmark::DoNotOptimize(ret);
        yobject_unref(ret);
    }
    yobject_unref(num);
    object_unref(o);
}
BENCHMARK(BM_PropertySetGetVisitor);

void BM_CheckedCastHotType(benchmark::State &state)
{
    setup();
    Object *o = object_new(TYPE_B_LEAF);
    for (auto _ : state) {
        benchmark::DoNotOptimize(OBJECT_CHECK(Object, o, TYPE_B_BASE));
    }
    object_unref(o);
}
BENCHMARK(BM_CheckedCastHotType);

// Differs from BM_CheckedCastHotType in its target alone: bench-iface is not an ancestor of the
// leaf but an interface it lists.
void BM_CheckedCastInterface(benchmark::State &state)
{
    setup();
    Object *o = object_new(TYPE_B_LEAF);
    for (auto _ : state) {
        benchmark::DoNotOptimize(OBJECT_CHECK(Object, o, TYPE_B_IFACE));
    }
    object_unref(o);
}
BENCHMARK(BM_CheckedCastInterface);

// A successful dynamic cast, answered from the class's cache after the
// first.
void BM_DynamicCast(benchmark::State &state)
{
    setup();
    Object *o = object_new(TYPE_B_LEAF);
    for (auto _ : state) {
        benchmark::DoNotOptimize(object_dynamic_cast(o, TYPE_B_BASE));
    }
    object_unref(o);
}
BENCHMARK(BM_DynamicCast);

// A refused dynamic cast: refusals are not cached, so each one looks the
// name up and walks the class's parents.
void BM_UncachedDynamicCast(benchmark::State &state)
{
    setup();
    // A base object is asked for the leaf type derived from it, which it is not, so the cast is
    // refused on every pass.
    Object *o = object_new(TYPE_B_BASE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(object_dynamic_cast(o, TYPE_B_LEAF));
    }
    object_unref(o);
}
BENCHMARK(BM_UncachedDynamicCast);

}  // namespace

BENCHMARK_MAIN();

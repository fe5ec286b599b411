// Types, classes, casts, objects, the tree and its paths.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/module.h"
#include "yom/object-interfaces.h"
#include "yom/object.h"

namespace {

// Checks an object model against a small family of types registered here: how classes inherit, how
// instances are made and torn down, how casts and class lists answer, and how children form a tree
// with paths. The type hooks append to the shared g_log, and tests clear it, act, then compare the
// order of the entries. SetUp makes sure the types are registered before a test body runs.
// Building t-base's class also writes to the log, so a test that checks instance entries looks its
// class up first and clears the log afterwards.
std::vector<std::string> g_log;

// These stay macros rather than constants because a literal can be joined to its neighbour:
// TYPE_T_BASE "x" becomes "t-basex", an unknown type used in the creation cases below.
#define TYPE_T_BASE "t-base"
#define TYPE_T_MID "t-mid"
#define TYPE_T_LEAF "t-leaf"
#define TYPE_T_NOSIZE "t-nosize"
#define TYPE_T_IFACE "t-iface"
#define TYPE_T_IFACE_X "t-iface-x"
#define TYPE_T_IFACE_Y "t-iface-y"
#define TYPE_T_TWO "t-two"
#define TYPE_T_UC "t-uc"

// The parent struct has to be the first member, here and in the structs derived from it. The hooks
// cast Object pointers straight to the derived struct and back, which works only while both share
// one address.
struct TBase {
    Object parent_obj;
    int base_field;
};
struct TMid {
    TBase parent_obj;
    int mid_field;
};
struct TLeaf {
    TMid parent_obj;
    int leaf_field;
};
// Class struct shared by t-base, t-mid and t-leaf. The latter two give no class_size, so casting
// their classes to TBaseClass relies on them inheriting the size given for t-base.
struct TBaseClass {
    ObjectClass parent_class;
    int (*op)(void);
    // Carried over from the parent's class and then raised by one for each descendant: 0 for
    // t-base, 1 for t-mid, 2 for t-leaf.
    int base_inits;
};
struct TIfaceClass {
    InterfaceClass parent_class;
    int value;
};
// No instance_init sets these flags, so creating a t-uc without the "fail" property completes only
// because instance memory starts zeroed.
struct TUc {
    Object parent_obj;
    bool fail_complete;
    bool completed;
};

int base_op() { return 1; }
int leaf_op() { return 3; }

void base_class_init(ObjectClass *oc, void *data)
{
    ((TBaseClass *)oc)->op = base_op;
    g_log.push_back("class_init base");
}
void base_class_base_init(ObjectClass *oc, void *data)
{
    ((TBaseClass *)oc)->base_inits++;
}
// Runs on a class that already holds what it inherited, so op is base_op until replaced here. The
// interface classes must exist by now too, or the cast below would have nothing to return.
void leaf_class_init(ObjectClass *oc, void *data)
{
    ((TBaseClass *)oc)->op = leaf_op;
    // The cast yields the interface class belonging to t-leaf alone, so the value 42 is set for
    // this implementation and not for t-iface itself.
    TIfaceClass *ic = OBJECT_CLASS_CHECK(TIfaceClass, oc, TYPE_T_IFACE);
    ic->value = 42;
}

// Each hook leaves one entry, which makes the call order visible. t-mid has no post-init hook, so
// a new t-leaf logs three "init" entries but only two "post" ones.
void base_init(Object *o) { g_log.push_back("init base"); }
void mid_init(Object *o) { g_log.push_back("init mid"); }
void leaf_init(Object *o) { g_log.push_back("init leaf"); }
void base_post(Object *o) { g_log.push_back("post base"); }
void leaf_post(Object *o) { g_log.push_back("post leaf"); }
void base_fin(Object *o) { g_log.push_back("fin base"); }
void mid_fin(Object *o) { g_log.push_back("fin mid"); }
void leaf_fin(Object *o) { g_log.push_back("fin leaf"); }

void uc_complete(UserCreatable *uc, Error **errp)
{
    // A cast of an object to an interface gives back the object's own address, so the interface
    // pointer can be turned directly into the instance struct.
    TUc *t = (TUc *)uc;
    if (t->fail_complete) {
        // Returning with errp set and completed still false makes the creating call fail and undo
        // its work.
        error_setg(errp, "completion refused");
        return;
    }
    t->completed = true;
}
bool uc_get_fail(Object *o, Error **errp) { return ((TUc *)o)->fail_complete; }
void uc_set_fail(Object *o, bool v, Error **errp) { ((TUc *)o)->fail_complete = v; }
void uc_class_init(ObjectClass *oc, void *data)
{
    UserCreatableClass *ucc = OBJECT_CLASS_CHECK(UserCreatableClass, oc, TYPE_USER_CREATABLE);
    ucc->complete = uc_complete;
    // Added to the class, so every t-uc has it without any per-instance setup. Callers pass text,
    // and only "on" and "off" are accepted for a bool.
    object_class_property_add_bool(oc, "fail", uc_get_fail, uc_set_fail);
}

// The empty entry ends the list; without it a reader of the array would run past its end.
const InterfaceRef leaf_ifaces[] = {{TYPE_T_IFACE}, {}};
const InterfaceRef two_ifaces[] = {{TYPE_T_IFACE_X}, {TYPE_T_IFACE_Y}, {}};
const InterfaceRef uc_ifaces[] = {{TYPE_USER_CREATABLE}, {}};

// Several entries exist for one edge case each: t-two implements two children of the same
// interface, t-nosize has no instance size to inherit, and the name starting with 1 is accepted
// although one starting with 0 is refused.
const TypeDescriptor test_types[] = {
    {.name = TYPE_T_BASE,
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(TBase),
     .instance_init = base_init,
     .instance_post_init = base_post,
     .instance_finalize = base_fin,
     .class_size = sizeof(TBaseClass),
     .class_init = base_class_init,
     .class_base_init = base_class_base_init},
    // Registered before its parent on purpose.
    {.name = TYPE_T_LEAF,
     .parent = TYPE_T_MID,
     .instance_size = sizeof(TLeaf),
     .instance_init = leaf_init,
     .instance_post_init = leaf_post,
     .instance_finalize = leaf_fin,
     .class_init = leaf_class_init,
     .interfaces = leaf_ifaces},
    {.name = TYPE_T_MID,
     .parent = TYPE_T_BASE,
     .instance_size = sizeof(TMid),
     .instance_init = mid_init,
     .instance_finalize = mid_fin},
    {.name = TYPE_T_NOSIZE, .parent = TYPE_INTERFACE, .abstract = false},
    {.name = TYPE_T_IFACE, .parent = TYPE_INTERFACE, .class_size = sizeof(TIfaceClass)},
    {.name = TYPE_T_IFACE_X, .parent = TYPE_T_IFACE},
    {.name = TYPE_T_IFACE_Y, .parent = TYPE_T_IFACE},
    {.name = TYPE_T_TWO, .parent = TYPE_OBJECT, .instance_size = sizeof(Object),
     .interfaces = two_ifaces},
    {.name = TYPE_T_UC,
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(TUc),
     .class_init = uc_class_init,
     .interfaces = uc_ifaces},
    {.name = "1starts-with-digit", .parent = TYPE_OBJECT, .instance_size = sizeof(Object)},
    {.name = "t-container-sub", .parent = TYPE_CONTAINER},
};

void register_test_types(void)
{
    // The length comes from the array itself, so a new entry needs no terminator and no change
    // here.
    type_register_static_array(test_types, G_N_ELEMENTS(test_types));
}
type_init(register_test_types)

class YomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs before each test, while registering t-base a second time would end the process.
        // This therefore depends on module_call_init running the registration functions only once
        // per process.
        module_call_init(MODULE_INIT_YOM);
        g_log.clear();
    }
};

TEST_F(YomTest, ClassesBuildParentFirstAndInheritOperations)
{
    ObjectClass *leaf = object_class_by_name(TYPE_T_LEAF);
    ASSERT_NE(leaf, nullptr);
    EXPECT_STREQ(object_class_get_name(leaf), TYPE_T_LEAF);
    ObjectClass *mid = object_class_get_parent(leaf);
    EXPECT_STREQ(object_class_get_name(mid), TYPE_T_MID);
    // t-mid has no class_init, so the 1 comes from the op pointer inherited from t-base.
    EXPECT_EQ(((TBaseClass *)mid)->op(), 1);
    EXPECT_EQ(((TBaseClass *)leaf)->op(), 3);
    // class_base_init of the base runs for each descendant's own class.
    EXPECT_EQ(((TBaseClass *)mid)->base_inits, 1);
    // t-leaf starts with t-mid's count of 1, and the base hook raises it to 2.
    EXPECT_EQ(((TBaseClass *)leaf)->base_inits, 2);
    EXPECT_EQ(object_class_by_name("no-such-type"), nullptr);
    // A null name is answered like an unknown one, with null and no abort.
    EXPECT_EQ(object_class_by_name(nullptr), nullptr);
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name(TYPE_OBJECT)));
    EXPECT_NE(object_class_by_name("1starts-with-digit"), nullptr);
    // No instance size anywhere up the chain: abstract whatever it says.
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name(TYPE_T_NOSIZE)));
}

TEST_F(YomTest, ObjectsInitialiseRootFirstAndFinaliseMostDerivedFirst)
{
    // Builds the class now, so that a "class_init base" entry can't end up among the instance
    // entries compared below.
    object_class_by_name(TYPE_T_LEAF);
    g_log.clear();
    Object *o = object_new(TYPE_T_LEAF);
    EXPECT_EQ(o->ref, 1);
    EXPECT_STREQ(object_get_typename(o), TYPE_T_LEAF);
    // The post hooks wait until the whole init chain has finished and then also run from the root
    // downwards.
    std::vector<std::string> init = {"init base", "init mid", "init leaf", "post base",
                                     "post leaf"};
    EXPECT_EQ(g_log, init);
    g_log.clear();
    // The count goes from 1 to 2 and back to 1, so no finalizer may run until the second unref
    // takes it to 0.
    object_ref(o);
    object_unref(o);
    EXPECT_TRUE(g_log.empty());
    object_unref(o);
    std::vector<std::string> fin = {"fin leaf", "fin mid", "fin base"};
    EXPECT_EQ(g_log, fin);
    EXPECT_EQ(object_ref(nullptr), nullptr);
    object_unref(nullptr);
}

TEST_F(YomTest, InPlaceObjectsAreFinalisedButNotFreed)
{
    // The caller supplies the memory, so the last unref must run the finalizers without releasing
    // it.
    TLeaf storage;
    object_class_by_name(TYPE_T_LEAF);
    object_initialize(&storage, sizeof(storage), TYPE_T_LEAF);
    storage.leaf_field = 7;
    g_log.clear();
    object_unref(&storage);
    // One entry each from t-leaf, t-mid and t-base.
    EXPECT_EQ(g_log.size(), 3u);
    EXPECT_EQ(storage.leaf_field, 7);  // still our memory
}

TEST_F(YomTest, CastsFollowTheHierarchyAndInterfaces)
{
    Object *o = object_new(TYPE_T_LEAF);
    EXPECT_EQ(object_dynamic_cast(o, TYPE_T_BASE), o);
    EXPECT_EQ(object_dynamic_cast(o, TYPE_OBJECT), o);
    EXPECT_EQ(object_dynamic_cast(o, TYPE_T_IFACE), o);
    EXPECT_EQ(object_dynamic_cast(o, TYPE_T_TWO), nullptr);
    // An unknown target gives null here, whereas creating an object of an unknown type ends the
    // process.
    EXPECT_EQ(object_dynamic_cast(o, "no-such-type"), nullptr);
    EXPECT_EQ(object_dynamic_cast(nullptr, TYPE_T_BASE), nullptr);

    // For an interface, the object cast returns the object itself, but the class lookup returns a
    // separate class struct. Its name joins the implementing type and the interface with "::".
    TIfaceClass *ic = OBJECT_GET_CLASS(TIfaceClass, o, TYPE_T_IFACE);
    EXPECT_EQ(ic->value, 42);
    EXPECT_NE((void *)ic, (void *)object_get_class(o));
    EXPECT_STREQ(object_class_get_name(OBJECT_CLASS(ic)), "t-leaf::t-iface");

    Object *mid = object_new(TYPE_T_MID);
    EXPECT_EQ(object_dynamic_cast(mid, TYPE_T_LEAF), nullptr);
    // Interfaces are inherited downwards only: t-leaf implements t-iface, and its parent t-mid
    // gains nothing from that.
    EXPECT_EQ(object_dynamic_cast(mid, TYPE_T_IFACE), nullptr);
    object_unref(mid);
    object_unref(o);
}

TEST_F(YomTest, TwoImplementationsOfOneInterfaceMakeItsCastAmbiguous)
{
    // Both t-iface-x and t-iface-y descend from t-iface, so two interface classes match that
    // target. The cast gives null instead of picking one of them; naming either child is still
    // unambiguous.
    ObjectClass *two = object_class_by_name(TYPE_T_TWO);
    EXPECT_NE(object_class_dynamic_cast(two, TYPE_T_IFACE_X), nullptr);
    EXPECT_NE(object_class_dynamic_cast(two, TYPE_T_IFACE_Y), nullptr);
    EXPECT_EQ(object_class_dynamic_cast(two, TYPE_T_IFACE), nullptr);
}

TEST_F(YomTest, CastCacheKeepsTheFourLatestNames)
{
    Object *o = object_new(TYPE_T_LEAF);
    ObjectClass *k = object_get_class(o);
    // The cache stores name pointers, not copies of the text. Static arrays give each name one
    // fixed address that the checks can compare.
    static const char n1[] = TYPE_T_LEAF, n2[] = TYPE_T_MID, n3[] = TYPE_T_BASE,
                      n4[] = TYPE_OBJECT, n5[] = TYPE_T_IFACE;
    memset(k->object_cast_cache, 0, sizeof(k->object_cast_cache));
    for (int i = 0; i < 4; i++) {
        object_dynamic_cast_assert(o, n1, __FILE__, __LINE__, __func__);
    }
    // Four casts to the same name fill just one slot, the last; a name already cached isn't added
    // again.
    EXPECT_EQ(k->object_cast_cache[3], n1);
    EXPECT_EQ(k->object_cast_cache[2], nullptr);
    object_dynamic_cast_assert(o, n2, __FILE__, __LINE__, __func__);
    object_dynamic_cast_assert(o, n3, __FILE__, __LINE__, __func__);
    object_dynamic_cast_assert(o, n4, __FILE__, __LINE__, __func__);
    // New names enter at slot 3 and push the others down, so the cache now reads n1, n2, n3, n4.
    EXPECT_EQ(k->object_cast_cache[0], n1);
    object_dynamic_cast_assert(o, n5, __FILE__, __LINE__, __func__);
    // The fifth name drops the oldest, leaving n2, n3, n4, n5.
    EXPECT_EQ(k->object_cast_cache[0], n2);
    EXPECT_EQ(k->object_cast_cache[3], n5);
    // Interface results of class casts are not cached.
    memset(k->class_cast_cache, 0, sizeof(k->class_cast_cache));
    object_class_dynamic_cast_assert(k, n5, __FILE__, __LINE__, __func__);
    EXPECT_EQ(k->class_cast_cache[3], nullptr);
    object_unref(o);
}

// Plain class casts remember the names a class is an instance of: asked
// again, every cast gives the same answer, refusals are never remembered
// and an interface cast still gives the interface's class.
TEST_F(YomTest, ClassCastsAnswerTheSameWhenAskedAgain)
{
    struct Case {
        const char *klass, *target;
        bool is;
    } cases[] = {
        {TYPE_T_LEAF, TYPE_T_MID, true},  {TYPE_T_LEAF, TYPE_T_BASE, true}, {TYPE_T_LEAF, TYPE_OBJECT, true},
        {TYPE_T_LEAF, TYPE_T_TWO, false}, {TYPE_T_MID, TYPE_T_LEAF, false}, {TYPE_T_MID, TYPE_T_IFACE, false},
        {TYPE_T_MID, TYPE_T_BASE, true},
    };
    // Classes that occur in several rows are cleared more than once, which does no harm because no
    // row has been cast yet.
    for (const Case &c : cases) {
        ObjectClass *k = object_class_by_name(c.klass);
        memset(k->class_cast_cache, 0, sizeof(k->class_cast_cache));
    }
    // Round 0 fills the caches from empty; round 1 asks again with the names already remembered,
    // and must give equal answers.
    for (int round = 0; round < 2; round++) {
        for (const Case &c : cases) {
            ObjectClass *k = object_class_by_name(c.klass);
            EXPECT_EQ(object_class_dynamic_cast(k, c.target), c.is ? k : nullptr)
                << c.klass << " as " << c.target << ", round " << round;
            bool cached = false;
            for (const char *name : k->class_cast_cache) {
                // Compares addresses, so it looks for the very pointer passed to the cast. t-leaf
                // has three matching targets in the table, few enough for none to be pushed out.
                cached |= name == c.target;
            }
            EXPECT_EQ(cached, c.is) << c.klass << " as " << c.target;
        }
    }
    ObjectClass *leaf = object_class_by_name(TYPE_T_LEAF);
    ObjectClass *ic = object_class_dynamic_cast(leaf, TYPE_T_IFACE);
    EXPECT_NE(ic, nullptr);
    EXPECT_NE(ic, leaf);
    EXPECT_EQ(object_class_dynamic_cast(leaf, TYPE_T_IFACE), ic);
}

TEST_F(YomTest, ClassListIsSortedIgnoringCase)
{
    GSList *list = object_class_get_list_sorted(TYPE_T_BASE, true);
    std::vector<std::string> names;
    for (GSList *l = list; l; l = l->next) {
        names.push_back(object_class_get_name((ObjectClass *)l->data));
    }
    // Frees the list links only; the classes in it belong to the type system.
    g_slist_free(list);
    EXPECT_EQ(names, (std::vector<std::string>{TYPE_T_BASE, TYPE_T_LEAF, TYPE_T_MID}));
    list = object_class_get_list(TYPE_USER_CREATABLE, false);
    bool found = false;
    for (GSList *l = list; l; l = l->next) {
        // Searches for t-uc instead of comparing the whole list, because other types in the
        // program may implement the same interface.
        found = found || strcmp(object_class_get_name((ObjectClass *)l->data), TYPE_T_UC) == 0;
        EXPECT_FALSE(object_class_is_abstract((ObjectClass *)l->data));
    }
    EXPECT_TRUE(found);
    g_slist_free(list);
}

using YomDeathTest = YomTest;

// The suite name ends in DeathTest, which makes GoogleTest run it ahead of the ordinary suites. An
// unknown parent doesn't stop registration, as t-leaf shows by coming before t-mid; it is reported
// once the class is needed.
TEST_F(YomDeathTest, RegistrationRefusesBadNamesDuplicatesAndMissingParents)
{
    // In this style the child process starts the test program afresh and runs this test up to the
    // dying statement, instead of carrying on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        const char *parent;
        const char *message;
    } cases[] = {
        {"x", TYPE_OBJECT, "slen > 1"},
        {"0abc", TYPE_OBJECT, "Registering '0abc' with illegal type name"},
        {"has blank", TYPE_OBJECT, "Registering 'has blank' with illegal type name"},
        {"has/slash", TYPE_OBJECT, "illegal type name"},
        {TYPE_T_BASE, TYPE_OBJECT, "Registering `t-base' which already exists"},
    };
    for (const Case &c : cases) {
        TypeDescriptor d = {};
        d.name = c.name;
        d.parent = c.parent;
        // The expected text is a regular expression searched for in the child's error output, so
        // special characters in a new message need escaping.
        EXPECT_DEATH(type_register_static(&d), c.message) << c.name;
    }
    // Registered in the child only: the parent process keeps a sound table.
    EXPECT_DEATH(
        {
            TypeDescriptor orphan = {};
            orphan.name = "t-orphan";
            orphan.parent = "t-never-registered";
            type_register_static(&orphan);
            object_class_by_name("t-orphan");
        },
        "Type 't-orphan' is missing its parent 't-never-registered'");
    Object *o = object_new(TYPE_T_MID);
    // The checked cast ends the process where object_dynamic_cast would return null.
    EXPECT_DEATH(OBJECT_CHECK(TLeaf, o, TYPE_T_LEAF), "is not an instance of type t-leaf");
    EXPECT_DEATH(object_new("no-such-type"), "unknown type 'no-such-type'");
    object_unref(o);
}

// ---------------------------------------------------------------------------
// The tree

int count_child(Object *child, void *opaque)
{
    (*(int *)opaque)++;
    // Zero lets the walk go on to the next child.
    return 0;
}

TEST_F(YomTest, CanonicalPathsAndResolution)
{
    Object *root = object_get_root();
    char *p = object_get_canonical_path(root);
    EXPECT_STREQ(p, "/");
    // The full path is a new string that the caller frees. The path component checked below is not
    // freed, as it stays with the object.
    g_free(p);
    Object *objects = object_get_objects_root();
    p = object_get_canonical_path(objects);
    EXPECT_STREQ(p, "/objects");
    g_free(p);
    EXPECT_STREQ(object_get_canonical_path_component(objects), "objects");

    // Starts as true so that the check for false proves the call wrote to it.
    bool ambiguous = true;
    EXPECT_EQ(object_resolve_path("/objects", &ambiguous), objects);
    EXPECT_FALSE(ambiguous);
    // Without a leading slash the path is partial and may match anywhere in the tree. Repeated and
    // trailing slashes are ignored.
    EXPECT_EQ(object_resolve_path("objects", &ambiguous), objects);
    EXPECT_FALSE(ambiguous);
    EXPECT_EQ(object_resolve_path("//objects//", &ambiguous), objects);
    EXPECT_EQ(object_resolve_path("/nothing", &ambiguous), nullptr);

    Object *orphan = object_new(TYPE_T_LEAF);
    // An object without a parent has no place in the tree, hence no path.
    EXPECT_EQ(object_get_canonical_path(orphan), nullptr);
    EXPECT_EQ(object_get_canonical_path_component(orphan), nullptr);

    // Two "dup" leaves under different parents: partial is ambiguous.
    Object *a = object_property_add_new_container(objects, "ta");
    Object *b = object_property_add_new_container(objects, "tb");
    Object *l1 = object_new(TYPE_T_LEAF);
    Object *l2 = object_new(TYPE_T_LEAF);
    object_property_add_child(a, "dup", l1);
    object_property_add_child(b, "dup", l2);
    // The parent took its own reference when the child was added. Dropping the creator's leaves
    // the parent as sole owner, though l1 and l2 stay usable while they remain attached.
    object_unref(l1);
    object_unref(l2);
    EXPECT_EQ(object_resolve_path("dup", &ambiguous), nullptr);
    EXPECT_TRUE(ambiguous);
    EXPECT_EQ(object_resolve_path("/objects/ta/dup", &ambiguous), l1);
    EXPECT_FALSE(ambiguous);
    EXPECT_EQ(object_resolve_path("tb/dup", &ambiguous), l2);
    EXPECT_EQ(object_resolve_path_at(a, "dup"), l1);
    // A leading slash starts the search at the root, so the object passed in has no effect.
    EXPECT_EQ(object_resolve_path_at(a, "/objects/tb/dup"), l2);
    // The type filter applies before ambiguity is judged: neither "dup" is a t-two, so nothing is
    // found and nothing is ambiguous.
    EXPECT_EQ(object_resolve_path_type("dup", TYPE_T_TWO, &ambiguous), nullptr);
    EXPECT_FALSE(ambiguous);
    p = object_get_canonical_path(l2);
    EXPECT_STREQ(p, "/objects/tb/dup");
    g_free(p);

    // The empty path finds the only object of a type.
    Error *err = NULL;
    // Only l1 and l2 count here. The orphan is a t-leaf too, but it isn't in the tree; that is why
    // l1 becomes the single match once l2 is gone.
    EXPECT_EQ(object_resolve_type_unambiguous(TYPE_T_LEAF, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "More than one object of type t-leaf");
    error_free(err);
    err = NULL;
    object_unparent(b);  // the only reference: l2 goes with it
    EXPECT_EQ(object_resolve_type_unambiguous(TYPE_T_LEAF, &error_abort), l1);
    EXPECT_EQ(object_resolve_type_unambiguous(TYPE_T_TWO, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "No object found of type t-two");
    error_free(err);
    EXPECT_EQ(object_resolve_path_type("", TYPE_OBJECT, &ambiguous), nullptr);
    EXPECT_TRUE(ambiguous);

    int n = 0;
    object_child_foreach(root, count_child, &n);
    // Counts direct children of the root only, so adding another top-level container changes this
    // number.
    EXPECT_EQ(n, 4);
    n = 0;
    object_child_foreach_recursive(a, count_child, &n);
    // The walk covers what lies below the container, here just "dup", and not the container
    // itself.
    EXPECT_EQ(n, 1);

    g_log.clear();
    object_unparent(a);
    // The entries are those of t-leaf, t-mid and t-base for l1; the container has no logging hook.
    EXPECT_EQ(g_log.size(), 3u);  // l1 finalised with its parent
    object_unref(orphan);
}

TEST_F(YomTest, ArrayNamesTakeTheFirstFreeIndex)
{
    Object *parent = object_new(TYPE_CONTAINER);
    std::vector<Object *> kids;
    for (int i = 0; i < 3; i++) {
        Object *c = object_new(TYPE_T_MID);
        // "[*]" is replaced by the lowest free index, and the returned property holds the final
        // name.
        ObjectProperty *p = object_property_add_child(parent, "kid[*]", c);
        EXPECT_EQ(std::string(p->name), "kid[" + std::to_string(i) + "]");
        kids.push_back(c);
        object_unref(c);
    }
    // Frees index 1 and destroys the child, whose only reference was the parent's, so kids[1] must
    // not be used afterwards. The next child becomes kid[1] and not kid[3].
    object_unparent(kids[1]);
    Object *c = object_new(TYPE_T_MID);
    EXPECT_STREQ(object_property_add_child(parent, "kid[*]", c)->name, "kid[1]");
    object_unref(c);
    // A duplicate through the try form reports and changes nothing.
    Object *d = object_new(TYPE_T_MID);
    Error *err = NULL;
    EXPECT_EQ(object_property_try_add_child(parent, "kid[0]", d, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "attempt to add duplicate property 'kid[0]' to object (type 'container')");
    error_free(err);
    EXPECT_EQ(d->parent, nullptr);
    // The refused add took no reference, so the creator's is still the only one.
    object_unref(d);
    object_unref(parent);
}

// ---------------------------------------------------------------------------
// Creation with properties

TEST_F(YomTest, CreationWithPropertiesLeavesNothingBehindOnFailure)
{
    Object *objects = object_get_objects_root();
    struct Case {
        const char *type;
        const char *id;
        const char *fail;
        const char *message;
    } cases[] = {
        {TYPE_T_UC, "9bad", "off", "Parameter 'id' expects an identifier"},
        {"no-such", "ok1", "off", "invalid object type: no-such"},
        {TYPE_T_BASE "x", "ok1", "off", "invalid object type: t-basex"},
        {TYPE_OBJECT, "ok1", "off", "object type 'object' is abstract"},
        {TYPE_T_UC, "ok1", "maybe", "Parameter 'fail' expects 'on' or 'off'"},
        {TYPE_T_UC, "ok1", "on", "completion refused"},
    };
    for (const Case &c : cases) {
        Error *err = NULL;
        // The property names and values form a variadic list that must end with NULL.
        Object *o = object_new_with_props(c.type, objects, c.id, &err, "fail", c.fail, NULL);
        EXPECT_EQ(o, nullptr);
        ASSERT_NE(err, nullptr) << c.type;
        EXPECT_STREQ(error_get_pretty(err), c.message);
        error_free(err);
        // The id must be free again even when completion refuses, which happens only after the
        // properties have been set.
        EXPECT_EQ(object_resolve_path_component(objects, c.id), nullptr);
    }

    Object *o = object_new_with_props(TYPE_T_UC, objects, "uc0", &error_abort, "fail", "off",
                                      NULL);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(((TUc *)o)->completed);
    // The single reference belongs to the parent and the returned pointer is borrowed, so
    // object_unparent below destroys the object without an unref.
    EXPECT_EQ(o->ref, 1);
    EXPECT_EQ(object_resolve_path("/objects/uc0", NULL), o);
    Error *err = NULL;
    EXPECT_EQ(object_new_with_props(TYPE_T_UC, objects, "uc0", &err, NULL), nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "attempt to add duplicate property 'uc0' to object (type 'container')");
    error_free(err);
    object_unparent(o);

    Object *free_standing = object_new_with_props_parentless(TYPE_T_UC, &error_abort, NULL);
    // With no parent, the single reference belongs to the caller, who has to drop it.
    EXPECT_EQ(free_standing->ref, 1);
    EXPECT_EQ(free_standing->parent, nullptr);
    object_unref(free_standing);
}

TEST_F(YomTest, EmbeddedChildrenBelongToTheirParent)
{
    struct Holder {
        TUc uc;
    } h;
    Object *parent = object_new(TYPE_CONTAINER);
    EXPECT_TRUE(object_initialize_child_with_props(parent, "inner", &h.uc, sizeof(h.uc),
                                                   TYPE_T_UC, &error_abort, "fail", "off",
                                                   NULL));
    // The parent holds the only reference, although the memory is this function's own.
    EXPECT_EQ(OBJECT(&h.uc)->ref, 1);
    EXPECT_TRUE(h.uc.completed);
    Error *err = NULL;
    TUc second;
    EXPECT_FALSE(object_initialize_child_with_props(parent, "second", &second, sizeof(second),
                                                    TYPE_T_UC, &err, "fail", "on", NULL));
    EXPECT_EQ(object_resolve_path_component(parent, "second"), nullptr);
    error_free(err);
    // Finalises the embedded child in place, so h has to outlive the parent; a separate unref of
    // h.uc would be one too many.
    object_unref(parent);
}

}  // namespace

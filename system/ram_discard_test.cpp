// RAM discard manager: replays by state, several sources, listeners kept in
// step with source changes (with roll-back on refusal), and the RAM block
// attributes as a source.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/memory.h"
#include "system/ram-discard.h"
#include "system/ramblock.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"

namespace {

// Exercises the tracker through a fake source whose state is a plain vector, so a test can flip a
// granule silently and then call the notify functions itself. A recording listener logs each call
// as a sign and a page span, such as "+3-5", and comparing logs checks the order and merging of
// runs as well as their content. The fixture supplies a ten-page RAM region and owns the fake
// sources. Each test detaches its sources and listeners before the fixture releases them.
#define TYPE_TEST_DISCARD_SOURCE "test-discard-source"
constexpr uint64_t kPage = 0x1000;

struct TestSource {
    // Has to come first, because object pointers are cast straight to this type.
    Object parent_obj;
    uint64_t granularity;
    // Allocated in source() and deleted in TearDown, as the type has no finalizer.
    std::vector<bool> *populated;  // one entry per granule
};

uint64_t src_granularity(const RamDiscardSource *rds, const MemoryRegion *)
{
    return ((const TestSource *)rds)->granularity;
}

bool src_is_populated(const RamDiscardSource *rds, const MemoryRegionSlice *s)
{
    auto *src = (const TestSource *)rds;
    uint64_t first = s->offset_within_region / src->granularity;
    uint64_t end = s->offset_within_region + (uint64_t)s->size;
    // Checks each granule the slice touches. With granularity 0x2000, a query for page 5 looks at
    // granule 2 alone.
    for (uint64_t g = first; g * src->granularity < end; g++) {
        if (!(*src->populated)[g]) {
            return false;
        }
    }
    return true;
}

void src_class_init(ObjectClass *klass, void *)
{
    auto *c = OBJECT_CLASS_CHECK(RamDiscardSourceClass, klass, TYPE_RAM_DISCARD_SOURCE);
    c->get_min_granularity = src_granularity;
    c->is_populated = src_is_populated;
}

const InterfaceRef src_ifaces[] = {{TYPE_RAM_DISCARD_SOURCE}, {}};
const TypeDescriptor src_type = {
    .name = TYPE_TEST_DISCARD_SOURCE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(TestSource),
    .instance_align = 0,
    .instance_init = nullptr,
    .instance_post_init = nullptr,
    .instance_finalize = nullptr,
    .abstract = false,
    .class_size = 0,
    .class_init = src_class_init,
    .class_base_init = nullptr,
    .class_data = nullptr,
    .interfaces = src_ifaces,
};
void register_src(void)
{
    type_register_static(&src_type);
}
type_init(register_src)

std::string span(const MemoryRegionSlice *s)
{
    // Page numbers are inclusive: offset 0x3000 with size 0x3000 gives "3-5".
    return std::to_string(s->offset_within_region / kPage) + "-" +
           std::to_string((s->offset_within_region + (uint64_t)s->size) / kPage - 1);
}

struct Rec {
    // Must stay the first member, since the callbacks receive a pointer to it and cast that to
    // Rec.
    RamDiscardWatcher w{};
    std::vector<std::string> log;
    bool refuse = false;
};

int rec_populate(RamDiscardWatcher *w, MemoryRegionSlice *s)
{
    auto *r = (Rec *)w;
    r->log.push_back("+" + span(s));
    // The call is logged before the refusal, so a refused populate still leaves a "+" entry.
    return r->refuse ? -ENOMEM : 0;
}

void rec_discard(RamDiscardWatcher *w, MemoryRegionSlice *s)
{
    ((Rec *)w)->log.push_back("-" + span(s));
}

int collect(const MemoryRegionSlice *s, void *opaque)
{
    ((std::vector<std::string> *)opaque)->push_back(span(s));
    return 0;
}

class RamDiscard : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        memory_region_init_ram_flags_nomigrate(&ram_, nullptr, "ram", 10 * kPage, 0, &error_abort);
    }
    void TearDown() override
    {
        for (TestSource *s : sources_) {
            // Deleted before the reference is dropped, as `s` may be gone afterwards.
            delete s->populated;
            object_unref(OBJECT(s));
        }
        object_unref(OBJECT(&ram_));
        bql_unlock();
        drain_call_rcu();
    }
    TestSource *source(uint64_t granularity, std::vector<bool> populated)
    {
        auto *s = (TestSource *)object_new(TYPE_TEST_DISCARD_SOURCE);
        s->granularity = granularity;
        s->populated = new std::vector<bool>(populated);
        sources_.push_back(s);
        return s;
    }
    MemoryRegionSlice whole()
    {
        MemoryRegionSlice s{};
        s.mr = &ram_;
        s.size = 10 * kPage;
        s.offset_within_address_space = 0x100000;
        return s;
    }
    // Needs a source on the region first, because that is what creates ram_.rdm.
    void watch(Rec *r)
    {
        r->w.notify_populate = rec_populate;
        r->w.notify_discard = rec_discard;
        MemoryRegionSlice s = whole();
        ram_discard_manager_register_listener(ram_.rdm, &r->w, &s);
    }
    MemoryRegion ram_;
    std::vector<TestSource *> sources_;
};

TEST_F(RamDiscard, ReplaysWithoutSourcesAndByRuns)
{
    RamDiscardTracker *rdm = ram_discard_manager_new(&ram_);
    MemoryRegionSlice s = whole();
    std::vector<std::string> runs;
    EXPECT_EQ(ram_discard_manager_replay_populated(rdm, &s, collect, &runs), 0);
    EXPECT_EQ(runs, std::vector<std::string>{"0-9"});
    runs.clear();
    EXPECT_EQ(ram_discard_manager_replay_discarded(rdm, &s, collect, &runs), 0);
    EXPECT_TRUE(runs.empty());
    // The region does not know this manager, so the test drops it directly. Its lists are empty,
    // as instance_finalize requires.
    object_unref(OBJECT(rdm));

    std::vector<bool> p(10, true);
    p[3] = p[4] = p[5] = false;
    TestSource *a = source(kPage, p);
    ASSERT_EQ(memory_region_add_ram_discard_source(&ram_, OBJECT(a)), 0);
    EXPECT_EQ(memory_region_add_ram_discard_source(&ram_, OBJECT(a)), -EBUSY);
    EXPECT_EQ(ram_discard_manager_replay_populated(ram_.rdm, &s, collect, &runs), 0);
    std::vector<std::string> want = {"0-2", "6-9"};
    EXPECT_EQ(runs, want);
    runs.clear();
    EXPECT_EQ(ram_discard_manager_replay_discarded(ram_.rdm, &s, collect, &runs), 0);
    EXPECT_EQ(runs, std::vector<std::string>{"3-5"});
    memory_region_del_ram_discard_source(&ram_, OBJECT(a));
    EXPECT_EQ(ram_.rdm, nullptr);
}

TEST_F(RamDiscard, SeveralSourcesAllMustSayPopulated)
{
    // Coarse granule 2 takes out pages 4 and 5, and the fine source takes out page 1, which leaves
    // 0, 2 to 3 and 6 to 9.
    TestSource *coarse = source(2 * kPage, {true, true, false, true, true});
    TestSource *fine = source(kPage, {true, false, true, true, true, true, true, true, true, true});
    ASSERT_EQ(memory_region_add_ram_discard_source(&ram_, OBJECT(coarse)), 0);
    ASSERT_EQ(memory_region_add_ram_discard_source(&ram_, OBJECT(fine)), 0);
    EXPECT_EQ(ram_discard_manager_get_min_granularity(ram_.rdm, &ram_), kPage);
    MemoryRegionSlice s = whole();
    std::vector<std::string> runs;
    ram_discard_manager_replay_populated(ram_.rdm, &s, collect, &runs);
    std::vector<std::string> want = {"0-0", "2-3", "6-9"};
    EXPECT_EQ(runs, want);
    memory_region_del_ram_discard_source(&ram_, OBJECT(fine));
    memory_region_del_ram_discard_source(&ram_, OBJECT(coarse));
    // The removals above released the manager, so this add creates a new one.
    EXPECT_EQ(memory_region_add_ram_discard_source(&ram_, OBJECT(fine)), 0);
    RamDiscardTracker *rdm = ram_.rdm;
    // Going to the manager directly leaves it attached with no sources, so the second removal can
    // be tried on it. Removal through the region would have released it.
    ram_discard_manager_del_source(rdm, OBJECT(fine));
    EXPECT_EQ(ram_discard_manager_del_source(rdm, OBJECT(fine)), -ENOENT);
    memory_region_add_ram_discard_source(&ram_, OBJECT(fine));
    memory_region_del_ram_discard_source(&ram_, OBJECT(fine));
}

TEST_F(RamDiscard, ListenersFollowSourcesAndRollBackRefusals)
{
    std::vector<bool> p(10, true);
    p[3] = p[4] = p[5] = false;
    TestSource *a = source(kPage, p);
    TestSource *b = source(kPage, std::vector<bool>(10, true));
    ASSERT_EQ(memory_region_add_ram_discard_source(&ram_, OBJECT(a)), 0);
    ASSERT_EQ(memory_region_add_ram_discard_source(&ram_, OBJECT(b)), 0);
    Rec first, second;
    watch(&first);
    // Registered last, so it is at the head of the list and is told first.
    watch(&second);
    std::vector<std::string> replay = {"+0-2", "+6-9"};
    EXPECT_EQ(first.log, replay);
    EXPECT_EQ(second.log, replay);
    first.log.clear();
    second.log.clear();

    // Removing a finds "first" refusing: both listeners end as they were
    // and the source stays.
    first.refuse = true;
    EXPECT_EQ(ram_discard_manager_del_source(ram_.rdm, OBJECT(a)), -ENOMEM);
    // "second" accepts pages 3 to 5 and has to give them back once "first" refuses. "first" gets
    // the same discard, because the roll-back includes the listener that failed.
    std::vector<std::string> rolled = {"+3-5", "-3-5"};
    EXPECT_EQ(second.log, rolled);
    EXPECT_EQ(first.log, rolled);
    MemoryRegionSlice s = whole();
    EXPECT_FALSE(ram_discard_manager_is_populated(ram_.rdm, &s));
    first.refuse = false;
    first.log.clear();
    second.log.clear();

    // A populate notification reaches the listeners only where the other
    // sources agree.
    (*b->populated)[9] = false;
    (*a->populated)[3] = true;
    EXPECT_EQ(ram_discard_manager_notify_populate(ram_.rdm, OBJECT(a), 3 * kPage, kPage), 0);
    EXPECT_EQ(first.log, std::vector<std::string>{"+3-3"});
    ram_discard_manager_notify_discard_all(ram_.rdm, OBJECT(b));
    // The whole slice is sent without a replay, including pages 4 and 5, which `a` still holds
    // discarded.
    EXPECT_EQ(first.log.back(), "-0-9");

    first.log.clear();
    // Listeners leave before the sources; otherwise removing `a` would announce pages to them, and
    // the manager would outlive the last source.
    ram_discard_manager_unregister_listener(ram_.rdm, &first.w);
    ram_discard_manager_unregister_listener(ram_.rdm, &second.w);
    EXPECT_EQ(first.log, std::vector<std::string>{"-0-9"});
    memory_region_del_ram_discard_source(&ram_, OBJECT(a));
    memory_region_del_ram_discard_source(&ram_, OBJECT(b));
    EXPECT_EQ(ram_.rdm, nullptr);
}

TEST_F(RamDiscard, RamBlockAttributesTrackPagesAsASource)
{
    RamBlockAttributes *attr = ram_block_attributes_create(ram_.ram_block);
    ASSERT_NE(attr, nullptr);
    MemoryRegionSlice s = whole();
    // A new bitmap is all zero, so no page is populated and the registration replay below reports
    // nothing.
    EXPECT_FALSE(ram_discard_manager_is_populated(ram_.rdm, &s));
    Rec r;
    watch(&r);
    EXPECT_TRUE(r.log.empty());

    // All three pages change together and arrive as one run. The repeated call finds them
    // populated and sends nothing.
    EXPECT_EQ(ram_block_attributes_state_change(attr, 2 * kPage, 3 * kPage, false), 0);
    EXPECT_EQ(r.log, std::vector<std::string>{"+2-4"});
    EXPECT_EQ(ram_block_attributes_state_change(attr, 2 * kPage, 3 * kPage, false), 0);
    EXPECT_EQ(r.log.size(), 1u);
    // Discarding a partly populated range: one notification per page.
    r.log.clear();
    // Pages 0 and 1 were still discarded, so only 2 and 3 are announced. Page 4 lies outside the
    // range.
    EXPECT_EQ(ram_block_attributes_state_change(attr, 0, 4 * kPage, true), 0);
    std::vector<std::string> pages = {"-2-2", "-3-3"};
    EXPECT_EQ(r.log, pages);

    // In turn: an offset off the page boundary, an empty range, an end at page 12 of ten, and a
    // size that is not a multiple of a page.
    struct Bad {
        uint64_t offset, size;
    } bad[] = {{1, kPage}, {0, 0}, {8 * kPage, 4 * kPage}, {0, 3}};
    for (const Bad &b : bad) {
        EXPECT_EQ(ram_block_attributes_state_change(attr, b.offset, b.size, false), -EINVAL);
    }
    // The listener goes first, since the manager is released only once both of its lists are
    // empty.
    ram_discard_manager_unregister_listener(ram_.rdm, &r.w);
    ram_block_attributes_destroy(attr);
    EXPECT_EQ(ram_.rdm, nullptr);
}

}  // namespace

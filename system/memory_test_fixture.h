// Test fixture shared by the memory tests: regions and address spaces made
// under the big lock, released innermost first once the test is done.
#ifndef SYSTEM_MEMORY_TEST_FIXTURE_H
#define SYSTEM_MEMORY_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <vector>

#include "system/memory.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"
#include "yom/object.h"

class MemoryRegionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
    }
    void TearDown() override
    {
        for (GuestAddressSpace *as : spaces_) {
            address_space_remove_listeners(as);
            address_space_destroy(as);
        }
        for (MemoryRegion *mr : regions_) {
            destroy(mr);
        }
        bql_unlock();
        drain_call_rcu();
        for (GuestAddressSpace *as : spaces_) {
            delete as;
        }
        for (MemoryRegion *mr : regions_) {
            delete mr;
        }
    }

    MemoryRegion *region()
    {
        regions_.insert(regions_.begin(), new MemoryRegion());
        return regions_.front();
    }
    MemoryRegion *container(const char *name, uint64_t size)
    {
        MemoryRegion *mr = region();
        memory_region_init(mr, nullptr, name, size);
        return mr;
    }
    MemoryRegion *ram(const char *name, uint64_t size)
    {
        MemoryRegion *mr = region();
        EXPECT_TRUE(memory_region_init_ram(mr, nullptr, name, size, &error_abort));
        return mr;
    }
    GuestAddressSpace *space(MemoryRegion *root, const char *name)
    {
        auto *as = new GuestAddressSpace();
        address_space_init(as, root, name);
        spaces_.push_back(as);
        return as;
    }

    // Regions are finalized before spaces' storage is freed, innermost
    // (most recently created) first.
    std::vector<MemoryRegion *> regions_;
    std::vector<GuestAddressSpace *> spaces_;

    // What an owner does when it lets go of a region.
    static void destroy(MemoryRegion *mr)
    {
        if (!OBJECT(mr)->klass) {
            return;  // never initialised
        }
        if (OBJECT(mr)->parent) {
            object_unparent(OBJECT(mr));
        } else {
            object_unref(OBJECT(mr));
        }
    }
};

#endif

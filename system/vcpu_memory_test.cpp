// vCPU address spaces and debugger access to guest virtual memory.

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "hw/core/cpu.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "system/vcpu-memory.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"

namespace {

// Builds a minimal CPU type with a fixed debug translation and uses it to test vCPU address spaces
// against real memory regions. The first test writes and reads guest virtual memory through that
// translation and compares it with the RAM's host bytes; the second counts calls of the map-change
// hook. Both tests hold the big lock while they change memory, tear down the CPU's spaces before
// dropping the regions, and drain the RCU callbacks after unlocking.
#define TYPE_TEST_MEM_CPU "test-mem-cpu"

bool test_cpu_has_work(CPUState *)
{
    return false;
}

// Virtual pages below 64 KiB map 1 MiB higher; everything else is unmapped.
hwaddr test_cpu_phys_page_debug(CPUState *, vaddr addr)
{
    // Address 0x0ffc gives page 0x100000 and 0x1000 gives 0x101000; 0x10000 is the first address
    // that yields the all-ones value.
    return addr < 0x10000 ? (addr & ~0xfffull) + 0x100000 : (hwaddr)-1;
}

// The value-initialised record leaves the hooks that are not set here null.
const SysemuCPUOps test_cpu_sysemu_ops = [] {
    SysemuCPUOps ops{};
    ops.has_work = test_cpu_has_work;
    ops.phys_page_debug = test_cpu_phys_page_debug;
    return ops;
}();

void test_cpu_class_init(ObjectClass *klass, void *)
{
    CPUClass *cc = (CPUClass *)klass;
    cc->sysemu_ops = &test_cpu_sysemu_ops;
    // The highest index is 1, so the CPU has two slots, 0 and 1, as both tests use them.
    cc->max_as = 1;
}

const TypeDescriptor test_cpu_type = {
    .name = TYPE_TEST_MEM_CPU,
    .parent = TYPE_CPU,
    .instance_size = sizeof(CPUState),
    .instance_align = 0,
    .instance_init = nullptr,
    .instance_post_init = nullptr,
    .instance_finalize = nullptr,
    .abstract = false,
    .class_size = sizeof(CPUClass),
    .class_init = test_cpu_class_init,
    .class_base_init = nullptr,
    .class_data = nullptr,
    .interfaces = nullptr,
};

void register_test_cpu(void)
{
    type_register_static(&test_cpu_type);
}
type_init(register_test_cpu)

TEST(VcpuMemory, AddressSpacesAndDebugAccess)
{
    module_call_init(MODULE_INIT_YOM);
    bql_lock();
    MemoryRegion root, ram, smm;
    memory_region_init(&root, nullptr, "cpu-root", UINT64_MAX);
    memory_region_init_ram(&ram, nullptr, "cpu-ram", 0x10000, &error_abort);
    memory_region_init(&smm, nullptr, "cpu-smm", UINT64_MAX);
    // This is the offset the test translation adds, so virtual address 0 lands on the first byte
    // of the RAM.
    memory_region_add_subregion(&root, 0x100000, &ram);
    auto *host = (uint8_t *)memory_region_get_ram_ptr(&ram);

    auto *cpu = (CPUState *)object_new(TYPE_TEST_MEM_CPU);
    // The index becomes the suffix of the space names checked below.
    cpu->cpu_index = 3;
    cpu_address_space_init(cpu, 0, "cpu-memory", &root);
    cpu_address_space_init(cpu, 1, "cpu-smm", &smm);
    ASSERT_NE(cpu->as, nullptr);
    EXPECT_STREQ(cpu->as->name, "cpu-memory-3");
    EXPECT_EQ(cpu_get_address_space(cpu, 0), cpu->as);
    EXPECT_STREQ(cpu_get_address_space(cpu, 1)->name, "cpu-smm-3");

    // A range crossing a page boundary is done in two translated pieces.
    EXPECT_EQ(cpu_memory_rw_debug(cpu, 0x0ffc, (void *)"abcdefgh", 8, true), 0);
    // Virtual 0x0ffc is physical 0x100ffc, which is offset 0xffc in the RAM. Four bytes go to the
    // first page and four to the next.
    EXPECT_EQ(memcmp(host + 0xffc, "abcdefgh", 8), 0);
    // The ninth byte stays zero and ends the string for the comparison after eight bytes are read.
    char back[9] = {};
    EXPECT_EQ(cpu_memory_rw_debug(cpu, 0x0ffc, back, 8, false), 0);
    EXPECT_STREQ(back, "abcdefgh");
    EXPECT_EQ(cpu_memory_rw_debug(cpu, 0x20000, back, 4, false), -1);
    // Two bytes fit below 0x10000; the next page has no translation, so the whole call reports
    // failure although the first piece was read.
    EXPECT_EQ(cpu_memory_rw_debug(cpu, 0xfffe, back, 4, false), -1);
    // With length zero the loop body does not run, so nothing is translated.
    EXPECT_EQ(cpu_memory_rw_debug(cpu, 0, back, 0, false), 0);

    // Debug writes reach ROM.
    memory_region_set_readonly(&ram, true);
    EXPECT_EQ(cpu_memory_rw_debug(cpu, 0x10, (void *)"R", 1, true), 0);
    EXPECT_EQ(host[0x10], 'R');

    cpu_destroy_address_spaces(cpu);
    EXPECT_EQ(cpu->as, nullptr);
    EXPECT_EQ(cpu->cpu_ases, nullptr);
    object_unref(OBJECT(cpu));
    // The teardown runs at every vCPU's unrealize once a vCPU made address
    // spaces: a vCPU that made none goes without harm.
    auto *bare = (CPUState *)object_new(TYPE_TEST_MEM_CPU);
    EXPECT_EQ(cpu_hooks.destroy_address_spaces, cpu_destroy_address_spaces);
    cpu_destroy_address_spaces(bare);
    EXPECT_EQ(bare->as, nullptr);
    object_unref(OBJECT(bare));
    memory_region_del_subregion(&root, &ram);
    object_unref(OBJECT(&ram));
    object_unref(OBJECT(&smm));
    object_unref(OBJECT(&root));
    bql_unlock();
    // Callbacks queued by the teardown run here, while the regions on this stack frame still
    // exist.
    drain_call_rcu();
}

int map_changes;

// The vCPU hears of a map change only when one of its own spaces got a new
// view: a change elsewhere, or a transaction that changed nothing, leaves
// its translations alone.
TEST(VcpuMemory, OnlyChangesOfItsOwnSpacesReachTheVcpu)
{
    module_call_init(MODULE_INIT_YOM);
    bql_lock();
    auto *saved = cpu_address_space_map_changed;
    // The hook must be set before the spaces are created: cpu_address_space_init registers its
    // listener only when the hook is non-null. The lambda captures nothing, so it converts to a
    // plain function pointer, and the count needs a global.
    cpu_address_space_map_changed = [](CPUState *) { map_changes++; };
    MemoryRegion root, ram, smm, smram, other, other_ram;
    memory_region_init(&root, nullptr, "cpu-root", UINT64_MAX);
    memory_region_init_ram(&ram, nullptr, "cpu-ram", 0x10000, &error_abort);
    memory_region_init(&smm, nullptr, "cpu-smm", UINT64_MAX);
    memory_region_init_ram(&smram, nullptr, "cpu-smram", 0x1000, &error_abort);
    memory_region_init(&other, nullptr, "other-root", UINT64_MAX);
    memory_region_init_ram(&other_ram, nullptr, "other-ram", 0x1000, &error_abort);
    memory_region_add_subregion(&root, 0x100000, &ram);
    memory_region_add_subregion(&smm, 0x30000, &smram);
    memory_region_add_subregion(&other, 0, &other_ram);
    auto *cpu = (CPUState *)object_new(TYPE_TEST_MEM_CPU);
    cpu_address_space_init(cpu, 0, "cpu-memory", &root);
    cpu_address_space_init(cpu, 1, "cpu-smm", &smm);
    // This space belongs to no vCPU, yet its commits reach the vCPU's listener too, which is what
    // the first step relies on.
    GuestAddressSpace elsewhere;
    address_space_init(&elsewhere, &other, "elsewhere");
    // A commit that changes its memory space tells the vCPU.
    map_changes = 0;
    memory_region_set_address(&ram, 0x200000);
    EXPECT_EQ(map_changes, 1);

    struct Step {
        const char *what;
        void (*change)(MemoryRegion *ram, MemoryRegion *smram, MemoryRegion *other_ram);
        int heard;
    };
    const Step steps[] = {
        {"a space the vCPU does not use",
         [](MemoryRegion *, MemoryRegion *, MemoryRegion *o) { memory_region_set_address(o, 0x1000); },
         0},
        {"a transaction that changes nothing",
         [](MemoryRegion *r, MemoryRegion *, MemoryRegion *) {
             // Both switches fall into one transaction, so the commit sees the region enabled as
             // before. Without the transaction each switch would commit a view of its own.
             memory_region_transaction_begin();
             memory_region_set_enabled(r, false);
             memory_region_set_enabled(r, true);
             memory_region_transaction_commit();
         },
         0},
        {"its SMM space",
         [](MemoryRegion *, MemoryRegion *s, MemoryRegion *) { memory_region_set_enabled(s, false); },
         1},
        {"its memory space",
         [](MemoryRegion *r, MemoryRegion *, MemoryRegion *) { memory_region_set_readonly(r, true); },
         1},
    };
    for (const Step &step : steps) {
        // The counter restarts for each step, but the memory layout carries over from step to
        // step.
        map_changes = 0;
        step.change(&ram, &smram, &other_ram);
        EXPECT_EQ(map_changes, step.heard) << step.what;
    }

    address_space_destroy(&elsewhere);
    cpu_destroy_address_spaces(cpu);
    object_unref(OBJECT(cpu));
    memory_region_del_subregion(&root, &ram);
    memory_region_del_subregion(&smm, &smram);
    memory_region_del_subregion(&other, &other_ram);
    for (MemoryRegion *mr : {&ram, &smram, &other_ram, &root, &smm, &other}) {
        object_unref(OBJECT(mr));
    }
    // Restored last, so that another test in this process does not inherit the counting hook.
    cpu_address_space_map_changed = saved;
    bql_unlock();
    drain_call_rcu();
}

}  // namespace

// The SMM address space a vCPU gets under translation: system memory, with
// the machine's SMRAM covering it once the machine is complete.
#include <gtest/gtest.h>

#include <string.h>

#include "hw/core/cpu.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "system/vcpu-memory.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/notify.h"
#include "yom/object.h"

namespace {

// Checks that a vCPU realized for translation gets two address spaces and that, with no SMRAM set
// up by the test, the second reads and writes the same system memory as the first. A minimal CPU
// type is registered through type_init, then created and realized by the test, which afterwards
// uses only its address spaces.
#define TYPE_TEST_SMM_CPU "test-smm-cpu"

bool test_cpu_has_work(CPUState *)
{
    return false;
}

// The class keeps a pointer to this table, so it needs static lifetime; value initialization
// leaves the other hooks null.
const SysemuCPUOps test_cpu_sysemu_ops = [] {
    SysemuCPUOps ops{};
    ops.has_work = test_cpu_has_work;
    return ops;
}();

// A class that leaves max_as at 0: realize gives it the SMM space.
void test_cpu_class_init(ObjectClass *klass, void *)
{
    ((CPUClass *)klass)->sysemu_ops = &test_cpu_sysemu_ops;
}

const TypeDescriptor test_cpu_type = {
    .name = TYPE_TEST_SMM_CPU,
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

uint32_t read32(GuestAddressSpace *as, hwaddr addr)
{
    return address_space_ldl_le(as, addr, MemAccessAttrs{0}, nullptr);
}

TEST(SmmView, SmmSpaceShowsSystemMemory)
{
    // Runs the type_init registrations, which object_new needs to find the test type.
    module_call_init(MODULE_INIT_YOM);
    bql_lock();
    // Another test in the same program may have created the system memory already.
    if (!get_system_memory()) {
        machine_memory_init();
    }
    MemoryRegion *ram = new MemoryRegion();
    memory_region_init_ram(ram, nullptr, "smm-test-ram", 0x100000, &error_abort);
    memory_region_add_subregion(get_system_memory(), 0xa0000000, ram);
    auto *host = (uint8_t *)memory_region_get_ram_ptr(ram);
    memset(host, 0, 0x100000);
    host[0x10] = 0x5a;

    auto *cpu = (CPUState *)object_new(TYPE_TEST_SMM_CPU);
    ASSERT_TRUE(tcg_cpu_realizefn(cpu, &error_abort));
    GuestAddressSpace *normal = cpu_get_address_space(cpu, 0);
    GuestAddressSpace *smm = cpu_get_address_space(cpu, 1);
    ASSERT_NE(smm, nullptr);
    // The RAM was zeroed and only byte 0x10 set, so the little-endian word is 0x0000005a.
    EXPECT_EQ(read32(normal, 0xa0000010), 0x5au);
    EXPECT_EQ(read32(smm, 0xa0000010), 0x5au);
    // A write through the SMM view lands in system memory.
    address_space_stl_le(smm, 0xa0000020, 0x12345678, MemAccessAttrs{0}, nullptr);
    EXPECT_EQ(read32(normal, 0xa0000020), 0x12345678u);

    bql_unlock();
}

}  // namespace

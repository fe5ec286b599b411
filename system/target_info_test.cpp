// The target description class and the small option helpers.
#include "system/target-info.h"

#include <gtest/gtest.h>

#include "util/module.h"
#include "yom/object.h"

namespace {

// Registers the YOM types, selects the target description and checks its fields and the abstract
// base class, then checks the mapping of memory-lock modes. The first test must register types
// before selecting, because the selection walks the registered classes.
TEST(TargetInfo, OneX86_64DescriptionIsSelected)
{
    module_call_init(MODULE_INIT_YOM);
    target_info_yom_set_target();
    const TargetInfo *ti = target_info();
    EXPECT_STREQ(ti->target_name, "x86_64");
    EXPECT_EQ(ti->target_arch, SYS_EMU_TARGET_X86_64);
    EXPECT_EQ(ti->long_bits, 64u);
    EXPECT_STREQ(ti->cpu_type, "x86_64-cpu");
    EXPECT_STREQ(ti->machine_typename, "machine");
    EXPECT_EQ(ti->endianness, ENDIAN_MODE_LITTLE);
    EXPECT_FALSE(ti->page_bits_vary);
    // Twelve page bits mean 4096-byte pages, which also passes the helper's lower limit of nine.
    EXPECT_EQ(migration_legacy_page_bits(), 12);
    ObjectClass *base = object_class_by_name(TYPE_TARGET_INFO);
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(object_class_is_abstract(base));
}

TEST(TargetInfo, MemoryLockModes)
{
    EXPECT_FALSE(should_mlock(0));
    EXPECT_TRUE(should_mlock(1));
    EXPECT_TRUE(should_mlock(2));
    EXPECT_FALSE(is_mlock_on_fault(1));
    EXPECT_TRUE(is_mlock_on_fault(2));
}

}  // namespace

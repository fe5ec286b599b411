// The debugger's view of an x86 vCPU: the side-effect-free page walk in
// each paging mode, register access by GDB number, and segment loads.
#include "target/i386/gdbstub.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <string.h>

#include <string>

#include "hw/core/cpu.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "target/i386/x86-cpu.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

constexpr uint64_t R = 0x40000000, kRamSize = 16 << 20;

struct X86Gdb : testing::Test {
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        if (!bql_locked()) {
            bql_lock();
            locked_here = true;
        }
        obj = object_new(object_class_get_name(x86_cpu_class_by_name("max")));
        cpu = X86_CPU(obj);
        cs = CPU(obj);
        env = &cpu->env;
        env->a20_mask = ~0ull;
        if (!get_system_memory()) machine_memory_init();
        ram = new MemoryRegion();
        static int n;
        std::string name = "gdb-x86-ram-" + std::to_string(n++);
        ASSERT_TRUE(memory_region_init_ram(ram, nullptr, name.c_str(), kRamSize, &error_abort));
        memory_region_add_subregion(get_system_memory(), R, ram);
    }
    void TearDown() override
    {
        memory_region_del_subregion(get_system_memory(), ram);
        object_unparent(OBJECT(ram));
        object_unref(obj);
        if (locked_here) bql_unlock();
    }
    void put(uint64_t addr, uint64_t v, int size = 8)
    {
        address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, size);
    }
    void long_mode()
    {
        env->cr[0] = 0x80000011;
        env->cr[4] = 0x20;
        env->efer = 0x500;
        env->hflags |= HF_LMA_MASK | HF_CS64_MASK | HF_PE_MASK;
    }
    std::string reg(int n)
    {
        GByteArray *b = g_byte_array_new();
        int len = x86_cpu_gdb_read_register(cs, b, n);
        std::string s((const char *)b->data, b->len);
        g_byte_array_unref(b);
        EXPECT_EQ((size_t)len, s.size());
        return s;
    }
    uint64_t reg_value(int n)
    {
        std::string s = reg(n);
        uint64_t v = 0;
        memcpy(&v, s.data(), std::min<size_t>(8, s.size()));
        return v;
    }
    int set_reg(int n, uint64_t v, int size = 8)
    {
        uint8_t b[16] = {};
        memcpy(b, &v, 8);
        (void)size;
        return x86_cpu_gdb_write_register(cs, b, n);
    }
    Object *obj;
    X86Vcpu *cpu;
    CPUState *cs;
    X86CpuArchState *env;
    MemoryRegion *ram;
    bool locked_here = false;
};

struct WalkCase {
    const char *name;
    uint64_t vaddr;
    bool ok;
    uint64_t phys;
    int lg;
};

TEST_F(X86Gdb, FourLevelWalk)
{
    long_mode();
    env->cr[3] = R;
    put(R + 1 * 8, (R + 0x1000) | 3);                 // PML4[1]
    put(R + 0x1000 + 2 * 8, (R + 0x2000) | 3);        // PDPT[2]
    put(R + 0x1000 + 3 * 8, 0x80000000ull | 0x83);    // PDPT[3]: 1 GiB page
    put(R + 0x2000 + 3 * 8, (R + 0x3000) | 3);        // PD[3]
    put(R + 0x2000 + 5 * 8, 0x40600000ull | 0x83);    // PD[5]: 2 MiB page
    put(R + 0x3000 + 4 * 8, 0x8000000040500000ull | 3);  // PT[4], no-execute set
    const uint64_t base = (1ull << 39) + (2ull << 30);
    const WalkCase cases[] = {
        {"4 KiB page", base + (3 << 21) + (4 << 12) + 0x123, true, 0x40500000, 12},
        {"2 MiB page", base + (5 << 21) + 0x12345, true, 0x40612000, 21},
        {"1 GiB page", (1ull << 39) + (3ull << 30) + 0x1234567, true, 0x81234000, 30},
        {"table entry not present", base + (6 << 21), false, 0, 0},
        {"PML4 entry not present", 2ull << 39, false, 0, 0},
        {"not canonical", 0x0000800000000000ull, false, 0, 0},
        {"upper half, not present", 0xffff800000000000ull, false, 0, 0},
    };
    for (const WalkCase &c : cases) {
        CPUTranslateResult r{};
        EXPECT_EQ(x86_cpu_translate_for_debug(cs, c.vaddr, &r), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(r.physical, c.phys) << c.name;
            EXPECT_EQ(r.lg_page_size, c.lg) << c.name;
            EXPECT_EQ(r.attrs, MEMATTR_DEBUG) << c.name;
        }
    }
}

TEST_F(X86Gdb, LegacyAndPaeWalks)
{
    // Two-level paging, with a 4 MiB page whose physical bits 32-39 come
    // from the directory entry.
    env->cr[0] = 0x80000011;
    env->cr[4] = 0x10;  // PSE
    env->cr[3] = R + 0x4000;
    put(R + 0x4000 + 1 * 4, (R + 0x5000) | 3, 4);
    put(R + 0x4000 + 3 * 4, 0x00c00000u | 0x83 | (0x12u << 13), 4);
    put(R + 0x5000 + 2 * 4, 0x40700000u | 3, 4);
    CPUTranslateResult r{};
    ASSERT_TRUE(x86_cpu_translate_for_debug(cs, (1u << 22) + (2u << 12) + 0x10, &r));
    EXPECT_EQ(r.physical, 0x40700000u);
    EXPECT_EQ(r.lg_page_size, 12);
    ASSERT_TRUE(x86_cpu_translate_for_debug(cs, (3u << 22) + 0x1234, &r));
    EXPECT_EQ(r.physical, 0x1200c01000ull);
    EXPECT_EQ(r.lg_page_size, 22);
    EXPECT_FALSE(x86_cpu_translate_for_debug(cs, 5u << 22, &r));

    // PAE without long mode: the PDPT entry sits at CR3 & ~0x1f.
    env->cr[4] = 0x20;
    env->cr[3] = R + 0x6000 + 0x18;  // low bits ignored
    put(R + 0x6000 + 1 * 8, (R + 0x7000) | 1);
    put(R + 0x7000 + 2 * 8, (R + 0x8000) | 3);
    put(R + 0x8000 + 7 * 8, 0x40900000ull | 3);
    ASSERT_TRUE(x86_cpu_translate_for_debug(cs, (1u << 30) + (2u << 21) + (7u << 12) + 8, &r));
    EXPECT_EQ(r.physical, 0x40900000u);
    EXPECT_FALSE(x86_cpu_translate_for_debug(cs, 2u << 30, &r));
}

TEST_F(X86Gdb, PagingOffAppliesTheA20Mask)
{
    CPUTranslateResult r{};
    env->cr[0] = 0x10;
    env->a20_mask = ~(1ull << 20);
    ASSERT_TRUE(x86_cpu_translate_for_debug(cs, 0x123456, &r));
    EXPECT_EQ(r.physical, 0x23000u);
    EXPECT_EQ(r.lg_page_size, 12);
    // In SMM the A20 line does not apply.
    env->hflags |= HF_SMM_MASK;
    ASSERT_TRUE(x86_cpu_translate_for_debug(cs, 0x123456, &r));
    EXPECT_EQ(r.physical, 0x123000u);
}

TEST_F(X86Gdb, RegistersOutsideSixtyFourBitCode)
{
    env->hflags |= HF_PE_MASK | HF_CS32_MASK;
    env->cr[0] = 0x11;
    env->regs[R_EAX] = 0x100000002ull;
    env->regs[8] = 0x55;
    env->eip = 0x1234567890ull;
    EXPECT_EQ(reg_value(0), 2u);
    EXPECT_EQ(reg(8), std::string(8, '\0'));
    EXPECT_EQ(reg_value(16), 0x34567890u);
    EXPECT_EQ(set_reg(8, 0x77), 8);
    EXPECT_EQ(env->regs[8], 0x55u);
    EXPECT_EQ(set_reg(0, 0xffffffff00000009ull), 8);
    EXPECT_EQ(env->regs[R_EAX], 9u);
    // Control registers take four bytes outside 64-bit code.
    EXPECT_EQ(set_reg(32, 0x100), 4);
    EXPECT_EQ(env->efer, 0x100u);
}

TEST_F(X86Gdb, ControlRegistersGoThroughTheModeChanges)
{
    long_mode();
    // EFER through the mode logic: LMA follows bit 10.
    EXPECT_EQ(set_reg(32, 0x100), 8);
    EXPECT_EQ(env->efer, 0x100u);
    EXPECT_FALSE(env->hflags & HF_LMA_MASK);
    // Entering paging with LME but without PAE is ignored as a whole.
    env->cr[0] = 0x11;
    env->cr[4] = 0;
    EXPECT_EQ(set_reg(27, 0x80000011), 8);
    EXPECT_EQ(reg_value(27), 0x11u);
    // ET always reads back set.
    EXPECT_EQ(set_reg(27, 0x1), 8);
    EXPECT_EQ(reg_value(27), 0x11u);
    EXPECT_EQ(set_reg(29, 0x5000), 8);
    EXPECT_EQ(env->cr[3], 0x5000u);
    EXPECT_EQ(set_reg(31, 0x1ab), 8);
    EXPECT_EQ(reg_value(31), 0xabu);
}

TEST_F(X86Gdb, X87StackRegistersFollowTheTop)
{
    env->fp_top = 5;
    uint8_t v[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0x3f};
    EXPECT_EQ(x86_cpu_gdb_write_register(cs, v, 34), 10);
    EXPECT_EQ(memcmp(&env->fpregs[6].low, v, 8), 0);
    EXPECT_EQ(env->fpregs[6].high, 0x3fffu);
    EXPECT_EQ(reg(34), std::string((const char *)v, 10));
    env->fpus = 0x3800 | 0x41;
    EXPECT_EQ(reg_value(42) & 0xffffffffu, 0x41u | (5u << 11));
    EXPECT_EQ(reg_value(44) & 0xffffffffu, 0u);
    EXPECT_EQ(reg(66), "");
}

// A debugger's write of the x87 control word or MXCSR takes effect as the
// guest's own FLDCW or LDMXCSR would: rounding, flush modes and the sticky
// flags the next SSE operation merges into MXCSR.
TEST_F(X86Gdb, FloatingPointControlWritesReachTheSoftFloatStatus)
{
    env->sse_fp_status.exception_flags = float_exc_inexact | float_exc_invalid;
    EXPECT_EQ(set_reg(65, 0x7f80 | 0x6000), 4);  // round toward zero, DAZ off, FTZ off
    EXPECT_EQ(env->sse_fp_status.rounding_mode, float_rm_to_zero);
    EXPECT_EQ(env->sse_fp_status.exception_flags, 0);
    EXPECT_EQ(env->hflags & HF_MXCSR_HOST_MASK, 0u);
    EXPECT_EQ(set_reg(65, 0x1f80 | 0x8000 | 0x21), 4);  // FTZ, precision and invalid set
    EXPECT_EQ(env->sse_fp_status.rounding_mode, float_rm_nearest_even);
    EXPECT_TRUE(env->sse_fp_status.flush_outputs_to_zero);
    EXPECT_EQ(env->sse_fp_status.exception_flags, float_exc_inexact | float_exc_invalid);
    EXPECT_EQ(env->hflags & HF_MXCSR_HOST_MASK, 0u);
    EXPECT_EQ(set_reg(65, 0x1f80), 4);
    EXPECT_NE(env->hflags & HF_MXCSR_HOST_MASK, 0u);
    EXPECT_EQ(set_reg(41, 0x037f | 0x0c00, 4), 4);  // x87: round toward zero
    EXPECT_EQ(env->x87_fp_status.rounding_mode, float_rm_to_zero);
    EXPECT_EQ(set_reg(41, 0x037f & ~0x0300, 4), 4);  // x87: single precision
    EXPECT_EQ(env->x87_fp_status.rounding_mode, float_rm_nearest_even);
    EXPECT_EQ(env->x87_fp_status.x80_precision, floatx80_prec_24);
}

TEST_F(X86Gdb, SegmentLoads)
{
    // Real mode: base is selector times 16.
    env->cr[0] = 0x10;
    EXPECT_EQ(set_reg(21, 0x1234), 4);
    EXPECT_EQ(env->segs[R_ES].base, 0x12340u);
    EXPECT_EQ(env->segs[R_ES].limit, 0xffffu);
    EXPECT_EQ(env->segs[R_ES].flags, 0x9300u);

    // Protected mode: the descriptor comes from the GDT.
    env->cr[0] = 0x11;
    env->hflags |= HF_PE_MASK;
    env->gdt.base = R + 0x9000;
    env->gdt.limit = 0x17;
    put(R + 0x9000 + 0x08, 0x00cf9b000000ffffull);  // flat 32-bit code
    put(R + 0x9000 + 0x10, 0x00cf93000000ffffull);  // flat 32-bit data
    EXPECT_EQ(set_reg(20, 0x10), 4);
    EXPECT_EQ(env->segs[R_DS].selector, 0x10u);
    EXPECT_EQ(env->segs[R_DS].base, 0u);
    EXPECT_EQ(env->segs[R_DS].limit, 0xffffffffu);
    EXPECT_EQ(env->segs[R_DS].flags, 0x00cf9300u);
    EXPECT_EQ(set_reg(18, 0x08), 4);
    EXPECT_TRUE(env->hflags & HF_CS32_MASK);
    EXPECT_FALSE(env->hflags & HF_CS64_MASK);
    // A selector beyond the table limit changes nothing.
    EXPECT_EQ(set_reg(20, 0x18), 4);
    EXPECT_EQ(env->segs[R_DS].selector, 0x10u);
}

}  // namespace

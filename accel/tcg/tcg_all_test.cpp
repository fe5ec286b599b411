// The translating accelerator object: its options and machine start-up.
#include <glib.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "accel/tcg/accel_test_util.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/tcg-accel-ops-icount.h"
#include "accel/tcg/tcg-accel-ops.h"
#include "accel/tcg/tcg-all.h"
#include "hw/core/machine.h"
#include "system/runstate.h"
#include "tcg/tcg.h"
#include "util/error.h"
#include "util/icount.h"
#include "util/module.h"

namespace {

Object *new_tcg_accel()
{
    module_call_init(MODULE_INIT_YOM);
    return object_new(TYPE_TCG_ACCEL);
}

TEST(TcgAccel, IsFoundAsTcg)
{
    module_call_init(MODULE_INIT_YOM);
    AcceleratorClass *ac = accel_find("tcg");
    ASSERT_NE(ac, nullptr);
    EXPECT_STREQ(ac->name, "tcg");
    EXPECT_EQ(ac->allowed, &tcg_allowed);
    accel_init_interfaces(ac);
    AcceleratorVcpuOps *ops = accel_vcpu_ops();
    ASSERT_NE(ops, nullptr);
    EXPECT_NE(ops->create_vcpu_thread, nullptr);
    EXPECT_NE(ops->handle_interrupt, nullptr);
    EXPECT_NE(ops->kick_vcpu_thread, nullptr);
    EXPECT_NE(ops->cpu_reset_hold, nullptr);
    EXPECT_EQ(ops->cpu_post_load, tcg_vcpu_post_load);
    EXPECT_NE(ops->insert_breakpoint, nullptr);
    EXPECT_NE(ops->remove_all_breakpoints, nullptr);
}

TEST(TcgAccel, ThreadOption)
{
    Object *obj = new_tcg_accel();
    char *v = object_property_get_str(obj, "thread", &error_abort);
    EXPECT_STREQ(v, "single") << "auto reads as single before machine start";
    g_free(v);
    ASSERT_TRUE(object_property_set_str(obj, "thread", "multi", &error_abort));
    v = object_property_get_str(obj, "thread", &error_abort);
    EXPECT_STREQ(v, "multi");
    g_free(v);
    Error *err = nullptr;
    EXPECT_FALSE(object_property_set_str(obj, "thread", "triple", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Invalid 'thread' setting triple");
    error_free(err);
    v = object_property_get_str(obj, "thread", &error_abort);
    EXPECT_STREQ(v, "multi") << "unchanged after a refused value";
    g_free(v);
    ASSERT_TRUE(object_property_set_str(obj, "thread", "single", &error_abort));
    EXPECT_EQ(((TcgAcceleratorState *)obj)->thread_mode, 2u);
    // One thread per vCPU cannot count instructions.
    use_icount = 1;
    err = nullptr;
    EXPECT_FALSE(object_property_set_str(obj, "thread", "multi", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "No MTTCG when icount is enabled");
    error_free(err);
    use_icount = 0;
    EXPECT_EQ(((TcgAcceleratorState *)obj)->thread_mode, 2u);
    object_unref(obj);
}

TEST(TcgAccel, SizeAndBooleanOptions)
{
    Object *obj = new_tcg_accel();
    TcgAcceleratorState *s = (TcgAcceleratorState *)obj;
    EXPECT_FALSE(s->split_wx);
    ASSERT_TRUE(object_property_parse(obj, "tb-size", "64", &error_abort));
    EXPECT_EQ(s->tb_size, 64u);
    Error *err = nullptr;
    EXPECT_FALSE(object_property_parse(obj, "tb-size", "lots", &err));
    error_free(err);
    err = nullptr;
    EXPECT_FALSE(object_property_parse(obj, "tb-size", "4294967296", &err));
    error_free(err);
    EXPECT_EQ(s->tb_size, 64u);
    ASSERT_TRUE(object_property_parse(obj, "split-wx", "on", &error_abort));
    EXPECT_TRUE(s->split_wx);
    ASSERT_TRUE(object_property_parse(obj, "one-insn-per-tb", "on", &error_abort));
    EXPECT_TRUE(one_insn_per_tb);
    TcgVcpu v{};
    v.base_cflags = CF_CONCURRENT;
    EXPECT_EQ(curr_cflags(&v), CF_CONCURRENT | CF_NO_DIRECT_CHAIN | 1);
    ASSERT_TRUE(object_property_parse(obj, "one-insn-per-tb", "off", &error_abort));
    EXPECT_EQ(curr_cflags(&v), CF_CONCURRENT);
    object_unref(obj);
}

TEST(TcgAccel, StatisticsOfAnEmptyCacheAreZero)
{
    accel_test_start();
    tb_flush__exclusive_or_serial();
    Object *obj = new_tcg_accel();
    GString *buf = g_string_new("");
    tcg_get_stats((Accelerator *)obj, buf);
    std::string text = buf->str;
    g_string_free(buf, true);
    EXPECT_EQ(text.rfind("Accelerator settings:\none-insn-per-tb: off\n\nTranslation buffer state:\n", 0), 0u) << text;
    EXPECT_NE(text.find("TB count            0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TB avg target size  0 max=0 bytes\n"), std::string::npos);
    EXPECT_NE(text.find("TB avg host size    0 bytes (expansion ratio: 0.0)\n"), std::string::npos);
    EXPECT_NE(text.find("cross page TB count 0 (0%)\n"), std::string::npos);
    EXPECT_NE(text.find("direct jump count   0 (0%) (2 jumps=0 0%)\n"), std::string::npos);
    EXPECT_NE(text.find("\nStatistics:\nTB flush count      "), std::string::npos);
    // The empty table still has head buckets, none of them used.
    EXPECT_NE(text.find("TB hash buckets     0/"), std::string::npos) << text;
    EXPECT_NE(text.find(" (0.00% head buckets used)\n"), std::string::npos) << text;
    // No vCPU here: no TLB flushes.
    EXPECT_NE(text.find("TLB full flushes    0\nTLB partial flushes 0\nTLB elided flushes  0\n"),
              std::string::npos) << text;
    object_unref(obj);
}

// The instruction-counting lines close the text: none without counting,
// the clock difference with it, and the alignment's extremes only with
// the align option.
TEST(TcgAccel, StatisticsShowTheClockAlignmentWithInstructionCounting)
{
    accel_test_start();
    Object *obj = new_tcg_accel();
    auto stats = [obj]() {
        GString *buf = g_string_new("");
        tcg_get_stats((Accelerator *)obj, buf);
        std::string text = buf->str;
        g_string_free(buf, true);
        return text;
    };
    icount_reset_for_test();
    std::string text = stats();
    EXPECT_EQ(text.find("Host - Guest clock"), std::string::npos) << text;
    EXPECT_EQ(text.find("Max guest"), std::string::npos) << text;

    int64_t saved_delay = max_delay, saved_advance = max_advance;
    max_delay = -5999999;
    max_advance = 7000000;
    struct Case {
        bool align;
        const char *tail;
    } cases[] = {
        {false, " ms\nMax guest delay     NA\nMax guest advance   NA\n"},
        {true, " ms\nMax guest delay     5 ms\nMax guest advance   7 ms\n"},
    };
    for (const Case &c : cases) {
        use_icount = 1;
        icount_align_option = c.align;
        text = stats();
        size_t at = text.find("TLB elided flushes  0\nHost - Guest clock  ");
        ASSERT_NE(at, std::string::npos) << text;
        const char *num = text.c_str() + at + strlen("TLB elided flushes  0\nHost - Guest clock  ");
        char *end;
        strtoll(num, &end, 10);
        EXPECT_NE(end, num) << text;
        EXPECT_STREQ(end, c.tail) << "align " << c.align;
    }
    icount_reset_for_test();
    max_delay = saved_delay;
    max_advance = saved_advance;
    object_unref(obj);
}

TEST(TcgAccel, StatisticsShowTheBlockHashTable)
{
    accel_test_start();
    tb_flush__exclusive_or_serial();
    for (uint64_t k = 0; k < 3; k++) {
        TranslatedBlock *tb = test_translate([] {});
        tb->pc = 0x100000 + 0x1000 * k;
        tb->size = 4;
        tb->phys_page[0] = 0x1000 * k;
        tb->phys_page[1] = TB_PAGE_NONE;
        tcg_tb_insert(tb);
        tb_lock_page0(tb->phys_page[0]);
        ASSERT_EQ(tb_link_page(tb), tb);
    }
    Object *obj = new_tcg_accel();
    GString *buf = g_string_new("");
    tcg_get_stats((Accelerator *)obj, buf);
    std::string text = buf->str;
    g_string_free(buf, true);
    EXPECT_NE(text.find("TB count            3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TB hash buckets     "), std::string::npos) << text;
    EXPECT_NE(text.find("TB hash occupancy   "), std::string::npos) << text;
    // A head bucket holds several blocks: no chain is longer than one.
    EXPECT_NE(text.find("TB hash avg chain   1.000 buckets. Histogram: "), std::string::npos) << text;
    // The hash lines come before the counters.
    EXPECT_LT(text.find("TB hash buckets"), text.find("\nStatistics:\n"));
    object_unref(obj);
    tb_flush__exclusive_or_serial();
}

TEST(TcgAccel, JitInformationNeedsTheTranslatingAccelerator)
{
    module_call_init(MODULE_INIT_YOM);
    bool saved = tcg_allowed;
    tcg_allowed = false;
    Error *err = nullptr;
    EXPECT_EQ(tcg_query_jit_text(&err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "JIT information is only available with accel=tcg");
    error_free(err);
    tcg_allowed = saved;
}

// Machine start-up starts the code generator, which happens once per
// process: it runs in a fresh one.
TEST(TcgAccelDeathTest, InitMachineStartsTheCodeGenerator)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Object *obj = new_tcg_accel();
            object_property_parse(obj, "tb-size", "64", &error_abort);
            MachineState ms{};
            ms.smp.max_cpus = 2;
            int r = accel_init_machine((Accelerator *)obj, &ms);
            char *mode = object_property_get_str(obj, "thread", &error_abort);
            bool ok = r == 0 && tcg_allowed && !strcmp(mode, "multi") &&
                      tcg_code_capacity() <= (64u << 20) && tcg_code_capacity() > (32u << 20) &&
                      accel_supports_guest_debug((Accelerator *)obj);
            // Restoring a snapshot drops every translation.
            unsigned flushes = tb_flush_count();
            vm_state_notify(false, RUN_STATE_RESTORE_VM);
            ok = ok && tb_flush_count() == flushes + 1;
            // The machine's accelerator answers "x-query-jit".
            current_machine = &ms;
            GString *jit = tcg_query_jit_text(&error_abort);
            ok = ok && jit && strstr(jit->str, "Translation buffer state:\n");
            g_string_free(jit, true);
            // Single mode installs the round-robin thread's operations.
            accel_init_interfaces(accel_find("tcg"));
            void (*multi_fn)(CPUState *) = accel_vcpu_ops()->create_vcpu_thread;
            object_property_set_str(obj, "thread", "single", &error_abort);
            accel_init_interfaces(accel_find("tcg"));
            ok = ok && accel_vcpu_ops()->create_vcpu_thread != multi_fn;
            fprintf(stderr, "init %d capacity %zu mode %s\n", r, tcg_code_capacity(), mode);
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

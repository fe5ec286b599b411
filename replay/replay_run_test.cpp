// A tiny guest run by the translating runtime is recorded with a bottom
// half rung by the guest, run whenever the host gets to it, and character
// input arriving at host-chosen moments; the replay, with other host
// timing, reaches the same state through the same events at the same
// instruction counts.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chardev/char.h"
#include "replay/replay.h"
#include "system/runstate.h"
#include "util/aio.h"
#include "util/option.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/tcg/accel_test_util.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/translator.h"
#include "tcg/tcg-ldst.h"

namespace {

// Guest instructions (g7 is the program counter):
//   01 r k      g[r] += (int8)k
//   02 t        jump to next + (int8)t
//   09 r lo hi  load 32 bits from kBase + (hi:lo) into g[r]
//   0d d s      g[d] = g[d] * 3 + g[s]
//   03          raise guest exception 7 (delivery counts it in g4 and
//               skips the instruction)
//   0e          ring the doorbell: the device schedules its bottom half
//               (always the last instruction of its block)
constexpr uint64_t kBase = 0x200000;
constexpr int kPages = 4;
constexpr uint64_t kRamSize = kPages * TARGET_PAGE_SIZE;
constexpr uint64_t kMailbox = 0x1000;
constexpr int kPc = kTestPc;
constexpr int kDisasJump = 2;
constexpr int64_t kTotal = 3000;

alignas(4096) uint8_t ram[kRamSize];
TCGValueI64 *const g = test_globals();

TestEnv *env_of(TcgVcpu *cpu)
{
    return (TestEnv *)cpu->env;
}

bool fill(void *env, uint64_t addr, int, int, int mmu_idx, bool, uintptr_t)
{
    uint64_t page = addr & TARGET_PAGE_MASK;
    uint64_t ram_addr = page - kBase;
    SoftTlbEntry e = {page, page, page, (uint64_t)(uintptr_t)(ram + ram_addr) - page};
    if (protected_pages().count(ram_addr)) {
        e.cmp_write |= TLBF_NOT_DIRTY;
    }
    SoftTlbEntryFull f = {};
    f.iotlb_delta = ram_addr - page;
    f.phys_base = ram_addr;
    f.page_prot = 7;
    f.page_size_log2 = TARGET_PAGE_BITS;
    tlb_install_entry(env_tlb(env), mmu_idx, addr, &e, &f);
    return true;
}
void unaligned(void *, uint64_t, int, int, uintptr_t)
{
    abort();
}
const TlbTargetHooks tlb_hooks = {fill, unaligned};

uint32_t mailbox()
{
    uint32_t v;
    memcpy(&v, ram + kMailbox, 4);
    return v;
}
void set_mailbox(uint32_t v)
{
    memcpy(ram + kMailbox, &v, 4);
}

// ---- the machine around the guest ----

struct MachineRun {
    std::vector<std::string> events;
    int64_t icount_base = 0;  // instructions of finished runs
    int64_t budget = 0;       // of the run in progress
    TcgVcpu *cpu = nullptr;
};
MachineRun *run;

// Instructions executed so far, exact at block ends: the budget word is
// charged with a block's whole count when the block starts.
int64_t raw_icount()
{
    int64_t left = 0;
    if (run->budget) {
        left = (int16_t)(*tcg_vcpu_icount_decr(run->cpu) & 0xffff) + run->cpu->icount_extra;
    }
    return run->icount_base + run->budget - left;
}

int bh_runs;
void bh_cb(void *)
{
    set_mailbox(mailbox() + 1000);
    // Every third completion raises the device's interrupt line.
    if (++bh_runs % 3 == 0) {
        __atomic_or_fetch(&run->cpu->interrupt_request, 2u, __ATOMIC_SEQ_CST);
    }
    run->events.push_back("bh@" + std::to_string(raw_icount()));
}
YAVOBH doorbell_bh = {nullptr, "doorbell", bh_cb, nullptr, nullptr, 0, nullptr};

void chr_read(void *, const uint8_t *buf, int len)
{
    std::string text((const char *)buf, len);
    for (char c : text) {
        set_mailbox(mailbox() * 7 + (uint8_t)c);
    }
    run->events.push_back("chr:" + text + "@" + std::to_string(raw_icount()));
}

void helper_raise(void *)
{
    TcgVcpu *cpu = tcg_current_vcpu();
    cpu->exception_index = 7;
    cpu_loop_exit_restore(cpu, (uintptr_t)__builtin_return_address(0));
}
TCGHelperDescriptor info_raise = {(void *)helper_raise, "raise", 0,
                                  dh_typemask(dh_typecode_void, 0) | dh_typemask(dh_typecode_ptr, 1), 0};

void helper_doorbell(void *)
{
    replay_bh_schedule_event(&doorbell_bh);
}
TCGHelperDescriptor info_doorbell = {(void *)helper_doorbell, "doorbell", 0,
                                     dh_typemask(dh_typecode_void, 0) | dh_typemask(dh_typecode_ptr, 1), 0};


void t_translate(TranslationContextBase *db, TcgVcpu *cpu)
{
    uint64_t pc = db->pc_next;
    uint8_t op = translator_ldub(cpu, db, pc);
    switch (op) {
    case 1: {
        uint8_t r = translator_ldub(cpu, db, pc + 1) & 7;
        int8_t k = (int8_t)translator_ldub(cpu, db, pc + 2);
        tcg_gen_addi_i64(g[r], g[r], k);
        db->pc_next = pc + 3;
        break;
    }
    case 2: {
        int8_t t = (int8_t)translator_ldub(cpu, db, pc + 1);
        db->pc_next = pc + 2;
        test_gen_jump(db, 0, db->pc_next + t);
        db->stop_kind = kDisasJump;
        break;
    }
    case 9: {
        uint8_t r = translator_ldub(cpu, db, pc + 1) & 7;
        uint16_t a = translator_lduw_end(cpu, db, pc + 2, 0);
        db->pc_next = pc + 4;
        TCGValueI64 addr = tcg_temp_new_i64();
        tcg_gen_movi_i64(addr, (int64_t)(kBase + a));
        tcg_gen_yavo_ld_i64_int(g[r], tcgv_i64_temp(addr), 0, GMO_32);
        break;
    }
    case 13: {
        uint8_t d = translator_ldub(cpu, db, pc + 1) & 7;
        uint8_t s = translator_ldub(cpu, db, pc + 2) & 7;
        db->pc_next = pc + 3;
        TCGValueI64 t = tcg_temp_new_i64();
        tcg_gen_muli_i64(t, g[d], 3);
        tcg_gen_add_i64(g[d], t, g[s]);
        break;
    }
    case 3: {
        db->pc_next = pc + 1;
        TCGValue *args[1] = {tcgv_ptr_temp(tcg_env)};
        tcg_gen_callN((void *)helper_raise, &info_raise, nullptr, args);
        break;
    }
    case 14: {
        db->pc_next = pc + 1;
        TCGValue *args[1] = {tcgv_ptr_temp(tcg_env)};
        tcg_gen_callN((void *)helper_doorbell, &info_doorbell, nullptr, args);
        test_gen_jump(db, 0, db->pc_next);
        db->stop_kind = kDisasJump;
        break;
    }
    default:
        ADD_FAILURE() << "bad opcode " << (int)op;
        db->pc_next = pc + 1;
        break;
    }
}
const TranslatorHooks translator_hooks = {test_no_hook, test_no_hook, test_insn_start, t_translate, test_tb_stop};

void translate_code(TcgVcpu *cpu, TranslatedBlock *tb, int *max_insns, uint64_t pc, void *host_pc)
{
    TranslationContextBase db;
    translator_loop(cpu, tb, max_insns, pc, host_pc, &translator_hooks, &db, TCG_TYPE_I64);
}
bool exec_halt(TcgVcpu *)
{
    return false;
}
bool exec_interrupt(TcgVcpu *cpu, uint32_t bits)
{
    if (bits & 2) {
        __atomic_and_fetch(&cpu->interrupt_request, ~2u, __ATOMIC_SEQ_CST);
        TestEnv *env = env_of(cpu);
        env->g[5] = env->g[5] * 5 + (env->g[0] & 0xffff);
        run->events.push_back("irq@" + std::to_string(raw_icount()));
        return true;
    }
    if (bits & 0x10) {
        // A poll of the interrupt controller: taken, but no guest-visible
        // event, so not a replay event either.
        __atomic_and_fetch(&cpu->interrupt_request, ~0x10u, __ATOMIC_SEQ_CST);
        return true;
    }
    return false;
}
bool need_replay_interrupt(uint32_t bits)
{
    return bits != 0x10;
}
void exec_reset(TcgVcpu *) {}
void do_interrupt(TcgVcpu *cpu)
{
    EXPECT_EQ(cpu->exception_index, 7);
    env_of(cpu)->g[4]++;
    env_of(cpu)->g[kPc] += 1;
}
int mmu_index(TcgVcpu *, bool)
{
    return 0;
}
const TargetTcgOps target_ops = {
    nullptr,   translate_code, test_get_tb_cpu_state, test_synchronize_from_tb, test_restore_state_to_opc,
    exec_halt, exec_interrupt, exec_reset,       do_interrupt,        nullptr,
    nullptr,   mmu_index,      nullptr,          nullptr,             need_replay_interrupt,
    nullptr,   nullptr,        test_pointer_wrap,
};

// The guest: read the mailbox, fold it into g0, count the pass in g2,
// raise an exception, ring the doorbell; five counted instructions per pass.
const std::vector<uint8_t> kProgram = {
    9, 1, 0x00, 0x10,  // 0: g1 = mailbox
    13, 0, 1,          // 4: g0 = g0 * 3 + g1
    1, 2, 1,           // 7: g2 += 1
    3,                 // 10: exception
    14,                // 11: doorbell
    2, 0xf2,           // 12: jump 0
};

YavoOptsList icount_list = {"icount", nullptr, true, {}, {{nullptr}}};

struct Outcome {
    uint64_t g0, g2, g4, g5, mailbox;
    std::vector<std::string> events;
};

class ReplayRun : public ::testing::Test {
protected:
    std::unique_ptr<TestCpu> state{new TestCpu()};
    TcgVcpu v{};
    Chardev chr{};
    CharFrontend fe{};
    std::string path = "/tmp/orvik-replay-run-" + std::to_string(getpid());
    RunState run_state_before = RUN_STATE_PRELAUNCH;

    void SetUp() override
    {
        accel_test_start();
        tlb_target_hooks = &tlb_hooks;
        v.ops = &target_ops;
        v.env = &state->env;
        ASSERT_TRUE(tcg_exec_realizefn(&v));
        protect_tlb() = &state->tlb;
        protect_ram() = ram;
        fe.chr_read = chr_read;
        chr.be = &fe;
        replay_set_icount_source(raw_icount);
        // The machine around the guest runs: play delivers logged
        // shutdown requests only then.
        run_state_before = runstate_get();
        runstate_set(RUN_STATE_RUNNING);
    }
    void TearDown() override
    {
        replay_finish();
        runstate_set(RUN_STATE_PAUSED);
        if (run_state_before != RUN_STATE_PAUSED) {
            runstate_set(run_state_before);
        }
        use_icount = 0;
        replay_set_icount_source(nullptr);
        protect_tlb() = nullptr;
        tcg_exec_unrealizefn(&v);
        unlink(path.c_str());
    }

    void start(const char *rr, MachineRun *r)
    {
        run = r;
        r->cpu = &v;
        bh_runs = 0;
        v.interrupt_request = 0;
        tb_flush__exclusive_or_serial();
        memset(ram, 0, sizeof(ram));
        memcpy(ram, kProgram.data(), kProgram.size());
        state->env = TestEnv{};
        state->env.g[kPc] = kBase;
        std::string params = std::string("rr=") + rr + ",rrfile=" + path;
        YavoOpts *opts = yavo_opts_parse_noisily(&icount_list, params.c_str(), false);
        ASSERT_NE(opts, nullptr);
        replay_configure(opts);
        yavo_opts_del(opts);
        use_icount = 1;
        v.base_cflags = CF_COUNT_INSNS;
        chr.features = 0;
        yavo_chr_set_feature(&chr, YAVO_CHAR_FEATURE_REPLAY);
        replay_register_char_driver(&chr);
        replay_start();
    }
    // One run of the vCPU with a budget of N instructions.
    void exec(MachineRun *r, int64_t n)
    {
        r->budget = n;
        tcg_vcpu_set_budget(&v, n);
        EXPECT_EQ(cpu_exec(&v), EXCP_INTERRUPT);
        r->icount_base += n;
        r->budget = 0;
    }
    Outcome outcome(MachineRun *r)
    {
        return {state->env.g[0], state->env.g[2], state->env.g[4], state->env.g[5], mailbox(), r->events};
    }

    Outcome record(uint32_t seed)
    {
        MachineRun r;
        start("record", &r);
        std::mt19937 host(seed);
        int inputs = 0;
        while (r.icount_base < kTotal) {
            // Input from the host between two runs of the vCPU thread.
            if (host() % 4 == 0) {
                std::string text = std::string(1, 'a' + inputs % 26) + std::to_string(inputs);
                inputs++;
                yavo_chr_be_write(&chr, (const uint8_t *)text.data(), (int)text.size());
            }
            // Polls happen only while recording: they must leave no trace.
            if (host() % 5 == 0) {
                __atomic_or_fetch(&v.interrupt_request, 0x10u, __ATOMIC_SEQ_CST);
            }
            replay_async_events();
            exec(&r, std::min<int64_t>(1 + host() % 97, kTotal - r.icount_base));
        }
        replay_async_events();
        EXPECT_GT(inputs, 0);
        Outcome out = outcome(&r);
        replay_finish();
        return out;
    }

    Outcome play()
    {
        MachineRun r;
        start("replay", &r);
        for (int passes = 0; passes < 100000; passes++) {
            // Input from the host now is dropped: the log supplies it.
            if (passes % 3 == 0) {
                yavo_chr_be_write(&chr, (const uint8_t *)"noise", 5);
            }
            replay_async_events();
            if (replay_state.data_kind == EVENT_LOG_END) {
                break;
            }
            // A budget of 0 still takes an exception or interrupt due now.
            exec(&r, replay_get_instructions());
            replay_account_executed_instructions();
        }
        EXPECT_EQ(replay_state.data_kind, (uint32_t)EVENT_LOG_END);
        Outcome out = outcome(&r);
        replay_finish();
        return out;
    }
};

TEST_F(ReplayRun, AReplayReachesTheRecordedStateThroughTheSameEvents)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        Outcome rec = record(seed);
        ASSERT_FALSE(HasFailure());
        Outcome rep = play();
        EXPECT_EQ(rep.g0, rec.g0) << seed;
        EXPECT_EQ(rep.g2, rec.g2) << seed;
        EXPECT_EQ(rep.g4, rec.g4) << seed;
        EXPECT_EQ(rep.g5, rec.g5) << seed;
        EXPECT_EQ(rep.mailbox, rec.mailbox) << seed;
        EXPECT_EQ(rep.events, rec.events) << seed;
        EXPECT_EQ(rec.g2, (uint64_t)(kTotal / 5 + (kTotal % 5 >= 3))) << seed;
        EXPECT_GE(rec.g4 + 1, rec.g2) << seed;
        // Bottom halves, interrupts and character input all took part.
        int bhs = 0, irqs = 0, chars = 0;
        for (const std::string &e : rec.events) {
            (e.rfind("bh@", 0) == 0 ? bhs : e.rfind("irq@", 0) == 0 ? irqs : chars)++;
        }
        EXPECT_GT(bhs, 0) << seed;
        EXPECT_GT(irqs, 0) << seed;
        EXPECT_GT(chars, 3) << seed;
    }
}

// Each pass takes its exception after its third counted instruction. A run
// in play whose budget ends where the log has an exception takes it before
// it returns: a stop between two runs (a replay breakpoint, the monitor)
// then shows the state the recording had after the exception, not the
// state before the faulting instruction.
TEST_F(ReplayRun, APlayedRunEndingAtALoggedExceptionTakesIt)
{
    record(2);
    ASSERT_FALSE(HasFailure());
    MachineRun r;
    start("replay", &r);
    int ended_after_exception = 0;
    for (int passes = 0; passes < 100000; passes++) {
        replay_async_events();
        if (replay_state.data_kind == EVENT_LOG_END) {
            break;
        }
        exec(&r, replay_get_instructions());
        replay_account_executed_instructions();
        // Nothing is left due at this count for the next run to take.
        bool due = replay_has_exception();
        EXPECT_FALSE(due) << "after a run ending at " << raw_icount();
        if (due) {
            break;
        }
        int64_t count = raw_icount();
        if (count >= 3 && (count - 3) % 5 == 0 && state->env.g[4] == (uint64_t)(count - 3) / 5 + 1) {
            ended_after_exception++;
        }
    }
    EXPECT_EQ(replay_state.data_kind, (uint32_t)EVENT_LOG_END);
    EXPECT_GT(ended_after_exception, 10);
    replay_finish();
}

TEST_F(ReplayRun, OtherHostTimingWithoutTheLogGivesAnotherRun)
{
    // The check above means something only if host timing matters at all.
    Outcome a = record(1);
    Outcome b = record(4);
    EXPECT_NE(a.events, b.events);
    EXPECT_NE(a.g0, b.g0);
}

}  // namespace

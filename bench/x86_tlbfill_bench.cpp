// The refill of the software TLB after an address-space switch, as a
// guest without PCID pays it at every CR3 write: long-mode tables for N
// user pages spread over eight page tables (as a process's code, data,
// libraries and stack are), a CR3 write with CR4.PGE set, then one load
// from each page, each a page-table walk and a TLB fill. Time per
// iteration / N = the cost of one fill after a switch.
#include <benchmark/benchmark.h>

#include "target/i386/tcg/system/sys_test_util.h"
#include "target/i386/tcg/system/sys-insn.h"

namespace {

constexpr uint64_t P = 1, RW = 2, US = 4, A = 0x20, D = 0x40;

class FillMachine : public X86SysTest {
public:
    void TestBody() override {}
    void start() { SetUp(); }
    void stop() { TearDown(); }
    using X86SysTest::rdq;
    using X86SysTest::wrq;

    uint64_t cr3 = 0x1000;
    uint64_t next_table = 0x10000;

    // The slot of VA's leaf entry, the tables above it made as needed.
    uint64_t leaf_slot(uint64_t va)
    {
        uint64_t table = cr3;
        for (int level = 3; level > 0; level--) {
            uint64_t slot = table + ((va >> (12 + 9 * level)) & 0x1ff) * 8;
            uint64_t e = rdq(slot);
            if (!(e & P)) {
                e = next_table | P | RW | US | A;
                next_table += 0x1000;
                wrq(slot, e);
            }
            table = e & 0x000ffffffffff000ull;
        }
        return table + ((va >> 12) & 0x1ff) * 8;
    }

    void long_mode()
    {
        X86CpuArchState *e = env();
        e->cr[0] = 1 | (1u << 31);
        e->cr[3] = cr3;
        e->cr[4] = (1u << 5) | (1u << 7);  // PAE, PGE
        e->efer = (1u << 8) | (1u << 10);
        e->hflags = HF_PE_MASK | HF_LMA_MASK | HF_CS64_MASK;
    }

    int write_cr3()
    {
        return run([&] { helper_write_crN(env(), 3, cr3); });
    }

    int load_all(const std::vector<uint64_t> &vas, uint64_t *sum)
    {
        uint32_t oi = make_memop_idx(GMO_64, MMU_USER64_IDX);
        return run([&] {
            uint64_t s = 0;
            for (uint64_t va : vas) {
                s += helper_ldq_mmu(env(), va, oi, 0);
            }
            *sum = s;
        });
    }
};

// The timed part of both: a CR3 write, then a load from each of VAS.
void time_loads_after_cr3_write(benchmark::State &state, FillMachine &m, const std::vector<uint64_t> &vas)
{
    uint64_t sum = 0;
    for (auto _ : state) {
        if (m.write_cr3() != -2 || m.load_all(vas, &sum) != -2) {
            state.SkipWithError("a fault");
            break;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)vas.size());
    m.stop();
}

void BM_FillAfterCr3Write(benchmark::State &state)
{
    const int n = (int)state.range(0);
    FillMachine m;
    m.start();
    m.long_mode();
    std::vector<uint64_t> vas;
    for (int i = 0; i < n; i++) {
        uint64_t va = 0x400000000000ull + (uint64_t)(i % 8) * (1ull << 30) +
                      (uint64_t)(i / 8) * 4096;
        uint64_t pa = 0x400000 + (uint64_t)i * 4096;
        m.wrq(m.leaf_slot(va), pa | P | RW | US | A | D);
        m.wrq(pa, (uint64_t)i);
        vas.push_back(va);
    }
    uint64_t sum = 0;
    if (m.load_all(vas, &sum) != -2 || sum != (uint64_t)n * (n - 1) / 2) {
        state.SkipWithError("the pages do not read back");
    }
    time_loads_after_cr3_write(state, m, vas);
}
BENCHMARK(BM_FillAfterCr3Write)->Arg(16)->Arg(64)->Arg(256);

// The same over 2 MiB pages: N 4 KiB pieces of eight neighbouring large
// pages (not global), so that each load after the switch fills a piece of
// a large page, as the kernel's direct map is filled.
void BM_FillLargeAfterCr3Write(benchmark::State &state)
{
    const int n = (int)state.range(0);
    FillMachine m;
    m.start();
    m.long_mode();
    std::vector<uint64_t> vas;
    for (int p = 0; p < 8; p++) {
        uint64_t va = 0x400000000000ull + (uint64_t)p * (2ull << 20);
        // leaf_slot makes the tables down to the last level; the large
        // page's entry is one level up.
        m.leaf_slot(va);
        uint64_t pd = m.rdq(m.cr3 + ((va >> 39) & 0x1ff) * 8) & 0x000ffffffffff000ull;
        pd = m.rdq(pd + ((va >> 30) & 0x1ff) * 8) & 0x000ffffffffff000ull;
        m.wrq(pd + ((va >> 21) & 0x1ff) * 8, 0x400000 | P | RW | US | A | D | 0x80);
    }
    for (int i = 0; i < n; i++) {
        uint64_t off = (uint64_t)(i / 8) * 4096;
        vas.push_back(0x400000000000ull + (uint64_t)(i % 8) * (2ull << 20) + off);
        m.wrq(0x400000 + off, (uint64_t)(i / 8));
    }
    uint64_t sum = 0, want = 0;
    for (int i = 0; i < n; i++) {
        want += (uint64_t)(i / 8);
    }
    if (m.load_all(vas, &sum) != -2 || sum != want) {
        state.SkipWithError("the pages do not read back");
    }
    time_loads_after_cr3_write(state, m, vas);
}
BENCHMARK(BM_FillLargeAfterCr3Write)->Arg(64)->Arg(256);

}  // namespace

BENCHMARK_MAIN();

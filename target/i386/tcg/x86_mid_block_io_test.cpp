// Device accesses inside a block: an access made by an instruction that is
// not its block's last ends the block there and is made again as the last
// instruction of a block of its own, so a device that stops the vCPU during
// the access stops it right after the accessing instruction, with the state
// that instruction left, and sees every access once, in program order.
// Memory-mapped loads and stores and port accesses, in the middle and at
// the end of blocks (whole blocks and blocks cut by an instruction limit),
// under absolute and position-independent blocks.
#include <gtest/gtest.h>

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

// The memory API's headers define the same page geometry as the runtime's.
#include "system/memory.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/translation-block.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "util/bql.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP };
constexpr int kUD = 6;
constexpr uint64_t kIopl3 = 0x3000;
// One page of device memory right above the machine's RAM, and eight ports.
constexpr uint64_t kMmioBase = kRamBase + kRamSize;
constexpr uint64_t kPortBase = 0x90;

struct Access {
    bool port;
    bool write;
    uint64_t offset;
    unsigned size;
    uint64_t value;
};

// The device: logs every access; a read answers from its offset and the
// number of accesses before it; the access numbered stop_at (from 1) asks
// the vCPU to leave guest code.
struct Device {
    std::vector<Access> log;
    size_t stop_at = 0;
    MemoryRegion mmio, ports;
} dev;

uint64_t dev_access(bool port, bool write, hwaddr offset, uint64_t value, unsigned size)
{
    if (!write) {
        value = (0x1000 + offset + 0x100 * dev.log.size()) &
                (size >= 8 ? ~0ull : (1ull << (8 * size)) - 1);
    }
    dev.log.push_back({port, write, offset, size, value});
    if (dev.log.size() == dev.stop_at) {
        tcg_kick_vcpu_thread(&X86TestMachine::get().cpu->tcg);
    }
    return value;
}

template <bool kPort>
uint64_t dev_read(void *, hwaddr offset, unsigned size)
{
    return dev_access(kPort, false, offset, 0, size);
}

template <bool kPort>
void dev_write(void *, hwaddr offset, uint64_t value, unsigned size)
{
    dev_access(kPort, true, offset, value, size);
}

template <bool kPort>
const MemoryRegionAccessOps dev_ops = [] {
    MemoryRegionAccessOps o{};
    o.read = dev_read<kPort>;
    o.write = dev_write<kPort>;
    o.valid.min_size = 1;
    o.valid.max_size = 4;
    o.impl.min_size = 1;
    o.impl.max_size = 4;
    return o;
}();

// The machine maps only its RAM; the device page is mapped here, at its own
// address, and everything else is left to the machine.
const TlbTargetHooks *machine_hooks;

bool fill_with_device(void *env, uint64_t addr, int size, int access, int mmu_idx, bool probe,
                      uintptr_t ra)
{
    if ((addr & TARGET_PAGE_MASK) == kMmioBase) {
        tlb_set_page(&X86TestMachine::get().cpu->tcg, kMmioBase, kMmioBase, 3, mmu_idx,
                     TARGET_PAGE_SIZE);
        return true;
    }
    return machine_hooks->tlb_fill(env, addr, size, access, mmu_idx, probe, ra);
}

TlbTargetHooks device_hooks;

void install_device()
{
    static bool done;
    X86TestMachine &m = X86TestMachine::get();
    if (!done) {
        done = true;
        bql_lock();
        memory_region_init_io(&dev.mmio, nullptr, &dev_ops<false>, nullptr, "io-test-mmio",
                              TARGET_PAGE_SIZE);
        memory_region_add_subregion(m.cpu->tcg.as->root, kMmioBase, &dev.mmio);
        memory_region_init_io(&dev.ports, nullptr, &dev_ops<true>, nullptr, "io-test-ports", 8);
        memory_region_add_subregion(get_system_io(), kPortBase, &dev.ports);
        bql_unlock();
    }
    if (tlb_target_hooks != &device_hooks) {
        machine_hooks = tlb_target_hooks;
        device_hooks = *machine_hooks;
        device_hooks.tlb_fill = fill_with_device;
        device_hooks.tlb_fill_aligned = nullptr;
        tlb_target_hooks = &device_hooks;
    }
}

// Where a run stops and what the registers hold there.
struct Stop {
    uint64_t eip;  // offset from kCodeAddr
    uint64_t rax, rcx, rdx;
};

struct Program {
    const char *name;
    std::vector<uint8_t> bytes;
    uint64_t rax;                 // at the start (RBX points at the device page)
    std::vector<Access> accesses;  // in program order
    // [0]: the run to the UD2 after the bytes; [k]: the device stops the
    // vCPU during access k.
    std::vector<Stop> stops;
};

const Program kPrograms[] = {
    {"Memory",
     {
         0xff, 0xc1,        // 0: inc ecx
         0x8b, 0x43, 0x08,  // 2: mov eax, [rbx + 8]
         0x01, 0xc8,        // 5: add eax, ecx
         0x89, 0x4b, 0x04,  // 7: mov [rbx + 4], ecx
         0xff, 0xc1,        // 10: inc ecx
         0x8b, 0x53, 0x0c,  // 12: mov edx, [rbx + 12]
         0x01, 0xca,        // 15: add edx, ecx
     },  // 17: ud2
     0,
     {{false, false, 8, 4, 0x1008}, {false, true, 4, 4, 1}, {false, false, 12, 4, 0x120c}},
     {{17, 0x1009, 2, 0x120e}, {5, 0x1008, 1, 0}, {10, 0x1009, 1, 0}, {15, 0x1009, 2, 0x120c}}},
    {"Ports",
     {
         0xff, 0xc1,  // 0: inc ecx
         0xe6, 0x90,  // 2: out 0x90, al
         0xff, 0xc1,  // 4: inc ecx
         0xe4, 0x91,  // 6: in al, 0x91
         0x01, 0xc8,  // 8: add eax, ecx
     },  // 10: ud2
     0x55,
     {{true, true, 0, 1, 0x55}, {true, false, 1, 1, 0x01}},
     {{10, 0x03, 2, 0}, {4, 0x55, 1, 0}, {8, 0x01, 2, 0}}},
    {"MemoryAndPorts",
     {
         0x8b, 0x43, 0x10,  // 0: mov eax, [rbx + 16]
         0xe6, 0x92,        // 3: out 0x92, al
         0xff, 0xc1,        // 5: inc ecx
         0x89, 0x0b,        // 7: mov [rbx], ecx
         0x8b, 0x53, 0x04,  // 9: mov edx, [rbx + 4]
     },  // 12: ud2
     0,
     {{false, false, 16, 4, 0x1010},
      {true, true, 2, 1, 0x10},
      {false, true, 0, 4, 1},
      {false, false, 4, 4, 0x1304}},
     {{12, 0x1010, 1, 0x1304},
      {3, 0x1010, 0, 0},
      {5, 0x1010, 0, 0},
      {9, 0x1010, 1, 0},
      {12, 0x1010, 1, 0x1304}}},
};

struct Case {
    const Program *program;
    uint32_t insn_limit;  // compile-flag instruction limit, 0: whole blocks
    bool pcrel;
    size_t stop_at;
};

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    const Case &c = info.param;
    return std::string(c.program->name) + (c.insn_limit ? "Limit" + std::to_string(c.insn_limit) : "") +
           (c.pcrel ? "PcRel" : "Absolute") + "Stop" + std::to_string(c.stop_at);
}

void PrintTo(const Case &c, std::ostream *os)
{
    *os << case_name(::testing::TestParamInfo<Case>(c, 0));
}

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (const Program &p : kPrograms) {
        for (uint32_t limit : {0u, 2u, 3u}) {
            for (bool pcrel : {false, true}) {
                for (size_t k = 0; k < p.stops.size(); k++) {
                    cases.push_back({&p, limit, pcrel, k});
                }
            }
        }
    }
    return cases;
}

void check_case(const Case &c)
{
    const Program &p = *c.program;
    install_device();
    X86TestMachine &m = X86TestMachine::get();
    X86ScopedCflags limit(m, c.insn_limit);
    X86ScopedCflags pcrel(m, c.pcrel ? CF_PC_RELATIVE : 0);
    m.extra_eflags = kIopl3;
    dev.log.clear();
    dev.stop_at = c.stop_at;
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RBX] = kMmioBase;
    in.r[RAX] = p.rax;
    RunResult r = m.run_translated(p.bytes, in);
    m.extra_eflags = 0;
    dev.stop_at = 0;
    // The request to leave is the test's: nothing of it stays for the next.
    TcgVcpu *v = &m.cpu->tcg;
    __atomic_store_n(&v->exit_pending, 0, __ATOMIC_RELEASE);
    __atomic_store_n((uint16_t *)tcg_vcpu_icount_decr(v) + 1, (uint16_t)0, __ATOMIC_RELEASE);

    const Stop &s = p.stops[c.stop_at];
    if (c.stop_at == 0) {
        EXPECT_EQ(r.vector, kUD);
    } else {
        EXPECT_EQ(r.vector, -1) << "the rest of the block ran after the access";
    }
    EXPECT_EQ(m.cpu->env.eip, kCodeAddr + s.eip);
    EXPECT_EQ(r.regs.r[RAX], s.rax);
    EXPECT_EQ(r.regs.r[RCX], s.rcx);
    EXPECT_EQ(r.regs.r[RDX], s.rdx);
    EXPECT_EQ(r.regs.r[RBX], kMmioBase);
    size_t made = c.stop_at ? c.stop_at : p.accesses.size();
    ASSERT_EQ(dev.log.size(), made);
    for (size_t i = 0; i < made; i++) {
        SCOPED_TRACE(i);
        const Access &want = p.accesses[i], &got = dev.log[i];
        EXPECT_EQ(got.port, want.port);
        EXPECT_EQ(got.write, want.write);
        EXPECT_EQ(got.offset, want.offset);
        EXPECT_EQ(got.size, want.size);
        EXPECT_EQ(got.value, want.value);
    }
}

class X86MidBlockIo : public ::testing::TestWithParam<Case> {};

TEST_P(X86MidBlockIo, TheDeviceSeesEachAccessOnceAndStopsTheVcpuAfterIt)
{
    check_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Programs, X86MidBlockIo, ::testing::ValuesIn(all_cases()), case_name);

// Every case in one process, one after the other: each run flushes the
// blocks of the one before, whose code the new blocks then take over at
// the same host addresses with other instruction boundaries. Each stop
// runs with blocks of two instructions, then whole blocks, then blocks of
// three: the access that is the last instruction of the first run's block
// is in the middle of the next run's, at the same place in the host code.
TEST(X86MidBlockIoInSequence, EveryCaseAfterTheOthersInOneProcess)
{
    for (const Program &p : kPrograms) {
        for (bool pcrel : {false, true}) {
            for (size_t k = 0; k < p.stops.size(); k++) {
                for (uint32_t limit : {2u, 0u, 3u}) {
                    Case c = {&p, limit, pcrel, k};
                    SCOPED_TRACE(case_name(::testing::TestParamInfo<Case>(c, 0)));
                    check_case(c);
                }
            }
        }
    }
}

}  // namespace

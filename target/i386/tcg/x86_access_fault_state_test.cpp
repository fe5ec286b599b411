// The state a guest access's fault sees when the block has other accesses
// after it. The registers a block writes are stored by the slow path of
// the access that faults (liveness keeps them to it, walking backwards
// from the block's last access); each case writes registers and memory
// before, between and after accesses, and one access in the middle, first
// or last faults (R8 not canonical). The registers, the
// flags the case defines and the data are compared with the host running
// the code up to the faulting instruction.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accel/tcg/translation-block.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "tcg/tcg-ldst.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kAll = CF | PF | AF | ZF | SF | OF;
constexpr int kGP = 13, kPF = 14;
constexpr int R8 = 8;
constexpr uint64_t kNotCanonical = 0x8000000000000000ull;
constexpr size_t kDataBytes = 64;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// RBX points at the data (x86_test_edge_regs).
const Bytes kLoadEax = {0x8b, 0x03};                                   // mov eax, [rbx]
const Bytes kLoadEcx8 = {0x8b, 0x4b, 0x08};                            // mov ecx, [rbx+8]
const Bytes kStoreRcx16 = {0x48, 0x89, 0x4b, 0x10};                    // mov [rbx+16], rcx
const Bytes kLoadRax16 = {0x48, 0x8b, 0x43, 0x10};                     // mov rax, [rbx+16]
const Bytes kAddMemEsi = {0x01, 0x73, 0x18};                           // add [rbx+24], esi
const Bytes kMovRsiWide = {0x48, 0xbe, 0xf0, 0xde, 0xbc, 0x9a, 0x78, 0x56, 0x34, 0x12};
const Bytes kMovEdi5 = {0xbf, 0x05, 0x00, 0x00, 0x00};                 // mov edi, 5
const Bytes kAddRdxRax = {0x48, 0x01, 0xc2};                           // add rdx, rax
const Bytes kAddRsiRcx = {0x48, 0x01, 0xce};                           // add rsi, rcx
const Bytes kLeaRcx = {0x48, 0x8d, 0x0c, 0x02};                        // lea rcx, [rdx + rax]
const Bytes kXorEsiEax = {0x31, 0xc6};                                 // xor esi, eax
const Bytes kPushRsi = {0x56}, kPopRdi = {0x5f}, kPushRdi = {0x57}, kPopRax = {0x58};
const Bytes kMovEsi9 = {0xbe, 0x09, 0x00, 0x00, 0x00};                 // mov esi, 9
const Bytes kAddRdiRsi = {0x48, 0x01, 0xf7};                           // add rdi, rsi
const Bytes kSubEdxEax = {0x29, 0xc2};                                 // sub edx, eax
const Bytes kMovRsiRbx = {0x48, 0x89, 0xde};                           // mov rsi, rbx
const Bytes kAddRsi8 = {0x48, 0x83, 0xc6, 0x08};                      // add rsi, 8
const Bytes kStoreRaxRsi = {0x48, 0x89, 0x06};                         // mov [rsi], rax
const Bytes kIncRdi = {0x48, 0xff, 0xc7};                              // inc rdi
const Bytes kJmpOverUd2 = {0xeb, 0x02}, kUd2 = {0x0f, 0x0b};
// The faulting accesses.
const Bytes kFaultLoad = {0x45, 0x8b, 0x08};                           // mov r9d, [r8]
const Bytes kFaultStore = {0x41, 0x89, 0x30};                          // mov [r8], esi
const Bytes kFaultRmw = {0x41, 0x01, 0x38};                            // add [r8], edi

struct Case {
    const char *name;
    Bytes before, fault, after;
    uint64_t defined;  // the flags the code before the fault leaves defined
};

const std::vector<Case> kCases = {
    {"write, access, write, fault, access",
     cat({kMovRsiWide, kLoadEax, kAddRdxRax}), kFaultLoad, cat({kLoadEcx8, kAddRsiRcx}), kAll},
    {"store between, faulting store, load after",
     cat({kLeaRcx, kStoreRcx16, kMovEdi5}), kFaultStore, cat({kLoadRax16, kAddRdiRsi}), kAll},
    {"stack accesses before, stack after",
     cat({kPushRsi, kMovEsi9, kPopRdi, kAddRdiRsi}), kFaultLoad, cat({kPushRdi, kPopRax}), kAll},
    {"read-modify-write, flags, faulting read-modify-write",
     cat({kAddMemEsi, kMovRsiWide, kSubEdxEax}), kFaultRmw, cat({kLoadEcx8, kAddRdxRax}), kAll},
    {"fault at the first access of three",
     kAddRdxRax, kFaultLoad, cat({kLoadEax, kLoadEcx8, kAddRsiRcx, kStoreRcx16}), kAll},
    // A register (or the flags) written before the fault, again between it
    // and the next access, and once more after that one: kept to the next
    // access, then dead between, then kept to the fault again.
    {"register written before, between and after",
     kMovRsiWide, kFaultLoad, cat({kMovEsi9, kLoadEcx8, kAddRsiRcx}), kAll},
    {"flags written before, between and after",
     kSubEdxEax, kFaultLoad, cat({kAddRdxRax, kLoadEax, kXorEsiEax}), kAll},
    {"fault at the last access",
     cat({kLoadEax, kXorEsiEax, kLoadEcx8, kMovRsiWide}), kFaultLoad, {}, kAll & ~AF},
    // An interpreter's handler: the flags' result a copy of the register
    // the add wrote (read through that register after), then an INC that
    // keeps the add's carry, the fault after both.
    {"add to a register read after, inc, fault",
     cat({kLeaRcx, kMovRsiRbx, kAddRsi8, kStoreRaxRsi, kIncRdi}), kFaultLoad, kLoadEcx8, kAll},
};

struct Config {
    const char *name;
    uint32_t cflags;
    bool access_sync;
};

const Config kConfigs[] = {
    {"whole blocks", 0, true},
    {"position-independent blocks", CF_PC_RELATIVE, true},
    {"accesses store before", 0, false},
};

// Restores the switch (read at translation) on the way out.
struct ScopedAccessSync {
    bool saved = tcg_access_stub_sync;
    explicit ScopedAccessSync(bool on) { tcg_access_stub_sync = on; }
    ~ScopedAccessSync() { tcg_access_stub_sync = saved; }
};

void fill_data(X86TestMachine &m, uint64_t seed)
{
    uint8_t *d = (uint8_t *)m.data_word();
    for (size_t i = 0; i < kDataBytes; i++) {
        d[i] = (uint8_t)(seed >> (8 * (i % 8))) ^ (uint8_t)(i * 37);
    }
}

TEST(X86AccessFaultState, FaultSeesEveryWriteBeforeIt)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0xacce55);
    for (const Config &cfg : kConfigs) {
        X86ScopedCflags flags(m, cfg.cflags);
        ScopedAccessSync sync(cfg.access_sync);
        for (const Case &c : kCases) {
            // jmp over; ud2; over: the case; jmp back to the UD2. A jump
            // backwards ends the translation (chained, no helper call at
            // the block's end); the UD2 is a block of its own.
            const Bytes body = cat({c.before, c.fault, c.after});
            const Bytes code = cat({kJmpOverUd2, kUd2, body,
                                    {0xeb, (uint8_t)(-(int)(body.size() + 4))}});
            const uint64_t fault_at = kJmpOverUd2.size() + kUd2.size() + c.before.size();
            for (int round = 0; round < 4; round++) {
                SCOPED_TRACE(std::string(c.name) + ", " + cfg.name + ", round " +
                             std::to_string(round));
                RegState in = x86_test_edge_regs(rng, kAll);
                in.r[R8] = kNotCanonical;
                const uint64_t seed = rng();
                fill_data(m, seed);
                RunResult nat = m.run_native(c.before, in);
                ASSERT_EQ(nat.vector, -1);
                uint8_t nat_data[kDataBytes];
                memcpy(nat_data, m.data_word(), kDataBytes);
                fill_data(m, seed);
                RunResult tr = m.run_translated(code, in, false);
                ASSERT_TRUE(tr.vector == kGP || tr.vector == kPF) << tr.vector;
                EXPECT_EQ(tr.eip, kCodeAddr + fault_at);
                for (int i = 0; i < 16; i++) {
                    EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << "register " << i;
                }
                EXPECT_EQ(tr.regs.flags & c.defined, nat.regs.flags & c.defined);
                EXPECT_EQ(memcmp(m.data_word(), nat_data, kDataBytes), 0) << "data";
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

}  // namespace

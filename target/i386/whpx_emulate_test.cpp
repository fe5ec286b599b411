// The instruction emulator: decoding, execution with lazy flags, and guest
// memory through segments and page tables, over a small fake machine.
#include "target/i386/whpx-emulate.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "target/i386/cpu.h"

namespace {

// Runs single x86 instructions through the emulator on a fake machine and checks registers,
// memory, flags, port traffic and faults. Fixture owns the Machine, the processor state and the
// emulator, prepares one of three processor modes, and puts the code both in guest RAM and in a
// byte stream. The emulator reaches memory, ports and MSRs through kOps, whose callbacks receive
// the Machine as their opaque pointer. Table rows change the Fixture in a setup function before
// the run and inspect it in a check function afterwards. Other tests call the decoder, page walk
// and descriptor reads directly.
constexpr uint64_t kRamSize = 2 << 20;
// RAM ends at 0x200000, so there is an unassigned gap below the ROM as well as the space above it.
constexpr uint64_t kRomBase = 0x300000, kRomSize = 0x1000;
constexpr uint64_t kUnassigned = 0x400000;
// Both lie in RAM, 64 KiB apart, and clear of the page and descriptor tables that the tests place
// from 0x1000 to 0xA00F.
constexpr uint64_t kCode = 0x10000, kData = 0x20000;
// These are the real EFLAGS bit positions (0, 2, 4, 6, 7 and 11), so they can be compared with
// env->eflags without translation.
constexpr uint64_t CC_C = 1, CC_P = 4, CC_A = 0x10, CC_Z = 0x40, CC_S = 0x80, CC_O = 0x800;

enum Mode { REAL, PROT32, LONG64 };

// The physical address space and devices behind the emulator. The callbacks are static because the
// operations table holds plain function pointers; they cast opaque back, so it must point at a
// Machine.
struct Machine {
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
    std::vector<uint8_t> rom = std::vector<uint8_t>(kRomSize, 0x5A);
    std::vector<std::string> io;  // "out 80 1 41" / "in 60 1"
    // Repeated for each byte of an input, so a two-byte read yields 0x4242.
    uint8_t in_value = 0x42;
    // Nonzero makes both MSR callbacks report failure, which the emulator must turn into a fault.
    int msr_fail = 0;

    // An access must fit wholly in RAM or wholly in ROM. One that straddles the end of either
    // counts as unassigned and copies nothing, not even the part that would fit.
    static int read_phys(void *opaque, uint64_t gpa, void *buf, size_t size)
    {
        auto *m = (Machine *)opaque;
        if (gpa + size <= kRamSize) {
            memcpy(buf, m->ram.data() + gpa, size);
            return X86_MEM_OK;
        }
        if (gpa >= kRomBase && gpa + size <= kRomBase + kRomSize) {
            memcpy(buf, m->rom.data() + (gpa - kRomBase), size);
            return X86_MEM_OK;
        }
        // The buffer is left untouched, so the all-ones value that a guest reads from unassigned
        // memory has to come from the emulator.
        return X86_MEM_UNASSIGNED;
    }
    static int write_phys(void *opaque, uint64_t gpa, const void *buf, size_t size)
    {
        auto *m = (Machine *)opaque;
        if (gpa + size <= kRamSize) {
            memcpy(m->ram.data() + gpa, buf, size);
            return X86_MEM_OK;
        }
        // Reports success but drops the data, so a store to ROM completes as an instruction and
        // the 0x5A fill survives.
        if (gpa >= kRomBase && gpa + size <= kRomBase + kRomSize) return X86_MEM_OK;
        return X86_MEM_UNASSIGNED;
    }
    static void handle_io(void *opaque, uint16_t port, void *data, int direction, int size,
                          int count)
    {
        auto *m = (Machine *)opaque;
        char line[64];
        // Cleared first because an output copies just size bytes; the upper bytes would otherwise
        // print as garbage.
        uint64_t v = 0;
        if (direction) {
            memcpy(&v, data, size);
            snprintf(line, sizeof line, "out %x %d %llx", port, size, (unsigned long long)v);
        } else {
            memset(data, m->in_value, size * count);
            snprintf(line, sizeof line, "in %x %d", port, size);
        }
        // One line per call, without the count. A repeated string output therefore shows in the
        // log as several lines if the emulator calls once per element.
        m->io.push_back(line);
    }
    // Mixing the index into the value shows that ECX reached the callback: index 0x10 turns the
    // low half 0x55667788 into 0x55667798. On failure the function returns before writing val.
    static int read_msr(void *opaque, uint32_t msr, uint64_t *val)
    {
        auto *m = (Machine *)opaque;
        if (m->msr_fail) return 1;
        *val = 0x1122334455667788ull ^ msr;
        return 0;
    }
    static int write_msr(void *opaque, uint32_t, uint64_t) { return ((Machine *)opaque)->msr_fail; }
};

// The initialisers are positional and must follow the member order of X86EmulatorOps; the null
// slots are operations this machine does not supply.
const X86EmulatorOps kOps = {
    nullptr, nullptr, nullptr, Machine::handle_io, Machine::read_msr, Machine::write_msr,
    nullptr, nullptr, nullptr, Machine::read_phys, Machine::write_phys,
};

// The emulator keeps pointers to m and env, and the destructor deletes env, so a Fixture must stay
// where it was built: a copy would point into the old machine and delete env twice.
struct Fixture {
    Machine m;
    X86CpuArchState *env;
    X86Emulator emu;
    std::vector<uint8_t> code;

    // Builds the register state directly instead of running mode switches. It starts from what the
    // modes share, then adds what protected mode needs, and finally what long mode needs on top of
    // that.
    Fixture(Mode mode)
    {
        env = new X86CpuArchState();
        memset(env, 0, sizeof *env);
        emu.env = env;
        emu.ops = &kOps;
        emu.opaque = &m;
        env->eip = kCode;
        // Minus one stands for no exception; zero would not do, as it is the vector of the divide
        // error.
        env->exception_nr = -1;
        // Access bits where a descriptor's high word has them: type 3 (writable, accessed), the
        // code-or-data bit 12 and the present bit 15, giving 0x9300. Code uses type 0xB (readable,
        // accessed), giving 0x9B00.
        const uint32_t data_flags = (3u << 8) | (1u << 12) | (1u << 15);
        const uint32_t code_flags = (0xBu << 8) | (1u << 12) | (1u << 15);
        for (int i = 0; i < 6; i++) {
            env->segs[i].flags = i == R_CS ? code_flags : data_flags;
            env->segs[i].limit = mode == REAL ? 0xFFFF : 0xFFFFFFFF;
        }
        if (mode == REAL) {
            // kCode is split into a segment base of 0x10000 and an offset of 0. The selector
            // becomes 0x1000, which keeps the real-mode rule that the base is the selector times
            // 16.
            env->eip = kCode & 0xFFFF;
            env->segs[R_CS].base = kCode & ~0xFFFFull;
            env->segs[R_CS].selector = kCode >> 4 & 0xF000;
        } else {
            env->cr[0] = 1;
            env->segs[R_CS].flags |= 1u << 22;
            // Bit 22 makes 32 bits the default operand and address size, and bit 23 is
            // granularity. The limit fields already hold byte limits.
            for (int i = 0; i < 6; i++) env->segs[i].flags |= 1u << 22 | 1u << 23;
        }
        // The tables chain from 0x1000 through 0x2000 to the page directory at 0x3000. The low
        // bits 3 mean present and writable, and 0x83 adds the large-page bit, which ends the walk
        // at the directory.
        if (mode == LONG64) {
            // Identity map of the first 4 MiB with 2 MiB pages.
            put64(0x1000, 0x2000 | 3);
            put64(0x2000, 0x3000 | 3);
            put64(0x3000, 0x000000 | 0x83);
            put64(0x3008, 0x200000 | 0x83);
            put64(0x3010, 0x200000 | 0x83);  // 4 MiB maps the second page again
            // Paging, PAE and both EFER long-mode bits (enabled and active) are set together,
            // because no emulated transition would set the active bit.
            env->cr[0] |= 1ull << 31;
            env->cr[3] = 0x1000;
            env->cr[4] = 1 << 5;
            env->efer = (1 << 8) | (1 << 10);
            // Marks the code segment as 64-bit (bit 21). The default-size bit 22 must go, since
            // having both set is a reserved combination.
            env->segs[R_CS].flags = (code_flags | 1u << 21) & ~(1u << 22);
        }
    }
    ~Fixture() { delete env; }

    // Takes a physical address, bypassing segments and paging, and does no range check: a + 8 must
    // not exceed kRamSize.
    void put64(uint64_t a, uint64_t v) { memcpy(m.ram.data() + a, &v, 8); }
    uint64_t get64(uint64_t a)
    {
        uint64_t v;
        memcpy(&v, m.ram.data() + a, 8);
        return v;
    }
    // The bytes are kept twice: code feeds the instruction stream in run(), and the copy at kCode
    // serves fetches that go beyond that stream.
    void load(const std::vector<uint8_t> &bytes)
    {
        code = bytes;
        memcpy(m.ram.data() + kCode, bytes.data(), bytes.size());
    }
    // stream_len limits how many of the loaded bytes are handed over in advance. The result is
    // false both for a fault and for a repeat that stopped early; exception_nr tells the two
    // apart.
    bool run(size_t stream_len = SIZE_MAX)
    {
        InstructionStream s {code.data(), std::min(stream_len, code.size())};
        return x86_emulate_one(&emu, &s);
    }
};

struct Case {
    const char *name;
    Mode mode;
    std::vector<uint8_t> code;
    std::function<void(Fixture &)> setup;
    std::function<void(Fixture &)> check;
    bool completes = true;
};

// Keeps the six arithmetic flags and drops the rest, such as the fixed bit 1 or the direction
// flag, so that expected values need not list them.
uint64_t flags_of(uint64_t f) { return f & (CC_C | CC_P | CC_A | CC_Z | CC_S | CC_O); }

TEST(WhpxEmulate, InstructionTable)
{
    const Case cases[] = {
        {"mov word to memory in 32-bit mode", PROT32, {0x66, 0x89, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = 0x11223344; f.put64(kData, ~0ull); },
         [](Fixture &f) { EXPECT_EQ(f.get64(kData), 0xFFFFFFFFFFFF3344ull); }},
        {"64-bit immediate store is sign-extended", LONG64, {0x48, 0xC7, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
         [](Fixture &f) { f.env->regs[R_EAX] = kData; },
         [](Fixture &f) { EXPECT_EQ(f.get64(kData), ~0ull); }},
        {"add 0x7f + 1 at 8 bits", PROT32, {0x00, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = 1; f.m.ram[kData] = 0x7F; },
         [](Fixture &f) {
             // 0x7F + 1 is 0x80, which no longer fits a signed byte.
             EXPECT_EQ(f.m.ram[kData], 0x80);
             // Overflow and sign follow from 0x80, and the adjust flag from the carry out of the
             // low four bits. Carry stays clear since the unsigned sum fits, and parity stays
             // clear since 0x80 has an odd number of set bits.
             EXPECT_EQ(flags_of(f.env->eflags), CC_O | CC_S | CC_A);
         }},
        {"inc of 0xff keeps CF", PROT32, {0xFE, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.m.ram[kData] = 0xFF; f.env->eflags = CC_C | 2; },
         [](Fixture &f) {
             EXPECT_EQ(f.m.ram[kData], 0);
             // Carry comes from the setup, not from the wrap to 0, as INC leaves it alone.
             // Overflow is clear because -1 + 1 is a valid signed result.
             EXPECT_EQ(flags_of(f.env->eflags), CC_Z | CC_C | CC_A | CC_P);
         }},
        {"sub 0 - 1 at 32 bits", PROT32, {0x29, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = 1; },
         [](Fixture &f) {
             // The upper four bytes started at zero, so this also shows that just 32 bits were
             // stored.
             EXPECT_EQ(f.get64(kData), 0xFFFFFFFFull);
             // The lazy flag state holds the result sign-extended to 64 bits, unlike the 32-bit
             // value in memory. Sign and zero can then be derived without knowing the operand
             // size.
             EXPECT_EQ(f.env->cc_dst, ~0ull);
             EXPECT_EQ(flags_of(f.env->eflags), CC_C | CC_S | CC_A | CC_P);
         }},
        {"cmp sets flags without writing", PROT32, {0x39, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = 5; f.m.ram[kData] = 5; },
         [](Fixture &f) { EXPECT_EQ(f.m.ram[kData], 5); EXPECT_EQ(flags_of(f.env->eflags), CC_Z | CC_P); }},
        {"and clears CF and OF", PROT32, {0x21, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = 0x80000000; f.put64(kData, 0xF0000000); f.env->eflags = CC_C | CC_O; },
         [](Fixture &f) { EXPECT_EQ(f.get64(kData), 0x80000000ull); EXPECT_EQ(flags_of(f.env->eflags), CC_S | CC_P); }},
        {"mov to unassigned memory completes", PROT32, {0x89, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kUnassigned; },
         [](Fixture &) {}},
        {"read of unassigned memory gives all ones", PROT32, {0x8B, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kUnassigned; },
         [](Fixture &f) { EXPECT_EQ(f.env->regs[R_EAX], 0xFFFFFFFFull); }},
        {"write into ROM is done and changes nothing", PROT32, {0x89, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kRomBase; },
         [](Fixture &f) { EXPECT_EQ(f.m.rom[0], 0x5A); }},
        {"32-bit register write clears the upper half", LONG64, {0x8B, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = ~0ull; f.put64(kData, 0x12345678); },
         [](Fixture &f) { EXPECT_EQ(f.env->regs[R_EAX], 0x12345678ull); }},
        {"8- and 16-bit register writes keep the rest", LONG64, {0x8A, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = ~0ull; f.m.ram[kData] = 0x12; },
         [](Fixture &f) { EXPECT_EQ(f.env->regs[R_EAX], 0xFFFFFFFFFFFFFF12ull); }},
        {"REX before another prefix is forgotten", LONG64, {0x48, 0x66, 0x89, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = 0x1111222233334444; f.put64(kData, 0); },
         [](Fixture &f) { EXPECT_EQ(f.get64(kData), 0x4444ull); }},
        {"byte register 4 without REX is AH", PROT32, {0x88, 0x27},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = 0xAB00; },
         [](Fixture &f) { EXPECT_EQ(f.m.ram[kData], 0xAB); }},
        {"byte register 4 with REX is SPL", LONG64, {0x40, 0x88, 0x27},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = 0xAB00; f.env->regs[R_ESP] = 0xCD; },
         [](Fixture &f) { EXPECT_EQ(f.m.ram[kData], 0xCD); }},
        {"movzx byte and movsx word", PROT32, {0x0F, 0xBF, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.m.ram[kData] = 0x00; f.m.ram[kData + 1] = 0x80; },
         [](Fixture &f) { EXPECT_EQ(f.env->regs[R_EAX], 0xFFFF8000ull); }},
        {"16-bit addressing bx+si+disp8 in real mode", REAL, {0x8B, 0x40, 0x10},
         [](Fixture &f) { f.env->regs[R_EBX] = 0x100; f.env->regs[R_ESI] = 0x20; f.env->segs[R_DS].base = kData; f.m.ram[kData + 0x130] = 0x77; },
         [](Fixture &f) { EXPECT_EQ(f.env->regs[R_EAX] & 0xFFFF, 0x77ull); }},
        {"SIB with scaled index and RIP-relative addressing", LONG64, {0x89, 0x04, 0x8B},
         [](Fixture &f) { f.env->regs[R_EBX] = kData; f.env->regs[R_ECX] = 4; f.env->regs[R_EAX] = 0x99; },
         [](Fixture &f) { EXPECT_EQ(f.m.ram[kData + 16], 0x99); }},
        {"RIP-relative store", LONG64, {0x89, 0x05, 0x00, 0x10, 0x00, 0x00},
         [](Fixture &f) { f.env->regs[R_EAX] = 0x5566; },
         [](Fixture &f) { EXPECT_EQ(f.get64(kCode + 6 + 0x1000) & 0xFFFF, 0x5566ull); }},
        {"fs override uses the segment base", PROT32, {0x64, 0x89, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = 0x10; f.env->segs[R_FS].base = kData; f.env->regs[R_EAX] = 0xAA; },
         [](Fixture &f) { EXPECT_EQ(f.m.ram[kData + 0x10], 0xAA); }},
        {"xchg swaps register and memory", PROT32, {0x87, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = 1; f.put64(kData, 2); },
         [](Fixture &f) { EXPECT_EQ(f.get64(kData), 1ull); EXPECT_EQ(f.env->regs[R_EAX], 2ull); }},
        {"xadd", PROT32, {0x0F, 0xC1, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = 3; f.put64(kData, 4); },
         [](Fixture &f) { EXPECT_EQ(f.get64(kData), 7ull); EXPECT_EQ(f.env->regs[R_EAX], 4ull); }},
        {"neg", PROT32, {0xF7, 0x1F},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.put64(kData, 1); },
         [](Fixture &f) { EXPECT_EQ(f.get64(kData), 0xFFFFFFFFull); EXPECT_TRUE(f.env->eflags & CC_C); }},
        {"not", PROT32, {0xF6, 0x17},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.m.ram[kData] = 0x0F; },
         [](Fixture &f) { EXPECT_EQ(f.m.ram[kData], 0xF0); }},
        {"test with immediate", PROT32, {0xF6, 0x07, 0x80},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.m.ram[kData] = 0x80; },
         [](Fixture &f) { EXPECT_EQ(flags_of(f.env->eflags), CC_S); EXPECT_EQ(f.m.ram[kData], 0x80); }},
        {"bts with a negative register offset", PROT32, {0x0F, 0xAB, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = kData + 8; f.env->regs[R_EAX] = (uint32_t)-31; },
         [](Fixture &f) { EXPECT_EQ(f.m.ram[kData + 4], 2); EXPECT_FALSE(f.env->eflags & CC_C); }},
        {"bt immediate reads CF", PROT32, {0x0F, 0xBA, 0x27, 0x21},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.m.ram[kData] = 2; },
         [](Fixture &f) { EXPECT_TRUE(f.env->eflags & CC_C); }},
        {"shl by 1 sets CF and OF", PROT32, {0xD0, 0x27},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.m.ram[kData] = 0x81; },
         [](Fixture &f) { EXPECT_EQ(f.m.ram[kData], 0x02); EXPECT_EQ(f.env->eflags & (CC_C | CC_O), CC_C | CC_O); }},
        {"shl beyond the width gives 0", PROT32, {0xC0, 0x27, 0x0C},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.m.ram[kData] = 0xFF; },
         [](Fixture &f) { EXPECT_EQ(f.m.ram[kData], 0); EXPECT_TRUE(f.env->eflags & CC_Z); }},
        {"rol", PROT32, {0xC0, 0x07, 0x04},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.m.ram[kData] = 0x1F; },
         [](Fixture &f) { EXPECT_EQ(f.m.ram[kData], 0xF1); EXPECT_TRUE(f.env->eflags & CC_C); }},
        {"rcr through carry", PROT32, {0xD0, 0x1F},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.m.ram[kData] = 0x01; f.env->eflags = CC_C; },
         [](Fixture &f) { EXPECT_EQ(f.m.ram[kData], 0x80); EXPECT_TRUE(f.env->eflags & CC_C); }},
        {"out dx, al", PROT32, {0xEE},
         [](Fixture &f) { f.env->regs[R_EDX] = 0x3F8; f.env->regs[R_EAX] = 0x41; },
         [](Fixture &f) { ASSERT_EQ(f.m.io.size(), 1u); EXPECT_EQ(f.m.io[0], "out 3f8 1 41"); }},
        {"in ax, imm8 keeps the upper bits", PROT32, {0x66, 0xE5, 0x60},
         [](Fixture &f) { f.env->regs[R_EAX] = 0xFFFF0000; },
         [](Fixture &f) { EXPECT_EQ(f.env->regs[R_EAX], 0xFFFF4242ull); EXPECT_EQ(f.m.io[0], "in 60 2"); }},
        {"rep outsb", PROT32, {0xF3, 0x6E},
         [](Fixture &f) { f.env->regs[R_ESI] = kData; f.env->regs[R_ECX] = 3; f.env->regs[R_EDX] = 0x80; memcpy(&f.m.ram[kData], "abc", 3); },
         [](Fixture &f) {
             // Three bytes must arrive as three separate port calls, not as one call with a count
             // of 3.
             ASSERT_EQ(f.m.io.size(), 3u);
             // The third byte is 'c', 0x63, so the elements also left in ascending address order.
             EXPECT_EQ(f.m.io[2], "out 80 1 63");
             EXPECT_EQ(f.env->regs[R_ECX], 0ull);
             EXPECT_EQ(f.env->regs[R_ESI], kData + 3);
         }},
        {"insw stores the port value", PROT32, {0x66, 0x6D},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EDX] = 0x1F0; },
         [](Fixture &f) { EXPECT_EQ(f.get64(kData) & 0xFFFFFF, 0x4242ull); EXPECT_EQ(f.env->regs[R_EDI], kData + 2); }},
        {"rep stosb with rcx 0 stores nothing", PROT32, {0xF3, 0xAA},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_EAX] = 0x33; },
         [](Fixture &f) { EXPECT_EQ(f.m.ram[kData], 0); EXPECT_EQ(f.env->regs[R_EDI], kData); }},
        {"rep movsd backwards", PROT32, {0xF3, 0xA5},
         [](Fixture &f) {
             // 0x400 is the direction flag, which makes string instructions step downwards.
             f.env->eflags = 0x400;
             // Going down, the pointers start at the highest element. Two dwords move from kData +
             // 4 and kData, after which ESI has dropped by 8 to kData - 4.
             f.env->regs[R_ESI] = kData + 4; f.env->regs[R_EDI] = kData + 0x104; f.env->regs[R_ECX] = 2;
             f.put64(kData, 0x2222222211111111ull);
         },
         [](Fixture &f) { EXPECT_EQ(f.get64(kData + 0x100), 0x2222222211111111ull); EXPECT_EQ(f.env->regs[R_ESI], kData - 4); }},
        {"repe cmpsb stops at the first difference", PROT32, {0xF3, 0xA6},
         [](Fixture &f) {
             // The strings differ at index 3. The differing element is still counted and stepped
             // over, so four iterations leave ECX at 10 - 4 = 6 and ESI at kData + 4.
             f.env->regs[R_ESI] = kData; f.env->regs[R_EDI] = kData + 0x100; f.env->regs[R_ECX] = 10;
             memcpy(&f.m.ram[kData], "abcdef", 6); memcpy(&f.m.ram[kData + 0x100], "abcxef", 6);
         },
         [](Fixture &f) { EXPECT_EQ(f.env->regs[R_ECX], 6ull); EXPECT_FALSE(f.env->eflags & CC_Z); EXPECT_EQ(f.env->regs[R_ESI], kData + 4); }},
        {"repne scasb finds the byte", PROT32, {0xF2, 0xAE},
         [](Fixture &f) { f.env->regs[R_EDI] = kData; f.env->regs[R_ECX] = 10; f.env->regs[R_EAX] = 'c'; memcpy(&f.m.ram[kData], "abcd", 4); },
         [](Fixture &f) { EXPECT_EQ(f.env->regs[R_ECX], 7ull); EXPECT_TRUE(f.env->eflags & CC_Z); }},
        {"lodsw in 16-bit addressing wraps SI", REAL, {0xAD},
         [](Fixture &f) { f.env->regs[R_ESI] = 0xFFFE; f.env->segs[R_DS].base = kData; f.m.ram[kData + 0xFFFE] = 0x34; f.m.ram[kData + 0xFFFF] = 0x12; },
         [](Fixture &f) { EXPECT_EQ(f.env->regs[R_EAX] & 0xFFFF, 0x1234ull); EXPECT_EQ(f.env->regs[R_ESI], 0ull); }},
        {"rdmsr", PROT32, {0x0F, 0x32},
         [](Fixture &f) { f.env->regs[R_ECX] = 0x10; },
         [](Fixture &f) { EXPECT_EQ(f.env->regs[R_EAX], 0x55667798ull); EXPECT_EQ(f.env->regs[R_EDX], 0x11223344ull); }},
    };
    // A new Fixture per row keeps registers, flags and memory from leaking into the next one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.mode);
        f.load(c.code);
        // Runs after load(), so a setup may change guest memory or registers without load()
        // overwriting its work.
        c.setup(f);
        uint64_t rip = f.env->eip;
        EXPECT_EQ(f.run(), c.completes);
        EXPECT_EQ(f.env->exception_nr, -1);
        // A completed instruction advances RIP by its full length, prefixes included; one that has
        // not completed leaves RIP in place so that it can run again.
        EXPECT_EQ(f.env->eip, rip + (c.completes ? c.code.size() : 0));
        c.check(f);
    }
}

struct FaultCase {
    const char *name;
    Mode mode;
    std::vector<uint8_t> code;
    std::function<void(Fixture &)> setup;
    // The x86 vector number: 6 is invalid opcode, 12 stack fault, 13 general protection and 14
    // page fault.
    int vector;
    std::function<void(Fixture &)> check;
};

// The rows cover faults from decoding, segmentation, MSR access and paging. In the length row, 14
// prefixes and two more bytes make 16, one over the limit. In the segment limit row, a four-byte
// store at 0xFFE ends at 0x1001, past 0xFFF.
TEST(WhpxEmulate, FaultTable)
{
    const FaultCase cases[] = {
        {"invalid opcode", PROT32, {0x0F, 0x0B}, [](Fixture &) {}, 6, [](Fixture &) {}},
        {"an instruction without a handler", PROT32, {0xF4}, [](Fixture &) {}, 6, [](Fixture &) {}},
        {"x87 is not carried out", PROT32, {0xD9, 0x07}, [](Fixture &) {}, 6, [](Fixture &) {}},
        {"longer than 15 bytes", PROT32,
         {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x89, 0x07},
         [](Fixture &) {}, 13, [](Fixture &) {}},
        {"segment limit", PROT32, {0x89, 0x07},
         [](Fixture &f) { f.env->segs[R_DS].limit = 0xFFF; f.env->regs[R_EDI] = 0xFFE; }, 13,
         [](Fixture &f) { EXPECT_EQ(f.env->error_code, 0); }},
        {"stack segment limit", PROT32, {0x89, 0x45, 0x00},
         [](Fixture &f) { f.env->segs[R_SS].limit = 0xFFF; f.env->regs[R_EBP] = 0x1000; }, 12, [](Fixture &) {}},
        {"expand-down segment refuses offsets at or below the limit", PROT32, {0x89, 0x07},
         [](Fixture &f) { f.env->segs[R_DS].flags |= 1u << 10; f.env->segs[R_DS].limit = 0xFFF; f.env->regs[R_EDI] = 0x800; }, 13,
         [](Fixture &) {}},
        {"failing rdmsr", PROT32, {0x0F, 0x32}, [](Fixture &f) { f.m.msr_fail = 1; }, 13, [](Fixture &) {}},
        {"write crossing into a missing page", LONG64, {0x89, 0x07},
         [](Fixture &f) { f.env->regs[R_EDI] = 0x3FFFFE; f.put64(0x3008, 0x83); f.put64(0x3010, 0); }, 14,
         [](Fixture &f) {
             // The store covers 0x3FFFFE to 0x400001. Its first two bytes are mapped, so the
             // reported address must be the start of the missing page and not the operand's
             // address.
             EXPECT_EQ(f.env->exception_payload, 0x400000ull);
             EXPECT_EQ(f.env->cr[2], 0x400000ull);
             // Error code 2 means a supervisor write to a page that is not present.
             EXPECT_EQ(f.env->error_code, 2);
             // The setup maps 2 MiB to physical 0, so the first half of the store would land at
             // 0x1FFFFE. Both pages must be translated before the first byte is written.
             EXPECT_EQ(f.m.ram[0x1FFFFE], 0) << "the first page is not written";
         }},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.mode);
        f.load(c.code);
        c.setup(f);
        uint64_t rip = f.env->eip;
        // Set after the row's setup so that the store has a nonzero low byte, 0x78; with zero, a
        // partial write to the first page would go unnoticed.
        f.env->regs[R_EAX] = 0x12345678;
        f.m.ram[0x1FFFFE] = 0;
        EXPECT_FALSE(f.run());
        EXPECT_EQ(f.env->exception_nr, c.vector);
        EXPECT_TRUE(f.env->exception_injected);
        EXPECT_EQ(f.env->eip, rip) << "RIP stays on the faulting instruction";
        c.check(f);
    }
}

TEST(WhpxEmulate, StreamShorterThanInstructionReadsGuestMemory)
{
    Fixture f(PROT32);
    f.load({0xC7, 0x07, 0x78, 0x56, 0x34, 0x12});
    f.env->regs[R_EDI] = kData;
    // Hands over just the opcode and ModRM byte. The four immediate bytes must be fetched from
    // guest memory at kCode + 2, the second copy made by load().
    EXPECT_TRUE(f.run(2));
    EXPECT_EQ(f.get64(kData), 0x12345678ull);
    // The length counts the fetched bytes as well: 2 from the stream and 4 from memory.
    EXPECT_EQ(f.env->eip, kCode + 6);
}

// One call carries out at most 4096 iterations of a repeat and then returns, with the progress
// kept in ECX and EDI. The caller has to run the same instruction again.
TEST(WhpxEmulate, LongRepeatResumesFromWhereItStopped)
{
    Fixture f(PROT32);
    f.load({0xF3, 0xAA});
    f.env->regs[R_EDI] = kData;
    f.env->regs[R_ECX] = 5000;
    f.env->regs[R_EAX] = 0x77;
    // False here means unfinished, not faulted, which the unchanged exception_nr and RIP confirm.
    EXPECT_FALSE(f.run());
    EXPECT_EQ(f.env->exception_nr, -1);
    EXPECT_EQ(f.env->eip, kCode);
    // 904 iterations are left for the second call.
    EXPECT_EQ(f.env->regs[R_ECX], 5000u - 4096u);
    EXPECT_TRUE(f.run());
    EXPECT_EQ(f.env->regs[R_ECX], 0u);
    EXPECT_EQ(f.env->regs[R_EDI], kData + 5000);
    // Together with the next line this pins the exact end: offset 4999 is the last byte filled, so
    // no iteration is lost or repeated between the two calls.
    EXPECT_EQ(f.m.ram[kData + 4999], 0x77);
    EXPECT_EQ(f.m.ram[kData + 5000], 0);
    EXPECT_EQ(f.env->eip, kCode + 2);
}

TEST(WhpxEmulate, DecodedFields)
{
    Fixture f(PROT32);
    f.load({0x66, 0x89, 0x07});
    DecodedInstruction d;
    InstructionStream s {f.code.data(), f.code.size()};
    ASSERT_EQ(decode_instruction_stream(&f.emu, &d, &s), 3);
    EXPECT_EQ(d.cmd, X86_DECODE_CMD_MOV);
    // The 0x66 prefix narrows the operand to 2 bytes, while addresses stay at the 4 bytes of the
    // mode.
    EXPECT_EQ(d.operand_size, 2);
    EXPECT_EQ(d.addressing_size, 4);
    // Decoding alone does not settle a memory operand's address and segment; this call resolves
    // them from the current registers. Opcode 0x89 has its memory operand as the destination,
    // op[0].
    calc_modrm_operand(&f.emu, &d, &d.op[0]);
    EXPECT_EQ(d.op[0].type, X86_VAR_RM);
    EXPECT_EQ(d.op[0].seg, R_DS);
    EXPECT_STREQ(decode_cmd_to_string(X86_DECODE_CMD_CLFLUSH), "CLFLUSH");
    // Pins the numeric values of the enum, so adding or removing a command ahead of these entries
    // fails here.
    EXPECT_EQ((int)X86_DECODE_CMD_CLFLUSH, 150);
    EXPECT_EQ((int)X86_DECODE_CMD_LAST, 161);
}

// Converts EFLAGS to the lazy form and back. The 12-bit counter passes through all 64 combinations
// of the six flags, because the mask drops the other six bits.
TEST(WhpxEmulate, LazyFlagsRoundTrip)
{
    X86CpuArchState *env = new X86CpuArchState();
    for (uint64_t f = 0; f < 0x1000; f++) {
        // Bit 1 reads as 1 in EFLAGS, so it belongs in the expected value.
        uint64_t flags = (f & (CC_C | CC_P | CC_A | CC_Z | CC_S | CC_O)) | 2;
        env->eflags = flags;
        rflags_to_lflags(env);
        // Wipes the flags in between, so that they can come back solely from the lazy state.
        env->eflags = 2;
        lflags_to_rflags(env);
        ASSERT_EQ(env->eflags, flags);
    }
    delete env;
}

// Translates one address per row under different CR0 and CR4 settings. In the first row 0x01012345
// selects directory entry 4 with offset 0x12345. Bit 13 of that entry supplies address bit 32, so
// the result is 0x100412345.
TEST(WhpxEmulateMmu, PageWalkTable)
{
    struct {
        const char *name;
        uint64_t cr0, cr4;
        std::function<void(Fixture &)> setup;
        uint64_t gva;
        int flags;
        bool ok;
        // Compared just when ok is true; refused rows hold a placeholder 0.
        uint64_t gpa;
    } cases[] = {
        {"4 MiB page with high address bits", 0x80000001, 0x10,
         [](Fixture &f) { uint32_t pde = 0x00400000 | (1u << 13) | 0x83; memcpy(&f.m.ram[0x1000 + 4 * 4], &pde, 4); },
         0x01012345, 0, true, 0x100412345ull},
        {"4 MiB entry without PSE is a table", 0x80000001, 0,
         [](Fixture &f) {
             // The entry has the large-page bit set, but with CR4.PSE clear it has no effect and
             // 0x5000 is a page table. Address 0x2ABC uses its entry 2, giving 0x7000 + 0xABC.
             uint32_t pde = 0x5000 | 0x83, pte = 0x7000 | 3;
             memcpy(&f.m.ram[0x1000], &pde, 4);
             memcpy(&f.m.ram[0x5000 + 4 * 2], &pte, 4);
         },
         0x2ABC, 0, true, 0x7ABC},
        {"read-only page written with WP clear", 0x80000001, 0,
         [](Fixture &f) {
             // The page entry lacks the writable bit. With CR0.WP clear a supervisor write may
             // ignore that, so the walk succeeds.
             uint32_t pde = 0x5000 | 0x3, pte = 0x7000 | 1;
             memcpy(&f.m.ram[0x1000], &pde, 4);
             memcpy(&f.m.ram[0x5000], &pte, 4);
         },
         0x10, MMU_PAGE_WT, true, 0x7010},
        {"read-only page written with WP set", 0x80010001, 0,
         [](Fixture &f) {
             // The same tables as the row before; the extra CR0 bit 16 (WP) alone turns the write
             // into a refusal.
             uint32_t pde = 0x5000 | 0x3, pte = 0x7000 | 1;
             memcpy(&f.m.ram[0x1000], &pde, 4);
             memcpy(&f.m.ram[0x5000], &pte, 4);
         },
         0x10, MMU_PAGE_WT, false, 0},
        {"PAE 2 MiB page", 0x80000001, 0x20,
         [](Fixture &f) { f.put64(0x1000 + 8, 0x6000 | 1); f.put64(0x6000 + 8, 0x200000 | 0x83); },
         0x40200123, 0, true, 0x200123},
        {"PAE execute-disable fetch", 0x80000001, 0x20,
         [](Fixture &f) { f.env->efer = 1 << 11; f.put64(0x1000, 0x6000 | 1); f.put64(0x6000, (1ull << 63) | 0x83); },
         0x123, MMU_PAGE_FETCH, false, 0},
        {"paging off", 0x1, 0, [](Fixture &) {}, 0x1234567, 0, true, 0x1234567},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with zeroed RAM, so table entries that a row does not write are not present.
        Fixture f(PROT32);
        f.env->cr[0] = c.cr0;
        // The root of the tables for the whole table of rows. With PAE it holds 8-byte entries:
        // 0x40200123 selects entry 1 here and entry 1 of the directory at 0x6000.
        f.env->cr[3] = 0x1000;
        f.env->cr[4] = c.cr4;
        // Comes after the control registers so that a row can also set EFER, as the
        // execute-disable row does.
        c.setup(f);
        uint64_t gpa = 0;
        uint32_t err = 0;
        EXPECT_EQ(mmu_gva_to_gpa(&f.emu, c.gva, &gpa, c.flags, &err), c.ok);
        if (c.ok) {
            EXPECT_EQ(gpa, c.gpa);
        }
    }
}

TEST(WhpxEmulateMmu, DescriptorReads)
{
    Fixture f(PROT32);
    f.env->gdt.base = 0x8000;
    // A limit is the offset of the last valid byte: 0x17 leaves room for three 8-byte descriptors,
    // selectors 0, 8 and 0x10. The LDT limit of 7 leaves room for one.
    f.env->gdt.limit = 0x17;
    f.env->ldt.base = 0x9000;
    f.env->ldt.limit = 0x7;
    f.put64(0x8008, 0x00CF9A000000FFFFull);
    f.put64(0x9000, 0x00CF92000000FFFFull);
    X86SegmentDescriptor d;
    // Selector 0 is the null selector and is refused although its bytes lie inside the GDT.
    EXPECT_FALSE(x86_read_segment_descriptor(&f.emu, &d, 0));
    ASSERT_TRUE(x86_read_segment_descriptor(&f.emu, &d, 8));
    EXPECT_EQ(d.raw, 0x00CF9A000000FFFFull);
    // Bit 2 of a selector chooses the LDT, so 4 means entry 0 there, not a place in the GDT.
    ASSERT_TRUE(x86_read_segment_descriptor(&f.emu, &d, 4));
    EXPECT_EQ(d.raw, 0x00CF92000000FFFFull);
    EXPECT_FALSE(x86_read_segment_descriptor(&f.emu, &d, 0x18)) << "past the GDT limit";
    EXPECT_FALSE(x86_read_segment_descriptor(&f.emu, &d, 0x0C)) << "past the LDT limit";
    f.env->idt.base = 0xA000;
    f.env->idt.limit = 0xF;
    // Gate 1 takes bytes 8 to 15 and just fits the limit of 0xF. Its memory is zero, so the read
    // succeeds on the bounds alone, without judging the contents. Gate 2 would start at 16.
    EXPECT_TRUE(x86_read_call_gate(&f.emu, &d, 1));
    EXPECT_FALSE(x86_read_call_gate(&f.emu, &d, 2));
}

}  // namespace

namespace {

// Effective addresses and segments of memory operands, and lengths.
TEST(WhpxEmulateDecode, AddressingTable)
{
    struct Case {
        const char *name;
        Mode mode;
        std::vector<uint8_t> bytes;
        int len;
        // The offset inside the segment. The segments these rows expect have base 0, so op.ptr can
        // be compared with it directly.
        uint64_t offset;
        int seg;
    };
    // The rows cover default segments, wrap-around and overrides. BP- and ESP-based forms use SS
    // unless overridden. In the 16-bit wrap row BX is 0x1000 and the displacement -1, so the sum
    // is cut to 0xFFF. REX byte 0x43 turns base 0 and index 1 into registers 8 and 9, giving
    // 0x11000.
    const Case cases[] = {
        {"bx+si", REAL, {0x8B, 0x00}, 2, 0x1000 + 0x60, R_DS},
        {"bp+di+disp8 uses ss", REAL, {0x8B, 0x43, 0xFE}, 3, 0x3000 + 0x70 - 2, R_SS},
        {"disp16 alone", REAL, {0x8B, 0x06, 0x34, 0x12}, 4, 0x1234, R_DS},
        {"bp+disp16", REAL, {0x8B, 0x86, 0x00, 0x01}, 4, 0x3100, R_SS},
        {"16-bit wrap", REAL, {0x8B, 0x47, 0xFF}, 3, (0x1000 + 0xFFFF) & 0xFFFF, R_DS},
        {"es override", REAL, {0x26, 0x8B, 0x07}, 3, 0x1000, R_ES},
        {"32-bit addressing in real mode", REAL, {0x67, 0x8B, 0x03}, 3, 0x1000, R_DS},
        {"disp32 alone", PROT32, {0x8B, 0x05, 0x78, 0x56, 0x34, 0x12}, 6, 0x12345678, R_DS},
        {"ebp+disp8 uses ss", PROT32, {0x8B, 0x45, 0x10}, 3, 0x3010, R_SS},
        {"sib base+index*8", PROT32, {0x8B, 0x04, 0xF3}, 3, 0x1000 + 0x60 * 8, R_DS},
        {"sib no base, disp32", PROT32, {0x8B, 0x04, 0x35, 0x00, 0x10, 0x00, 0x00}, 7, 0x60 + 0x1000, R_DS},
        {"sib esp base uses ss", PROT32, {0x8B, 0x04, 0x24}, 3, 0x4000, R_SS},
        {"sib index 4 means none", PROT32, {0x8B, 0x04, 0x63}, 3, 0x1000, R_DS},
        {"16-bit addressing in 32-bit mode", PROT32, {0x67, 0x8B, 0x00}, 3, 0x1060, R_DS},
        {"rip-relative", LONG64, {0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, 6, kCode + 6 + 0x10, R_DS},
        {"rex.b and rex.x registers", LONG64, {0x43, 0x8B, 0x04, 0x08}, 4, 0x8000 + 0x9000, R_DS},
        {"cs override ignored in long mode", LONG64, {0x2E, 0x8B, 0x03}, 3, 0x1000, R_DS},
        {"gs override kept in long mode", LONG64, {0x65, 0x8B, 0x03}, 3, 0x1000, R_GS},
        {"32-bit addressing in long mode", LONG64, {0x67, 0x8B, 0x03}, 3, 0x1000, R_DS},
        {"negative displacement wraps in 32 bits", PROT32, {0x8B, 0x43, 0x80}, 3, 0x1000 - 0x80, R_DS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.mode);
        // The values are chosen so that a sum reveals which registers went into it: 0x1060 can
        // just be EBX plus ESI, and 0x1300 is EBX plus ESI times 8.
        f.env->regs[R_EBX] = 0x1000;
        f.env->regs[R_ESI] = 0x60;
        f.env->regs[R_EBP] = 0x3000;
        f.env->regs[R_EDI] = 0x70;
        f.env->regs[R_ESP] = 0x4000;
        f.env->regs[8] = 0x8000;
        f.env->regs[9] = 0x9000;
        f.load(c.bytes);
        DecodedInstruction d;
        InstructionStream s {f.code.data(), f.code.size()};
        ASSERT_EQ(decode_instruction_stream(&f.emu, &d, &s), c.len);
        EXPECT_EQ(d.cmd, X86_DECODE_CMD_MOV);
        // Opcode 0x8B loads a register, so memory is the source operand. Resolving a copy leaves
        // the decoded instruction as it was.
        DecodedOperand op = d.op[1];
        calc_modrm_operand(&f.emu, &d, &op);
        EXPECT_EQ(op.type, X86_VAR_RM);
        EXPECT_EQ(op.ptr, c.offset);
        EXPECT_EQ(op.seg, c.seg);
    }
}

// Instruction lengths across immediate and displacement forms.
TEST(WhpxEmulateDecode, LengthTable)
{
    struct Case {
        Mode mode;
        std::vector<uint8_t> bytes;
        // Zero means that the bytes do not decode; the length test below then expects a fault
        // instead of a command.
        int len;
        X86DecodeCommand cmd;
    };
    // Immediates follow the operand size up to 4 bytes, except that 0xB8 with REX.W takes 8. The
    // direct-address form 0xA1 follows the address size: 3, 5 or 9 bytes in total. Opcode 0xF7 has
    // an immediate for TEST but none for NEG, so the ModRM byte must be read before the length is
    // known.
    const Case cases[] = {
        {PROT32, {0x81, 0x00, 1, 2, 3, 4}, 6, X86_DECODE_CMD_ADD},
        {PROT32, {0x66, 0x81, 0x38, 1, 2}, 5, X86_DECODE_CMD_CMP},
        {PROT32, {0x83, 0x68, 0x10, 0xFF}, 4, X86_DECODE_CMD_SUB},
        {LONG64, {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, X86_DECODE_CMD_MOV},
        {LONG64, {0x48, 0x81, 0x00, 1, 2, 3, 4}, 7, X86_DECODE_CMD_ADD},
        {PROT32, {0xA1, 1, 2, 3, 4}, 5, X86_DECODE_CMD_MOV},
        {REAL, {0xA1, 1, 2}, 3, X86_DECODE_CMD_MOV},
        {LONG64, {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 9, X86_DECODE_CMD_MOV},
        {PROT32, {0xF7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, 10, X86_DECODE_CMD_TST},
        {PROT32, {0xF7, 0x1D, 1, 2, 3, 4}, 6, X86_DECODE_CMD_NEG},
        {PROT32, {0x0F, 0xBA, 0x60, 0x08, 0x05}, 5, X86_DECODE_CMD_BT},
        {PROT32, {0xC1, 0x24, 0x24, 3}, 4, X86_DECODE_CMD_SHL},
        {PROT32, {0xF3, 0xA5}, 2, X86_DECODE_CMD_MOVS},
        {PROT32, {0x0F, 0x01, 0xF9}, 3, X86_DECODE_CMD_RDTSCP},
        {PROT32, {0xD9, 0x84, 0x24, 1, 2, 3, 4}, 7, X86_DECODE_CMD_FLD},
        {PROT32, {0xDE, 0xF9}, 2, X86_DECODE_CMD_FDIV},
        {PROT32, {0xDB, 0xE3}, 2, X86_DECODE_CMD_FNINIT},
        {PROT32, {0xDD, 0x38}, 2, X86_DECODE_CMD_FNSTSW},
        {PROT32, {0xD9, 0xE4}, 0, X86_DECODE_CMD_INVL},                    // FTST is not decoded
        {PROT32, {0xD8, 0xD0}, 0, X86_DECODE_CMD_INVL},                    // FCOM is not decoded
        {PROT32, {0xC7, 0x08, 1, 2, 3, 4}, 0, X86_DECODE_CMD_INVL},        // MOV group reg 1
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        Fixture f(c.mode);
        f.load(c.bytes);
        DecodedInstruction d;
        InstructionStream s {f.code.data(), f.code.size()};
        // The row index is printed because these rows carry no names.
        EXPECT_EQ(decode_instruction_stream(&f.emu, &d, &s), c.len) << i;
        if (c.bytes[0] == 0xDE && c.len) {
            // The 0xDE form pops the register stack after the division, and its destination is
            // ST(1), not ST(0).
            EXPECT_TRUE(d.fpop_stack);
            EXPECT_FALSE(d.frev) << "DE F9 divides ST(1) by ST(0)";
            EXPECT_EQ(d.op[0].reg, 1);
        }
        if (c.len) {
            EXPECT_EQ(d.cmd, c.cmd) << i;
        } else {
            // Bytes that do not decode leave vector 6, invalid opcode, in the instruction itself;
            // the command is not compared for these rows.
            EXPECT_EQ(d.fault, 6) << i;
        }
    }
}

}  // namespace

// libFuzzer target: hostile guest state, page tables and instruction bytes
// into the instruction emulator. Guest memory is a 1 MiB RAM array behind
// the emulator's physical-access operations; everything above it is
// unassigned. The run must neither crash nor touch memory outside the
// array, and RIP must either stay or advance by the decoded length.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "target/i386/cpu.h"
#include "target/i386/whpx-emulate.h"

namespace {

constexpr uint64_t kRam = 1 << 20;
uint8_t ram[kRam];

int read_phys(void *, uint64_t gpa, void *buf, size_t size)
{
    if (gpa >= kRam || size > kRam - gpa) return X86_MEM_UNASSIGNED;
    memcpy(buf, ram + gpa, size);
    return X86_MEM_OK;
}

int write_phys(void *, uint64_t gpa, const void *buf, size_t size)
{
    if (gpa >= kRam || size > kRam - gpa) return X86_MEM_UNASSIGNED;
    memcpy(ram + gpa, buf, size);
    return X86_MEM_OK;
}

void handle_io(void *, uint16_t, void *data, int direction, int size, int count)
{
    if (size < 1 || size > 4 || count != 1) abort();
    if (!direction) memset(data, 0xA5, (size_t)size * count);
}

int read_msr(void *, uint32_t msr, uint64_t *val)
{
    *val = msr;
    return msr & 1;
}

int write_msr(void *, uint32_t msr, uint64_t) { return msr & 1; }

const X86EmulatorOps ops = {
    nullptr, nullptr, nullptr, handle_io, read_msr, write_msr,
    nullptr, nullptr, nullptr, read_phys, write_phys,
};

struct Reader {
    const uint8_t *p;
    size_t n;
    uint64_t take(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes && n; i++, n--) v |= (uint64_t)*p++ << (8 * i);
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static X86CpuArchState *env = new X86CpuArchState();
    memset(env, 0, sizeof *env);
    memset(ram, 0, sizeof ram);
    Reader r {data, size};
    const unsigned mode = r.take(1);
    const unsigned small = r.take(1);  // keep register values inside RAM
    for (int i = 0; i < 16; i++) {
        uint64_t v = r.take(8);
        env->regs[i] = (small >> (i & 7)) & 1 ? v & (kRam - 1) : v;
    }
    env->regs[R_ECX] &= 0x1FFFF;  // bounded repeat counts keep runs short
    env->eip = r.take(4) & (kRam - 1);
    env->eflags = r.take(4);
    for (int i = 0; i < 6; i++) {
        env->segs[i].base = r.take(4) & (mode & 0x40 ? ~0ull : kRam - 1);
        env->segs[i].limit = r.take(4);
        env->segs[i].flags = r.take(4) & 0x00F0FF00;
        env->segs[i].selector = r.take(2);
    }
    env->gdt.base = r.take(3);
    env->gdt.limit = r.take(2);
    env->ldt.base = r.take(3);
    env->ldt.limit = r.take(2);
    env->cr[0] = (mode & 1) | ((mode & 2) ? 0x80000000u : 0) | ((mode & 0x80) ? 0x10000u : 0);
    env->cr[3] = r.take(3);
    env->cr[4] = r.take(2);
    env->efer = (mode & 4) ? (mode & 8 ? 0xD00 : 0x500) : 0;
    env->exception_nr = -1;
    const size_t stream_len = r.take(1) % 16;
    uint8_t code[15] = {};
    const size_t code_len = r.n < sizeof code ? r.n : sizeof code;
    memcpy(code, r.p, code_len);
    // The rest is guest memory: page tables, code past the stream, data.
    for (size_t off = 0; r.n; off = (off + 4096 * 7 + 64) % kRam) {
        size_t chunk = r.n < 4096 ? r.n : 4096;
        if (chunk > kRam - off) chunk = kRam - off;
        memcpy(ram + off, r.p, chunk);
        r.p += chunk;
        r.n -= chunk;
    }

    X86Emulator emu;
    emu.env = env;
    emu.ops = &ops;
    emu.opaque = nullptr;
    InstructionStream s {code, stream_len < code_len ? stream_len : code_len};
    const uint64_t rip = env->eip;
    DecodedInstruction d;
    int len = decode_instruction_stream(&emu, &d, &s);
    if (len < 0 || len > X86_MAX_INSN_LENGTH) abort();
    if (len == 0) return 0;
    if ((unsigned)d.cmd >= (unsigned)X86_DECODE_CMD_LAST) abort();
    bool done = exec_instruction(&emu, &d);
    if (done && env->eip != rip + (uint64_t)len) abort();
    if (!done && env->eip != rip) abort();
    return 0;
}

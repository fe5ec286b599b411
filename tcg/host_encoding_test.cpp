// Host encodings of register spills and reloads: the inline emitters that
// register allocation uses against the general operand encoder, over every
// register, every base register and the displacement sizes, plus a few
// encodings checked byte by byte. The same for the inline base + index
// operand of guest accesses.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tcg/tcg-internal.h"

namespace {

enum { kLoad = 0, kStore = 1, kStoreImm = 2, kLoadIndexed = 3 };

// Room for the longest encoding and the whole words the emitters store.
struct Bytes {
    uint8_t b[32];
    size_t n;
};

Bytes encode(int op, TCGType type, int reg, int base, intptr_t offset, int64_t val, bool generic)
{
    Bytes r;
    memset(r.b, 0xcc, sizeof(r.b));
    r.n = tcg_target_encode_mem_for_test(r.b, op, type, reg, base, offset, val, generic);
    return r;
}

std::string hex(const Bytes &x)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < x.n; i++) {
        if (i) {
            out += ' ';
        }
        out += digits[x.b[i] >> 4];
        out += digits[x.b[i] & 15];
    }
    return out;
}

// Offsets at each edge of the displacement sizes: none, one byte, four bytes.
const intptr_t kOffsets[] = {0, 1, -1, 127, -128, 128, -129, 0x1000, 0x7fffffff, -0x7fffffff - 1};

TEST(TcgHostEncoding, InlineLoadsAndStoresMatchTheGeneralEncoder)
{
    int compared = 0;
    for (TCGType type : {TCG_TYPE_I32, TCG_TYPE_I64}) {
        for (int op : {kLoad, kStore}) {
            for (int reg = 0; reg < 16; reg++) {
                for (int base = 0; base < 16; base++) {
                    for (intptr_t off : kOffsets) {
                        Bytes fast = encode(op, type, reg, base, off, 0, false);
                        Bytes gen = encode(op, type, reg, base, off, 0, true);
                        ASSERT_EQ(hex(fast), hex(gen))
                            << "op " << op << " type " << (int)type << " reg " << reg << " base "
                            << base << " offset " << off;
                        compared++;
                    }
                }
            }
        }
        for (int base = 0; base < 16; base++) {
            for (intptr_t off : kOffsets) {
                for (int64_t val : {(int64_t)0, (int64_t)-1, (int64_t)0x7fffffff,
                                    (int64_t)0x80000000, (int64_t)-0x80000000LL}) {
                    Bytes fast = encode(kStoreImm, type, 0, base, off, val, false);
                    Bytes gen = encode(kStoreImm, type, 0, base, off, val, true);
                    ASSERT_EQ(hex(fast), hex(gen)) << "type " << (int)type << " base " << base
                                                   << " offset " << off << " value " << val;
                    compared++;
                }
            }
        }
    }
    EXPECT_EQ(compared, 2 * (2 * 16 * 16 + 16 * 5) * 10);
}

// VAL carries the index register (negative: none; ESP cannot be one).
TEST(TcgHostEncoding, InlineBaseIndexOperandMatchesTheGeneralEncoder)
{
    int compared = 0;
    for (TCGType type : {TCG_TYPE_I32, TCG_TYPE_I64}) {
        for (int reg = 0; reg < 16; reg++) {
            for (int base = 0; base < 16; base++) {
                for (int index = -1; index < 16; index++) {
                    if (index == 4) {
                        continue;
                    }
                    for (intptr_t off : kOffsets) {
                        Bytes fast = encode(kLoadIndexed, type, reg, base, off, index, false);
                        Bytes gen = encode(kLoadIndexed, type, reg, base, off, index, true);
                        ASSERT_EQ(hex(fast), hex(gen))
                            << "type " << (int)type << " reg " << reg << " base " << base
                            << " index " << index << " offset " << off;
                        compared++;
                    }
                }
            }
        }
    }
    EXPECT_EQ(compared, 2 * 16 * 16 * 16 * 10);
}

TEST(TcgHostEncoding, KnownEncodings)
{
    struct Case {
        int op;
        TCGType type;
        int reg, base;
        intptr_t offset;
        int64_t val;
        const char *bytes;
    };
    const Case cases[] = {
        // mov rax, [rbp + 8]
        {kLoad, TCG_TYPE_I64, 0, 5, 8, 0, "48 8b 45 08"},
        // mov ebx, [rbp]: no displacement-free form with this base
        {kLoad, TCG_TYPE_I32, 3, 5, 0, 0, "8b 5d 00"},
        // mov r12d, [r12]: an ESP-like base takes a SIB byte
        {kLoad, TCG_TYPE_I32, 12, 12, 0, 0, "45 8b 24 24"},
        // mov [r13 + 0], rbx
        {kStore, TCG_TYPE_I64, 3, 13, 0, 0, "49 89 5d 00"},
        // mov [rsp + 0x80], r9
        {kStore, TCG_TYPE_I64, 9, 4, 0x80, 0, "4c 89 8c 24 80 00 00 00"},
        // mov esi, [rdi - 0x81]
        {kLoad, TCG_TYPE_I32, 6, 7, -0x81, 0, "8b b7 7f ff ff ff"},
        // mov dword [rsp + 0x80], 7
        {kStoreImm, TCG_TYPE_I32, 0, 4, 0x80, 7, "c7 84 24 80 00 00 00 07 00 00 00"},
        // mov qword [rbx - 0x10], -1
        {kStoreImm, TCG_TYPE_I64, 0, 3, -0x10, -1, "48 c7 43 f0 ff ff ff ff"},
        // a 64-bit immediate that does not sign-extend from 32 bits has no
        // immediate store
        {kStoreImm, TCG_TYPE_I64, 0, 3, 0, 0x80000000, ""},
        // mov rax, [rbx + rcx]
        {kLoadIndexed, TCG_TYPE_I64, 0, 3, 0, 1, "48 8b 04 0b"},
        // mov r9d, [r13 + r10 + 0]: an EBP-like base always has a displacement
        {kLoadIndexed, TCG_TYPE_I32, 9, 13, 0, 10, "47 8b 4c 15 00"},
        // mov rdx, [r12 + rcx + 0x100]
        {kLoadIndexed, TCG_TYPE_I64, 2, 12, 0x100, 1, "49 8b 94 0c 00 01 00 00"},
    };
    for (const Case &c : cases) {
        for (bool generic : {false, true}) {
            Bytes got = encode(c.op, c.type, c.reg, c.base, c.offset, c.val, generic);
            EXPECT_EQ(hex(got), c.bytes) << "op " << c.op << " reg " << c.reg << " base "
                                         << c.base << " offset " << c.offset
                                         << (generic ? " (general encoder)" : "");
        }
    }
}

}  // namespace

// A look at code the translator has not reached yet: whether the code at
// a far forward branch's target soon branches back to the block's start.
// Only the lengths of the plain instructions are known here; anything else
// ends the look with "no". The answer only chooses how a block is laid
// out, never what it does.
#include <stddef.h>
#include <stdint.h>

#include "accel/tcg/translation-block.h"
#include "target/i386/tcg/translate.h"

namespace {

// The plain instructions looked through before giving up.
constexpr int kPeekInsns = 12;

// What follows an opcode: a ModRM byte, an immediate (a byte, or one of
// the operand size capped at 32 bits, 64 bits for MOV to a register with
// REX.W), a branch offset, or an opcode this look does not know.
enum : uint8_t {
    kModrm = 1,
    kImm8 = 2,
    kImmZ = 4,
    kRel8 = 8,
    kRel32 = 16,
    kGroup = 32,  // the ModRM's register field picks the kind (F6, F7, FE, FF)
    kUnknown = 0x80,
};

constexpr uint8_t one_byte_kind(int op)
{
    if (op < 0x40) {
        switch (op & 7) {
        case 0: case 1: case 2: case 3: return kModrm;
        case 4: return kImm8;
        case 5: return kImmZ;
        default: return kUnknown;  // prefixes, segment pushes, BCD
        }
    }
    if (op < 0x60) {
        return 0;  // INC, DEC (REX in 64-bit code, taken off before), PUSH, POP
    }
    if (op >= 0x70 && op < 0x80) {
        return kRel8;
    }
    if (op >= 0x90 && op < 0x9a) {
        return 0;  // XCHG with the accumulator, NOP, CWDE, CDQ
    }
    if (op >= 0xb0 && op < 0xb8) {
        return kImm8;
    }
    if (op >= 0xb8 && op < 0xc0) {
        return kImmZ;
    }
    if (op >= 0xd0 && op < 0xd4) {
        return kModrm;
    }
    switch (op) {
    case 0x63: case 0x84: case 0x85: case 0x86: case 0x87: case 0x88: case 0x89: case 0x8a:
    case 0x8b: case 0x8d:
        return kModrm;
    case 0x68: case 0xa9: return kImmZ;
    case 0x6a: case 0xa8: return kImm8;
    case 0x69: case 0x81: case 0xc7: return kModrm | kImmZ;
    case 0x6b: case 0x80: case 0x83: case 0xc0: case 0xc1: case 0xc6: return kModrm | kImm8;
    case 0xf6: case 0xf7: case 0xfe: case 0xff: return kModrm | kGroup;
    default: return kUnknown;
    }
}

constexpr uint8_t two_byte_kind(int op)
{
    if (op >= 0x80 && op < 0x90) {
        return kRel32;
    }
    if ((op >= 0x40 && op < 0x50) || (op >= 0x90 && op < 0xa0)) {
        return kModrm;  // CMOVcc, SETcc
    }
    switch (op) {
    case 0x1f: case 0xa3: case 0xa5: case 0xab: case 0xad: case 0xaf: case 0xb3: case 0xb6:
    case 0xb7: case 0xbb: case 0xbc: case 0xbd: case 0xbe: case 0xbf:
        return kModrm;
    case 0xa4: case 0xac: case 0xba: return kModrm | kImm8;
    default: return kUnknown;
    }
}

struct KindTables {
    uint8_t one[256], two[256];
};

constexpr KindTables make_kind_tables()
{
    KindTables t{};
    for (int op = 0; op < 256; op++) {
        t.one[op] = one_byte_kind(op);
        t.two[op] = two_byte_kind(op);
    }
    return t;
}

constexpr KindTables kKinds = make_kind_tables();

struct PeekedInsn {
    int len;
    bool branch;  // a conditional branch, REL its offset
    int64_t rel;
};

// The instruction at P (AVAIL bytes readable); false for one this look
// does not know, or one running past AVAIL.
bool peek_insn(const uint8_t *p, size_t avail, bool code64, PeekedInsn *out)
{
    size_t i = 0;
    bool size16 = false, rex_w = false;
    auto at = [&](size_t k) -> int { return k < avail ? p[k] : -1; };
    int op = at(i);
    for (;; op = at(++i)) {
        if (op == 0x66) {
            size16 = true;
        } else if (op == 0x2e || op == 0x3e || op == 0x26 || op == 0x36 || op == 0x64 ||
                   op == 0x65 || op == 0xf0 || (op == 0x67 && code64)) {
            // no change in length (32-bit addressing has 64-bit's form)
        } else {
            break;
        }
        if (i >= 14) {
            return false;
        }
    }
    if (code64 && op >= 0x40 && op < 0x50) {
        rex_w = (op & 8) != 0;
        op = at(++i);
    }
    if (op < 0) {
        return false;
    }
    uint8_t kind;
    i++;
    if (op == 0x0f) {
        op = at(i++);
        if (op < 0) {
            return false;
        }
        kind = kKinds.two[op];
    } else {
        kind = kKinds.one[op];
        if (op >= 0xb8 && op < 0xc0 && rex_w) {
            kind = 0;
            i += 8;
        }
    }
    if (kind & kUnknown) {
        return false;
    }
    if (kind & kModrm) {
        const int modrm = at(i++);
        if (modrm < 0) {
            return false;
        }
        const int mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
        if (kind & kGroup) {
            if (op == 0xf6 || op == 0xf7) {
                if (reg < 2) {
                    kind |= op == 0xf6 ? kImm8 : kImmZ;  // TEST
                }
            } else if (reg >= 2 && !(op == 0xff && reg == 6)) {
                return false;  // indirect calls and jumps; PUSH stays
            }
        }
        if (mod != 3) {
            if (rm == 4) {
                const int sib = at(i++);
                if (sib < 0) {
                    return false;
                }
                if (mod == 0 && (sib & 7) == 5) {
                    i += 4;
                }
            } else if (mod == 0 && rm == 5) {
                i += 4;
            }
            i += mod == 1 ? 1 : mod == 2 ? 4 : 0;
        }
    }
    i += (kind & kImm8) ? 1 : 0;
    i += (kind & kImmZ) ? (size16 ? 2 : 4) : 0;
    out->branch = (kind & (kRel8 | kRel32)) != 0;
    out->rel = 0;
    if (kind & kRel8) {
        if (i + 1 > avail) {
            return false;
        }
        out->rel = (int8_t)p[i];
        i += 1;
    } else if (kind & kRel32) {
        if (size16 || i + 4 > avail) {
            return false;  // a 16-bit offset also cuts EIP
        }
        out->rel = (int32_t)((uint32_t)p[i] | (uint32_t)p[i + 1] << 8 | (uint32_t)p[i + 2] << 16 |
                             (uint32_t)p[i + 3] << 24);
        i += 4;
    }
    if (i > avail) {
        return false;
    }
    out->len = (int)i;
    return true;
}

}  // namespace

bool x86_code_branches_back(const X86TranslationContext *s, uint64_t pc, uint64_t target)
{
    const TranslationContextBase *db = &s->base;
    // 16-bit code's operands and addressing forms have other lengths.
    if (!CODE32(s) || db->block->phys_page[0] == TB_PAGE_NONE || !db->host_page[0]) {
        return false;
    }
    const uint8_t *page = (const uint8_t *)db->host_page[0];
    const uint64_t page_end = (db->pc_start & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE;
    for (int n = 0; n < kPeekInsns; n++) {
        if (!translator_is_same_page(db, pc)) {
            return false;
        }
        PeekedInsn insn;
        if (!peek_insn(page + (pc - db->pc_start), (size_t)(page_end - pc), CODE64(s), &insn)) {
            return false;
        }
        pc += (uint64_t)insn.len;
        if (insn.branch) {
            uint64_t dest = pc + (uint64_t)insn.rel;
            if (!CODE64(s)) {
                dest = (uint32_t)(s->code_base + (uint32_t)(dest - s->code_base));
            }
            return dest == target;
        }
    }
    return false;
}

// The executor of the instruction emulator: operands, lazy arithmetic
// flags and the handlers of the instructions that exit for device memory
// or string port I/O.
#include <stdio.h>
#include <string.h>

#include "target/i386/cpu.h"
#include "target/i386/whpx-emulate.h"

namespace {

// Carries out one decoded instruction against the guest's registers and memory. exec_instruction
// unpacks eflags into the pair cc_dst and cc_src, picks a handler by command, packs the flags
// again and moves eip on only if the handler returned true. Handlers usually resolve operands with
// fetch_operand, compute, and store through write_operand, which goes to a register slot or to
// mem_write. A false result leaves eip on the instruction, either because an exception was
// recorded or because a repeated string instruction used up its share and has to be entered again.
constexpr uint64_t CC_C = 1, CC_P = 4, CC_A = 0x10, CC_Z = 0x40, CC_S = 0x80, CC_O = 0x800;
constexpr uint64_t DF_MASK = 0x400;
constexpr uint64_t LF_BIT_CF = 1ull << 63, LF_BIT_PO = 1ull << 62;
constexpr uint64_t LF_BIT_SD = 1u << 7, LF_BIT_AF = 1u << 3, LF_BIT_PDB = 1u << 2;
// A repeated string instruction does at most this many elements per exit
// and then lets the guest run it again from where it stopped, so a huge
// count cannot hold the vCPU thread.
constexpr uint64_t kMaxRepeatsPerExit = 4096;

// Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined.
uint64_t size_mask(int size) { return size >= 8 ? ~0ull : (1ull << (size * 8)) - 1; }

bool parity_even(uint8_t v) { return !__builtin_parity(v); }

// Carries (or borrows) placed so their top bit lands in bit 63 and the next
// one in bit 62, with the carry out of bit 3 kept as AF.
uint64_t place_carries(uint64_t c, int size)
{
    // Bits 7 and 2 of cc_src correct the sign and parity flags. An 8-byte carry vector is not
    // shifted, so its own bits there would be mistaken for corrections.
    if (size == 8) return c & ~(LF_BIT_SD | LF_BIT_PDB);
    // Smaller sizes move up by at least 32 bits, which leaves the low bits free. For one byte the
    // shift is 56, taking the carry out of bit 7 to bit 63.
    return (c << (64 - 8 * size)) | (c & LF_BIT_AF);
}

}  // namespace

// Flag setters on the lazy form.
static void set_flags_add(X86CpuArchState *env, uint64_t x, uint64_t y, uint64_t r, int size)
{
    const uint64_t m = size_mask(size);
    x &= m, y &= m, r &= m;
    // Each bit is the carry out of that position, recovered from operands and result. Byte 0xFF +
    // 1 gives carries 0xFF: bits 63 and 62 are both set, so CF is 1 and OF is 0. Byte 0x7F + 1
    // gives 0x7F: only bit 62 is set, so OF is 1 and CF is 0.
    uint64_t carries = ((x & y) | ((x | y) & ~r)) & m;
    // Sign extension brings the operand's top bit to bit 63, so zero and sign can later be read
    // without knowing the size.
    env->cc_dst = sign(r, size);
    env->cc_src = place_carries(carries, size);
}

static void set_flags_sub(X86CpuArchState *env, uint64_t x, uint64_t y, uint64_t r, int size)
{
    const uint64_t m = size_mask(size);
    x &= m, y &= m, r &= m;
    // The same scheme for borrows. Byte 0 - 1 gives 0xFF, a borrow out of each position, hence CF
    // and AF set and OF clear.
    uint64_t borrows = ((y & r) | (~x & (y | r))) & m;
    env->cc_dst = sign(r, size);
    env->cc_src = place_carries(borrows, size);
}

static void set_flags_logic(X86CpuArchState *env, uint64_t r, int size)
{
    env->cc_dst = sign(r & size_mask(size), size);
    // Zero clears CF, OF and AF at once and removes the sign and parity corrections, so SF, ZF and
    // PF come from the result alone.
    env->cc_src = 0;
}

// INC and DEC keep CF: flipping bits 63 and 62 together changes CF alone.
static void keep_cf(X86CpuArchState *env, uint64_t old_src)
{
    // For INC of byte 0xFF with CF clear, the addition sets bits 63 and 62. Flipping both restores
    // CF to 0, and OF, their exclusive or, stays 0.
    if ((env->cc_src ^ old_src) & LF_BIT_CF) env->cc_src ^= LF_BIT_CF | LF_BIT_PO;
}

static void set_flags_oxxxxc(X86CpuArchState *env, bool of, bool cf)
{
    // OF is bit 63 xor bit 62, so both bits first take the value of CF, meaning no overflow, and
    // bit 62 is then flipped if OF is wanted. The other flags are untouched.
    env->cc_src &= ~(LF_BIT_CF | LF_BIT_PO);
    if (cf) env->cc_src |= LF_BIT_CF | LF_BIT_PO;
    if (of) env->cc_src ^= LF_BIT_PO;
}

static bool get_cf(const X86CpuArchState *env) { return env->cc_src & LF_BIT_CF; }

void lflags_to_rflags(X86CpuArchState *env)
{
    // Only the six arithmetic flags are replaced; the direction, virtual-8086 and other bits pass
    // through.
    uint64_t f = env->eflags & ~(CC_C | CC_P | CC_A | CC_Z | CC_S | CC_O);
    const uint64_t src = env->cc_src, dst = env->cc_dst;
    if (src & LF_BIT_CF) f |= CC_C;
    if (src & LF_BIT_AF) f |= CC_A;
    if (dst == 0) f |= CC_Z;
    // Sign and parity come from the result, each inverted if its correction bit is set.
    // rflags_to_lflags needs this to express combinations no single result could have.
    if (((dst >> 63) ^ (src >> 7)) & 1) f |= CC_S;
    if (((src >> 63) ^ (src >> 62)) & 1) f |= CC_O;
    if (parity_even((uint8_t)dst) ^ !!(src & LF_BIT_PDB)) f |= CC_P;
    env->eflags = f;
}

void rflags_to_lflags(X86CpuArchState *env)
{
    const uint64_t f = env->eflags;
    // 0x100 is nonzero but has a zero low byte and a clear top bit, so it reads as positive with
    // even parity, just as 0 does. SF and PF can then be set through cc_src alone, even ZF and SF
    // together.
    env->cc_dst = (f & CC_Z) ? 0 : 0x100;
    uint64_t src = 0;
    bool cf = f & CC_C, of = f & CC_O;
    if (cf) src |= LF_BIT_CF;
    // OF is stored as the difference between bits 63 and 62, so bit 62 holds CF xor OF.
    if (cf ^ of) src |= LF_BIT_PO;
    if (f & CC_S) src |= LF_BIT_SD;
    if (f & CC_A) src |= LF_BIT_AF;
    if (!(f & CC_P)) src |= LF_BIT_PDB;
    env->cc_src = src;
}

namespace {

typedef X86Emulator Emu;
typedef DecodedInstruction Insn;

uint64_t read_reg(const uint8_t *slot, int size)
{
    // Starts at zero so that a value narrower than 8 bytes comes back zero-extended.
    uint64_t v = 0;
    memcpy(&v, slot, size > 8 ? 8 : size);
    return v;
}

void write_reg(uint8_t *slot, uint64_t v, int size)
{
    if (size == 4) {
        v &= 0xFFFFFFFFu;  // 32-bit writes clear the upper half
        memcpy(slot, &v, 8);
    } else {
        // One- and two-byte writes leave the rest of the register as it was.
        memcpy(slot, &v, size);
    }
}

uint64_t &reg(Emu *emu, int r) { return emu->env->regs[r]; }

// Access outcome of one memory step: go on, or end the instruction.
bool mem_read(Emu *emu, int seg, uint64_t offset, int addr_size, void *buf, int size)
{
    uint64_t la;
    if (!linear_addr_size(emu, offset, addr_size, seg, size, &la)) return false;
    int r = x86_read_mem(emu, buf, la, size);
    // A read where nothing is mapped returns all ones, as a floating bus would, and the
    // instruction carries on.
    if (r == X86_MEM_UNASSIGNED) {
        memset(buf, 0xFF, size);
        return true;
    }
    // Only a refusal raises an exception here. For a failed translation x86_read_mem has already
    // recorded a page fault, which this must not replace.
    if (r == X86_MEM_READ_REJECTED) x86_emul_raise_exception(emu->env, 13, 0);
    return r == X86_MEM_OK;
}

bool mem_write(Emu *emu, int seg, uint64_t offset, int addr_size, const void *buf, int size)
{
    uint64_t la;
    if (!linear_addr_size(emu, offset, addr_size, seg, size, &la)) return false;
    // The results are handled as in mem_read: an unmapped target lets the instruction go on, and a
    // page fault is already recorded on return.
    int r = x86_write_mem(emu, buf, la, size);
    if (r == X86_MEM_UNASSIGNED) return true;  // nothing there: the write is dropped
    if (r == X86_MEM_WRITE_REJECTED) x86_emul_raise_exception(emu->env, 13, 0);
    return r == X86_MEM_OK;
}

// Resolves operand i and, when `want_value`, reads it.
bool fetch_operand(Emu *emu, Insn *d, int i, bool want_value)
{
    DecodedOperand *op = &d->op[i];
    switch (op->type) {
    case X86_VAR_IMMEDIATE:
        return true;
    case X86_VAR_REG:
        if (!op->regptr) {
            x86_emul_raise_exception(emu->env, 6, 0);
            return false;
        }
        op->val = read_reg(op->regptr, op->size);
        return true;
    case X86_VAR_RM:
        // This can turn the operand into a plain register, hence the second look at its type.
        // write_operand later depends on the type, segment and pointer settled here.
        calc_modrm_operand(emu, d, op);
        if (op->type == X86_VAR_REG) {
            op->val = read_reg(op->regptr, op->size);
            return true;
        }
        break;
    case X86_VAR_OFFSET:
        if (d->segment_override) {
            // Bits 3 and 4 of the four older prefixes number the segment: 0x26 gives 0 for ES,
            // 0x2E gives 1, 0x36 gives 2 and 0x3E gives 3 for DS.
            static const int8_t segs[] = {R_ES, R_CS, R_SS, R_DS};
            switch (d->segment_override) {
            case 0x64: op->seg = R_FS; break;
            case 0x65: op->seg = R_GS; break;
            default: op->seg = segs[(d->segment_override >> 3) & 3]; break;
            }
        }
        break;
    default:
        x86_emul_raise_exception(emu->env, 6, 0);
        return false;
    }
    // A destination that is merely overwritten stops here with its address resolved. Reading it
    // could trigger side effects in a device register.
    if (!want_value) return true;
    // The read fills only op->size bytes, so the rest of the value must be cleared beforehand.
    op->val = 0;
    return mem_read(emu, op->seg, op->ptr, d->addressing_size, &op->val, op->size);
}

bool fetch_operands(Emu *emu, Insn *d, int n, bool value0)
{
    // value0 tells whether operand 0 is also an input. Later operands are always read, and the
    // first failure ends the instruction.
    for (int i = 0; i < n; i++) {
        if (!fetch_operand(emu, d, i, i > 0 || value0)) return false;
    }
    return true;
}

bool write_operand(Emu *emu, Insn *d, DecodedOperand *op, uint64_t v, int size)
{
    if (op->type == X86_VAR_REG) {
        // The size comes from the caller, not from the operand, because MOVZX and MOVSX store more
        // bytes than they read.
        write_reg(op->regptr, v, size);
        return true;
    }
    if (op->type == X86_VAR_IMMEDIATE) return true;
    return mem_write(emu, op->seg, op->ptr, d->addressing_size, &v, size);
}

bool exec_mov(Emu *emu, Insn *d)
{
    // Operand 0 is resolved but its memory is not read, so a store to a device causes no extra
    // read.
    if (!fetch_operands(emu, d, 2, false)) return false;
    return write_operand(emu, d, &d->op[0], d->op[1].val, d->operand_size);
}

bool exec_movx(Emu *emu, Insn *d, bool sign_extend)
{
    if (!fetch_operands(emu, d, 2, false)) return false;
    uint64_t v = d->op[1].val & size_mask(d->op[1].size);
    // Byte 0x80 stored as four bytes becomes 0xFFFFFF80, and write_reg then clears the upper half
    // of a 64-bit register.
    if (sign_extend) v = sign(v, d->op[1].size);
    return write_operand(emu, d, &d->op[0], v, d->operand_size);
}

bool exec_alu(Emu *emu, Insn *d)
{
    X86CpuArchState *env = emu->env;
    if (!fetch_operands(emu, d, 2, true)) return false;
    const int s = d->operand_size;
    const uint64_t x = d->op[0].val, y = d->op[1].val;
    uint64_t r;
    bool write = true;
    switch (d->cmd) {
    case X86_DECODE_CMD_ADD:
        r = x + y;
        set_flags_add(env, x, y, r, s);
        break;
    case X86_DECODE_CMD_ADC:
        // The carry must be fetched before the flags are rebuilt. It needs no separate argument,
        // since set_flags_add recovers the carries from r: byte 0xFF + 0xFF + 1 leaves 0xFF and
        // still gives CF 1.
        r = x + y + get_cf(env);
        set_flags_add(env, x, y, r, s);
        break;
    case X86_DECODE_CMD_SUB:
        r = x - y;
        set_flags_sub(env, x, y, r, s);
        break;
    case X86_DECODE_CMD_SBB:
        r = x - y - get_cf(env);
        set_flags_sub(env, x, y, r, s);
        break;
    case X86_DECODE_CMD_CMP:
        r = x - y;
        set_flags_sub(env, x, y, r, s);
        // CMP is a subtraction kept only for its flags.
        write = false;
        break;
    case X86_DECODE_CMD_AND: r = x & y; set_flags_logic(env, r, s); break;
    case X86_DECODE_CMD_OR: r = x | y; set_flags_logic(env, r, s); break;
    case X86_DECODE_CMD_XOR: r = x ^ y; set_flags_logic(env, r, s); break;
    default:  // TST
        r = x & y;
        set_flags_logic(env, r, s);
        write = false;
        break;
    }
    return !write || write_operand(emu, d, &d->op[0], r, s);
}

bool exec_incdec(Emu *emu, Insn *d)
{
    X86CpuArchState *env = emu->env;
    if (!fetch_operands(emu, d, 1, true)) return false;
    const int s = d->operand_size;
    // The old carry has to be saved here because the flag setters below overwrite cc_src.
    const uint64_t x = d->op[0].val, old = env->cc_src;
    uint64_t r;
    if (d->cmd == X86_DECODE_CMD_INC) {
        r = x + 1;
        set_flags_add(env, x, 1, r, s);
    } else {
        r = x - 1;
        set_flags_sub(env, x, 1, r, s);
    }
    keep_cf(env, old);
    return write_operand(emu, d, &d->op[0], r, s);
}

bool exec_neg(Emu *emu, Insn *d)
{
    if (!fetch_operands(emu, d, 1, true)) return false;
    const int s = d->operand_size;
    uint64_t r = 0 - d->op[0].val;
    // Treated as 0 - x, so CF ends up set for any nonzero operand and clear for zero.
    set_flags_sub(emu->env, 0, d->op[0].val, r, s);
    return write_operand(emu, d, &d->op[0], r, s);
}

bool exec_not(Emu *emu, Insn *d)
{
    if (!fetch_operands(emu, d, 1, true)) return false;
    // NOT changes no flags, so none are computed.
    return write_operand(emu, d, &d->op[0], ~d->op[0].val, d->operand_size);
}

bool exec_xchg(Emu *emu, Insn *d)
{
    if (!fetch_operands(emu, d, 2, true)) return false;
    const int s = d->operand_size;
    // Memory first: a fault there must leave the register unchanged.
    DecodedOperand *first = d->op[0].type == X86_VAR_REG ? &d->op[1] : &d->op[0];
    DecodedOperand *second = first == &d->op[0] ? &d->op[1] : &d->op[0];
    // Both values are taken before either write, since the first write may replace the source of
    // the second.
    uint64_t a = d->op[0].val, b = d->op[1].val;
    uint64_t first_val = first == &d->op[0] ? b : a, second_val = first == &d->op[0] ? a : b;
    return write_operand(emu, d, first, first_val, s) &&
           write_operand(emu, d, second, second_val, s);
}

bool exec_xadd(Emu *emu, Insn *d)
{
    if (!fetch_operands(emu, d, 2, true)) return false;
    const int s = d->operand_size;
    const uint64_t x = d->op[0].val, y = d->op[1].val, r = x + y;
    // Memory can be operand 0, so it is written before the flags and the second operand change; a
    // fault there leaves both as they were.
    if (!write_operand(emu, d, &d->op[0], r, s)) return false;
    set_flags_add(emu->env, x, y, r, s);
    return write_operand(emu, d, &d->op[1], x, s);
}

bool exec_bt(Emu *emu, Insn *d)
{
    X86CpuArchState *env = emu->env;
    const int s = d->operand_size;
    const int bits = s * 8;
    if (!fetch_operand(emu, d, 1, true)) return false;
    if (!fetch_operand(emu, d, 0, false)) return false;
    DecodedOperand *op0 = &d->op[0];
    // A register offset is signed and can point before the operand. An immediate one only selects
    // a bit inside it, through the mask below.
    int64_t offset = (int64_t)sign(d->op[1].val, d->op[1].type == X86_VAR_IMMEDIATE ? 1 : s);
    if (op0->type != X86_VAR_REG && d->op[1].type != X86_VAR_IMMEDIATE) {
        // A register bit offset reaches outside the addressed operand.
        int64_t units = offset >> (s == 2 ? 4 : s == 4 ? 5 : 6);
        op0->ptr += (uint64_t)(units * s);
    }
    // With a 2-byte operand and offset -1, units is -1, so the address moves back by 2 and the bit
    // tested is 15, the one just below the original operand.
    const int bit = (int)((uint64_t)offset & (bits - 1));
    uint64_t v;
    if (op0->type == X86_VAR_REG) {
        v = read_reg(op0->regptr, s);
    } else {
        v = 0;
        // Read only now, from the adjusted address; this is why operand 0 was fetched without its
        // value.
        if (!mem_read(emu, op0->seg, op0->ptr, d->addressing_size, &v, s)) return false;
    }
    const bool old = (v >> bit) & 1;
    uint64_t nv = v;
    switch (d->cmd) {
    case X86_DECODE_CMD_BTS: nv |= 1ull << bit; break;
    case X86_DECODE_CMD_BTR: nv &= ~(1ull << bit); break;
    case X86_DECODE_CMD_BTC: nv ^= 1ull << bit; break;
    default: break;
    }
    // BT only tests, so it must not write its operand back. For the others CF changes only after
    // the store succeeded.
    if (d->cmd != X86_DECODE_CMD_BT && !write_operand(emu, d, op0, nv, s)) return false;
    // Only CF takes the tested bit. OF shares its two storage bits with CF, so it is read out
    // first and put back.
    bool of = ((env->cc_src >> 63) ^ (env->cc_src >> 62)) & 1;
    set_flags_oxxxxc(env, of, old);
    return true;
}

bool exec_shl(Emu *emu, Insn *d)
{
    X86CpuArchState *env = emu->env;
    if (!fetch_operands(emu, d, 2, true)) return false;
    const int s = d->operand_size, bits = s * 8;
    const int count = (int)(d->op[1].val & (s == 8 ? 63 : 31));
    // A masked count of zero leaves operand and flags alone, so the code below may assume at least
    // 1.
    if (count == 0) return true;
    const uint64_t x = d->op[0].val & size_mask(s);
    uint64_t r;
    bool cf, of;
    // Counts reach 31 even for byte and word operands, so a shift can pass the operand's width.
    // Nothing of the value is then left, not even for CF.
    if (count > bits) {
        r = 0;
        cf = of = false;
    } else {
        r = count == 64 ? 0 : (x << count) & size_mask(s);
        // CF is the last bit shifted out. Byte 0x81 shifted by 1 gives 0x02 with CF 1, and since
        // the new top bit is 0, OF is 1. A byte shifted by 8 gives 0 with CF taken from bit 0.
        cf = (x >> (bits - count)) & 1;
        of = cf ^ ((r >> (bits - 1)) & 1);
    }
    set_flags_logic(env, r, s);
    // Must follow set_flags_logic, which clears the bits that hold CF and OF.
    set_flags_oxxxxc(env, of, cf);
    return write_operand(emu, d, &d->op[0], r, s);
}

bool exec_rotate(Emu *emu, Insn *d)
{
    X86CpuArchState *env = emu->env;
    if (!fetch_operands(emu, d, 2, true)) return false;
    const int s = d->operand_size, bits = s * 8;
    int count = (int)(d->op[1].val & (s == 8 ? 63 : 31));
    if (count == 0) return true;
    const uint64_t m = size_mask(s);
    uint64_t r = d->op[0].val & m;
    bool cf = get_cf(env), of;
    switch (d->cmd) {
    case X86_DECODE_CMD_ROL:
        // A byte rotated by 8 is unchanged, yet CF still takes its low bit. The test below also
        // avoids shifting a 64-bit value by 64.
        count %= bits;
        if (count) r = ((r << count) | (r >> (bits - count))) & m;
        cf = r & 1;
        of = cf ^ ((r >> (bits - 1)) & 1);
        break;
    case X86_DECODE_CMD_ROR:
        count %= bits;
        if (count) r = ((r >> count) | (r << (bits - count))) & m;
        cf = (r >> (bits - 1)) & 1;
        // After a right rotation OF is the exclusive or of the two highest result bits.
        of = cf ^ ((r >> (bits - 2)) & 1);
        break;
    case X86_DECODE_CMD_RCL:
        // The rotation passes through CF, so it repeats after bits + 1 steps: 9 for a byte, 17 for
        // a word. Masked counts for wider operands stay below their period.
        if (s < 4) count %= bits + 1;
        for (int i = 0; i < count; i++) {
            bool out = (r >> (bits - 1)) & 1;
            r = ((r << 1) | cf) & m;
            cf = out;
        }
        of = cf ^ ((r >> (bits - 1)) & 1);
        break;
    default:  // RCR
        if (s < 4) count %= bits + 1;
        // Taken before the loop, from the original top bit and carry. After one step these are the
        // two highest bits of the result, so the value matches a rotation by 1.
        of = ((r >> (bits - 1)) & 1) ^ cf;
        for (int i = 0; i < count; i++) {
            bool out = r & 1;
            r = (r >> 1) | ((uint64_t)cf << (bits - 1));
            cf = out;
        }
        break;
    }
    // Rotations change CF and OF alone, so cc_dst and the other bits of cc_src are left as they
    // are.
    set_flags_oxxxxc(env, of, cf);
    return write_operand(emu, d, &d->op[0], r, s);
}

// Port transfers are at most 4 bytes wide, even with a 64-bit operand size.
int port_size(const Insn *d) { return d->operand_size > 4 ? 4 : d->operand_size; }

// Direction 0 reads from the port and 1 writes to it. Without a handler a read yields all ones and
// a write disappears.
void do_io(Emu *emu, uint16_t port, void *data, int direction, int size)
{
    if (emu->ops && emu->ops->handle_io) {
        emu->ops->handle_io(emu->opaque, port, data, direction, size, 1);
    } else if (!direction) {
        memset(data, 0xFF, size);
    }
}

bool exec_in_out(Emu *emu, Insn *d)
{
    X86CpuArchState *env = emu->env;
    uint16_t port = d->op[0].type == X86_VAR_IMMEDIATE ? (uint16_t)d->op[0].val
                                                       : (uint16_t)env->regs[R_EDX];
    const int size = port_size(d);
    uint64_t v = 0;
    if (d->cmd == X86_DECODE_CMD_IN) {
        do_io(emu, port, &v, 0, size);
        // A 4-byte IN clears the upper half of RAX, while narrower ones keep the bits above the
        // data.
        write_reg((uint8_t *)&env->regs[R_EAX], v, size);
    } else {
        v = env->regs[R_EAX];
        do_io(emu, port, &v, 1, size);
    }
    return true;
}

uint64_t addr_mask(const Insn *d) { return size_mask(d->addressing_size); }

void step_index(Emu *emu, Insn *d, int r, int size)
{
    const uint64_t m = addr_mask(d);
    uint64_t &v = reg(emu, r);
    // The direction flag makes string instructions walk downwards. The negative step wraps in 64
    // bits and is then cut to the address size.
    uint64_t delta = (emu->env->eflags & DF_MASK) ? (uint64_t)-size : (uint64_t)size;
    uint64_t nv = (v + delta) & m;
    if (d->addressing_size == 2) {
        // With 16-bit addressing only the low word moves: 0xFFFF plus 1 becomes 0 and the bits
        // above it stay.
        v = (v & ~0xFFFFull) | nv;
    } else {
        v = nv;  // 32-bit index registers are zero-extended
    }
}

// A prefix redirects only the source of a string instruction; string_element uses ES for the
// destination regardless.
int source_segment(const Insn *d)
{
    switch (d->segment_override) {
    case 0x26: return R_ES;
    case 0x2E: return R_CS;
    case 0x36: return R_SS;
    case 0x64: return R_FS;
    case 0x65: return R_GS;
    default: return R_DS;
    }
}

// One element of a string instruction; false ends the instruction here.
bool string_element(Emu *emu, Insn *d, int size, bool *stop)
{
    X86CpuArchState *env = emu->env;
    const uint64_t m = addr_mask(d);
    // Index registers are used at the address size. They advance only after the element's memory
    // accesses succeeded, so a faulting element can be run again from the same place.
    const uint64_t rsi = env->regs[R_ESI] & m, rdi = env->regs[R_EDI] & m;
    const int src = source_segment(d);
    uint64_t a = 0, b = 0;
    *stop = false;
    switch (d->cmd) {
    case X86_DECODE_CMD_INS: {
        // Check the destination before the port read, which has side effects.
        uint64_t la, gpa;
        uint32_t err;
        if (!linear_addr_size(emu, rdi, d->addressing_size, R_ES, size, &la)) return false;
        const uint64_t last = la + size - 1;  // the element spans one or two pages
        const bool two_pages = (last & ~0xFFFull) != (la & ~0xFFFull);
        if (!mmu_gva_to_gpa(emu, la, &gpa, MMU_PAGE_WT, &err) ||
            (two_pages && !mmu_gva_to_gpa(emu, last & ~0xFFFull, &gpa, MMU_PAGE_WT, &err))) {
            // Raises the page fault of the first missing page.
            return x86_write_mem(emu, emu->emulator_buffer, la, size) == X86_MEM_OK;
        }
        // Reached only when the destination translates for writing, because data taken from a
        // device could not be read again after a page fault.
        do_io(emu, (uint16_t)env->regs[R_EDX], emu->emulator_buffer, 0, size);
        if (!mem_write(emu, R_ES, rdi, d->addressing_size, emu->emulator_buffer, size)) return false;
        step_index(emu, d, R_EDI, size);
        return true;
    }
    case X86_DECODE_CMD_OUTS:
        // Memory is read first, so a fault stops the element before anything reaches the port.
        if (!mem_read(emu, src, rsi, d->addressing_size, emu->emulator_buffer, size)) return false;
        do_io(emu, (uint16_t)env->regs[R_EDX], emu->emulator_buffer, 1, size);
        step_index(emu, d, R_ESI, size);
        return true;
    case X86_DECODE_CMD_MOVS:
        if (!mem_read(emu, src, rsi, d->addressing_size, &a, size)) return false;
        // On a failed write neither index has moved, and the element is copied afresh at the next
        // attempt.
        if (!mem_write(emu, R_ES, rdi, d->addressing_size, &a, size)) return false;
        step_index(emu, d, R_ESI, size);
        step_index(emu, d, R_EDI, size);
        return true;
    case X86_DECODE_CMD_CMPS:
        if (!mem_read(emu, src, rsi, d->addressing_size, &a, size)) return false;
        // Both operands are read before flags and indexes change, so a fault on the second leaves
        // the element undone.
        if (!mem_read(emu, R_ES, rdi, d->addressing_size, &b, size)) return false;
        set_flags_sub(env, a, b, a - b, size);
        step_index(emu, d, R_ESI, size);
        step_index(emu, d, R_EDI, size);
        break;
    case X86_DECODE_CMD_SCAS:
        if (!mem_read(emu, R_ES, rdi, d->addressing_size, &b, size)) return false;
        a = env->regs[R_EAX];
        // The whole of RAX is passed; set_flags_sub and the test below cut it to the element size.
        set_flags_sub(env, a, b, a - b, size);
        step_index(emu, d, R_EDI, size);
        break;
    case X86_DECODE_CMD_STOS:
        a = env->regs[R_EAX];
        if (!mem_write(emu, R_ES, rdi, d->addressing_size, &a, size)) return false;
        step_index(emu, d, R_EDI, size);
        return true;
    default:  // LODS
        if (!mem_read(emu, src, rsi, d->addressing_size, &a, size)) return false;
        write_reg((uint8_t *)&env->regs[R_EAX], a, size);
        step_index(emu, d, R_ESI, size);
        return true;
    }
    // CMPS and SCAS under REPE stop on a difference, under REPNE on a match.
    bool zero = ((a - b) & size_mask(size)) == 0;
    *stop = (d->rep == 0xF3 && !zero) || (d->rep == 0xF2 && zero);
    return true;
}

bool exec_string(Emu *emu, Insn *d)
{
    X86CpuArchState *env = emu->env;
    int size = d->operand_size;
    if (d->cmd == X86_DECODE_CMD_INS || d->cmd == X86_DECODE_CMD_OUTS) size = port_size(d);
    bool stop;
    // Without a prefix a single element is processed and the count register plays no part.
    if (!d->rep) return string_element(emu, d, size, &stop);
    const uint64_t m = addr_mask(d);
    for (uint64_t done = 0;; done++) {
        uint64_t count = env->regs[R_ECX] & m;
        // A count of zero finishes at once, with no memory access and no change to the flags. It
        // is tested before the cap, so exactly 4096 elements complete in one run.
        if (count == 0) return true;
        // False keeps eip on the instruction while indexes and count show the progress made. A
        // count of 10000 takes three runs, of 4096, 4096 and 1808 elements.
        if (done == kMaxRepeatsPerExit) return false;  // resumes at the next run
        // A failed element is not counted, so after the fault is handled the instruction resumes
        // with it.
        if (!string_element(emu, d, size, &stop)) return false;
        count = (count - 1) & m;
        if (d->addressing_size == 2) {
            env->regs[R_ECX] = (env->regs[R_ECX] & ~0xFFFFull) | count;
        } else {
            env->regs[R_ECX] = count;
        }
        // Checked after the count was stored, because the element that ends a CMPS or SCAS is
        // counted too.
        if (stop) return true;
    }
}

bool exec_msr(Emu *emu, Insn *d)
{
    X86CpuArchState *env = emu->env;
    (void)d;
    uint32_t msr = (uint32_t)env->regs[R_ECX];
    if (d->cmd == X86_DECODE_CMD_RDMSR) {
        uint64_t v = 0;
        // A nonzero result from the hook means the register was refused. That and a missing hook
        // both become a general-protection fault.
        if (!emu->ops || !emu->ops->read_msr || emu->ops->read_msr(emu->opaque, msr, &v)) {
            x86_emul_raise_exception(env, 13, 0);
            return false;
        }
        // The value is split over EDX and EAX, and the upper halves of both 64-bit registers
        // become zero.
        env->regs[R_EAX] = (uint32_t)v;
        env->regs[R_EDX] = v >> 32;
        return true;
    }
    // EAX is masked so that its upper half cannot leak into the part supplied by EDX.
    uint64_t v = (env->regs[R_EAX] & 0xFFFFFFFFu) | (env->regs[R_EDX] << 32);
    if (!emu->ops || !emu->ops->write_msr || emu->ops->write_msr(emu->opaque, msr, v)) {
        x86_emul_raise_exception(env, 13, 0);
        return false;
    }
    return true;
}

}  // namespace

bool exec_instruction(X86Emulator *emu, DecodedInstruction *d)
{
    X86CpuArchState *env = emu->env;
    // Handlers work on the lazy pair, so it must be loaded before any of them runs: ADC, INC and
    // the rotations need the flags the guest had.
    rflags_to_lflags(env);
    bool done;
    switch (d->cmd) {
    case X86_DECODE_CMD_MOV: done = exec_mov(emu, d); break;
    case X86_DECODE_CMD_MOVZX: done = exec_movx(emu, d, false); break;
    case X86_DECODE_CMD_MOVSX: done = exec_movx(emu, d, true); break;
    case X86_DECODE_CMD_ADD: case X86_DECODE_CMD_ADC: case X86_DECODE_CMD_SUB:
    case X86_DECODE_CMD_SBB: case X86_DECODE_CMD_AND: case X86_DECODE_CMD_OR:
    case X86_DECODE_CMD_XOR: case X86_DECODE_CMD_CMP: case X86_DECODE_CMD_TST:
        done = exec_alu(emu, d);
        break;
    case X86_DECODE_CMD_INC: case X86_DECODE_CMD_DEC: done = exec_incdec(emu, d); break;
    case X86_DECODE_CMD_NEG: done = exec_neg(emu, d); break;
    case X86_DECODE_CMD_NOT: done = exec_not(emu, d); break;
    case X86_DECODE_CMD_XCHG: done = exec_xchg(emu, d); break;
    case X86_DECODE_CMD_XADD: done = exec_xadd(emu, d); break;
    case X86_DECODE_CMD_BT: case X86_DECODE_CMD_BTS: case X86_DECODE_CMD_BTR:
    case X86_DECODE_CMD_BTC:
        done = exec_bt(emu, d);
        break;
    case X86_DECODE_CMD_SHL: case X86_DECODE_CMD_SAL: done = exec_shl(emu, d); break;
    case X86_DECODE_CMD_ROL: case X86_DECODE_CMD_ROR: case X86_DECODE_CMD_RCL:
    case X86_DECODE_CMD_RCR:
        done = exec_rotate(emu, d);
        break;
    case X86_DECODE_CMD_IN: case X86_DECODE_CMD_OUT: done = exec_in_out(emu, d); break;
    case X86_DECODE_CMD_INS: case X86_DECODE_CMD_OUTS: case X86_DECODE_CMD_MOVS:
    case X86_DECODE_CMD_CMPS: case X86_DECODE_CMD_SCAS: case X86_DECODE_CMD_LODS:
    case X86_DECODE_CMD_STOS:
        done = exec_string(emu, d);
        break;
    case X86_DECODE_CMD_RDMSR: case X86_DECODE_CMD_WRMSR: done = exec_msr(emu, d); break;
    default: {
        // Skipping the instruction would let the guest run on with a wrong
        // state: it gets an invalid-opcode exception instead.
        unsigned op1 = d->opcode_len > 1 ? d->opcode[1] : 0;
        fprintf(stderr, "Unimplemented handler (%016llx) for %s - %d (%x %x)\n",
                (unsigned long long)env->eip, decode_cmd_to_string(d->cmd), (int)d->cmd,
                d->opcode[0], op1);
        x86_emul_raise_exception(env, 6, 0);
        done = false;
        break;
    }
    }
    lflags_to_rflags(env);
    // Only a completed instruction moves eip. After an exception or a capped repetition it still
    // points at this one, which can then run again.
    if (done) env->eip += d->len;
    return done;
}

bool x86_emulate_one(X86Emulator *emu, const InstructionStream *stream)
{
    DecodedInstruction d;
    // If decoding fails nothing is executed and eip does not move.
    if (!decode_instruction_stream(emu, &d, stream)) return false;
    return exec_instruction(emu, &d);
}
